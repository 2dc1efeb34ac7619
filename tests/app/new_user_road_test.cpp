// A new user's whole road through the real main window, offscreen, on a fresh root with no CA chain
// installed, against the emulator over HTTPS: log in, install the software (the archive downloaded,
// checked and unpacked, Install.exe run, the hosts file rewritten so that every CA name resolves), issue
// a certificate through the wizard with the token's factory PIN, install it, and then the readiness
// exports answer "ready". Russian literals of this file are UTF-8.
#include "platform/cert_support.h"  // first: httplib and OpenSSL before crypt32's macros

#include <gtest/gtest.h>

#include <grp.h>
#include <unistd.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/MainForm.h"
#include "app/NewCertForm.h"
#include "app/Readiness.h"
#include "common/Encoding.h"
#include "common/LocalFree.h"
#include "common/Registry.h"
#include "platform/crypt_support.h"
#include "platform/kernel.h"
#include "platform/net.h"
#include "platform/user.h"
#include "support/ca_server.h"
#include "support/child_process.h"
#include "support/qt_app.h"
#include "workflow_support.h"

namespace {

using ulko::test::Child;
using workflow_test::Utf8;

const std::string kHosts = "C:\\Windows\\System32\\drivers\\etc\\hosts";
const std::string kSerial = "0C01";

std::string OwnGroup() {
    group* g = getgrgid(getgid());
    return g ? g->gr_name : "";
}

int CertificatesIn(const char* storeName) {
    HCERTSTORE store = CertOpenSystemStoreA(0, storeName);
    int n = 0;
    for (PCCERT_CONTEXT c = nullptr; store && (c = CertEnumCertificatesInStore(store, c));) ++n;
    if (store) CertCloseStore(store, 0);
    return n;
}

std::string Resolved(const char* name) {
    hostent* found = gethostbyname(name);
    return found ? inet_ntoa(*reinterpret_cast<in_addr*>(found->h_addr_list[0])) : "";
}

class NewUserRoad : public ulko::test::CspTest {
protected:
    void SetUp() override {
        CspTest::SetUp();
        // The installation's settings: the CA's public host is the emulator, its hosts' address loopback,
        // the user an administrator; printing goes to PDF.
        ulko::test::CheapPinKeys("print.to_pdf = 1\nca.site_host = " + ca.Host() +
                                 "\nca.internal_address = 127.0.0.1\nadmin.groups = " + OwnGroup() + "\n");
        std::string module = ulko::test::Mapped("C:\\Windows\\Tarvo\\TarvoECPInfo.dll");
        std::filesystem::create_directories(std::filesystem::path(module).parent_path());
        std::filesystem::copy_file(ULKO_TESTLIB, module, std::filesystem::copy_options::overwrite_existing);
        setenv("ULKO_TEST_LOGIN_XML",
               Cp1251("<Login><FIO>Иванов Иван</FIO><ID>77</ID><RW_ID>1001</RW_ID><IsOmra>1</IsOmra></Login>").c_str(), 1);
        // The user lets the CA's root in; every box is recorded and answered as a user who goes on would.
        platform::SetRootStoreConsent([](PCCERT_CONTEXT) { return true; });
        platform::SetMessageBoxHandler([this](HWND, const std::string& text, const std::string&, UINT type) {
            boxes.push_back(Utf8(text));
            switch (type & MB_TYPEMASK) {
                case MB_CANCELTRYCONTINUE: return IDCONTINUE;  // every document printed
                case MB_YESNO: return IDNO;
                default: return IDOK;
            }
        });
        form = std::make_unique<TMainForm>(nullptr);
        form->Show();
        Child<QLineEdit>(*form, "E_ServerIP")->setText(QString::fromStdString(ca.Host()));
    }
    void TearDown() override {
        form.reset();
        platform::ui::SetModalScript(nullptr);
        platform::SetMessageBoxHandler(nullptr);
        platform::SetRootStoreConsent({});
        unsetenv("ULKO_TEST_LOGIN_XML");
        CspTest::TearDown();
    }

    void Click(const char* button) { Child<QPushButton>(*form, button)->click(); }
    std::string Memo() { return Utf8(form->MemoInfo->Text()); }
    static void Press(TF_NewCert& wizard, const char* button) { Child<QPushButton>(wizard, button)->click(); }

    // The ten digits after "Ваш новый PIN код: " in the last box that showed one.
    std::string NewPin() const {
        const std::string mark = "Ваш новый PIN код: ";
        for (auto box = boxes.rbegin(); box != boxes.rend(); ++box)
            if (std::size_t at = box->find(mark); at != std::string::npos) return box->substr(at + mark.size(), 10);
        return "";
    }

    std::string Boxes() const {
        std::string all;
        for (const std::string& box : boxes) all += "[" + box + "]\n";
        return all;
    }

    workflow_test::TlsCa ca;
    std::unique_ptr<TMainForm> form;
    std::vector<std::string> boxes;
};

TEST_F(NewUserRoad, LogInInstallTheSoftwareIssueInstallAndTheWorkstationIsReady) {
    ASSERT_EQ(CertificatesIn("Root") + CertificatesIn("CA"), 0) << "a fresh workstation has no chain";

    // Log in.
    Click("B_Login");
    ASSERT_EQ(Memo(), "");

    // Install the software: the chain first, the archive over HTTPS checked against the CA's issuing
    // certificate, Install.exe run, the hosts file rewritten.
    Click("B_Install");
    ASSERT_EQ(Memo(), "");
    const std::string ran = ulko::test::Mapped("C:\\Nimba\\Distr\\Install.log");
    EXPECT_TRUE(ulko::test::WaitFor([&] { return std::filesystem::exists(ran); })) << "Install.exe ran";
    EXPECT_GT(CertificatesIn("Root"), 0);
    int archives = 0;
    for (const ulko::test::RecordedRequest& r : ca.server.Requests()) {
        if (r.page.rfind("distr/", 0) != 0) continue;
        ++archives;
        EXPECT_EQ(r.scheme, "https") << r.page;
    }
    EXPECT_EQ(archives, 2) << "the archive and its signature";
    for (const char* name : {"crl1.ulko.example", "crl.ulko.example", "ulko.example", "ocsp.ulko.example",
                             "tsp.ulko.example", "www.ulko.example"})
        EXPECT_EQ(Resolved(name), "127.0.0.1") << name;
    EXPECT_EQ(Resolved("localhost"), "127.0.0.1");
    EXPECT_NE(ulko::test::ReadFile(ulko::test::Mapped(kHosts)).find("# localhost name resolution"), std::string::npos)
        << "the new root's own hosts file, rewritten";

    // Issue a certificate: the wizard to its end with the token's factory PIN.
    ulko::test::MakeTestToken("aks", kSerial);
    ca.server.SetRegistrations("1001", {{{"N", "17"}, {"CN", "Иванов Иван"}, {"T", "Инженер"},
                                         {"E", "ivanov@kavra.example"}, {"O", "АО «КАВРА»"}, {"OU", "Служба Ц"},
                                         {"L", "Москва"}, {"S", "77 г. Москва"}, {"P_V", "ОВД района Северный"},
                                         {"P_V_D", "21.05.2004"}, {"P_SN", "45 06 123456"}}});
    {
        ulko::test::FormScript script([&](TForm& shown) {
            if (shown.Name() == "TF_TokenInfo") {
                Child<QPushButton>(shown, "BOK")->click();
                return;
            }
            ASSERT_EQ(shown.Name(), "TF_NewCert");
            auto& wizard = dynamic_cast<TF_NewCert&>(shown);
            Press(wizard, "B_Next");
            ASSERT_EQ(wizard.Notebook1->PageIndex(), 2);
            Child<QCheckBox>(wizard, "CB_AlRight")->click();
            Press(wizard, "B_Next");
            ASSERT_EQ(wizard.Notebook1->PageIndex(), 4) << "the key and the request made with the factory PIN";
            Press(wizard, "B_Next");
            ASSERT_EQ(wizard.Notebook1->PageIndex(), 5);
            Press(wizard, "B_Cancel");
        });
        Click("B_NewCert");
    }
    ASSERT_EQ(Memo(), "");
    ASSERT_TRUE(ca.server.Issued(kSerial)) << "the CA issued the certificate";

    // Install it: the documents printed, the test signature, the factory PIN replaced.
    {
        int pins = 0;
        ulko::test::FormScript script([&](TForm& shown) {
            if (shown.Name() == "TF_TokenInfo") {
                Child<QPushButton>(shown, "BOK")->click();
                return;
            }
            ASSERT_EQ(shown.Name(), "TF_PIN");
            // The first asks for the token's PIN with the factory PIN offered; the next confirms the new one.
            if (++pins > 1) Child<QLineEdit>(shown, "E_PIN")->setText(QString::fromStdString(NewPin()));
            Child<QPushButton>(shown, "Button1")->click();
        });
        Click("B_InstCert");
    }
    ASSERT_EQ(Memo(), "") << Boxes();
    auto state = ca.server.Install(kSerial);
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->printed && state->installed && state->tested && state->pinChanged);
    EXPECT_EQ(NewPin().size(), 10u);
    ASSERT_FALSE(boxes.empty());
    EXPECT_NE(boxes.back().find("Система готова к работе."), std::string::npos) << boxes.back();

    // The readiness exports: the providers' time-stamp service is the CA's, as the signature software's
    // installation sets it (the emulator's stand-in installer sets nothing).
    ASSERT_TRUE(RegistryWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Policies\\Crypto-Pro\\TSP", "DefaultTSPURL",
                                    ca.server.TspUrl()));
    char* text = nullptr;
    EXPECT_EQ(CheckSoftHigh(&text, false), 0) << Utf8(text ? text : "");
    TLocalFree<char> high(text);
    text = nullptr;
    EXPECT_EQ(CheckSoftLow(&text), 0) << Utf8(text ? text : "");
    TLocalFree<char> low(text);
}

}  // namespace
