// The emulator's two-level chain as a workstation meets it: the chain file, the distribution points and key
// usage period of what it issues, its revocation lists in DER and Base64, revocation end to end as
// `openssl verify -crl_check` sees it, and the upgrade of a folder kept by the one-level CA.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ca.h"
#include "files.h"
#include "ossl.h"
#include "support/ca_server.h"
#include "support/openssl_cli.h"

namespace {

using caemu::Cert;
using caemu::Crl;
using ulko::test::CaList;
using ulko::test::CaServer;
using ulko::test::OpensslIn;

Cert ParseCert(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    // d2i advances p and yields null on malformed DER, which the tests catch with ASSERT_TRUE on
    // the wrapper.
    return Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

Crl ParseCrl(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return Crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
}

std::string NameDer(const X509_NAME* name) {
    const unsigned char* p = nullptr;
    std::size_t n = 0;
    // The pointer refers to the name's own cached encoding, so it is copied out; equal DER means
    // byte-for-byte equal names.
    X509_NAME_get0_der(name, &p, &n);
    return std::string(reinterpret_cast<const char*>(p), n);
}

std::string Cn(X509* cert) {
    X509_NAME* name = X509_get_subject_name(cert);
    // Only the first CN entry counts; a name without one gives an empty string.
    int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (i < 0) return {};
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
}

std::vector<std::string> Points(X509* cert) {
    std::vector<std::string> out;
    // Absent extension gives null: the stack count is then negative, the loop is skipped, and the
    // result is empty, as for the root. URIs come out in the order written.
    auto* points = static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr));
    for (int i = 0; i < sk_DIST_POINT_num(points); ++i) {
        GENERAL_NAMES* names = sk_DIST_POINT_value(points, i)->distpoint->name.fullname;
        for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
            const ASN1_STRING* uri = sk_GENERAL_NAME_value(names, j)->d.uniformResourceIdentifier;
            out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)), ASN1_STRING_length(uri));
        }
    }
    CRL_DIST_POINTS_free(points);
    return out;
}

// The private-key usage period as its two GeneralizedTime texts; empty when the extension is absent.
std::pair<std::string, std::string> KeyPeriod(X509* cert) {
    auto* period = static_cast<PKEY_USAGE_PERIOD*>(X509_get_ext_d2i(cert, NID_private_key_usage_period, nullptr, nullptr));
    if (!period) return {};
    auto text = [](const ASN1_GENERALIZEDTIME* t) {
        return t ? std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t)), ASN1_STRING_length(t))
                 : std::string("<none>");
    };
    std::pair<std::string, std::string> out{text(period->notBefore), text(period->notAfter)};
    PKEY_USAGE_PERIOD_free(period);
    return out;
}

std::string Generalized(const ASN1_TIME* t) {
    // UTCTime validity such as "240101000000Z" becomes "20240101000000Z", the form the key usage
    // period uses, so the two compare as text.
    ASN1_GENERALIZEDTIME* g = ASN1_TIME_to_generalizedtime(t, nullptr);
    std::string out(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g)), ASN1_STRING_length(g));
    ASN1_GENERALIZEDTIME_free(g);
    return out;
}

long ListNumber(X509_CRL* crl) {
    auto* n = static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(crl, NID_crl_number, nullptr, nullptr));
    // -1 when the list carries no CRL number, which would make the increment check below fail.
    long out = n ? ASN1_INTEGER_get(n) : -1;
    ASN1_INTEGER_free(n);
    return out;
}

std::string SerialHex(X509* cert) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    // Uppercase hex without prefix, the form passed to server.Revoke to revoke the issuing CA by
    // serial.
    char* hex = BN_bn2hex(bn);
    std::string out(hex);
    OPENSSL_free(hex);
    BN_free(bn);
    return out;
}

std::string OpensslFolder(const CaServer& server) { return ulko::test::OpensslFolder(server.state() + "/openssl"); }

void WriteBytes(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

class CaChain : public testing::Test {
protected:
    // The GOST engine must be loaded before any GOST key or signature is parsed; failing here
    // stops the test.
    void SetUp() override { ASSERT_TRUE(caemu::LoadGostEngine(nullptr)); }
    // A fresh CaServer per test, so lists, serials and issued certificates start anew each time.
    CaServer server;
};

TEST_F(CaChain, ServesARootAndTheIssuingCaItSignedAsACertificatesOnlyPkcs7) {
    std::string der = server.ChainPkcs7();
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<PKCS7, caemu::OsslFree> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_TRUE(p7);
    ASSERT_TRUE(PKCS7_type_is_signed(p7.get()));
    // No signers and no lists: a certificates-only PKCS#7 that carries just the chain.
    EXPECT_EQ(sk_PKCS7_SIGNER_INFO_num(p7->d.sign->signer_info), 0);
    EXPECT_EQ(p7->d.sign->crl, nullptr);
    // Order matters: index 0 must be the root, index 1 the issuing CA.
    ASSERT_EQ(sk_X509_num(p7->d.sign->cert), 2);
    X509* root = sk_X509_value(p7->d.sign->cert, 0);
    X509* issuing = sk_X509_value(p7->d.sign->cert, 1);
    EXPECT_EQ(caemu::CertDer(root), server.RootCertificate());
    EXPECT_EQ(caemu::CertDer(issuing), server.IssuingCertificate());

    EXPECT_EQ(Cn(root), caemu::kRootCn);
    // Subject equal to issuer and a signature that checks under its own key mark the root as
    // self-signed.
    EXPECT_EQ(NameDer(X509_get_subject_name(root)), NameDer(X509_get_issuer_name(root)));
    EXPECT_EQ(X509_verify(root, X509_get0_pubkey(root)), 1);
    EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(root)), NID_id_GostR3410_2012_256);
    // The root names no distribution point; the issuing CA names the root's list, and its users
    // name the issuing CA's.
    EXPECT_TRUE(Points(root).empty());

    EXPECT_EQ(Cn(issuing), caemu::kIssuingCn);
    EXPECT_EQ(NameDer(X509_get_issuer_name(issuing)), NameDer(X509_get_subject_name(root)));
    EXPECT_EQ(X509_verify(issuing, X509_get0_pubkey(root)), 1);
    EXPECT_EQ(X509_verify(issuing, X509_get0_pubkey(issuing)), 0) << "the issuing CA reads as self-signed";
    EXPECT_EQ(X509_check_ca(issuing), 1);
    EXPECT_EQ(X509_get_signature_nid(issuing), NID_id_tc26_signwithdigest_gost3410_2012_256);
    EXPECT_EQ(Points(issuing), std::vector<std::string>{server.ListUrl(CaList::Root)});

    std::string dir = OpensslFolder(server);
    WriteBytes(dir + "/chain.p7b", der);
    // Converted to PEM so that openssl verify can take the chain as CAfile; -x509_strict then also
    // checks the extensions.
    auto [status, out] = OpensslIn(dir, "pkcs7 -inform DER -in chain.p7b -print_certs -out chain.pem");
    ASSERT_EQ(status, 0) << out;
    WriteBytes(dir + "/ca1.cer", server.IssuingCertificate());
    auto verified = OpensslIn(dir, "verify -x509_strict -CAfile chain.pem ca1.cer");
    EXPECT_EQ(verified.first, 0) << verified.second;
    std::string text = OpensslIn(dir, "pkcs7 -inform DER -in chain.p7b -print_certs -noout").second;
    // openssl prints non-ASCII name bytes escaped as \XX of their UTF-8, so the subject is matched
    // in that escaped form.
    EXPECT_NE(text.find("subject=C = RU, O = \\D0\\90\\D0\\9E"), std::string::npos) << text;
    EXPECT_NE(text.find("CN = \\D0\\A3\\D0\\A61 "), std::string::npos) << text;  // "УЦ1 "
}

TEST_F(CaChain, IssuedCertificatesNameTheIssuingCasListAndCarryTheKeyUsagePeriod) {
    ulko::test::TestCertificate user = server.IssueTestCertificate("Иванов Иван Иванович");
    Cert cert = ParseCert(user.certDer);
    Cert issuing = ParseCert(server.IssuingCertificate());
    ASSERT_TRUE(cert && issuing);
    // X509_check_issued compares names and the issuer's key usage; the signature check then proves
    // the issuing key signed it.
    EXPECT_EQ(X509_check_issued(issuing.get(), cert.get()), X509_V_OK);
    EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(issuing.get())), 1);
    EXPECT_EQ(Points(cert.get()), std::vector<std::string>{server.ListUrl(CaList::Issuing)});
    // By default the key usage period spans exactly the certificate's validity.
    EXPECT_EQ(KeyPeriod(cert.get()), std::make_pair(Generalized(X509_get0_notBefore(cert.get())),
                                                    Generalized(X509_get0_notAfter(cert.get()))));
    // The key in the reply is the certificate's.
    std::unique_ptr<BIO, caemu::OsslFree> bio(BIO_new_mem_buf(user.keyPem.data(), static_cast<int>(user.keyPem.size())));
    // No password callback: the key in the reply is expected unencrypted PEM.
    caemu::PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(key);
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);

    // The first row asks for a key period ending 20250401 while the certificate runs to 20260101,
    // and for two named points that replace the server's own; the second asks for no period, so
    // the extension is absent (empty pair) and the point falls back to the issuing list.
    struct Row {
        const char* what;
        ulko::test::IssueOptions options;
        std::pair<std::string, std::string> period;
        std::vector<std::string> points;
        std::string notAfter;
    } rows[] = {
        {"chosen period and points",
         {"20240101000000Z", "20260101000000Z", "20240101000000Z", "20250401000000Z", true,
          {"http://localhost:1/crl/ca1.crl", "http://127.0.0.1:1/crl/ca-nimba(2).crl"}},
         {"20240101000000Z", "20250401000000Z"},
         {"http://localhost:1/crl/ca1.crl", "http://127.0.0.1:1/crl/ca-nimba(2).crl"},
         "20260101000000Z"},
        {"no period", {"", "", "", "", false, {}}, {}, {server.ListUrl(CaList::Issuing)}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Options persist on the server, so each row sets its own before issuing.
        server.SetIssueOptions(row.options);
        Cert c = ParseCert(server.IssueTestCertificate("Петров").certDer);
        ASSERT_TRUE(c);
        EXPECT_EQ(KeyPeriod(c.get()), row.period);
        EXPECT_EQ(Points(c.get()), row.points);
        if (!row.notAfter.empty()) {
            EXPECT_EQ(Generalized(X509_get0_notAfter(c.get())), row.notAfter);
        }
    }
}

TEST_F(CaChain, ARevocationShowsInTheNextPublishedListAsOpensslVerifySeesIt) {
    std::string dir = OpensslFolder(server);
    ulko::test::TestCertificate user = server.IssueTestCertificate("Сидоров", "T1");
    Cert cert = ParseCert(user.certDer);
    ASSERT_TRUE(cert);
    Cert root = ParseCert(server.RootCertificate());
    Cert issuing = ParseCert(server.IssuingCertificate());
    auto pem = [](X509* c) {
        std::unique_ptr<BIO, caemu::OsslFree> bio(BIO_new(BIO_s_mem()));
        PEM_write_bio_X509(bio.get(), c);
        char* data = nullptr;
        long n = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, n);
    };
    WriteBytes(dir + "/root.pem", pem(root.get()));
    WriteBytes(dir + "/ca1.pem", pem(issuing.get()));
    WriteBytes(dir + "/user.pem", pem(cert.get()));
    // Both lists are fetched as DER and converted to PEM for -CRLfile; the bitwise OR is zero only
    // when both conversions succeeded.
    auto fetchLists = [&] {
        WriteBytes(dir + "/ca1.crl", server.List(CaList::Issuing));
        WriteBytes(dir + "/root.crl", server.List(CaList::Root));
        auto a = OpensslIn(dir, "crl -inform DER -in ca1.crl -out ca1.crl.pem");
        auto b = OpensslIn(dir, "crl -inform DER -in root.crl -out root.crl.pem");
        ASSERT_EQ(a.first | b.first, 0) << a.second << b.second;
    };
    // A list published twice within a second takes the next second as its thisUpdate, a moment ahead of
    // the clock: verify a little later, so that such a list is already in force.
    const std::string verify = "verify -attime " + std::to_string(std::time(nullptr) + 30) +
                               " -crl_check_all -CAfile root.pem -untrusted ca1.pem -CRLfile ca1.crl.pem"
                               " -CRLfile root.crl.pem user.pem";

    fetchLists();
    // The issuing CA's list must verify under the issuing certificate, the root's under the root.
    auto signedBy = OpensslIn(dir, "crl -inform DER -in ca1.crl -CAfile ca1.pem -verify -noout");
    EXPECT_EQ(signedBy.first, 0) << signedBy.second;
    EXPECT_NE(signedBy.second.find("verify OK"), std::string::npos) << signedBy.second;
    auto rootSigned = OpensslIn(dir, "crl -inform DER -in root.crl -CAfile root.pem -verify -noout");
    EXPECT_NE(rootSigned.second.find("verify OK"), std::string::npos) << rootSigned.second;
    // With -crl_check_all every level of the chain needs a valid list, so this passing shows both
    // lists are usable before any revocation.
    auto before = OpensslIn(dir, verify);
    EXPECT_EQ(before.first, 0) << before.second;
    Crl first = ParseCrl(server.List(CaList::Issuing));
    ASSERT_TRUE(first);

    // Revoked but not yet published: the served list is the old one.
    server.RevokeRequest(1, 1);
    // A revocation changes nothing served until PublishList: the list is byte-for-byte the first
    // one.
    EXPECT_EQ(server.List(CaList::Issuing), caemu::DerOf(first.get(), i2d_X509_CRL));
    server.PublishList();
    fetchLists();
    Crl second = ParseCrl(server.List(CaList::Issuing));
    ASSERT_TRUE(second);
    // Each publication raises the CRL number by one and moves both thisUpdate and nextUpdate
    // strictly later.
    EXPECT_EQ(ListNumber(second.get()), ListNumber(first.get()) + 1);
    EXPECT_GT(ASN1_TIME_compare(X509_CRL_get0_lastUpdate(second.get()), X509_CRL_get0_lastUpdate(first.get())), 0);
    EXPECT_GT(ASN1_TIME_compare(X509_CRL_get0_nextUpdate(second.get()), X509_CRL_get0_nextUpdate(first.get())), 0);
    // Exactly one entry, whose serial must be the revoked user's.
    ASSERT_EQ(sk_X509_REVOKED_num(X509_CRL_get_REVOKED(second.get())), 1);
    X509_REVOKED* entry = sk_X509_REVOKED_value(X509_CRL_get_REVOKED(second.get()), 0);
    EXPECT_EQ(ASN1_INTEGER_cmp(X509_REVOKED_get0_serialNumber(entry), X509_get0_serialNumber(cert.get())), 0);
    auto after = OpensslIn(dir, verify);
    EXPECT_NE(after.first, 0) << after.second;
    EXPECT_NE(after.second.find("certificate revoked"), std::string::npos) << after.second;

    // The issuing CA revoked by serial lands in the root's list: another user's certificate fails with it.
    ulko::test::TestCertificate other = server.IssueTestCertificate("Кузнецов", "T2");
    // user.pem now holds another user's certificate, which verifies while the issuing CA is still
    // good.
    WriteBytes(dir + "/user.pem", pem(ParseCert(other.certDer).get()));
    EXPECT_EQ(OpensslIn(dir, verify).first, 0);
    server.Revoke(SerialHex(issuing.get()));
    // Only the root's list is published here; the issuing list keeps its one earlier entry, as
    // checked below.
    server.PublishList(CaList::Root);
    fetchLists();
    Crl rootList = ParseCrl(server.List(CaList::Root));
    ASSERT_TRUE(rootList);
    EXPECT_EQ(sk_X509_REVOKED_num(X509_CRL_get_REVOKED(rootList.get())), 1);
    EXPECT_EQ(sk_X509_REVOKED_num(X509_CRL_get_REVOKED(ParseCrl(server.List(CaList::Issuing)).get())), 1);
    // The root's list now names the issuing CA, so the chain check fails for this user even though
    // the user's own certificate is not revoked.
    auto caRevoked = OpensslIn(dir, verify);
    EXPECT_NE(caRevoked.second.find("certificate revoked"), std::string::npos) << caRevoked.second;
}

TEST_F(CaChain, ListsComeAsBase64AtTheirTextAddressOrEverywhereWhenAsked) {
    std::string der = server.List(CaList::Issuing);
    ASSERT_TRUE(ParseCrl(der));
    auto decode = [](std::string text) {
        // Line breaks are removed first, since EVP_DecodeBlock takes none.
        std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
        std::string out(text.size(), '\0');
        int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        // EVP_DecodeBlock counts padding as decoded bytes, so trailing '=' are taken off: "QQ=="
        // gives 3, less 2, leaving 1 byte. A failed decode gives empty.
        out.resize(n > 0 ? n - std::count(text.end() - 2, text.end(), '=') : 0);
        return out;
    };
    std::string text = server.List(CaList::Issuing, true);
    // The Base64 form has no NUL bytes and breaks lines with CRLF.
    EXPECT_EQ(text.find('\0'), std::string::npos);
    EXPECT_NE(text.find("\r\n"), std::string::npos);
    EXPECT_EQ(decode(text), der);
    // With this switch the plain address also serves Base64, byte-equal to the text form.
    server.SetListsAsBase64(true);
    EXPECT_EQ(server.List(CaList::Issuing), text);
    EXPECT_EQ(decode(server.List(CaList::Root)), decode(server.List(CaList::Root, true)));
    server.SetListsAsBase64(false);
    EXPECT_EQ(server.List(CaList::Issuing), der);

    // The scripted replies stand in front of the chain and the lists: an HTML page, an empty body, bad text.
    for (const char* page : {"certificates/Certnew.p7b", "crl/ca1.crl"}) {
        for (const char* body : {"<html><body>Ошибка 500</body></html>", "", "MIIB*not base64*"}) {
            // Each scripted body must come back verbatim over HTTP, the empty one included.
            server.Script(page, body);
            httplib::Client cli("127.0.0.1", server.httpPort());
            auto res = cli.Get(std::string("/") + page);
            ASSERT_TRUE(res);
            EXPECT_EQ(res->body, body) << page;
        }
    }
    // The script left on crl/ca1.crl does not change what List returns once the loops end.
    EXPECT_EQ(server.List(CaList::Issuing), der);
}

// An older emulator kept a one-level root in the folder: it is moved aside and a new chain made; a kept
// two-level folder is reused, its issuing CA signed again only to name the list at the new port.
TEST_F(CaChain, AFolderOfTheOneLevelCaIsUpgradedAndAKeptChainReused) {
    std::string kept = server.state() + "/kept-ca";
    std::filesystem::create_directories(kept);
    // Builds what a one-level emulator kept: a self-signed root with the old CN, its key and its
    // certificate.
    caemu::PKey oldKey = caemu::NewGostKey(NID_id_GostR3410_2012_256, "A");
    Cert old(X509_new());
    X509_NAME* name = X509_get_subject_name(old.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Тестовый корневой УЦ (ГОСТ 2012)"), -1, -1, 0);
    X509_set_issuer_name(old.get(), name);
    // Version 2 encodes an X.509 v3 certificate; validity runs one hour either side of now.
    X509_set_version(old.get(), 2);
    caemu::SetRandomSerial(old.get());
    X509_gmtime_adj(X509_getm_notBefore(old.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(old.get()), 3600);
    X509_set_pubkey(old.get(), oldKey.get());
    std::string err;
    ASSERT_TRUE(caemu::SignCertificate(old.get(), oldKey.get(), &err)) << err;
    std::unique_ptr<BIO, caemu::OsslFree> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), oldKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    // The key is written with mode 0600.
    ASSERT_TRUE(caemu::WriteFileAtomic(kept + "/root.key", std::string(data, n), 0600));
    ASSERT_TRUE(caemu::WriteFileAtomic(kept + "/root.cer", caemu::CertDer(old.get())));

    std::string root, issuing;
    {
        CaServer upgraded("", kept);
        root = upgraded.RootCertificate();
        issuing = upgraded.IssuingCertificate();
        EXPECT_EQ(Cn(ParseCert(root).get()), caemu::kRootCn);
        // The old root is moved to retired-root unchanged, and the upgraded server still issues.
        EXPECT_EQ(caemu::ReadWholeFile(kept + "/retired-root/root.cer"), caemu::CertDer(old.get()));
        EXPECT_FALSE(upgraded.IssueTestCertificate("Иванов").certDer.empty());
    }
    CaServer again("", kept);
    EXPECT_EQ(again.RootCertificate(), root);
    Cert first = ParseCert(issuing), second = ParseCert(again.IssuingCertificate());
    ASSERT_TRUE(first && second);
    // Same public key: the kept issuing CA is reused, not regenerated, though re-signed to name
    // the root list at this instance's port.
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(first.get()), X509_get0_pubkey(second.get())), 1);
    EXPECT_EQ(Points(second.get()), std::vector<std::string>{again.ListUrl(CaList::Root)});
    EXPECT_EQ(X509_verify(second.get(), X509_get0_pubkey(ParseCert(root).get())), 1);
    // The certificate issued by the upgraded server is still kept in the folder.
    EXPECT_TRUE(std::filesystem::exists(kept + "/issued/1"));
}

}  // namespace
