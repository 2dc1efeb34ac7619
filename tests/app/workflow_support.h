// What the workflow tests hand a workflow in place of the window: prompts that answer from a script
// and record what they were asked, an event sink that records what it is told and passes it on to the
// CA, and the event texts the emulator received. Texts are recorded in UTF-8.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <iterator>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "app/Workflow.h"
#include "common/Encoding.h"
#include "platform/crypt32.h"
#include "platform/kernel.h"
#include "platform/user.h"
#include "platform/registry.h"
#include "support/ca_server.h"
#include "support/caller.h"

namespace workflow_test {

// Code page 1251 to UTF-8.
inline std::string Utf8(const std::string& ansi) {
    std::u16string wide(ansi.size() + 1, u'\0');
    int n = MultiByteToWideChar(1251, 0, ansi.data(), static_cast<int>(ansi.size()), wide.data(),
                                static_cast<int>(wide.size()));
    std::string out(static_cast<std::size_t>(n) * 3 + 1, '\0');
    int m = WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, out.data(), static_cast<int>(out.size()), nullptr, nullptr);
    out.resize(static_cast<std::size_t>(m < 0 ? 0 : m));
    return out;
}

// One question put to the user: "token", "pin", "checked pin" or "message"; its text, and for a PIN
// the PIN the field was pre-filled with.
struct Asked {
    std::string kind;
    std::string text;
    std::string offered;
    bool operator==(const Asked&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Asked& asked) {
    return out << asked.kind << " \"" << asked.text << "\"" << (asked.offered.empty() ? "" : " offering ")
               << asked.offered;
}

// Answers each question with the next answer in turn; a question beyond the script fails the test and
// is cancelled.
class ScriptedPrompts : public TPrompts {
public:
    struct Answer {
        // pin: what the user leaves in the PIN field (ANSI); none leaves the field as offered.
        // button: for a message box, the button pressed (IDRETRY...) in place of the default answer.
        Answer(bool ok = true, std::optional<std::string> pin = std::nullopt, int button = 0)
            : ok(ok), pin(std::move(pin)), button(button) {}
        bool ok;
        std::optional<std::string> pin;
        int button;
    };
    explicit ScriptedPrompts(std::vector<Answer> answers = {}) : answers_(answers.begin(), answers.end()) {}

    int InsertToken(const std::string& text) override { return Next({"token", Utf8(text), ""}, nullptr) ? 1 : 2; }
    int Pin(const std::string& line, const std::string&, std::string* pin, std::string* err) override {
        return PinAnswer("pin", line, pin, err);
    }
    int CheckedPin(const std::string& container, HCRYPTPROV, DWORD, std::string* pin, std::string* err) override {
        return PinAnswer("checked pin", container, pin, err);
    }
    // A question with Yes and No gets IDYES or IDNO, any other box IDOK or IDCANCEL.
    int Message(const std::string& text, const std::string&, UINT type) override {
        const bool yesNo = (type & 0xF) == MB_YESNO;
        const bool ok = Next({"message", Utf8(text), ""}, nullptr);
        if (button_) return button_;
        if (ok) return yesNo ? IDYES : IDOK;
        return yesNo ? IDNO : IDCANCEL;
    }

    // The picker's answer is the answer's pin text: the folder chosen, or "" when not ok.
    std::string ChooseFolder(const std::string& title) override {
        std::string folder;
        return Next({"folder", Utf8(title), ""}, &folder) ? folder : std::string();
    }

    std::vector<Asked> asked;

private:
    int PinAnswer(const char* kind, const std::string& text, std::string* pin, std::string* err) {
        if (Next({kind, Utf8(text), pin ? *pin : ""}, pin)) return 0;
        *err = Cp1251("Операция отменена пользователем");
        return 2;
    }
    bool Next(Asked question, std::string* pin) {
        asked.push_back(question);
        button_ = 0;
        if (answers_.empty()) {
            ADD_FAILURE() << "unexpected prompt: " << question;
            return false;
        }
        Answer answer = answers_.front();
        answers_.pop_front();
        button_ = answer.button;
        if (pin && answer.pin) *pin = *answer.pin;
        return answer.ok;
    }
    std::deque<Answer> answers_;
    int button_ = 0;
};

// For its life the platform's prompt points are answered by the script too: the message boxes of the
// layers below the workflows (the CA chain's, the platform's own) as questions of the script, the root
// store's consent by rootConsent. So one script answers a whole road.
class PlatformAnswers {
public:
    explicit PlatformAnswers(ScriptedPrompts& prompts) {
        platform::SetMessageBoxHandler([&prompts](HWND, const std::string& text, const std::string& caption, UINT type) {
            return prompts.Message(text, caption, type);
        });
        platform::SetRootStoreConsent([this](PCCERT_CONTEXT) {
            ++rootsAsked;
            return rootConsent;
        });
    }
    ~PlatformAnswers() {
        platform::SetMessageBoxHandler(nullptr);
        platform::SetRootStoreConsent({});
    }
    PlatformAnswers(const PlatformAnswers&) = delete;
    PlatformAnswers& operator=(const PlatformAnswers&) = delete;

    bool rootConsent = true;
    int rootsAsked = 0;
};

// Records every event in UTF-8 and sends it on to the CA as the window's sink does.
class RecordingEvents : public TEventSink {
public:
    RecordingEvents(std::string host, _TARVO_INFO* info) : sink_(std::move(host), info) {}
    void Report(const std::string& text) override {
        reported.push_back(Utf8(text));
        sink_.Report(text);
    }
    std::vector<std::string> reported;

private:
    TCaEventSink sink_;
};

// The texts of the event reports the emulator received, in UTF-8, in order; each came over HTTPS
// unless plain is set.
inline std::vector<std::string> EventsReceived(const ulko::test::CaServer& server, bool plain = false,
                                               std::source_location where = std::source_location::current()) {
    ulko::test::CallerTrace trace(where);
    std::vector<std::string> events;
    for (const auto& request : server.Requests()) {
        if (request.page != "install/testres.asp") continue;
        EXPECT_EQ(request.scheme, plain ? "http" : "https") << "the event report went over the wrong scheme";
        for (auto& [name, value] : ulko::test::DecodeForm(request.body)) {
            if (name != "Err") continue;
            std::string text = value;
            int stop = 0;
            int n = base64_decode(text.data(), static_cast<int>(text.size()), &stop);
            events.push_back(Utf8(text.substr(0, n < 0 ? 0 : static_cast<std::size_t>(n))));
        }
    }
    return events;
}

// The CA emulator serving HTTPS with its GOST certificate, trusted by the test's root.
struct TlsCa {
    TlsCa() { ulko::test::TrustTlsRoot(server); }
    std::string Host() const { return "127.0.0.1:" + std::to_string(server.httpsPort()); }
    ulko::test::CaServer server{"", "", true};
};

// What a peer (the debugger reader, the logger window) received, read from the file it writes.
inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Switches the logger window on for the user, as the registry value does.
inline void SwitchLoggerOn() {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Ulko\\Loggers", 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    DWORD on = 1;
    ASSERT_EQ(RegSetValueExA(key, "", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof on), ERROR_SUCCESS);
    RegCloseKey(key);
}

}  // namespace workflow_test
