// The new-certificate wizard's form TF_NewCert: its controls as the form file lays them out and their
// state when the form is loaded. The issue workflow fills in the handlers.
#pragma once

#include <string>

#include "common/TarvoInfo.h"
#include "platform/ui.h"

class TF_NewCert : public TForm {
public:
    explicit TF_NewCert(TComponent* owner);

    TButton* B_Prior;
    TButton* B_Next;
    TButton* B_Cancel;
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

    // What the wizard works with, set by the issue workflow before it shows the form: the CA host and the
    // login record (not owned).
    void SetContext(std::string host, _TARVO_INFO* info) {
        host_ = std::move(host);
        loginInfo_ = info;
    }
    // True once the CA has accepted the request of this run, however the form is then closed: the
    // workflow's result follows it, not the modal result, since a close after the send gives Cancel too.
    bool RequestSent() const { return requestSent_; }

private:
    std::string host_;
    _TARVO_INFO* loginInfo_ = nullptr;
    bool requestSent_ = false;  // set by the send step on the CA's acceptance
};
