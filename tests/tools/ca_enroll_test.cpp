// The emulator's GOST CA as the enrolment client meets it: the root it keeps, the requests it issues from
// and the ones it refuses, and the request check a test scripts per registration or token.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "ossl.h"
#include "support/ca_server.h"
#include "support/iconv_text.h"

namespace {

using caemu::Cert;
using caemu::PKey;
using caemu::Req;
using ulko::test::CaServer;

using ulko::test::Iconv;

std::string Utf8(const std::string& cp1251) { return Iconv(cp1251, "UTF-8", "CP1251"); }

std::string Der(X509_REQ* req) { return caemu::DerOf(req, i2d_X509_REQ); }

std::string Base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n);
    return out;
}

// Every byte but ASCII letters and digits as %XX, as the client's URL encoder sends the request.
std::string UrlEncode(const std::string& s) {
    return caemu::EscapeBytes(s, '%', [](unsigned char c) { return c < 0x80 && std::isalnum(c) != 0; });
}

// One subject attribute as the client encodes it: an OID, an ASN.1 string type and its bytes.
struct Rdn {
    std::string oid;
    int type;
    std::string value;  // UTF-8 for BMPString (converted here), bytes otherwise
};

Rdn Bmp(const char* oid, const std::string& utf8) { return {oid, V_ASN1_BMPSTRING, utf8}; }

std::vector<Rdn> WizardSubject() {
    return {{"1.2.643.3.131.1.1", V_ASN1_NUMERICSTRING, "770123456789"},
            {"1.2.840.113549.1.9.1", V_ASN1_IA5STRING, "ivanov@rzd.example"},
            {"2.5.4.6", V_ASN1_PRINTABLESTRING, "RU"},
            Bmp("2.5.4.7", "Москва"),
            Bmp("2.5.4.10", "ОАО Дорога"),
            Bmp("2.5.4.11", "Служба 1"),
            Bmp("2.5.4.3", "Иванов Иван Иванович"),
            Bmp("1.2.840.113549.1.9.2", "4711"),
            Bmp("2.5.4.12", "Инженер")};
}

bool AddRdns(X509_NAME* name, const std::vector<Rdn>& rdns) {
    for (const Rdn& r : rdns) {
        std::string bytes = r.type == V_ASN1_BMPSTRING ? Iconv(r.value, "UTF-16BE", "UTF-8") : r.value;
        ASN1_OBJECT* obj = OBJ_txt2obj(r.oid.c_str(), 1);
        bool ok = X509_NAME_add_entry_by_OBJ(name, obj, r.type, reinterpret_cast<const unsigned char*>(bytes.data()),
                                             static_cast<int>(bytes.size()), -1, 0) == 1;
        ASN1_OBJECT_free(obj);
        if (!ok) return false;
    }
    return true;
}

X509_EXTENSION* ConfExt(int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, nullptr, nullptr, nullptr, nullptr, 0);
    return X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
}

// The client's three extensions (key usage F0 critical, S/MIME capability 1.2.643.2.2.21, extended key
// usages) in the extension-request attribute the client uses, plus any extra ones a test adds.
void AddWizardExtensions(X509_REQ* req, const std::vector<X509_EXTENSION*>& extra) {
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    sk_X509_EXTENSION_push(
        exts, ConfExt(NID_key_usage, "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment"));
    sk_X509_EXTENSION_push(exts, ConfExt(NID_SMIMECapabilities, "DER:300A300806062A8503020215"));
    sk_X509_EXTENSION_push(exts, ConfExt(NID_ext_key_usage, "1.3.6.1.5.5.7.3.2,1.3.6.1.5.5.7.3.4,1.2.643.2.2.34.6"));
    for (X509_EXTENSION* e : extra) sk_X509_EXTENSION_push(exts, e);
    X509_REQ_add_extensions_nid(req, exts, NID_ms_ext_req);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
}

Req MakeRequest(EVP_PKEY* key, const std::vector<Rdn>& subject, const std::vector<X509_EXTENSION*>& extra = {}) {
    Req req(X509_REQ_new());
    X509_REQ_set_version(req.get(), 0);
    EXPECT_TRUE(AddRdns(X509_REQ_get_subject_name(req.get()), subject));
    AddWizardExtensions(req.get(), extra);
    X509_REQ_set_pubkey(req.get(), key);
    const EVP_MD* md = caemu::GostDigestFor(key);
    EXPECT_GT(X509_REQ_sign(req.get(), key, md ? md : EVP_sha256()), 0);
    return req;
}

struct KeyType {
    const char* name;
    int nid;
    const char* paramset;
    const char* signatureOid;
};
constexpr KeyType kKeyTypes[] = {
    {"2001", NID_id_GostR3410_2001, "A", "1.2.643.2.2.3"},
    {"2012-256", NID_id_GostR3410_2012_256, "A", "1.2.643.7.1.1.3.2"},
    {"2012-512", NID_id_GostR3410_2012_512, "A", "1.2.643.7.1.1.3.3"},
};

PKey Key2012() { return caemu::NewGostKey(NID_id_GostR3410_2012_256, "A"); }

class CaEnroll : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(caemu::LoadGostEngine(nullptr)); }

    // Posts the request form with the client's fields, in the client's order; returns the reply in UTF-8.
    std::string Submit(const std::string& base64, const std::string& tsn, const std::string& n = "17",
                       const std::string& extra = "") {
        std::string body = "N=" + n + "&P_N=" + UrlEncode("4510 123456") + "&P_V=" + UrlEncode("ОВД г. Москвы") +
                           "&P_V_D=" + UrlEncode("01.02.2010") + "&REQ=" + UrlEncode(base64) + "&TSN=" + tsn +
                           "&UN=4711" + extra;
        return Post("install/PutRequest2.asp", body);
    }
    std::string Submit(X509_REQ* req, const std::string& tsn) { return Submit(Base64(Der(req)), tsn); }

    std::string Post(const std::string& page, const std::string& body) {
        httplib::Client cli("127.0.0.1", server.httpPort());
        auto res = cli.Post("/" + page, body, "application/x-www-form-urlencoded");
        if (!res) return "<no reply>";
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=windows-1251");
        return Utf8(res->body);
    }

    Cert Root() {
        std::string der = server.RootCertificate();
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        return Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    }

    CaServer server;
};

std::string PublicKeyInfoDer(X509_PUBKEY* pub) { return caemu::DerOf(pub, i2d_X509_PUBKEY); }

std::string NameDer(const X509_NAME* name) {
    const unsigned char* p = nullptr;
    std::size_t n = 0;
    X509_NAME_get0_der(name, &p, &n);
    return std::string(reinterpret_cast<const char*>(p), n);
}

std::string ExtensionDer(X509* cert, int nid, bool* critical) {
    int i = X509_get_ext_by_NID(cert, nid, -1);
    if (i < 0) return {};
    X509_EXTENSION* e = X509_get_ext(cert, i);
    *critical = X509_EXTENSION_get_critical(e);
    const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(e);
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), ASN1_STRING_length(v));
}

// A GOST signature algorithm without parameters: SEQUENCE { OID } and nothing after the OID.
std::string AbsentParamsAlgorithm(const char* oid) {
    ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
    unsigned char* p = nullptr;
    int n = i2d_ASN1_OBJECT(obj, &p);
    std::string out = std::string(1, '\x30') + static_cast<char>(n) + std::string(reinterpret_cast<char*>(p), n);
    OPENSSL_free(p);
    ASN1_OBJECT_free(obj);
    return out;
}

TEST_F(CaEnroll, RootIsAGost2012SelfSignedCaKeptInItsFolderAndReusedByTheNextStart) {
    Cert root = Root();
    ASSERT_TRUE(root);
    EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(root.get())), NID_id_GostR3410_2012_256);
    EXPECT_EQ(X509_get_signature_nid(root.get()), NID_id_tc26_signwithdigest_gost3410_2012_256);
    EXPECT_EQ(X509_verify(root.get(), X509_get0_pubkey(root.get())), 1);
    EXPECT_EQ(X509_check_ca(root.get()), 1);
    std::string der = server.RootCertificate();
    EXPECT_NE(der.find(AbsentParamsAlgorithm("1.2.643.7.1.1.3.2") + "\x30"), std::string::npos)
        << "signature algorithm in the certificate body has parameters";

    struct stat st {};
    ASSERT_EQ(stat((server.caDir() + "/root.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the root's private key is readable by others";

    std::string kept = (std::filesystem::path(server.state()) / "kept-ca").string();
    std::string first;
    {
        CaServer a("", kept);
        first = a.RootCertificate();
    }
    CaServer b("", kept);
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(b.RootCertificate(), first);
}

TEST_F(CaEnroll, IssuesFromAClientRequestOfEachKeyType) {
    std::string issuingDer = server.IssuingCertificate();
    const auto* der = reinterpret_cast<const unsigned char*>(issuingDer.data());
    Cert issuing(d2i_X509(nullptr, &der, static_cast<long>(issuingDer.size())));
    ASSERT_TRUE(issuing);
    int n = 0;
    for (const KeyType& t : kKeyTypes) {
        SCOPED_TRACE(t.name);
        PKey key = caemu::NewGostKey(t.nid, t.paramset);
        ASSERT_TRUE(key);
        Req req = MakeRequest(key.get(), WizardSubject());
        ASSERT_EQ(X509_REQ_get_signature_nid(req.get()), OBJ_txt2nid(t.signatureOid));
        std::string tsn = "00AB" + std::to_string(++n);
        std::string reply = Submit(req.get(), tsn);
        EXPECT_EQ(reply.substr(0, 2), "OK") << reply;

        auto issued = server.Issued(tsn);
        ASSERT_TRUE(issued);
        EXPECT_EQ(issued->requestDer, Der(req.get()));
        EXPECT_NE(reply.find("Номер запроса: " + std::to_string(issued->number)), std::string::npos) << reply;
        const auto* p = reinterpret_cast<const unsigned char*>(issued->certDer.data());
        Cert cert(d2i_X509(nullptr, &p, static_cast<long>(issued->certDer.size())));
        ASSERT_TRUE(cert);
        EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(issuing.get())), 1);
        EXPECT_EQ(X509_check_issued(issuing.get(), cert.get()), X509_V_OK);
        EXPECT_EQ(PublicKeyInfoDer(X509_get_X509_PUBKEY(cert.get())),
                  PublicKeyInfoDer(X509_REQ_get_X509_PUBKEY(req.get())));
        EXPECT_EQ(NameDer(X509_get_subject_name(cert.get())), NameDer(X509_REQ_get_subject_name(req.get())));
        EXPECT_EQ(X509_check_ca(cert.get()), 0);

        bool critical = false;
        EXPECT_EQ(ExtensionDer(cert.get(), NID_key_usage, &critical), std::string("\x03\x02\x04\xF0", 4));
        EXPECT_TRUE(critical);
        EXPECT_EQ(ExtensionDer(cert.get(), NID_ext_key_usage, &critical).size(), 2u + 10 + 10 + 9);
        EXPECT_FALSE(ExtensionDer(cert.get(), NID_SMIMECapabilities, &critical).empty());
        EXPECT_FALSE(ExtensionDer(cert.get(), NID_authority_key_identifier, &critical).empty());

        EXPECT_EQ(issued->fields["TSN"], tsn);
        EXPECT_EQ(issued->fields["N"], "17");
        EXPECT_EQ(issued->fields["UN"], "4711");
        EXPECT_EQ(issued->fields["P_V"], "ОВД г. Москвы");
    }
}

TEST_F(CaEnroll, TakesOverOnlyTheExtensionsTheClientAsksFor) {
    PKey key = Key2012();
    Req req = MakeRequest(key.get(), WizardSubject(),
                          {ConfExt(NID_basic_constraints, "critical,CA:TRUE"), ConfExt(NID_subject_alt_name, "DNS:evil")});
    ASSERT_EQ(Submit(req.get(), "55").substr(0, 2), "OK");
    auto issued = server.Issued("55");
    ASSERT_TRUE(issued);
    const auto* p = reinterpret_cast<const unsigned char*>(issued->certDer.data());
    Cert cert(d2i_X509(nullptr, &p, static_cast<long>(issued->certDer.size())));
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_check_ca(cert.get()), 0) << "a request made itself a CA";
    EXPECT_LT(X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1), 0);
}

// Requests the CA refuses, each with the text it answers; nothing is issued for them.
TEST_F(CaEnroll, RefusesBadRequestsWithTheCasText) {
    PKey key = Key2012();
    std::string good = Der(MakeRequest(key.get(), WizardSubject()).get());

    std::string badSignature = good;
    badSignature[badSignature.size() - 5] ^= 0x01;
    std::unique_ptr<EVP_PKEY, caemu::OsslFree> ec(EVP_EC_gen("P-256"));

    auto subjectWith = [&](std::vector<Rdn> rdns) { return Base64(Der(MakeRequest(key.get(), rdns).get())); };
    auto without = [](const std::string& oid) {
        std::vector<Rdn> s = WizardSubject();
        std::erase_if(s, [&](const Rdn& r) { return r.oid == oid; });
        return s;
    };
    auto replaced = [](const std::string& oid, Rdn r) {
        std::vector<Rdn> s = WizardSubject();
        for (Rdn& x : s)
            if (x.oid == oid) x = r;
        return s;
    };
    std::vector<Rdn> twoNames = WizardSubject();
    twoNames.push_back(Bmp("2.5.4.3", "Петров"));
    std::vector<Rdn> unknown = WizardSubject();
    unknown.push_back({"2.5.4.5", V_ASN1_PRINTABLESTRING, "12345"});
    const std::string name = "Ошибка в имени владельца сертификата: ";

    struct Row {
        const char* what;
        std::string req;
        std::string expected;
    } rows[] = {
        {"no request", "", "Ошибка: запрос на сертификат не передан."},
        {"not base64", "MIIB*$$", "Ошибка: запрос на сертификат не является текстом Base64."},
        {"not DER", Base64("not a request at all"),
         "Ошибка: запрос на сертификат не является запросом PKCS#10 (неверная структура DER)."},
        {"truncated", Base64(good.substr(0, good.size() - 10)),
         "Ошибка: запрос на сертификат не является запросом PKCS#10 (неверная структура DER)."},
        {"trailing bytes", Base64(good + "xx"),
         "Ошибка: запрос на сертификат не является запросом PKCS#10 (неверная структура DER)."},
        {"bad signature", Base64(badSignature), "Ошибка: подпись запроса на сертификат неверна."},
        {"not a GOST key", Base64(Der(MakeRequest(ec.get(), WizardSubject()).get())),
         "Ошибка: алгоритм открытого ключа запроса не поддерживается Удостоверяющим Центром."},
        {"no CN", subjectWith(without("2.5.4.3")), name + "не задано поле CN."},
        {"no C", subjectWith(without("2.5.4.6")), name + "не задано поле C."},
        {"C not RU", subjectWith(replaced("2.5.4.6", {"2.5.4.6", V_ASN1_PRINTABLESTRING, "US"})),
         name + "поле C должно быть \"RU\" (PrintableString)."},
        {"short INN", subjectWith(replaced("1.2.643.3.131.1.1", {"1.2.643.3.131.1.1", V_ASN1_NUMERICSTRING, "77012345678"})),
         name + "поле INN должно содержать ровно 12 цифр (NumericString)."},
        {"SNILS with a letter", subjectWith(replaced("2.5.4.12", {"1.2.643.100.3", V_ASN1_NUMERICSTRING, "1234567890A"})),
         name + "поле SNILS должно содержать ровно 11 цифр (NumericString)."},
        {"INN as text", subjectWith(replaced("1.2.643.3.131.1.1", Bmp("1.2.643.3.131.1.1", "770123456789"))),
         name + "поле INN должно содержать ровно 12 цифр (NumericString)."},
        {"e-mail without @", subjectWith(replaced("1.2.840.113549.1.9.1", {"1.2.840.113549.1.9.1", V_ASN1_IA5STRING, "x"})),
         name + "поле E должно быть адресом e-mail (IA5String)."},
        {"empty CN", subjectWith(replaced("2.5.4.3", Bmp("2.5.4.3", ""))), name + "поле CN пусто."},
        {"CN as IA5String", subjectWith(replaced("2.5.4.3", {"2.5.4.3", V_ASN1_IA5STRING, "Ivanov"})),
         name + "поле CN имеет недопустимый тип строки."},
        {"two CNs", subjectWith(twoNames), name + "поле CN повторяется."},
        {"unknown attribute", subjectWith(unknown), name + "недопустимое поле 2.5.4.5."},
    };
    int i = 0;
    for (const Row& row : rows) {
        std::string tsn = "BAD" + std::to_string(++i);
        EXPECT_EQ(Submit(row.req, tsn), row.expected) << row.what;
        EXPECT_FALSE(server.Issued(tsn)) << row.what;
    }
    EXPECT_EQ(Post("install/PutRequest2.asp", "N=1&REQ=" + UrlEncode(Base64(good))),
              "Ошибка: не передан серийный номер Token.");
    EXPECT_EQ(Post("install/PutRequest2.asp", "REQ=" + UrlEncode(Base64(good)) + "&TSN=1"),
              "Ошибка: не передан номер регистрационной записи.");
}

TEST_F(CaEnroll, RequestCheckAnswersByRegistrationOrTokenAsScripted) {
    const std::string refusal = "Для данной регистрационной записи уже подан запрос на сертификат";
    EXPECT_EQ(Post("install/CanRequest.asp", "N=17"), "OK");
    server.SetCanRequest("N", "18", refusal);
    server.SetCanRequest("TSN", "LOCKED1", "Token заблокирован");
    EXPECT_EQ(Post("install/CanRequest.asp", "N=18"), refusal);
    EXPECT_EQ(Post("install/CanRequest.asp", "N=17"), "OK");
    EXPECT_EQ(Post("install/CanRequest.asp", "N=17&TSN=LOCKED1"), "Token заблокирован");

    // The submission asks the same question: a refused token or registration gets no certificate.
    PKey key = Key2012();
    std::string req = Base64(Der(MakeRequest(key.get(), WizardSubject()).get()));
    EXPECT_EQ(Submit(req, "LOCKED1"), "Token заблокирован");
    EXPECT_EQ(Submit(req, "FREE1", "18"), refusal);
    EXPECT_FALSE(server.Issued("LOCKED1"));
    EXPECT_FALSE(server.Issued("FREE1"));

    server.SetCanRequest("*", "", "Прием запросов временно приостановлен");
    EXPECT_EQ(Post("install/CanRequest.asp", "N=17"), "Прием запросов временно приостановлен");
    EXPECT_EQ(Post("install/CanRequest.asp", "N=18"), refusal);

    // A scripted reply still comes first, and a reset drops the rules.
    server.Script("install/CanRequest.asp", "NO scripted");
    httplib::Client cli("127.0.0.1", server.httpPort());
    EXPECT_EQ(cli.Post("/install/CanRequest.asp", "N=17", "application/x-www-form-urlencoded")->body, "NO scripted");
    ASSERT_TRUE(cli.Post("/_control/reset", "", "application/x-www-form-urlencoded"));
    EXPECT_EQ(Post("install/CanRequest.asp", "N=18"), "OK");
    EXPECT_EQ(Submit(req, "LOCKED1").substr(0, 2), "OK");
}

TEST_F(CaEnroll, KeepsOnlyTheNamedFormFieldsWithTheCertificate) {
    PKey key = Key2012();
    std::string req = Base64(Der(MakeRequest(key.get(), WizardSubject()).get()));
    const std::string pin = "86419375";
    ASSERT_EQ(Submit(req, "77", "17", "&PIN=" + pin).substr(0, 2), "OK");
    auto issued = server.Issued("77");
    ASSERT_TRUE(issued);
    std::set<std::string> names;
    for (const auto& [k, v] : issued->fields) names.insert(k);
    EXPECT_EQ(names, (std::set<std::string>{"N", "P_N", "P_V", "P_V_D", "TSN", "UN"}));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(server.caDir())) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        EXPECT_EQ(ss.str().find(pin), std::string::npos) << entry.path();
    }
}

TEST_F(CaEnroll, SimultaneousSubmissionsGetNumbersOfTheirOwn) {
    PKey key = Key2012();
    std::string req = Base64(Der(MakeRequest(key.get(), WizardSubject()).get()));
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { Submit(req, "PAR" + std::to_string(i)); });
    for (auto& t : threads) t.join();
    std::set<long> numbers;
    for (int i = 0; i < 8; ++i) {
        auto issued = server.Issued("PAR" + std::to_string(i));
        ASSERT_TRUE(issued) << i;
        numbers.insert(issued->number);
    }
    EXPECT_EQ(numbers.size(), 8u);
}

}  // namespace
