// The main window's "Установить сертификат" from end to end, offscreen: the login through the test
// authorisation module, the token and PIN dialogs, the certificate the emulator issued for the token's
// key installed with its documents printed to PDF, the test signature accepted and the factory PIN
// replaced by the one printed on the sheet. Russian literals of this file are UTF-8.
#include "install_support.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/MainForm.h"
#include "support/qt_app.h"

namespace {

using install_test::InstallFixture;
using ulko::test::Child;
using workflow_test::Utf8;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class InstallWindow : public InstallFixture {
protected:
    void SetUp() override {
        InstallFixture::SetUp();
        // The window's own message boxes, answered by their buttons and recorded.
        platform::SetMessageBoxHandler([this](HWND, const std::string& text, const std::string&, UINT type) {
            boxes.push_back(Utf8(text));
            switch (type & MB_TYPEMASK) {
                case MB_CANCELTRYCONTINUE: return IDCONTINUE;
                case MB_ABORTRETRYIGNORE: return IDIGNORE;
                case MB_YESNO: return IDNO;
                default: return IDOK;
            }
        });
        std::string target = ulko::test::Mapped("C:\\Windows\\Tarvo\\TarvoECPInfo.dll");
        std::filesystem::create_directories(std::filesystem::path(target).parent_path());
        std::filesystem::copy_file(ULKO_TESTLIB, target, std::filesystem::copy_options::overwrite_existing);
        setenv("ULKO_TEST_LOGIN_XML", Cp1251("<Login><FIO>Иванов Иван</FIO><ID>77</ID><IsOmra>1</IsOmra></Login>").c_str(), 1);
        form = std::make_unique<TMainForm>(nullptr);
        form->Show();
        Child<QLineEdit>(*form, "E_ServerIP")->setText(QString::fromStdString(ca.Host()));
        Child<QPushButton>(*form, "B_Login")->click();
        ASSERT_EQ(Utf8(form->MemoInfo->Text()), "");
    }
    void TearDown() override {
        platform::ui::SetModalScript(nullptr);
        form.reset();
        unsetenv("ULKO_TEST_LOGIN_XML");
        platform::SetMessageBoxHandler(nullptr);
        InstallFixture::TearDown();
    }
    // The ten digits after "Ваш новый PIN код: " in the last box that showed one.
    std::string NewPin() const {
        const std::string mark = "Ваш новый PIN код: ";
        for (auto box = boxes.rbegin(); box != boxes.rend(); ++box)
            if (std::size_t at = box->find(mark); at != std::string::npos) return box->substr(at + mark.size(), 10);
        return "";
    }

    std::unique_ptr<TMainForm> form;
    std::vector<std::string> boxes;
};

TEST_F(InstallWindow, InstallCertificateRunsToTheEnd) {
    ca.server.SetInstall(kSerial, {.bits = std::string("000")});
    std::vector<std::string> forms;
    platform::ui::SetModalScript([&](TForm& f) {
        forms.push_back(f.Name());
        if (f.Name() == "TF_TokenInfo") {
            Child<QPushButton>(f, "BOK")->click();
            return;
        }
        ASSERT_EQ(f.Name(), "TF_PIN");
        // The first asks for the token's PIN with the factory PIN offered; the next confirms the new one.
        if (forms.size() > 2) Child<QLineEdit>(f, "E_PIN")->setText(QString::fromStdString(NewPin()));
        Child<QPushButton>(f, "Button1")->click();
    });
    Child<QPushButton>(*form, "B_InstCert")->click();

    EXPECT_EQ(Utf8(form->MemoInfo->Text()), "");
    EXPECT_EQ(forms, (std::vector<std::string>{"TF_TokenInfo", "TF_PIN", "TF_PIN"}));
    EXPECT_EQ(ContainerCertificate(), install_test::EncodedOf(cert));
    EXPECT_EQ(LinkedContainer(), KeyContainer());
    auto state = ca.server.Install(kSerial);
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->printed && state->installed && state->tested && state->pinChanged);

    const std::string newPin = NewPin();
    ASSERT_EQ(newPin.size(), 10u);
    HCRYPTPROV prov = ulko::test::Acquire("install-key", PROV_GOST_2012_256, 0);
    EXPECT_FALSE(CryptSetProvParam(prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(factory.c_str()), 0));
    EXPECT_TRUE(CryptSetProvParam(prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(newPin.c_str()), 0));
    CryptReleaseContext(prov, 0);

    // The CA's form read back from the PDF: its Cyrillic text and its table. The user is told where the
    // four documents went; with no printer and no file chosen, the PIN's sheet goes to no file and the
    // PIN is shown instead.
    std::vector<std::string> pdfs = Pdfs();
    ASSERT_EQ(pdfs.size(), 4u);
    const std::string application = PdfText(pdfs[0]);
    EXPECT_TRUE(Contains(application, "ЗАЯВЛЕНИЕ")) << application;
    EXPECT_TRUE(Contains(application, "Серийный номер Token")) << application;
    EXPECT_TRUE(Contains(application, "5A17")) << application;
    std::string told = "Документы сохранены в файлы PDF:";
    for (const std::string& pdf : pdfs) told += "\r\n" + pdf;
    EXPECT_NE(std::find(boxes.begin(), boxes.end(), told), boxes.end());
    EXPECT_NE(std::find(boxes.begin(), boxes.end(),
                        "Внимание! PIN код не распечатан! Выпишите пин код вручную:\r\n" + newPin),
              boxes.end());
    EXPECT_TRUE(Contains(boxes.back(), "Система готова к работе."));
    ExpectNoSecretIn({factory, newPin});
}

}  // namespace
