// The token's secrets (PIN keys, private keys) live in pages of their own that core dumps leave out, as
// /proc/self/smaps shows ("dd" among a mapping's VmFlags), however their buffer grows; and turning the
// program's core dumps off sets both limits to 0.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "token/token.h"

namespace {

// The VmFlags of the mapping that holds address; "" when none does.
std::string VmFlagsOf(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t start = 0, end = 0;
        char dash = 0;
        std::istringstream range(line);
        if (range >> std::hex >> start >> dash >> end && dash == '-' && line.find(':') > line.find(' ')) {
            inside = at >= start && at < end;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line.substr(8) + " ";
        }
    }
    return "";
}

bool LeftOutOfDumps(const void* address) { return VmFlagsOf(address).find(" dd ") != std::string::npos; }

TEST(SecretBytes, LiveInPagesThatCoreDumpsLeaveOut) {
    platform::token::SecretBytes key;
    key.bytes.assign(32, 7);
    EXPECT_TRUE(LeftOutOfDumps(key.bytes.data())) << VmFlagsOf(key.bytes.data());
    // A growth moves the bytes into new pages of the same kind (the old ones are wiped as they go).
    key.bytes.resize(3 * 4096 + 5, 1);
    EXPECT_TRUE(LeftOutOfDumps(key.bytes.data())) << VmFlagsOf(key.bytes.data());
    EXPECT_TRUE(LeftOutOfDumps(&key.bytes.back())) << "every page of the buffer";
    platform::token::SecretBytes copy = key;
    EXPECT_TRUE(LeftOutOfDumps(copy.bytes.data()));
    // The check tells them apart: an ordinary buffer is dumped.
    std::vector<unsigned char> plain(32, 7);
    EXPECT_NE(VmFlagsOf(plain.data()), "");
    EXPECT_FALSE(LeftOutOfDumps(plain.data())) << VmFlagsOf(plain.data());
}

// In a child, so that the test process keeps its own limits.
TEST(TurnOffCoreDumps, SetsBothLimitsToZero) {
    rlimit mine{};
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &mine), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit raised{mine.rlim_max, mine.rlim_max};
        setrlimit(RLIMIT_CORE, &raised);
        rlimit after{};
        const bool off = platform::TurnOffCoreDumps() && getrlimit(RLIMIT_CORE, &after) == 0 &&
                         after.rlim_cur == 0 && after.rlim_max == 0;
        // Nothing later turns them on again.
        rlimit again{1 << 20, 1 << 20};
        _exit(off && setrlimit(RLIMIT_CORE, &again) != 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
