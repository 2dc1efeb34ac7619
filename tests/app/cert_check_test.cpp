// The key-expiry warning and the removal of expired certificates over certificates made here: of one
// user only the newest certificate is spoken for in either store order, the hints follow the issuers'
// classes and the user's staff flag, and removal goes by the same key end as the warning.
// Russian literals are UTF-8 here and reach the code under test through Cp1251.
#include "support/test_pki.h"  // first: OpenSSL's headers before crypt32's macros

#include <gtest/gtest.h>

#include <algorithm>

#include "app/CertCheck.h"
#include "app/Readiness.h"
#include "common/Encoding.h"
#include "support/test_root.h"

namespace {

using namespace ulko::test;

constexpr long kDay = pki::kDay;

struct Made {
    std::string user = "4711";
    time_t notBefore = std::time(nullptr) - 100 * kDay;
    std::optional<time_t> keyEnd{};  // none: no usage-period extension
    std::string issuer = "УЦ1 АО \"КАВРА\"";
    std::string eku = "1.2.643.3.37.2.1.1.1";
};

// The certificate, made by a CA of that name, into "My"; its NotBefore tells it apart.
void AddToMy(const Made& m) {
    static pki::Key caKey = pki::NewKey();
    static pki::Key key = pki::NewKey();
    pki::Plan caPlan;
    caPlan.cn = m.issuer;
    caPlan.ca = true;
    pki::Cert ca = pki::MakeCert(caPlan, caKey.get());
    pki::Plan plan;
    plan.cn = "Петров Пётр";
    plan.names = {{szOID_RSA_unstructName, m.user}, {szOID_TITLE, "Мастер"}};
    plan.notBefore = m.notBefore;
    plan.notAfter = std::time(nullptr) + 700 * kDay;
    plan.eku = m.eku;
    if (m.keyEnd) {
        plan.keyPeriod = true;
        plan.keyStart = m.notBefore;
        plan.keyEnd = m.keyEnd;
    }
    std::string der = pki::Der(pki::MakeCert(plan, key.get(), ca.get(), caKey.get()).get());
    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    ASSERT_TRUE(CertAddEncodedCertificateToStore(my, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                 static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, nullptr));
    CertCloseStore(my, 0);
}

std::vector<time_t> NotBeforesInMy() {
    std::vector<time_t> out;
    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(my, c));) {
        unsigned long long ticks = static_cast<unsigned long long>(c->pCertInfo->NotBefore.dwHighDateTime) << 32 |
                                   c->pCertInfo->NotBefore.dwLowDateTime;
        out.push_back(static_cast<time_t>((ticks - 116444736000000000ull) / 10000000ull));
    }
    CertCloseStore(my, 0);
    return out;
}

TEST(ExpireList, OnlyTheNewestCertificateOfAUserIsSpokenForInEitherOrder) {
    time_t now = std::time(nullptr);
    Made older{.notBefore = now - 300 * kDay, .keyEnd = now + 5 * kDay + 3600};
    Made newer{.notBefore = now - 10 * kDay, .keyEnd = now + 20 * kDay + 3600};
    Made stranger{.user = "9", .notBefore = now - 400 * kDay, .keyEnd = now - 3 * kDay};
    for (bool olderFirst : {true, false}) {
        SCOPED_TRACE(olderFirst ? "older first" : "newer first");
        TempRoot root;
        pki::LoadGost();
        AddToMy(olderFirst ? older : newer);
        AddToMy(olderFirst ? newer : older);
        AddToMy(stranger);
        int classes = 0;
        std::string expiring, expired;
        ASSERT_EQ(GetExpireTarvoCerts(nullptr, &classes, &expiring, &expired), 0);
        // The newer one's own warning stays, the replaced one's goes; another user's is their own.
        EXPECT_EQ(expiring.rfind(Cp1251("  • Петров Пётр (4711), Мастер:  через 20 дней ("), 0), 0u) << expiring;
        EXPECT_EQ(expiring.find(Cp1251("через 5 дней")), std::string::npos) << expiring;
        EXPECT_EQ(expired.rfind(Cp1251("  • Петров Пётр (9), Мастер: истек "), 0), 0u) << expired;
        EXPECT_EQ(classes, 1);
        _TARVO_INFO user;
        user.ID = 4711;
        ASSERT_EQ(GetExpireTarvoCerts(&user, &classes, &expiring, &expired), 0);
        EXPECT_EQ(expired, "") << "only the user's own";
    }
}

TEST(CheckCertExpire, TheHintFollowsTheIssuersAndTheStaffFlag) {
    const std::string operatorHint = Cp1251(" УЦ АО КАВРА оформите в АС ТАРВО заявку");
    const std::string railwayHint = Cp1251(" Удостоверяющего центра ОАО \"Омра\" обратитесь в ЦОРС\r\n");
    time_t now = std::time(nullptr);
    struct Row {
        const char* what;
        std::vector<std::string> issuers;  // one user each
        bool staff;
        bool operatorHint, railwayHint;
    } rows[] = {
        {"the CA operator's, staff", {"УЦ1 АО \"КАВРА\""}, true, true, false},
        {"the railway's, staff", {"ЦС_1"}, true, false, true},
        {"the railway's, not staff", {"ЦС_1"}, false, true, false},
        {"both, staff", {"УЦ1 АО \"КАВРА\"", "АУЦ Омра"}, true, true, true},
        {"both, not staff", {"УЦ1 АО \"КАВРА\"", "АУЦ Омра"}, false, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempRoot root;
        pki::LoadGost();
        // Issued at the same second: neither replaces the other.
        for (const std::string& issuer : row.issuers)
            AddToMy({.notBefore = now - 100 * kDay, .keyEnd = now + 5 * kDay, .issuer = issuer});
        std::string xml = "<Login><FIO>P</FIO><ID>4711</ID><IsOmra>";  // in steps: GCC 12 sees a false
        xml += row.staff ? "1" : "0";                                   // overflow in one expression
        xml += "</IsOmra></Login>";
        char out[4096];
        ASSERT_EQ(CheckCertExpire(xml.c_str(), out, sizeof out), 0);
        std::string text = out;
        EXPECT_EQ(text.find(operatorHint) != std::string::npos, row.operatorHint) << text;
        EXPECT_EQ(text.find(railwayHint) != std::string::npos, row.railwayHint) << text;
    }
}

// A certificate is removed once the key end the warning names has passed: the usage period's end when
// the certificate has one, else 15 months (36 for the long usage) from NotBefore.
TEST(DeleteExpireTarvoCerts, GoesByTheKeyEndTheWarningNames) {
    TempRoot root;
    pki::LoadGost();
    time_t now = std::time(nullptr);
    const time_t sixteenMonths = 16 * 31 * kDay;
    struct Row {
        const char* what;
        Made made;
        bool stays;
    } rows[] = {
        {"usage period running past 15 months", {.notBefore = now - sixteenMonths - 1, .keyEnd = now + 30 * kDay}, true},
        {"usage period over", {.notBefore = now - 100 * kDay - 2, .keyEnd = now - kDay}, false},
        {"no period, 16 months old", {.notBefore = now - sixteenMonths - 3}, false},
        {"no period, 16 months old, long usage",
         {.notBefore = now - sixteenMonths - 4, .eku = "1.2.643.3.37.2.1.1.1,1.2.643.3.37.2.1.1.2"},
         true},
        {"not the freight system's", {.notBefore = now - sixteenMonths - 5, .eku = "1.3.6.1.5.5.7.3.2"}, true},
        {"an unknown issuer's", {.notBefore = now - sixteenMonths - 6, .issuer = "Some CA"}, true},
    };
    std::vector<time_t> staying;
    for (const Row& row : rows) {
        AddToMy(row.made);
        if (row.stays) staying.push_back(row.made.notBefore);
    }
    std::string err;
    EXPECT_EQ(DeleteExpireTarvoCerts(&err), 0) << err;
    std::vector<time_t> left = NotBeforesInMy();
    std::sort(left.begin(), left.end());
    std::sort(staying.begin(), staying.end());
    EXPECT_EQ(left, staying);
    // What stays is what the warning did not call ended.
    int classes = 0;
    std::string expiring, expired;
    ASSERT_EQ(GetExpireTarvoCerts(nullptr, &classes, &expiring, &expired), 0);
    EXPECT_EQ(expired, "");
}

}  // namespace
