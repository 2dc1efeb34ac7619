// Which client the factory makes for the workstation, the progress gauge, and the CA's ping.
// Russian literals of this file are UTF-8 and become code page 1251 through Cp1251.
#include <openssl/x509v3.h>  // before the crypt32 macros (X509_NAME...), which its names must not see

#include "http/CaClient.h"

#include <gtest/gtest.h>

#include <memory>

#include "common/Encoding.h"
#include "http_support.h"
#include "support/loopback.h"
#include "platform/kernel.h"

namespace {

// Replaces settings.ini in the system root with exactly these lines, then resets the system root
// so the next GetHttpClientType call works from the new file.
void DeclareWindows(const std::string& lines) {
    ulko::test::WriteFile(std::string(platform::SystemRootDir()) + "/settings.ini", lines);
    platform::ResetSystemRootForTests();
}

// Sets the http_type value under HKCU\SOFTWARE\Sorv\Config with the given registry type and byte
// count, or deletes it when value is null. The key is created if absent, and the value stays in
// place after the test ends.
void ForceType(const BYTE* value, DWORD size, DWORD type) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\Sorv\\Config", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    if (value)
        RegSetValueExA(key, "http_type", 0, type, value, size);
    else
        RegDeleteValueA(key, "http_type");
    RegCloseKey(key);
}

// Without a forced value, the client type follows the declared version. For example, 5.1 with
// Service Pack 2 gives 1 and Service Pack 3 gives 2. 5.2 with product type 3 gives 2 on Service
// Pack 2 and 1 on Service Pack 1. 6.0 with an empty pack gives 2, and a bare 5.0 gives 1.
TEST(GetHttpClientType, FollowsTheWindowsVersionAndTheForcedType) {
    struct Row {
        const char* settings;
        int type;
    } rows[] = {
        {"windows.version = 5.1.2600\nwindows.service_pack = Service Pack 2\n", 1},
        {"windows.version = 5.1.2600\nwindows.service_pack = Service Pack 3\n", 2},
        {"windows.version = 5.2.3790\nwindows.product_type = 3\nwindows.service_pack = Service Pack 2\n", 2},
        {"windows.version = 5.2.3790\nwindows.product_type = 3\nwindows.service_pack = Service Pack 1\n", 1},
        {"windows.version = 6.0.6000\nwindows.service_pack = \n", 2},
        {"windows.version = 5.0.2195\n", 1},
    };
    for (const Row& row : rows) {
        DeclareWindows(row.settings);
        EXPECT_EQ(GetHttpClientType(), row.type) << row.settings;
    }
    // A forced 4-byte value overrides the version: 5.0 would give 1 on its own, but the forced 2
    // wins and the factory builds a TWinHTTP.
    DWORD two = 2, one = 1, seven = 7;
    DeclareWindows("windows.version = 5.0.2195\n");
    ForceType(reinterpret_cast<BYTE*>(&two), 4, REG_DWORD);
    EXPECT_EQ(GetHttpClientType(), 2);
    std::unique_ptr<TAllHTTP> winHttp(CreateHttpClient(false, 0));
    EXPECT_NE(dynamic_cast<TWinHTTP*>(winHttp.get()), nullptr);
    DeclareWindows("windows.version = 6.1.7601\n");
    // The registry type is not checked, only the size, so a 4-byte REG_BINARY 1 counts as forced.
    ForceType(reinterpret_cast<BYTE*>(&one), 4, REG_BINARY);
    EXPECT_EQ(GetHttpClientType(), 1);
    // A forced value is returned as it stands even outside 1 and 2; for 7 the factory builds a
    // THTTP.
    ForceType(reinterpret_cast<BYTE*>(&seven), 4, REG_DWORD);
    EXPECT_EQ(GetHttpClientType(), 7);
    std::unique_ptr<TAllHTTP> winInet(CreateHttpClient(false, 0));
    EXPECT_NE(dynamic_cast<THTTP*>(winInet.get()), nullptr);
    // A value of another size is no forced type.
    ForceType(reinterpret_cast<const BYTE*>("1"), 2, REG_SZ);
    // The 2-byte string is ignored, so the declared 6.1 decides and gives 2.
    EXPECT_EQ(GetHttpClientType(), 2);
}

// Default bounds are 0 to 100. A clamped SetPosition returns false: 150 gives 100 and -5 gives 0.
// StepBy from 0 by 40 lands inside the bounds and returns true. Lowering max to 30 pulls the
// position down to 30. A max below min (5 < 10) is raised to min, with false returned.
TEST(TProgressGauge, KeepsThePositionWithinItsBounds) {
    // Static so the lambda can count without capturing anything.
    static int notified;
    notified = 0;
    TProgressGauge g;
    g.onChange = [](TProgressGauge*) { ++notified; };
    EXPECT_FALSE(g.SetPosition(150));
    EXPECT_EQ(g.position, 100);
    EXPECT_FALSE(g.SetPosition(-5));
    EXPECT_EQ(g.position, 0);
    EXPECT_TRUE(g.StepBy(40));
    EXPECT_EQ(g.position, 40);
    EXPECT_FALSE(g.SetMax(30));
    EXPECT_EQ(g.max, 30);
    EXPECT_EQ(g.position, 30);
    g.min = 10;
    EXPECT_FALSE(g.SetMax(5));
    EXPECT_EQ(g.max, 10);
    EXPECT_TRUE(g.SetMax(1000));
    // At least seven notifications arrived across these changes, clamped or not.
    EXPECT_GE(notified, 7);
}

// A PONG reply gives 0 and leaves err untouched. Any other reply gives non-zero and an
// access-error text naming the host, followed by CRLF and the reply. An unreachable host gets the
// same text without the reply part.
TEST(PingServer, NeedsPongAndSaysWhoDidNotAnswer) {
    ulko::test::CaServer server("", "", true);
    // Trusts the emulator's TLS root so that the HTTPS port named in host can be verified.
    ulko::test::TrustTlsRoot(server);
    DeclareWindows("windows.version = 6.1.7601\n");
    std::string host = "127.0.0.1:" + std::to_string(server.httpsPort());
    std::string err = "untouched";
    EXPECT_EQ(PingServer(host, &err), 0);
    EXPECT_EQ(err, "untouched");
    server.Script("TestUsers/ping.asp", "Maintenance");
    EXPECT_NE(PingServer(host, &err), 0);
    EXPECT_EQ(err, Cp1251("Ошибка доступа к ") + host + ":\r\nMaintenance");
    std::string dead = "127.0.0.1:" + std::to_string(ulko::test::FreePort());
    EXPECT_NE(PingServer(dead, &err), 0);
    EXPECT_EQ(err, Cp1251("Ошибка доступа к ") + dead);
}

}  // namespace
