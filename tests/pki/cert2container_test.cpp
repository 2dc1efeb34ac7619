// Certificates of the emulator's GOST CA installed into the test token's containers and the user's
// "My" store: the certificate read back from the container, the store's key link opening the key and
// changing the token's PIN, and what a refused certificate leaves behind.
// Russian literals are UTF-8 here and reach the code under test through Cp1251.
#include "support/test_pki.h"  // first: OpenSSL's headers before crypt32's macros

#include "platform/cert_support.h"
#include "pki/ca_support.h"

#include <algorithm>
#include <mutex>

#include "common/Encoding.h"
#include "common/LocalFree.h"
#include "pki/Cert2container.h"
#include "pki/Func_csp.h"

namespace {

using namespace ulko::test;
namespace tk = platform::token;

const char kSerial[] = "C2C";
const char kOtherKeyText[] = "На носителе не найдено контейнера с закрытым ключом, соответствующим выбранному сертификату!";

class Cert2Container : public CspTest {
protected:
    void SetUp() override {
        CspTest::SetUp();
        token_ = MakeTestToken("aks", kSerial, kPin);
        platform::SetDebugObserver([this](const std::string& line) {
            std::lock_guard guard(linesLock_);
            lines_.push_back(line);
        });
    }
    void TearDown() override {
        platform::SetDebugObserver({});
        for (HCRYPTPROV prov : provs_) CryptReleaseContext(prov, 0);
        for (PCCERT_CONTEXT cert : certs_) CertFreeCertificateContext(cert);
        CspTest::TearDown();
    }

    // A new container on the token with a key of that kind; its context stays open to the test.
    HCRYPTPROV Container(const std::string& name, DWORD keyKind = AT_KEYEXCHANGE, DWORD type = PROV_GOST_2012_256) {
        provs_.push_back(MakeContainer(name, type, keyKind));
        return provs_.back();
    }
    PCCERT_CONTEXT IssueFor(HCRYPTPROV prov, DWORD keyKind = AT_KEYEXCHANGE, DWORD type = PROV_GOST_2012_256) {
        certs_.push_back(IssueForContainer(ca_, prov, type, keyKind, kSerial));
        return certs_.back();
    }

    struct Outcome {
        std::string name;  // "" for NULL
        std::string err;
    };
    Outcome Setup(PCCERT_CONTEXT cert, const char* pin = kPin) {
        Outcome out;
        TLocalFree<char> name(SetupCertToConteiner(cert, pin, &out.err));
        if (name.Get()) out.name = name.Get();
        return out;
    }

    int Lines(const std::string& text) {
        std::lock_guard guard(linesLock_);
        return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                               [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }

    // The container's name as the enumeration lists it: the reader, then its unique name.
    std::string FullName(HCRYPTPROV prov) const { return "\\\\.\\" + token_.reader + "\\" + ProvText(prov, PP_UNIQUE_CONTAINER); }

    DWORD TriesLeft() {
        tk::TokenInfo info;
        EXPECT_EQ(tk::ReadToken(kSerial, &info), 0u);
        return info.retriesLeft;
    }

    tk::TokenInfo token_;
    CaServer ca_;
    std::vector<HCRYPTPROV> provs_;
    std::vector<PCCERT_CONTEXT> certs_;
    std::mutex linesLock_;
    std::vector<std::string> lines_;
};

// The certificate the container's key of that kind holds, "" when none.
std::string ContainerCertificate(HCRYPTPROV prov, DWORD keyKind = AT_KEYEXCHANGE) {
    HCRYPTKEY key = 0;
    EXPECT_TRUE(CryptGetUserKey(prov, keyKind, &key));
    DWORD size = 0;
    std::string der;
    if (CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &size, 0)) {
        der.resize(size);
        EXPECT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, reinterpret_cast<BYTE*>(der.data()), &size, 0));
    }
    CryptDestroyKey(key);
    return der;
}

// The "My" store's copy of the certificate, or NULL; the caller frees it.
PCCERT_CONTEXT InMy(PCCERT_CONTEXT cert) {
    HCERTSTORE my = CertOpenSystemStoreA(0, "My");
    PCCERT_CONTEXT found = nullptr;
    for (PCCERT_CONTEXT c = nullptr; my && (c = CertEnumCertificatesInStore(my, c));) {
        if (EncodedOf(c) == EncodedOf(cert)) {
            found = CertDuplicateCertificateContext(c);
            CertFreeCertificateContext(c);
            break;
        }
    }
    CertCloseStore(my, 0);
    return found;
}

// The key-provider link the certificate carries, as its property's bytes; empty when it has none.
std::vector<BYTE> KeyLinkOf(PCCERT_CONTEXT cert) {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) return {};
    std::vector<BYTE> block(size);
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, block.data(), &size)) return {};
    return block;
}

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

TEST_F(Cert2Container, TheKeysContainerTakesTheCertificateAndMyLinksToIt) {
    HCRYPTPROV other = Container("a-other");
    HCRYPTPROV mine = Container("b-mine");
    PCCERT_CONTEXT cert = IssueFor(mine);
    ASSERT_NE(cert, nullptr);

    Outcome out = Setup(cert);
    // The walk runs from the last container listed, so the key's container is the first one opened.
    EXPECT_EQ(out.name, FullName(mine)) << out.err;
    EXPECT_EQ(Lines("SetupCertToConteiner. Context Acquired"), 1);
    EXPECT_EQ(ContainerCertificate(mine), EncodedOf(cert));
    EXPECT_EQ(ContainerCertificate(other), "");

    PCCERT_CONTEXT stored = InMy(cert);
    ASSERT_NE(stored, nullptr);
    std::vector<BYTE> block = KeyLinkOf(stored);
    ASSERT_FALSE(block.empty());
    const auto* link = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data());
    EXPECT_EQ(std::u16string(link->pwszContainerName), Wide(ProvText(mine, PP_UNIQUE_CONTAINER)));
    EXPECT_EQ(std::u16string(link->pwszProvName), Wide(ProvText(mine, PP_NAME)));
    EXPECT_EQ(link->dwProvType, static_cast<DWORD>(PROV_GOST_2012_256));
    EXPECT_EQ(link->dwFlags, 0u);
    EXPECT_EQ(link->cProvParam, 0u);
    EXPECT_EQ(link->dwKeySpec, static_cast<DWORD>(AT_KEYEXCHANGE));

    // The link opens the key, which signs with the PIN; the PIN change that follows the installation
    // goes through the same link.
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
    DWORD keySpec = 0;
    BOOL callerFree = FALSE;
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(stored, 0, nullptr, &key, &keySpec, &callerFree));
    EXPECT_EQ(MatchPublicPrivateKeys(stored, key, nullptr), 0);
    ASSERT_TRUE(CryptSetProvParam(key, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(kPin), 0));
    std::string err;
    EXPECT_EQ(CheckPIN(key, keySpec, &err), 0) << err;
    if (callerFree) CryptReleaseContext(key, 0);
    EXPECT_EQ(ChangeCertPIN(stored, kPin, "4455667788", &err), 0) << err;
    tk::PinKey opened;
    EXPECT_EQ(tk::VerifyPin(kSerial, "4455667788", &opened), 0u);
    EXPECT_EQ(tk::VerifyPin(kSerial, kPin, &opened), static_cast<DWORD>(SCARD_W_WRONG_CHV));
    CertFreeCertificateContext(stored);

    std::lock_guard guard(linesLock_);
    for (const std::string& line : lines_) EXPECT_EQ(line.find(kPin), std::string::npos) << line;
}

TEST_F(Cert2Container, ASignatureKeyIsLinkedAsOne) {
    HCRYPTPROV mine = Container("sig", AT_SIGNATURE, PROV_GOST_2001_DH);
    PCCERT_CONTEXT cert = IssueFor(mine, AT_SIGNATURE, PROV_GOST_2001_DH);
    ASSERT_NE(cert, nullptr);
    Outcome out = Setup(cert);
    ASSERT_NE(out.name, "") << out.err;
    EXPECT_EQ(ContainerCertificate(mine, AT_SIGNATURE), EncodedOf(cert));
    PCCERT_CONTEXT stored = InMy(cert);
    ASSERT_NE(stored, nullptr);
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
    DWORD keySpec = 0;
    BOOL callerFree = FALSE;
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(stored, 0, nullptr, &key, &keySpec, &callerFree));
    EXPECT_EQ(keySpec, static_cast<DWORD>(AT_SIGNATURE));
    ASSERT_TRUE(CryptSetProvParam(key, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(kPin), 0));
    std::string err;
    EXPECT_EQ(CheckPIN(key, keySpec, &err), 0) << err;
    if (callerFree) CryptReleaseContext(key, 0);
    CertFreeCertificateContext(stored);
}

// The link's key kind comes from the key's own algorithm; a key whose algorithm cannot be read links nothing.
TEST_F(Cert2Container, Cert2StoreLinksByTheClassOfTheKeysAlgorithm) {
    struct Row {
        const char* what;
        DWORD kind;
        DWORD type;
    } rows[] = {
        {"exchange key, 2012-256", AT_KEYEXCHANGE, PROV_GOST_2012_256},
        {"signature key, 2012-256", AT_SIGNATURE, PROV_GOST_2012_256},
        {"signature key, 2001", AT_SIGNATURE, PROV_GOST_2001_DH},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        HCRYPTPROV prov = Container(std::string("link-") + std::to_string(row.kind) + "-" + std::to_string(row.type),
                                    row.kind, row.type);
        PCCERT_CONTEXT cert = IssueFor(prov, row.kind, row.type);
        ASSERT_NE(cert, nullptr);
        HCRYPTKEY key = 0;
        ASSERT_TRUE(CryptGetUserKey(prov, row.kind, &key));
        std::string err;
        ASSERT_TRUE(Cert2Store(prov, cert, key, &err)) << err;
        PCCERT_CONTEXT stored = InMy(cert);
        ASSERT_NE(stored, nullptr);
        std::vector<BYTE> info = KeyLinkOf(stored);
        ASSERT_FALSE(info.empty());
        EXPECT_EQ(reinterpret_cast<CRYPT_KEY_PROV_INFO*>(info.data())->dwKeySpec, row.kind);
        CertFreeCertificateContext(stored);
    }

    HCRYPTPROV prov = Container("gone");
    PCCERT_CONTEXT cert = IssueFor(prov);
    ASSERT_NE(cert, nullptr);
    HCRYPTKEY gone = 0;
    ASSERT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &gone));
    ASSERT_TRUE(CryptDestroyKey(gone));
    std::string err;
    EXPECT_FALSE(Cert2Store(prov, cert, gone, &err));
    EXPECT_EQ(err.rfind("Cert2Store. CryptGetProvParam KP_ALGID failed.", 0), 0u) << err;
    PCCERT_CONTEXT stored = InMy(cert);
    EXPECT_EQ(stored, nullptr);
    if (stored) CertFreeCertificateContext(stored);
}

TEST_F(Cert2Container, AContainerHoldingTheCertificateOnlyGetsTheStoreStep) {
    HCRYPTPROV mine = Container("mine");
    PCCERT_CONTEXT cert = IssueFor(mine);
    ASSERT_NE(cert, nullptr);
    ASSERT_NE(Setup(cert).name, "");
    ASSERT_EQ(Lines("CertToHProv. Key Match"), 1);
    // The user's store lost it (a new profile): a second installation puts it back without writing the
    // container again.
    HCERTSTORE my = CertOpenSystemStoreA(0, "My");
    PCCERT_CONTEXT stored = CertEnumCertificatesInStore(my, nullptr);
    ASSERT_NE(stored, nullptr);
    ASSERT_TRUE(CertDeleteCertificateFromStore(stored));
    CertCloseStore(my, 0);
    ASSERT_EQ(CertsOf("My"), std::vector<std::string>{});
    Outcome again = Setup(cert, "");
    EXPECT_EQ(again.name, FullName(mine)) << again.err;
    EXPECT_EQ(Lines("CertToHProv. Key Match"), 1);
    PCCERT_CONTEXT back = InMy(cert);
    EXPECT_NE(back, nullptr);
    CertFreeCertificateContext(back);
}

TEST_F(Cert2Container, ACertificateForAnotherKeyIsRefusedAndLeavesNothing) {
    HCRYPTPROV first = Container("first");
    HCRYPTPROV second = Container("second");
    TestCertificate foreign = ca_.IssueTestCertificate("Foreign", kSerial);
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(foreign.certDer.data()),
                                                       static_cast<DWORD>(foreign.certDer.size()));
    ASSERT_NE(cert, nullptr);
    certs_.push_back(cert);
    const DWORD tries = TriesLeft();

    // A wrong PIN as well: the token refuses it once, and the walk does not offer it again.
    Outcome out = Setup(cert, "00000000");
    EXPECT_EQ(out.name, "");
    EXPECT_EQ(out.err, Cp1251(kOtherKeyText));
    EXPECT_EQ(Lines("SetupCertToConteiner. Context Acquired"), 2);
    EXPECT_EQ(TriesLeft(), tries - 1);
    EXPECT_EQ(ContainerCertificate(first), "");
    EXPECT_EQ(ContainerCertificate(second), "");
    EXPECT_EQ(CertsOf("My"), std::vector<std::string>{});
    EXPECT_EQ(MatchPublicPrivateKeys(cert, second, nullptr), static_cast<int>(NTE_BAD_PUBLIC_KEY));
}

// As on a card, the write into the container needs the user's PIN verified in that context: a wrong
// one spends a try, leaves the container without the certificate and ends the walk with code 7 and
// the container's name; the store step still runs. The right PIN then writes it.
TEST_F(Cert2Container, AWrongPinWritesNothingIntoTheContainer) {
    HCRYPTPROV mine = Container("mine");
    PCCERT_CONTEXT cert = IssueFor(mine);
    ASSERT_NE(cert, nullptr);
    const DWORD tries = TriesLeft();

    HCRYPTPROV fresh = 0;
    ASSERT_TRUE(CryptAcquireContextA(&fresh, FullName(mine).c_str(), nullptr, PROV_GOST_2012_256, 0));
    provs_.push_back(fresh);
    EXPECT_FALSE(CryptSetProvParam(fresh, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>("00000000"), 0));
    std::string err;
    EXPECT_EQ(CertToHProv(fresh, cert, &err), static_cast<int>(CertToHProvCode::WriteFailed));
    EXPECT_EQ(err.rfind("CertToHProv. CryptSetKeyParam failed", 0), 0u) << err;
    EXPECT_EQ(ContainerCertificate(mine), "");

    Outcome out = Setup(cert, "00000000");
    EXPECT_EQ(out.name, "");
    EXPECT_EQ(out.err.rfind("CertToHProv. CryptSetKeyParam failed", 0), 0u) << out.err;
    const std::string tail = "\r\nContName: " + FullName(mine);
    ASSERT_GE(out.err.size(), tail.size());
    EXPECT_EQ(out.err.substr(out.err.size() - tail.size()), tail) << out.err;
    EXPECT_EQ(ContainerCertificate(mine), "");
    EXPECT_EQ(TriesLeft(), tries - 2);
    PCCERT_CONTEXT stored = InMy(cert);
    EXPECT_NE(stored, nullptr) << "the store step runs after a failed write";
    if (stored) CertFreeCertificateContext(stored);

    Outcome right = Setup(cert);
    EXPECT_EQ(right.name, FullName(mine)) << right.err;
    EXPECT_EQ(ContainerCertificate(mine), EncodedOf(cert));
}

TEST_F(Cert2Container, NoTokenOrNoGostKeyInstallsNothing) {
    HCRYPTPROV mine = Container("mine");
    PCCERT_CONTEXT cert = IssueFor(mine);
    ASSERT_NE(cert, nullptr);
    // A certificate of a key no provider of ours has: refused before any container is opened.
    CERT_INFO rsaInfo = *cert->pCertInfo;
    rsaInfo.SubjectPublicKeyInfo.Algorithm.pszObjId = const_cast<LPSTR>("1.2.840.113549.1.1.1");
    rsaInfo.SignatureAlgorithm.pszObjId = const_cast<LPSTR>("1.2.840.113549.1.1.11");
    CERT_CONTEXT rsa{X509_ASN_ENCODING, cert->pbCertEncoded, cert->cbCertEncoded, &rsaInfo, nullptr};
    Outcome unsupported = Setup(&rsa);
    EXPECT_EQ(unsupported.name, "");
    EXPECT_EQ(unsupported.err.rfind(Cp1251("SetupCertToConteiner. Неподдерживаемый криптографический алгоритм"), 0), 0u)
        << unsupported.err;
    EXPECT_EQ(Lines("SetupCertToConteiner. Context Acquired"), 0);

    ASSERT_EQ(tk::SetInserted(kSerial, false), 0u);
    Outcome removed = Setup(cert);
    EXPECT_EQ(removed.name, "");
    EXPECT_EQ(removed.err, Cp1251("Не вставлен носитель!"));
    EXPECT_EQ(CertsOf("My"), std::vector<std::string>{});
}

}  // namespace
