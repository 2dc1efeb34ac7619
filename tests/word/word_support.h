// What the Word tests share: the forms copied afresh into the root for each test, cell texts read through
// the component, and the office processes this test process started.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <filesystem>
#include <string>
#include <vector>

#include "common/ComObj.h"
#include "platform/win32.h"
#include "support/child_process.h"
#include "support/test_root.h"
#include "support/xvfb.h"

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
    for (const test::ProcessEntry& process : test::LiveProcesses())
        if (process.commandLine.find(mark) != std::string::npos) found.push_back(process.pid);
    return found;
}

// Each test starts from fresh copies of the forms and ends with no Word instance running.
class WordTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A loaded machine can keep the office longer than its 30 s on one call (opening a document in a
        // visible window above all); the tests of the office's hangs set their own shorter time.
        const std::string settings = std::string(platform::SystemRootDir()) + "/settings.ini";
        if (!std::filesystem::exists(settings)) {
            ulko::test::WriteFile(settings, "office.call_ms = 120000\n");
            platform::ResetSystemRootForTests();
        }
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

// An X display of the test's own (Xvfb on the first free number), named in DISPLAY while it runs, and the
// office ended at both ends so that the offices between run on it. Visible windows are found by name with
// xdotool, apart from the component.
class TestDisplay {
public:
    TestDisplay() {
        if (!Running()) return;
        if (const char* old = std::getenv("DISPLAY")) saved_ = old;
        setenv("DISPLAY", server_.Display().c_str(), 1);
        EndOfficeForTests();
    }
    ~TestDisplay() {
        EndOfficeForTests();
        EXPECT_TRUE(OfficeProcesses().empty());
        if (saved_.empty()) unsetenv("DISPLAY");
        else setenv("DISPLAY", saved_.c_str(), 1);
    }
    TestDisplay(const TestDisplay&) = delete;
    TestDisplay& operator=(const TestDisplay&) = delete;

    bool Running() const { return !server_.Display().empty(); }
    // The windows shown on the display whose title holds the text.
    int Shown(const std::string& title) const {
        int count = 0;
        const std::string command = "DISPLAY=" + server_.Display() + " xdotool search --onlyvisible --name '" + title + "' 2>/dev/null";
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char line[64];
            while (std::fgets(line, sizeof line, pipe)) ++count;
            pclose(pipe);
        }
        return count;
    }

private:
    test::Xvfb server_;
    std::string saved_;
};

}  // namespace ulko::word
