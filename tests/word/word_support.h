// What the Word tests share: the forms copied afresh into the root for each test, cell texts read through
// the component, and the office processes this test process started.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/ComObj.h"
#include "platform/win32.h"
#include "support/test_root.h"

namespace ulko::word {

inline int Int(const Variant& v) {
    int n = -1;
    EXPECT_TRUE(v.ToInt(&n));
    return n;
}
inline bool Bool(const Variant& v) { return Int(v) != 0; }
inline std::string ToText(const Variant& v) {
    AnsiString text;
    EXPECT_TRUE(v.ToString(&text));
    return text;
}

// The Windows path of a form of tests/fixtures/word in the root's C:\forms.
inline std::string FormPath(const std::string& name) { return "C:\\forms\\" + name; }

inline std::string CellText(const Variant& doc, int table, int row, int cell) {
    return ToText(doc.OlePropertyGet("Tables").OleFunction("Item", table).OlePropertyGet("Rows").OleFunction("Item", row)
                          .OlePropertyGet("Cells").OleFunction("Item", cell).OlePropertyGet("Range").OlePropertyGet("Text"));
}

// The live processes of the offices a process (this one by default) started: their command lines name
// its pipe.
inline std::vector<pid_t> OfficeProcesses(pid_t owner = getpid()) {
    const std::string mark = "ulko-office-" + std::to_string(owner) + "-";
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream cmdline(entry.path() / "cmdline");
        std::stringstream text;
        text << cmdline.rdbuf();
        if (text.str().find(mark) == std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') continue;
        found.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return found;
}

// Each test starts from fresh copies of the forms and ends with no Word instance running.
class WordTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        CopyForms();
    }
    void TearDown() override {
        QuitWords();
        CoUninitialize();
    }
    static void CopyForms() {
        const std::string forms = test::Mapped("C:\\forms");
        std::filesystem::remove_all(forms);
        std::filesystem::create_directories(forms);
        for (const auto& entry : std::filesystem::directory_iterator(ULKO_FIXTURES "/word"))
            if (entry.path().extension() != ".sh")
                std::filesystem::copy_file(entry.path(), forms + "/" + entry.path().filename().string());
    }
    static void QuitWords() {
        for (int i = 0; i < 10; ++i) {
            try {
                GetActiveOleObject("Word.Application").OleProcedure("Quit");
            } catch (const EOleException&) {
                break;
            }
        }
    }
};

// A WordTest that collects the texts of the message boxes shown, answering each with OK.
class WordMessagesTest : public WordTest {
protected:
    void SetUp() override {
        WordTest::SetUp();
        platform::SetMessageBoxHandler([this](HWND, const std::string& text, const std::string&, UINT) {
            shown_.push_back(text);
            return IDOK;
        });
    }
    void TearDown() override {
        platform::SetMessageBoxHandler(nullptr);
        WordTest::TearDown();
    }
    std::vector<std::string> shown_;
};

}  // namespace ulko::word
