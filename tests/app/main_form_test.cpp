// The main window driven through its objectNames: the buttons run their workflows against the CA
// emulator (HTTPS, its root trusted) with the test authorisation module and the results reach the
// widgets; the progress panel. The workflows' own steps are tested without the window.
// Russian literals of this file are UTF-8; the window's 8-bit texts are turned into UTF-8 to compare.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QTextBrowser>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/FRBrowser.h"
#include "app/MainForm.h"
#include "app/NewCertForm.h"
#include "app/PinInput.h"
#include "app/Republish.h"
#include "common/Encoding.h"
#include "common/Registry.h"
#include "platform/kernel.h"
#include "platform/crypt_support.h"
#include "platform/kernel/settings.h"
#include "support/ca_server.h"
#include "support/child_process.h"
#include "support/debug_lines.h"
#include "support/qt_app.h"
#include "support/test_root.h"
#include "workflow_support.h"

namespace {

using ulko::test::Child;
using workflow_test::Utf8;

// The module path under the test root's mapping of this Windows folder; the workflow looks for the
// module here.
const std::string kTarvo = "C:\\Windows\\Tarvo";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Copies a built library over the mapped module path, creating the folders first;
// overwrite_existing lets a test swap in the failing module after a login. Unlike LogIn, it leaves
// the login XML alone.
void InstallModule(const char* built) {
    std::string target = ulko::test::Mapped(kTarvo + "\\TarvoECPInfo.dll");
    std::filesystem::create_directories(std::filesystem::path(target).parent_path());
    std::filesystem::copy_file(built, target, std::filesystem::copy_options::overwrite_existing);
}

// Each test gets a new, shown window on a manual clock, with the host field pointing at the TLS CA
// emulator. The form is declared after ca, so it is destroyed before the emulator.
class MainWindow : public testing::Test {
protected:
    void SetUp() override {
        // With the manual clock, the window's timers fire only when a test calls AdvanceClock, so
        // the progress panel's seconds can be counted exactly.
        platform::ui::UseManualClock(true);
        // Clears any login XML a previous test left in the environment; LogIn and the tests set
        // their own.
        unsetenv("ULKO_TEST_LOGIN_XML");
        form = std::make_unique<TMainForm>(nullptr);
        form->Show();
        // Replaces the preset CA site host with the emulator's address, so every workflow talks to
        // the emulator.
        SetHost(ca.Host());
    }
    void TearDown() override {
        form.reset();
        platform::ui::UseManualClock(false);
    }

    template <class W>
    W* W_(const char* name) {
        // Looks the widget up by objectName and records a failure naming it when it is absent.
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
    // QComboBox::setCurrentIndex does not emit activated, so the signal is emitted by hand to
    // reach the form's handler the way a user's choice would.
    void ChooseOrganisation(int index) {
        auto* combo = W_<QComboBox>("CBX_TypeOrg");
        combo->setCurrentIndex(index);
        emit combo->activated(index);
    }

    std::vector<std::string> Events() { return workflow_test::EventsReceived(ca.server); }

    // The XML goes through code page 1251 because the module yields 8-bit text. The label then
    // shows the FIO with its double blank collapsed, followed by the ID in parentheses; an empty
    // box means no error.
    void LogIn(const char* xml = "<Login><FIO>Иванов  Иван</FIO><ID>77</ID><IsOmra>1</IsOmra></Login>") {
        InstallModule(ULKO_TESTLIB);
        setenv("ULKO_TEST_LOGIN_XML", Cp1251(xml).c_str(), 1);
        Click("B_Login");
        ASSERT_EQ(Memo(), "");
        ASSERT_EQ(Text("L_FIO"), "Иванов Иван (77)");
    }

    // Every way out of a login must pass these checks: the button shows the entry text again, the
    // host and combo are enabled, Panel1 is hidden, and the record holds Reset's "unknown" and 0.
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
    // The form is 285 high, and hiding the 62-pixel progress panel leaves 223.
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
        // showHint is true exactly for the buttons whose hint is not empty; B_Login has none.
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
    // An index of -1 means no organisation is chosen, and it reaches the login as orgType -1.
    EXPECT_EQ(combo->currentIndex(), -1);
    EXPECT_TRUE(W_<QPlainTextEdit>("MemoInfo")->isReadOnly());
    // A maximum of 50 matches the activity bar running from 0 to 49 in the progress panel test.
    EXPECT_EQ(W_<QProgressBar>("ProgressBar2")->maximum(), 50);
    EXPECT_FALSE(Shown("Panel1"));
    EXPECT_FALSE(Shown("Panel2"));

    // The host preset is the installation's CA site.
    TMainForm fresh(nullptr);
    // This second window never had SetUp's host written over, so it shows the ca.site_host setting
    // in both the field and ServerHost.
    EXPECT_EQ(fresh.E_ServerIP->Text(), platform::Setting("ca.site_host"));
    EXPECT_EQ(fresh.ServerHost(), platform::Setting("ca.site_host"));

    // An idle tick leaves the window as it is: it was shrunk once.
    platform::ui::AdvanceClock(1000);
    EXPECT_EQ(form->Dialog()->size(), QSize(406, 223));
}

TEST_F(MainWindow, HintOfTheControlUnderTheMouseInTheStatusLine) {
    QEvent enter(QEvent::Enter);
    // Entering the button puts its tooltip in SB2, and leaving clears it again.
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
    // A successful login sends exactly two events, the initialisation and the ready message; the
    // first carries the window's ProgramVersion.
    ASSERT_EQ(Events().size(), 2u);
    EXPECT_EQ(Events()[0], "Инициализация ActiveX " + form->ProgramVersion()) << "the window's version";

    Click("B_Login");
    EXPECT_EQ(Memo(), "Работа программы может завершена");
    ExpectLoggedOut();
    EXPECT_EQ(Events().size(), 2u) << "a logout sends no event";
}

TEST_F(MainWindow, InstalledSoftwareDisablesItsButton) {
    // The installed value under this key makes the login report the software as installed, and the
    // window then turns B_Install off.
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
        // The row with no host has sent set to false: with no host, nothing can reach the CA, so
        // the event count must stay where it was.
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
        // Counting beforehand lets each row compare only the events of its own click.
        std::size_t before = Events().size();
        row.arrange();
        Click("B_Login");
        // The host goes back before the checks, so the next row and the later tests talk to the
        // emulator again.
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
    // Item 1 gives orgType 1; the XML's ORG_ID 1 and IsOmra 0 would not pass alone, but the rules
    // turn them into 118886 and staff, so Panel1 shows.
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
    // 10 KiB per simulated second against 100 MiB, which is 102400 KiB.
    const int perSecond = 10 * 1024;
    const int max = 100 * 1024 * 1024;
    // An idle tick before SetMax, so the transfer's start is counted from this moment.
    platform::ui::AdvanceClock(1000);  // idle: the transfer starts counting here
    gauge->SetMax(max);
    int second = 0;
    // Each tick moves the position on by 10240 bytes and then lets one 1000 ms timer tick run.
    auto tick = [&] {
        ++second;
        gauge->SetPosition(second * perSecond);
        platform::ui::AdvanceClock(1000);
    };
    tick();
    EXPECT_TRUE(Shown("Panel2"));
    // Showing Panel2 adds its 62 pixels back, taking the window from 223 to 285.
    EXPECT_EQ(form->Dialog()->size(), QSize(406, 285)) << "the window grows by the panel";
    // ProgressBar1 counts bytes: 10240 after the first tick.
    EXPECT_EQ(W_<QProgressBar>("ProgressBar1")->value(), perSecond);
    while (second < 10) tick();
    // After ten ticks the position is 102400 bytes, which is 100 KiB; the trailing blank is part
    // of the text.
    EXPECT_EQ(Status("SB1"), "Загружено 100 из 102400 кбайт ");
    EXPECT_EQ(Status("SB2"), "") << "no time line in the first ten seconds";
    for (int counted = 1; counted <= 21; ++counted) {
        tick();
        // Seconds 11 to 31 show the elapsed time and "calculating" in SB2, and SB1 shows no speed
        // yet.
        ASSERT_EQ(Status("SB2"), "Прошло времени 0 мин " + std::to_string(second) + " сек расчет оставшегося времени...");
        ASSERT_FALSE(Contains(Status("SB1"), "скорость"));
    }
    tick();
    // At second 32 SB1 shows 320 KiB and the speed's placeholder instead of a number.
    EXPECT_EQ(Status("SB1"), "Загружено 320 из 102400 кбайт  скорость ... кбайт/c");
    while (second < 53) tick();  // the 42nd counted tick
    tick();
    // At second 54, 10240 bytes per second give 10,00 KiB/s, with a comma as the decimal
    // separator.
    EXPECT_TRUE(Contains(Status("SB1"), " скорость 10,00 кбайт/c")) << Status("SB1");
    EXPECT_TRUE(Contains(Status("SB2"), " осталось ")) << Status("SB2");
    // The activity bar shows the second modulo 50, which is 4 at second 54.
    EXPECT_EQ(W_<QProgressBar>("ProgressBar2")->value(), second % 50) << "the activity bar runs through 0 to 49";

    // A new transfer without an idle tick between: its own ten seconds, never a negative speed.
    second = 0;
    // The position drops from 540 KiB to 10 KiB with no idle tick between; SB1 shows 10 and no
    // speed, and the next 40 ticks must never show a minus sign.
    tick();
    EXPECT_EQ(Status("SB1"), "Загружено 10 из 102400 кбайт ");
    for (int i = 0; i < 40; ++i) {
        tick();
        ASSERT_FALSE(Contains(Status("SB1"), "-")) << Status("SB1");
    }

    gauge->SetPosition(0);
    // A zero position followed by one tick hides Panel2, shrinks the window back to 223 and resets
    // the activity bar.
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
    // Collects every debug line for the check at the end that no PIN was written out.
    platform::SetDebugObserver([&](const std::string& line) { debugLines.push_back(line); });
    struct Row {
        const char* name;
        bool insertToken;
        std::function<void(TForm&)> pin;
        std::string memo;
    };
    // Presses OK without touching the field, so the prefilled default PIN is the one submitted.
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
        {"factory PIN accepted", true, clickOk, "Сертификат для пользователя еще не выпущен."},
    };
    // The installation proper is tested with a token of its own; here it only gives its text back.
    form->Workflows.installCert = [](TAllHTTP*, std::string, _TARVO_INFO*, const TSecretString&, std::string* err) {
        *err = Cp1251("Сертификат для пользователя еще не выпущен.");
        return 8;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string pinPrefill;
        // Answers each modal form the click brings up; B_Login is disabled meanwhile, so clicking
        // it must leave the user logged in.
        ulko::test::FormScript script([&](TForm& f) {
            // While the prompts are up, nothing else can start or log out.
            EXPECT_FALSE(Enabled("B_Login"));
            EXPECT_FALSE(Enabled("B_InstCert"));
            Click("B_Login");
            EXPECT_TRUE(Shown("Panel1")) << "still logged in";
            if (f.Name() == "TF_TokenInfo") {
                EXPECT_TRUE(Contains(Child<QLabel>(f, "Label1")->text().toStdString(), "Вставьте e-Token и нажмите OK"));
                // Cancelling the token prompt ends the run before any PIN form, which is why that
                // row has no pin action and an empty memo.
                Child<QPushButton>(f, row.insertToken ? "BOK" : "BCancel")->click();
                return;
            }
            EXPECT_EQ(f.Name(), "TF_PIN");
            EXPECT_EQ(Child<QLabel>(f, "L_container_name")->text().toStdString(), "Если пин код стандартный нажмите ОК.");
            // Read before the row acts on the form, so the prefill can be compared with
            // DefaultUserPIN afterwards.
            pinPrefill = Child<QLineEdit>(f, "E_PIN")->text().toStdString();
            row.pin(f);
        });
        Click("B_InstCert");
        // Only the rows that reached the PIN dialog have a prefill to compare.
        if (row.pin) {
            EXPECT_EQ(pinPrefill, DefaultUserPIN());
        }
        EXPECT_EQ(Memo(), row.memo);
        EXPECT_TRUE(Enabled("B_Login"));
        EXPECT_TRUE(Enabled("B_InstCert"));
    }
    platform::SetDebugObserver(nullptr);
    // Neither the typed PIN nor the default one may appear in any body sent to the CA or in any
    // debug line.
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
        std::function<TWorkflowResult<TSoftwareStep>()> workflow;  // empty: the build's own
        std::string memo;
        std::string event;
    };
    // The fourth row runs the build's own workflow, which does not go through the counting stub,
    // so three runs are expected.
    int runs = 0;
    const Row rows[] = {
        {"success", [] { return TWorkflowResult<TSoftwareStep>{}; }, "", "Установка завершена"},
        {"failure", [] { return TWorkflowResult<TSoftwareStep>{TSoftwareStep::NoVersion, Cp1251("Ошибка загрузки")}; },
         "Ошибка загрузки", "Ошибка загрузки"},
        {"exception", []() -> TWorkflowResult<TSoftwareStep> { throw std::runtime_error("Файл hosts недоступен"); },
         "Установка ПО прервана: Файл hosts недоступен", "Установка ПО прервана: Файл hosts недоступен"},
        {"the build's own, the reinstall declined", nullptr, "Отменено пользователем.", "Отменено пользователем."},
    };
    // The build's own installation asks first whether to install again, and the user cancels.
    ASSERT_TRUE(RegistryWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Sorv\\PO\\", "installed", "1"));
    // Answers the reinstall question with Cancel, which gives the fourth row its text.
    platform::SetMessageBoxHandler([](HWND, const std::string&, const std::string&, UINT) { return IDCANCEL; });
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::size_t before = Events().size();
        // Starts each row from the default workflows, so the previous row's stub is gone and the
        // fourth row really runs the build's own.
        form->Workflows = TMainWorkflows::Default();
        if (row.workflow) {
            form->Workflows.installSoftware = [&](TWorkflowContext context, TProgressGauge* bar) {
                ++runs;
                EXPECT_EQ(context.host, form->ServerHost());
                EXPECT_EQ(context.info, form->TarvoInfo());
                EXPECT_NE(context.prompts, nullptr);
                EXPECT_NE(context.events, nullptr);
                EXPECT_TRUE(context.clients);
                EXPECT_EQ(bar, form->DownloadGauge());
                // The workflow lets the queue run: a second click and a logout must not get through.
                Application->ProcessMessages();
                EXPECT_TRUE(form->Busy());
                EXPECT_FALSE(Enabled("B_Login"));
                EXPECT_FALSE(Enabled("B_Install"));
                Click("B_Install");
                Click("B_Login");
                // Calls the form's handler directly, past the disabled button; it still must not
                // start a second run, which the count of three checks.
                form->B_Install->Click();
                EXPECT_TRUE(Shown("Panel1"));
                QLabel* panel = nullptr;
                // The wait label is found by its text, and it must be centred in the 406 by 223
                // window.
                for (QLabel* label : form->Dialog()->findChildren<QLabel*>())
                    if (label->text() == QString::fromUtf8("Пожалуйста подождите")) panel = label;
                EXPECT_NE(panel, nullptr);
                if (panel) {
                    EXPECT_TRUE(panel->isVisible());
                    EXPECT_EQ(panel->x(), (406 - panel->width()) / 2);
                    EXPECT_EQ(panel->y(), (223 - panel->height()) / 2);
                }
                std::vector<std::string> events = Events();
                // At this point the start event is the last one, since it was sent before the
                // workflow ran.
                EXPECT_EQ(events.back(), "Начало установки ПО");
                return row.workflow();
            };
        }
        Click("B_Install");
        EXPECT_EQ(Memo(), row.memo);
        std::vector<std::string> events = Events();
        // Each click sends exactly two events, the start and the outcome; on success the outcome
        // is the completion text and the box stays empty.
        ASSERT_EQ(events.size(), before + 2);
        EXPECT_EQ(events[before], "Начало установки ПО");
        EXPECT_EQ(events.back(), row.event);
        for (QLabel* label : form->Dialog()->findChildren<QLabel*>())
            EXPECT_NE(label->text(), QString::fromUtf8("Пожалуйста подождите")) << "the panel is gone";
        EXPECT_TRUE(Enabled("B_Login"));
        EXPECT_TRUE(Enabled("B_Install"));
        // The host field stays disabled because the user is still logged in.
        EXPECT_FALSE(Enabled("E_ServerIP")) << "still locked while logged in";
    }
    EXPECT_EQ(runs, 3) << "each click ran its workflow once";
    platform::SetMessageBoxHandler(nullptr);
}

// Closing the window while a workflow runs keeps it open and says why, in a box captioned with the
// program's title (its main window's, not its file name); once the workflow is over the window closes.
TEST_F(MainWindow, ClosingDuringAWorkflowSaysWhyTheWindowStays) {
    LogIn();
    ulko::test::MessageBoxScript boxes(IDOK);
    bool stayed = false;
    form->Workflows.installSoftware = [&](TWorkflowContext, TProgressGauge*) {
        // The close comes while the workflow runs, so it is refused; the box it raises is captured
        // by MessageBoxScript and answered with OK.
        form->Dialog()->close();  // the title bar's close
        Application->ProcessMessages();
        stayed = form->Dialog()->isVisible();
        return TWorkflowResult<TSoftwareStep>{};
    };
    Click("B_Install");
    EXPECT_TRUE(stayed);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, "Окно нельзя закрыть, пока не завершена начатая операция. Дождитесь ее окончания.");
    EXPECT_EQ(boxes.boxes[0].caption, "Выпуск сертификатов УЦ");
    EXPECT_EQ(boxes.boxes[0].type, static_cast<UINT>(MB_OK | MB_ICONINFORMATION));
    // The box is owned by the window's handle.
    EXPECT_EQ(boxes.boxes[0].owner, form->Handle());

    // Once the workflow is over, the same close goes through and raises no second box.
    form->Dialog()->close();
    EXPECT_FALSE(form->Dialog()->isVisible());
    EXPECT_EQ(boxes.boxes.size(), 1u);
}

// Clicks on "Выход" and "Установить сертификат" while a workflow holds them disabled are dropped
// when it ends, not run then: the user stays logged in and no certificate installation starts.
TEST_F(MainWindow, ClicksOnDisabledButtonsDuringAWaitAreDropped) {
    LogIn();
    int asked = 0;
    // Counts every modal form and closes it; a queued certificate installation would show its
    // token prompt here.
    platform::ui::SetModalScript([&](TForm& shown) {
        ++asked;
        shown.Close();
    });
    auto queueClicks = [&] {
        EXPECT_FALSE(Enabled("B_Login"));
        EXPECT_FALSE(Enabled("B_InstCert"));
        // The clicks are queued while the buttons are disabled, and the processEvents after the
        // workflow delivers them; they must do nothing.
        ulko::test::QueueClick(W_<QPushButton>("B_Login"));
        ulko::test::QueueClick(W_<QPushButton>("B_InstCert"));
    };
    form->Workflows.installSoftware = [&](TWorkflowContext, TProgressGauge*) {
        queueClicks();
        return TWorkflowResult<TSoftwareStep>{};
    };
    form->Workflows.issueNewCertificate = [&](TWorkflowContext) {
        queueClicks();
        return TIssueResult{};
    };
    for (const char* button : {"B_Install", "B_NewCert"}) {
        SCOPED_TRACE(button);
        Click(button);
        QApplication::processEvents();
        EXPECT_EQ(W_<QPushButton>("B_Login")->text().toStdString(), "Выход");
        EXPECT_TRUE(Shown("Panel1"));
        EXPECT_TRUE(Enabled("B_Login"));
        EXPECT_TRUE(Enabled("B_InstCert"));
        EXPECT_EQ(asked, 0) << "no token prompt of the installation";
    }
    platform::ui::SetModalScript(nullptr);
}

TEST_F(MainWindow, NewCertificateOncePerLogin) {
    LogIn();
    // The build's own issue workflow: it stops at the CA's ping here, and its text is shown and sent.
    ca.server.Script("TestUsers/ping.asp", "DOWN");
    std::size_t before = Events().size();
    Click("B_NewCert");
    // The text has the host, a CR LF and the page's answer, as it appears in both the box and the
    // event.
    const std::string pingFailed = "Ошибка доступа к " + ca.Host() + ":\r\nDOWN";
    EXPECT_EQ(Memo(), pingFailed);
    std::vector<std::string> events = Events();
    ASSERT_EQ(events.size(), before + 2);
    EXPECT_EQ(events[before], "Начало Выпуска сертификата");
    EXPECT_EQ(events[before + 1], pingFailed);
    // A failed issue leaves the button on; a successful one turns it off until the next login.
    EXPECT_TRUE(Enabled("B_NewCert"));

    form->Workflows.issueNewCertificate = [&](TWorkflowContext context) {
        EXPECT_EQ(context.host, form->ServerHost());
        EXPECT_EQ(context.info->ID, 77);
        EXPECT_NE(context.prompts, nullptr);
        EXPECT_NE(context.events, nullptr);
        EXPECT_TRUE(context.clients);
        return TIssueResult{};
    };
    Click("B_NewCert");
    EXPECT_EQ(Memo(), "");
    EXPECT_FALSE(Enabled("B_NewCert"));
    Click("B_Login");
    LogIn();
    EXPECT_TRUE(Enabled("B_NewCert")) << "a new login may issue again";
}

// The issue road from the main window's button with the build's own workflow, wizard and prompts: a root
// of its own in which the configured server is the internal CA's address (so the chain comes from it),
// the providers are registered and PIN keys are cheap; the CA's new roots are accepted.
class IssueRoad : public MainWindow {
protected:
    // Trust, settings, the GOST providers and root-store consent are set before MainWindow::SetUp
    // makes the window, so the window and its workflows start with them.
    void SetUp() override {
        ulko::test::TrustTlsRoot(ca.server);
        Settings();
        ASSERT_TRUE(platform::RegisterGostProviders());
        platform::SetRootStoreConsent([](PCCERT_CONTEXT) { return true; });
        MainWindow::SetUp();
    }
    void TearDown() override {
        MainWindow::TearDown();
        // Consent is cleared only after the base teardown has destroyed the window.
        platform::SetRootStoreConsent({});
    }
    void Settings(const std::string& extra = "") {
        // CheapPinKeys writes the settings with the internal address set to the emulator plus any
        // extra lines; calling it with none undoes an extra line.
        ulko::test::CheapPinKeys("ca.internal_address = " + ca.Host() + "\n" + extra);
    }

    // Answers every modal form while alive: the token prompt with OK, the wizard with the script.
    ulko::test::FormScript Wizard(std::function<void(TF_NewCert&)> script) {
        // Presses OK on the token prompt and counts it; any other modal form must be the wizard,
        // which is handed to the script.
        return ulko::test::FormScript([this, script](TForm& shown) {
            if (shown.Name() == "TF_TokenInfo") {
                ++tokenPrompts;
                Child<QPushButton>(shown, "BOK")->click();
                return;
            }
            ASSERT_EQ(shown.Name(), "TF_NewCert");
            script(dynamic_cast<TF_NewCert&>(shown));
        });
    }
    static void Press(TF_NewCert& wizard, const char* button) { Child<QPushButton>(wizard, button)->click(); }
    static void Confirm(TF_NewCert& wizard) { Child<QCheckBox>(wizard, "CB_AlRight")->click(); }
    static int Page(TF_NewCert& wizard) { return wizard.Notebook1->PageIndex(); }
    // VLE1's value column, rows 1 to 9, as the data page shows it.
    static std::vector<std::string> Shown(TF_NewCert& wizard) {
        std::vector<std::string> values;
        // Column 1 holds the values, rows 1 to 9, turned into UTF-8.
        for (int row = 1; row <= 9; ++row) values.push_back(Utf8(wizard.VLE1->Cell(1, row)));
        return values;
    }

    // The certificate the emulator issued for the token: its key is the key of the container the resume
    // state names, its subject what the data page showed, and its request carried the wizard's fields.
    void ExpectIssued(const std::string& serial, const std::vector<std::string>& shown, const std::string& number,
                      const std::string& passport, std::source_location where = std::source_location::current()) {
        // Reports this helper's failures at the caller's line.
        ulko::test::CallerTrace trace(where);
        auto issued = ca.server.Issued(serial);
        ASSERT_TRUE(issued) << serial;
        const std::map<std::string, std::string>& fields = issued->fields;
        // N and TSN come from the registration and the token serial, and UN is the login's ID 77.
        // P_N is the registration's P_SN with its blanks removed, for example "45 06 123456"
        // becomes "4506123456".
        EXPECT_EQ(fields.at("N"), number);
        EXPECT_EQ(fields.at("P_N"), passport);
        EXPECT_EQ(fields.at("TSN"), serial);
        EXPECT_EQ(fields.at("UN"), "77");
        EXPECT_FALSE(issued->requestDer.empty());
        for (const char* name : {"P_V", "P_V_D"}) EXPECT_EQ(fields.count(name), 1u) << name;

        AnsiString container;
        // The republish state stores the container under the token serial; a return of 1 means it
        // was read.
        ASSERT_EQ(ReadRepublishValue(StringToWString(serial), kMR_Container, &container), 1);
        PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING,
                                                           reinterpret_cast<const BYTE*>(issued->certDer.data()),
                                                           static_cast<DWORD>(issued->certDer.size()));
        ASSERT_NE(cert, nullptr);
        std::vector<BYTE> tokenKey = ulko::test::ExportedKey(container, PROV_GOST_2012_256);
        // The issued certificate's public key must be the key exported from that container.
        EXPECT_TRUE(CertComparePublicKeyInfo(X509_ASN_ENCODING, &cert->pCertInfo->SubjectPublicKeyInfo,
                                             reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(tokenKey.data())));
        // Maps each subject attribute OID to its index in the data page's nine values.
        const std::pair<const char*, std::size_t> subject[] = {
            {szOID_COMMON_NAME, 0}, {szOID_RSA_emailAddr, 1}, {szOID_ORGANIZATION_NAME, 2},
            {szOID_ORGANIZATIONAL_UNIT_NAME, 3}, {szOID_TITLE, 4}, {szOID_LOCALITY_NAME, 5},
            {szOID_STATE_OR_PROVINCE_NAME, 6}, {szOID_COUNTRY_NAME, 7}, {szOID_RSA_unstructName, 8}};
        for (const auto& [oid, index] : subject) {
            char name[512] = {};
            // CERT_NAME_ATTR_TYPE with an OID returns that attribute of the subject.
            CertGetNameStringA(cert, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(oid), name, sizeof name);
            EXPECT_EQ(Utf8(name), shown.at(index)) << oid;
        }
        CertFreeCertificateContext(cert);
    }

    ulko::test::TempRoot root_;
    int tokenPrompts = 0;
};

const ulko::test::CaServer::Registration kIvanov = {
    {"N", "17"},          {"CN", "Иванов Иван"},          {"T", "Инженер"}, {"E", "ivanov@kavra.example"},
    {"O", "АО «КАВРА»"},  {"OU", "Служба Ц"},             {"L", "Москва"},  {"S", "77 г. Москва"},
    {"P_V", "ОВД района Северный"}, {"P_V_D", "21.05.2004"}, {"P_SN", "45 06 123456"}};
const ulko::test::CaServer::Registration kIvanovTula = {
    {"N", "18"}, {"CN", "Иванов Иван"}, {"T", "Старший инженер"}, {"O", "АО «КАВРА»"}, {"L", "Тула"},
    {"S", "71 Тульская обл."}, {"P_SN", "7001 654321"}};

// Two issues from the window, each after its own login: a new token with one registration and the
// factory PIN, then a token whose PIN was changed with two registrations, the PIN typed after the one
// refusal the wizard risks on its own. Each ends with the certificate issued, the window's button off,
// the workflow's events in order, the token not locked, and no PIN in an event, the debug channel or the
// logger window.
TEST_F(IssueRoad, NewCertificatesFromTheWindowToTheCa) {
    const std::string base = platform::SystemRootDir();
    workflow_test::SwitchLoggerOn();
    ulko::test::ChildProcess logger(ULKO_LOGGER_WINDOW, {base + "/logger.txt"});
    // Waits for the logger window before issuing, so its file receives the run's lines.
    ASSERT_TRUE(ulko::test::WaitFor([] { return FindWindowA("LOGGER_CLASS", "Form_") != nullptr; }));
    ulko::test::DebugLines channel;
    ulko::test::MessageBoxScript boxes(IDOK);
    // Every issue starts with these events before anything that depends on the token.
    const std::vector<std::string> checks = {"Начало Выпуска сертификата", "Установка цепочки",
                                             "Начало тестирования CheckSoftHigh", "Конец тестирования CheckSoftHigh",
                                             "User Info RS recived", "RS OK: 1 "};
    const std::string sent = "Заявление на новый сертификат отправлено";

    // A new token, one registration: page 0, the data page, the factory PIN at once, sent, "Завершить".
    ulko::test::MakeTestToken("aks", "0C01");
    // With one registration the wizard goes from page 0 straight to page 2, skipping the choice of
    // user.
    ca.server.SetRegistrations("1001", {kIvanov});
    LogIn("<Login><FIO>Иванов  Иван</FIO><ID>77</ID><RW_ID>1001</RW_ID><IsOmra>1</IsOmra></Login>");
    std::size_t before = Events().size();
    std::vector<std::string> shown;
    {
        auto script = Wizard([&](TF_NewCert& wizard) {
            EXPECT_EQ(Utf8(wizard.Label_FIO->Caption()), "Иванов Иван");
            EXPECT_EQ(Page(wizard), 0);
            Press(wizard, "B_Next");
            ASSERT_EQ(Page(wizard), 2);
            shown = Shown(wizard);
            EXPECT_EQ(Utf8(wizard.CB_User->Item(0)), "Иванов Иван, Инженер");
            Confirm(wizard);
            Press(wizard, "B_Next");
            // Reaching page 4 without page 3 means the factory PIN was taken at once, after one
            // token prompt.
            ASSERT_EQ(Page(wizard), 4) << "the key and the request were made with the factory PIN";
            EXPECT_EQ(tokenPrompts, 1);
            Press(wizard, "B_Next");
            ASSERT_EQ(Page(wizard), 5);
            EXPECT_EQ(Utf8(wizard.B_Cancel->Caption()), "Завершить");
            // On page 5 the cancel button reads "Завершить", and pressing it ends the wizard.
            Press(wizard, "B_Cancel");
        });
        Click("B_NewCert");
    }
    EXPECT_EQ(Memo(), "");
    EXPECT_FALSE(Enabled("B_NewCert"));
    EXPECT_TRUE(boxes.boxes.empty());
    // "RU" is not in the registration, so it comes from the workflow itself.
    const std::vector<std::string> expected = {"Иванов Иван", "ivanov@kavra.example", "АО «КАВРА»", "Служба Ц",
                                               "Инженер", "Москва", "77 г. Москва", "RU", "77"};
    EXPECT_EQ(shown, expected);
    ExpectIssued("0C01", shown, "17", "4506123456");
    std::vector<std::string> events = Events();
    // Drops the events from before this issue, leaving only its own.
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
    std::vector<std::string> wanted = checks;
    wanted.insert(wanted.end(), {"Запрос на сертификат создан", sent, "Завершение выпуска сертификата"});
    EXPECT_EQ(events, wanted);

    // Another token, its PIN changed, two registrations; closed by the title bar after the send.
    const std::string changed = "97531864";
    // Removes the first token, so the second one is the token used.
    ASSERT_EQ(platform::token::SetInserted("0C01", false), 0u);
    platform::token::TokenInfo token = ulko::test::MakeTestToken("aks", "0C02", changed);
    ca.server.SetRegistrations("1001", {kIvanov, kIvanovTula});
    Click("B_Login");
    LogIn("<Login><FIO>Иванов  Иван</FIO><ID>77</ID><RW_ID>1001</RW_ID><IsOmra>1</IsOmra></Login>");
    ASSERT_TRUE(Enabled("B_NewCert"));
    before = Events().size();
    tokenPrompts = 0;
    DWORD triesAfterRefusal = 0;
    {
        auto script = Wizard([&](TF_NewCert& wizard) {
            Press(wizard, "B_Next");
            // Two registrations bring up page 1, and the second user is picked the way a user
            // would pick it.
            ASSERT_EQ(Page(wizard), 1);
            ASSERT_EQ(wizard.CB_User->ItemCount(), 2);
            auto* users = Child<QComboBox>(wizard, "CB_User");
            users->setCurrentIndex(1);
            emit users->activated(1);
            Press(wizard, "B_Next");
            ASSERT_EQ(Page(wizard), 2);
            shown = Shown(wizard);
            Confirm(wizard);
            Press(wizard, "B_Next");
            // The factory PIN is refused once; going back and confirming again tries nothing more.
            ASSERT_EQ(Page(wizard), 3);
            // The refused factory PIN leaves the wizard on page 3 and raises one box.
            ASSERT_EQ(boxes.boxes.size(), 1u);
            platform::token::TokenInfo now;
            EXPECT_EQ(platform::token::ReadToken("0C02", &now), 0u);
            triesAfterRefusal = now.retriesLeft;
            Press(wizard, "B_Prior");
            Confirm(wizard);
            Press(wizard, "B_Next");
            ASSERT_EQ(Page(wizard), 3);
            EXPECT_EQ(platform::token::ReadToken("0C02", &now), 0u);
            EXPECT_EQ(now.retriesLeft, triesAfterRefusal) << "no attempt of its own after a refusal";
            EXPECT_TRUE(Child<QRadioButton>(wizard, "RG_PIN_1")->isChecked());
            ASSERT_TRUE(Child<QLineEdit>(wizard, "E_PIN")->isVisible());
            // The changed PIN is typed into the field that the PIN choice shows.
            ulko::test::TypeText(Child<QLineEdit>(wizard, "E_PIN"), QString::fromStdString(changed));
            Press(wizard, "B_Next");
            ASSERT_EQ(Page(wizard), 4);
            Press(wizard, "B_Next");
            ASSERT_EQ(Page(wizard), 5);
            wizard.Close();
        });
        Click("B_NewCert");
    }
    // The wizard was closed by the title bar after the send, and the box is still empty.
    EXPECT_EQ(Memo(), "") << "a request sent is sent however the wizard closes";
    EXPECT_FALSE(Enabled("B_NewCert"));
    EXPECT_EQ(tokenPrompts, 2) << "the automatic attempt and the user's";
    // The one automatic attempt cost exactly one try.
    EXPECT_EQ(triesAfterRefusal, token.retriesMax - 1);
    platform::token::TokenInfo after;
    ASSERT_EQ(platform::token::ReadToken("0C02", &after), 0u);
    EXPECT_EQ(after.retriesLeft, after.retriesMax) << "the right PIN restored the tries";
    EXPECT_EQ(shown[0], "Иванов Иван");
    EXPECT_EQ(shown[4], "Старший инженер");
    EXPECT_EQ(shown[5], "Тула");
    ExpectIssued("0C02", shown, "18", "7001654321");
    ASSERT_EQ(boxes.boxes.size(), 1u);
    // The refusal box's text goes to the CA as an event between the checks and the request.
    const std::string refusal = boxes.boxes[0].text;
    events = Events();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
    wanted = checks;
    wanted.insert(wanted.end(), {refusal, "Запрос на сертификат создан", sent, "Завершение выпуска сертификата"});
    EXPECT_EQ(events, wanted);

    // Guarantees the channel received at least one line, so the check below that it is not empty
    // shows the capture works.
    OutputDebugStringA("road done");
    std::vector<std::string> captured = channel.Lines();
    // The logger writes its file on its own, so the test waits until the file has content.
    ASSERT_TRUE(ulko::test::WaitFor([&] { return !workflow_test::ReadAll(base + "/logger.txt").empty(); }));
    captured.push_back(workflow_test::ReadAll(base + "/logger.txt"));
    for (const auto& request : ca.server.Requests()) captured.push_back(request.body);
    for (const std::string& event : Events()) captured.push_back(event);
    EXPECT_FALSE(channel.Lines().empty());
    // Neither the factory PIN setting nor the changed PIN may appear in a debug line, the logger's
    // file, a request body or an event.
    for (const std::string& text : captured)
        for (const std::string& pin : {platform::Setting("token.factory_pin.aks"), changed})
            EXPECT_EQ(text.find(pin), std::string::npos) << "a PIN in: " << text;
}

// Where the road stops before a request: the window shows the text, which went to the CA as the last
// event, and the button stays on for another try.
TEST_F(IssueRoad, StopsShowTheirTextAndKeepTheButton) {
    // Boxes are answered with No until the third row switches the answer to Yes; the fourth row
    // relies on that, so the order of the rows matters.
    ulko::test::MessageBoxScript boxes(IDNO);
    // No registrations, so a wizard that goes on from page 0 reports that no user was found.
    ca.server.SetRegistrations("1001", {});
    LogIn("<Login><FIO>Иванов  Иван</FIO><ID>77</ID><RW_ID>1001</RW_ID><IsOmra>1</IsOmra></Login>");
    struct Row {
        const char* name;
        std::function<void()> arrange;
        std::function<void(TF_NewCert&)> wizard;  // empty: the wizard must not show
        std::string memo;                         // the window's text starts so
        std::vector<std::string> asked;           // the message boxes, in order
    };
    const std::string cancelled = "Операция отменена пользователем.";
    // The third row's Settings() also drops the self-test line the second row added.
    const Row rows[] = {
        {"no chain", [&] { ca.server.Script("certificates/Certnew.p7b", "<html>none</html>", 404); }, nullptr, "", {}},
        {"the self-test fails", [&] { Settings("csp.selftest_text = 0123456789\n"); }, nullptr,
         "Cистема не готова к работе с ЭЦП:\r\n", {}},
        {"left with Отмена", [&] { Settings(); boxes.answer = IDYES; },
         [](TF_NewCert& wizard) { Press(wizard, "B_Cancel"); }, cancelled, {"Вы уверены, что хотите выйти?"}},
        {"no registration, then left", [] {},
         [](TF_NewCert& wizard) {
             Press(wizard, "B_Next");
             EXPECT_EQ(Page(wizard), 0);
             wizard.Close();
         },
         cancelled, {"Пользователь для выпуска не найден.", "Вы уверены, что хотите выйти?"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.arrange();
        // Clears the boxes so only this row's boxes are compared.
        boxes.boxes.clear();
        int shown = 0;
        {
            auto script = Wizard([&](TF_NewCert& wizard) {
                ++shown;
                if (row.wizard) row.wizard(wizard);
            });
            Click("B_NewCert");
        }
        EXPECT_EQ(shown, row.wizard ? 1 : 0);
        EXPECT_FALSE(Memo().empty());
        EXPECT_EQ(Memo().rfind(row.memo, 0), 0u) << Memo();
        // Every stop sends the text shown in the box as its last event.
        EXPECT_EQ(Events().back(), Memo());
        EXPECT_TRUE(Enabled("B_NewCert"));
        ASSERT_EQ(boxes.boxes.size(), row.asked.size());
        for (std::size_t i = 0; i < row.asked.size(); ++i) EXPECT_EQ(boxes.boxes[i].text, row.asked[i]) << i;
    }
    // No row reaches the token, so no token prompt is ever shown.
    EXPECT_EQ(tokenPrompts, 0);
}

// CreateForm does not make the frame the main form. Navigate accepts a local Windows path, a file
// URL and about:blank, and refuses http and a Unix path; a refused navigation leaves LocationURL
// at the last local page.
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
    // The frame was made by CreateForm with no owner given, and the test deletes it itself.
    delete frame;
}

}  // namespace
