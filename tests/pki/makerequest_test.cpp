// Certificate requests made on test tokens: their bytes, OpenSSL's verification, the emulated CA's
// certificate for them, and what a failed attempt leaves on the token.
// Russian literals are UTF-8 here (u"" for the record's fields) and reach the code through Cp1251.
#include <httplib.h>
#include <openssl/x509.h>
// The resolver's headers that httplib pulls in name a DELETE of their own; the access right wins here.
#undef DELETE

#include "pki/Makerequest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/Base64.h"
#include "common/Encoding.h"
#include "common/Urlencode.h"
#include "crypt/der.h"
#include "platform/crypt_support.h"
#include "platform/win32.h"
#include "support/ca_server.h"
#include "support/debug_lines.h"

namespace {

namespace tk = platform::token;
namespace der = platform::der;
using Bytes = std::vector<BYTE>;

// The token is made with this PIN, and ExpectPinNowhere searches for it afterwards.
const char kTokenPin[] = "73915824";
// This is the provider name the debug lines must show for type 80.
const char kProvider80[] = "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";

// Reads pairs of hex digits and skips single spaces, so "0418 0432" gives four bytes. A trailing
// lone character is ignored, because the loop needs two characters left to run.
Bytes Hex(const char* text) {
    Bytes out;
    for (const char* p = text; p[0] && p[1];) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        out.push_back(static_cast<BYTE>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

// The request's parts as DER elements.
struct Request {
    // Parse reads every element out of this copy and not out of its argument.
    Bytes whole;
    der::Element info, version, subject, publicKey, attributes, algorithm;
};

::testing::AssertionResult Parse(const Bytes& bytes, Request* r) {
    // The copy comes first so that the readers below work on r's own bytes.
    r->whole = bytes;
    HRESULT e = 0;
    der::Element outer;
    if (!der::ReadOne(r->whole, der::kSequence, &outer, &e)) return ::testing::AssertionFailure() << "no SEQUENCE";
    // The outer SEQUENCE must cover every byte, so any data after the request fails the parse.
    if (outer.whole.size() != r->whole.size()) return ::testing::AssertionFailure() << "bytes after the request";
    der::Reader top(outer.content);
    der::Element signature;
    // The top level must be exactly the info, the algorithm and a BIT STRING signature. The
    // signature is read only to check the shape and is not kept.
    if (!top.Expect(der::kSequence, &r->info, &e) || !top.Expect(der::kSequence, &r->algorithm, &e) ||
        !top.Expect(der::kBitString, &signature, &e) || !top.AtEnd())
        return ::testing::AssertionFailure() << "not info, algorithm, signature";
    der::Reader info(r->info.content);
    // The [0] attributes are required here, so a request without them fails Parse.
    if (!info.Expect(der::kInteger, &r->version, &e) || !info.Expect(der::kSequence, &r->subject, &e) ||
        !info.Expect(der::kSequence, &r->publicKey, &e) || !info.Expect(der::kContext0, &r->attributes, &e) ||
        !info.AtEnd())
        return ::testing::AssertionFailure() << "not version, subject, key, attributes";
    return ::testing::AssertionSuccess();
}

// Splits a content into consecutive elements. It stops at the end or at the first element Next
// cannot read and returns what it had so far, so callers check the count.
std::vector<der::Element> Children(der::View content) {
    std::vector<der::Element> out;
    der::Reader reader(content);
    der::Element e;
    HRESULT error = 0;
    while (!reader.AtEnd() && reader.Next(&e, &error)) out.push_back(e);
    return out;
}

// Copies a view into Bytes so it can be compared with what Hex returns.
Bytes Of(der::View view) { return Bytes(view.begin(), view.end()); }

// A content that is not an OID records a test failure and returns whatever text holds.
std::string OidOf(const der::Element& e) {
    std::string text;
    EXPECT_TRUE(der::OidText(e.content, &text));
    return text;
}

const char* kUsages[] = {"1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.4", "1.2.643.2.2.34.6"};

// CERT_ENHKEY_USAGE takes non-const strings, hence the const_cast. The count 3 must match kUsages,
// and the static array outlives every call that uses it.
CERT_ENHKEY_USAGE Usages() { return {3, const_cast<LPSTR*>(kUsages)}; }

// The fields the wizard confirms, and the registration numbers.
void FillWizardRecord(CERT_PARAM* param) {
    param->SetValue(u"O", u"ОАО Дорога");
    param->SetValue(u"OU", u"Служба 1");
    param->SetValue(u"CN", u"Иванов Иван Иванович");
    param->SetValue(u"UN", u"4711");
    param->SetValue(u"T", u"Инженер");
    param->SetValue(u"E", u"ivanov@rzd.example");
    param->SetValue(u"L", u"Москва");
    param->SetValue(u"S", u"77 г. Москва");
    param->SetValue(u"INN", u"770123456789");
    param->SetValue(u"SNILS", u"12345678901");
}

// One call's outputs, freed with it.
struct Made {
    // Each field is released in the destructor only when it is set, so a call that fails early
    // leaves nothing to free.
    HCRYPTPROV prov = 0;
    ByteBlob request{0, nullptr};
    // This is in/out. A test may fill it with a LocalAlloc'd container name before Make so the
    // call reopens that container.
    char* name = nullptr;
    std::string err;
    bool ok = false;
    Made() = default;
    // Copying is deleted because two copies would free the same context and buffers twice.
    Made(const Made&) = delete;
    Made& operator=(const Made&) = delete;
    ~Made() {
        if (prov) CryptReleaseContext(prov, 0);
        if (request.pbData) LocalFree(request.pbData);
        if (name) LocalFree(name);
    }
    // When nothing was returned this gives an empty vector from the null, zero-length blob.
    Bytes Der() const { return Bytes(request.pbData, request.pbData + request.cbData); }
};

class MakeRequest : public ulko::test::CspTest {
protected:
    void SetUp() override {
        CspTest::SetUp();
        // Each test gets a freshly made token with the known PIN, so container counts start at
        // zero.
        token_ = ulko::test::MakeTestToken("aks", "0A11", kTokenPin);
        // Capture starts after the token is made, so only the lines of the test body are seen.
        lines_ = std::make_unique<ulko::test::DebugLines>();
    }
    void TearDown() override {
        // The captured lines are released before the base fixture tears down.
        lines_.reset();
        CspTest::TearDown();
    }

    // Gives the reader path as a C string, for example reader R gives \\.\R\, which
    // CryptMakeCertReq uses as the container name's prefix.
    std::string Prefix() const { return "\\\\.\\" + token_.reader + "\\"; }

    // The prefix and the provider name default to this fixture's token and to the configured name
    // for provType. The key spec is always AT_KEYEXCHANGE, and m->ok takes the call's result.
    void Make(Made* m, CERT_PARAM& param, const char* pin, DWORD provType = 80, const char* prefix = nullptr,
              const char* provider = nullptr) {
        CERT_ENHKEY_USAGE usage = Usages();
        std::string ownPrefix = Prefix();
        m->ok = CryptMakeCertReq(&m->prov, &param, &m->request, &usage, pin, &m->name, prefix ? prefix : ownPrefix.c_str(),
                                 provider ? provider : ProviderName(provType).c_str(), provType, AT_KEYEXCHANGE, &m->err);
    }

    // Reads the provider name from the setting csp.name.<type>, for example csp.name.80.
    static std::string ProviderName(DWORD type) { return platform::Setting("csp.name." + std::to_string(type)); }

    // A nonzero status from the listing is recorded as a test failure, and the names read so far
    // are still returned.
    std::vector<std::string> Containers() const {
        std::vector<std::string> names;
        EXPECT_EQ(tk::ListContainers(token_.serial, &names), 0u);
        return names;
    }

    std::vector<std::string> Lines() { return lines_->Lines(); }

    // No debug line and no file of the token holds the PIN.
    void ExpectPinNowhere(const char* pin) {
        // Scans every captured debug line and every regular file under the token's directory, byte
        // for byte, for the PIN as plain text.
        for (const std::string& line : Lines()) EXPECT_EQ(line.find(pin), std::string::npos) << line;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(tk::TokenDir(token_.serial))) {
            if (!entry.is_regular_file()) continue;
            std::string bytes = ulko::test::ReadFile(entry.path().string());
            EXPECT_EQ(bytes.find(pin), std::string::npos) << entry.path();
        }
    }

    tk::TokenInfo token_;
    std::unique_ptr<ulko::test::DebugLines> lines_;
};

// The token's public key of the container as a certificate carries it (DER SubjectPublicKeyInfo).
Bytes TokenPublicKey(const std::string& container, DWORD type) {
    // Opens the existing container by name; Acquire is given no PIN here.
    HCRYPTPROV prov = ulko::test::Acquire(container, type);
    DWORD size = 0;
    // This is the usual two-call pattern: the first call gives the size in bytes, the second fills
    // the block. The block holds the CERT_PUBLIC_KEY_INFO together with the data its pointers
    // refer to.
    EXPECT_TRUE(CryptExportPublicKeyInfo(prov, AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, &size));
    std::vector<BYTE> block(size);
    auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block.data());
    EXPECT_TRUE(CryptExportPublicKeyInfo(prov, AT_KEYEXCHANGE, X509_ASN_ENCODING, info, &size));
    // The context can be released here because the encoding below reads only from block.
    CryptReleaseContext(prov, 0);
    DWORD length = 0;
    // The key is encoded to DER with the same size query, so it can be compared byte for byte with
    // the request's SubjectPublicKeyInfo.
    EXPECT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, info, nullptr, &length));
    Bytes out(length);
    EXPECT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, info, out.data(), &length));
    return out;
}

// Posts the request as the wizard's sending page does: Base64 without breaks, URL-encoded fields in
// the byte order of their names. The CA's reply, in code page 1251.
std::string PostRequest(const ulko::test::CaServer& server, const Bytes& request, const std::string& tsn) {
    std::string err;
    char* base64 = base64_encode(request.data(), static_cast<unsigned>(request.size()), true, &err);
    EXPECT_NE(base64, nullptr) << err;
    // A null result is guarded before copying. LocalFree on null is allowed, so the free needs no
    // check.
    std::string text = base64 ? base64 : "";
    LocalFree(base64);
    // tsn goes in unencoded, since callers pass short ASCII values such as T80.
    std::string body = "N=17&P_N=" + EncodeUrl(Cp1251("4510 123456")) + "&P_V=" + EncodeUrl(Cp1251("ОВД г. Москвы")) +
                       "&P_V_D=" + EncodeUrl("01.02.2010") + "&REQ=" + EncodeUrl(text) + "&TSN=" + tsn + "&UN=4711";
    httplib::Client cli("127.0.0.1", server.httpPort());
    auto res = cli.Post("/install/PutRequest2.asp", body, "application/x-www-form-urlencoded");
    // Without a reply this gives a fixed text, so the caller's OK check fails and prints it.
    return res ? res->body : "<no reply>";
}

Bytes CertificatePublicKey(const std::string& certDer) {
    const auto* p = reinterpret_cast<const unsigned char*>(certDer.data());
    // An unparsable certificate gives empty bytes, which cannot equal a real key.
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certDer.size()));
    if (!cert) return {};
    unsigned char* out = nullptr;
    int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &out);
    // i2d returns a negative length on failure, and that is mapped to an empty vector.
    Bytes bytes(out, out + (n > 0 ? n : 0));
    OPENSSL_free(out);
    X509_free(cert);
    return bytes;
}

// Writes the request to req<type>.der under folder and runs the openssl command line with its gost
// engine on it. Only a zero exit status counts, and the output is discarded.
bool OpensslVerifies(const std::string& folder, const Bytes& request, DWORD type) {
    std::string path = folder + "/req" + std::to_string(type) + ".der";
    ulko::test::WriteFile(path, std::string(request.begin(), request.end()));
    return std::system(("openssl req -engine gost -verify -noout -inform DER -in " + path + " >/dev/null 2>&1").c_str()) == 0;
}

// For each type the request's name, buffers and structure are checked, then the request is
// verified by OpenSSL. It must carry the token's own public key, and the emulated CA must issue a
// certificate for exactly these bytes with that same key.
TEST_F(MakeRequest, EachProviderTypeGivesARequestThatOpensslVerifiesAndTheCaIssues) {
    ulko::test::CaServer server;
    struct Row {
        DWORD type;
        const char* algorithm;  // the signature algorithm, without parameters
    } rows[] = {
        {75, "30 08 06 06 2A 85 03 02 02 03"},
        {80, "30 0A 06 08 2A 85 03 07 01 01 03 02"},
        {81, "30 0A 06 08 2A 85 03 07 01 01 03 03"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        CERT_PARAM param;
        FillWizardRecord(&param);
        Made m;
        Make(&m, param, kTokenPin, row.type);
        ASSERT_TRUE(m.ok) << m.err;
        ASSERT_NE(m.prov, 0u);
        ASSERT_NE(m.name, nullptr);
        std::string name = m.name;
        // The generated container name is 36 characters after the token's prefix.
        ASSERT_EQ(name.size(), Prefix().size() + 36) << name;
        EXPECT_EQ(name.substr(0, Prefix().size()), Prefix());
        // Both buffers come from LocalAlloc at their exact sizes, with the name's size including
        // its terminator.
        EXPECT_EQ(LocalSize(m.name), name.size() + 1);
        EXPECT_EQ(LocalSize(m.request.pbData), m.request.cbData);

        Request r;
        ASSERT_TRUE(Parse(m.Der(), &r));
        EXPECT_EQ(Of(r.version.whole), Hex("02 01 00"));
        EXPECT_EQ(Of(r.algorithm.whole), Hex(row.algorithm));
        EXPECT_TRUE(OpensslVerifies(root_.base(), m.Der(), row.type));

        Bytes tokenKey = TokenPublicKey(name, row.type);
        EXPECT_EQ(Of(r.publicKey.whole), tokenKey);
        // A different tsn per type lets server.Issued find each row's certificate among the three.
        std::string tsn = "T" + std::to_string(row.type);
        std::string reply = PostRequest(server, m.Der(), tsn);
        EXPECT_EQ(reply.substr(0, 2), "OK") << reply;
        auto issued = server.Issued(tsn);
        ASSERT_TRUE(issued);
        const Bytes request = m.Der();
        EXPECT_EQ(issued->requestDer, std::string(request.begin(), request.end()));
        EXPECT_EQ(CertificatePublicKey(issued->certDer), tokenKey);
    }
    // Each of the three successful rows leaves its container on the token.
    EXPECT_EQ(Containers().size(), 3u);
    ExpectPinNowhere(kTokenPin);
}

// Sixteen fields are set, and the expected list has seventeen RDNs: the sixteen plus the country.
// OU1 and OU2 must not appear at all. Each RDN must be a SET holding a single type-and-value pair,
// in exactly this order and with this string tag.
TEST_F(MakeRequest, SubjectRowsComeInTheirOrderWithTheirStringTypes) {
    CERT_PARAM param;
    FillWizardRecord(&param);
    param.SetValue(u"OGRN", u"1027700000000");
    param.SetValue(u"OGRNIP", u"304770000000000");
    param.SetValue(u"UPN", u"ivanov@rzd");
    param.SetValue(u"STREET", u"ул. Новая, 1");
    param.SetValue(u"G", u"Иван Иванович");
    param.SetValue(u"SN", u"Иванов");
    param.SetValue(u"OU1", u"не в имени");
    param.SetValue(u"OU2", u"и это");
    Made m;
    Make(&m, param, kTokenPin);
    ASSERT_TRUE(m.ok) << m.err;
    Request r;
    ASSERT_TRUE(Parse(m.Der(), &r));
    struct Rdn {
        const char* oid;
        BYTE tag;
    } expected[] = {
        {"1.2.643.100.3", der::kNumericString},    {"1.2.643.100.1", der::kNumericString},
        {"1.2.643.100.5", der::kNumericString},    {"1.2.643.3.131.1.1", der::kNumericString},
        {"1.3.6.1.4.1.311.20.2.3", der::kBmpString}, {"1.2.840.113549.1.9.1", der::kIa5String},
        {"2.5.4.6", der::kPrintableString},        {"2.5.4.8", der::kBmpString},
        {"2.5.4.7", der::kBmpString},              {"2.5.4.10", der::kBmpString},
        {"2.5.4.11", der::kBmpString},             {"2.5.4.3", der::kBmpString},
        {"1.2.840.113549.1.9.2", der::kBmpString}, {"2.5.4.9", der::kBmpString},
        {"2.5.4.12", der::kBmpString},             {"2.5.4.42", der::kBmpString},
        {"2.5.4.4", der::kBmpString},
    };
    std::vector<der::Element> rdns = Children(r.subject.content);
    ASSERT_EQ(rdns.size(), std::size(expected));
    for (std::size_t i = 0; i < rdns.size(); ++i) {
        SCOPED_TRACE(expected[i].oid);
        ASSERT_EQ(rdns[i].tag, der::kSet);
        std::vector<der::Element> attrs = Children(rdns[i].content);
        ASSERT_EQ(attrs.size(), 1u) << "one attribute per RDN";
        std::vector<der::Element> pair = Children(attrs[0].content);
        ASSERT_EQ(pair.size(), 2u);
        EXPECT_EQ(OidOf(pair[0]), expected[i].oid);
        EXPECT_EQ(pair[1].tag, expected[i].tag);
    }
    // The first RDN's value is compared with its full encoding, tag and length included.
    std::vector<der::Element> snils = Children(Children(rdns[0].content)[0].content);
    EXPECT_EQ(Of(snils[1].whole), Hex("12 0B 3132333435363738393031"));
    std::vector<der::Element> cn = Children(Children(rdns[11].content)[0].content);
    // "Иванов Иван Иванович" in UTF-16 big-endian.
    ASSERT_EQ(cn[1].content.size(), 40u);
    EXPECT_EQ(Bytes(cn[1].content.begin(), cn[1].content.begin() + 4), Hex("0418 0432"));
}

// With only CN given, the subject must be exactly the added country RDN followed by CN, as a BMP
// string of two characters.
TEST_F(MakeRequest, CountryAndCommonNameOnlyGiveTwoRdns) {
    CERT_PARAM param;
    param.SetValue(u"CN", u"Ян");
    Made m;
    Make(&m, param, kTokenPin);
    ASSERT_TRUE(m.ok) << m.err;
    Request r;
    ASSERT_TRUE(Parse(m.Der(), &r));
    EXPECT_EQ(Of(r.subject.whole), Hex("30 1C 31 0B 30 09 06 03 55 04 06 13 02 52 55"
                                       "31 0D 30 0B 06 03 55 04 03 1E 04 04 2F 04 3D"));
}

// The [0] set must hold exactly two attributes. The first is an OID followed by a SET wrapping the
// extensions SEQUENCE; the second is the version attribute.
TEST_F(MakeRequest, AttributesAreTheExtensionsThenTheWindowsVersion) {
    CERT_PARAM param;
    FillWizardRecord(&param);
    Made m;
    Make(&m, param, kTokenPin);
    ASSERT_TRUE(m.ok) << m.err;
    Request r;
    ASSERT_TRUE(Parse(m.Der(), &r));
    std::vector<der::Element> attrs = Children(r.attributes.content);
    ASSERT_EQ(attrs.size(), 2u);
    Bytes extensions = Hex(
        "30 53"
        "30 0E 06 03 55 1D 0F 01 01 FF 04 04 03 02 04 F0"
        "30 19 06 09 2A 86 48 86 F7 0D 01 09 0F 04 0C 30 0A 30 08 06 06 2A 85 03 02 02 15"
        "30 26 06 03 55 1D 25 04 1F 30 1D 06 08 2B 06 01 05 05 07 03 02 06 08 2B 06 01 05 05 07 03 04"
        "06 07 2A 85 03 02 02 22 06");
    Bytes first = Hex("06 0A 2B 06 01 04 01 82 37 02 01 0E 31 55");
    // The expected first attribute is its OID header with the extensions appended, compared as one
    // run of bytes.
    first.insert(first.end(), extensions.begin(), extensions.end());
    EXPECT_EQ(Of(attrs[0].content), first);
    // The declared Windows of a new root is 6.1.7601.
    EXPECT_EQ(Of(attrs[1].content), Hex("06 0A 2B 06 01 04 01 82 37 0D 02 03 31 0A 16 08 36 2E 31 2E 37 36 30 31"));
}

// Each bad value must stop the call while the subject is encoded. The error must start with the
// encoder's text and end with the X509_NAME step, and no context, name, request or container may
// exist afterwards.
TEST_F(MakeRequest, ABadFieldFailsOnTheSubjectBeforeAnyContainer) {
    struct Row {
        const char16_t* field;
        const char16_t* value;
        bool setValue;  // through SetValue; otherwise written into the map as a caller outside could
    } rows[] = {
        {u"SNILS", u"1234567890A", true},
        {u"INN", u"77012345678Я", true},
        {u"C", u"R*", false},
        {u"C", u"R\u4e2d", false},  // a character code page 1251 lacks
        {u"E", u"иван@rzd.example", false},
    };
    for (const Row& row : rows) {
        // The trace shows the field name and the length of its value.
        SCOPED_TRACE(std::string(WStringToString(row.field)) + " " + std::to_string(std::u16string(row.value).size()));
        CERT_PARAM param;
        FillWizardRecord(&param);
        if (row.setValue) {
            param.SetValue(row.field, row.value);
        } else {
            // Writing the map directly skips whatever SetValue does with the value, so the checks
            // inside CryptMakeCertReq must catch it.
            param.Fields[row.field] = row.value;
        }
        Made m;
        Make(&m, param, kTokenPin);
        EXPECT_FALSE(m.ok);
        const std::string tail = "CryptMakeCertReq. X509_NAME failed";
        ASSERT_GE(m.err.size(), tail.size());
        EXPECT_EQ(m.err.substr(m.err.size() - tail.size()), tail) << m.err;
        EXPECT_EQ(m.err.rfind("Error: CryptEncodeObject 1", 0), 0u) << m.err;
        EXPECT_EQ(m.prov, 0u);
        EXPECT_EQ(m.name, nullptr);
        EXPECT_EQ(m.request.pbData, nullptr);
    }
    // None of the five rows left a container behind.
    EXPECT_TRUE(Containers().empty());
}

// A record without its required fields fails with the required-fields message. A provider type
// other than 75, 80 or 81 fails as unsupported and yields no context or name, and neither call
// leaves a container.
TEST_F(MakeRequest, MissingCommonNameOrUnknownProviderTypeCreatesNothing) {
    CERT_PARAM empty;
    Made noName;
    Make(&noName, empty, kTokenPin);
    EXPECT_FALSE(noName.ok);
    EXPECT_EQ(noName.err.rfind(Cp1251("Обязательные поля для запроса на сертификат не заданы."), 0), 0u) << noName.err;

    CERT_PARAM param;
    FillWizardRecord(&param);
    Made otherType;
    Make(&otherType, param, kTokenPin, 24, nullptr, "Microsoft Enhanced RSA and AES Cryptographic Provider");
    EXPECT_FALSE(otherType.ok);
    EXPECT_NE(otherType.err.find("Unsupported provider type 24"), std::string::npos) << otherType.err;
    EXPECT_EQ(otherType.prov, 0u);
    EXPECT_EQ(otherType.name, nullptr);
    EXPECT_TRUE(Containers().empty());
    std::vector<std::string> lines = Lines();
    // Exactly one release line must appear: the empty-record call fails before any resource is
    // taken and writes none.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "UlkoLog: CryptMakeCertReq. ReleaseResource"), 1)
        << "only the call that got past the field check releases";
}

// A failure after the container was made takes it off the token again; others stay.
TEST_F(MakeRequest, AFailedAttemptLeavesNoNewContainer) {
    // The kept container shows that a failed attempt removes only the container it made itself.
    HCRYPTPROV kept = ulko::test::MakeContainer(Prefix() + "kept", 80, AT_KEYEXCHANGE, kTokenPin);
    CryptReleaseContext(kept, 0);
    const std::vector<std::string> before = Containers();
    ASSERT_EQ(before.size(), 1u);
    CERT_PARAM param;
    FillWizardRecord(&param);

    Made wrongPin;
    // A wrong PIN fails inside MakeKey with the wrong-PIN message and gives no context and no
    // name.
    Make(&wrongPin, param, "00000000");
    EXPECT_FALSE(wrongPin.ok);
    EXPECT_EQ(wrongPin.err.rfind(Cp1251("MakeKey. Не верный PIN-код."), 0), 0u) << wrongPin.err;
    EXPECT_EQ(wrongPin.prov, 0u);
    EXPECT_EQ(wrongPin.name, nullptr);
    EXPECT_EQ(Containers(), before);

    // No PIN and nobody to ask for one: the key cannot be made.
    Made noPin;
    // A null PIN fails at key generation instead.
    Make(&noPin, param, nullptr);
    EXPECT_FALSE(noPin.ok);
    EXPECT_EQ(noPin.err.rfind("MakeKey. Error during CryptGenKey.", 0), 0u) << noPin.err;
    EXPECT_EQ(Containers(), before);

    // Locked: every try spent.
    for (int i = 0; i < 15; ++i) {
        tk::PinKey key;
        tk::VerifyPin(token_.serial, "99999999", &key);
    }
    Made locked;
    Make(&locked, param, kTokenPin);
    EXPECT_FALSE(locked.ok);
    // A locked token reports the same wrong-PIN message as a wrong PIN does.
    EXPECT_EQ(locked.err.rfind(Cp1251("MakeKey. Не верный PIN-код."), 0), 0u) << locked.err;
    EXPECT_EQ(Containers(), before);
    // Neither the right PIN nor the wrong one may be left in plain text anywhere.
    ExpectPinNowhere(kTokenPin);
    ExpectPinNowhere("00000000");
}

// Presetting the container name makes CryptMakeCertReq reopen that container instead of making a
// new one. The request must then carry the key the container already had.
TEST_F(MakeRequest, AGivenExistingContainerIsReopenedWithItsKey) {
    const std::string name = Prefix() + "resumed";
    HCRYPTPROV existing = ulko::test::MakeContainer(name, 80, AT_KEYEXCHANGE, kTokenPin);
    CryptReleaseContext(existing, 0);
    Bytes key = TokenPublicKey(name, 80);
    CERT_PARAM param;
    FillWizardRecord(&param);

    Made again;
    // LocalAllocCopy is used because Made frees the name with LocalFree.
    again.name = LocalAllocCopy(name.data(), static_cast<int>(name.size()), 0);
    Make(&again, param, kTokenPin);
    ASSERT_TRUE(again.ok) << again.err;
    EXPECT_EQ(std::string(again.name), name);
    Request r;
    ASSERT_TRUE(Parse(again.Der(), &r));
    EXPECT_EQ(Of(r.publicKey.whole), key);

    // A wrong PIN on the re-opened container fails, and the container with its key stays.
    Made wrong;
    wrong.name = LocalAllocCopy(name.data(), static_cast<int>(name.size()), 0);
    Make(&wrong, param, "00000000");
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.err.rfind(Cp1251("MakeKey. Не верный PIN-код."), 0), 0u) << wrong.err;
    // The failed retry must not remove the container or change its key.
    EXPECT_EQ(Containers().size(), 1u);
    EXPECT_EQ(TokenPublicKey(name, 80), key);
}

TEST_F(MakeRequest, AFullTokenSaysSo) {
    tk::MakeOptions options;
    options.pin = kTokenPin;
    // This second token holds only one container.
    options.containerLimit = 1;
    tk::TokenInfo small;
    ASSERT_EQ(tk::MakeToken(*tk::FindModel("aktiv"), "0B22", options, &small), 0u);
    // Taking the fixture's token out leaves only the small one for the call to find.
    ASSERT_EQ(tk::SetInserted(token_.serial, false), 0u);
    const std::string prefix = "\\\\.\\" + small.reader + "\\";
    // One container fills the small token, so the next attempt must report that the key carrier is
    // full.
    HCRYPTPROV first = ulko::test::MakeContainer(prefix + "first", 80, AT_KEYEXCHANGE, kTokenPin);
    CryptReleaseContext(first, 0);
    CERT_PARAM param;
    FillWizardRecord(&param);
    Made m;
    Make(&m, param, kTokenPin, 80, prefix.c_str());
    EXPECT_FALSE(m.ok);
    EXPECT_EQ(m.err.rfind(Cp1251("Ключевой носитель заполнен полностью!"), 0), 0u) << m.err;
    std::vector<std::string> names;
    ASSERT_EQ(tk::ListContainers(small.serial, &names), 0u);
    // Container names come back without the reader prefix, and only the first container remains.
    EXPECT_EQ(names, std::vector<std::string>{"first"});
}

// A successful call must log the container it creates, the provider, the container and key steps,
// the release and the CN line, and the PIN must appear nowhere.
TEST_F(MakeRequest, TheDebugLinesNameTheContainerButNeverThePin) {
    CERT_PARAM param;
    FillWizardRecord(&param);
    Made m;
    Make(&m, param, kTokenPin);
    ASSERT_TRUE(m.ok) << m.err;
    std::vector<std::string> lines = Lines();
    auto has = [&](const std::string& text) { return std::find(lines.begin(), lines.end(), text) != lines.end(); };
    EXPECT_TRUE(has("UlkoLog: Try to create Container " + std::string(m.name)));
    EXPECT_TRUE(has(std::string("UlkoLog: Provider: ") + kProvider80));
    EXPECT_TRUE(has("UlkoLog: Container Created"));
    EXPECT_TRUE(has("UlkoLog: Key Created"));
    EXPECT_TRUE(has("UlkoLog: CryptMakeCertReq. ReleaseResource"));
    EXPECT_TRUE(has("CN - Иванов Иван Иванович"));
    ExpectPinNowhere(kTokenPin);
}

TEST(CreateOSVersion, PacksTheDeclaredVersion) {
    struct Row {
        const char* settings;
        const char* text;
    } rows[] = {
        {"", "6.1.7601"},
        {"windows.version = 5.1.2600\n", "5.1.2600"},
        {"windows.version = 10.0.19045\n", "10.0.19045"},
        {"windows.platform = 9x\nwindows.version = 4.10.2222\n", "4.10.0"},
        {"windows.platform = 9x\nwindows.version = 3.95.1200\n", "3.95.1200"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.settings);
        // Each row gets its own root, so the settings of one row cannot reach the next.
        ulko::test::TempRoot root;
        ulko::test::WriteFile(root.root() + "/settings.ini", row.settings);
        // The root is reset before the call so that CreateOSVersion reads the settings.ini just
        // written.
        platform::ResetSystemRootForTests();
        ByteBlob blob{0, nullptr};
        std::string err;
        ASSERT_TRUE(CreateOSVersion(&blob, &err)) << err;
        TLocalFree<BYTE> owner(blob.pbData);
        // The length goes in as a single byte taken from strlen.
        std::string expected = std::string("\x16") + static_cast<char>(std::strlen(row.text)) + row.text;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(blob.pbData), blob.cbData), expected);
    }
}

}  // namespace
