// The new-certificate wizard's form TF_NewCert: its controls as the form file lays them out and their
// state when the form is loaded. The issue workflow fills in the handlers.
#pragma once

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
};
