// OutputDebugString: the observer, the datagram channel with a real reader, stderr, and senders that
// never wait for a reader.
#include <gtest/gtest.h>

#include "platform/kernel.h"
#include "support/child_process.h"
#include "support/test_root.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

namespace {

using ulko::test::ChildProcess;
using ulko::test::TempRoot;
using ulko::test::WaitFor;

// Collects what the observer sees while it lives.
class ObservedLines {
public:
    // Installs a callback that appends each line under the mutex. The callback captures this, so
    // the destructor clears the observer before the members it touches are destroyed.
    ObservedLines() {
        platform::SetDebugObserver([this](const std::string& line) {
            std::lock_guard guard(lock_);
            lines_.push_back(line);
        });
    }
    ~ObservedLines() { platform::SetDebugObserver(nullptr); }
    // Returns a copy taken under the lock, so a test can compare counts before and after a call
    // while the callback may still append.
    std::vector<std::string> lines() {
        std::lock_guard guard(lock_);
        return lines_;
    }

private:
    // Guards lines_ between the observer callback and the test thread reading a copy.
    std::mutex lock_;
    std::vector<std::string> lines_;
};

// A reader bound to the channel inside the test.
class ChannelReader {
public:
    // Binds a datagram socket at the platform's channel path, making this process the channel's
    // reader. The memcpy copies the terminating NUL too, so the path must fit in sun_path with it.
    ChannelReader() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = platform::DebugChannelPath();
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
        // The 2-second receive timeout lets a blocking Next return empty instead of hanging the
        // test when no datagram comes.
        timeval tv{2, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        path_ = path;
    }
    // Removes the socket file as well as closing it, so the next reader or test finds nothing left
    // at the channel path.
    ~ChannelReader() {
        close(fd_);
        unlink(path_.c_str());
    }
    // One datagram: the sender's pid and the text; pid 0 when nothing came (at once, with MSG_DONTWAIT).
    std::pair<std::uint32_t, std::string> Next(int flags = 0) {
        // 1 << 17 = 131072 bytes, so any datagram up to that size arrives whole rather than cut
        // short by recv.
        std::vector<char> buffer(1 << 17);
        ssize_t n = recv(fd_, buffer.data(), buffer.size(), flags);
        // Covers a timeout, an empty queue under MSG_DONTWAIT (recv returns -1) and a datagram too
        // short to hold the 4-byte pid prefix.
        if (n < 4) return {0, ""};
        std::uint32_t pid;
        // The pid is read in host byte order through memcpy, since the char buffer has no
        // alignment for uint32_t.
        std::memcpy(&pid, buffer.data(), 4);
        return {pid, std::string(buffer.data() + 4, static_cast<std::size_t>(n) - 4)};
    }

private:
    int fd_ = -1;
    std::string path_;
};

// Each row sets a sentinel last error first and checks it after the call, so writing debug output
// must leave the thread's last error as it was, null and empty input included.
TEST(OutputDebugString, ObserverGetsUtf8AndLastErrorSurvives) {
    TempRoot root;
    ObservedLines observed;
    struct Row {
        const char* name;
        std::function<void()> call;
        const char* expected;  // nullptr: nothing is written
    } rows[] = {
        {"ansi ascii", [] { OutputDebugStringA("UlkoLog: abc"); }, "UlkoLog: abc"},
        {"ansi cp1251", [] { OutputDebugStringA("\xCF\xF0\xE8\xE2\xE5\xF2 \xB8"); },
         "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD1\x91"},
        {"ansi empty", [] { OutputDebugStringA(""); }, ""},
        {"ansi null", [] { OutputDebugStringA(nullptr); }, nullptr},
        {"wide", [] { OutputDebugStringW(u"[7]\t\u041F\u0418\u041D \U0001F600"); },
         "[7]\t\xD0\x9F\xD0\x98\xD0\x9D \xF0\x9F\x98\x80"},
        {"wide null", [] { OutputDebugStringW(nullptr); }, nullptr},
    };
    for (const Row& row : rows) {
        // Counting before each row makes the check exactly one new line for this row, whatever
        // earlier rows added.
        std::size_t before = observed.lines().size();
        SetLastError(0xdeadbeef);
        row.call();
        EXPECT_EQ(GetLastError(), 0xdeadbeefu) << row.name;
        std::vector<std::string> lines = observed.lines();
        // A null string writes nothing, while an empty string still yields one empty line, as the
        // "ansi empty" row expects.
        if (!row.expected) {
            EXPECT_EQ(lines.size(), before) << row.name;
        } else {
            ASSERT_EQ(lines.size(), before + 1) << row.name;
            EXPECT_EQ(lines.back(), row.expected) << row.name;
        }
    }
}

TEST(OutputDebugString, ReaderGetsPidAndTextLongTextsCutBetweenCharacters) {
    TempRoot root;
    ChannelReader reader;
    // One ANSI byte becomes a two-byte UTF-8 sequence on the channel, and the datagram carries
    // this process's pid.
    OutputDebugStringA("first \xE0");
    auto [pid, text] = reader.Next();
    EXPECT_EQ(pid, static_cast<std::uint32_t>(getpid()));
    EXPECT_EQ(text, "first \xD0\xB0");

    pid_t child = fork();
    if (child == 0) {
        OutputDebugStringA("from the child");
        _exit(0);
    }
    // Waiting for the child first means its datagram is already queued when Next reads.
    waitpid(child, nullptr, 0);
    auto [childPid, childText] = reader.Next();
    EXPECT_EQ(childPid, static_cast<std::uint32_t>(child)) << "a forked child sends with its own pid";
    EXPECT_EQ(childText, "from the child");

    // Two-byte characters across the chunk size: every datagram must hold whole characters.
    std::string ansi(platform::kDebugChunk + 11, '\xE6');
    // The UTF-8 text is 1 + 2 * (size - 1) = 2 * size - 1 bytes, which is why the loop collects
    // that many. The leading 'x' puts every two-byte pair at an odd offset, so a cut after an even
    // number of bytes would land inside a character.
    ansi[0] = 'x';
    OutputDebugStringA(ansi.c_str());
    std::string joined;
    while (joined.size() < 2 * ansi.size() - 1) {
        auto [p, chunk] = reader.Next();
        ASSERT_NE(p, 0u) << "datagram missing after " << joined.size() << " bytes";
        ASSERT_LE(chunk.size(), platform::kDebugChunk);
        // A UTF-8 continuation byte has its top two bits 10 (0x80 under mask 0xC0), so a chunk
        // starting with one means the previous cut split a character.
        ASSERT_NE(static_cast<unsigned char>(chunk[0]) & 0xC0, 0x80) << "chunk starts inside a character";
        joined += chunk;
    }
    std::string expected = "x";
    for (std::size_t i = 1; i < ansi.size(); ++i) expected += "\xD0\xB6";
    EXPECT_EQ(joined, expected);
}

// A reader that never reads fills its queue; senders then drop lines instead of waiting.
TEST(OutputDebugString, NeverWaitsForAbsentOrStuckReader) {
    TempRoot root;
    // With nothing bound, 20000 calls must each return; a sender that waited for a reader would
    // hang the test here.
    for (int i = 0; i < 20000; ++i) OutputDebugStringA("no reader");
    ChannelReader stuck;
    // 200000 lines are more than an unread socket queue holds, so once the queue is full, further
    // sends must be dropped rather than block.
    for (int i = 0; i < 200000; ++i) OutputDebugStringA("reader that does not read");
    // The first queued datagram comes from the second loop, showing the lines sent before the bind
    // went nowhere.
    auto [pid, text] = stuck.Next();
    EXPECT_EQ(text, "reader that does not read");
}

// A burst of lines with no reader stops trying for a moment, and a reader bound then soon gets lines again;
// a line now and then always tries, so a reader bound after one misses nothing.
TEST(OutputDebugString, BurstWithoutReaderRestsBrieflySparseLinesAlwaysTry) {
    TempRoot root;
    ObservedLines observed;
    OutputDebugStringA("before any reader");
    {
        ChannelReader reader;
        OutputDebugStringA("right after the bind");
        // MSG_DONTWAIT demands that the line already be queued, so a line sent just after the bind
        // must go out at once.
        EXPECT_EQ(reader.Next(MSG_DONTWAIT).second, "right after the bind");
    }
    // The reader was destroyed at the closing brace, so this whole burst meets no reader.
    for (int i = 0; i < 1000; ++i) OutputDebugStringA("burst");
    // 1 + 1 + 1000 = 1002: the observer gets every line whether or not the channel has a reader.
    EXPECT_EQ(observed.lines().size(), 1002u) << "the observer gets every line";
    ChannelReader reader;
    // Resends until the new reader gets a line, so the rest after the burst has to end within
    // WaitFor's limit of 1000.
    EXPECT_TRUE(WaitFor([&] {
        OutputDebugStringA("after the burst");
        return reader.Next(MSG_DONTWAIT).second == "after the burst";
    }, 1000));
}

TEST(OutputDebugString, CopiesToStderrWhenAsked) {
    TempRoot root;
    std::string path = root.base() + "/stderr.txt";
    // Flushing before fd 2 is swapped keeps earlier buffered output out of the capture file.
    fflush(stderr);
    int saved = dup(STDERR_FILENO);
    FILE* capture = fopen(path.c_str(), "w");
    dup2(fileno(capture), STDERR_FILENO);
    // Without ULKO_DEBUG_STDERR set, nothing may reach stderr.
    OutputDebugStringA("hidden");
    setenv("ULKO_DEBUG_STDERR", "1", 1);
    OutputDebugStringA("shown");
    // The expected file shows a line without a newline gets one, and a line that already ends with
    // one is not doubled.
    OutputDebugStringA("ends with newline\n");
    unsetenv("ULKO_DEBUG_STDERR");
    // Restores the real stderr before the capture is closed and read.
    dup2(saved, STDERR_FILENO);
    close(saved);
    fclose(capture);
    EXPECT_EQ(ulko::test::ReadFile(path), "shown\nends with newline\n");
}

std::vector<std::string> ReadLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    // getline drops each newline, so a file ending in "\n" gives no empty last line.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(DebugView, PrintsPidAndTextOfEachLine) {
    TempRoot root;
    std::string out = root.base() + "/debugview.txt";
    // "-n 3" makes debugview exit after three lines, writing its output to out.
    ChildProcess view(ULKO_DEBUGVIEW, {"-n", "3"}, out);
    // Waits until the socket file exists, meaning debugview is bound; lines sent earlier would be
    // lost.
    ASSERT_TRUE(WaitFor([] { return access(platform::DebugChannelPath().c_str(), F_OK) == 0; }));
    OutputDebugStringA("UlkoLog: \xF2\xE5\xF1\xF2");
    OutputDebugStringW(u"[1]\twide\n");
    OutputDebugStringA("third");
    EXPECT_EQ(view.Stop(0), 0) << "debugview should end after three lines";
    std::string pid = std::to_string(getpid());
    // Each output line is the pid, ": " and the text converted to UTF-8; the wide line's trailing
    // newline adds no empty line.
    std::vector<std::string> expected = {pid + ": UlkoLog: \xD1\x82\xD0\xB5\xD1\x81\xD1\x82", pid + ": [1]\twide",
                                         pid + ": third"};
    EXPECT_EQ(ReadLines(out), expected);
    // debugview must remove its socket file when it exits.
    EXPECT_NE(access(platform::DebugChannelPath().c_str(), F_OK), 0) << "socket file left behind";
}

TEST(DebugView, RefusesSecondReaderAndTakesOverStaleSocket) {
    TempRoot root;
    {
        ChannelReader live;
        // With a live reader bound, a second debugview must refuse and exit with status 1.
        ChildProcess second(ULKO_DEBUGVIEW, {});
        int status = second.Stop(0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
    }
    // A socket file with no reader behind it, as a killed reader leaves.
    {
        ChannelReader dead;
    }
    // After the dead reader unlinked its socket, an empty plain file is put at the channel path,
    // and the new debugview must still take the path over.
    ulko::test::WriteFile(platform::DebugChannelPath(), "");
    std::string out = root.base() + "/debugview.txt";
    ChildProcess view(ULKO_DEBUGVIEW, {"-n", "1"}, out);
    // Pings until debugview writes something, since the moment it binds is not known here.
    ASSERT_TRUE(WaitFor([&] {
        OutputDebugStringA("ping");
        return !ulko::test::ReadFile(out).empty();
    }));
    EXPECT_EQ(view.Stop(0), 0);
}

}  // namespace
