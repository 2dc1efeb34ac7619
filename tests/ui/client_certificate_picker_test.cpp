// The client-certificate picker of InternetErrorDlg over the user's personal store, answered by script,
// with the chosen certificate sent to a GOST HTTPS emulator that requires one.
// Russian literals of this file are UTF-8.
#include <openssl/x509v3.h>  // before the crypt32 macros (X509_NAME...), which its names must not see

#include <gtest/gtest.h>

#include <QListWidget>
#include <QPushButton>

#include "platform/cert_support.h"
#include "platform/inet.h"
#include "platform/ui.h"
#include "support/qt_app.h"

namespace {

using namespace ulko::test;

// WinINet dialog flags. FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS lets the dialog write the chosen
// certificate back into the request handle, and the second HttpSendRequestA depends on that.
constexpr DWORD kFlags =
    FLAGS_ERROR_UI_FILTER_FOR_ERRORS | FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS | FLAGS_ERROR_UI_FLAGS_GENERATE_DATA;

// Opens the current user's personal store and adds the certificate. If an equal certificate is
// already there, it is replaced, so running the test again does not leave duplicate rows in the
// picker.
void AddToMy(PCCERT_CONTEXT cert) {
    HCERTSTORE my = CertOpenSystemStoreA(0, "My");
    ASSERT_TRUE(CertAddCertificateContextToStore(my, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    CertCloseStore(my, 0);
}

// Appends chunks of up to 256 bytes until InternetReadFile fails or reports zero bytes read, which
// WinINet uses to mark the end of the body.
std::string ReadAll(HINTERNET r) {
    std::string body;
    char chunk[256];
    DWORD got = 0;
    while (InternetReadFile(r, chunk, sizeof chunk, &got) && got) body.append(chunk, got);
    return body;
}

// Trusts the emulator's root, puts one certificate with a private key and one without into the
// personal store, and makes the server require a client certificate. The first send fails with
// CLIENT_AUTH_CERT_NEEDED. The scripted picker then chooses the only row offered, and resending
// the same handle succeeds.
TEST(ClientCertificatePicker, ListsThePersonalCertificatesWithAKeyAndSetsTheChosenOne) {
    CheapPinKeys();
    ASSERT_TRUE(platform::RegisterGostProviders());
    MakeTestToken("aks", "S1", kPin);
    // Root-store consent is answered yes, so adding the emulator's root certificate below raises
    // no prompt.
    platform::SetRootStoreConsent([](PCCERT_CONTEXT) { return true; });
    // The PIN prompt is answered with kPin, so using the container's key during the handshake
    // never waits on a dialog.
    platform::SetPinPromptHandler([](const platform::PinPrompt&) { return std::optional<std::string>(kPin); });
    platform::ui::InstallQtInternetDialogs();
    CaServer server("", "", true);
    HCERTSTORE root = CertOpenSystemStoreA(0, "Root");
    const std::string rootDer = server.RootCertificate();
    // CERT_STORE_ADD_USE_EXISTING keeps any copy of the root that is already trusted.
    ASSERT_TRUE(CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(rootDer.data()),
                                                 static_cast<DWORD>(rootDer.size()), CERT_STORE_ADD_USE_EXISTING,
                                                 nullptr));
    CertCloseStore(root, 0);
    HCRYPTPROV prov = MakeContainer("tls", PROV_GOST_2012_256);
    PCCERT_CONTEXT linked = IssueForContainer(server, prov, PROV_GOST_2012_256, AT_KEYEXCHANGE, "P1");
    // Only this certificate gets the container's key linked to it. The one issued as P2 below has
    // no key, and the picker must leave it out.
    LinkToContainer(linked, prov, AT_KEYEXCHANGE);
    AddToMy(linked);
    // A certificate without a key to sign with is not offered.
    PCCERT_CONTEXT keyless = IssueForContainer(server, prov, PROV_GOST_2012_256, AT_KEYEXCHANGE, "P2");
    AddToMy(keyless);
    // The server is told to require a client certificate before the first request, so that
    // request's handshake is the one that demands one.
    server.SetTlsClientAuth("require");

    HINTERNET session = InternetOpenA("t", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    HINTERNET connection = InternetConnectA(session, "127.0.0.1", static_cast<INTERNET_PORT>(server.httpsPort()),
                                            nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 1);
    HINTERNET r = HttpOpenRequestA(connection, "GET", "_tls/client", nullptr, nullptr, nullptr, INTERNET_FLAG_SECURE, 1);
    // A marker value, so the check after the failed send shows that the send itself set the error.
    SetLastError(0xdeadbeef);
    ASSERT_FALSE(HttpSendRequestA(r, nullptr, 0, nullptr, 0));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED));

    std::vector<std::string> rows;
    // Runs once the picker goes modal. It copies every row's text, so the count can be checked
    // afterwards, then selects row 0 and presses OK.
    platform::ui::SetModalScript([&](TForm& f) {
        EXPECT_EQ(f.Name(), "TF_ClientCertificate");
        auto* list = Child<QListWidget>(f, "LB_Certificates");
        for (int i = 0; i < list->count(); ++i) rows.push_back(list->item(i)->text().toStdString());
        list->setCurrentRow(0);
        Child<QPushButton>(f, "B_OK")->click();
    });
    EXPECT_EQ(InternetErrorDlg(nullptr, r, ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED, kFlags, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    // Exactly one row: the certificate without a key was not listed.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], "Test (выдан: УЦ1 АО \"КАВРА\")");
    // The same request handle is sent again, now carrying the certificate the dialog stored in it.
    ASSERT_TRUE(HttpSendRequestA(r, nullptr, 0, nullptr, 0)) << GetLastError();
    // The body is the same text that heads the picker's row.
    EXPECT_EQ(ReadAll(r), "Test");

    // Global handlers are reset so later tests in the process inherit none of them. Any modal form
    // shown from now on fails the test.
    InternetCloseHandle(session);
    platform::SetInternetDialogHandler(nullptr);
    platform::SetPinPromptHandler({});
    platform::ui::SetModalScript([](TForm& form) { ADD_FAILURE() << "unexpected modal form " << form.Name(); });
    CertFreeCertificateContext(linked);
    CertFreeCertificateContext(keyless);
    CryptReleaseContext(prov, 0);
}

}  // namespace
