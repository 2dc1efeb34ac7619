// The main window driven through its objectNames: the buttons run their workflows against the CA
// emulator (HTTPS, its root trusted) with the test authorisation module and the results reach the
// widgets; the progress panel. The workflows' own steps are tested without the window.
// Russian literals of this file are UTF-8; the window's 8-bit texts are turned into UTF-8 to compare.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTextBrowser>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/FRBrowser.h"
#include "app/MainForm.h"
#include "app/PinInput.h"
#include "common/Encoding.h"
#include "common/Registry.h"
#include "platform/kernel.h"
#include "platform/kernel/settings.h"
#include "support/ca_server.h"
#include "support/qt_app.h"
#include "support/test_root.h"
#include "workflow_support.h"

namespace {

using ulko::test::Child;
using workflow_test::Utf8;

const std::string kTarvo = "C:\\Windows\\Tarvo";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void InstallModule(const char* built) {
    std::string target = ulko::test::Mapped(kTarvo + "\\TarvoECPInfo.dll");
    std::filesystem::create_directories(std::filesystem::path(target).parent_path());
    std::filesystem::copy_file(built, target, std::filesystem::copy_options::overwrite_existing);
}

class MainWindow : public testing::Test {
protected:
    void SetUp() override {
        platform::ui::UseManualClock(true);
        unsetenv("ULKO_TEST_LOGIN_XML");
        form = std::make_unique<TMainForm>(nullptr);
        form->Show();
        SetHost(ca.Host());
    }
    void TearDown() override {
        form.reset();
        platform::ui::UseManualClock(false);
    }

    template <class W>
    W* W_(const char* name) {
        W* widget = Child<W>(*form, name);
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    void Click(const char* button) { W_<QPushButton>(button)->click(); }
    std::string Memo() { return Utf8(form->MemoInfo->Text()); }  // lines end in CR LF
    std::string Text(const char* label) { return W_<QLabel>(label)->text().toStdString(); }
    std::string Status(const char* bar) { return W_<QStatusBar>(bar)->currentMessage().toStdString(); }
    bool Enabled(const char* name) { return W_<QWidget>(name)->isEnabled(); }
    bool Shown(const char* name) { return !W_<QWidget>(name)->isHidden(); }
    void SetHost(const std::string& host) { W_<QLineEdit>("E_ServerIP")->setText(QString::fromStdString(host)); }
    void ChooseOrganisation(int index) {
        auto* combo = W_<QComboBox>("CBX_TypeOrg");
        combo->setCurrentIndex(index);
        emit combo->activated(index);
    }

    std::vector<std::string> Events() { return workflow_test::EventsReceived(ca.server); }

    void LogIn(const char* xml = "<Login><FIO>Иванов  Иван</FIO><ID>77</ID><IsOmra>1</IsOmra></Login>") {
        InstallModule(ULKO_TESTLIB);
        setenv("ULKO_TEST_LOGIN_XML", Cp1251(xml).c_str(), 1);
        Click("B_Login");
        ASSERT_EQ(Memo(), "");
        ASSERT_EQ(Text("L_FIO"), "Иванов Иван (77)");
    }

    void ExpectLoggedOut() {
        EXPECT_EQ(W_<QPushButton>("B_Login")->text().toStdString(), "Вход");
        EXPECT_TRUE(Enabled("B_Login"));
        EXPECT_TRUE(Enabled("E_ServerIP"));
        EXPECT_TRUE(Enabled("CBX_TypeOrg"));
        EXPECT_FALSE(Shown("Panel1"));
        EXPECT_EQ(Text("L_FIO"), "Вход не  выполнен");
        EXPECT_EQ(form->TarvoInfo()->FIO, "unknown");
        EXPECT_EQ(form->TarvoInfo()->ID, 0);
    }

    workflow_test::TlsCa ca;
    std::unique_ptr<TMainForm> form;
};

TEST_F(MainWindow, ControlsAsTheFormHasThem) {
    EXPECT_EQ(form->Dialog()->windowTitle().toStdString(), "Выпуск сертификатов УЦ");
    EXPECT_EQ(form->Dialog()->size(), QSize(406, 285 - 62)) << "the hidden progress panel takes no room";
    EXPECT_EQ(form->Dialog()->font().family(), "Tahoma");
    EXPECT_FALSE(form->Dialog()->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(form->Dialog()->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_EQ(Text("Label1"), "Версия " + form->ProgramVersion());
    EXPECT_FALSE(form->ProgramVersion().empty());
    struct Row {
        const char* name;
        const char* text;
        const char* hint;
    } rows[] = {
        {"B_Login", "Вход", ""},
        {"B_Install", "Установить ПО", "Устанавливает ПО, необходимое для работы ЭЦП"},
        {"B_NewCert", "Выпустить сертификат", "Создает и отправляет запрос на выпуск нового сертификата в УЦ"},
        {"B_InstCert", "Установить сертификат", "Устанавливает выпущенный сертификат для пользователя"},
    };
    for (const Row& row : rows) {
        auto* button = W_<QPushButton>(row.name);
        EXPECT_EQ(button->text().toStdString(), row.text) << row.name;
        EXPECT_EQ(button->toolTip().toStdString(), row.hint) << row.name;
        EXPECT_EQ(button->property("showHint").toBool(), *row.hint != 0) << row.name;
    }
    EXPECT_EQ(Text("L_1"), "Организация");
    EXPECT_EQ(Text("Label2"), "IP");
    EXPECT_EQ(Text("L_FIO"), "Вход не  выполнен");
    EXPECT_TRUE(Shown("L_Tarvo"));
    QLabel* tarvo = W_<QLabel>("L_Tarvo");
    tarvo->ensurePolished();
    EXPECT_EQ(tarvo->text().toStdString(), "ТАРВО");
    EXPECT_EQ(tarvo->font().pixelSize(), 17);
    EXPECT_TRUE(tarvo->font().bold());
    auto* combo = W_<QComboBox>("CBX_TypeOrg");
    ASSERT_EQ(combo->count(), 4);
    EXPECT_EQ(combo->itemText(1).toStdString(), "Корвелла");
    EXPECT_EQ(combo->itemText(3).toStdString(), "КАВРА");
    EXPECT_EQ(combo->currentIndex(), -1);
    EXPECT_TRUE(W_<QPlainTextEdit>("MemoInfo")->isReadOnly());
    EXPECT_EQ(W_<QProgressBar>("ProgressBar2")->maximum(), 50);
    EXPECT_FALSE(Shown("Panel1"));
    EXPECT_FALSE(Shown("Panel2"));

    // The host preset is the installation's CA site.
    TMainForm fresh(nullptr);
    EXPECT_EQ(fresh.E_ServerIP->Text(), platform::Setting("ca.site_host"));
    EXPECT_EQ(fresh.ServerHost(), platform::Setting("ca.site_host"));

    // An idle tick leaves the window as it is: it was shrunk once.
    platform::ui::AdvanceClock(1000);
    EXPECT_EQ(form->Dialog()->size(), QSize(406, 223));
}

TEST_F(MainWindow, HintOfTheControlUnderTheMouseInTheStatusLine) {
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(W_<QPushButton>("B_InstCert"), &enter);
    EXPECT_EQ(Status("SB2"), "Устанавливает выпущенный сертификат для пользователя");
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(W_<QPushButton>("B_InstCert"), &leave);
    EXPECT_EQ(Status("SB2"), "");
}

TEST_F(MainWindow, LogInAndOutAgainstTheEmulator) {
    LogIn("<Login><FIO> \tИванов  Иван\t</FIO><ID>77</ID><RW_ID>5</RW_ID><IsOmra>1</IsOmra></Login>");
    EXPECT_EQ(W_<QPushButton>("B_Login")->text().toStdString(), "Выход");
    EXPECT_TRUE(Enabled("B_Login"));
    EXPECT_TRUE(Shown("Panel1"));
    EXPECT_FALSE(Enabled("E_ServerIP"));
    EXPECT_FALSE(Enabled("CBX_TypeOrg"));
    EXPECT_TRUE(Enabled("B_Install")) << "the software is not installed yet";
    EXPECT_TRUE(Enabled("B_NewCert"));
    EXPECT_EQ(form->TarvoInfo()->RW_ID, 5);
    ASSERT_EQ(Events().size(), 2u);
    EXPECT_EQ(Events()[0], "Инициализация ActiveX " + form->ProgramVersion()) << "the window's version";

    Click("B_Login");
    EXPECT_EQ(Memo(), "Работа программы может завершена");
    ExpectLoggedOut();
    EXPECT_EQ(Events().size(), 2u) << "a logout sends no event";
}

TEST_F(MainWindow, InstalledSoftwareDisablesItsButton) {
    ASSERT_TRUE(RegistryWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Sorv\\PO\\", "installed", "1"));
    LogIn();
    EXPECT_FALSE(Enabled("B_Install"));
    EXPECT_TRUE(Enabled("B_NewCert"));
}

// A failure's text reaches the box and the window logs out; the text in the box is the one sent.
TEST_F(MainWindow, FailedLoginsLeaveTheWindowLoggedOut) {
    struct Row {
        const char* name;
        std::function<void()> arrange;
        std::string text;  // MemoInfo starts with it
        std::function<void()> restore;
        bool sent = true;  // the failure reaches the CA as an event
    };
    const Row rows[] = {
        {"2: no server host", [&] { SetHost(""); }, "Не удается определить IP адрес сети УЦ.",
         [&] { SetHost(ca.Host()); }, false},
        {"10: the module refuses", [] { InstallModule(ULKO_AUTH_FAILING); },
         "Ошибка получения данных из системы \"ТАРВО\"!", [] {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::size_t before = Events().size();
        row.arrange();
        Click("B_Login");
        row.restore();
        EXPECT_EQ(Memo().rfind(row.text, 0), 0u) << Memo();
        ExpectLoggedOut();
        std::vector<std::string> events = Events();
        if (!row.sent) {
            EXPECT_EQ(events.size(), before);
            continue;
        }
        ASSERT_GT(events.size(), before);
        EXPECT_EQ(events.back(), Memo()) << "the failure goes to the CA as it stands in the box";
    }
}

// The combo's item reaches the login: item 1 makes a user of another organisation staff.
TEST_F(MainWindow, OrganisationComboReachesTheLogin) {
    InstallModule(ULKO_TESTLIB);
    ChooseOrganisation(1);
    setenv("ULKO_TEST_LOGIN_XML",
           Cp1251("<L><FIO>Иванов  Иван</FIO><ID>77</ID><ORG_ID>1</ORG_ID><IsOmra>0</IsOmra></L>").c_str(), 1);
    Click("B_Login");
    EXPECT_TRUE(Shown("Panel1")) << Memo();
    EXPECT_EQ(form->TarvoInfo()->orgType, 1);
    EXPECT_EQ(form->TarvoInfo()->ORG_ID, 118886);
    Click("B_Login");
    ExpectLoggedOut();
}

TEST_F(MainWindow, ProgressPanelThroughATransfer) {
    TProgressGauge* gauge = form->DownloadGauge();
    const int perSecond = 10 * 1024;
    const int max = 100 * 1024 * 1024;
    platform::ui::AdvanceClock(1000);  // idle: the transfer starts counting here
    gauge->SetMax(max);
    int second = 0;
    auto tick = [&] {
        ++second;
        gauge->SetPosition(second * perSecond);
        platform::ui::AdvanceClock(1000);
    };
    tick();
    EXPECT_TRUE(Shown("Panel2"));
    EXPECT_EQ(form->Dialog()->size(), QSize(406, 285)) << "the window grows by the panel";
    EXPECT_EQ(W_<QProgressBar>("ProgressBar1")->value(), perSecond);
    while (second < 10) tick();
    EXPECT_EQ(Status("SB1"), "Загружено 100 из 102400 кбайт ");
    EXPECT_EQ(Status("SB2"), "") << "no time line in the first ten seconds";
    for (int counted = 1; counted <= 21; ++counted) {
        tick();
        ASSERT_EQ(Status("SB2"), "Прошло времени 0 мин " + std::to_string(second) + " сек расчет оставшегося времени...");
        ASSERT_FALSE(Contains(Status("SB1"), "скорость"));
    }
    tick();
    EXPECT_EQ(Status("SB1"), "Загружено 320 из 102400 кбайт  скорость ... кбайт/c");
    while (second < 53) tick();  // the 42nd counted tick
    tick();
    EXPECT_TRUE(Contains(Status("SB1"), " скорость 10,00 кбайт/c")) << Status("SB1");
    EXPECT_TRUE(Contains(Status("SB2"), " осталось ")) << Status("SB2");
    EXPECT_EQ(W_<QProgressBar>("ProgressBar2")->value(), second % 50) << "the activity bar runs through 0 to 49";

    // A new transfer without an idle tick between: its own ten seconds, never a negative speed.
    second = 0;
    tick();
    EXPECT_EQ(Status("SB1"), "Загружено 10 из 102400 кбайт ");
    for (int i = 0; i < 40; ++i) {
        tick();
        ASSERT_FALSE(Contains(Status("SB1"), "-")) << Status("SB1");
    }

    gauge->SetPosition(0);
    platform::ui::AdvanceClock(1000);
    EXPECT_FALSE(Shown("Panel2"));
    EXPECT_EQ(form->Dialog()->size(), QSize(406, 223));
    EXPECT_EQ(W_<QProgressBar>("ProgressBar2")->value(), 0);
}

// The preamble's questions come up as the token and PIN dialogs while the window is locked, what the
// user does there reaches the workflow, and its text reaches the box.
TEST_F(MainWindow, InstallCertificateAsksThroughTheDialogs) {
    LogIn();
    const std::string typed = "12345678901";
    std::vector<std::string> debugLines;
    platform::SetDebugObserver([&](const std::string& line) { debugLines.push_back(line); });
    struct Row {
        const char* name;
        bool insertToken;
        std::function<void(TForm&)> pin;
        std::string memo;
    };
    auto clickOk = [](TForm& f) { Child<QPushButton>(f, "Button1")->click(); };
    const Row rows[] = {
        {"token prompt cancelled", false, nullptr, ""},
        {"PIN prompt cancelled", true, [](TForm& f) { Child<QPushButton>(f, "Button2")->click(); }, ""},
        {"PIN of 11 characters", true,
         [&](TForm& f) {
             Child<QLineEdit>(f, "E_PIN")->setText(QString::fromStdString(typed));
             Child<QPushButton>(f, "Button1")->click();
         },
         "Длина PIN кода больше 10 символов. Измените в панели управления CryptoPro."},
        {"factory PIN accepted", true, clickOk, "Эта функция в данной сборке пока недоступна."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string pinPrefill;
        ulko::test::FormScript script([&](TForm& f) {
            // While the prompts are up, nothing else can start or log out.
            EXPECT_FALSE(Enabled("B_Login"));
            EXPECT_FALSE(Enabled("B_InstCert"));
            Click("B_Login");
            EXPECT_TRUE(Shown("Panel1")) << "still logged in";
            if (f.Name() == "TF_TokenInfo") {
                EXPECT_TRUE(Contains(Child<QLabel>(f, "Label1")->text().toStdString(), "Вставьте e-Token и нажмите OK"));
                Child<QPushButton>(f, row.insertToken ? "BOK" : "BCancel")->click();
                return;
            }
            EXPECT_EQ(f.Name(), "TF_PIN");
            EXPECT_EQ(Child<QLabel>(f, "L_container_name")->text().toStdString(), "Если пин код стандартный нажмите ОК.");
            pinPrefill = Child<QLineEdit>(f, "E_PIN")->text().toStdString();
            row.pin(f);
        });
        Click("B_InstCert");
        if (row.pin) {
            EXPECT_EQ(pinPrefill, DefaultUserPIN());
        }
        EXPECT_EQ(Memo(), row.memo);
        EXPECT_TRUE(Enabled("B_Login"));
        EXPECT_TRUE(Enabled("B_InstCert"));
    }
    platform::SetDebugObserver(nullptr);
    for (const auto& request : ca.server.Requests()) {
        EXPECT_FALSE(Contains(request.body, typed)) << request.page;
        EXPECT_FALSE(Contains(request.body, DefaultUserPIN())) << request.page;
    }
    for (const auto& line : debugLines) {
        EXPECT_FALSE(Contains(line, typed)) << line;
        EXPECT_FALSE(Contains(line, DefaultUserPIN())) << line;
    }
}

TEST_F(MainWindow, SoftwareInstallationPanelAndEvents) {
    LogIn();
    struct Row {
        const char* name;
        std::function<int(char* message)> workflow;  // empty: the build's own
        std::string memo;
        std::string event;
    };
    int runs = 0;
    const Row rows[] = {
        {"success", [](char*) { return 0; }, "", "Установка завершена"},
        {"failure", [](char* message) { std::strcpy(message, Cp1251("Ошибка загрузки").c_str()); return 3; },
         "Ошибка загрузки", "Ошибка загрузки"},
        {"exception", [](char*) -> int { throw std::runtime_error("Файл hosts недоступен"); },
         "Установка ПО прервана: Файл hosts недоступен", "Установка ПО прервана: Файл hosts недоступен"},
        {"not in this build", nullptr, "Эта функция в данной сборке пока недоступна.",
         "Эта функция в данной сборке пока недоступна."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::size_t before = Events().size();
        form->Workflows = TMainWorkflows::Default();
        if (row.workflow) {
            form->Workflows.installSoftware = [&](std::string host, _TARVO_INFO* info, char* message, TProgressGauge* bar) {
                ++runs;
                EXPECT_EQ(host, form->ServerHost());
                EXPECT_EQ(info, form->TarvoInfo());
                EXPECT_EQ(bar, form->DownloadGauge());
                // The workflow lets the queue run: a second click and a logout must not get through.
                Application->ProcessMessages();
                EXPECT_TRUE(form->Busy());
                EXPECT_FALSE(Enabled("B_Login"));
                EXPECT_FALSE(Enabled("B_Install"));
                Click("B_Install");
                Click("B_Login");
                form->B_Install->Click();
                EXPECT_TRUE(Shown("Panel1"));
                QLabel* panel = nullptr;
                for (QLabel* label : form->Dialog()->findChildren<QLabel*>())
                    if (label->text() == QString::fromUtf8("Пожалуйста подождите")) panel = label;
                EXPECT_NE(panel, nullptr);
                if (panel) {
                    EXPECT_TRUE(panel->isVisible());
                    EXPECT_EQ(panel->x(), (406 - panel->width()) / 2);
                    EXPECT_EQ(panel->y(), (223 - panel->height()) / 2);
                }
                std::vector<std::string> events = Events();
                EXPECT_EQ(events.back(), "Начало установки ПО");
                return row.workflow(message);
            };
        }
        Click("B_Install");
        EXPECT_EQ(Memo(), row.memo);
        std::vector<std::string> events = Events();
        ASSERT_EQ(events.size(), before + 2);
        EXPECT_EQ(events[before], "Начало установки ПО");
        EXPECT_EQ(events.back(), row.event);
        for (QLabel* label : form->Dialog()->findChildren<QLabel*>())
            EXPECT_NE(label->text(), QString::fromUtf8("Пожалуйста подождите")) << "the panel is gone";
        EXPECT_TRUE(Enabled("B_Login"));
        EXPECT_TRUE(Enabled("B_Install"));
        EXPECT_FALSE(Enabled("E_ServerIP")) << "still locked while logged in";
    }
    EXPECT_EQ(runs, 3) << "each click ran its workflow once";
}

TEST_F(MainWindow, NewCertificateOncePerLogin) {
    LogIn();
    // The build's own issue workflow: it stops at the CA's ping here, and its text is shown and sent.
    ca.server.Script("TestUsers/ping.asp", "DOWN");
    std::size_t before = Events().size();
    Click("B_NewCert");
    const std::string pingFailed = "Ошибка доступа к " + ca.Host() + ":\r\nDOWN";
    EXPECT_EQ(Memo(), pingFailed);
    std::vector<std::string> events = Events();
    ASSERT_EQ(events.size(), before + 2);
    EXPECT_EQ(events[before], "Начало Выпуска сертификата");
    EXPECT_EQ(events[before + 1], pingFailed);
    EXPECT_TRUE(Enabled("B_NewCert"));

    form->Workflows.issueNewCertificate = [&](std::string host, _TARVO_INFO* info, std::string*) {
        EXPECT_EQ(host, form->ServerHost());
        EXPECT_EQ(info->ID, 77);
        return 0;
    };
    Click("B_NewCert");
    EXPECT_EQ(Memo(), "");
    EXPECT_FALSE(Enabled("B_NewCert"));
    Click("B_Login");
    LogIn();
    EXPECT_TRUE(Enabled("B_NewCert")) << "a new login may issue again";
}

TEST(FRBrowser, MadeByTheApplicationShowsLocalPagesOnly) {
    TFRBrowser* frame = nullptr;
    Application->CreateForm(frame);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(Application->MainForm(), nullptr) << "a frame is never the main form";
    auto* browser = frame->Widget()->findChild<QTextBrowser*>("WB");
    ASSERT_NE(browser, nullptr);
    ulko::test::WriteFile(ulko::test::Mapped("C:\\Temp\\page.htm"), "<html><body><p>Local page</p></body></html>");
    EXPECT_TRUE(frame->WB->Navigate("C:\\Temp\\page.htm"));
    EXPECT_TRUE(Contains(browser->toPlainText().toStdString(), "Local page"));
    EXPECT_FALSE(frame->WB->Navigate("http://127.0.0.1/"));
    EXPECT_FALSE(frame->WB->Navigate("/etc/passwd"));
    EXPECT_EQ(frame->WB->LocationURL(), "C:\\Temp\\page.htm");
    EXPECT_TRUE(frame->WB->Navigate("file:///C:/Temp/page.htm"));
    EXPECT_TRUE(frame->WB->Navigate("about:blank"));
    EXPECT_EQ(browser->toPlainText().toStdString(), "");
    delete frame;
}

}  // namespace
