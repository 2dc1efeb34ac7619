// The checked PIN prompt and the provider's own PIN prompt on a real token, and that no PIN typed into
// them reaches the debug channel, the logger window or an event report.
// Russian literals are UTF-8 here and reach the code under test through Cp1251.
#include <gtest/gtest.h>

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/PinInput.h"
#include "app/ProviderPinPrompt.h"
#include "common/DebugLog.h"
#include "common/Encoding.h"
#include "http/Log.h"
#include "pki/Func_csp.h"
#include "platform/crypt_support.h"
#include "support/ca_server.h"
#include "support/child_process.h"
#include "support/qt_app.h"
#include "workflow_support.h"

namespace {

using ulko::test::Acquire;
using ulko::test::Child;
using ulko::test::MakeContainer;

namespace tk = platform::token;

const std::string kContainer = "\\\\.\\AKS Key 0\\c1";
const std::string kCancelled = Cp1251("Операция отменена пользователем");

using Script = ulko::test::FormScript;

// Every helper below acts on the prompt's PIN field, the QLineEdit named "E_PIN", so a form
// without that child fails inside Child rather than here.
QLineEdit* Pin(TForm& f) { return Child<QLineEdit>(f, "E_PIN"); }
void Type(TForm& f, const std::string& text) { ulko::test::TypeText(Pin(f), QString::fromStdString(text)); }
// Typing alone leaves the prompt open; the Return key that follows is what submits the text.
void Enter(TForm& f, const std::string& text) {
    Type(f, text);
    ulko::test::PressKey(Pin(f), Qt::Key_Return);
}
void Press(TForm& f, int key) { ulko::test::PressKey(Pin(f), key); }
// Reads a label by its object name and converts the QString to a std::string, so it can be
// compared with the UTF-8 literals of the tests.
std::string Text(TForm& f, const char* label) { return Child<QLabel>(f, label)->text().toStdString(); }

// A token with one exchange key under pin; contexts on it need the PIN before they sign.
class PinCheck : public ulko::test::CspTest {
protected:
    // Token "0042" of model "aks" is made with pin_ as its PIN, then the container gets its
    // exchange key under that PIN. The context is released at once, so each test acquires a
    // context of its own.
    void SetUp() override {
        CspTest::SetUp();
        tk::MakeOptions options;
        options.pin = pin_;
        ASSERT_EQ(tk::MakeToken(*tk::FindModel("aks"), "0042", options, nullptr), 0u);
        CryptReleaseContext(MakeContainer(kContainer, 80, AT_KEYEXCHANGE, pin_.c_str()), 0);
    }
    // The modal script is cleared first, so a script left by a failing test cannot answer the
    // forms of the next one.
    void TearDown() override {
        platform::ui::SetModalScript({});
        CspTest::TearDown();
    }
    // The token's retry counter; the tests compare it before and after to show whether a check
    // spent a try, and use it for the count the provider's prompt shows.
    DWORD RetriesLeft() {
        tk::TokenInfo info;
        EXPECT_EQ(tk::ReadToken("0042", &info), 0u);
        return info.retriesLeft;
    }
    std::string pin_ = "73519246";
};

TEST_F(PinCheck, TypedPinIsHandedToTheProviderAndChecked) {
    struct Row {
        const char* name;
        std::function<void(TForm&)> act;
        int result;
        std::string pinAfter;
    };
    // Right PIN gives 0, a wrong one 3 with an error text, and Cancel gives 2 with kCancelled,
    // while the text typed so far ("99") is still written back to the caller.
    const Row rows[] = {
        {"right PIN", [this](TForm& f) { Enter(f, pin_); }, 0, pin_},
        {"wrong PIN", [](TForm& f) { Enter(f, "00000000"); }, 3, "00000000"},
        {"cancel writes the text back", [](TForm& f) {
             Type(f, "99");
             Child<QPushButton>(f, "Button2")->click();
         },
         2, "99"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh context per row, so a PIN that an earlier row left in a context cannot carry
        // over to the next row.
        HCRYPTPROV prov = Acquire(kContainer, 80);
        std::string pin;
        std::string err;
        // The script lives until the end of the iteration and answers the prompt when it comes up,
        // after checking the container name and the label text.
        Script script([&](TForm& f) {
            EXPECT_EQ(Text(f, "L_container_name"), kContainer);
            EXPECT_EQ(Text(f, "Label1"), "Введите PIN код для ключа подписи");
            row.act(f);
        });
        // On failure the provider's error text is printed next to the result.
        EXPECT_EQ(InputAndCheckPIN(kContainer.c_str(), prov, AT_KEYEXCHANGE, &pin, &err), row.result) << err;
        EXPECT_EQ(pin, row.pinAfter);
        if (row.result == 2) {
            EXPECT_EQ(err, kCancelled);
        }
        if (row.result == 3) {
            EXPECT_FALSE(err.empty());
        }
        CryptReleaseContext(prov, 0);
    }
}

// With no provider (0) the typed PIN comes back as typed and err stays "untouched". The retry
// count is unchanged even though the PIN is wrong, which shows that nothing was checked.
TEST_F(PinCheck, WithoutAProviderOkChecksNothing) {
    const DWORD before = RetriesLeft();
    std::string pin;
    std::string err = "untouched";
    Script script([](TForm& f) { Enter(f, "00000000"); });
    EXPECT_EQ(InputAndCheckPIN("c1", 0, AT_KEYEXCHANGE, &pin, &err), 0);
    EXPECT_EQ(pin, "00000000");
    EXPECT_EQ(err, "untouched");
    EXPECT_EQ(RetriesLeft(), before);
}

// F2 on the factory PIN gives an empty PIN: the provider's own PIN is checked.
TEST_F(PinCheck, EmptyPinChecksWhatTheProviderHolds) {
    HCRYPTPROV prov = Acquire(kContainer, 80);
    // The context is given the right PIN, while pin starts as the factory PIN. F2 on it empties
    // the field, and a result of 0 with an empty pin means the PIN the context held passed the
    // check.
    SetPIN(prov, AT_KEYEXCHANGE, pin_.c_str());
    std::string pin = DefaultUserPIN();
    std::string err;
    {
        Script script([](TForm& f) { Press(f, Qt::Key_F2); });
        EXPECT_EQ(InputAndCheckPIN(kContainer.c_str(), prov, AT_KEYEXCHANGE, &pin, &err), 0) << err;
    }
    EXPECT_EQ(pin, "");
    CryptReleaseContext(prov, 0);

    // A context that holds no PIN and may ask: the provider's prompt comes up with the tries left.
    InstallProviderPinPrompt();
    // Read before the loop: a correct answer restores the counter, and a cancel spends no try, so
    // both iterations expect this same number in the label.
    const DWORD retries = RetriesLeft();
    for (bool answer : {true, false}) {
        SCOPED_TRACE(answer ? "answered" : "cancelled");
        prov = Acquire(kContainer, 80, 0);
        pin = DefaultUserPIN();
        // The first form is the checked prompt, answered with F2; the second is the provider's own
        // prompt. The EXPECT on forms == 2 checks that exactly these two forms came up.
        int forms = 0;
        Script script([&](TForm& f) {
            ++forms;
            if (forms == 1) return Press(f, Qt::Key_F2);
            EXPECT_EQ(Text(f, "Label1"),
                      "Введите PIN код для ключа подписи. Осталось попыток: " + std::to_string(retries));
            EXPECT_EQ(Text(f, "L_container_name"), kContainer);
            if (answer) Enter(f, pin_);
            else Child<QPushButton>(f, "Button2")->click();
        });
        // Cancelling the provider's prompt surfaces as a failed check (3), not as the checked
        // prompt's cancel code 2.
        EXPECT_EQ(InputAndCheckPIN(kContainer.c_str(), prov, AT_KEYEXCHANGE, &pin, &err), answer ? 0 : 3) << err;
        EXPECT_EQ(forms, 2);
        CryptReleaseContext(prov, 0);
    }
}

// CheckPIN runs on a separate thread, where the provider's prompt is not shown and the check
// returns 3. result is written in the thread and read only after join().
TEST_F(PinCheck, ProviderPromptOffTheGuiThreadIsCancelled) {
    InstallProviderPinPrompt();
    int result = -1;
    std::thread other([&] {
        HCRYPTPROV prov = Acquire(kContainer, 80, 0);
        std::string err;
        result = CheckPIN(prov, AT_KEYEXCHANGE, &err);
        CryptReleaseContext(prov, 0);
    });
    other.join();
    EXPECT_EQ(result, 3);
}

// Decodes in place over the copy's own buffer. n is the decoded length, so substr keeps just the
// decoded bytes; a negative n gives an empty string.
std::string Base64Decoded(std::string text) {
    int stop = 0;
    int n = base64_decode(text.data(), static_cast<int>(text.size()), &stop);
    return n < 0 ? std::string() : text.substr(0, static_cast<std::size_t>(n));
}

// Every PIN typed into the three prompts, right and wrong, with the error texts a workflow reports
// after them: none reaches the debugger reader, the logger window or the CA's event log.
TEST_F(PinCheck, NoPinReachesTheDebugChannelTheLoggerOrAnEvent) {
    // Waiting repeats the marker until the debug reader's file shows it, so the reader is known to
    // be capturing before any PIN is typed.
    const std::string base = platform::SystemRootDir();
    ulko::test::ChildProcess debugview(ULKO_DEBUGVIEW, {}, base + "/debugview.txt");
    ASSERT_TRUE(ulko::test::WaitFor([&] {
        OutputDebugStringA("channel ready");
        return workflow_test::ReadAll(base + "/debugview.txt").find("channel ready") != std::string::npos;
    }));
    workflow_test::SwitchLoggerOn();
    ulko::test::ChildProcess logger(ULKO_LOGGER_WINDOW, {base + "/logger.txt"});
    // The logger child counts as up once its window, class "LOGGER_CLASS" and title "Form_", can
    // be found.
    ASSERT_TRUE(ulko::test::WaitFor([] { return FindWindowA("LOGGER_CLASS", "Form_") != nullptr; }));
    std::vector<std::string> channel;
    // Every debug line sent in this process is also collected here, alongside what the external
    // reader writes to its file.
    platform::SetDebugObserver([&](const std::string& line) { channel.push_back(line); });
    ulko::test::CaServer server("", "", true);
    ulko::test::TrustTlsRoot(server);
    const std::string host = "127.0.0.1:" + std::to_string(server.httpsPort());
    _TARVO_INFO user;
    user.FIO = Cp1251("Иванов Иван");
    user.ID = 4711;

    // Both values differ from pin_ and from each other, so a failed find tells which PIN leaked.
    const std::string wrong = "86420975";
    const std::string typed = "55213579";
    std::vector<std::string> reports;
    std::string pin;
    std::string err;
    {
        Script script([&](TForm& f) { Enter(f, typed); });
        // InputPIN only asks for the PIN; it does not check it.
        EXPECT_EQ(InputPIN("c1", "", &pin, &err), 0);
    }
    // The const_cast only adds const, so both elements have the same pointer type and the braced
    // list can be deduced.
    for (const std::string* attempt : {&wrong, const_cast<const std::string*>(&pin_)}) {
        HCRYPTPROV prov = Acquire(kContainer, 80);
        Script script([&](TForm& f) { Enter(f, *attempt); });
        err.clear();
        InputAndCheckPIN(kContainer.c_str(), prov, AT_KEYEXCHANGE, nullptr, &err);
        reports.push_back(err);
        CryptReleaseContext(prov, 0);
    }
    InstallProviderPinPrompt();
    for (const std::string* attempt : {&wrong, const_cast<const std::string*>(&pin_)}) {
        HCRYPTPROV prov = Acquire(kContainer, 80, 0);
        std::string factory = DefaultUserPIN();
        int forms = 0;
        // F2 empties the factory PIN, which brings up the provider's prompt; that second form
        // receives the attempt.
        Script script([&](TForm& f) { ++forms == 1 ? Press(f, Qt::Key_F2) : Enter(f, *attempt); });
        err.clear();
        InputAndCheckPIN(kContainer.c_str(), prov, AT_KEYEXCHANGE, &factory, &err);
        reports.push_back(err);
        CryptReleaseContext(prov, 0);
    }
    // One more report, one that follows no PIN prompt.
    reports.push_back(Cp1251("Система готова к работе"));
    for (const std::string& text : reports) ReportEvent(host.c_str(), &user, text.c_str(), nullptr, nullptr);
    // A closing marker is waited for, so the reader's file holds everything sent before it.
    OutputDebugStringA("channel done");
    ASSERT_TRUE(ulko::test::WaitFor(
        [&] { return workflow_test::ReadAll(base + "/debugview.txt").find("channel done") != std::string::npos; }));
    platform::SetDebugObserver(nullptr);

    // Gathers the observer's lines, both files, and each event request's body and form fields. The
    // Err field is base64-decoded first, so a PIN inside it would still be found.
    std::vector<std::string> captured = channel;
    captured.push_back(workflow_test::ReadAll(base + "/debugview.txt"));
    captured.push_back(workflow_test::ReadAll(base + "/logger.txt"));
    int events = 0;
    for (const auto& request : server.Requests()) {
        if (request.page != "install/testres.asp") continue;
        ++events;
        captured.push_back(request.body);
        for (const auto& field : ulko::test::DecodeForm(request.body)) {
            captured.push_back(field.first == "Err" ? Base64Decoded(field.second) : field.second);
        }
    }
    // One testres.asp request is expected for each ReportEvent call.
    EXPECT_EQ(events, static_cast<int>(reports.size()));
    // A non-empty channel shows the observer did receive lines, so the searches below run over
    // real output.
    EXPECT_FALSE(channel.empty());
    for (const std::string& text : captured) {
        // The factory PIN is searched for as well, since it was in the fields the F2 key emptied.
        for (const std::string& secret : {typed, wrong, pin_, DefaultUserPIN()}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in: " << text;
        }
    }
}

}  // namespace
