// The provider's PIN request shown as TF_PIN.
// Russian literals of this file are UTF-8 and become code page 1251 through Cp1251.
#include "app/ProviderPinPrompt.h"

#include <memory>

#include "app/PinInput.h"
#include "common/DebugLog.h"
#include "common/Encoding.h"
#include "platform/crypt.h"

namespace {

std::optional<std::string> AskForProviderPin(const platform::PinPrompt& question, DWORD guiThread) {
    // The form is modal and must run on the thread that installed the handler; a request from any
    // other thread is answered as a cancel without showing it.
    if (GetCurrentThreadId() != guiThread) {
        DebugLog("InstallProviderPinPrompt. A PIN request off the GUI thread counts as cancelled");
        return std::nullopt;
    }
    std::string prompt = Cp1251("Введите PIN код для ключа подписи. Осталось попыток: ") +
                         std::to_string(question.retriesLeft);
    std::string pin;
    std::string err;
    // The container shows as a device path: reader R and container C give "\\.\R\C".
    int result = InputPIN("\\\\.\\" + question.reader + "\\" + question.container, prompt, &pin, &err);
    if (result == 0) return pin;
    // On cancel the text left in the field is wiped instead of being handed back.
    WipeString(pin);
    return std::nullopt;
}

}  // namespace

void InstallProviderPinPrompt() {
    // The id of the calling thread is captured here, so this must be called on the GUI thread.
    DWORD guiThread = GetCurrentThreadId();
    platform::SetPinPromptHandler(
        [guiThread](const platform::PinPrompt& question) { return AskForProviderPin(question, guiThread); });
}
