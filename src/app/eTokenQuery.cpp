// The token prompt.
#include "app/eTokenQuery.h"

#include <memory>

#include "ui_TF_TokenInfo.h"

TF_TokenInfo::TF_TokenInfo(TComponent* owner) : TForm(owner, Designer<Ui::TF_TokenInfo>()) {
    Image1 = Bind<TImage>("Image1");
    Label1 = Bind<TLabel>("Label1");
    Label2 = Bind<TLabel>("Label2");
    BOK = Bind<TButton>("BOK");
    BCancel = Bind<TButton>("BCancel");
    SetBorderStyle(bsDialog);
    SetBorderIcons(biSystemMenu);
    // Owned by nothing, so the class library centres it on the main window.
    SetPosition(poMainFormCenter);
    Label1->SetWordWrap(true);
    Label2->SetWordWrap(true);
    BOK->ModalResult = mrOk;
    BCancel->ModalResult = mrCancel;
}

int QueryTokenInsert(UnicodeString text) {
    auto form = std::make_unique<TF_TokenInfo>(nullptr);
    form->Label1->SetCaption(text);
    return form->ShowModal() == mrOk ? 1 : 2;
}
