// Certificate look-ups: names as text with Windows's size protocol, extensions, name attributes,
// enhanced key usages and the OID table.
#include <cstring>

#include "platform/store_support.h"
#include "support/test_root.h"

namespace ulko::test {
namespace {

class CertName : public ::testing::Test {
protected:
    TempRoot root_;
};

// Each row's narrow text is checked three ways: a size query, a full buffer and a three-byte
// buffer. The wide call must return the same count.
TEST_F(CertName, NamesAsTextWithSizeQueryAndTruncation) {
    CertSpec plan;
    // The common name is stored as a UTF-8 string. The expected narrow text below is the same name
    // in cp1251, because the A call gives ANSI text.
    plan.cn = "Иванов Иван";  // UTF-8String in the certificate
    plan.issuerCn = "УЦ1 АО \"КАВРА\"";
    PCCERT_CONTEXT c = ContextOf(MakeCert(plan));
    const std::string cn = "\xC8\xE2\xE0\xED\xEE\xE2 \xC8\xE2\xE0\xED";  // cp1251
    const std::string issuer = "\xD3\xD6" "1 \xC0\xCE \"\xCA\xC0\xC2\xD0\xC0\"";
    // The oid field is passed as the type parameter only for CERT_NAME_ATTR_TYPE; the display
    // types take null. The organization row expects "", so its size is 1.
    struct Row {
        DWORD type;
        DWORD flags;
        const char* oid;
        std::string expected;
    } rows[] = {
        {CERT_NAME_ATTR_TYPE, 0, szOID_COMMON_NAME, cn},
        {CERT_NAME_ATTR_TYPE, CERT_NAME_ISSUER_FLAG, szOID_COMMON_NAME, issuer},
        {CERT_NAME_ATTR_TYPE, 0, szOID_COUNTRY_NAME, "RU"},
        {CERT_NAME_ATTR_TYPE, 0, szOID_ORGANIZATION_NAME, ""},
        {CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, cn},
        {CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG, nullptr, issuer},
        {CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr, cn},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.type) + " " + (row.oid ? row.oid : "-") + " " + std::to_string(row.flags));
        void* para = const_cast<char*>(row.oid);
        // With a null buffer and size 0, the call returns the needed size counting the terminator.
        // For example, "RU" gives 3.
        DWORD size = CertGetNameStringA(c, row.type, row.flags, para, nullptr, 0);
        EXPECT_EQ(size, row.expected.size() + 1);
        char buffer[128];
        // The buffer is filled with 'x' first, so a result without a terminator would show up as
        // trailing x's in std::string(buffer).
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(CertGetNameStringA(c, row.type, row.flags, para, buffer, sizeof buffer), size);
        EXPECT_EQ(std::string(buffer), row.expected);
        // A short buffer gets the text cut and terminated, the count of what it holds.
        std::memset(buffer, 'x', sizeof buffer);
        // A three-byte buffer holds at most two characters plus the terminator. The count is
        // therefore min(3, size): 3 for "RU" or a longer name, and 1 for the empty organization
        // row.
        EXPECT_EQ(CertGetNameStringA(c, row.type, row.flags, para, buffer, 3), std::min<DWORD>(3, size));
        EXPECT_EQ(std::string(buffer), row.expected.substr(0, 2));
        WCHAR wide[128];
        // The wide count equals the narrow count because the expected narrow texts use one byte
        // per character.
        EXPECT_EQ(CertGetNameStringW(c, row.type, row.flags, para, wide, 128), size);
    }
    CertFreeCertificateContext(c);
    // A subject without a common name: the attribute read gives "", as Windows's 1.
    plan.cn = "";
    c = ContextOf(MakeCert(plan));
    // The buffer starts as "x", so the empty result must really overwrite it.
    char buffer[128] = "x";
    EXPECT_EQ(CertGetNameStringA(c, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME), buffer, 128), 1u);
    EXPECT_STREQ(buffer, "");
    // With no common name, the simple display name comes from the country attribute: "RU" plus its
    // terminator gives 3.
    EXPECT_EQ(CertGetNameStringA(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, buffer, 128), 3u);
    EXPECT_STREQ(buffer, "RU");
    CertFreeCertificateContext(c);
}

// A UniversalString common name comes out as well-formed UTF-16, or, holding no Unicode, not at all: the
// name then cannot be decoded, as CryptDecodeObjectEx refuses it.
TEST_F(CertName, UniversalStringNamesGiveWellFormedTextOnly) {
    // The content needs the length-taking std::string constructor because it holds embedded zero
    // bytes. Four bytes make one character. A row with empty text expects the name to be refused
    // entirely.
    struct Row {
        const char* what;
        std::string content;  // of the UniversalString, big-endian characters
        std::u16string text;
    } rows[] = {
            {"beyond the basic plane", std::string("\0\1\0\x41\0\0\4\x2f", 8), u"\U00010041\u042f"},
            {"above U+10FFFF", std::string("\0\x11\0\x41", 4), u""},
            {"a low surrogate", std::string("\0\0\xdc\x41", 4), u""},
            {"a high surrogate", std::string("\0\0\xd8\0\0\0\0\x41", 8), u""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        CertSpec plan;
        // The plain common name is cleared, so the UniversalString attribute is the only common
        // name in the subject.
        plan.cn = "";
        plan.universalCn = row.content;
        PCCERT_CONTEXT c = ContextOf(MakeCert(plan));
        ASSERT_NE(nullptr, c);
        // The attribute read and the simple display read must agree on every row.
        for (DWORD type : {DWORD{CERT_NAME_ATTR_TYPE}, DWORD{CERT_NAME_SIMPLE_DISPLAY_TYPE}}) {
            WCHAR wide[64];
            // The 0x55 fill exposes any unit the call does not write.
            std::memset(wide, 0x55, sizeof wide);
            const DWORD n = CertGetNameStringW(c, type, 0, const_cast<char*>(szOID_COMMON_NAME), wide, 64);
            // n counts the terminator. The first row's text is a surrogate pair plus one unit, so
            // n is 4. Refused rows give only the terminator, so n is 1.
            EXPECT_EQ(row.text.size() + 1, n) << type;
            // The n ? n - 1 : 0 guard keeps a zero return from building a string with a negative
            // length.
            EXPECT_EQ(row.text, std::u16string(reinterpret_cast<const char16_t*>(wide), n ? n - 1 : 0)) << type;
        }
        DWORD size = 0;
        // The sentinel shows whether a successful decode leaves the last error untouched.
        SetLastError(0xdeadbeef);
        // This is a size query only: the output pointer is null and the decode works on the
        // subject's encoding.
        const BOOL decoded = CryptDecodeObjectEx(X509_ASN_ENCODING, X509_NAME, c->pCertInfo->Subject.pbData,
                                                 c->pCertInfo->Subject.cbData, 0, nullptr, nullptr, &size);
        EXPECT_EQ(!row.text.empty(), decoded != FALSE);
        // Refused names fail with CRYPT_E_ASN1_CORRUPT; well-formed ones keep the sentinel.
        EXPECT_EQ(row.text.empty() ? static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT) : 0xdeadbeef, GetLastError());
        CertFreeCertificateContext(c);
    }
}

TEST_F(CertName, ExtensionsAttributesAndUsages) {
    CertSpec plan;
    // The order of the two usages is checked at the end of this test.
    plan.usages = {"1.2.643.3.37.2.1.1.2", szOID_PKIX_KP_CLIENT_AUTH};
    PCCERT_CONTEXT c = ContextOf(MakeCert(plan));
    const CERT_INFO* info = c->pCertInfo;
    PCERT_EXTENSION ext = CertFindExtension(szOID_ENHANCED_KEY_USAGE, info->cExtension, info->rgExtension);
    ASSERT_NE(ext, nullptr);
    SetLastError(kSentinel);
    // Looking up an extension the certificate lacks gives null and sets CRYPT_E_NOT_FOUND.
    EXPECT_EQ(CertFindExtension("2.5.29.31", info->cExtension, info->rgExtension), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NOT_FOUND));

    DWORD size = 0;
    ASSERT_TRUE(CertGetEnhancedKeyUsage(c, 0, nullptr, &size));
    std::vector<BYTE> block(size);
    auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(block.data());
    // A size one byte short of the queried one must fail with ERROR_MORE_DATA.
    DWORD shortSize = size - 1;
    SetLastError(kSentinel);
    EXPECT_FALSE(CertGetEnhancedKeyUsage(c, 0, usage, &shortSize));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    ASSERT_TRUE(CertGetEnhancedKeyUsage(c, 0, usage, &size));
    ASSERT_EQ(usage->cUsageIdentifier, 2u);
    EXPECT_STREQ(usage->rgpszUsageIdentifier[0], "1.2.643.3.37.2.1.1.2");
    EXPECT_STREQ(usage->rgpszUsageIdentifier[1], szOID_PKIX_KP_CLIENT_AUTH);
    CertFreeCertificateContext(c);

    // No extension: the property stands in; neither gives no usages with CRYPT_E_NOT_FOUND.
    c = ContextOf(MakeCert(CertSpec{}));
    // cUsageIdentifier starts at 7, so the call must reset it to 0 rather than leave it alone.
    CERT_ENHKEY_USAGE none{7, nullptr};
    size = sizeof none;
    SetLastError(kSentinel);
    // A certificate with neither the extension nor the property succeeds with zero usages. It
    // reports this through CRYPT_E_NOT_FOUND.
    EXPECT_TRUE(CertGetEnhancedKeyUsage(c, 0, &none, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    EXPECT_EQ(none.cUsageIdentifier, 0u);
    // The extension value is taken from a second certificate built from plan and stored as c's
    // property. withExt is freed only after the property has been set and read back.
    PCCERT_CONTEXT withExt = ContextOf(MakeCert(plan));
    ext = CertFindExtension(szOID_ENHANCED_KEY_USAGE, withExt->pCertInfo->cExtension, withExt->pCertInfo->rgExtension);
    CRYPT_DATA_BLOB prop{ext->Value.cbData, ext->Value.pbData};
    ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_ENHKEY_USAGE_PROP_ID, 0, &prop));
    // size is reset because the previous call overwrote it with the size it used.
    size = static_cast<DWORD>(block.size());
    ASSERT_TRUE(CertGetEnhancedKeyUsage(c, 0, usage, &size));
    EXPECT_EQ(usage->cUsageIdentifier, 2u);
    size = static_cast<DWORD>(block.size());
    SetLastError(kSentinel);
    // With the extension-only flag the property is ignored. c has no extension, so no usages come
    // back.
    EXPECT_TRUE(CertGetEnhancedKeyUsage(c, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, usage, &size));
    EXPECT_EQ(usage->cUsageIdentifier, 0u);
    CertFreeCertificateContext(withExt);

    // The name decoded without copying: attributes found by OID, in order.
    DWORD nameSize = 0;
    CERT_NAME_INFO* name = nullptr;
    // The allocating decode is freed with LocalFree below. With NOCOPY the values may point into
    // c's subject encoding, so c is freed only after that.
    ASSERT_TRUE(CryptDecodeObjectEx(X509_ASN_ENCODING, X509_NAME, c->pCertInfo->Subject.pbData,
                                    c->pCertInfo->Subject.cbData, CRYPT_DECODE_ALLOC_FLAG | CRYPT_DECODE_NOCOPY_FLAG,
                                    nullptr, &name, &nameSize));
    PCERT_RDN_ATTR cn = CertFindRDNAttr(szOID_COMMON_NAME, name);
    ASSERT_NE(cn, nullptr);
    EXPECT_EQ(cn->dwValueType, static_cast<DWORD>(CERT_RDN_UTF8_STRING));
    // The UTF-8 attribute value is expected as UTF-16 text, so cbData / 2 gives its unit count.
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(cn->Value.pbData), cn->Value.cbData / 2), u"Test");
    SetLastError(kSentinel);
    EXPECT_EQ(CertFindRDNAttr(szOID_TITLE, name), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    LocalFree(name);
    CertFreeCertificateContext(c);
}

TEST_F(CertName, OidTableAnswersByOidNameAndAlgorithm) {
    // The ALG_ID that CertOIDToAlgId gives for one OID, looked up in the hash group, must answer
    // with a different OID.
    ALG_ID hash = CertOIDToAlgId("1.2.643.7.1.1.3.2");
    PCCRYPT_OID_INFO info = CryptFindOIDInfo(CRYPT_OID_INFO_ALGID_KEY, &hash, CRYPT_HASH_ALG_OID_GROUP_ID);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->pszOID, "1.2.643.7.1.1.2.2");
    hash = CertOIDToAlgId("1.2.643.2.2.3");
    info = CryptFindOIDInfo(CRYPT_OID_INFO_ALGID_KEY, &hash, CRYPT_HASH_ALG_OID_GROUP_ID);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->pszOID, "1.2.643.2.2.9");
    info = CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, const_cast<char*>(szOID_COMMON_NAME), 0);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(std::u16string(info->pwszName), u"CN");
    EXPECT_EQ(info->dwGroupId, static_cast<DWORD>(CRYPT_RDN_ATTR_OID_GROUP_ID));
    // The lookup by the wide name "CN" returns the very entry found by OID: both keys reach the
    // same record.
    EXPECT_EQ(CryptFindOIDInfo(CRYPT_OID_INFO_NAME_KEY, const_cast<char16_t*>(u"CN"), CRYPT_RDN_ATTR_OID_GROUP_ID), info);
    ALG_ID unknown = 0x1234;
    // An unknown ALG_ID gives null even with group 0, which places no group limit on the search.
    EXPECT_EQ(CryptFindOIDInfo(CRYPT_OID_INFO_ALGID_KEY, &unknown, 0), nullptr);
    // The group filter applies to OID lookups too: the common-name OID is not in the hash group.
    EXPECT_EQ(CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, const_cast<char*>(szOID_COMMON_NAME),
                               CRYPT_HASH_ALG_OID_GROUP_ID),
              nullptr);
}

}  // namespace
}  // namespace ulko::test
