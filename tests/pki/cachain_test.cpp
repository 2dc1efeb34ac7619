// The CA's chain from the emulator into the user's stores: the root only in "Root", the issuing CA only in
// "CA" with its list, a second run that asks nothing, the refused root, the root test, replies that are no
// chain file, and the trust bits of the emulator's certificates as `openssl verify` sees them.
// Russian literals of this file are UTF-8 and become code page 1251 through Cp1251.
#include "pki/ca_support.h"  // first: OpenSSL's headers before crypt32's macros

#include <openssl/pkcs7.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <set>

#include "common/Encoding.h"
#include "pki/Cachain.h"
#include "pki/Crl.h"
#include "support/debug_lines.h"
#include "support/test_root.h"

namespace ulko::test {
namespace {

// Both texts begin with a Latin "C".
constexpr char kNotInstalled[] = "Cертификат не был установлен в хранилище компьютера.";
constexpr char kRetry[] =
    "Cертификат не был установлен в хранилище компьютера.\r\nПопробовать установить сертификат повторно?";
constexpr char kCancelled[] = " Операция отменена пользователем.";

struct Store {
    HCERTSTORE store;
    explicit Store(HCERTSTORE s) : store(s) {}
    ~Store() { CertCloseStore(store, 0); }
};

HCERTSTORE OpenPkcs7(const std::string& der) {
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(der.size()), reinterpret_cast<BYTE*>(const_cast<char*>(der.data()))};
    return CertOpenStore(CERT_STORE_PROV_PKCS7, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, &blob);
}

std::string Sha1Hex(const std::string& der) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
    std::string out;
    for (unsigned char b : digest) {
        static const char hex[] = "0123456789abcdef";
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

class ChainInstall : public CaFixture {
protected:
    void SetUp() override {
        CaFixture::SetUp();
        platform::SetMessageBoxHandler([this](HWND, const std::string& text, const std::string& caption, UINT type) {
            boxes.push_back(text);
            EXPECT_EQ(caption, Cp1251("Внимание!"));
            EXPECT_EQ(type & 0xf, static_cast<UINT>(MB_YESNO));
            SetLastError(0);  // a box may reset the thread's last error: the result must not depend on it
            if (answers.empty()) return IDNO;
            int answer = answers.front();
            answers.pop_front();
            return answer;
        });
    }
    void TearDown() override {
        platform::SetMessageBoxHandler(nullptr);
        CaFixture::TearDown();
    }
    std::string SecureHost() const { return "127.0.0.1:" + std::to_string(server.httpsPort()); }

    std::deque<int> answers;  // the answers to the retry box; No when none is left
    std::vector<std::string> boxes;
};

TEST_F(ChainInstall, RootGoesToRootTheIssuingCaToCaWithItsListAndASecondRunAsksNothing) {
    TrustTlsRoot(server);
    std::string err = "stale";
    ASSERT_EQ(InstallCAChain(SecureHost(), &err), TInstallChainResult::Ok) << err;
    EXPECT_EQ(Asked("crl/root.crl"), 1);
    EXPECT_EQ(Asked("crl/ca1.crl"), 0);
    EXPECT_EQ(CertsOf("Root"), std::vector<std::string>{server.RootCertificate()});
    EXPECT_EQ(CertsOf("CA"), std::vector<std::string>{server.IssuingCertificate()});
    EXPECT_EQ(CrlsOf("CA"), std::vector<std::string>{server.List(CaList::Root)}) << "the issuing CA's own list only";
    EXPECT_EQ(CrlsOf("Root"), std::vector<std::string>{});
    EXPECT_EQ(consentAsked, 1);
    EXPECT_TRUE(boxes.empty());
    for (const RecordedRequest& r : server.Requests())
        if (r.page == "certificates/Certnew.p7b") {
            EXPECT_EQ(r.scheme, "https");
        }

    ASSERT_EQ(InstallCAChain(SecureHost(), &err), TInstallChainResult::Ok) << err;
    EXPECT_EQ(consentAsked, 1) << "the installed root comes back without a prompt";
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(CertsOf("Root"), std::vector<std::string>{server.RootCertificate()});
    EXPECT_EQ(CertsOf("CA"), std::vector<std::string>{server.IssuingCertificate()});
    EXPECT_EQ(CrlsOf("CA"), std::vector<std::string>{server.List(CaList::Root)});
}

// A chain file that lists the issuing CA before its root: the root is not trusted yet when the issuing CA's
// list comes, and the list is checked against the root in the chain file itself, and kept on the first run.
TEST_F(ChainInstall, AnIssuingCaListedBeforeItsRootBringsItsListOnTheFirstRun) {
    TrustTlsRoot(server);
    server.SetChainRootLast(true);
    Store file(OpenPkcs7(server.ChainPkcs7()));
    ASSERT_NE(file.store, nullptr);
    PCCERT_CONTEXT first = CertEnumCertificatesInStore(file.store, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(first->pbCertEncoded), first->cbCertEncoded),
              server.IssuingCertificate())
        << "the file lists the issuing CA first";
    CertFreeCertificateContext(first);

    std::string err;
    ASSERT_EQ(InstallCAChain(SecureHost(), &err), TInstallChainResult::Ok) << err;
    EXPECT_EQ(Asked("crl/root.crl"), 1);
    EXPECT_EQ(CertsOf("Root"), std::vector<std::string>{server.RootCertificate()});
    EXPECT_EQ(CertsOf("CA"), std::vector<std::string>{server.IssuingCertificate()});
    EXPECT_EQ(CrlsOf("CA"), std::vector<std::string>{server.List(CaList::Root)});
}

// Each row: the transport the installation allows, the server's port, whether its TLS root is trusted.
TEST_F(ChainInstall, TheChainComesOverHttpsWithTheServerCheckedUnlessPlainHttpIsSet) {
    struct Row {
        const char* what;
        const char* settings;
        bool securePort;
        bool trusted;
        TInstallChainResult result;
    } rows[] = {
        {"https, trusted server", "", true, true, TInstallChainResult::Ok},
        {"https, server not trusted", "", true, false, TInstallChainResult::NotDownloaded},
        {"https spoken to the plain port", "", false, true, TInstallChainResult::NotDownloaded},
        {"plain http when the installation says so", "ca.plain_http = 1\n", false, false, TInstallChainResult::Ok},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempRoot fresh;
        WriteFile(fresh.root() + "/settings.ini", row.settings);
        if (row.trusted) TrustTlsRoot(server);
        std::string err;
        EXPECT_EQ(InstallCAChain(row.securePort ? SecureHost() : Host(), &err), row.result) << err;
        if (row.result == TInstallChainResult::NotDownloaded) {
            EXPECT_EQ(err.rfind(Cp1251("Не удается скачать актуальную цепочку сертификатов. Ошибка:\r\n"), 0), 0u) << err;
        }
        EXPECT_EQ(CertsOf("Root").size(), row.result == TInstallChainResult::Ok ? 1u : 0u);
    }
}

// Each row: the pins set, the platform's answers to the new root, the answers to the retry box, and the
// result, text and prompts that follow.
TEST_F(ChainInstall, ARefusedRootGivesTheCancelledCodeAndAnUnpinnedOneIsNeverOffered) {
    std::string rootPin = Sha1Hex(server.RootCertificate());
    std::string spacedPin;
    for (std::size_t i = 0; i < rootPin.size(); ++i) spacedPin += (i % 2 == 0 && i ? " " : "") + rootPin.substr(i, 1);
    const std::string otherPin = std::string(40, 'A');
    struct Row {
        const char* what;
        std::string pins;
        std::vector<bool> consents;  // the platform's answers, in turn
        std::deque<int> answers;     // the retry box's
        int result;
        std::string error;  // UTF-8
        int asked;          // platform prompts
        std::size_t boxes;
        bool installed;
    } rows[] = {
        {"refused, then No", "", {false}, {IDNO}, ERROR_CANCELLED, std::string(kNotInstalled) + kCancelled, 1, 1, false},
        {"refused, Yes, refused, No", "", {false, false}, {IDYES, IDNO}, ERROR_CANCELLED,
         std::string(kNotInstalled) + kCancelled, 2, 2, false},
        {"refused, Yes, accepted", "", {false, true}, {IDYES}, 0, "", 2, 1, true},
        {"any answer but No asks again", "", {false, false, true}, {IDCANCEL, IDOK}, 0, "", 3, 2, true},
        {"a root outside the pins", otherPin, {true}, {}, static_cast<int>(TInstallToStoreResult::RootNotAdded),
         "InstallCertChainToStore. Не удается установить сертификат в хранилище ROOT.", 0, 0, false},
        {"a pinned root, in any case and with blanks", otherPin + ", " + spacedPin, {true}, {}, 0, "", 1, 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempRoot fresh;
        WriteFile(fresh.root() + "/settings.ini", "ca.root_pins = " + row.pins + "\n");
        std::size_t turn = 0;
        consentAsked = 0;
        platform::SetRootStoreConsent([&](PCCERT_CONTEXT) {
            ++consentAsked;
            return turn < row.consents.size() && row.consents[turn++];
        });
        answers = row.answers;
        boxes.clear();
        Store chain(OpenPkcs7(server.ChainPkcs7()));
        ASSERT_NE(chain.store, nullptr);
        std::string err;
        EXPECT_EQ(InstallCertChainToStore(chain.store, "127.0.0.1", false, &err), row.result);
        EXPECT_EQ(err.rfind(Cp1251(row.error), 0), 0u) << err;
        if (row.error.empty()) {
            EXPECT_EQ(err, "");
        }
        EXPECT_EQ(consentAsked, row.asked);
        ASSERT_EQ(boxes.size(), row.boxes);
        for (const std::string& text : boxes) EXPECT_EQ(text, Cp1251(kRetry));
        EXPECT_EQ(CertsOf("Root").size(), row.installed ? 1u : 0u);
        EXPECT_EQ(CertsOf("CA").size(), row.installed ? 1u : 0u) << "the chain stops at a refused root";
    }

    // The same refusal through the download: the chain installation's code, the refusal's text.
    TempRoot fresh;
    TrustTlsRoot(server);
    platform::SetRootStoreConsent([](PCCERT_CONTEXT) { return false; });
    answers = {IDYES, IDNO};
    std::string err;
    EXPECT_EQ(InstallCAChain(SecureHost(), &err), TInstallChainResult::NotInstalled);
    EXPECT_EQ(err, Cp1251(std::string(kNotInstalled) + kCancelled));
}

// Puts der into the current user's "Root", as a root the user trusted before.
void TrustRoot(const std::string& der) {
    Store root(CertOpenSystemStoreA(0, "Root"));
    PCCERT_CONTEXT cert = pki::Context(der);
    ASSERT_NE(cert, nullptr);
    ASSERT_TRUE(CertAddCertificateContextToStore(root.store, cert, CERT_STORE_ADD_USE_EXISTING, nullptr));
    CertFreeCertificateContext(cert);
}

// Each row: a certificate of the chain file, whether it is a root, and the root it is issued by, trusted
// before; the others go to "CA" when that root vouches for them.
TEST_F(ChainInstall, OnlyACertificateThatSignedItselfIsARoot) {
    pki::Key key = pki::NewKey(), other = pki::NewKey();
    pki::Plan named;
    named.cn = "УЦ АО \"КАВРА\"";
    named.ca = true;
    pki::Cert self = pki::MakeCert(named, key.get());
    // A link certificate: the root's name over another key, as a key rollover makes one.
    pki::Cert sameName = pki::MakeCert(named, other.get());
    pki::Cert link = pki::MakeCert(named, key.get(), sameName.get(), other.get());
    pki::Plan unnamedIssuer;
    unnamedIssuer.names = {{"2.5.4.10", "Издатель"}};
    pki::Cert issuer = pki::MakeCert(unnamedIssuer, other.get());
    pki::Plan unnamed;
    unnamed.names = {{"2.5.4.10", "Подписант"}};
    pki::Cert noCn = pki::MakeCert(unnamed, key.get(), issuer.get(), other.get());
    struct Row {
        const char* what;
        std::string der;
        bool root;
        std::string trusted;  // the root trusted before; empty: none
    } rows[] = {
        {"the emulator's root", server.RootCertificate(), true, ""},
        {"the emulator's issuing CA", server.IssuingCertificate(), false, server.RootCertificate()},
        {"self-signed", pki::Der(self.get()), true, ""},
        {"same name as its issuer, another key", pki::Der(link.get()), false, pki::Der(sameName.get())},
        {"neither name has a common name", pki::Der(noCn.get()), false, pki::Der(issuer.get())},
        {"self-issued with a broken signature", pki::BreakSignature(pki::Der(self.get())), false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempRoot fresh;
        if (!row.trusted.empty()) {
            ASSERT_NO_FATAL_FAILURE(TrustRoot(row.trusted));
        }
        PCCERT_CONTEXT cert = pki::Context(row.der);
        ASSERT_NE(cert, nullptr);
        EXPECT_EQ(IsSelfSignedCert(cert), row.root);
        Store source(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
        ASSERT_TRUE(CertAddCertificateContextToStore(source.store, cert, CERT_STORE_ADD_ALWAYS, nullptr));
        CertFreeCertificateContext(cert);
        std::string err;
        EXPECT_EQ(InstallCertChainToStore(source.store, "", false, &err), 0) << err;
        const std::string root = row.root ? row.der : row.trusted;
        EXPECT_EQ(CertsOf("Root"), root.empty() ? std::vector<std::string>{} : std::vector<std::string>{root});
        // Broken, it vouches for nothing, itself included.
        const bool intermediate = !row.root && !row.trusted.empty();
        EXPECT_EQ(CertsOf("CA"), intermediate ? std::vector<std::string>{row.der} : std::vector<std::string>{});
    }
}

// An intermediate of the chain file goes into "CA" only when it chains to a root of the file or one the
// user already trusts; one under a foreign root, even one that bears a trusted root's name, is left out
// and named in the debug log. Each row: the certificates of the file after the emulator's chain.
TEST_F(ChainInstall, AnIntermediateThatChainsToNoTrustedRootIsLeftOut) {
    pki::Key trustedKey = pki::NewKey(), foreignKey = pki::NewKey(), caKey = pki::NewKey();
    pki::Plan rootPlan;
    rootPlan.cn = "Trusted Root";
    rootPlan.ca = true;
    pki::Cert trusted = pki::MakeCert(rootPlan, trustedKey.get());
    pki::Cert lookalike = pki::MakeCert(rootPlan, foreignKey.get());  // the trusted root's name, a foreign key
    pki::Plan foreignRootPlan;
    foreignRootPlan.cn = "Foreign Root";
    foreignRootPlan.ca = true;
    pki::Cert foreignRoot = pki::MakeCert(foreignRootPlan, foreignKey.get());
    auto issued = [&](const char* cn, X509* by, EVP_PKEY* byKey) {
        pki::Plan plan;
        plan.cn = cn;
        plan.ca = true;
        return pki::Der(pki::MakeCert(plan, caKey.get(), by, byKey).get());
    };
    const std::string good = issued("Good CA", trusted.get(), trustedKey.get());
    const std::string underLookalike = issued("Lookalike CA", lookalike.get(), foreignKey.get());
    const std::string underForeign = issued("Foreign CA", foreignRoot.get(), foreignKey.get());

    TempRoot fresh;
    ASSERT_NO_FATAL_FAILURE(TrustRoot(pki::Der(trusted.get())));
    Store source(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    for (const std::string& der : {underForeign, server.IssuingCertificate(), underLookalike, good,
                                   server.RootCertificate()}) {
        PCCERT_CONTEXT cert = pki::Context(der);
        ASSERT_NE(cert, nullptr);
        ASSERT_TRUE(CertAddCertificateContextToStore(source.store, cert, CERT_STORE_ADD_ALWAYS, nullptr));
        CertFreeCertificateContext(cert);
    }
    DebugLines log;
    std::string err;
    ASSERT_EQ(InstallCertChainToStore(source.store, "", false, &err), 0) << err;
    auto set = [](std::vector<std::string> certs) { return std::set<std::string>(certs.begin(), certs.end()); };
    EXPECT_EQ(set(CertsOf("Root")), (std::set<std::string>{pki::Der(trusted.get()), server.RootCertificate()}));
    EXPECT_EQ(set(CertsOf("CA")), (std::set<std::string>{server.IssuingCertificate(), good}));
    std::vector<std::string> refused;
    for (const std::string& line : log.Lines())
        if (line.find("is not installed into CA") != std::string::npos) refused.push_back(line);
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_NE(refused[0].find("Foreign CA"), std::string::npos) << refused[0];
    EXPECT_NE(refused[1].find("Lookalike CA"), std::string::npos) << refused[1];

    // The same file from the server: the issuing CAs it gives on leave the refused ones out too.
    TrustTlsRoot(server);
    std::unique_ptr<PKCS7, decltype(&PKCS7_free)> file(PKCS7_new(), PKCS7_free);
    ASSERT_TRUE(PKCS7_set_type(file.get(), NID_pkcs7_signed) && PKCS7_content_new(file.get(), NID_pkcs7_data));
    for (const std::string& der : {underForeign, server.IssuingCertificate(), underLookalike, good,
                                   server.RootCertificate()}) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())),
                                                          X509_free);
        ASSERT_TRUE(cert && PKCS7_add_certificate(file.get(), cert.get()));
    }
    unsigned char* encoded = nullptr;
    const int length = i2d_PKCS7(file.get(), &encoded);
    ASSERT_GT(length, 0);
    server.Script("certificates/Certnew.p7b", std::string(reinterpret_cast<char*>(encoded), length));
    OPENSSL_free(encoded);
    std::vector<std::string> issuing;
    ASSERT_EQ(InstallCAChain(SecureHost(), &err, &issuing), TInstallChainResult::Ok) << err;
    EXPECT_EQ(issuing, (std::vector<std::string>{server.IssuingCertificate(), good}));
    EXPECT_EQ(set(CertsOf("CA")), (std::set<std::string>{server.IssuingCertificate(), good}));
}

// Each row: what "certificates/Certnew.p7b" answers; nothing is installed and nobody is asked.
TEST_F(ChainInstall, RepliesThatAreNoChainFileGiveTheirResults) {
    TrustTlsRoot(server);
    std::string p7b = server.ChainPkcs7();
    constexpr char kNotPkcs7[] = "InstallActualChainFromSite. Ошибка открытия файла с цепочкой сертификатов.";
    struct Row {
        const char* what;
        std::string body;
        int status;
        TInstallChainResult result;
        const char* error;
    } rows[] = {
        {"an HTML page", "<html><body>Сайт на обслуживании</body></html>", 200, TInstallChainResult::NotPkcs7,
         kNotPkcs7},
        {"an empty body", "", 200, TInstallChainResult::NotPkcs7, kNotPkcs7},
        {"one certificate, not PKCS#7", server.RootCertificate(), 200, TInstallChainResult::NotPkcs7, kNotPkcs7},
        {"a revocation list", server.List(CaList::Root), 200, TInstallChainResult::NotPkcs7, kNotPkcs7},
        {"truncated PKCS#7", p7b.substr(0, p7b.size() - 40), 200, TInstallChainResult::NotPkcs7, kNotPkcs7},
        {"garbage", std::string("\x30\x80\xff\x00garbage", 11), 200, TInstallChainResult::NotPkcs7, kNotPkcs7},
        {"a server error", "", 500, TInstallChainResult::NotDownloaded,
         "Не удается скачать актуальную цепочку сертификатов. Ошибка:\r\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        server.Script("certificates/Certnew.p7b", row.body, row.status);
        std::string err;
        EXPECT_EQ(InstallCAChain(SecureHost(), &err), row.result);
        EXPECT_EQ(err.rfind(Cp1251(row.error), 0), 0u) << err;
        EXPECT_EQ(CertsOf("Root").size() + CertsOf("CA").size(), 0u);
    }
    EXPECT_EQ(consentAsked, 0);
    EXPECT_TRUE(boxes.empty());
}

// Runs openssl verify on the files of dir; true when it accepts the end certificate.
bool OpensslAccepts(const std::string& dir, const std::string& options) {
    std::string command = "cd '" + dir + "' && openssl verify -engine gost " + options + " end.pem >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

std::string PemOf(const std::string& der, bool crl) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    if (crl) return pki::Pem(pki::Crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()))).get());
    return pki::Pem(pki::Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size()))).get());
}

// Each row: an emulator certificate, what of the chain is installed, the flags; the bits of the chain and
// of its end element, and openssl verify agreeing on the same files.
TEST_F(ChainInstall, TrustBitsOfTheEmulatorsCertificatesAgreeWithOpensslVerify) {
    std::string valid = server.IssueTestCertificate("Действующий").certDer;
    TestCertificate toRevoke = server.IssueTestCertificate("Отозванный");
    std::string revoked = toRevoke.certDer;
    IssueOptions options;
    options.notBefore = "-34560000";
    options.notAfter = "-86400";
    server.SetIssueOptions(options);
    std::string expired = server.IssueTestCertificate("Истекший").certDer;
    options.notBefore = "+86400";
    options.notAfter = "+34560000";
    server.SetIssueOptions(options);
    std::string early = server.IssueTestCertificate("Будущий").certDer;
    server.RevokeRequest(toRevoke.number);
    server.PublishList();

    enum Installed { Everything, RootOnly, CaWithoutRoot };
    struct Row {
        const char* what;
        const std::string* der;
        Installed installed;
        DWORD flags;
        DWORD bits;  // of the chain and of the end element
        DWORD endBits;
    } rows[] = {
        {"valid", &valid, Everything, 0, 0, 0},
        {"valid, its list checked", &valid, Everything, CERT_CHAIN_REVOCATION_CHECK_END_CERT, 0, 0},
        {"expired", &expired, Everything, 0, CERT_TRUST_IS_NOT_TIME_VALID, CERT_TRUST_IS_NOT_TIME_VALID},
        {"not yet valid", &early, Everything, 0, CERT_TRUST_IS_NOT_TIME_VALID, CERT_TRUST_IS_NOT_TIME_VALID},
        {"revoked, list not checked", &revoked, Everything, 0, 0, 0},
        {"revoked through the published list", &revoked, Everything, CERT_CHAIN_REVOCATION_CHECK_END_CERT,
         CERT_TRUST_IS_REVOKED, CERT_TRUST_IS_REVOKED},
        {"unknown issuer", &valid, RootOnly, 0, CERT_TRUST_IS_PARTIAL_CHAIN, 0},
        {"root not installed", &valid, CaWithoutRoot, 0, CERT_TRUST_IS_UNTRUSTED_ROOT, 0},
    };
    const std::string root = server.RootCertificate(), issuing = server.IssuingCertificate();
    FILETIME at = pki::FileTimeOf(std::time(nullptr) + 30);  // a list published just now may start a second ahead
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempRoot fresh;
        InstallChainByHand();
        // What the row lacks goes again; the lists go in as InstallCRLFromSite puts them.
        auto drop = [](const char* storeName) {
            HCERTSTORE store = CertOpenSystemStoreA(0, storeName);
            PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr);
            if (c) CertDeleteCertificateFromStore(c);
            CertCloseStore(store, 0);
        };
        if (row.installed == RootOnly) drop("CA");
        if (row.installed == CaWithoutRoot) drop("Root");
        Store lists(CertOpenSystemStoreA(0, "CA"));
        for (const std::string& crl : {server.List(CaList::Issuing), server.List(CaList::Root)})
            ASSERT_TRUE(CertAddEncodedCRLToStore(lists.store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(crl.data()),
                                                 static_cast<DWORD>(crl.size()), CERT_STORE_ADD_NEWER, nullptr));
        // Without the root installed, the chain file is at hand as the additional store.
        Store chainFile(OpenPkcs7(server.ChainPkcs7()));
        PCCERT_CONTEXT cert = pki::Context(*row.der);
        ASSERT_NE(cert, nullptr);
        CERT_CHAIN_PARA para{};
        para.cbSize = sizeof para;
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        ASSERT_TRUE(CertGetCertificateChain(nullptr, cert, &at, row.installed == CaWithoutRoot ? chainFile.store : nullptr,
                                            &para, row.flags, nullptr, &chain));
        EXPECT_EQ(chain->TrustStatus.dwErrorStatus, row.bits) << std::hex << chain->TrustStatus.dwErrorStatus;
        EXPECT_EQ(chain->rgpChain[0]->rgpElement[0]->TrustStatus.dwErrorStatus, row.endBits);
        CertFreeCertificateChain(chain);
        CertFreeCertificateContext(cert);

        std::string dir = fresh.base() + "/openssl";
        std::filesystem::create_directories(dir);
        WriteFile(dir + "/end.pem", PemOf(*row.der, false));
        WriteFile(dir + "/root.pem", PemOf(root, false));
        WriteFile(dir + "/ca1.pem", PemOf(issuing, false));
        WriteFile(dir + "/chain.pem", PemOf(issuing, false) + PemOf(root, false));
        WriteFile(dir + "/lists.pem", PemOf(server.List(CaList::Issuing), true) + PemOf(server.List(CaList::Root), true));
        std::string command = "-attime " + std::to_string(std::time(nullptr) + 30);
        command += row.installed == CaWithoutRoot ? " -no-CAfile -no-CApath -untrusted chain.pem"
                                                  : " -CAfile root.pem";
        if (row.installed == Everything) command += " -untrusted ca1.pem";
        if (row.flags & CERT_CHAIN_REVOCATION_CHECK_END_CERT) command += " -crl_check -CRLfile lists.pem";
        EXPECT_EQ(OpensslAccepts(dir, command), row.bits == 0) << command;
    }
}

}  // namespace
}  // namespace ulko::test
