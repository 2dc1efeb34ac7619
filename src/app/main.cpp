// The program's entry point: the application object, its forms and the message loop.
#include <exception>

#include "app/FRBrowser.h"
#include "app/MainForm.h"
#include "app/NewCertForm.h"
#include "app/PinInput.h"
#include "app/ProviderPinPrompt.h"
#include "app/eTokenQuery.h"
#include "common/ProgramFacts.h"
#include "platform/kernel.h"
#include "platform/ui.h"

TMainForm* MainForm = nullptr;
TF_PIN* F_PIN = nullptr;
TFRBrowser* FRBrowser = nullptr;
TF_NewCert* F_NewCert = nullptr;
TF_TokenInfo* F_TokenInfo = nullptr;

namespace {

// Every prompt of the program shows through Qt.
void InstallPrompts() {
    platform::ui::InstallQtMessageBox();
    InstallProviderPinPrompt();
    platform::ui::InstallQtInternetDialogs();
    platform::ui::InstallQtRootConsent();
}

}  // namespace

int main() {
    // Before anything holds a PIN or a key: a crash must not leave them in a core file.
    if (!platform::TurnOffCoreDumps()) OutputDebugStringA("main: core dumps could not be turned off");
    RegisterProgramFacts();
    // The forms and the Qt application live as long as main: they go when it returns.
    TApplication application;
    try {
        Application->Initialize();
        InstallPrompts();
        Application->SetMainFormOnTaskBar(true);
        Application->CreateForm(MainForm);
        Application->CreateForm(F_PIN);
        Application->CreateForm(FRBrowser);
        Application->CreateForm(F_NewCert);
        Application->CreateForm(F_TokenInfo);
        Application->Run();
    } catch (...) {
        Application->HandleException();
    }
    return 0;
}
