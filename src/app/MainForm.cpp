// The main window. Russian literals of this file are UTF-8 and become code page 1251 through Cp1251.
#include "app/MainForm.h"

#include <exception>
#include <memory>

#include "app/BusyScope.h"
#include "app/Install.h"
#include "app/IssueCert.h"
#include "app/Login.h"
#include "common/DebugLog.h"
#include "common/Encoding.h"
#include "common/OsVersion.h"
#include "http/Log.h"
#include "platform/kernel/settings.h"
#include "ui_MainForm.h"

namespace {

constexpr int kVersionSize = 256;
constexpr int kWaitPanelWidth = 185;
constexpr int kWaitPanelHeight = 41;

std::string OwnFileVersion() {
    char path[MAX_PATH + 1] = {};
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return {};
    char version[kVersionSize] = {};
    char language[kVersionSize] = {};
    GetFileVersionString(path, version, kVersionSize, language, kVersionSize);
    return version;
}

}  // namespace

TMainWorkflows TMainWorkflows::Default() {
    TMainWorkflows workflows;
    workflows.installSoftware = [](TWorkflowContext context, TProgressGauge* bar) {
        return TSoftwareInstallWorkflow(std::move(context), bar).Run();
    };
    workflows.issueNewCertificate = [](TWorkflowContext context) {
        TNewCertFormWizard wizard;
        TEventSinkAt eventsAt = CaEventsAt(context.info);
        return TIssueCertWorkflow(std::move(context), std::move(eventsAt), &wizard).Run();
    };
    workflows.installCert = [](TAllHTTP* client, std::string host, _TARVO_INFO* info, const TSecretString& pin,
                               std::string* err) { return InstallCert(client, host.c_str(), info, pin, err); };
    return workflows;
}

// Keeps the login and the action buttons out of reach while a workflow runs and lets the queue run:
// a second workflow would write into the first one's files, and a logout would reset the login
// record that the running one reads. A click on them meanwhile is dropped, not run afterwards. The
// cursor stays: the workflows wait for the user's answers in their own dialogs.
class TWorkflowLock {
public:
    explicit TWorkflowLock(TMainForm* form)
        : flag_(&form->busy_),
          busy_({form->B_Login, form->Panel1, form->E_ServerIP, form->CBX_TypeOrg}, false) {}

private:
    // The form stays busy until the wait has handed out the input that came meanwhile.
    struct TFlag {
        explicit TFlag(bool* flag) : flag_(flag) { *flag_ = true; }
        ~TFlag() { *flag_ = false; }
        TFlag(const TFlag&) = delete;
        TFlag& operator=(const TFlag&) = delete;
        bool* flag_;
    } flag_;
    TBusyScope busy_;
};

TMainForm::TMainForm(TComponent* owner) : TForm(owner, Designer<Ui::TMainForm>()) {
    Label1 = Bind<TLabel>("Label1");
    L_1 = Bind<TLabel>("L_1");
    CBX_TypeOrg = Bind<TComboBox>("CBX_TypeOrg");
    B_Login = Bind<TButton>("B_Login");
    Panel1 = Bind<TPanel>("Panel1");
    B_Install = Bind<TButton>("B_Install");
    B_NewCert = Bind<TButton>("B_NewCert");
    B_InstCert = Bind<TButton>("B_InstCert");
    MemoInfo = Bind<TMemo>("MemoInfo");
    Label2 = Bind<TLabel>("Label2");
    E_ServerIP = Bind<TEdit>("E_ServerIP");
    L_FIO = Bind<TLabel>("L_FIO");
    L_Tarvo = Bind<TLabel>("L_Tarvo");
    Panel2 = Bind<TPanel>("Panel2");
    ProgressBar2 = Bind<TProgressBar>("ProgressBar2");
    ProgressBar1 = Bind<TProgressBar>("ProgressBar1");
    SB1 = Bind<TStatusBar>("SB1");
    SB2 = Bind<TStatusBar>("SB2");
    Timer1 = new TTimer(this);
    Timer1->SetInterval(1000);

    SetBorderStyle(bsSingle);
    SetBorderIcons(biSystemMenu | biMinimize);
    CBX_TypeOrg->SetItemIndex(-1);

    OnShow = [this](TObject* sender) { FormShow(sender); };
    OnClose = [this](TObject* sender, TCloseAction& action) { FormClose(sender, action); };
    B_Login->OnClick = [this](TObject* sender) { B_LoginClick(sender); };
    B_Install->OnClick = [this](TObject* sender) { B_InstallClick(sender); };
    B_NewCert->OnClick = [this](TObject* sender) { B_NewCertClick(sender); };
    B_InstCert->OnClick = [this](TObject* sender) { B_InstCertClick(sender); };
    Timer1->OnTimer = [this](TObject* sender) { Timer1Timer(sender); };
    E_ServerIP->OnChange = [this](TObject* sender) { E_ServerIPChange(sender); };
    CBX_TypeOrg->OnChange = [this](TObject* sender) { CBX_TypeOrgChange(sender); };
    gauge_.onChange = &TMainForm::GaugeChanged;
    gauge_.context = this;

    tarvoInfo_.Reset();
    E_ServerIP->SetText(platform::Setting("ca.site_host"));
    E_ServerIPChange(E_ServerIP);
    L_Tarvo->Show();
    FormCreate(this);
}

TMainForm::~TMainForm() {
    if (Application) Application->OnHint = nullptr;
}

void TMainForm::FormCreate(TObject*) {
    // The program's title, on its message boxes as on Windows, is its main window's, not its file's name.
    Application->SetTitle(Caption());
    programVersion_ = OwnFileVersion();
    Label1->SetCaption(Cp1251("Версия ") + programVersion_);
    Panel1->Hide();
    // The progress panel starts hidden; the window gives up its room until a transfer shows it.
    Panel2->Hide();
    SetHeight(Height() - Panel2->Height());
    Application->OnHint = [this](TObject* sender) { AppHint(sender); };
}

void TMainForm::AppHint(TObject*) { SB2->SetSimpleText(Application->Hint()); }

// A running workflow holds the login record and its half-written files: the window waits for its end, and
// says so instead of ignoring the close.
void TMainForm::FormClose(TObject*, TCloseAction& action) {
    if (!busy_) return;
    action = caNone;
    const std::string text = Cp1251("Окно нельзя закрыть, пока не завершена начатая операция. Дождитесь ее окончания.");
    MessageBoxA(Handle(), text.c_str(), Application->Title().c_str(), MB_OK | MB_ICONINFORMATION);
}

void TMainForm::FormShow(TObject*) { orgType_ = CBX_TypeOrg->ItemIndex(); }

void TMainForm::CBX_TypeOrgChange(TObject*) { orgType_ = CBX_TypeOrg->ItemIndex(); }

void TMainForm::E_ServerIPChange(TObject*) { serverHost_ = E_ServerIP->Text(); }

void TMainForm::ReportToCA(const std::string& text) {
    ReportEvent(serverHost_.c_str(), &tarvoInfo_, text.c_str(), nullptr, nullptr);
}

void TMainForm::LogOut() {
    Panel1->Hide();
    tarvoInfo_.Reset();
    B_Login->SetCaption(Cp1251("Вход"));
    E_ServerIP->SetEnabled(true);
    CBX_TypeOrg->SetEnabled(true);
    L_FIO->SetCaption(Cp1251("Вход не  выполнен"));
}

void TMainForm::B_LoginClick(TObject*) {
    if (busy_) return;
    MemoInfo->Clear();
    if (tarvoInfo_.ID == 0 && B_Login->Caption() != Cp1251("Выход")) {
        if (LoginUser()) return;
    } else {
        MemoInfo->SetText(Cp1251("Работа программы может завершена"));
    }
    LogOut();
}

bool TMainForm::LoginUser() {
    MemoInfo->Clear();
    B_Login->SetEnabled(false);
    E_ServerIP->SetEnabled(false);
    B_Login->SetCaption(Cp1251("Вход"));
    Panel1->Hide();
    CBX_TypeOrg->SetEnabled(false);
    L_FIO->SetCaption(std::string());

    TLoginResult result;
    // A click on "Вход" while the login runs is dropped, not taken for a logout afterwards.
    const TRunResult run = RunWorkflow([&] {
        TWindowPrompts prompts(Handle());
        TCaEventSink events(serverHost_, &tarvoInfo_);
        result = TLoginWorkflow(WorkflowContext(&prompts, &events)).Run(orgType_, programVersion_);
        return AsRun<TLoginStep>(result);
    });
    if (run.step == TRunStep::NotRun) {
        B_Login->SetEnabled(true);
        return false;
    }
    if (result.softwareInstalled) {
        B_Install->SetEnabled(!*result.softwareInstalled);
        // Either way a new login may issue again, whatever an earlier login's issue left behind.
        B_NewCert->SetEnabled(true);
    }
    if (result.Ok()) {
        L_FIO->SetCaption(tarvoInfo_.FIO + " (" + std::to_string(tarvoInfo_.ID) + ")");
        B_Login->SetCaption(Cp1251("Выход"));
        Panel1->Show();
    }
    B_Login->SetEnabled(true);
    return result.Ok();
}

TMainForm::TRunResult TMainForm::RunWorkflow(const std::function<TRunResult()>& run) {
    if (busy_) return {TRunStep::NotRun, std::string()};
    TWorkflowLock lock(this);
    MemoInfo->Clear();
    TRunResult result = run();
    if (!result.Ok() && !result.error.empty()) MemoInfo->SetText(result.error);
    return result;
}

// The step code of any workflow as the window takes it: went through or not.
template <typename Step>
TMainForm::TRunResult TMainForm::AsRun(TWorkflowResult<Step> result) {
    return {result.Ok() ? TRunStep::Done : TRunStep::Failed, std::move(result.error)};
}

void TMainForm::B_InstallClick(TObject*) {
    const TRunResult result = RunWorkflow([this] {
        // The panel goes on every way out of this block.
        auto panel = std::make_unique<TPanel>(this);
        panel->SetParent(this);
        panel->SetCaption(Cp1251("Пожалуйста подождите"));
        panel->SetBounds((Width() - kWaitPanelWidth) / 2, (Height() - kWaitPanelHeight) / 2, kWaitPanelWidth,
                         kWaitPanelHeight);
        panel->Show();
        Application->ProcessMessages();
        ReportToCA(Cp1251("Начало установки ПО"));
        // The installation's boxes have no owner window, as they always had.
        TWindowPrompts prompts;
        TCaEventSink events(serverHost_, &tarvoInfo_);
        TRunResult installed;
        // A failure inside the installation (the hosts file among them) is an ordinary error text here:
        // the installer may already have run, so the CA hears of it either way.
        try {
            installed = AsRun(Workflows.installSoftware(WorkflowContext(&prompts, &events), &gauge_));
        } catch (const std::exception& error) {
            installed = {TRunStep::Failed, Cp1251("Установка ПО прервана: ") + Cp1251(error.what())};
        } catch (...) {
            installed = {TRunStep::Failed, Cp1251("Установка ПО прервана.")};
        }
        // Within the installation's bound, whatever the workflow gave.
        if (installed.error.size() >= kInstallErrorSize) installed.error.resize(kInstallErrorSize - 1);
        return installed;
    });
    if (result.step == TRunStep::NotRun) return;
    ReportToCA(result.Ok() ? Cp1251("Установка завершена") : result.error);
}

void TMainForm::B_NewCertClick(TObject*) {
    const TRunResult result = RunWorkflow([this] {
        // The issue's boxes have no owner window, as they always had.
        TWindowPrompts prompts;
        TCaEventSink events(serverHost_, &tarvoInfo_);
        return AsRun(Workflows.issueNewCertificate(WorkflowContext(&prompts, &events)));
    });
    if (result.Ok()) B_NewCert->SetEnabled(false);
}

void TMainForm::B_InstCertClick(TObject*) {
    RunWorkflow([this] {
        TWindowPrompts prompts(Handle());
        TCaEventSink events(serverHost_, &tarvoInfo_);
        return AsRun(TInstallCertWorkflow(WorkflowContext(&prompts, &events)).Run(Workflows.installCert));
    });
}

TWorkflowContext TMainForm::WorkflowContext(TPrompts* prompts, TEventSink* events) {
    return {serverHost_, &tarvoInfo_, CaClients(), prompts, events};
}

void TMainForm::ShowTransfer(bool show) {
    if (Panel2->Visible() == show) return;
    // The window grows by the panel's height while it shows and gives the room back afterwards.
    if (show) {
        SetHeight(Height() + Panel2->Height());
        Panel2->Show();
    } else {
        Panel2->Hide();
        SetHeight(Height() - Panel2->Height());
    }
}

void TMainForm::Timer1Timer(TObject*) {
    Application->ProcessMessages();
    long long now = static_cast<long long>(platform::ui::ClockMs() / 1000);
    TTransferProgress::Tick tick = progress_.OnTick(ProgressBar1->Position(), ProgressBar1->Max(), now);
    if (tick.idle) {
        ProgressBar2->SetPosition(0);
        ShowTransfer(false);
        return;
    }
    ShowTransfer(true);
    ProgressBar2->StepBy(1);
    if (ProgressBar2->Position() >= ProgressBar2->Max()) ProgressBar2->SetPosition(0);
    SB1->SetSimpleText(tick.sb1);
    if (tick.setSb2) SB2->SetSimpleText(tick.sb2);
}

void TMainForm::GaugeChanged(TProgressGauge* gauge) {
    auto* form = static_cast<TMainForm*>(gauge->context);
    form->ProgressBar1->SetMin(gauge->min);
    form->ProgressBar1->SetMax(gauge->max);
    form->ProgressBar1->SetPosition(gauge->position);
    Application->ProcessMessages();
}
