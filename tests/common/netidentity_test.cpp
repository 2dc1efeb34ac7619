// The workstation's IP and MAC as the event report carries them.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "common/NetIdentity.h"
#include "platform/net.h"
#include "support/test_root.h"

namespace {

// Returns the name that gethostname writes; the buffer starts zeroed, so a call that writes
// nothing gives an empty name.
std::string HostName() {
    char name[256] = {};
    gethostname(name, sizeof name);
    return name;
}

// Rewrites the mapped hosts file with one line per address, each naming this machine, in the given
// order, so that the code under test can resolve the host name to these addresses; the order
// decides which address comes last.
void HostsLines(const std::vector<std::string>& addresses) {
    std::string text;
    for (const auto& a : addresses) text += a + " " + HostName() + "\n";
    ulko::test::WriteFile(ulko::test::Mapped("C:\\Windows\\System32\\drivers\\etc\\hosts"), text);
}

// The first adapter's address and MAC as IP Helper lists them, or false when there is none.
bool FirstAdapter(std::string* ip, std::string* mac) {
    ULONG size = 0;
    // The first call passes no buffer and only asks for the size; any answer other than
    // ERROR_BUFFER_OVERFLOW means there is no list to read.
    if (GetAdaptersInfo(nullptr, &size) != ERROR_BUFFER_OVERFLOW) return false;
    std::vector<unsigned char> buffer(size);
    auto* a = reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data());
    // An address shorter than six bytes is refused because the MAC text below reads six bytes.
    if (GetAdaptersInfo(a, &size) != ERROR_SUCCESS || a->AddressLength < 6) return false;
    *ip = a->IpAddressList.IpAddress.String;
    // 18 bytes hold six two-digit groups, five dashes and the terminator: 12 + 5 + 1.
    char text[18];
    std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", a->Address[0], a->Address[1], a->Address[2],
                  a->Address[3], a->Address[4], a->Address[5]);
    *mac = text;
    return true;
}

TEST(GetLocalIP, TakesTheLastAddressButNotPastTheFourth) {
    struct Row {
        std::vector<std::string> addresses;
        std::string expected;
    } rows[] = {
        {{"10.0.0.1"}, "10.0.0.1"},
        {{"10.0.0.1", "10.0.0.2"}, "10.0.0.2"},
        {{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6"}, "10.0.0.4"},
    };
    // Six addresses must give the fourth, so the table checks both the take-the-last rule and its
    // cap.
    for (const Row& row : rows) {
        HostsLines(row.addresses);
        // The output starts as "stale" so that a call which leaves it alone fails the check.
        AnsiString ip = "stale";
        GetLocalIP(&ip);
        EXPECT_EQ(ip, row.expected) << row.addresses.size() << " addresses";
    }
}

TEST(GetMAC, IsEmptyWhenNoAdapterCarriesTheAddress) {
    // The address is expected to belong to no adapter here, and the output must be emptied, not
    // left as "stale".
    HostsLines({"203.0.113.77"});
    AnsiString mac = "stale";
    EXPECT_FALSE(GetMAC(&mac));
    EXPECT_EQ(mac, "");
}

TEST(GetMAC, FindsTheAdapterOfTheAddressAndKeepsIt) {
    std::string ip, expected;
    if (!FirstAdapter(&ip, &expected)) GTEST_SKIP() << "no adapter with a MAC and an IPv4 address";
    HostsLines({ip});
    AnsiString mac;
    ASSERT_TRUE(GetMAC(&mac));
    EXPECT_EQ(mac, expected);
    HostsLines({"203.0.113.77"});  // the address moves away: the kept answer stays
    AnsiString again;
    EXPECT_TRUE(GetMAC(&again));
    EXPECT_EQ(again, expected);
}

}  // namespace
