// The program's main window: login and logout, the three workflow buttons and the download progress.
#pragma once

#include <functional>
#include <string>

#include "common/TarvoInfo.h"
#include "app/Install.h"
#include "app/InstallCert.h"
#include "app/IssueCert.h"
#include "app/TransferProgress.h"
#include "http/AllHTTP.h"
#include "platform/ui.h"

// The workflows the action buttons start. Default() gives the program's own workflows; tests put theirs
// in its place.
struct TMainWorkflows {
    // The installation with the window's parts; bar is the window's download gauge.
    std::function<TWorkflowResult<TSoftwareStep>(TWorkflowContext context, TProgressGauge* bar)> installSoftware;
    // The issue of a new certificate with the window's parts.
    std::function<TIssueResult(TWorkflowContext context)> issueNewCertificate;
    TInstallCertFn installCert;

    static TMainWorkflows Default();
};

class TMainForm : public TForm {
public:
    explicit TMainForm(TComponent* owner);
    ~TMainForm() override;

    TLabel* Label1;
    TLabel* L_1;
    TComboBox* CBX_TypeOrg;
    TButton* B_Login;
    TPanel* Panel1;
    TButton* B_Install;
    TButton* B_NewCert;
    TButton* B_InstCert;
    TMemo* MemoInfo;
    TLabel* Label2;
    TEdit* E_ServerIP;
    TLabel* L_FIO;
    TLabel* L_Tarvo;
    TPanel* Panel2;
    TProgressBar* ProgressBar2;
    TProgressBar* ProgressBar1;
    TStatusBar* SB1;
    TStatusBar* SB2;
    TTimer* Timer1;

    void FormCreate(TObject* sender);
    void FormShow(TObject* sender);
    void B_LoginClick(TObject* sender);
    void B_InstallClick(TObject* sender);
    void B_NewCertClick(TObject* sender);
    void B_InstCertClick(TObject* sender);
    void Timer1Timer(TObject* sender);
    void E_ServerIPChange(TObject* sender);
    void CBX_TypeOrgChange(TObject* sender);
    void AppHint(TObject* sender);
    void FormClose(TObject* sender, TCloseAction& action);

    // Runs the login workflow as the action buttons run theirs and sets the window's state by its result.
    // False with the error text in MemoInfo (the workflow has sent it to the CA), or when another workflow
    // runs; the caller then logs out.
    bool LoginUser();

    _TARVO_INFO* TarvoInfo() { return &tarvoInfo_; }
    const std::string& ServerHost() const { return serverHost_; }
    const std::string& ProgramVersion() const { return programVersion_; }
    // ProgressBar1 as the gauge a download moves; each change repaints and lets the queue run.
    TProgressGauge* DownloadGauge() { return &gauge_; }
    // True while a workflow runs: the login button and the action buttons are disabled meanwhile.
    bool Busy() const { return busy_; }

    TMainWorkflows Workflows = TMainWorkflows::Default();

private:
    friend class TWorkflowLock;
    void LogOut();
    void ReportToCA(const std::string& text);
    void ShowTransfer(bool show);
    // How a workflow the window started ended, whatever its own step codes.
    enum class TRunStep { Done = 0, Failed, NotRun /* another one was running */ };
    using TRunResult = TWorkflowResult<TRunStep>;
    // The one way the action buttons start a workflow: not while another runs, the buttons locked for
    // its length, its error text (when it stopped with one) in MemoInfo.
    TRunResult RunWorkflow(const std::function<TRunResult()>& run);
    template <typename Step>
    static TRunResult AsRun(TWorkflowResult<Step> result);
    // The parts the workflows run with; prompts and events must outlive the run.
    TWorkflowContext WorkflowContext(TPrompts* prompts, TEventSink* events);
    static void GaugeChanged(TProgressGauge* gauge);

    _TARVO_INFO tarvoInfo_;
    std::string serverHost_;
    std::string programVersion_;
    int orgType_ = -1;
    TTransferProgress progress_;
    TProgressGauge gauge_;
    bool busy_ = false;
};
