// Both clients with the certificate stores: the client certificate chosen in the "MY" stores and sent in
// the TLS handshake with its token key to an emulator that asks for one, and the server trusted through
// the Root stores.
// Russian literals of this file are UTF-8 and become code page 1251 through Cp1251.
#include "platform/cert_support.h"  // first: OpenSSL's and httplib's headers before crypt32's macros

#include "alloc_failure.h"
#include "common/Encoding.h"
#include "http_support.h"
#include "support/test_root.h"

namespace {

using http_test::Kind;
using namespace ulko::test;

constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

PCCERT_CONTEXT Context(const std::string& der) {
    return CertCreateCertificateContext(kEnc, reinterpret_cast<const BYTE*>(der.data()),
                                        static_cast<DWORD>(der.size()));
}

// Adds the certificate (with its properties) to a system store of the user or the machine.
void AddTo(const char* storeName, PCCERT_CONTEXT cert, DWORD location = CERT_SYSTEM_STORE_CURRENT_USER) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, location, storeName);
    ASSERT_NE(store, nullptr) << storeName;
    ASSERT_TRUE(CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
        << storeName << " " << std::hex << GetLastError();
    CertCloseStore(store, 0);
}

void AddTo(const char* storeName, const std::string& der, DWORD location = CERT_SYSTEM_STORE_CURRENT_USER) {
    PCCERT_CONTEXT cert = Context(der);
    AddTo(storeName, cert, location);
    CertFreeCertificateContext(cert);
}

std::string Serial(PCCERT_CONTEXT cert) {
    const CRYPT_INTEGER_BLOB& s = cert->pCertInfo->SerialNumber;
    return std::string(reinterpret_cast<const char*>(s.pbData), s.cbData);
}

// A GOST HTTPS emulator, its chain in the user's Root and CA stores, and a token certificate (CN=Test) whose
// key the provider holds, linked to its container; the PIN prompt answers the token's PIN.
class TokenCertificate : public testing::Test {
protected:
    void SetUp() override {
        CheapPinKeys();
        ASSERT_TRUE(platform::RegisterGostProviders());
        MakeTestToken("aks", "S1", kPin);
        platform::SetRootStoreConsent([](PCCERT_CONTEXT) { return true; });
        platform::SetPinPromptHandler([](const platform::PinPrompt&) { return std::optional<std::string>(kPin); });
        inet_test::TrustNothing();
        AddTo("Root", server.RootCertificate());
        AddTo("CA", server.IssuingCertificate());
        prov = MakeContainer("tls", PROV_GOST_2012_256);
        cert = IssueForContainer(server, prov, PROV_GOST_2012_256, AT_KEYEXCHANGE, "TLS1");
        ASSERT_NE(cert, nullptr);
        LinkToContainer(cert, prov, AT_KEYEXCHANGE);
    }
    void TearDown() override {
        CertFreeCertificateContext(cert);
        CryptReleaseContext(prov, 0);
        platform::SetPinPromptHandler({});
        platform::SetInternetDialogHandler(nullptr);
    }

    TempRoot root_;  // the token and its containers are made anew for each test
    CaServer server{"", "", true};
    HCRYPTPROV prov = 0;
    PCCERT_CONTEXT cert = nullptr;  // the caller's own context: no key link in any store yet
};

class ClientCertificates : public TokenCertificate, public testing::WithParamInterface<Kind> {
protected:
    std::unique_ptr<TAllHTTP> Connected() {
        auto c = http_test::Make(GetParam(), true);
        EXPECT_EQ(c->Connect("127.0.0.1", server.httpsPort()), 0);
        return c;
    }
    // The common name of the certificate the emulator saw, or the request's result when it failed.
    std::string SeenBy(TAllHTTP& c) {
        int r = c.ExecuteRequest("_tls/client", HTTP_METHOD_GET, nullptr, 0);
        if (r != 0) return "result " + std::to_string(r) + ": " + c.GetLastErrorText();
        return c.GetResponseData(false);
    }
};

TEST_P(ClientCertificates, SetCertFindsTheStoresCopyByIssuerAndSerial) {
    auto c = Connected();
    SetLastError(0xdeadbeef);
    EXPECT_EQ(c->SetCert(nullptr, false), 1);
    EXPECT_EQ(c->GetLastErrorText().rfind(Cp1251("Не задан сертификат для SetCert"), 0), 0u);
    // Not in the user's store: THTTP says so at once, TWinHTTP when the certificate is applied.
    if (GetParam() == Kind::WinInet) {
        EXPECT_EQ(c->SetCert(cert, false), 2);
        EXPECT_EQ(c->GetLastErrorText().rfind(Cp1251("Не найден сертификат в хранилище компьютера!"), 0), 0u);
    } else {
        EXPECT_EQ(c->SetCert(cert, false), 0);
        EXPECT_EQ(c->ExecuteRequest("_tls/client", HTTP_METHOD_GET, nullptr, 0), 2);
        EXPECT_EQ(c->GetLastErrorText().rfind(Cp1251("Не найден сертификат в хранилище компьютера!"), 0), 0u);
    }
    EXPECT_EQ(c->GetClientCert(), nullptr);

    // A client's store is read when it opens: a certificate added later is seen by a new client.
    AddTo("My", cert);
    auto found = Connected();
    EXPECT_EQ(found->SetCert(cert, false), 0);
    PCCERT_CONTEXT chosen = found->GetClientCert();
    ASSERT_NE(chosen, nullptr);
    EXPECT_NE(chosen, cert);
    EXPECT_EQ(Serial(chosen), Serial(cert));
    DWORD size = 0;
    EXPECT_TRUE(CertGetCertificateContextProperty(chosen, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
    CertFreeCertificateContext(chosen);

    // The machine's store is another one, which no one has made yet.
    auto machine = Connected();
    EXPECT_EQ(machine->SetCert(cert, true), 1);
    EXPECT_EQ(machine->GetLastErrorText().rfind(Cp1251("Не удается открыть хранилище MY"), 0), 0u);
    EXPECT_EQ(machine->GetClientCert(), nullptr);
    AddTo("My", cert, CERT_SYSTEM_STORE_LOCAL_MACHINE);
    auto again = Connected();
    EXPECT_EQ(again->SetCert(cert, true), 0);
    PCCERT_CONTEXT fromMachine = again->GetClientCert();
    EXPECT_NE(fromMachine, nullptr);
    CertFreeCertificateContext(fromMachine);
}

TEST_P(ClientCertificates, AServerThatRequiresOneGetsTheChosenCertificateSignedWithItsTokenKey) {
    AddTo("My", cert);
    server.SetTlsClientAuth("require");
    auto c = Connected();
    ASSERT_EQ(c->SetCert(cert, false), 0);
    EXPECT_EQ(SeenBy(*c), "Test");
    EXPECT_EQ(SeenBy(*c), "Test");  // the next request of the client sends it again

    // Without one the handshake is refused: THTTP, with no dialog allowed, tries once more and gives up.
    auto none = Connected();
    none->SetCertDialogAllowed(false);
    int r = none->ExecuteRequest("_tls/client", HTTP_METHOD_GET, nullptr, 0);
    std::string text = none->GetLastErrorText();
    if (GetParam() == Kind::WinInet) {
        EXPECT_EQ(r, 2);
        EXPECT_EQ(text.rfind(Cp1251("THTTP: Требуется клиентская аутентификация."), 0), 0u) << text;
    } else {
        // TWinHTTP said before the send that no certificate comes.
        EXPECT_EQ(r, 12175);
        EXPECT_EQ(text.rfind(Cp1251("TWinHTTP: Ошибка при отправке запроса (SECURE_FAILURE)."), 0), 0u) << text;
    }

    // A server that only asks takes a client without one.
    server.SetTlsClientAuth("request");
    auto asked = Connected();
    EXPECT_EQ(SeenBy(*asked), "none");
}

TEST_P(ClientCertificates, AKeyThatCannotBeOpenedFailsTheHandshakeAndSendsNothing) {
    AddTo("My", cert);
    server.SetTlsClientAuth("require");
    platform::SetPinPromptHandler([](const platform::PinPrompt&) { return std::optional<std::string>(); });
    auto c = Connected();
    ASSERT_EQ(c->SetCert(cert, false), 0);
    const std::size_t before = server.Requests().size();
    EXPECT_NE(c->ExecuteRequest("TestUsers/ping.asp", HTTP_METHOD_GET, nullptr, 0), 0);
    EXPECT_EQ(server.Requests().size(), before);
}

TEST_F(TokenCertificate, THTTPSendsTheCertificateTheDialogChose) {
    int asked = 0;
    platform::SetInternetDialogHandler([&](const platform::InternetDialog& d) {
        ++asked;
        EXPECT_EQ(d.error, static_cast<DWORD>(ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED));
        platform::InternetDialogAnswer answer;
        answer.result = ERROR_SUCCESS;
        answer.cert = CertDuplicateCertificateContext(cert);
        return answer;
    });
    server.SetTlsClientAuth("require");
    THTTP c(true, 0);
    ASSERT_EQ(c.Connect("127.0.0.1", server.httpsPort()), 0);
    ASSERT_EQ(c.ExecuteRequest("_tls/client", HTTP_METHOD_GET, nullptr, 0), 0) << c.GetLastErrorText();
    EXPECT_STREQ(c.GetResponseData(false), "Test");
    // The connection keeps the choice for its next requests, as WinInet does.
    ASSERT_EQ(c.ExecuteRequest("_tls/client", HTTP_METHOD_GET, nullptr, 0), 0) << c.GetLastErrorText();
    EXPECT_STREQ(c.GetResponseData(false), "Test");
    EXPECT_EQ(asked, 1);
}

// Where the emulator's root lies decides whether its server is trusted: only a Root store, the user's or
// the machine's, holds anchors; in "CA" the same certificate only helps to build a chain.
TEST_P(ClientCertificates, TheServerIsTrustedThroughTheRootStoresOnly) {
    struct Row {
        const char* name;
        const char* store;
        DWORD location;
        bool trusted;
    } rows[] = {
        {"the user's Root", "Root", CERT_SYSTEM_STORE_CURRENT_USER, true},
        {"nowhere", nullptr, 0, false},
        {"the user's CA", "CA", CERT_SYSTEM_STORE_CURRENT_USER, false},
        {"the machine's Root", "Root", CERT_SYSTEM_STORE_LOCAL_MACHINE, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The fixture's root goes; each row puts it where the row says.
        for (DWORD location : {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE}) {
            HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, location, "Root");
            for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(root, nullptr)) != nullptr;)
                CertDeleteCertificateFromStore(c);
            CertCloseStore(root, 0);
        }
        if (row.store) AddTo(row.store, server.RootCertificate(), row.location);
        auto c = Connected();
        int r = c->ExecuteFormRequest("TestUsers/ping.asp", nullptr, HTTP_METHOD_POST);
        if (row.trusted) {
            EXPECT_EQ(r, 0) << c->GetLastErrorText();
            EXPECT_TRUE(c->ResponseEquals("PONG"));
        } else {
            // ERROR_INTERNET_INVALID_CA for WinInet; WinHTTP names it a secure-channel failure.
            EXPECT_EQ(r, GetParam() == Kind::WinInet ? 3 : 12175) << c->GetLastErrorText();
        }
    }
}

// Memory running out while the certificate is set on the request: the step ends with its unexpected-failure
// text, and no exception leaves the request.
TEST_P(ClientCertificates, AFailedAllocationInTheCertificateStepEndsWithItsOwnText) {
    AddTo("My", cert);
    const std::string step =
        std::string(http_test::Name(GetParam())) + ": " + Cp1251("Неизвестная ошибка при попытке установки сертификата для сессии.");
    int stepFailures = 0;
    // Each allocation up to the end of the certificate step fails in turn, on a client made beforehand.
    for (int n = 1; n < 2000; ++n) {
        auto c = Connected();
        ASSERT_EQ(c->SetCert(cert, false), 0);
        bool thrown = false;
        http_test::FailNthAllocation(n);
        try {
            c->ExecuteRequest("_tls/client", HTTP_METHOD_GET, nullptr, 0);
        } catch (...) {
            thrown = true;
        }
        const bool pending = http_test::AllocationFailurePending();
        http_test::FailNthAllocation(0);
        EXPECT_FALSE(thrown) << "allocation " << n << " let an exception out";
        const bool inStep = !thrown && c->GetLastErrorText().rfind(step, 0) == 0;
        stepFailures += inStep;
        if (pending || (stepFailures > 0 && !inStep)) break;
    }
    EXPECT_GT(stepFailures, 0);
}

INSTANTIATE_TEST_SUITE_P(Clients, ClientCertificates, testing::Values(Kind::WinInet, Kind::WinHttp),
                         [](const testing::TestParamInfo<Kind>& info) { return std::string(http_test::Name(info.param)); });

}  // namespace
