// The front end of time stamps and OCSP responses against the emulator's services: the ways the flags
// and the system's version allow, the services' self-tests and how they fail, under a fixed time zone.
// Russian literals are UTF-8 here and reach the code under test through Cp1251.
#include "support/test_pki.h"  // first: OpenSSL's headers before crypt32's macros

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

#include "common/Encoding.h"
#include "common/LocalFree.h"
#include "common/Registry.h"
#include "pki/Certhelpers.h"
#include "pki/TspOcsp.h"
#include "pki/Tspcomlib.h"
#include "platform/inet.h"
#include "platform/kernel.h"
#include "platform/zone_env.h"
#include "pki/ca_support.h"
#include "support/ca_server.h"
#include "support/test_root.h"

namespace {

namespace pki = ulko::test::pki;
using ulko::test::CaServer;
using ulko::test::OcspBehaviour;
using ulko::test::SetTspPolicy;
using ulko::test::TsaBehaviour;
using ulko::test::TsaMode;
using ulko::test::UnixOf;

// Whether the service was asked to stamp data: its SHA-1 is the imprint of a request it received.
bool AskedToStamp(const CaServer& server, const std::string& data) {
    unsigned char hash[SHA_DIGEST_LENGTH];
    // The SHA-1 digest of the data is searched for as 20 raw bytes anywhere in a recorded request
    // body, not parsed out of the request.
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), hash);
    const std::string imprint(reinterpret_cast<const char*>(hash), sizeof hash);
    for (const ulko::test::RecordedRequest& r : server.Requests())
        if (r.page == "tsp" && r.body.find(imprint) != std::string::npos) return true;
    return false;
}

// Built on ServicesFixture, whose server, user and Settings the tests use. For each test's
// lifetime, the zone member holds the time zone at UTC.
class TspOcspFront : public ulko::test::ServicesFixture {
protected:
    // Create_OCSP for the user: its code and text; a response it hands out is checked to be one.
    struct Obtained {
        // -1 stays only if Create_OCSP is never reached.
        int result = -1;
        std::string err;
    };
    Obtained Ocsp(DWORD flags, PCCERT_CONTEXT cert) {
        Obtained o;
        // The blob starts as length 7 at address 1, a non-empty value that is never dereferenced.
        // A successful call must replace it, and a failed call given a certificate must zero both
        // fields.
        CRYPT_DATA_BLOB response{7, reinterpret_cast<BYTE*>(1)};
        SYSTEMTIME producedAt{};
        o.result = Create_OCSP(&response, cert, &producedAt, &o.err, flags);
        if (o.result == 0) {
            EXPECT_GT(response.cbData, 0u);
            EXPECT_EQ(response.pbData[0], 0x30) << "a DER OCSPResponse";
            EXPECT_GE(producedAt.wYear, 2026);
            // The response is freed with LocalFree, so the caller owns it.
            LocalFree(response.pbData);
        } else if (cert) {
            EXPECT_EQ(response.pbData, nullptr) << "a failed call hands out nothing";
            EXPECT_EQ(response.cbData, 0u);
        }
        return o;
    }

    ulko::test::ScopedTz zone{"UTC"};
};

// Any flag set that includes kWayCom, or no flags at all, succeeds against the emulator's
// responder. kWayLibrary alone returns 2.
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
        // The library serves only systems older than Windows 2000, so naming it alone leaves no way.
        {kWayLibrary, 2, Cp1251("Create_OCSP. Неизвестная ошибка. NOCOM, NOAPI before")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.flags);
        Obtained o;
        // The expected text ends with " before", so the call puts its own message in front of what
        // err already held.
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
    // With no certificate the call returns 1; Ocsp skips the blob checks in that case.
    Obtained none = Ocsp(kWayCom, nullptr);
    EXPECT_EQ(none.result, 1);
    EXPECT_EQ(none.err, Cp1251("Create_OCSP. Сертификат для получения статуса не задан."));
}

TEST_F(TspOcspFront, TimeStampsTakeTheComWayUnlessTheFlagsNameOnlyTheLibrary) {
    // The policy supplies the service address for rows that pass a null address.
    SetTspPolicy(server.TspUrl());
    const std::string url = server.TspUrl();
    const std::u16string address(url.begin(), url.end());
    std::string signature = "the signature value";
    CRYPT_DATA_BLOB data{static_cast<DWORD>(signature.size()), reinterpret_cast<BYTE*>(signature.data())};
    struct Row {
        DWORD flags;
        const WCHAR* address;
        int result;
        std::string text;
    } rows[] = {
        {kWayCheck, nullptr, 0, ""},
        {kWayCheck | kWayCom | kWayLibrary, nullptr, 0, ""},
        {kWayCheck | kWayCom, address.c_str(), 0, ""},
        // Own sending posts to the default port, where nobody listens: the component sends it then.
        {kWayCheck | kWayCom | kWayOwnSend, address.c_str(), 0, ""},
        {kWayCheck | kWayLibrary, nullptr, 2, Cp1251("Create_TimeStamp. Неизвестная ошибка.")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.flags);
        // The token, stampTime and tsa start as values that are never dereferenced: a success must
        // overwrite them and a failure must clear them.
        CRYPT_DATA_BLOB token{5, reinterpret_cast<BYTE*>(1)};
        SYSTEMTIME stampTime{};
        PCCERT_CONTEXT tsa = reinterpret_cast<PCCERT_CONTEXT>(1);
        std::string err;
        EXPECT_EQ(Create_TimeStamp(row.address, &token, &data, &stampTime, &tsa, &err, row.flags), row.result) << err;
        EXPECT_EQ(err, row.text);
        if (row.result == 0) {
            ASSERT_NE(tsa, nullptr);
            EXPECT_GT(token.cbData, 0u);
            // Under the fixture's UTC zone, a stamp time within 60 s of time(nullptr) shows that
            // the time is handed out in UTC.
            EXPECT_LT(std::llabs(UnixOf(stampTime) - std::time(nullptr)), 60) << "the stamp's time in UTC";
            EXPECT_TRUE(CertHasUsageOid(tsa, "1.3.6.1.5.5.7.3.8"));
            CertFreeCertificateContext(tsa);
        } else {
            EXPECT_EQ(tsa, nullptr);
            EXPECT_EQ(token.cbData, 0u);
        }
        LocalFree(token.pbData);
    }
    // At least one of the rows reached the service with this signature's digest.
    EXPECT_TRUE(AskedToStamp(server, signature));

    // Without the components no way is left, and the probe says why.
    CoUninitialize();
    CRYPT_DATA_BLOB token{};
    SYSTEMTIME stampTime{};
    PCCERT_CONTEXT tsa = nullptr;
    std::string err;
    // Once COM is uninitialized, the check-only flag leaves no way and gives 2. The text must be
    // exactly the probe's own, and the probe answers 1000.
    EXPECT_EQ(Create_TimeStamp(nullptr, &token, &data, &stampTime, &tsa, &err, kWayCheck), 2);
    std::string probe;
    EXPECT_EQ(IsTSPCOM(0, &probe), 1000);
    EXPECT_EQ(err, probe);
    // Initializes COM again, balancing the CoUninitialize above.
    CoInitialize(nullptr);
}

// The version code is read by the library's probe, so COM alone is still tried on an old system. This
// root holds no wrapper library: the library's text comes first, then why COM was left out.
TEST_F(TspOcspFront, BelowWindows2000TheComponentsAreNotUsed) {
    // Checks only the start and end of a text, so the middle part may vary.
    auto framed = [](const std::string& text, const std::string& begins, const std::string& ends) {
        return text.rfind(begins, 0) == 0 && text.size() >= ends.size() &&
               text.compare(text.size() - ends.size(), ends.size(), ends) == 0;
    };
    Settings("windows.version = 4.0.1381\n");
    Obtained old = Ocsp(kWayCom | kWayLibrary, user);
    // COM together with the library on a version below 5.0 gives 2. The text starts with the
    // library's load failure and ends with the note on COM.
    EXPECT_EQ(old.result, 2);
    EXPECT_TRUE(framed(old.err, Cp1251("Не найден файл ocspwrap.dll или ошибки в OCSP клиенте. LoadLibrary failed."),
                       "\r\nCOM Disabled on OS 2000 and below"))
        << old.err;
    int code = 0;
    std::string err;
    // With no wrapper library, the OCSP loader returns null with code 400 under the old version.
    EXPECT_EQ(MyLoadLibraryOCSP(&code, &err), nullptr);
    EXPECT_EQ(code, 400);
    EXPECT_EQ(Ocsp(kWayCom, user).result, 0);
    PCCERT_CONTEXT tsa = nullptr;
    std::string stampErr;
    // Flags 0 also fails with 2. Unlike the OCSP text, this text's ending has a space after the
    // line break.
    EXPECT_EQ(GetStatusTSP(&tsa, &stampErr, 0), 2);
    EXPECT_TRUE(framed(stampErr,
                       Cp1251("MyLoadLibraryTSP. Не найден файл tspwrap.dll или ошибки в TSP клиенте. LoadLibrary failed."),
                       "\r\n COM Disabled on OS 2000 and below"))
        << stampErr;
    EXPECT_EQ(tsa, nullptr);

    // Windows 2000 itself keeps them.
    Settings("windows.version = 5.0.2195\n");
    err.clear();
    EXPECT_EQ(MyLoadLibraryTSP(&code, &err), nullptr);
    EXPECT_EQ(code, 500);
    EXPECT_EQ(err, "");
}

TEST_F(TspOcspFront, TheOcspSelfTestWantsAGoodAnswerFromTheResponder) {
    std::string err;
    EXPECT_EQ(GetStatusOCSP(user, &err, kWayCom | kWayLibrary), 0) << err;
    // A null certificate gives 1 and the missing-test-certificate text.
    EXPECT_EQ(GetStatusOCSP(nullptr, &err, 0), 1);
    EXPECT_EQ(err, Cp1251("GetStatusOCSP. Файл с тестовым сертификатом не найден."));

    // A 1500 ms timeout makes the 5000 ms delay of the late row time out.
    Settings("ocspcom.timeout_ms = 1500\n");
    // behave turns a setter into a row's setup: it starts from a default OcspBehaviour, applies
    // the setter, and installs the result.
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
             // Revokes the user's certificate by its serial in plain hex, with reason 1.
             TLocalFree<char> serial(GetCertSerialHex(user, SerialSpacing::Plain));
             server.Revoke(serial.Get(), 1);
         },
         7, "Сертификат недействителен.  Время отзыва: "},
        {"down", [] { Settings("ocspcom.url = http://127.0.0.1:1/ocsp\n"); }, 10,
         "Служба OCSP http://127.0.0.1:1/ocsp не ответила."},
    };
    // Each row resets the responder's behaviour before its setup. A revocation and a changed
    // address are not reset, so those rows come last.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server.SetOcsp(OcspBehaviour());
        row.setup();
        err.clear();
        // Flags 0 is the default way, which the first row showed works against the responder.
        EXPECT_EQ(GetStatusOCSP(user, &err, 0), row.result) << err;
        EXPECT_NE(err.find(Cp1251(row.text)), std::string::npos) << err;
    }
}

TEST_F(TspOcspFront, TheTimeStampSelfTestStampsItsOwnDataFromTheConfiguredService) {
    SetTspPolicy(server.TspUrl());
    // The self-test stamps the configured data, which AskedToStamp then finds by its digest.
    Settings("tsp.selftest_data = self-test 42\ntspcom.timeout_ms = 1500\n");
    PCCERT_CONTEXT tsa = nullptr;
    std::string err;
    ASSERT_EQ(GetStatusTSP(&tsa, &err, 0), 0) << err;
    EXPECT_TRUE(CertHasUsageOid(tsa, "1.3.6.1.5.5.7.3.8"));
    CertFreeCertificateContext(tsa);
    EXPECT_TRUE(AskedToStamp(server, "self-test 42"));

    // Every COM failure is expected to carry this head, with the service's detail after it.
    const std::string comFailure = Cp1251("COM_TimeStamp. Ошибка работы со штампом времени.\r\nДоп. инфо: ");
    struct Row {
        const char* name;
        std::function<void()> setup;
        int result;
        std::string text;  // a part of the error text
    } rows[] = {
        {"refused", [this] { server.SetTsa({TsaMode::Error}); }, static_cast<int>(CRYPT_E_NOT_FOUND), comFailure},
        {"bad signature", [this] { server.SetTsa({TsaMode::BadSignature}); }, static_cast<int>(NTE_BAD_SIGNATURE),
         comFailure},
        {"late", [this] { server.SetTsa({TsaMode::Normal, 4000}); }, HRESULT_FROM_WIN32(ERROR_WINHTTP_TIMEOUT),
         comFailure},
        {"down", [] { SetTspPolicy("http://127.0.0.1:1/tsp"); }, HRESULT_FROM_WIN32(ERROR_WINHTTP_CANNOT_CONNECT),
         comFailure},
        {"no address", [] { SetTspPolicy(""); }, static_cast<int>(E_INVALIDARG),
         Cp1251("Не задан адрес службы штампов времени.")},
    };
    // Each row starts from a normal service at the emulator's address, so one row's fault does not
    // carry into the next.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server.SetTsa(TsaBehaviour());
        SetTspPolicy(server.TspUrl());
        row.setup();
        err.clear();
        // tsa starts as a dummy value that is never dereferenced; every failing row must set it to
        // null.
        tsa = reinterpret_cast<PCCERT_CONTEXT>(1);
        EXPECT_EQ(GetStatusTSP(&tsa, &err, kWayCom), row.result) << err;
        EXPECT_EQ(tsa, nullptr);
        EXPECT_NE(err.find(row.text), std::string::npos) << err;
    }
}

}  // namespace
