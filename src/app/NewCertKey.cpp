// The wizard's steps apart from its window: the user's registrations loaded from the CA, the key and
// the request on the token, the resume state of an interrupted issue, and the request posted to the CA.
// Russian literals are UTF-8 here and become code page 1251 through Cp1251.
#include "app/NewCertKey.h"

#include "app/PinInput.h"
#include "app/Republish.h"
#include "common/Base64.h"
#include "common/DebugLog.h"
#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/LocalFree.h"
#include "common/Secret.h"
#include "common/Text.h"
#include "common/Urlencode.h"
#include "http/Paths.h"
#include "http/ReplyText.h"
#include "http/Xmlwsado.h"
#include "pki/Cryptoapi.h"
#include "pki/Func_csp.h"
#include "pki/Func_scard.h"
#include "pki/Makerequest.h"
#include "platform/kernel.h"

namespace {

constexpr char kProvider80[] = "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";
constexpr DWORD kKeyProvType = PROV_GOST_2012_256;

// The codes with which a token refuses a PIN (the last try included).
bool IsPinRefusal(DWORD code) {
    return code == static_cast<DWORD>(SCARD_W_WRONG_CHV) || code == static_cast<DWORD>(SCARD_E_INVALID_CHV) ||
           code == static_cast<DWORD>(SCARD_W_CHV_BLOCKED);
}

// The row numbers of the values the resume record keeps.
constexpr std::size_t kRowCN = 1, kRowT = 5;

// The subject record from VLE1's rows, in the order the record validates them. Each row is first trimmed
// as the record trims its values (control characters and blanks, which code page 1251 and UTF-16 share),
// so that the rows hold the subject's values in the page's code page for whatever wants them so.
void FillSubject(TNewCertData* data) {
    struct Field {
        const char16_t* key;
        int row;
    };
    static constexpr Field kFields[] = {{u"O", 3}, {u"OU", 4}, {u"CN", 1}, {u"UN", 9},
                                        {u"T", 5}, {u"E", 2},  {u"L", 6},  {u"S", 7}};
    static const std::string kBlanks = [] {
        std::string blanks;
        for (char c = '\0'; c <= ' '; ++c) blanks += c;
        return blanks;
    }();
    data->subject.SetValue(u"C", u"RU");
    for (const Field& field : kFields) {
        std::string& row = data->rows[static_cast<std::size_t>(field.row)];
        TrimChars(row, kBlanks);
        data->subject.SetValue(field.key, StringToWString(row));
    }
}

// The key-usage list as CERT_ENHKEY_USAGE, pointing into the texts it holds.
class UsageList {
public:
    explicit UsageList(std::vector<std::string> oids) : oids_(std::move(oids)) {
        for (std::string& oid : oids_) pointers_.push_back(oid.data());
        usage_ = {static_cast<DWORD>(pointers_.size()), pointers_.data()};
    }
    UsageList(const UsageList&) = delete;
    UsageList& operator=(const UsageList&) = delete;
    const CERT_ENHKEY_USAGE* get() const { return &usage_; }

private:
    std::vector<std::string> oids_;
    std::vector<LPSTR> pointers_;
    CERT_ENHKEY_USAGE usage_{0, nullptr};
};

// Asks the CA whether the chosen registration may apply for a certificate.
TKeyStep AskCanRequest(const TNewCertData& data, TAllHTTP* client, std::string* err) {
    THttpForm form{{"N", EncodeUrl(data.registrationN)}};
    if (!PostInstallForm(client, "CanRequest.asp", &form, err)) return TKeyStep::CanRequestFailed;
    if (!client->ResponseStartsWith("OK", 2)) {
        *err = ReplyText(client);
        return TKeyStep::CanRequestRefused;
    }
    return TKeyStep::RequestMade;
}

// The reader with the card: its name, or "" with the search's failure reported to the CA at once and
// kept in *failure for the report at the end of the click.
std::string FindTokenReader(TEventSink* events, std::string* failure) {
    std::string reader, err;
    const LONG found = FindCardReader(&reader, &err);
    if (found == 0 && !reader.empty()) return reader;
    reader.clear();
    if (!err.empty()) events->Report(err);
    *failure = err;
    return reader;
}

// Removes a container that this click made when its request cannot be kept; the context goes first.
void DeleteContainer(CProvHolder* prov, const std::string& name) {
    if (prov->get()) CryptReleaseContext(prov->get(), 0);
    *prov->out() = 0;
    HCRYPTPROV none = 0;
    if (CryptAcquireContextA(&none, name.c_str(), kProvider80, kKeyProvType, CRYPT_DELETEKEYSET)) {
        DebugLog("MakeCertRequest. Container deleted: " + name);
    } else {
        DebugLog("MakeCertRequest. Container could not be deleted: " + name);
    }
}

// The key and the request in the form's container (or a new one) and what the form keeps of them.
TKeyStep MakeRequestOnToken(TNewCertData* data, const TSecretString& pin, const std::string& prefix, TEventSink* events,
                            std::string* err) {
    UsageList usage(KeyUsagesFor(data->subject));
    CProvHolder prov;
    ByteBlob request{0, nullptr};
    TLocalFree<char> nameHolder;
    char* name = data->containerName.empty()
                     ? nullptr
                     : LocalAllocCopy(data->containerName.data(), static_cast<int>(data->containerName.size()), 0);
    const bool fresh = name == nullptr;
    const bool made = CryptMakeCertReq(prov.out(), &data->subject, &request, usage.get(), pin.OrNull(), &name,
                                       prefix.empty() ? nullptr : prefix.c_str(), kProvider80, kKeyProvType,
                                       AT_KEYEXCHANGE, err);
    const DWORD code = GetLastError();
    nameHolder = name;
    TLocalFree<BYTE> requestHolder(request.pbData);
    if (!made) {
        data->pinRefused = IsPinRefusal(code);
        AppendErrorText(err, ErrorJoin::NewLine,
                        Cp1251("Не удается создать запрос на сертификат! Проверьте корректность введенных данных."));
        return TKeyStep::RequestNotMade;
    }
    data->pinRefused = false;
    events->Report(Cp1251("Запрос на сертификат создан"));
    if (fresh) data->containerName = name;
    err->clear();

    // A request that cannot be recorded is not kept: a container made for it would stay on the token
    // with no record that names it.
    auto drop = [&](TKeyStep step) {
        if (fresh) {
            DeleteContainer(&prov, data->containerName);
            data->containerName.clear();
        }
        return step;
    };
    TLocalFree<char> base64(base64_encode(request.pbData, request.cbData, true, err));
    if (!base64.Get()) return drop(TKeyStep::RequestNotEncoded);
    data->requestBase64 = base64.Get();
    std::string reader;
    if (GetETokenSerial(prov.get(), &data->tokenSerial, &data->tokenType, &reader, err) != 0) {
        AppendErrorText(err, ErrorJoin::NewLine, Cp1251("-Ошибка получения SN Token"));
        return drop(TKeyStep::SerialNotRead);
    }
    err->clear();
    if (!RepublishSaveRequest(data->tokenSerial, data->containerName, data->rows[kRowCN], data->rows[kRowT])) {
        *err = FormatErrorMessage("WriteRepublishValue failed for token " + data->tokenSerial + ".");
        return drop(TKeyStep::ResumeNotSaved);
    }
    return TKeyStep::RequestMade;
}

}  // namespace

TPageButtons ButtonsAfter(TKeyStep step) {
    return {step == TKeyStep::RequestMade, true, true};
}

TPageButtons ButtonsAfter(TSendStep step) {
    if (step == TSendStep::Sent) return {true, false, false};
    return {false, true, true};
}

std::vector<std::string> KeyUsagesFor(const CERT_PARAM& subject) {
    std::vector<std::string> oids = {"1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.4", "1.2.643.2.2.34.6"};
    const UnicodeString un = subject.GetValue(u"UN");
    const UnicodeString organisation = StringToWString(Cp1251(platform::Setting("issue.org_name")));
    const bool own = !organisation.empty() && subject.GetValue(u"O") == organisation;
    if (own) {
        oids.push_back("1.2.643.3.37.2.1.3.1");
    } else if (!un.empty() && un != u"0") {
        oids.push_back("1.2.643.3.37.2.1.1.1");
    }
    return oids;
}

std::string FactoryPinForReader(const std::string& reader) {
    if (reader.rfind("AKS", 0) == 0) return platform::Setting("token.factory_pin.aks");
    if (reader.rfind("Aktiv", 0) == 0) return platform::Setting("token.factory_pin.aktiv");
    return {};
}

bool CheckResume(const std::string& serial, const std::string& pin, std::string* container, TKeyStep* stop,
                 std::string* err) {
    container->clear();
    const std::string saved = RepublishResumeContainer(serial);
    if (saved.empty()) return true;
    // The key was made with the 2012 provider; a context of another type need not see its container.
    CProvHolder prov;
    if (!CryptAcquireContextA(prov.out(), saved.c_str(), nullptr, kKeyProvType, 0)) {
        if (GetLastError() == static_cast<DWORD>(NTE_BAD_KEYSET)) {
            // Gone from the token (re-initialised, or in another reader): the record would block every
            // later issue, so it goes and a new key is made.
            DebugLog("CheckResume. The saved container is not on the token, the resume state is dropped: " + saved);
            RepublishClearRequest(serial);
            return true;
        }
        *err = Cp1251("Ошибка получения контекста криптопровайдера для контейнера:\r\n") + saved;
        *stop = TKeyStep::ContainerNotOpened;
        return false;
    }
    // No PIN passes nothing: an empty PIN would spend one of the token's tries for certain.
    if (!pin.empty() && !CryptSetProvParam(prov.get(), PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(pin.c_str()), 0)) {
        *err = FormatErrorMessage(Cp1251("Операция прервана. Введен неверный PIN-код для контейнера\r\n")) + saved;
        *stop = TKeyStep::ResumePinRefused;
        return false;
    }
    HCRYPTKEY key = 0;
    if (!CryptGetUserKey(prov.get(), AT_KEYEXCHANGE, &key)) {
        const bool noExchangeKey = GetLastError() == static_cast<DWORD>(NTE_NO_KEY);
        if (!noExchangeKey) {
            *err = FormatErrorMessage("CryptGetUserKey filed 2");
            *stop = TKeyStep::KeyNotFound;
            return false;
        }
        if (!CryptGetUserKey(prov.get(), AT_SIGNATURE, &key)) {
            *err = FormatErrorMessage("CertToHProv. CryptGetUserKey filed.");
            *stop = TKeyStep::KeyNotFound;
            return false;
        }
    }
    DWORD size = 0;
    const bool hasCertificate = CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &size, 0) && size > 0;
    CryptDestroyKey(key);
    if (hasCertificate) {
        *err = Cp1251("Для данного Token уже выпущен сертификат!");
        *stop = TKeyStep::CertificateIssued;
        return false;
    }
    *container = saved;
    return true;
}

TKeyStep MakeCertRequest(TNewCertData* data, TKeyAttempt attempt, TAllHTTP* client, TPrompts* prompts,
                         TEventSink* events, std::string* err) {
    err->clear();
    // One refused PIN is enough: another automatic attempt with the same guess would spend a try of
    // the token's for nothing, and a few would lock it.
    if (attempt == TKeyAttempt::Automatic && data->pinRefused) return TKeyStep::PinNeeded;
    TSecretString pin;
    // The user who picks the default PIN on the PIN page means the factory PIN, not a hidden earlier text.
    if (attempt == TKeyAttempt::Automatic || data->pinKind == TPinKind::Changed) pin.text = data->pin;
    FillSubject(data);

    if (prompts->InsertToken(Cp1251("Вставьте Token, на который будет сгенерирован закрытый ключ сертификата и "
                                    "нажмите OK\r\n\r\nВнимание! Извлеките все остальные Token-ы из USB портов "
                                    "компьютера.")) != 1)
        return TKeyStep::TokenNotConfirmed;
    const std::string previousSerial = data->tokenSerial;
    bool noContainers = false;
    if (!GetTokenSerial(&noContainers, &data->tokenSerial, &data->tokenType, err) && !noContainers)
        return TKeyStep::NoTokenSerial;
    err->clear();
    // The container of an earlier attempt lies on the token it was made on; another token starts anew.
    if (data->tokenSerial != previousSerial) data->containerName.clear();
    const bool hasContainers = !data->tokenSerial.empty();
    if (hasContainers) {
        const TKeyStep asked = AskCanRequest(*data, client, err);
        if (asked != TKeyStep::RequestMade) return asked;
    }

    // The PIN is chosen before the resume check, so that an interrupted issue resumes with the factory
    // PIN as a new one starts with it.
    std::string readerFailure;
    const std::string reader = FindTokenReader(events, &readerFailure);
    if (!reader.empty() && pin.text.empty()) pin.text = FactoryPinForReader(reader);

    if (hasContainers) {
        std::string resumed;
        TKeyStep stop = TKeyStep::RequestMade;
        if (!CheckResume(data->tokenSerial, pin.text, &resumed, &stop, err)) {
            if (stop == TKeyStep::ResumePinRefused) data->pinRefused = true;
            return stop;
        }
        if (!resumed.empty()) data->containerName = resumed;
    }
    const std::string prefix = data->useStandardReader && !reader.empty() ? "\\\\.\\" + reader + "\\" : "";
    const TKeyStep made = MakeRequestOnToken(data, pin, prefix, events, err);
    // A failed reader search is reported again with the click's end, also after a success.
    if (made == TKeyStep::RequestMade) *err = readerFailure;
    return made;
}

THttpForm CertRequestForm(const TNewCertData& data) {
    THttpForm form{
        {"N", EncodeUrl(data.registrationN)},
        {"P_N", EncodeUrl(data.passportSeries + data.passportNumber)},
        {"P_V", EncodeUrl(data.passportIssuer)},
        {"P_V_D", EncodeUrl(data.passportDate)},
        {"REQ", EncodeUrl(data.requestBase64)},
        {"TSN", EncodeUrl(data.tokenSerial)},
    };
    if (data.info && data.info->ID != 0) form["UN"] = EncodeUrl(std::to_string(data.info->ID));
    return form;
}

TRegistrationStep LoadRegistrations(const _TARVO_INFO& info, TAllHTTP* client, TEventSink* events,
                                    TADODataSet* registrations, std::vector<std::string>* names, std::string* err) {
    THttpForm form{{"FIO", EncodeUrl(info.FIO)},
                   {"RW_ID", EncodeUrl(std::to_string(info.RW_ID))},
                   {"ORG_ID", EncodeUrl(std::to_string(info.ORG_ID))},
                   {"IsOmra", info.IsOmra ? "1" : "0"}};
    if (!PostInstallForm(client, "GetUserInfoRS.asp", &form, err)) return TRegistrationStep::PostFailed;
    const char* body = client->GetResponseData(false);
    std::string reply = body ? std::string(body, static_cast<std::size_t>(client->GetResponseSize())) : std::string();
    events->Report("User Info RS recived");

    Recordset* recordset = RecordsetFromXML(reply, err);
    registrations->SetRecordset(recordset);
    if (!recordset) return TRegistrationStep::NotRead;
    recordset->Release();
    events->Report("RS OK: " + std::string(registrations->Active() ? "1" : "0") + " " + *err);

    names->clear();
    for (registrations->First(); !registrations->Eof(); registrations->Next())
        names->push_back(registrations->FieldByName("CN").AsString() + ", " + registrations->FieldByName("T").AsString());
    if (!names->empty()) return TRegistrationStep::Loaded;
    *err = Cp1251("Пользователь для выпуска не найден.");
    return TRegistrationStep::NoRegistration;
}

TSendStep SendCertRequest(TNewCertData* data, TAllHTTP* client, TEventSink* events, std::string* err) {
    err->clear();
    THttpForm form = CertRequestForm(*data);
    if (!PostInstallForm(client, "PutRequest2.asp", &form, err)) return TSendStep::PostFailed;
    if (!client->ResponseStartsWith("OK", 2)) {
        *err = ReplyText(client);
        return TSendStep::Refused;
    }
    events->Report(Cp1251("Заявление на новый сертификат отправлено"));
    RepublishMarkSent(data->tokenSerial);
    data->requestSent = true;
    return TSendStep::Sent;
}
