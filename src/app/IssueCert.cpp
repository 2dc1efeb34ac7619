// The issue workflow. Russian literals of this file are UTF-8 and become code page 1251 through Cp1251.
#include "app/IssueCert.h"

#include "app/Checksoft.h"
#include "app/NewCertForm.h"
#include "common/Encoding.h"
#include "http/CaClient.h"
#include "pki/Cachain.h"
#include "platform/kernel/settings.h"

TIssueResult TIssueCertWorkflow::Run() {
    TIssueResult result;
    result.step = Steps(&result.error);
    if (!result.Ok()) Report(result.error);
    return result;
}

std::string TIssueCertWorkflow::ChainHost(const std::string& host) {
    return host == platform::Setting(kInternalCaSetting) ? host : platform::Setting(kCaPublicHostSetting);
}

TIssueStep TIssueCertWorkflow::Steps(std::string* err) {
    const _TARVO_INFO& info = *context_.info;
    if (!info.IsOmra && info.ORG_ID != kIssuingOrganisation) {
        *err = Cp1251("Выпуск нового сертификата через предусмотрен только для авторизованных пользователей "
                      "ОАО \"Омра\".");
        return TIssueStep::NotEntitled;
    }
    Report(Cp1251("Начало Выпуска сертификата"));
    std::unique_ptr<TAllHTTP> client = context_.clients();
    if (PingServer(client.get(), context_.host, err) != 0) return TIssueStep::NotReady;
    client.reset();

    const std::string chainHost = ChainHost(context_.host);
    eventsAt_(chainHost)->Report(Cp1251("Установка цепочки"));
    if (InstallCAChain(chainHost, err) != TInstallChainResult::Ok) return TIssueStep::ChainNotInstalled;

    Report(Cp1251("Начало тестирования CheckSoftHigh"));
    if (CheckSoft_v2(err) != 0) {
        // The first letter is a Latin C, as the CA's operators know the text.
        *err = Cp1251("Cистема не готова к работе с ЭЦП:\r\n") + *err;
        return TIssueStep::NotReady;
    }
    Report(Cp1251("Конец тестирования CheckSoftHigh"));

    if (!wizard_->Run(context_.host, context_.info)) {
        *err = Cp1251("Операция отменена пользователем.");
        return TIssueStep::NotReady;
    }
    Report(Cp1251("Завершение выпуска сертификата"));
    return TIssueStep::Sent;
}

bool TNewCertFormWizard::Run(const std::string& host, _TARVO_INFO* info) {
    // One owner: the form is deleted here, never on its own close.
    std::unique_ptr<TF_NewCert> form(new TF_NewCert(nullptr));
    form->SetContext(host, info);
    form->ShowModal();
    return form->RequestSent();
}
