// The steps of signing that need no token: the hash for a certificate's key, the private key's usage
// period at the signing time, and the cross-check of the time stamp's and OCSP response's times under a
// fixed time zone.
// Russian literals are UTF-8 here and reach the code under test through Cp1251.
#include "support/test_pki.h"  // first: OpenSSL's headers before crypt32's macros

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "common/Encoding.h"
#include "common/LocalFree.h"
#include "pki/Certhelpers.h"
#include "pki/Signlow.h"
#include "pki/TspOcsp.h"
#include "platform/zone_env.h"

namespace {

namespace pki = ulko::test::pki;

// Each row builds a bare CERT_INFO that carries only the key's and the signature's algorithm OIDs.
// For the first four keys the expected hash depends on the key alone, whatever the signature
// algorithm. Other keys fall back to the signature algorithm's hash. A pair that matches neither
// must give a null hash together with an error text.
TEST(GetHashOidFromCert, TheSignersKeyDecidesThenTheSignatureAlgorithm) {
    struct Row {
        const char* key;
        const char* signature;
        const char* hash;  // nullptr: no hash
    } rows[] = {
        // The CA's algorithm differs from the key's: the key's hash all the same.
        {"1.2.643.2.2.19", "1.2.643.7.1.1.3.2", "1.2.643.2.2.9"},
        {"1.2.643.7.1.1.1.1", "1.2.643.7.1.1.3.3", "1.2.643.7.1.1.2.2"},
        {"1.2.643.7.1.1.1.2", "1.2.643.7.1.1.3.2", "1.2.643.7.1.1.2.3"},
        {"1.2.643.7.1.1.1.1", "1.2.643.2.2.3", "1.2.643.7.1.1.2.2"},
        // Other keys: the hash of the certificate's signature algorithm.
        {"1.2.3.4", "1.2.643.2.2.3", "1.2.643.2.2.9"},
        {"1.2.3.4", "1.2.643.7.1.1.3.3", "1.2.643.7.1.1.2.3"},
        {"1.2.3.4", "1.2.643.7.1.1.3.2", "1.2.643.7.1.1.2.2"},
        {"1.2.3.4", "1.2.3.5", nullptr},
    };
    for (const Row& row : rows) {
        CERT_INFO info{};
        info.SubjectPublicKeyInfo.Algorithm.pszObjId = const_cast<LPSTR>(row.key);
        info.SignatureAlgorithm.pszObjId = const_cast<LPSTR>(row.signature);
        // Only pCertInfo is filled; the encoded bytes are null with a length of 0, so the lookup
        // is expected to read the two algorithm fields and nothing else.
        CERT_CONTEXT context{X509_ASN_ENCODING, nullptr, 0, &info, nullptr};
        std::string err;
        const char* hash = GetHashOidFromCert(&context, &err);
        if (row.hash) {
            EXPECT_STREQ(hash, row.hash) << row.key << " " << row.signature;
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(hash, nullptr) << row.signature;
            // rfind(prefix, 0) == 0 checks that err starts with the prefix, which lets the rest of
            // the message vary.
            EXPECT_EQ(err.rfind(Cp1251("Ошибка получения информации по алгоритму хэширования из сертификата"), 0), 0u)
                << err;
        }
    }
}

// The static key is created on the first call and reused by every later one, so all of these
// certificates share one key pair. The eku argument is a comma-separated list of OIDs and may be
// empty. The caller frees the returned context.
PCCERT_CONTEXT Issued(time_t notBefore, const std::string& eku) {
    static pki::Key key = pki::NewKey();
    pki::Plan plan;
    plan.cn = "Signer";
    plan.notBefore = notBefore;
    plan.eku = eku;
    return pki::Context(pki::Der(pki::MakeCert(plan, key.get()).get()));
}

// GetSystemTime fills the time in UTC, not in the zone that is set.
SYSTEMTIME UtcNow() {
    SYSTEMTIME now{};
    GetSystemTime(&now);
    return now;
}

TEST(IsPrivateKeyValid, FifteenMonthsFromIssueOrThirtySixForTheLongUsage) {
    ulko::test::ScopedTz tz("UTC");
    const time_t now = std::time(nullptr);
    // 31 days is the longest month, so 14 of these months is 434 days, which is under any 15
    // calendar months. 16 of them is 496 days, which is over any 15 calendar months.
    const time_t month = 31 * pki::kDay;
    struct Row {
        time_t issued;
        const char* eku;
        bool valid;
    } rows[] = {
        {now - 14 * month, "1.3.6.1.5.5.7.3.2", true},
        {now - 16 * month, "1.3.6.1.5.5.7.3.2", false},
        {now - 16 * month, "1.3.6.1.5.5.7.3.2,1.2.643.3.37.2.1.1.2.5", true},
        {now - 37 * month, "1.2.643.3.37.2.1.1.2", false},
    };
    // The check time is taken once, so every row is judged against the same instant.
    SYSTEMTIME check = UtcNow();
    for (const Row& row : rows) {
        // Dividing back by month recovers the row's count, for example 496 days / 31 gives 16.
        SCOPED_TRACE(testing::Message() << (now - row.issued) / month << " months, " << row.eku);
        PCCERT_CONTEXT cert = Issued(row.issued, row.eku);
        ASSERT_NE(cert, nullptr);
        // valid starts as the opposite of the expected value, which proves that the call writes
        // it.
        bool valid = !row.valid;
        std::string err;
        // A return of 0 means the check ran; the verdict comes only through valid.
        EXPECT_EQ(IsPrivateKeyValid(cert, &check, &valid, &err), 0);
        EXPECT_EQ(valid, row.valid);
        if (row.valid) {
            EXPECT_EQ(err, "");
        } else {
            TLocalFree<char> serial(GetCertSerialHex(cert, SerialSpacing::Spaced));
            // Only the head is compared exactly, because the issue and check dates that follow
            // depend on now.
            std::string head = Cp1251("IsPrivateKeyValid. Срок действия закрытого ключа истек.\r\nСертификат: ") +
                               serial.Get() + Cp1251(", дата выдачи: ");
            EXPECT_EQ(err.substr(0, head.size()), head);
            EXPECT_NE(err.find(Cp1251(", дата проверки: ")), std::string::npos) << err;
        }
        CertFreeCertificateContext(cert);
    }
    // A check time that is no time.
    PCCERT_CONTEXT cert = Issued(now, "");
    SYSTEMTIME bad = check;
    // Month 13 is no date, so the call must return 1 with the time-error text.
    bad.wMonth = 13;
    std::string err;
    bool valid = true;
    EXPECT_EQ(IsPrivateKeyValid(cert, &bad, &valid, &err), 1);
    EXPECT_EQ(err.rfind(Cp1251("IsPrivateKeyValid. Ошибка работы со временем."), 0), 0u) << err;
    CertFreeCertificateContext(cert);
}

// Only the time of day varies between rows; weekday and milliseconds stay 0.
SYSTEMTIME At(WORD hour, WORD minute, WORD second) {
    SYSTEMTIME t{};
    t.wYear = 2026;
    t.wMonth = 12;
    t.wDay = 16;
    t.wHour = hour;
    t.wMinute = minute;
    t.wSecond = second;
    return t;
}

// Under UTC, 10:00:00 against 10:05:00 is 300 s and agrees, while 10:05:01 is 301 s and gives 3.
// Under the second zone, 10:00 against 13:55 is 14100 s, and 14100 − 14400 = −300, which agrees.
// Against 13:54:59 the result is −301, and 14:05:01 gives 301; both give 3.
TEST(CompareTimes, AgreeWithinFiveMinutesOrOfTheZoneOffset) {
    struct Row {
        const char* zone;
        SYSTEMTIME stamp, ocsp;
        int result;
    } rows[] = {
        {"UTC", At(10, 0, 0), At(10, 5, 0), 0},
        {"UTC", At(10, 5, 0), At(10, 0, 0), 0},
        {"UTC", At(10, 0, 0), At(10, 5, 1), 3},
        // UTC+3 with a daylight bias of an hour: o = -14400 s, so only about four hours apart agrees
        // (one clock in local time); an hour or three apart does not.
        {"MSK-3MSD,M3.5.0,M10.5.0/3", At(10, 0, 0), At(11, 0, 0), 3},
        {"MSK-3MSD,M3.5.0,M10.5.0/3", At(10, 0, 0), At(13, 0, 0), 3},
        {"MSK-3MSD,M3.5.0,M10.5.0/3", At(10, 0, 0), At(13, 55, 0), 0},
        {"MSK-3MSD,M3.5.0,M10.5.0/3", At(10, 0, 0), At(13, 54, 59), 3},
        {"MSK-3MSD,M3.5.0,M10.5.0/3", At(10, 0, 0), At(14, 5, 0), 0},
        {"MSK-3MSD,M3.5.0,M10.5.0/3", At(14, 5, 0), At(10, 0, 0), 0},
        {"MSK-3MSD,M3.5.0,M10.5.0/3", At(10, 0, 0), At(14, 5, 1), 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.zone << " " << row.ocsp.wHour << ":" << row.ocsp.wMinute);
        // The zone is set inside the loop, so each row runs under its own zone and the previous
        // zone is restored as the row ends.
        ulko::test::ScopedTz tz(row.zone);
        std::string err;
        EXPECT_EQ(CompareTimes(&row.stamp, &row.ocsp, &err), row.result) << err;
        // err must be empty exactly when the result is 0.
        EXPECT_EQ(err.empty(), row.result == 0) << err;
    }
    ulko::test::ScopedTz tz("UTC");
    SYSTEMTIME stamp = At(10, 0, 0), ocsp = At(10, 10, 0), bad = At(10, 0, 0);
    bad.wMonth = 13;
    std::string err;
    // A 600 s gap gives 3. The text shows both times as h:m:s without zero padding and both
    // biases, which are 0 under UTC.
    EXPECT_EQ(CompareTimes(&stamp, &ocsp, &err), 3);
    EXPECT_EQ(err, "-" + Cp1251("Разница между временем TSP и OCSP: 600 сек \r\n(TSP: 10:0:0, OCSP: 10:10:0, Bias: 0, "
                                "DaylightBias: 0)"));
    // Null OCSP gives 1, null stamp 2, bad OCSP time 3, bad stamp time 4. Code 3 is shared with a
    // plain disagreement, so only the text tells them apart.
    struct Bad {
        const SYSTEMTIME *stamp, *ocsp;
        int result;
        std::string text;
    } bads[] = {
        {&stamp, nullptr, 1, Cp1251("CompareTimes. Временя OCSP ответа NULL.")},
        {nullptr, &ocsp, 2, Cp1251("CompareTimes. Временя TSP ответа NULL.")},
        {&stamp, &bad, 3, Cp1251("CompareTimes. Ошибка работы со временем OCSP ответа: ")},
        {&bad, &ocsp, 4, Cp1251("CompareTimes. Ошибка работы со временем штампа времени.")},
    };
    for (const Bad& b : bads) {
        // err is cleared because each call adds to whatever it holds.
        err.clear();
        EXPECT_EQ(CompareTimes(b.stamp, b.ocsp, &err), b.result);
        EXPECT_EQ(err.substr(0, b.text.size()), b.text);
    }
}

}  // namespace
