// Window classes and windows: conformance in one process, then real messages between processes (a forked
// owner and the logger window peer).
#include <gtest/gtest.h>

#include "platform/kernel.h"
#include "platform/user.h"
#include "support/child_process.h"
#include "support/test_root.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace {

using ulko::test::ChildProcess;
using ulko::test::TempRoot;
using ulko::test::WaitFor;

// For WM_USER answers 2*wParam+lParam (20 and 2 give 42); for WM_COPYDATA hands back the pointer
// it received, so a test can see whether it got the caller's structure or a copy.
LRESULT EchoProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_USER) return static_cast<LRESULT>(wParam * 2) + lParam;
    if (message == WM_COPYDATA) return lParam;  // the pointer the procedure saw
    return DefWindowProcA(window, message, wParam, lParam);
}

// Only the procedure and the name are set; all other class fields stay zero.
ATOM Register(const char* name, WNDPROC proc = EchoProc) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = proc;
    wc.lpszClassName = name;
    return RegisterClassA(&wc);
}

// A 100 by 100 window at the origin with no style; the parent argument lets a test pass a
// destroyed or live parent.
HWND Create(LPCSTR className, LPCSTR title, HWND parent = nullptr) {
    return CreateWindowExA(0, className, title, 0, 0, 0, 100, 100, parent, nullptr, nullptr, nullptr);
}

TEST(RegisterClass, ChecksArgumentsAndDuplicates) {
    TempRoot root;
    ASSERT_NE(Register("RegTestClass"), 0);
    // 256 characters is refused, and its 255-character suffix is accepted at the end.
    std::string longName(256, 'n');
    WNDCLASSA noProc{};
    noProc.lpszClassName = "RegTestNoProc";
    WNDCLASSA atomName{};
    atomName.lpfnWndProc = EchoProc;
    // A class-name pointer whose value is an atom is refused by RegisterClassA.
    atomName.lpszClassName = reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(0xC001));
    struct Row {
        const char* name;
        std::function<ATOM()> call;
        DWORD error;
    } rows[] = {
        {"null class", [] { return RegisterClassA(nullptr); }, ERROR_INVALID_PARAMETER},
        {"no procedure", [&] { return RegisterClassA(&noProc); }, ERROR_INVALID_PARAMETER},
        {"atom as name", [&] { return RegisterClassA(&atomName); }, ERROR_INVALID_PARAMETER},
        {"empty name", [] { return Register(""); }, ERROR_INVALID_PARAMETER},
        {"256 characters", [&] { return Register(longName.c_str()); }, ERROR_INVALID_PARAMETER},
        {"same name", [] { return Register("RegTestClass"); }, ERROR_CLASS_ALREADY_EXISTS},
        {"other case", [] { return Register("REGTESTCLASS"); }, ERROR_CLASS_ALREADY_EXISTS},
    };
    for (const Row& row : rows) {
        // Seeded so each row checks that the failure really set its error.
        SetLastError(0xdeadbeef);
        EXPECT_EQ(row.call(), 0) << row.name;
        EXPECT_EQ(GetLastError(), row.error) << row.name;
    }
    EXPECT_NE(Register(longName.substr(1).c_str()), 0) << "255 characters is the longest name";
}

TEST(CreateWindow, FindsClassByNameOrAtomAndRefusesUnknown) {
    TempRoot root;
    ATOM atom = Register("CreateTestClass");
    ASSERT_NE(atom, 0);
    // An atom passed in place of the class name pointer finds the class just like its name.
    HWND byAtom = Create(reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(atom)), "by atom");
    // The lower-case name finds the class; a null title is stored as an empty one.
    HWND byName = Create("createtestclass", nullptr);
    ASSERT_NE(byAtom, nullptr);
    ASSERT_NE(byName, nullptr);
    EXPECT_NE(byAtom, byName);
    EXPECT_EQ(FindWindowA("CreateTestClass", ""), byName) << "a NULL title is an empty one";

    // Created and destroyed only to serve as a stale parent handle.
    HWND gone = Create("CreateTestClass", "gone");
    ASSERT_TRUE(DestroyWindow(gone));
    struct Row {
        const char* name;
        LPCSTR className;
        HWND parent;
        DWORD error;
    } rows[] = {
        {"unknown class", "NoSuchClass", nullptr, ERROR_CANNOT_FIND_WND_CLASS},
        {"null class", nullptr, nullptr, ERROR_CANNOT_FIND_WND_CLASS},
        {"unknown atom", reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(0xFFF0)), nullptr,
         ERROR_CANNOT_FIND_WND_CLASS},
        {"destroyed parent", "CreateTestClass", gone, ERROR_INVALID_WINDOW_HANDLE},
    };
    for (const Row& row : rows) {
        SetLastError(0xdeadbeef);
        EXPECT_EQ(Create(row.className, "x", row.parent), nullptr) << row.name;
        EXPECT_EQ(GetLastError(), row.error) << row.name;
    }
    // A live parent is accepted.
    EXPECT_NE(Create("CreateTestClass", "owned", byName), nullptr);
    EXPECT_TRUE(DestroyWindow(byAtom));
    EXPECT_TRUE(DestroyWindow(byName));
}

TEST(Window, InProcessFindSendAndDestroy) {
    TempRoot root;
    ASSERT_NE(Register("LocalClass"), 0);
    ASSERT_NE(Register("OtherClass"), 0);
    // Title "Окно" in code page 1251; found by its upper-case form.
    HWND window = Create("LocalClass", "\xCE\xEA\xED\xEE");
    HWND other = Create("OtherClass", "Form_");
    ASSERT_NE(window, nullptr);
    ASSERT_NE(other, nullptr);
    struct Row {
        LPCSTR className;
        LPCSTR title;
        // Title matching also ignores case in code page 1251; a null class or title matches any,
        // and a prefix of a class name matches nothing.
        HWND expected;
    } rows[] = {
        {"localclass", "\xCE\xCA\xCD\xCE", window},
        {"LOCALCLASS", nullptr, window},
        {nullptr, "\xEE\xEA\xED\xEE", window},
        {"OtherClass", "form_", other},
        {"LocalClass", "Form_", nullptr},
        {"LocalClas", nullptr, nullptr},
    };
    for (const Row& row : rows) {
        SetLastError(0xdeadbeef);
        EXPECT_EQ(FindWindowA(row.className, row.title), row.expected)
            << (row.className ? row.className : "NULL") << " / " << (row.title ? row.title : "NULL");
        // FindWindowA leaves the last error untouched, even when it finds nothing.
        EXPECT_EQ(GetLastError(), 0xdeadbeefu);
    }

    EXPECT_TRUE(IsWindow(window));
    // 20 * 2 + 2 = 42.
    EXPECT_EQ(SendMessageA(window, WM_USER, 20, 2), 42);
    COPYDATASTRUCT data{1, 3, const_cast<char*>("abc")};
    EXPECT_EQ(SendMessageA(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)), reinterpret_cast<LPARAM>(&data))
        << "in one process the procedure gets the caller's own structure";
    DWORD_PTR result = 0;
    // A zero timeout still gets the answer in one process: 1 * 2 + 1 = 3.
    EXPECT_EQ(SendMessageTimeoutA(window, WM_USER, 1, 1, SMTO_ABORTIFHUNG, 0, &result), 1);
    EXPECT_EQ(result, 3u);

    EXPECT_EQ(SendMessageA(window, WM_CLOSE, 0, 0), 0) << "DefWindowProcA destroys the window on WM_CLOSE";
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(FindWindowA("LocalClass", nullptr), nullptr);
    EXPECT_TRUE(DestroyWindow(other));
}

TEST(Window, InvalidHandles) {
    TempRoot root;
    ASSERT_NE(Register("InvalidClass"), 0);
    HWND destroyed = Create("InvalidClass", "x");
    ASSERT_TRUE(DestroyWindow(destroyed));
    // Null, two values that were never handles, and a destroyed window are all refused alike.
    HWND handles[] = {nullptr, reinterpret_cast<HWND>(1), reinterpret_cast<HWND>(-1), destroyed};
    for (HWND h : handles) {
        SCOPED_TRACE(testing::Message() << "hwnd " << h);
        EXPECT_FALSE(IsWindow(h));
        SetLastError(0xdeadbeef);
        EXPECT_EQ(SendMessageA(h, WM_USER, 1, 2), 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
        // A failed SendMessageTimeoutA must leave the caller's result untouched.
        DWORD_PTR result = 0xabc;
        SetLastError(0xdeadbeef);
        EXPECT_EQ(SendMessageTimeoutA(h, WM_USER, 1, 2, SMTO_NORMAL, 100, &result), 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
        EXPECT_EQ(result, 0xabcu);
        SetLastError(0xdeadbeef);
        EXPECT_FALSE(DestroyWindow(h));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    }
}

TEST(Window, RefusesWindowsFolderThatIsNotThisUsersOwn) {
    TempRoot root;
    ASSERT_NE(Register("PlantedClass"), 0);
    // The per-user run folder; its "windows" entry is made a symlink to a folder elsewhere.
    std::string run = root.base() + "/run/ulko";
    ASSERT_EQ(mkdir((root.base() + "/elsewhere").c_str(), 0700), 0);
    std::filesystem::create_directories(run);
    ASSERT_EQ(symlink((root.base() + "/elsewhere").c_str(), (run + "/windows").c_str()), 0);
    SetLastError(0xdeadbeef);
    // With that folder in place a new window is refused with ERROR_ACCESS_DENIED, and FindWindowA
    // finds nothing through it.
    EXPECT_EQ(Create("PlantedClass", "x"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(FindWindowA(nullptr, nullptr), nullptr);
}

// ---- another process owns the window

enum : UINT { kAdd = WM_USER, kSleep = WM_USER + 1, kPid = WM_USER + 2 };

// Answers kAdd with 2*wParam+lParam, WM_COPYDATA with dwData<<32 | cbData when the payload holds
// byte i == i*7 and with -1 otherwise, kPid with its pid; kSleep stays busy until the test writes "wake"
// beside the root (a minute at most), so that a loaded machine cannot end the sleep before the test has
// asked what it means to ask.
LRESULT ForkedProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case kAdd: return static_cast<LRESULT>(wParam * 2) + lParam;
    case kPid: return getpid();
    case kSleep:
    {
        // ULKO_ROOT's parent is the test's root.base(), where the test watches for "sleeping" and
        // writes "wake".
        const std::string base = std::string(std::getenv("ULKO_ROOT")) + "/..";
        ulko::test::WriteFile(base + "/sleeping", "");
        // Waits at most 60000 ms, then answers 1 whether woken or not.
        WaitFor([&] { return std::filesystem::exists(base + "/wake"); }, 60000);
        return 1;
    }
    case WM_COPYDATA: {
        const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        // A message with no structure answers -3, distinct from -1 for a wrong payload.
        if (!data) return -3;
        const auto* bytes = static_cast<const unsigned char*>(data->lpData);
        for (DWORD i = 0; i < data->cbData; ++i)
            if (bytes[i] != static_cast<unsigned char>(i * 7)) return -1;
        // dwData 1 with 12 bytes gives 0x10000000C.
        return static_cast<LRESULT>((static_cast<std::uint64_t>(data->dwData) << 32) | data->cbData);
    }
    default: return DefWindowProcA(window, message, wParam, lParam);
    }
}

// A child process that owns one window of class "ForkedClass" titled "forked".
class ForkedOwner {
public:
    // The child sends its window handle back through a pipe, so the parent gets it before any test
    // message is sent.
    ForkedOwner() {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        pid_ = fork();
        // The child sends a null handle if registration or creation fails, then stays alive inside
        // pause() until it is killed.
        if (pid_ == 0) {
            close(fds[0]);
            HWND hwnd = Register("ForkedClass", ForkedProc) ? Create("ForkedClass", "forked") : nullptr;
            ssize_t ignored = write(fds[1], &hwnd, sizeof hwnd);
            (void)ignored;
            for (;;) pause();
        }
        // The parent closes its write end so the read below would end instead of hanging if the
        // child exits without writing.
        close(fds[1]);
        EXPECT_EQ(read(fds[0], &hwnd_, sizeof hwnd_), static_cast<ssize_t>(sizeof hwnd_));
        close(fds[0]);
        EXPECT_NE(hwnd_, nullptr);
    }
    ~ForkedOwner() { Kill(); }
    // Kills and reaps the child once; pid_ is set to -1 so a second call and the destructor do
    // nothing.
    void Kill() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    HWND hwnd() const { return hwnd_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    HWND hwnd_ = nullptr;
};

TEST(WindowAcrossProcesses, NumbersAndCopiedPayloads) {
    TempRoot root;
    ForkedOwner owner;
    ASSERT_EQ(FindWindowA("forkedclass", "FORKED"), owner.hwnd());
    EXPECT_TRUE(IsWindow(owner.hwnd()));
    // The answer is the child's pid, proving the procedure ran in the other process.
    EXPECT_EQ(SendMessageA(owner.hwnd(), kPid, 0, 0), owner.pid());
    // 1000 * 2 - 7 = 1993.
    EXPECT_EQ(SendMessageA(owner.hwnd(), kAdd, 1000, -7), 1993);

    struct Row {
        ULONG_PTR dwData;
        DWORD size;
    } rows[] = {{1, 12}, {0xFFFFFFFF, 1}, {5, 0}, {2, 3 << 20}};
    for (const Row& row : rows) {
        std::vector<unsigned char> payload(row.size);
        for (DWORD i = 0; i < row.size; ++i) payload[i] = static_cast<unsigned char>(i * 7);
        COPYDATASTRUCT data{row.dwData, row.size, row.size ? payload.data() : nullptr};
        COPYDATASTRUCT before = data;
        LRESULT expected = static_cast<LRESULT>((static_cast<std::uint64_t>(row.dwData) << 32) | row.size);
        EXPECT_EQ(SendMessageA(owner.hwnd(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)), expected) << row.size;
        // Copying the payload to the other process must leave the sender's structure unchanged
        // byte for byte.
        EXPECT_EQ(std::memcmp(&data, &before, sizeof data), 0) << "the sender's structure is not touched";
    }
    EXPECT_EQ(SendMessageA(owner.hwnd(), WM_COPYDATA, 0, 0), -3) << "no structure arrives as NULL";
    // Ten bytes claimed with a null data pointer cannot be copied, so the send fails with
    // ERROR_NOACCESS and returns 0.
    COPYDATASTRUCT bad{1, 10, nullptr};
    SetLastError(0xdeadbeef);
    EXPECT_EQ(SendMessageA(owner.hwnd(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&bad)), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));

    SetLastError(0xdeadbeef);
    // Another process's window cannot be destroyed from here.
    EXPECT_FALSE(DestroyWindow(owner.hwnd()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << "only the owner destroys a window";
}

TEST(WindowAcrossProcesses, TimeoutAndHungReceiver) {
    TempRoot root;
    ForkedOwner owner;
    DWORD_PTR result = 0xabc;
    // This thread stays blocked in SendMessageA until the receiver is woken.
    std::thread sleeper([&] { SendMessageA(owner.hwnd(), kSleep, 0, 0); });
    // The receiver marks itself busy before it writes "sleeping": the hung clock runs from no later than
    // this moment, however late a loaded machine lets either side run.
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(root.base() + "/sleeping"); }, 60000))
        << "the receiver never slept";
    // The hung time is measured from here.
    auto busySince = std::chrono::steady_clock::now();

    SetLastError(0xdeadbeef);
    // The receiver is busy, so a 150 ms wait times out with ERROR_TIMEOUT and leaves the result
    // untouched.
    EXPECT_EQ(SendMessageTimeoutA(owner.hwnd(), kAdd, 1, 1, SMTO_NORMAL, 150, &result), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_EQ(result, 0xabcu);

    // Five seconds into the sleep the receiver counts as hung: SMTO_ABORTIFHUNG does not wait. The
    // receiver cannot answer before it is woken, so a call that waited would take the whole minute.
    std::this_thread::sleep_until(busySince + std::chrono::milliseconds(5300));
    // Timed from the call itself, so the 30-second bound below proves SMTO_ABORTIFHUNG gave up at
    // once instead of waiting out its 60000 ms timeout.
    auto asked = std::chrono::steady_clock::now();
    SetLastError(0xdeadbeef);
    EXPECT_EQ(SendMessageTimeoutA(owner.hwnd(), kAdd, 1, 1, SMTO_ABORTIFHUNG, 60000, &result), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(30)) << "waited for a hung receiver";
    // Ends the sleep; the join then waits for the blocked SendMessageA to return.
    ulko::test::WriteFile(root.base() + "/wake", "");
    sleeper.join();
    // Once woken, the receiver answers again: 1 * 2 + 1 = 3.
    EXPECT_EQ(SendMessageTimeoutA(owner.hwnd(), kAdd, 1, 1, SMTO_ABORTIFHUNG, 30000, &result), 1);
    EXPECT_EQ(result, 3u);
}

TEST(WindowAcrossProcesses, DeadOwnersWindowIsSkippedAndItsFilesRemoved) {
    TempRoot root;
    HWND dead;
    {
        ForkedOwner owner;
        dead = owner.hwnd();
        // Killed inside the scope so its window handle can be checked after the owner is gone.
        owner.Kill();
    }
    EXPECT_FALSE(IsWindow(dead));
    SetLastError(0xdeadbeef);
    EXPECT_EQ(SendMessageA(dead, kAdd, 1, 1), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    // Looking up windows skips the dead owner's window.
    EXPECT_EQ(FindWindowA("ForkedClass", nullptr), nullptr);
    // Only entries starting with '.' may remain; the dead owner's window files must have been
    // removed.
    DIR* dir = opendir((root.base() + "/run/ulko/windows").c_str());
    ASSERT_NE(dir, nullptr);
    std::vector<std::string> left;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.') left.push_back(e->d_name);
    closedir(dir);
    EXPECT_TRUE(left.empty()) << left.front();
}

// ---- the logger window peer

std::vector<std::string> ReadLines(const std::string& path) {
    // Reads the logger's output file one line at a time.
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

HWND AwaitLogger() {
    HWND found = nullptr;
    // Polls until the logger has created its window, since the child starts asynchronously.
    EXPECT_TRUE(WaitFor([&] { return (found = FindWindowA("LOGGER_CLASS", "Form_")) != nullptr; }));
    return found;
}

LRESULT SendLine(HWND logger, const std::u16string& text) {
    // The byte count includes the UTF-16 terminator: "after" is five units plus one, giving 12
    // bytes.
    COPYDATASTRUCT data{1, static_cast<DWORD>((text.size() + 1) * 2), const_cast<char16_t*>(text.c_str())};
    return SendMessageA(logger, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
}

TEST(LoggerWindow, WritesEveryLineInOrderAndLeavesOnSigterm) {
    TempRoot root;
    std::string out = root.base() + "/logger.txt";
    ChildProcess logger(ULKO_LOGGER_WINDOW, {out});
    HWND window = AwaitLogger();
    ASSERT_NE(window, nullptr);
    std::vector<std::string> expected;
    for (int i = 1; i <= 100; ++i) {
        // Each line must be accepted with TRUE; its last digit is i % 10, so the order of lines
        // can be checked.
        ASSERT_EQ(SendLine(window, u"[12]\tline " + std::u16string(1, u'0' + i % 10) + u" \u041F\u0418\u041D"), TRUE);
        std::string line = "1\t[12]\tline ";  // in steps: GCC 12 sees a false overflow in one expression
        line += char('0' + i % 10);
        line += " \xD0\x9F\xD0\x98\xD0\x9D";
        expected.push_back(line);
    }
    ASSERT_EQ(SendLine(window, u"two\r\nlines"), TRUE);
    // The CR and LF are written as the escaped text \r\n, so one sent line stays one line in the
    // file.
    expected.push_back("1\ttwo\\r\\nlines");
    // Read right after the last send, so every line must already be in the file by the time
    // SendMessageA returns.
    EXPECT_EQ(ReadLines(out), expected);

    // SIGTERM must end the logger with exit status 0 after it has removed its window.
    int status = logger.Stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(FindWindowA("LOGGER_CLASS", "Form_"), nullptr);
    EXPECT_FALSE(IsWindow(window));
    // The logger's "<pid>.busy" file must be gone after it exits.
    EXPECT_NE(access((root.base() + "/run/ulko/windows/" + std::to_string(logger.pid()) + ".busy").c_str(), F_OK), 0);
}

TEST(LoggerWindow, StoppedLoggerTimesOut) {
    TempRoot root;
    ChildProcess logger(ULKO_LOGGER_WINDOW, {root.base() + "/logger.txt"});
    HWND window = AwaitLogger();
    ASSERT_NE(window, nullptr);
    // A stopped process cannot answer, so any message to it must time out.
    logger.Signal(SIGSTOP);
    // kill() returns before the child has stopped: wait until the kernel says every thread has.
    ASSERT_TRUE(WaitFor([&] { return ulko::test::AllThreadsStopped(logger.pid()); }));
    std::u16string text = u"late";
    COPYDATASTRUCT data{1, static_cast<DWORD>((text.size() + 1) * 2), const_cast<char16_t*>(text.c_str())};
    DWORD_PTR result = 0xabc;
    SetLastError(0xdeadbeef);
    // 200 ms ends the wait; the result stays untouched.
    EXPECT_EQ(SendMessageTimeoutA(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_NORMAL, 200, &result),
              0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_EQ(result, 0xabcu);
    logger.Signal(SIGCONT);
    // After SIGCONT the logger answers again.
    EXPECT_EQ(SendLine(window, u"after"), TRUE);
}

}  // namespace
