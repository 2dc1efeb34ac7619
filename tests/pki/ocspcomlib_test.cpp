// OCSP through the components against the emulator's responder: the status of issued, revoked and
// foreign certificates, the responder's authority and freshness, and every way the responder or the
// network can fail, each ending in a code and text within the client's time limit.
#include <openssl/ocsp.h>  // first: OpenSSL's headers before crypt32's macros

#include "support/test_pki.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "common/Encoding.h"
#include "common/LocalFree.h"
#include "pki/Certhelpers.h"
#include "pki/Crl.h"
#include "pki/Ocspcomlib.h"
#include "platform/kernel.h"
#include "pki/ca_support.h"
#include "support/ca_server.h"
#include "support/test_root.h"
#include "platform/zone_env.h"

namespace {

namespace pki = ulko::test::pki;
using ulko::test::CaServer;
using ulko::test::OcspBehaviour;

std::string CommonName(PCCERT_CONTEXT cert) {
    TLocalFree<char> cn(GetCertCommonName(cert));
    return cn.Get() ? cn.Get() : "<none>";
}

// FILETIME counts 100-ns ticks from 1601. Dividing by 10^7 gives seconds, and subtracting
// 11644473600 moves the epoch to 1970, so 1970-01-01 00:00 UTC gives 0.
long long UnixOf(const SYSTEMTIME& st) {
    FILETIME ft{};
    SystemTimeToFileTime(&st, &ft);
    return static_cast<long long>((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) / 10000000ULL) -
           11644473600LL;
}

// The response's producedAt as OpenSSL reads the DER, in Unix seconds.
long long ProducedAtOf(const CRYPT_DATA_BLOB& response) {
    const unsigned char* p = response.pbData;
    // The result is -1 when the bytes do not parse, carry no basic response or have an unreadable
    // time.
    OCSP_RESPONSE* r = d2i_OCSP_RESPONSE(nullptr, &p, response.cbData);
    OCSP_BASICRESP* basic = r ? OCSP_response_get1_basic(r) : nullptr;
    struct tm tm {};
    // timegm reads the broken-down time as UTC. The reference taken by get1 is freed below.
    long long out = basic && ASN1_TIME_to_tm(OCSP_resp_get0_produced_at(basic), &tm) == 1 ? timegm(&tm) : -1;
    OCSP_BASICRESP_free(basic);
    OCSP_RESPONSE_free(r);
    return out;
}

class Ocsp : public ulko::test::ServicesFixture {
protected:
    // COM_OCSP for cert; on success COM_OCSPSInfo too. The codes, the last text and the time taken.
    struct Outcome {
        // A code of -1 means the step did not run, so checked stays -1 whenever COM_OCSP fails.
        int obtained = -1, checked = -1;
        std::string err;
        double seconds = 0;
    };
    // Only COM_OCSP is timed. On its failure the blob must still be empty and nothing more runs.
    // On success the error text is cleared, so o.err holds only what COM_OCSPSInfo writes.
    // checkFor lets a response be checked against another certificate.
    Outcome Ask(PCCERT_CONTEXT cert, PCCERT_CONTEXT checkFor = nullptr) {
        Outcome o;
        CRYPT_DATA_BLOB response{};
        SYSTEMTIME producedAt{}, checkedAt{};
        auto start = std::chrono::steady_clock::now();
        o.obtained = COM_OCSP(&response, cert, &producedAt, &o.err);
        o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (o.obtained != 0) {
            EXPECT_EQ(response.pbData, nullptr) << "a failed call hands out no response";
            EXPECT_EQ(response.cbData, 0u);
            return o;
        }
        o.err.clear();
        // The non-null seed shows that COM_OCSPSInfo really sets the output, to null on failure
        // and to a certificate on success.
        PCCERT_CONTEXT responder = reinterpret_cast<PCCERT_CONTEXT>(1);
        o.checked = COM_OCSPSInfo(&response, checkFor ? checkFor : cert, &checkedAt, &responder, &o.err);
        EXPECT_EQ(o.checked == 0, responder != nullptr);
        if (responder) CertFreeCertificateContext(responder);
        LocalFree(response.pbData);
        return o;
    }

};

TEST_F(Ocsp, TheComponentIsThere) {
    std::string err;
    // A 0 result must come with an empty error text.
    EXPECT_EQ(IsOCSPCOM(0, &err), 0);
    EXPECT_EQ(err, "");
}

// producedAt must equal the time in the response's DER and lie within 60 s of now. checkedAt must
// equal it, and the responder must carry the expected CN and usage.
TEST_F(Ocsp, AGoodCertificateGivesTheResponderAndTheProductionTimeInUtc) {
    // Moscow time: the component hands out local times, the front end turns them back into UTC.
    ulko::test::ScopedTz zone("Europe/Moscow");
    CRYPT_DATA_BLOB response{};
    SYSTEMTIME producedAt{}, checkedAt{};
    std::string err;
    ASSERT_EQ(COM_OCSP(&response, user, &producedAt, &err), 0) << err;
    ASSERT_GT(response.cbData, 0u);
    EXPECT_EQ(UnixOf(producedAt), ProducedAtOf(response));
    EXPECT_LT(std::llabs(UnixOf(producedAt) - std::time(nullptr)), 60);

    PCCERT_CONTEXT responder = nullptr;
    ASSERT_EQ(COM_OCSPSInfo(&response, user, &checkedAt, &responder, &err), 0) << err;
    EXPECT_EQ(UnixOf(checkedAt), UnixOf(producedAt));
    EXPECT_EQ(CommonName(responder), Cp1251("Служба OCSP УЦ1 АО \"КАВРА\""));
    EXPECT_TRUE(CertHasUsageOid(responder, "1.3.6.1.5.5.7.3.9"));
    CertFreeCertificateContext(responder);
    LocalFree(response.pbData);

    // The request went where the certificate's authority-information access says.
    bool asked = false;
    // The server's log must show a POST of an OCSP request to its ocsp page.
    for (const auto& r : server.Requests())
        asked = asked || (r.page == "ocsp" && r.contentType == "application/ocsp-request");
    EXPECT_TRUE(asked);
}

// Both a revoked status and an unknown status give 7; only the text tells them apart. The revoked
// text begins with the revocation time.
TEST_F(Ocsp, RevokedAndUnknownCertificatesGiveSevenWithTheStatusText) {
    TLocalFree<char> serial(GetCertSerialHex(user, SerialSpacing::Plain));
    server.Revoke(serial.Get(), 1);
    Outcome revoked = Ask(user);
    EXPECT_EQ(revoked.checked, 7);
    EXPECT_EQ(revoked.err.rfind(Cp1251("Сертификат недействителен.  Время отзыва: "), 0), 0u) << revoked.err;

    // Every answer is switched to unknown before the other certificate is issued and asked about.
    OcspBehaviour unknown;
    unknown.allUnknown = true;
    server.SetOcsp(unknown);
    PCCERT_CONTEXT other = Issue("Петров Пётр Петрович");
    Outcome notKnown = Ask(other);
    EXPECT_EQ(notKnown.checked, 7);
    EXPECT_EQ(notKnown.err, Cp1251("Статус сертификата, содержащегося в OCSP-ответе неизвестен."));
    CertFreeCertificateContext(other);
}

TEST_F(Ocsp, EveryWayTheResponderOrTheNetworkFailsEndsInTheCodeAndTextWithinTheTimeLimit) {
    // The timeout is 1500 ms and the largest reply 3000 bytes. The time check below allows 3 s,
    // twice the limit.
    Settings("ocspcom.timeout_ms = 1500\nocspcom.max_reply = 3000\n");
    // A real answer, to send back cut short.
    CRYPT_DATA_BLOB good{};
    SYSTEMTIME at{};
    std::string err;
    ASSERT_EQ(COM_OCSP(&good, user, &at, &err), 0) << err;
    const std::string der(reinterpret_cast<const char*>(good.pbData), good.cbData);
    LocalFree(good.pbData);

    // Each setup starts from a default behaviour, applies only its own changes and installs the
    // result on the server.
    auto behave = [this](std::function<void(OcspBehaviour&)> set) {
        return [this, set] {
            OcspBehaviour b;
            set(b);
            server.SetOcsp(b);
        };
    };
    // This scripts the ocsp page's reply. dropAfter -1 sends the whole body; a byte count closes
    // the connection after that many bytes.
    auto script = [this](std::string body, int status = 200, long dropAfter = -1) {
        return [this, body, status, dropAfter] { server.Script("ocsp", body, status, 0, dropAfter); };
    };
    struct Row {
        const char* name;
        std::function<void()> setup;
        // A failure to get an answer gives 10, and 2 for the HTTP error. A failed check gives 3
        // for the signature and 6 for authority or freshness.
        int obtained, checked;  // checked: -1 when nothing was obtained
        const char* text;       // a part of the last error text
    } rows[] = {
        {"error status", behave([](OcspBehaviour& b) { b.mode = "error", b.errorStatus = 3; }), 10, -1, "trylater"},
        {"bad signature", behave([](OcspBehaviour& b) { b.mode = "bad_signature"; }), 0, 3,
         "COM_OCSPSInfo. Ошибки проверки OCSP ответа."},
        {"a signer without the OCSP-signing usage", behave([](OcspBehaviour& b) { b.signer = "no_eku"; }), 0, 6,
         "не выдан им для подписи OCSP-ответов"},
        {"signed by the issuing CA itself", behave([](OcspBehaviour& b) { b.signer = "ca"; }), 0, 0, ""},
        {"the nonce left out", behave([](OcspBehaviour& b) { b.nonce = "omit"; }), 10, -1,
         "OCSP-ответ не содержит nonce запроса."},
        {"another nonce", behave([](OcspBehaviour& b) { b.nonce = "wrong"; }), 10, -1,
         "Nonce OCSP-ответа не совпадает с nonce запроса."},
        {"next update passed", behave([](OcspBehaviour& b) { b.thisUpdate = -7200, b.nextUpdate = -3600; }), 0, 6,
         "COM_OCSPSInfo. OCSP-ответ устарел."},
        {"this update too old", behave([](OcspBehaviour& b) { b.thisUpdate = -2 * 86400, b.nextUpdate = {}; }), 0, 6,
         "COM_OCSPSInfo. OCSP-ответ устарел."},
        {"this update ahead of the clock", behave([](OcspBehaviour& b) { b.thisUpdate = 3600; }), 0, 6,
         "COM_OCSPSInfo. OCSP-ответ выпущен позже текущего времени."},
        {"late past the timeout", behave([](OcspBehaviour& b) { b.mode = "late", b.delayMs = 5000; }), 10, -1,
         "не ответила"},
        {"no answer at all", behave([](OcspBehaviour& b) { b.mode = "silent"; }), 10, -1, "не ответила"},
        {"HTTP status 500", script("down", 500), 2, -1, "COM_OCSP. Ошибки при отправке OCSP запроса."},
        {"garbage", script("<html>not an OCSP response</html>"), 10, -1, "неверная структура DER"},
        {"truncated", script(der, 200, static_cast<long>(der.size() / 2)), 10, -1, "не ответила"},
        {"DER cut short", script(der.substr(0, der.size() - 7)), 10, -1, "неверная структура DER"},
        // A scripted body goes as a form field, which the emulator takes up to 8 KiB.
        {"oversized", script(std::string(6000, '\x30')), 10, -1, "больше 3000 байт"},
    };
    // Each row first resets the behaviour, so one row's changes do not carry into the next.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server.SetOcsp(OcspBehaviour());
        row.setup();
        Outcome o = Ask(user);
        EXPECT_EQ(o.obtained, row.obtained) << o.err;
        EXPECT_EQ(o.checked, row.checked) << o.err;
        // An empty expected text is always found, so the CA-signed row only checks the codes.
        EXPECT_NE(o.err.find(Cp1251(row.text)), std::string::npos) << o.err;
        EXPECT_LT(o.seconds, 3.0) << "the client's time limit is 1.5 s";
    }
}

TEST_F(Ocsp, NoResponderListeningAndAResponseForAnotherCertificate) {
    // Nothing listens on port 1, so the call must fail with 10 and a text naming that URL.
    Settings("ocspcom.url = http://127.0.0.1:1/ocsp\n");
    Outcome refused = Ask(user);
    EXPECT_EQ(refused.obtained, 10);
    EXPECT_NE(refused.err.find(Cp1251("Служба OCSP http://127.0.0.1:1/ocsp не ответила.")), std::string::npos)
        << refused.err;

    // Empty settings bring back the default responder URL.
    Settings("");
    PCCERT_CONTEXT other = Issue("Сидоров Сидор Сидорович");
    // A response obtained for user but checked against another certificate must be refused with 6.
    Outcome mismatch = Ask(user, other);
    EXPECT_EQ(mismatch.checked, 6);
    EXPECT_NE(mismatch.err.find(Cp1251("Не удалось найти OCSP ответ, соответствующий запрашиваемому сертификату.")),
              std::string::npos)
        << mismatch.err;
    CertFreeCertificateContext(other);
}

// The responder's certificate is checked through the lists: revoked and published, its answers are
// refused; the list is fetched from the certificate's distribution point when none is installed.
TEST_F(Ocsp, ARevokedResponderCertificateIsNotTrusted) {
    CRYPT_DATA_BLOB response{};
    SYSTEMTIME producedAt{};
    std::string err;
    ASSERT_EQ(COM_OCSP(&response, user, &producedAt, &err), 0) << err;
    PCCERT_CONTEXT responder = nullptr;
    ASSERT_EQ(COM_OCSPSInfo(&response, user, &producedAt, &responder, &err), 0) << err;
    // The first successful check fetched and installed the issuing CA's list.
    EXPECT_FALSE(ulko::test::CrlsOf("CA").empty()) << "the issuing CA's list was fetched and installed";
    EXPECT_TRUE(CertFindExtension("1.3.6.1.5.5.7.48.1.5", responder->pCertInfo->cExtension,
                                  responder->pCertInfo->rgExtension))
        << "ocsp-nocheck: no OCSP question about the responder itself";

    // The responder's own serial is revoked and a new list published and installed, so the same
    // response must now be refused with 6, a null responder and the revoked text.
    TLocalFree<char> serial(GetCertSerialHex(responder, SerialSpacing::Plain));
    server.Revoke(serial.Get(), 1);
    server.PublishList();
    ASSERT_EQ(InstallCRLFromSite("127.0.0.1:" + std::to_string(server.httpPort()), responder, &err),
              TInstallCrlResult::Ok)
        << err;
    CertFreeCertificateContext(responder);
    responder = nullptr;
    err.clear();
    EXPECT_EQ(COM_OCSPSInfo(&response, user, &producedAt, &responder, &err), 6);
    EXPECT_EQ(responder, nullptr);
    EXPECT_EQ(err.rfind(Cp1251("COM_OCSPSInfo. Сертификат службы OCSP: "), 0), 0u) << err;
    EXPECT_NE(err.find(Cp1251("- Отозван.")), std::string::npos) << err;
    LocalFree(response.pbData);
}

// The responder's chain is checked at the production time; one older than a fresh answer may be would
// revive a responder key that has expired since.
TEST_F(Ocsp, AProductionTimeOutsideTheAllowedWindowIsRefused) {
    // The producedAt values are offsets against a 600 limit: -1200 lies beyond it and is refused
    // as stale, -300 lies within it and is accepted, and 3600 lies ahead of the clock.
    Settings("ocsp.max_age = 600\n");
    struct Row {
        long producedAt;
        int checked;
        const char* text;
    } rows[] = {
        {-1200, 6, "COM_OCSPSInfo. OCSP-ответ устарел."},
        {-300, 0, ""},
        {3600, 6, "COM_OCSPSInfo. OCSP-ответ выпущен позже текущего времени."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.producedAt);
        OcspBehaviour b;
        b.producedAt = row.producedAt;
        server.SetOcsp(b);
        Outcome o = Ask(user);
        EXPECT_EQ(o.obtained, 0) << o.err;
        EXPECT_EQ(o.checked, row.checked) << o.err;
        EXPECT_NE(o.err.find(Cp1251(row.text)), std::string::npos) << o.err;
    }
}

}  // namespace
