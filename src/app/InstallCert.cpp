// The certificate installation: its preamble and the installation itself. Russian literals of this
// file are UTF-8 and become code page 1251 through Cp1251.
#include "app/InstallCert.h"

#include <cstring>

#include "app/CertFromSite.h"
#include "app/IssueCert.h"
#include "app/PinInput.h"
#include "app/Republish.h"
#include "app/TestSign.h"
#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/LocalFree.h"
#include "common/Secret.h"
#include "common/SystemFolders.h"
#include "pki/Cachain.h"
#include "pki/CertHolders.h"
#include "pki/Cryptoapi.h"
#include "pki/Func_csp.h"

namespace {

constexpr std::size_t kMaxPinLength = 10;
constexpr char kCaption[] = "Mivrel";

std::string RefusedPinText() {
    return FormatErrorMessage(Cp1251("NewCertToTokenFromSite. Введен неверный PIN-код PP_KEYEXCHANGE_PIN"));
}

// Hands a non-empty PIN to the open container (the container's PIN serves both key kinds); false when
// the token refused it.
bool GivePin(HCRYPTPROV provider, const char* pin) {
    if (!*pin) return true;
    return CryptSetProvParam(provider, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(pin), 0) != FALSE;
}

// Whether the open container lies on the token of that serial.
bool OnToken(HCRYPTPROV provider, const std::string& serial) {
    std::string own, type, reader, ignored;
    return GetETokenSerial(provider, &own, &type, &reader, &ignored) == 0 && own == serial;
}

// The PIN tried once, on the first container of the token whose serial was read that opens, before
// anything is written: each refusal spends one of the token's tries, and the installation would
// otherwise offer it to every container; another token put in meanwhile is not asked. True when the
// token took it or none of its containers could try it (the installation then finds out itself); an
// empty PIN leaves the asking to the provider.
bool TokenTakesPin(const std::string& serial, const char* pin, std::string* err) {
    if (!*pin) return true;
    for (int type : {PROV_GOST_2001_DH, PROV_GOST_2012_256, PROV_GOST_2012_512}) {
        CONTLIST list;
        std::string ignored;
        if (!EnumKeyContainers(type, &list, false, &ignored)) continue;
        for (const ContListItem& item : list) {
            bool smartCard = false;
            GetReaderFromFQCN(item.ContainerName, &smartCard);
            CProvHolder provider;
            DWORD keyKind = 0;
            if (!smartCard ||
                !CryptAcquireContextA(provider.out(), item.ContainerName.c_str(), nullptr,
                                      static_cast<DWORD>(item.ProvType), CRYPT_SILENT) ||
                !OnToken(provider.get(), serial) || GetKeySpec(provider.get(), &keyKind, &ignored) != 0)
                continue;
            if (!GivePin(provider.get(), pin)) {
                *err = RefusedPinText();
                return false;
            }
            return CheckPIN(provider.get(), keyKind, err) != 3;
        }
    }
    return true;
}

// One installation: what it holds while it runs, released however it ends. client is connected to
// context.host and stays the caller's.
class TInstallation {
public:
    TInstallation(TAllHTTP* client, const TWorkflowContext& context, TEventSinkAt eventsAt, const std::string& pin)
        : client_(client), context_(context), host_(context.host), info_(context.info), eventsAt_(std::move(eventsAt)) {
        // At most kMaxPinLength characters, up to the first NUL, as the token's calls read it.
        pin_.text.assign(pin, 0, kMaxPinLength);
        pin_.text.resize(std::strlen(pin_.text.c_str()));
    }
    TInstallation(const TInstallation&) = delete;
    TInstallation& operator=(const TInstallation&) = delete;

    TWorkflowResult<TInstallCertCode> Run() {
        TWorkflowResult<TInstallCertCode> result;
        result.step = Steps(&result.error);
        if (!result.Ok()) Report(result.error);
        return result;
    }

private:
    void Report(const std::string& text) { context_.events->Report(text); }
    void Message(const char* text) { context_.prompts->Message(Cp1251(text), kCaption, MB_OK | MB_ICONINFORMATION); }
    TInstallCertCode Steps(std::string* err);
    TInstallCertCode Download(const std::string& serial, std::string* err);
    TInstallCertCode OpenKey(std::string* err);

    TAllHTTP* client_;
    const TWorkflowContext& context_;
    std::string host_;
    _TARVO_INFO* info_;
    TEventSinkAt eventsAt_;
    TSecretString pin_;
    TLocalFree<char> certificate_;
    int count_ = 0;
    CertHolder installed_;
    CProvHolder key_;
};

TInstallCertCode TInstallation::Download(const std::string& serial, std::string* err) {
    bool issued = false;
    if (IsCertIssued(client_, serial.c_str(), &issued, err) != TIsCertIssuedCode::Answered)
        return TInstallCertCode::NotDownloaded;
    err->clear();
    if (!issued) {
        *err = Cp1251("Сертификат для пользователя еще не выпущен.");
        return TInstallCertCode::NotIssued;
    }
    // The first letter is a Latin C, as the CA's operators know the text.
    Report(Cp1251("Cертификат готов для установки"));
    if (!TokenTakesPin(serial, pin_.text.c_str(), err)) return TInstallCertCode::PinRefused;
    char* bytes = nullptr;
    PCCERT_CONTEXT installed = nullptr;
    TWorkflowResult<TCertFromSiteCode> downloaded =
        DownloadCertificate(context_, serial, pin_.text.c_str(), &bytes, &count_, &installed);
    certificate_.Reset(bytes);
    installed_.reset(installed);
    *err = downloaded.error;
    if (!downloaded.Ok()) return TInstallCertCode::NotDownloaded;
    if (count_ == 0 || !installed_) {
        *err += " cbData = 0. || pc_My = NULL";
        return TInstallCertCode::NoCertificate;
    }
    return TInstallCertCode::Ok;
}

TInstallCertCode TInstallation::OpenKey(std::string* err) {
    DWORD keyKind = 0;
    BOOL callerFrees = FALSE;
    if (!CryptAcquireCertificatePrivateKey(installed_.get(), 0, nullptr, key_.out(), &keyKind, &callerFrees)) {
        if (GetLastError() == static_cast<DWORD>(SCARD_W_CANCELLED_BY_USER))
            *err = Cp1251("InstallCert. Не удается получить доступ к закрытому ключу сертификата. Операция отменена "
                          "пользователем.");
        else
            *err = FormatErrorMessage(Cp1251("NewCertToTokenFromSite. Не удается получить доступ к закрытому ключу "
                                             "сертификата. CryptAcquireCertificatePrivateKey filed."));
        return TInstallCertCode::NoKeyAccess;
    }
    Report(Cp1251("Получен доступ к закрытому ключу сертификата"));
    if (GivePin(key_.get(), pin_.text.c_str())) return TInstallCertCode::Ok;
    *err = RefusedPinText();
    return TInstallCertCode::PinRefused;
}

TInstallCertCode TInstallation::Steps(std::string* err) {
    const std::string chainHost = TIssueCertWorkflow::ChainHost(host_);
    eventsAt_(chainHost)->Report(Cp1251("Установка цепочки"));
    if (InstallCAChain(chainHost, err) != TInstallChainResult::Ok) return TInstallCertCode::NotDownloaded;
    Report(Cp1251("Начало установки сертификата"));

    std::string serial, type;
    if (!GetTokenSerial(nullptr, &serial, &type, err) || serial.empty()) return TInstallCertCode::NoSerial;
    Report(Cp1251("Серийный номер Token:") + serial);
    TInstallCertCode code = Download(serial, err);
    if (code != TInstallCertCode::Ok) return code;

    Report(Cp1251("Сертификат установлен"));
    Message("Сертификат установлен. Нажмите ОК для тестирования.");
    code = OpenKey(err);
    if (code != TInstallCertCode::Ok) return code;
    // An empty PIN leaves the asking to the provider, as everywhere in the installation.
    if (MakeTest(client_, serial.c_str(), host_.c_str(), info_, pin_.OrNull(), installed_.get(), false, err,
                 context_.events) != 0)
        return TInstallCertCode::TestFailed;
    std::string factory = DefaultUserPIN();
    const bool factoryPin = !factory.empty() && factory == pin_.text;
    WipeString(factory);
    if (factoryPin) {
        // Its codes are the installation's own (the flag's refusal among them).
        const int replaced = ReplaceFactoryPIN(client_, host_.c_str(), info_, installed_.get(), pin_.text.c_str(),
                                               serial.c_str(), err, context_.prompts, context_.events);
        if (replaced != 0) return static_cast<TInstallCertCode>(replaced);
    }
    if (!RepublishClearAll(serial)) {
        *err = Cp1251("Сертификат успешно установлен. Однако не удалось удалить конфигурационные файлы.\r\nСвяжитесь с "
                      "Удостоверяющим Центром.");
        return TInstallCertCode::StateNotCleared;
    }
    Message("Тестирование работы ЭЦП на компьютере проведено успешно. Система готова к работе.");
    return TInstallCertCode::Ok;
}

}  // namespace

int InstallCert(TAllHTTP* client, const char* host, _TARVO_INFO* loginInfo, const TSecretString& pin,
                std::string* err, TPrompts* prompts, TEventSink* events) {
    TEntryParts parts(host ? host : "", loginInfo, prompts, events);
    const TWorkflowContext context{host ? host : "", loginInfo, CaClients(), &parts.Prompts(), &parts.Events()};
    TWorkflowResult<TInstallCertCode> result = TInstallation(client, context, CaEventsAt(loginInfo), pin.text).Run();
    if (err) *err = result.error;
    return static_cast<int>(result.step);
}

TInstallCertResult TInstallCertWorkflow::Run(const TInstallCertFn& install) {
    TInstallCertResult result;
    TSecretString pin(DefaultUserPIN());
    result.step = Steps(install, &pin, &result.error);
    return result;
}

TInstallCertStep TInstallCertWorkflow::Steps(const TInstallCertFn& install, TSecretString* pin, std::string* message) {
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
    if (context_.prompts->Pin(Cp1251("Если пин код стандартный нажмите ОК."), "", &pin->text, &err) != 0) {
        events.Report(err);
        return TInstallCertStep::PinCancelled;
    }
    if (pin->text.size() > kMaxPinLength)
        return stop(TInstallCertStep::PinTooLong,
                    Cp1251("Длина PIN кода больше 10 символов. Измените в панели управления CryptoPro."));
    std::string why;
    std::unique_ptr<TAllHTTP> client = ConnectClient(context_, &why);
    if (!client) return stop(TInstallCertStep::NotConnected, why);
    if (install(client.get(), context_.host, context_.info, *pin, &err) != 0) {
        *message = err;
        return TInstallCertStep::InstallFailed;
    }
    return TInstallCertStep::Done;
}
