// Several processes on one hive: no write lost, every write seen at the next read, a killed writer
// leaves the hive whole.
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry_support.h"

namespace ulko::test {
namespace {

// Runs body in a fork()ed child; its result is the child's exit code.
pid_t Spawn(const std::function<int()>& body) {
    // In the child, body's return value becomes the exit status through _exit, so the forked copy
    // runs no test teardown. The parent gets the pid, or -1 when fork fails.
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    return pid;
}

// Folds a child's end into one int: its exit code, 1000 plus the signal when it was killed, or -1
// when waitpid fails. For example, a child killed by SIGKILL (9) gives 1009.
int Wait(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Read-modify-write of a DWORD under a file lock: only a reader that sees every other process's
// commit at once keeps the count.
int IncrementShared(const std::string& lockPath) {
    // The flock serialises the whole read-modify-write across processes. Codes 10 to 13 tell which
    // step failed.
    int fd = open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) return 10;
    HKEY k = nullptr;
    int rc = 0;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Test\\Shared", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                        nullptr) != ERROR_SUCCESS)
        rc = 11;
    DWORD v = 0, size = 4;
    // If the create failed, the query is skipped and q counts as success, so rc keeps 11. A
    // missing Counter leaves v at 0, so the first increment stores 1.
    LONG q = rc ? ERROR_SUCCESS : RegQueryValueExA(k, "Counter", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
    if (q != ERROR_SUCCESS && q != ERROR_FILE_NOT_FOUND) rc = 12;
    ++v;
    // The new count is written while the lock is still held, so no other process can read the old
    // count in between.
    if (!rc && RegSetValueExA(k, "Counter", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) != ERROR_SUCCESS) rc = 13;
    if (k) RegCloseKey(k);
    flock(fd, LOCK_UN);
    close(fd);
    return rc;
}

// Six children each write 150 values under their own key and bump a shared counter once per value.
// Afterwards the counter must be 6 × 150 = 900 and every value must hold c*100000+i; for example,
// child 2's v7 holds 200007.
TEST(RegistryProcess, ConcurrentWritersLoseNothing) {
    constexpr int kChildren = 6, kValues = 150;
    const std::string lockPath = std::string(platform::SystemRootDir()) + "/counter.lock";
    Key seen(CreateKey(HKEY_CURRENT_USER, "Software\\Test\\Shared"));  // the parent's connection is open
    // This read happens before any child exists, so the parent's handle has already seen the value
    // as missing.
    EXPECT_EQ(GetDword(seen.get(), "Counter"), -ERROR_FILE_NOT_FOUND);
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c) {
        // fork copies the parent's memory, so the captured reference to lockPath is valid in each
        // child.
        children.push_back(Spawn([&, c] {
            for (int i = 0; i < kValues; ++i) {
                std::string path = "Software\\Test\\Child" + std::to_string(c);
                HKEY k = nullptr;
                // Each iteration opens and closes its own handle, so every set goes through a
                // fresh open.
                if (RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                                    nullptr) != ERROR_SUCCESS)
                    return 1;
                DWORD v = static_cast<DWORD>(c * 100000 + i);
                std::string name = "v" + std::to_string(i);
                LONG rc = RegSetValueExA(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
                RegCloseKey(k);
                if (rc != ERROR_SUCCESS) return 2;
                if (int err = IncrementShared(lockPath)) return err;
            }
            return 0;
        }));
    }
    for (pid_t p : children) EXPECT_EQ(Wait(p), 0);
    EXPECT_EQ(GetDword(seen.get(), "Counter"), kChildren * kValues) << "the parent's cached read sees them";
    for (int c = 0; c < kChildren; ++c) {
        Key k;
        ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, ("Software\\Test\\Child" + std::to_string(c)).c_str(), 0, KEY_READ,
                                k.out()),
                  ERROR_SUCCESS);
        for (int i = 0; i < kValues; ++i)
            ASSERT_EQ(GetDword(k.get(), ("v" + std::to_string(i)).c_str()), c * 100000 + i) << c << "/" << i;
    }
}

// A value the parent has just read is changed by one child, then its key is deleted by another.
// Each next read through the parent's same handle must reflect the change.
TEST(RegistryProcess, AnotherProcessesChangesAreSeenAtTheNextRead) {
    Key k(CreateKey(HKEY_LOCAL_MACHINE, "Software\\Ulko\\Loggers"));
    SetDword(k.get(), nullptr, 0);
    EXPECT_EQ(GetDword(k.get(), nullptr), 0);  // now cached
    EXPECT_EQ(Wait(Spawn([] {
                  HKEY c = nullptr;
                  // Returns 1 if the open fails, else the set's return code, so 0 means both steps
                  // succeeded.
                  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Ulko\\Loggers", 0, KEY_SET_VALUE, &c)) return 1;
                  DWORD one = 1;
                  return static_cast<int>(RegSetValueExA(c, nullptr, 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4));
              })),
              0);
    EXPECT_EQ(GetDword(k.get(), nullptr), 1);
    EXPECT_EQ(Wait(Spawn([] { return static_cast<int>(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Ulko\\Loggers")); })),
              0);
    // The still-open handle now reports its key as deleted.
    EXPECT_EQ(GetDword(k.get(), nullptr), -ERROR_KEY_DELETED);
    Key gone;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Ulko\\Loggers", 0, KEY_READ, gone.out()),
              ERROR_FILE_NOT_FOUND);
}

// A value whose every byte derives from its sequence number: a torn write cannot pass the check.
std::string Payload(std::uint32_t seq) {
    // 20000 bytes, with the sequence number at both ends and a pattern in between. For seq 1, byte
    // 4 is (1*31 + 4) & 0xFF = 35.
    std::string out(20000, '\0');
    std::memcpy(out.data(), &seq, 4);
    for (std::size_t i = 4; i < out.size(); ++i) out[i] = static_cast<char>((seq * 31 + i) & 0xFF);
    std::memcpy(out.data() + out.size() - 4, &seq, 4);
    return out;
}

// The sequence number of a whole payload, or -1 when it is not one.
long long PayloadSeq(const std::string& bytes) {
    // Takes the number from the first four bytes and rebuilds the whole payload to compare, so a
    // value mixing bytes from two writes yields -1.
    if (bytes.size() != 20000) return -1;
    std::uint32_t seq = 0;
    std::memcpy(&seq, bytes.data(), 4);
    return bytes == Payload(seq) ? seq : -1;
}

std::string ReadBinary(HKEY key, const char* name) {
    // The 30000-byte buffer exceeds the payload size, so a whole value always fits. Any error
    // gives an empty string, which PayloadSeq rejects by its size.
    std::string buf(30000, '\0');
    DWORD size = static_cast<DWORD>(buf.size());
    if (RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buf.data()), &size) != ERROR_SUCCESS)
        return "";
    return buf.substr(0, size);
}

std::string IntegrityCheck(const std::string& path) {
    sqlite3* db = nullptr;
    std::string result = "cannot open";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
            result = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return result;
}

// The writer sets First = n, then Second = n, each in one call, for n = 1, 2, ...: after a kill at any
// moment each value is whole and Second trails First by at most one.
TEST(RegistryProcess, KilledWriterLeavesEveryValueWhole) {
    Key k(CreateKey(HKEY_CURRENT_USER, "Software\\Test\\Kill"));
    const std::string zero = Payload(0);
    // Both values start as Payload(0), so the first check finds whole values even if the writer
    // commits nothing.
    for (const char* name : {"First", "Second"})
        ASSERT_EQ(RegSetValueExA(k.get(), name, 0, REG_BINARY, reinterpret_cast<const BYTE*>(zero.data()),
                                 static_cast<DWORD>(zero.size())),
                  ERROR_SUCCESS);
    // start carries the last committed First from round to round, so each new writer continues
    // numbering from start + 1.
    std::uint32_t start = 0;
    for (int round = 0; round < 6; ++round) {
        int progress[2];
        ASSERT_EQ(pipe(progress), 0);
        // The writer never returns on its own: it loops until killed, sending one byte after each
        // complete pair.
        pid_t writer = Spawn([start, &progress] {
            close(progress[0]);
            HKEY key = nullptr;
            if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Test\\Kill", 0, KEY_ALL_ACCESS, &key)) return 1;
            for (std::uint32_t n = start + 1;; ++n) {
                for (const char* name : {"First", "Second"}) {
                    std::string p = Payload(n);
                    if (RegSetValueExA(key, name, 0, REG_BINARY, reinterpret_cast<const BYTE*>(p.data()),
                                       static_cast<DWORD>(p.size())))
                        return 2;
                }
                if (write(progress[1], "p", 1) != 1) return 3;
            }
        });
        // The parent closes its write end so that only the writer holds it.
        close(progress[1]);
        // Killed after a few pairs, at a moment that moves from round to round.
        char byte = 0;
        // Round r waits for 2 + r pairs, so First has reached at least start + 2 + r before the
        // kill, which the later check relies on.
        for (int pairs = 0; pairs < 2 + round; ++pairs) ASSERT_EQ(read(progress[0], &byte, 1), 1) << "round " << round;
        // The delay runs from none in round 0 to 3500 µs in round 5.
        std::this_thread::sleep_for(std::chrono::microseconds(round * 700));
        kill(writer, SIGKILL);
        close(progress[0]);
        // A writer that ended any other way, such as returning 2 after a failed set, shows up here
        // as that code instead of 1009.
        ASSERT_EQ(Wait(writer), 1000 + SIGKILL) << "round " << round;
        long long first = PayloadSeq(ReadBinary(k.get(), "First"));
        long long second = PayloadSeq(ReadBinary(k.get(), "Second"));
        ASSERT_GE(first, 0) << "round " << round;
        ASSERT_GE(second, 0) << "round " << round;
        // First is written before Second, so a kill between the two leaves First exactly one
        // ahead.
        EXPECT_TRUE(first == second || first == second + 1) << first << " " << second;
        EXPECT_GE(first, static_cast<long long>(start) + 2 + round) << "nothing committed was lost";
        // The next round continues from the surviving First.
        start = static_cast<std::uint32_t>(first);
    }
    EXPECT_GT(start, 0u) << "the writer got some work done";
    SetDword(k.get(), "After", 1);  // the hive still takes writes
    EXPECT_EQ(GetDword(k.get(), "After"), 1);
    // The hive file lies under XDG_CONFIG_HOME, and SQLite checks it after all six kills.
    EXPECT_EQ(IntegrityCheck(std::string(std::getenv("XDG_CONFIG_HOME")) + "/ulko/hkcu.db"), "ok");
}

}  // namespace
}  // namespace ulko::test
