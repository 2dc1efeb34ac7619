// The debugger channel and the logger window, the latter as the real peer process.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/DebugLog.h"
#include "common/SafeVector.h"
#include "support/child_process.h"
#include "support/test_root.h"

namespace {

using ulko::test::ChildProcess;
using ulko::test::WaitFor;

// Tests the debugger channel of DebugLog, the logger-window path of LoggerWrite and its A and W
// forms, and the SafeVector queue. DebugChannel captures every debugger line through the platform
// observer for its lifetime. LoggerPeer starts the real logger window as a child process, which
// writes what it receives into a file that the tests read back line by line. The logger switch is
// the default value of Software\Ulko\Loggers under the machine and user roots, set by SetSwitch.
// One test stands up its own window of the logger's class to see the raw WM_COPYDATA messages, and
// another freezes the peer with SIGSTOP to show that a write does not wait on it.
class DebugChannel {
public:
    DebugChannel() {
        platform::SetDebugObserver([this](const std::string& line) { lines.push_back(line); });
    }
    ~DebugChannel() { platform::SetDebugObserver(nullptr); }
    DebugChannel(const DebugChannel&) = delete;
    DebugChannel& operator=(const DebugChannel&) = delete;
    std::vector<std::string> lines;
};

void SetSwitch(HKEY root, DWORD value) {
    HKEY key = nullptr;
    // ASSERT_EQ in a void helper only ends this function on failure; the calling test goes on.
    ASSERT_EQ(RegCreateKeyExA(root, "Software\\Ulko\\Loggers", 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, "", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

std::string Tid() { return std::to_string(GetCurrentThreadId()); }

std::vector<std::string> ReadLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The logger peer writing what it receives into a file of the test's root.
class LoggerPeer {
public:
    explicit LoggerPeer(const std::string& file)
        : path(file), process(ULKO_LOGGER_WINDOW, {file}) {
        // The test waits until the peer's window, of the class and title the writes look for,
        // exists, so that later writes reach it.
        EXPECT_TRUE(WaitFor([] { return FindWindowA("LOGGER_CLASS", "Form_") != nullptr; }));
    }
    std::vector<std::string> Lines() const { return ReadLines(path); }
    std::string path;
    ChildProcess process;
};

// The form of a line in the peer's file: a leading 1, the writer's thread id in brackets, and the
// text, separated by tabs.
std::string PeerLine(const std::string& text) { return "1\t[" + Tid() + "]\t" + text; }

}  // namespace

TEST(DebugLog, PrefixesAndIgnoresEmptyText) {
    DebugChannel channel;
    DebugLog("");
    DebugLog("abc", true, false);
    DebugLog("\xCF\xE8\xED");  // 1251 text reaches the debugger as the same letters
    // The empty text left no line, and the three 1251 bytes arrived as three two-byte UTF-8
    // sequences.
    EXPECT_EQ(channel.lines, (std::vector<std::string>{"UlkoLog: abc", "UlkoLog: \xD0\x9F\xD0\xB8\xD0\xBD"}));
}

TEST(DebugLog, KeepsTheCallersLastError) {
    // A sentinel code that the two log calls must leave in place.
    SetLastError(0xdeadbeef);
    DebugLog("x");
    LoggerWrite(u"y");
    EXPECT_EQ(GetLastError(), 0xdeadbeefu);
}

TEST(LoggerWrite, SwitchOffGoesOnlyToTheDebugger) {
    ulko::test::TempRoot root;
    LoggerPeer peer(root.base() + "/logger.txt");
    DebugChannel channel;
    LoggerWrite(u"absent");  // no switch under either root
    SetSwitch(HKEY_LOCAL_MACHINE, 0);
    SetSwitch(HKEY_CURRENT_USER, 1);
    LoggerWriteA("machine says no");
    // With the logger off, lines still reach the debugger, prefixed by the thread id and a tab but
    // without the debug-log prefix; a machine switch of 0 outweighs a user switch of 1.
    EXPECT_EQ(channel.lines, (std::vector<std::string>{"[" + Tid() + "]\tabsent", "[" + Tid() + "]\tmachine says no"}));
    // Nothing was kept back either: switched on, the window gets only the new line.
    SetSwitch(HKEY_LOCAL_MACHINE, 1);
    LoggerWrite(u"on");
    EXPECT_EQ(peer.Lines(), std::vector<std::string>{PeerLine("on")});
}

TEST(LoggerWrite, BacklogKeepsTheLast100AndFlushesInOrder) {
    ulko::test::TempRoot root;
    SetSwitch(HKEY_CURRENT_USER, 1);
    for (int i = 1; i <= 150; ++i) LoggerWriteA("line " + std::to_string(i));
    LoggerPeer peer(root.base() + "/logger.txt");
    LoggerWrite(u"now");
    std::vector<std::string> expected;
    for (int i = 51; i <= 150; ++i) expected.push_back(PeerLine("line " + std::to_string(i)));
    expected.push_back(PeerLine("now"));
    EXPECT_EQ(peer.Lines(), expected);
    LoggerWriteW(u"\u041F\u0418\u041D-\u043A\u043E\u0434 \u043D\u0435 \u043F\u0438\u0448\u0435\u043C");
    expected.push_back(PeerLine("\xD0\x9F\xD0\x98\xD0\x9D-\xD0\xBA\xD0\xBE\xD0\xB4 \xD0\xBD\xD0\xB5 "
                                "\xD0\xBF\xD0\xB8\xD1\x88\xD0\xB5\xD0\xBC"));
    EXPECT_EQ(peer.Lines(), expected);  // the backlog was left empty
}

namespace {

struct Received {
    ULONG_PTR dwData;
    DWORD cbData;
    std::u16string bytes;  // the characters sent, NUL included
};
// Filled by the window procedure, which has no other place to put what it receives.
std::vector<Received> received;

LRESULT Recorder(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != WM_COPYDATA) return DefWindowProcA(window, message, wParam, lParam);
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    // cbData counts bytes, so half of it is the number of UTF-16 code units, the NUL included.
    received.push_back({data->dwData, data->cbData,
                        std::u16string(static_cast<const char16_t*>(data->lpData), data->cbData / 2)});
    return TRUE;
}

}  // namespace

TEST(LoggerWrite, CopyDataCarriesTheLineWithItsNul) {
    // A class stays registered for the rest of the process: a repeated run finds it there.
    static const ATOM atom = [] {
        WNDCLASSA wc{};
        wc.lpfnWndProc = Recorder;
        wc.lpszClassName = "LOGGER_CLASS";
        return RegisterClassA(&wc);
    }();
    ASSERT_NE(atom, 0);
    received.clear();
    // The class and title the logger lookup uses, so LoggerWrite sends to this in-process window.
    HWND window = CreateWindowExA(0, "LOGGER_CLASS", "Form_", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    SetSwitch(HKEY_LOCAL_MACHINE, 1);
    const std::string tid = Tid();
    const std::u16string prefix = u"[" + std::u16string(tid.begin(), tid.end()) + u"]\t";
    // Unlike DebugLog, an empty text is still sent: two writes give two messages.
    LoggerWrite(u"");
    LoggerWrite(u"abcde");
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].dwData, 1u);
    // Worked: a thread id of 1234 makes the prefix 7 units long, so the empty line carries 8
    // units, which is 16 bytes.
    EXPECT_EQ(received[0].cbData, (prefix.size() + 1) * 2);
    // Code units and the NUL, two bytes each: five characters after the prefix add 12 bytes to it.
    EXPECT_EQ(received[1].cbData, prefix.size() * 2 + 12);
    EXPECT_EQ(received[1].bytes, prefix + u"abcde" + u'\0');
    DestroyWindow(window);
}

TEST(LoggerWrite, StoppedLoggerDoesNotHoldTheCaller) {
    ulko::test::TempRoot root;
    SetSwitch(HKEY_LOCAL_MACHINE, 1);
    LoggerPeer peer(root.base() + "/logger.txt");
    // The stopped peer cannot answer, and the write must still return within ten seconds.
    peer.process.Signal(SIGSTOP);
    const auto start = std::chrono::steady_clock::now();
    LoggerWrite(u"while stopped");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    peer.process.Signal(SIGCONT);
    LoggerWrite(u"after");
    EXPECT_TRUE(WaitFor([&] {
        const auto lines = peer.Lines();
        return !lines.empty() && lines.back() == PeerLine("after");
    }));
}

TEST(SafeVector, DropsTheOldestWhenFullAndPopsSafelyWhenEmpty) {
    SafeVector<int> bounded(3);
    // Five pushes into a bound of three drop 1 and 2.
    for (int i = 1; i <= 5; ++i) bounded.Push(i);
    EXPECT_EQ(bounded.Count(), 3);
    int value = -1;
    std::vector<int> drained;
    while (bounded.TryPopFront(value)) drained.push_back(value);
    EXPECT_EQ(drained, (std::vector<int>{3, 4, 5}));
    value = 42;
    // An empty queue answers false and leaves the out value as it was.
    EXPECT_FALSE(bounded.TryPopFront(value));
    EXPECT_EQ(value, 42);

    // A bound of 0 keeps everything.
    SafeVector<int> unbounded(0);
    for (int i = 0; i < 1000; ++i) unbounded.Push(i);
    EXPECT_EQ(unbounded.Count(), 1000);
}

TEST(SafeVector, PopFrontReturnsTheOldestAndAnEmptyValueWhenNothingIsLeft) {
    SafeVector<std::u16string> lines(2);
    for (const char16_t* line : {u"one", u"two", u"three"}) lines.Push(line);
    // The bound of two dropped the first line; PopFront yields the oldest one left.
    EXPECT_EQ(lines.PopFront(), u"two");
    EXPECT_EQ(lines.PopFront(), u"three");
    EXPECT_EQ(lines.Count(), 0);
    // On an empty queue PopFront gives a default-constructed value, and the count stays 0.
    EXPECT_EQ(lines.PopFront(), u"");
    EXPECT_EQ(lines.Count(), 0);
}

TEST(SafeVector, ConcurrentPushAndDrainLoseNothing) {
    SafeVector<int> shared(0);
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p)
        producers.emplace_back([&shared, p] {
            for (int i = 0; i < 5000; ++i) shared.Push(p * 5000 + i);
        });
    long long sum = 0;
    int taken = 0;
    std::thread consumer([&] {
        int value = 0;
        // The consumer spins until all 20000 values are taken; the test reads taken outside this
        // thread only after the join.
        while (taken < 20000)
            if (shared.TryPopFront(value)) sum += value, ++taken;
    });
    for (auto& t : producers) t.join();
    consumer.join();
    EXPECT_EQ(taken, 20000);
    // Values 0 to 19999, once each, sum to 19999 * 20000 / 2 = 199990000.
    EXPECT_EQ(sum, 19999LL * 20000 / 2);
    EXPECT_EQ(shared.Count(), 0);
}
