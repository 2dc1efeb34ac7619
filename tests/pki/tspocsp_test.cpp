// The front end of time stamps and OCSP responses against the emulator's services: the ways the flags
// and the system's version allow, the services' self-tests and how they fail, under a fixed time zone.
// Russian literals are UTF-8 here and reach the code under test through Cp1251.
#include "support/test_pki.h"  // first: OpenSSL's headers before crypt32's macros

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/Encoding.h"
#include "common/LocalFree.h"
#include "pki/Certhelpers.h"
#include "pki/TspOcsp.h"
#include "platform/kernel.h"
#include "platform/zone_env.h"
#include "pki/ca_support.h"
#include "support/ca_server.h"
#include "support/test_root.h"

namespace {

namespace pki = ulko::test::pki;
using ulko::test::CaServer;
using ulko::test::OcspBehaviour;

class TspOcspFront : public ulko::test::ServicesFixture {
protected:
    // Create_OCSP for the user: its code and text; a response it hands out is checked to be one.
    struct Obtained {
        int result = -1;
        std::string err;
    };
    Obtained Ocsp(DWORD flags, PCCERT_CONTEXT cert) {
        Obtained o;
        CRYPT_DATA_BLOB response{7, reinterpret_cast<BYTE*>(1)};
        SYSTEMTIME producedAt{};
        o.result = Create_OCSP(&response, cert, &producedAt, &o.err, flags);
        if (o.result == 0) {
            EXPECT_GT(response.cbData, 0u);
            EXPECT_EQ(response.pbData[0], 0x30) << "a DER OCSPResponse";
            EXPECT_GE(producedAt.wYear, 2026);
            LocalFree(response.pbData);
        } else if (cert) {
            EXPECT_EQ(response.pbData, nullptr) << "a failed call hands out nothing";
            EXPECT_EQ(response.cbData, 0u);
        }
        return o;
    }

    ulko::test::ScopedTz zone{"UTC"};
};

TEST_F(TspOcspFront, OcspTakesTheComWayUnlessTheFlagsNameOnlyTheLibrary) {
    struct Row {
        DWORD flags;
        int result;
        std::string text;
    } rows[] = {
        {0, 0, ""},
        {kWayCom, 0, ""},
        {kWayCom | kWayLibrary, 0, ""},
        {kWayCheck | kWayCom, 0, ""},
        // The library serves only systems older than this one, so naming it alone leaves no way.
        {kWayLibrary, 2, Cp1251("Create_OCSP. Неизвестная ошибка. NOCOM, NOAPI before")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.flags);
        Obtained o;
        o.err = "before";
        CRYPT_DATA_BLOB response{};
        SYSTEMTIME producedAt{};
        o.result = Create_OCSP(&response, user, &producedAt, &o.err, row.flags);
        EXPECT_EQ(o.result, row.result) << o.err;
        if (row.result != 0) {
            EXPECT_EQ(o.err, row.text);
        }
        LocalFree(response.pbData);
    }
    Obtained none = Ocsp(kWayCom, nullptr);
    EXPECT_EQ(none.result, 1);
    EXPECT_EQ(none.err, Cp1251("Create_OCSP. Сертификат для получения статуса не задан."));
}

// The version code is read by the library's probe, so COM alone is still tried on an old system.
TEST_F(TspOcspFront, BelowWindows2000TheComponentsAreNotUsed) {
    Settings("windows.version = 4.0.1381\n");
    Obtained old = Ocsp(kWayCom | kWayLibrary, user);
    EXPECT_EQ(old.result, 2);
    EXPECT_EQ(old.err, "COM Disabled on OS 2000 and below");
    int code = 0;
    std::string err;
    EXPECT_EQ(MyLoadLibraryOCSP(&code, &err), nullptr);
    EXPECT_EQ(code, 400);
    EXPECT_EQ(Ocsp(kWayCom, user).result, 0);

    // Windows 2000 itself keeps them.
    Settings("windows.version = 5.0.2195\n");
    EXPECT_EQ(MyLoadLibraryTSP(&code, &err), nullptr);
    EXPECT_EQ(code, 500);
    EXPECT_EQ(err, "");
}

TEST_F(TspOcspFront, TheOcspSelfTestWantsAGoodAnswerFromTheResponder) {
    std::string err;
    EXPECT_EQ(GetStatusOCSP(user, &err, kWayCom | kWayLibrary), 0) << err;
    EXPECT_EQ(GetStatusOCSP(nullptr, &err, 0), 1);
    EXPECT_EQ(err, Cp1251("GetStatusOCSP. Файл с тестовым сертификатом не найден."));

    Settings("ocspcom.timeout_ms = 1500\n");
    auto behave = [this](std::function<void(OcspBehaviour&)> set) {
        return [this, set] {
            OcspBehaviour b;
            set(b);
            server.SetOcsp(b);
        };
    };
    struct Row {
        const char* name;
        std::function<void()> setup;
        int result;
        const char* text;  // a part of the error text
    } rows[] = {
        {"unknown", behave([](OcspBehaviour& b) { b.allUnknown = true; }), 7,
         "Статус сертификата, содержащегося в OCSP-ответе неизвестен."},
        {"error status", behave([](OcspBehaviour& b) { b.mode = "error", b.errorStatus = 2; }), 10, "internalerror"},
        {"bad signature", behave([](OcspBehaviour& b) { b.mode = "bad_signature"; }), 3,
         "COM_OCSPSInfo. Ошибки проверки OCSP ответа."},
        {"late", behave([](OcspBehaviour& b) { b.mode = "late", b.delayMs = 5000; }), 10, "не ответила"},
        {"stale", behave([](OcspBehaviour& b) { b.thisUpdate = -7200, b.nextUpdate = -3600; }), 6,
         "COM_OCSPSInfo. OCSP-ответ устарел."},
        // The responder now answers for a revoked certificate.
        {"revoked", [this] {
             TLocalFree<char> serial(GetCertSerialHex(user, SerialSpacing::Plain));
             server.Revoke(serial.Get(), 1);
         },
         7, "Сертификат недействителен.  Время отзыва: "},
        {"down", [] { Settings("ocspcom.url = http://127.0.0.1:1/ocsp\n"); }, 10,
         "Служба OCSP http://127.0.0.1:1/ocsp не ответила."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server.SetOcsp(OcspBehaviour());
        row.setup();
        err.clear();
        EXPECT_EQ(GetStatusOCSP(user, &err, 0), row.result) << err;
        EXPECT_NE(err.find(Cp1251(row.text)), std::string::npos) << err;
    }
}

}  // namespace
