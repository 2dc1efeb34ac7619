// Winsock host lookups through the root's hosts file, and the adapters list.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/kernel.h"
#include "platform/net.h"
#include "support/test_root.h"

namespace {

// Writes text into the root's hosts file, found by mapping its Windows path into the test root;
// each call replaces whatever the file held before.
void WriteHosts(const std::string& text) {
    ulko::test::WriteFile(ulko::test::Mapped("C:\\Windows\\System32\\drivers\\etc\\hosts"), text);
}

TEST(Winsock, HostNameResolvesThroughTheHostsFileFirst) {
    // The file mixes a comment line, two IPv4 entries for the name (one spelled in capitals), and
    // an IPv6 entry, so the lookup must match names without regard to case and return only the
    // IPv4 addresses, in file order.
    WriteHosts("# comment\n10.1.2.3  ca.example\n10.1.2.4 other CA.EXAMPLE\n::1 ca.example\n");
    hostent* h = gethostbyname("ca.example");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->h_length, 4);
    std::vector<std::string> got;
    // h_addr_list ends with a null pointer, and each entry points at four address bytes that are
    // read as an in_addr.
    for (int i = 0; h->h_addr_list[i]; ++i) got.push_back(inet_ntoa(*reinterpret_cast<in_addr*>(h->h_addr_list[i])));
    EXPECT_EQ(got, (std::vector<std::string>{"10.1.2.3", "10.1.2.4"}));
    EXPECT_NE(gethostbyname("localhost"), nullptr);  // not in the file: the machine's resolver
    EXPECT_EQ(gethostbyname("no-such-host.invalid"), nullptr);
    // A failed lookup returns null and leaves its reason for WSAGetLastError.
    EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
}

// A new root has the hosts file Windows ships, comments only; a laid-out root keeps the one it has.
TEST(Winsock, ANewRootHasTheDefaultHostsFileAndKeepsItsOwn) {
    ulko::test::TempRoot root;
    const std::string hosts = ulko::test::Mapped("C:\\Windows\\System32\\drivers\\etc\\hosts");
    const std::string text = ulko::test::ReadFile(hosts);
    // The loop below checks that every line ends in CR LF and is either empty or starts with '#'.
    // A bare LF inside a line fails the second check in the loop.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    // at moves past each CR LF in turn, and the trailing CR LF checked above makes the last find
    // succeed.
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find("\r\n", at);
        ASSERT_NE(end, std::string::npos) << "a line without CR LF at " << at;
        std::string line = text.substr(at, end - at);
        EXPECT_TRUE(line.empty() || line[0] == '#') << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        at = end + 2;
    }

    // Replacing the text and resetting the root shows that setup does not overwrite a hosts file
    // the root already has.
    ulko::test::WriteFile(hosts, "10.1.2.3 ca.example\r\n");
    platform::ResetSystemRootForTests();
    EXPECT_EQ(ulko::test::ReadFile(ulko::test::Mapped("C:\\Windows\\System32\\drivers\\etc\\hosts")),
              "10.1.2.3 ca.example\r\n");
    // Spelled otherwise, it is still the root's hosts file: no second one is laid beside it.
    const std::string etc = hosts.substr(0, hosts.rfind('/'));
    ASSERT_EQ(std::rename(hosts.c_str(), (etc + "/HOSTS").c_str()), 0);
    platform::ResetSystemRootForTests();
    // The result is discarded; the call maps the folder again after the reset, and the check below
    // shows that no lower-case hosts file appears beside HOSTS.
    ulko::test::Mapped("C:\\Windows\\System32\\drivers\\etc");
    EXPECT_FALSE(std::filesystem::exists(etc + "/hosts"));
    // Lookups still read the renamed file, so the entry written above answers.
    hostent* h = gethostbyname("ca.example");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(inet_ntoa(*reinterpret_cast<in_addr*>(h->h_addr_list[0])), "10.1.2.3");
}

TEST(Winsock, HostNameNeedsRoomForItsNul) {
    char name[256];
    ASSERT_EQ(gethostname(name, sizeof name), 0);
    char tiny[2] = {'x', 'y'};
    // A length of 1 leaves no room for any name plus its NUL, so the call returns -1 and sets
    // WSAEFAULT.
    EXPECT_EQ(gethostname(tiny, 1), -1);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    WSADATA data;
    EXPECT_EQ(WSAStartup(0x0101, &data), 0);
    EXPECT_EQ(data.wVersion, 0x0101);
    EXPECT_EQ(WSACleanup(), 0);
    // A null WSADATA is refused, with WSAEFAULT as the return value itself.
    EXPECT_EQ(WSAStartup(0x0101, nullptr), WSAEFAULT);
}

TEST(IpHelper, AdaptersInfoFollowsTheSizeProtocol) {
    ULONG size = 0;
    // A null buffer with size 0 only asks for the size needed; ERROR_NO_DATA means there is
    // nothing to list, so the test skips.
    DWORD rc = GetAdaptersInfo(nullptr, &size);
    if (rc == ERROR_NO_DATA) GTEST_SKIP() << "no adapter with an IPv4 address besides loopback";
    ASSERT_EQ(rc, static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
    ASSERT_GE(size, sizeof(IP_ADAPTER_INFO));
    // One byte short of a single entry must still fail and write the full needed size back into
    // small, matching the first answer.
    ULONG small = sizeof(IP_ADAPTER_INFO) - 1;
    std::vector<unsigned char> buffer(size);
    EXPECT_EQ(GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data()), &small),
              static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
    EXPECT_EQ(small, size);
    ASSERT_EQ(GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data()), &size), ERROR_SUCCESS);
    // Entries are linked through Next inside the one buffer: loopback is left out, and each entry
    // has a parseable IPv4 string and the kernel's interface index.
    for (auto* a = reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data()); a; a = a->Next) {
        EXPECT_NE(std::string(a->AdapterName), "lo");
        in_addr parsed{};
        EXPECT_EQ(inet_pton(AF_INET, a->IpAddressList.IpAddress.String, &parsed), 1) << a->AdapterName;
        EXPECT_EQ(a->Index, if_nametoindex(a->AdapterName));
    }
    // Without a size pointer the call cannot report a size, so it returns ERROR_INVALID_PARAMETER.
    EXPECT_EQ(GetAdaptersInfo(nullptr, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
