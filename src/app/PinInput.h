// The PIN prompt: TF_PIN and the operations that ask for a PIN with it.
#pragma once

#include <string>

#include "common/Secret.h"  // WipeString, for the PINs handed back here
#include "platform/ui.h"
#include "platform/win32.h"

class TF_PIN : public TForm {
public:
    explicit TF_PIN(TComponent* owner);

    TLabel* Label1;
    TLabel* L_container_name;
    TEdit* E_PIN;
    TButton* Button1;
    TButton* Button2;
    TLabel* L_Layout;
    TTimer* tmr1;

    void Button1Click(TObject* sender);
    void E_PINKeyDown(TObject* sender, WORD& key, TShiftState shift);
    void tmr1Timer(TObject* sender);
};

// The tokens' factory-default user PIN, an installation setting.
std::string DefaultUserPIN();

// Asks for a PIN. line goes under the prompt; an empty prompt keeps the form's own. When pin is given it
// pre-fills the field and receives the field's final text on OK and on cancel alike. 0 for OK; 2 for
// cancel with err = "Операция отменена пользователем".
int InputPIN(AnsiString line, AnsiString prompt, std::string* pin, std::string* err);

// Asks for a PIN for the named container and, with a provider, hands it over and checks it. 2 for
// cancel with err = "Операция отменена пользователем"; 0 for OK without a provider; otherwise the
// result of the PIN check (0 right, 3 wrong, 1000 no right to test, 1 no test hash).
int InputAndCheckPIN(const char* containerName, HCRYPTPROV provider, DWORD keySpec, std::string* pin,
                     std::string* err);

