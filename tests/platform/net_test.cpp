// Winsock host lookups through the root's hosts file, and the adapters list.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cstring>
#include <vector>

#include "platform/kernel.h"
#include "platform/net.h"
#include "support/test_root.h"

namespace {

void WriteHosts(const std::string& text) {
    ulko::test::WriteFile(ulko::test::Mapped("C:\\Windows\\System32\\drivers\\etc\\hosts"), text);
}

TEST(Winsock, HostNameResolvesThroughTheHostsFileFirst) {
    WriteHosts("# comment\n10.1.2.3  ca.example\n10.1.2.4 other CA.EXAMPLE\n::1 ca.example\n");
    hostent* h = gethostbyname("ca.example");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->h_length, 4);
    std::vector<std::string> got;
    for (int i = 0; h->h_addr_list[i]; ++i) got.push_back(inet_ntoa(*reinterpret_cast<in_addr*>(h->h_addr_list[i])));
    EXPECT_EQ(got, (std::vector<std::string>{"10.1.2.3", "10.1.2.4"}));
    EXPECT_NE(gethostbyname("localhost"), nullptr);  // not in the file: the machine's resolver
    EXPECT_EQ(gethostbyname("no-such-host.invalid"), nullptr);
    EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
}

TEST(Winsock, HostNameNeedsRoomForItsNul) {
    char name[256];
    ASSERT_EQ(gethostname(name, sizeof name), 0);
    char tiny[2] = {'x', 'y'};
    EXPECT_EQ(gethostname(tiny, 1), -1);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    WSADATA data;
    EXPECT_EQ(WSAStartup(0x0101, &data), 0);
    EXPECT_EQ(data.wVersion, 0x0101);
    EXPECT_EQ(WSACleanup(), 0);
    EXPECT_EQ(WSAStartup(0x0101, nullptr), WSAEFAULT);
}

TEST(IpHelper, AdaptersInfoFollowsTheSizeProtocol) {
    ULONG size = 0;
    DWORD rc = GetAdaptersInfo(nullptr, &size);
    if (rc == ERROR_NO_DATA) GTEST_SKIP() << "no adapter with an IPv4 address besides loopback";
    ASSERT_EQ(rc, static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
    ASSERT_GE(size, sizeof(IP_ADAPTER_INFO));
    ULONG small = sizeof(IP_ADAPTER_INFO) - 1;
    std::vector<unsigned char> buffer(size);
    EXPECT_EQ(GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data()), &small),
              static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
    EXPECT_EQ(small, size);
    ASSERT_EQ(GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data()), &size), ERROR_SUCCESS);
    for (auto* a = reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data()); a; a = a->Next) {
        EXPECT_NE(std::string(a->AdapterName), "lo");
        in_addr parsed{};
        EXPECT_EQ(inet_pton(AF_INET, a->IpAddressList.IpAddress.String, &parsed), 1) << a->AdapterName;
        EXPECT_EQ(a->Index, if_nametoindex(a->AdapterName));
    }
    EXPECT_EQ(GetAdaptersInfo(nullptr, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
