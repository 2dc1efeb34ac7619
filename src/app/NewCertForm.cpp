// The new-certificate wizard's form: binding its controls and the state it is loaded with.
#include "app/NewCertForm.h"

#include "ui_TF_NewCert.h"

TF_NewCert::TF_NewCert(TComponent* owner) : TForm(owner, Designer<Ui::TF_NewCert>()) {
    B_Prior = Bind<TButton>("B_Prior");
    B_Next = Bind<TButton>("B_Next");
    B_Cancel = Bind<TButton>("B_Cancel");
    Label1 = Bind<TLabel>("Label1");
    Label_1 = Bind<TLabel>("Label_1");
    Label_2 = Bind<TLabel>("Label_2");
    Label_3 = Bind<TLabel>("Label_3");
    Label_4 = Bind<TLabel>("Label_4");
    Label_5 = Bind<TLabel>("Label_5");
    Label_6 = Bind<TLabel>("Label_6");
    Notebook1 = Bind<TNotebook>("Notebook1");
    Label_FIO = Bind<TLabel>("Label_FIO");
    CB_User = Bind<TComboBox>("CB_User");
    VLE1 = Bind<TValueListEditor>("VLE1");
    E_P_SN = Bind<TMaskEdit>("E_P_SN");
    E_P_N = Bind<TMaskEdit>("E_P_N");
    E_P_V = Bind<TEdit>("E_P_V");
    E_P_VD = Bind<TMaskEdit>("E_P_VD");
    CB_AlRight = Bind<TCheckBox>("CB_AlRight");
    RG_PIN = Bind<TRadioGroup>("RG_PIN");
    E_PIN = Bind<TEdit>("E_PIN");
    CB_UseAkfs = Bind<TCheckBox>("CB_UseAkfs");
    pnlWait = Bind<TPanel>("pnlWait");

    SetPosition(poDesktopCenter);
    B_Cancel->ModalResult = mrCancel;
    Notebook1->SetPageIndex(0);
    E_PIN->Hide();
    pnlWait->Hide();
}
