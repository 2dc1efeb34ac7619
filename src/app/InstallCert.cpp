// The certificate installation's preamble. Russian literals of this file are UTF-8 and become code
// page 1251 through Cp1251.
#include "app/InstallCert.h"

#include "app/PinInput.h"
#include "common/Encoding.h"
#include "common/WinEnv.h"

namespace {

constexpr std::size_t kMaxPinLength = 10;

}  // namespace

TInstallCertResult TInstallCertWorkflow::Run(const TInstallCertFn& install) {
    TInstallCertResult result;
    std::string pin = DefaultUserPIN();
    result.step = Steps(install, &pin, &result.message);
    WipeString(pin);
    return result;
}

TInstallCertStep TInstallCertWorkflow::Steps(const TInstallCertFn& install, std::string* pin, std::string* message) {
    TEventSink& events = *context_.events;
    auto stop = [&](TInstallCertStep step, std::string text) {
        *message = std::move(text);
        events.Report(*message);
        return step;
    };
    if (GetTarvoDir().empty()) return stop(TInstallCertStep::NoWinDir, Cp1251("Не удается получить переменную окружения WinDir"));
    if (context_.prompts->InsertToken(Cp1251("Вставьте e-Token и нажмите OK\r\n\r\nВнимание! Извлеките все остальные "
                                               "е-Token из USB портов компьютера.")) != 1) {
        events.Report(Cp1251("Действие отменено"));
        return TInstallCertStep::TokenCancelled;
    }
    std::string err;
    if (context_.prompts->Pin(Cp1251("Если пин код стандартный нажмите ОК."), "", pin, &err) != 0) {
        events.Report(err);
        return TInstallCertStep::PinCancelled;
    }
    if (pin->size() > kMaxPinLength)
        return stop(TInstallCertStep::PinTooLong,
                    Cp1251("Длина PIN кода больше 10 символов. Измените в панели управления CryptoPro."));
    std::unique_ptr<TAllHTTP> client = context_.clients();
    if (client->Connect(context_.host, 0) != 0) return stop(TInstallCertStep::NotConnected, client->GetLastErrorText());
    if (install(client.get(), context_.host, context_.info, *pin, &err) != 0) {
        *message = err;
        return TInstallCertStep::InstallFailed;
    }
    return TInstallCertStep::Done;
}
