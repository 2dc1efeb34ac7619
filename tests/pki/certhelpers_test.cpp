// Certificate helpers over certificates the test makes: contexts from DER and Base64, serials and
// thumbprints as text, name attributes by their decoded type, usages, the issuer and root through the
// chain engine, and the chain status text.
#include "support/test_pki.h"  // first: OpenSSL's headers before crypt32's macros

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "common/Base64.h"
#include "common/Encoding.h"
#include "common/LocalFree.h"
#include "pki/Certhelpers.h"

namespace {

namespace pki = ulko::test::pki;
// Both encodings, as the store-add call below takes them.
constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

std::string Take(char* text) {
    TLocalFree<char> owner(text);
    return text ? std::string(text) : std::string("<none>");
}

std::string Base64Lines(const std::string& der) {
    // The false flag yields Base64 broken into CRLF lines, which the test below asserts before
    // relying on it.
    char* text = base64_encode(reinterpret_cast<const BYTE*>(der.data()), static_cast<unsigned>(der.size()), false, nullptr);
    std::string out = text;
    LocalFree(text);
    return out;
}

// Members are initialised in declaration order: key first, then cert signed with it, then der
// encoded from cert. Reordering the fields would build cert from an empty key.
struct Made {
    pki::Key key = pki::NewKey();
    pki::Cert cert;
    std::string der;
    explicit Made(pki::Plan plan) : cert(pki::MakeCert(plan, key.get())), der(pki::Der(cert.get())) {}
};

TEST(GetCertContext, DerAndBase64GiveTheSameCertificate) {
    pki::Plan plan;
    plan.cn = "Context";
    Made made(plan);
    std::string text = Base64Lines(made.der);
    // The second row tests line breaks only if the encoder produced at least one.
    ASSERT_NE(text.find("\r\n"), std::string::npos);
    std::string broken = text;
    // Offset 10 falls inside the first line, and '*' is not a Base64 character, so decoding must
    // fail rather than skip it.
    broken[10] = '*';
    struct Row {
        const char* what;
        std::string data;
        const char* error;  // the text's start, nullptr when it must work
    } rows[] = {
        {"DER", made.der, nullptr},
        {"Base64 with line breaks", text, nullptr},
        {"Base64 with a stray character", broken, "GetCertContext. Ошибка перекодировки из BASE64."},
        {"truncated DER", made.der.substr(0, made.der.size() / 2), "GetCertContext. Ошибка создания файла сертификата."},
        {"garbage text", "not a certificate", "GetCertContext. Ошибка"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string err;
        PCCERT_CONTEXT cert = GetCertContext(reinterpret_cast<const BYTE*>(row.data.data()),
                                             static_cast<DWORD>(row.data.size()), &err);
        if (!row.error) {
            ASSERT_NE(cert, nullptr) << err;
            // The decoded certificate's encoded bytes must equal the original DER, so the Base64
            // rows prove a byte-exact round trip.
            EXPECT_EQ(std::string(reinterpret_cast<char*>(cert->pbCertEncoded), cert->cbCertEncoded), made.der);
            CertFreeCertificateContext(cert);
        } else {
            EXPECT_EQ(cert, nullptr);
            // Messages are compared in code page 1251 and only by their start.
            EXPECT_EQ(err.rfind(Cp1251(row.error), 0), 0u) << err;
        }
    }
}

// Spaced output groups two bytes (four hex digits) from the most significant end, and the last
// group may be short. For example, 0x7F12345678 gives "7F12 3456 78". Every top byte here is below
// 0x80, so DER adds no leading zero byte and the hex equals the value.
TEST(GetCertSerialHex, GroupsOfTwoBytesFromTheMostSignificantEnd) {
    struct Row {
        long serial;
        const char* plain;
        const char* spaced;
    } rows[] = {
        {0x05, "05", "05"},
        {0x0A0B0C, "0A0B0C", "0A0B 0C"},
        {0x1122AABB, "1122AABB", "1122 AABB"},
        {0x7F12345678L, "7F12345678", "7F12 3456 78"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.plain);
        pki::Plan plan;
        plan.cn = "Serial";
        plan.serial = row.serial;
        Made made(plan);
        PCCERT_CONTEXT cert = pki::Context(made.der);
        EXPECT_EQ(Take(GetCertSerialHex(cert, SerialSpacing::Plain)), row.plain);
        EXPECT_EQ(Take(GetCertSerialHex(cert, SerialSpacing::Spaced)), row.spaced);
        CertFreeCertificateContext(cert);
    }
}

TEST(GetCertThumbprintHex, IsOpensslsSha1InUpperCase) {
    pki::Plan plan;
    plan.cn = "Thumb";
    Made made(plan);
    unsigned char md[20];
    unsigned int n = 0;
    // SHA-1 over the DER gives 20 bytes, and n receives that length. Each byte is printed as two
    // uppercase hex digits.
    X509_digest(made.cert.get(), EVP_sha1(), md, &n);
    std::string expected;
    char hex[3];
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(hex, sizeof hex, "%02X", md[i]);
        expected += hex;
    }
    PCCERT_CONTEXT cert = pki::Context(made.der);
    std::string err;
    EXPECT_EQ(Take(GetCertThumbprintHex(cert, &err)), expected) << err;
    CertFreeCertificateContext(cert);
}

// The value's type decides: the Unicode types are converted, the 8-bit ones stand as they are, so a
// one-character BMP value and a value starting with a sign outside the Latin and Cyrillic rows come
// out right too.
TEST(GetNameAttrByOID, DecidesByTheDecodedType) {
    struct Row {
        const char* what;
        int type;
        std::string value;  // as OpenSSL is given it (UTF-8 for the Unicode types)
        const char* expected;  // UTF-8 of the expected 1251 text
    } rows[] = {
        {"printable", V_ASN1_PRINTABLESTRING, "4711", "4711"},
        {"BMP Cyrillic", V_ASN1_BMPSTRING, "Иванов", "Иванов"},
        {"BMP one digit", V_ASN1_BMPSTRING, "7", "7"},
        {"UTF-8 one letter", V_ASN1_UTF8STRING, "Я", "Я"},
        {"UTF-8 numero sign first", V_ASN1_UTF8STRING, "№ 5", "№ 5"},
        {"universal", V_ASN1_UNIVERSALSTRING, "Ёж", "Ёж"},
        {"IA5", V_ASN1_IA5STRING, "a@b.ru", "a@b.ru"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        pki::Plan plan;
        plan.cn = "Names";
        // One unstructuredName attribute is stored with the row's ASN.1 string type.
        plan.names = {{szOID_RSA_unstructName, row.value}};
        plan.nameType = row.type;
        pki::Key key = pki::NewKey();
        pki::Cert cert = pki::MakeCert(plan, key.get());
        PCCERT_CONTEXT context = pki::Context(pki::Der(cert.get()));
        ASSERT_NE(context, nullptr);
        // The expected text is in code page 1251, whatever ASN.1 string type the value was stored
        // as.
        EXPECT_EQ(GetNameAttrByOID(context, szOID_RSA_unstructName, kSubjectName), Cp1251(row.expected));
        // An attribute that is not in the name gives an empty string, not an error.
        EXPECT_EQ(GetNameAttrByOID(context, szOID_TITLE, kSubjectName), "") << "absent attribute";
        EXPECT_EQ(GetNameAttrByOID(context, szOID_RSA_unstructName, 3), "") << "no such name";
        // Built without an issuer, the certificate names itself as issuer, so the issuer's CN is
        // the plan's "Names".
        EXPECT_EQ(GetNameAttrByOID(context, szOID_COMMON_NAME, kIssuerName), "Names");
        CertFreeCertificateContext(context);
    }
}

// A usage matches when the given OID is a prefix of an EKU entry, such as "1.2.643.3.37" against
// "1.2.643.3.37.2.1.1.2", or when it equals the entry. A certificate with no EKU never matches.
TEST(CertHasUsage, PrefixOfAnEnhancedKeyUsage) {
    pki::Plan with;
    with.cn = "Usage";
    with.eku = "1.3.6.1.5.5.7.3.2,1.2.643.3.37.2.1.1.2";
    pki::Plan without;
    without.cn = "No usage";
    Made a(with), b(without);
    PCCERT_CONTEXT usage = pki::Context(a.der), none = pki::Context(b.der);
    EXPECT_TRUE(CertHasUsage(usage, "1.2.643.3.37"));
    EXPECT_TRUE(CertHasUsage(usage, "1.3.6.1.5.5.7.3.2"));
    EXPECT_FALSE(CertHasUsage(usage, "1.2.643.3.38"));
    EXPECT_FALSE(CertHasUsage(none, "1.2.643.3.37"));
    CertFreeCertificateContext(usage);
    CertFreeCertificateContext(none);
}

class Installed : public ::testing::Test {
protected:
    void SetUp() override {
        // Consenting to every root lets Add put the test root into the Root store without a
        // prompt.
        platform::SetRootStoreConsent([](PCCERT_CONTEXT) { return true; });
        pki::Plan rootSpec;
        rootSpec.cn = "Helper root";
        rootSpec.ca = true;
        root = pki::MakeCert(rootSpec, rootKey.get());
        pki::Plan caSpec = rootSpec;
        caSpec.cn = "Helper CA";
        // The CA is signed by the root's key, so the chain runs end, CA, root.
        ca = pki::MakeCert(caSpec, caKey.get(), root.get(), rootKey.get());
        Add("Root", pki::Der(root.get()));
        Add("CA", pki::Der(ca.get()));
    }
    static void Add(const char* name, const std::string& der) {
        HCERTSTORE store = CertOpenSystemStoreA(0, name);
        // With CERT_STORE_ADD_USE_EXISTING, a certificate already present from an earlier SetUp
        // does not make the add fail.
        ASSERT_TRUE(CertAddEncodedCertificateToStore(store, kEnc, reinterpret_cast<const BYTE*>(der.data()),
                                                     static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING, nullptr));
        CertCloseStore(store, 0);
    }
    pki::Key rootKey = pki::NewKey(), caKey = pki::NewKey(), endKey = pki::NewKey();
    pki::Cert root, ca;
};

TEST_F(Installed, IssuerAndRootThroughTheChain) {
    pki::Plan plan;
    plan.cn = "End";
    PCCERT_CONTEXT end = pki::Context(pki::Der(pki::MakeCert(plan, endKey.get(), ca.get(), caKey.get()).get()));
    std::string err;
    // The Issuer kind returns the direct issuer from the chain, here the intermediate CA.
    EXPECT_EQ(Take(GetCertCommonName(MyGetCertIssuer(end, IssuerKind::Issuer, &err))), "Helper CA");
    PCCERT_CONTEXT top = MyGetCertIssuer(end, IssuerKind::Root, &err);
    ASSERT_NE(top, nullptr) << err;
    EXPECT_EQ(Take(GetCertCommonName(top)), "Helper root");
    CertFreeCertificateContext(top);
    CertFreeCertificateContext(end);

    pki::Plan alone;
    alone.cn = "Alone";
    PCCERT_CONTEXT self = pki::Context(pki::Der(pki::MakeCert(alone, endKey.get()).get()));
    // A self-signed certificate that is in no store has no issuer to find. The call fails, and
    // with a null err it still just returns null.
    EXPECT_EQ(MyGetCertIssuer(self, IssuerKind::Issuer, &err), nullptr);
    EXPECT_EQ(err.rfind(Cp1251("MyGetCertIssuer. Не удается найти сертификат издателя.  Попробуйте"), 0), 0u) << err;
    EXPECT_EQ(MyGetCertIssuer(self, IssuerKind::Issuer, nullptr), nullptr);
    CertFreeCertificateContext(self);
}

TEST_F(Installed, ExpiredWithAnUntrustedRootListsBothInOrder) {
    pki::Key otherKey = pki::NewKey();
    pki::Plan plan;
    plan.cn = "Expired";
    plan.notBefore = std::time(nullptr) - 400 * pki::kDay;
    plan.notAfter = std::time(nullptr) - 10 * pki::kDay;
    PCCERT_CONTEXT cert = pki::Context(pki::Der(pki::MakeCert(plan, otherKey.get()).get()));
    std::string err;
    // 0x21 combines 0x1 (not time valid) and 0x20 (untrusted root). The text lists one line per
    // bit, in that order.
    EXPECT_EQ(VerifyCertChain(cert, nullptr, 0, &err), 0x21);
    EXPECT_EQ(err, Cp1251("Сертификат или издатель в цепочке (Status: 21):\r\n- Просрочен.\r\n- Нет доверия к "
                          "корневому сертификату."));
    CertFreeCertificateContext(cert);

    pki::Plan valid;
    valid.cn = "Valid";
    cert = pki::Context(pki::Der(pki::MakeCert(valid, endKey.get(), ca.get(), caKey.get()).get()));
    err = "untouched";
    // A valid chain returns 0 and leaves err untouched.
    EXPECT_EQ(VerifyCertChain(cert, nullptr, 0, &err), 0);
    EXPECT_EQ(err, "untouched");
    SYSTEMTIME later{};
    FILETIME ft = pki::FileTimeOf(std::time(nullptr) + 800 * pki::kDay);
    FileTimeToSystemTime(&ft, &later);
    // Verifying at a time 800 days ahead leaves only the time bit set, because the chain itself
    // still builds to the trusted root.
    EXPECT_EQ(VerifyCertChain(cert, &later, 0, &err), 0x1) << "checked at a time past its end";
    CertFreeCertificateContext(cert);
}

TEST(ChainStatusText, LinesInTheTablesOrder) {
    EXPECT_EQ(ChainStatusText(0), "");
    // The revocation line comes before the partial-chain line although its bit (0x1000000) is
    // higher than 0x10000. The order follows the table, not the bit value.
    EXPECT_EQ(ChainStatusText(0x1010000), Cp1251("Сертификат или издатель в цепочке (Status: 1010000):\r\n- Revocation "
                                                 "status is either off-line or stale.\r\n- CERT_TRUST_IS_PARTIAL_CHAIN."));
    // A bit with no table entry adds nothing, so only the header remains.
    EXPECT_EQ(ChainStatusText(0x4000000), Cp1251("Сертификат или издатель в цепочке (Status: 4000000):"))
        << "bits without a line add none";
}

}  // namespace
