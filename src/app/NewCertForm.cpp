// The new-certificate wizard: the click frame of "Далее", the registration pages and the page moves.
// Russian literals of this file are UTF-8 and become code page 1251 through Cp1251.
#include "app/NewCertForm.h"

#include <exception>

#include "app/BusyScope.h"
#include "app/PinInput.h"
#include "common/Encoding.h"
#include "ui_TF_NewCert.h"

namespace {

// VLE1's rows by what they hold; row 0 is the title row.
constexpr int kRowCN = 1, kRowE = 2, kRowO = 3, kRowOU = 4, kRowT = 5, kRowL = 6, kRowS = 7, kRowUN = 9;

// The wait panel and the hourglass for the length of a token step, however it ends.
class TWaitPanel {
public:
    explicit TWaitPanel(TPanel* panel) : panel_(panel), cursor_(Screen->Cursor()) {
        panel_->Show();
        panel_->Repaint();
        Screen->SetCursor(crHourGlass);
    }
    ~TWaitPanel() {
        panel_->Hide();
        Screen->SetCursor(cursor_);
    }
    TWaitPanel(const TWaitPanel&) = delete;
    TWaitPanel& operator=(const TWaitPanel&) = delete;

private:
    TPanel* panel_;
    TCursor cursor_;
};

std::string WithoutBlanks(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != ' ') out += c;
    return out;
}

}  // namespace

TF_NewCert::TF_NewCert(TComponent* owner) : TForm(owner, Designer<Ui::TF_NewCert>()) {
    B_Prior = Bind<TButton>("B_Prior");
    B_Next = Bind<TButton>("B_Next");
    B_Cancel = Bind<TButton>("B_Cancel");
    PanelButtons = Bind<TPanel>("PanelButtons");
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
    ADODataSetXML = new TADODataSet(this);
    ADODataSetXML->SetName("ADODataSetXML");

    SetPosition(poDesktopCenter);
    B_Cancel->ModalResult = mrCancel;
    Notebook1->SetPageIndex(kFirst);
    E_PIN->Hide();
    pnlWait->Hide();

    OnShow = [this](TObject* sender) { FormShow(sender); };
    OnClose = [this](TObject* sender, TCloseAction& action) { FormClose(sender, action); };
    B_Next->OnClick = [this](TObject* sender) { B_NextClick(sender); };
    B_Prior->OnClick = [this](TObject* sender) { B_PriorClick(sender); };
    CB_User->OnChange = [this](TObject* sender) { CB_UserChange(sender); };
    CB_AlRight->OnClick = [this](TObject* sender) { CB_AlRightClick(sender); };
    RG_PIN->OnClick = [this](TObject* sender) { RG_PINClick(sender); };
    E_PIN->OnChange = [this](TObject* sender) { E_PINChange(sender); };
    SetContext(std::string(), nullptr);
}

TF_NewCert::~TF_NewCert() { Forget(); }

void TF_NewCert::Forget() {
    E_PIN->Wipe();
    WipeString(data_.pin);
    data_.containerName.clear();
}

void TF_NewCert::SetContext(const TWorkflowContext& context) { context_ = context; }

void TF_NewCert::SetContext(std::string host, _TARVO_INFO* info) {
    windowPrompts_ = std::make_unique<TWindowPrompts>(Handle());
    caEvents_ = std::make_unique<TCaEventSink>(host, info);
    SetContext(TWorkflowContext{std::move(host), info, CaClients(), windowPrompts_.get(), caEvents_.get()});
}

void TF_NewCert::Report(const std::string& text) {
    if (context_.events) context_.events->Report(text);
}

void TF_NewCert::Bold(TLabel* normal, TLabel* bold) {
    if (normal) normal->SetFontStyle(0);
    if (bold) bold->SetFontStyle(fsBold);
}

void TF_NewCert::FormShow(TObject*) {
    Notebook1->SetPageIndex(kFirst);
    Label_FIO->SetCaption(context_.info ? context_.info->FIO : std::string());
    B_Next->SetEnabled(true);
    FocusPage();
}

// Where a keyboard user goes on after a page step: the page's first field, else "Далее", else
// "Завершить" once the request is sent. Never "Отмена": a second Enter there would leave the wizard.
void TF_NewCert::FocusPage() {
    if (Notebook1->PageIndex() == kEnterPin && E_PIN->Visible() && E_PIN->Enabled()) {
        E_PIN->SetFocus();
        return;
    }
    if (Notebook1->SelectFirst()) return;
    if (B_Next->Enabled())
        B_Next->SetFocus();
    else if (B_Cancel->ModalResult == mrOk)
        B_Cancel->SetFocus();
    else if (B_Prior->Enabled())
        B_Prior->SetFocus();
}

void TF_NewCert::FormClose(TObject*, TCloseAction& action) {
    // After a send the run is over whatever closes the form: the title bar's close gives Cancel, not the
    // OK of "Завершить", and must not ask or be taken for a cancelled issue.
    if (B_Cancel->ModalResult != mrOk && !data_.requestSent && context_.prompts &&
        context_.prompts->Message(Cp1251("Вы уверены, что хотите выйти?"), Cp1251("Комплектация"),
                                  MB_YESNO | MB_ICONWARNING) == IDNO) {
        action = caNone;
        return;
    }
    // The issue workflow owns the form and deletes it; closing only hides it.
    action = caHide;
    Forget();
}

void TF_NewCert::B_NextClick(TObject*) {
    TClick click;
    {
        // A slow CA shows as the main window's waits do; a click on the buttons meanwhile is dropped.
        TBusyScope busy({PanelButtons});
        RunClick(click);
    }
    FocusPage();
    if (click.err.empty()) return;
    Report(click.err);
    if (context_.prompts) context_.prompts->Message(click.err, Application ? Application->Title() : "", MB_OK);
}

void TF_NewCert::RunClick(TClick& click) {
    std::unique_ptr<TAllHTTP> client = ConnectClient(context_, &click.err);
    if (!client) return;
    click.client = client.get();
    B_Next->SetEnabled(false);
    try {
        RunPageStep(click);
        if (click.advance) Notebook1->SetPageIndex(Notebook1->PageIndex() + 1);
        B_Prior->SetEnabled(click.prior);
        B_Next->SetEnabled(click.next);
    } catch (const std::exception& error) {
        click.err += Cp1251(" Exception: ") + Cp1251(error.what());
        // On the data pages a failed step (a registration without a field) would leave no way on but
        // "Отмена"; from the PIN page on the user goes back to correct the data instead.
        if (Notebook1->PageIndex() < kEnterPin) B_Next->SetEnabled(true);
    }
}

void TF_NewCert::RunPageStep(TClick& click) {
    switch (Notebook1->PageIndex()) {
        case kFirst: ChooseRegistration(click); break;
        case kChooseUser: ShowRegistration(click); break;
        case kCheckData: ConfirmData(click); break;
        case kEnterPin: MakeRequest(click, TKeyAttempt::ByUser); break;
        case kSendRequest: SendRequest(click); break;
        default: break;
    }
}

void TF_NewCert::ChooseRegistration(TClick& click) {
    const _TARVO_INFO empty;
    click.next = true;
    std::vector<std::string> names;
    const TRegistrationStep step = LoadRegistrations(context_.info ? *context_.info : empty, click.client,
                                                     context_.events, ADODataSetXML, &names, &click.err);
    if (step == TRegistrationStep::PostFailed || step == TRegistrationStep::NotRead) return;
    CB_User->ClearItems();
    for (const std::string& name : names) CB_User->AddItem(name);
    if (step != TRegistrationStep::Loaded) return;
    if (CB_User->ItemCount() == 1) {
        // One registration needs no choice: its page is passed in the same click, as if the user had
        // pressed "Далее" there; what the loading said is no error of that page.
        CB_User->SetItemIndex(0);
        Notebook1->SetPageIndex(kChooseUser);
        click.err.clear();
        ShowRegistration(click);
        return;
    }
    click.advance = true;
    Bold(Label_1, Label_2);
    click.prior = true;
    click.next = false;
}

void TF_NewCert::ShowRegistration(TClick& click) {
    ADODataSetXML->SetRecNo(CB_User->ItemIndex() + 1);
    E_P_V->SetText(ADODataSetXML->FieldByName("P_V").AsString());
    E_P_VD->SetText(ADODataSetXML->FieldByName("P_V_D").AsString());
    const struct {
        int row;
        const char* field;
    } values[] = {{kRowCN, "CN"}, {kRowE, "E"}, {kRowO, "O"}, {kRowOU, "OU"}, {kRowT, "T"}, {kRowL, "L"}, {kRowS, "S"}};
    for (const auto& value : values) VLE1->SetCell(1, value.row, ADODataSetXML->FieldByName(value.field).AsString());
    const int id = context_.info ? context_.info->ID : 0;
    VLE1->SetCell(1, kRowUN, id == 0 ? std::string() : std::to_string(id));

    // A number without series leaves the series empty: one kept from another registration shown before
    // would be sent with this one's number.
    const std::string digits = WithoutBlanks(ADODataSetXML->FieldByName("P_SN").AsString());
    E_P_SN->SetText(std::string());
    if (digits.size() == 6) {
        E_P_N->SetText(digits);
    } else {
        E_P_SN->SetText(digits.substr(0, 4));
        E_P_N->SetText(digits.size() > 4 ? digits.substr(4, 6) : std::string());
    }
    // The data shown are new: they want a confirmation of their own.
    CB_AlRight->SetChecked(false);

    Bold(Label_1, nullptr);
    Bold(Label_2, Label_3);
    click.advance = true;
    click.prior = true;
    click.next = false;
}

void TF_NewCert::ConfirmData(TClick& click) {
    // "Далее" follows the confirmation; a click without it (by code) goes no further either.
    if (!CB_AlRight->Checked()) {
        click.prior = true;
        return;
    }
    Bold(Label_3, Label_4);
    click.advance = true;
    click.prior = true;
    RG_PIN->SetItemIndex(0);
    Notebook1->SetPageIndex(kEnterPin);
    B_Next->SetEnabled(false);
    MakeRequest(click, TKeyAttempt::Automatic);
}

void TF_NewCert::ReadPages() {
    for (int row = 1; row < static_cast<int>(data_.rows.size()); ++row) data_.rows[static_cast<std::size_t>(row)] = VLE1->Cell(1, row);
    ADODataSetXML->SetRecNo(CB_User->ItemIndex() + 1);
    data_.registrationN = ADODataSetXML->FieldByName("N").AsString();
    data_.passportSeries = E_P_SN->Text();
    data_.passportNumber = E_P_N->Text();
    data_.passportIssuer = E_P_V->Text();
    data_.passportDate = E_P_VD->Text();
    data_.pinKind = RG_PIN->ItemIndex() == 1 ? TPinKind::Changed : TPinKind::Factory;
    WipeString(data_.pin);
    data_.pin = E_PIN->Text();
    data_.useStandardReader = CB_UseAkfs->Checked();
    data_.host = context_.host;
    data_.info = context_.info;
}

void TF_NewCert::Apply(TClick& click, const TPageButtons& buttons) {
    click.advance = buttons.advance;
    click.prior = buttons.prior;
    click.next = buttons.next;
}

void TF_NewCert::MakeRequest(TClick& click, TKeyAttempt attempt) {
    ReadPages();
    TKeyStep step;
    {
        TWaitPanel wait(pnlWait);
        step = MakeCertRequest(&data_, attempt, click.client, context_.prompts, context_.events, &click.err);
    }
    Apply(click, ButtonsAfter(step));
    if (step == TKeyStep::RequestMade) Bold(Label_4, Label_5);
    // After a refused PIN nothing is tried on its own: the user types the changed PIN.
    if (step == TKeyStep::PinNeeded) RG_PIN->SetItemIndex(1);
}

void TF_NewCert::SendRequest(TClick& click) {
    ReadPages();
    const TSendStep step = SendCertRequest(&data_, click.client, context_.events, &click.err);
    Apply(click, ButtonsAfter(step));
    if (step != TSendStep::Sent) return;
    Bold(Label_5, Label_6);
    B_Cancel->SetCaption(Cp1251("Завершить"));
    B_Cancel->ModalResult = mrOk;
    // Enter on the last page ends the wizard, as "Далее" did on the pages before.
    B_Next->SetDefault(false);
    B_Cancel->SetDefault(true);
}

void TF_NewCert::B_PriorClick(TObject*) {
    const int page = Notebook1->PageIndex();
    bool prior = true;
    switch (page) {
        case kChooseUser: prior = false; break;
        case kCheckData: Bold(Label_3, Label_2); break;
        case kEnterPin:
            CB_AlRight->SetChecked(false);
            Bold(Label_4, Label_3);
            break;
        case kSendRequest: Bold(Label_5, Label_4); break;
        default: prior = false; break;
    }
    if (page >= kChooseUser && page <= kSendRequest) Notebook1->SetPageIndex(page - 1);
    B_Prior->SetEnabled(prior);
    // Back on the data page "Далее" waits for the confirmation again.
    B_Next->SetEnabled(page == kEnterPin ? CB_AlRight->Checked() : true);
    FocusPage();
}

void TF_NewCert::CB_UserChange(TObject*) { B_Next->SetEnabled(CB_User->ItemIndex() >= 0); }

void TF_NewCert::CB_AlRightClick(TObject*) { B_Next->SetEnabled(CB_AlRight->Checked()); }

void TF_NewCert::RG_PINClick(TObject*) { E_PIN->SetVisible(RG_PIN->ItemIndex() == 1); }

void TF_NewCert::E_PINChange(TObject*) { B_Next->SetEnabled(!E_PIN->Text().empty()); }
