// The new-certificate wizard TF_NewCert: the user's registration loaded from the CA, picked and
// checked on the first pages, then the key, the request and its sending on the token pages.
#pragma once

#include <memory>
#include <string>

#include "app/NewCertKey.h"
#include "app/Workflow.h"
#include "common/TarvoInfo.h"
#include "http/AllHTTP.h"
#include "platform/ui.h"

class TF_NewCert : public TForm {
public:
    explicit TF_NewCert(TComponent* owner);
    ~TF_NewCert() override;

    TButton* B_Prior;
    TButton* B_Next;
    TButton* B_Cancel;
    TPanel* PanelButtons;  // the button row, disabled while a click waits for the CA
    TLabel* Label1;
    TLabel* Label_1;
    TLabel* Label_2;
    TLabel* Label_3;
    TLabel* Label_4;
    TLabel* Label_5;
    TLabel* Label_6;
    TNotebook* Notebook1;
    TLabel* Label_FIO;
    TComboBox* CB_User;
    TValueListEditor* VLE1;
    TMaskEdit* E_P_SN;
    TMaskEdit* E_P_N;
    TEdit* E_P_V;
    TMaskEdit* E_P_VD;
    TCheckBox* CB_AlRight;
    TRadioGroup* RG_PIN;
    TEdit* E_PIN;
    TCheckBox* CB_UseAkfs;
    TPanel* pnlWait;
    // The registrations of the CA's reply, the current one the one shown.
    TADODataSet* ADODataSetXML;

    void FormShow(TObject* sender);
    void FormClose(TObject* sender, TCloseAction& action);
    void B_NextClick(TObject* sender);
    void B_PriorClick(TObject* sender);
    void CB_UserChange(TObject* sender);
    void CB_AlRightClick(TObject* sender);
    void RG_PINClick(TObject* sender);
    void E_PINChange(TObject* sender);

    // What the wizard works with, set by the issue workflow before it shows the form: the CA host, the
    // login record, and the prompts, event sink and clients, all the caller's and outliving the form's
    // use of them.
    void SetContext(const TWorkflowContext& context);
    // The same with the window's prompts, the CA's event log and the CA's clients.
    void SetContext(std::string host, _TARVO_INFO* info);

    // True once the CA has accepted the request of this run, however the form is then closed.
    bool RequestSent() const { return data_.requestSent; }

private:
    // What one click of "Далее" holds: the client, the button flags and the error text.
    struct TClick {
        TAllHTTP* client = nullptr;
        bool advance = false;
        bool prior = false;
        bool next = false;
        std::string err;
    };
    enum TPage { kFirst = 0, kChooseUser = 1, kCheckData = 2, kEnterPin = 3, kSendRequest = 4, kFinish = 5 };
    // The click without its error report: the client, the step of the current page, the buttons.
    void RunClick(TClick& click);
    void RunPageStep(TClick& click);
    void FocusPage();
    void ChooseRegistration(TClick& click);
    void ShowRegistration(TClick& click);
    void ConfirmData(TClick& click);
    void MakeRequest(TClick& click, TKeyAttempt attempt);
    void SendRequest(TClick& click);
    // The pages' values as the token steps read them.
    void ReadPages();
    static void Apply(TClick& click, const TPageButtons& buttons);
    // Forgets the PIN and the container of the run.
    void Forget();
    void Report(const std::string& text);
    void Bold(TLabel* normal, TLabel* bold);

    TWorkflowContext context_;
    std::unique_ptr<TWindowPrompts> windowPrompts_;
    std::unique_ptr<TCaEventSink> caEvents_;
    TNewCertData data_;
};
