// MessageBoxA: unattended answers, invalid button types, and a scripted handler.
#include <gtest/gtest.h>

#include "platform/kernel.h"
#include "platform/user.h"

#include <deque>

namespace {

// Clears the handler when a test ends, even on a failed assertion, so one test's scripted handler
// never answers a later test's boxes.
struct HandlerReset {
    ~HandlerReset() { platform::SetMessageBoxHandler(nullptr); }
};

TEST(MessageBox, UnattendedAnswerGivesUp) {
    HandlerReset reset;
    // With no handler set, MessageBoxA answers at once without showing anything.
    platform::SetMessageBoxHandler(nullptr);
    // The unattended answer is the button that gives up: Cancel wherever the set has one, Abort
    // for abort-retry-ignore, No for yes-no, and OK when OK is the only button. Icon,
    // default-button and topmost bits don't change it; for example, MB_DEFBUTTON1 on yes-no-cancel
    // still gives IDCANCEL rather than IDYES.
    struct Row {
        UINT type;
        int answer;
    } rows[] = {
        {MB_OK, IDOK},
        {MB_OK | MB_ICONINFORMATION, IDOK},
        {MB_OKCANCEL | MB_ICONEXCLAMATION, IDCANCEL},
        {MB_ABORTRETRYIGNORE, IDABORT},
        {MB_YESNOCANCEL | MB_DEFBUTTON1, IDCANCEL},
        {MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2, IDNO},
        {MB_RETRYCANCEL, IDCANCEL},
        {MB_CANCELTRYCONTINUE | MB_TOPMOST, IDCANCEL},
    };
    for (const Row& row : rows) {
        SetLastError(0xdeadbeef);
        EXPECT_EQ(MessageBoxA(nullptr, "text", "caption", row.type), row.answer) << std::hex << row.type;
        // An unattended answer counts as success and leaves the last error alone.
        EXPECT_EQ(GetLastError(), 0xdeadbeefu) << std::hex << row.type;
    }
}

TEST(MessageBox, InvalidButtonTypeFailsWithoutAsking) {
    HandlerReset reset;
    int asked = 0;
    platform::SetMessageBoxHandler([&](HWND, const std::string&, const std::string&, UINT) {
        ++asked;
        return IDOK;
    });
    // Button codes 7 through 15 in the low bits name no button set. Each must return 0 with
    // ERROR_INVALID_MSGBOX_STYLE, whatever icon bit is added.
    for (UINT buttons = 7; buttons <= 15; ++buttons) {
        SetLastError(0xdeadbeef);
        EXPECT_EQ(MessageBoxA(nullptr, "text", "caption", buttons | MB_ICONERROR), 0) << buttons;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_MSGBOX_STYLE)) << buttons;
    }
    // The style is checked before the handler is called, so the counter stays at 0.
    EXPECT_EQ(asked, 0);
}

TEST(MessageBox, ScriptAnswersWithWhatTheCallerShowed) {
    HandlerReset reset;
    struct Shown {
        HWND owner;
        std::string text, caption;
        UINT type;
    };
    std::vector<Shown> shown;
    // Each call takes the front answer and pops it, so the three MessageBoxA calls below get
    // IDCANCEL, IDOK and IDYES in that order.
    std::deque<int> script = {IDCANCEL, IDOK, IDYES};
    platform::SetMessageBoxHandler([&](HWND owner, const std::string& text, const std::string& caption, UINT type) {
        shown.push_back({owner, text, caption, type});
        int answer = script.front();
        script.pop_front();
        return answer;
    });
    // A made-up handle that is only passed through and compared, never used as a window.
    HWND owner = reinterpret_cast<HWND>(0x1234);
    // The overwrite prompt of the file helpers, in code page 1251 as the caller passes it.
    const char* text = "\xCF\xE5\xF0\xE5\xEF\xE8\xF1\xE0\xF2\xFC \xF4\xE0\xE9\xEB\n" "C:\\a.txt";
    // The text and caption go to the handler as the same bytes, without conversion.
    EXPECT_EQ(MessageBoxA(nullptr, text, "\xD4\xE0\xE9\xEB", MB_OKCANCEL | MB_ICONEXCLAMATION), IDCANCEL);
    EXPECT_EQ(MessageBoxA(owner, nullptr, nullptr, MB_OK), IDOK);
    EXPECT_EQ(MessageBoxA(owner, "q", "c", MB_YESNO), IDYES);
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].owner, nullptr);
    EXPECT_EQ(shown[0].text, text);
    EXPECT_EQ(shown[0].caption, "\xD4\xE0\xE9\xEB");
    EXPECT_EQ(shown[0].type, static_cast<UINT>(MB_OKCANCEL | MB_ICONEXCLAMATION));
    EXPECT_EQ(shown[1].owner, owner);
    EXPECT_EQ(shown[1].text, "");
    EXPECT_EQ(shown[1].caption, "Error");
}

}  // namespace
