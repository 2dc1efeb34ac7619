// The PIN prompt. Russian texts are UTF-8 here, turned into code page 1251 by Cp1251.
#include "app/PinInput.h"

#include <memory>

#include "common/Encoding.h"
#include "pki/Func_csp.h"
#include "platform/kernel/settings.h"
#include "ui_TF_PIN.h"

// Returns the installation setting token.factory_pin.aks as it stands; the F1 and F2 keys of
// TF_PIN compare the field with it or fill the field with it, and the copy is wiped after use.
std::string DefaultUserPIN() { return platform::Setting("token.factory_pin.aks"); }

TF_PIN::TF_PIN(TComponent* owner) : TForm(owner, Designer<Ui::TF_PIN>()) {
    Label1 = Bind<TLabel>("Label1");
    L_container_name = Bind<TLabel>("L_container_name");
    E_PIN = Bind<TEdit>("E_PIN");
    Button1 = Bind<TButton>("Button1");
    Button2 = Bind<TButton>("Button2");
    L_Layout = Bind<TLabel>("L_Layout");
    tmr1 = new TTimer(this);
    // The timer ticks each second, but only while ShowPinForm has it enabled, so the layout label
    // tracks the keyboard only while the form is shown.
    tmr1->SetInterval(1000);
    tmr1->SetEnabled(false);

    SetBorderStyle(bsSingle);
    SetBorderIcons(0);
    SetPosition(poScreenCenter);
    E_PIN->SetPasswordChar('*');
    // Button2 closes the modal form as cancelled without a handler, while Button1 has to pass the
    // length check.
    Button2->ModalResult = mrCancel;

    Button1->OnClick = [this](TObject* sender) { Button1Click(sender); };
    E_PIN->OnKeyDown = [this](TObject* sender, WORD& key, TShiftState shift) { E_PINKeyDown(sender, key, shift); };
    tmr1->OnTimer = [this](TObject* sender) { tmr1Timer(sender); };
}

void TF_PIN::Button1Click(TObject*) {
    // The PIN needs at least 4 characters, counted on the wide caption: 3 characters show the
    // warning and keep the form open, 4 close it with mrOk.
    if (E_PIN->CaptionW().size() > 3) {
        SetModalResult(mrOk);
        return;
    }
    MessageBoxA(Handle(), Cp1251("ПИН код не может быть меньше 4 символов!").c_str(), Cp1251("Внимание!").c_str(),
                MB_ICONINFORMATION);
}

void TF_PIN::E_PINKeyDown(TObject* sender, WORD& key, TShiftState) {
    switch (key) {
    case VK_RETURN:
        key = 0;
        Button1Click(sender);
        break;
    // F1 types the factory PIN and submits it through the same length check as Button1.
    case VK_F1: {
        key = 0;
        std::string factory = DefaultUserPIN();
        E_PIN->SetText(factory);
        WipeString(factory);
        Button1Click(sender);
        break;
    }
    case VK_F2: {
        key = 0;
        std::string factory = DefaultUserPIN();
        std::string typed = E_PIN->Text();
        // F2 accepts only the factory PIN already typed, and closes with mrOk without the length
        // check; any other text leaves the form open with nothing said.
        bool isFactory = typed == factory;
        WipeString(factory);
        WipeString(typed);
        if (isFactory) {
            E_PIN->Wipe();
            SetModalResult(mrOk);
        }
        break;
    }
    default: break;
    }
}

void TF_PIN::tmr1Timer(TObject*) {
    // The low word of the keyboard layout handle is its language id; the three-letter abbreviation
    // the locale gives is cut to its first two letters, so "RUS" shows as "RU".
    LANGID language = static_cast<LANGID>(reinterpret_cast<ULONG_PTR>(GetKeyboardLayout(0)) & 0xFFFF);
    char name[512] = {};
    // On failure the label keeps its last caption.
    if (GetLocaleInfoA(language, LOCALE_SABBREVLANGNAME, name, sizeof name) == 0) return;
    L_Layout->SetCaption(std::string(name, 2));
}

namespace {

// Shows the form modally, hands the field's text back through pin and wipes the field. mrOk or not.
int ShowPinForm(TF_PIN& form, std::string* pin) {
    form.E_PIN->Clear();
    // The field is cleared first so a form shown again starts empty when no PIN is given.
    if (pin) form.E_PIN->SetText(*pin);
    form.tmr1->SetEnabled(true);
    // The form is made topmost without moving, sizing or activating it, so the prompt is not
    // hidden behind other windows.
    SetWindowPos(form.Handle(), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE);
    SetFocus(form.Handle());
    int result = form.ShowModal();
    form.tmr1->SetEnabled(false);
    if (pin) {
        // The caller's old PIN is wiped before it is overwritten by the field's text, on OK and on
        // cancel alike.
        WipeString(*pin);
        *pin = form.E_PIN->Text();
    }
    form.E_PIN->Wipe();
    return result;
}

int Cancelled(std::string* err) {
    if (err) *err = Cp1251("Операция отменена пользователем");
    return 2;
}

}  // namespace

int InputPIN(AnsiString line, AnsiString prompt, std::string* pin, std::string* err) {
    auto form = std::make_unique<TF_PIN>(nullptr);
    form->L_container_name->SetCaption(line);
    if (!prompt.empty()) form->Label1->SetCaption(prompt);
    if (ShowPinForm(*form, pin) == mrOk) return 0;
    return Cancelled(err);
}

int InputAndCheckPIN(const char* containerName, HCRYPTPROV provider, DWORD keySpec, std::string* pin,
                     std::string* err) {
    auto form = std::make_unique<TF_PIN>(nullptr);
    form->SetPosition(poScreenCenter);
    form->L_container_name->SetCaption(containerName ? containerName : "");
    // Works on a copy so the caller's pin is replaced only once the form has closed, and typed is
    // wiped on every path before return.
    std::string typed = pin ? *pin : std::string();
    int shown = ShowPinForm(*form, &typed);
    if (pin) {
        WipeString(*pin);
        *pin = typed;
    }
    int result = 0;
    if (shown != mrOk) {
        result = Cancelled(err);
    } else if (provider) {
        // An empty PIN leaves the provider with the one it holds.
        if (!typed.empty()) SetPIN(provider, keySpec, typed.c_str());
        // Without a provider result stays 0 after OK; with one, the check's result is returned as
        // it is.
        result = CheckPIN(provider, keySpec, err);
    }
    WipeString(typed);
    return result;
}
