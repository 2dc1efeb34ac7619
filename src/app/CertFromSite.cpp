// The issued certificate from the CA's install pages onto the token and into "My".
// Russian literals are UTF-8 here and become code page 1251 through Cp1251.
#include "app/CertFromSite.h"

#include <cstring>
#include <memory>

#include "app/PaperDocs.h"
#include "app/Republish.h"
#include "app/Workflow.h"
#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/Files.h"
#include "common/LocalFree.h"
#include "common/SystemFolders.h"
#include "common/Urlencode.h"
#include "http/Paths.h"
#include "http/ReplyText.h"
#include "pki/Cert2container.h"
#include "pki/CertHolders.h"
#include "pki/Certhelpers.h"
#include "pki/Cryptoapi.h"
#include "pki/Func_csp.h"
#include "store/Certstore.h"

namespace {

// The archive is written under this name and PrintPaperDocs is handed the same name, so both work
// on one file; each download overwrites it, while the copy made beside it carries the user's name
// and the serial.
constexpr char kArchiveName[] = "docs.zip";
// "GetCertBits.asp": "0" at the first place while the documents are to be printed, at the second while
// the CA waits for the installed flag; the third is not used.
constexpr std::size_t kStatusLength = 3;

// Used both when "GetCertBits.asp" gives no usable status and when "GetCert.asp" answers "NO".
std::string NotFoundText() {
    return Cp1251("Не найдено сертификата для установки на Token! Возможны следующие причины:\r\n1.Сертификат еще не "
                  "выпущен Удостоверяющим Центром\r\n2.Вставлен другой Token\r\n3.Сертификат уже установлен на "
                  "компьютере");
}

// The whole last reply, binary bytes included.
std::string ReplyBytes(TAllHTTP* client) {
    // A null pointer or a size of zero or less gives an empty string; the length-taking
    // constructor keeps zero bytes inside the reply.
    int size = 0;
    const char* data = client->GetResponseBytes(&size);
    return data && size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// Replaces what would take a name out of its folder or make it invalid.
std::string CleanFileName(std::string name) {
    // Every control character and every character reserved in Windows names becomes '_'; a zero
    // byte is caught by the first test, before strchr, which would match its terminator.
    for (char& c : name)
        if (static_cast<unsigned char>(c) < 0x20 || std::strchr("\\/:*?\"<>|", c)) c = '_';
    // The search restarts from the front after each replacement, and each one shortens the name by
    // a character, so the loop ends; "A/..\B" becomes "A_.._B" above and "A___B" here.
    for (std::size_t at; (at = name.find("..")) != std::string::npos;) name.replace(at, 2, "_");
    // Windows drops trailing dots and blanks, which would fold two names into one.
    if (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.back() = '_';
    return name;
}

// One download: the client, the folder and what the CA answered, step by step.
class TCertDownload {
public:
    // A null PIN becomes the empty string that OpenContainer treats as no PIN; otherwise pin_
    // points at the caller's text, which must outlive Run.
    TCertDownload(const TWorkflowContext& context, std::string serial, const char* pin)
        : context_(context), serial_(std::move(serial)), pin_(pin ? pin : ""), info_(context.info) {}

    // Runs the steps in a fixed order, each only after the one before returned Ok; *certificate
    // and *installed keep whatever a step set even when a later one fails.
    TCertFromSiteCode Run(char** certificate, int* count, PCCERT_CONTEXT* installed, std::string* err);

private:
    void Report(const std::string& text) { context_.events->Report(text); }
    // Posts {"TSN": serial} to the install page; false with err = the client's text.
    bool Post(const char* page, std::string* err);
    TCertFromSiteCode Folders(std::string* err);
    TCertFromSiteCode Connect(std::string* err);
    TCertFromSiteCode Status(std::string* err);
    TCertFromSiteCode Download(char** certificate, int* count, std::string* err);
    TCertFromSiteCode Decode(const char* certificate, int count, std::string* err);
    TCertFromSiteCode Documents(std::string* err);
    TCertFromSiteCode IntoToken(PCCERT_CONTEXT* installed, std::string* err);
    TCertFromSiteCode OpenContainer(std::string* err);
    TCertFromSiteCode InstalledFlag(PCCERT_CONTEXT installed, std::string* err);

    const TWorkflowContext& context_;
    std::string serial_;
    const char* pin_;
    _TARVO_INFO* info_;
    // Made by Connect; every Post goes through it, so no step that posts may run before Connect.
    std::unique_ptr<TAllHTTP> client_;
    std::string folder_;  // the documents folder, without a trailing "\"
    std::string status_;  // the three characters of "GetCertBits.asp"
    // Overwritten by each Post and emptied by a failed one, so each step reads only its own
    // request's reply.
    std::string lastReply_;
    CertHolder decoded_;
    int provType_ = 0;
    // The container name that SetupCertToConteiner returned, freed with the object; OpenContainer
    // opens the container by it.
    TLocalFree<char> container_;
    // The handle that OpenContainer acquires and sets the PIN on stays open until the object is
    // destroyed.
    CProvHolder provider_;
};

// The serial is URL-encoded into the form's only field; a failed send leaves no reply to misread.
bool TCertDownload::Post(const char* page, std::string* err) {
    THttpForm form{{"TSN", EncodeUrl(serial_)}};
    const bool sent = PostInstallForm(client_.get(), page, &form, err);
    lastReply_ = sent ? ReplyBytes(client_.get()) : std::string();
    return sent;
}

TCertFromSiteCode TCertDownload::Folders(std::string* err) {
    const std::string appData = GetAppDataDir();
    if (appData.empty()) {
        *err = Cp1251("NewCertToTokenFromSite. Не удается получить %APPDATA%.");
        return TCertFromSiteCode::NoAppData;
    }
    const std::string install = appData + "Ulko\\Install";
    if (!ForceDirectories(install)) {
        *err = Cp1251("NewCertToTokenFromSite. Не удается создать каталог в %APPDATA%.");
        return TCertFromSiteCode::NotInstalled;
    }
    folder_ = install + "\\Docs";
    if (ForceDirectories(folder_)) return TCertFromSiteCode::Ok;
    // Reached only when the Docs folder itself cannot be made; an Install failure above ends the
    // download. Trailing backslashes of the answer are dropped so that folder_ + "\" + name has
    // one separator ("D:\Docs\" gives "D:\Docs", a lone "\" stays), and an empty answer means the
    // user cancelled.
    folder_ = context_.prompts->ChooseFolder(
        Cp1251("Выберите каталог, в который будут сохранены бумажные копии заявлений"));
    while (folder_.size() > 1 && folder_.back() == '\\') folder_.pop_back();
    if (!folder_.empty()) return TCertFromSiteCode::Ok;
    *err = Cp1251("Операция сохранения документов для распечатки отменена пользователем!");
    return TCertFromSiteCode::DocumentsNotSaved;
}

TCertFromSiteCode TCertDownload::Connect(std::string* err) {
    client_ = context_.clients();
    client_->SetCertDialogAllowed(false);
    if (client_->Connect(context_.host, 0) == 0) return TCertFromSiteCode::Ok;
    *err = client_->GetLastErrorText();
    return TCertFromSiteCode::NotInstalled;
}

TCertFromSiteCode TCertDownload::Status(std::string* err) {
    if (!Post("GetCertBits.asp", err)) return TCertFromSiteCode::RequestFailed;
    Report("CertBits: " + ReplyText(lastReply_));
    // The status must be exactly three characters and not a refusal: "010" passes, while "NO"
    // fails on its length alone.
    if (lastReply_.size() != kStatusLength || lastReply_.starts_with("NO")) {
        *err = NotFoundText() + "\r\n\r\n" + ReplyText(lastReply_);
        return TCertFromSiteCode::NoCertificate;
    }
    // Run reads status_[0] and status_[1] only after this step returned Ok, so both indexes fall
    // within the three characters.
    status_ = lastReply_;
    return TCertFromSiteCode::Ok;
}

TCertFromSiteCode TCertDownload::Download(char** certificate, int* count, std::string* err) {
    if (!Post("GetCert.asp", err)) return TCertFromSiteCode::RequestFailed;
    if (lastReply_.starts_with("NO")) {
        *err = NotFoundText();
        return TCertFromSiteCode::NoCertificate;
    }
    *certificate = LocalAllocCopy(lastReply_.data(), static_cast<int>(lastReply_.size()), 0);
    *count = *certificate ? static_cast<int>(lastReply_.size()) : 0;
    Report(Cp1251("Сертификат получен"));
    return TCertFromSiteCode::Ok;
}

// Before any document is printed: a certificate that cannot be installed must not cost the user a
// signed paper, nor the CA a printed flag.
TCertFromSiteCode TCertDownload::Decode(const char* certificate, int count, std::string* err) {
    // decoded_ takes the context, so it is freed with the download object.
    decoded_.reset(GetCertContext(reinterpret_cast<const BYTE*>(certificate), static_cast<DWORD>(count), err));
    if (!decoded_) return TCertFromSiteCode::Refused;
    // A provider type of 0 is the unsupported-algorithm case; any other value is kept for
    // OpenContainer's acquire.
    provType_ = GetProvTypeForCert(decoded_.get());
    if (provType_ != 0) return TCertFromSiteCode::Ok;
    *err = Cp1251("Неподдерживаемый криптографический алгоритм. Обратьтесь в Удостоверяющий Центр: ") +
           ReplyText(lastReply_);
    return TCertFromSiteCode::Refused;
}

TCertFromSiteCode TCertDownload::Documents(std::string* err) {
    const std::string notFetched = Cp1251("Не удается получить документы для регистрации обратьтесь в Удостоверяющий Центр.");
    if (!Post("GetZayavl.asp", err)) {
        *err = notFetched + *err;
        return TCertFromSiteCode::NoDocuments;
    }
    // A refusal carries its reason; the client has no error to add then.
    if (lastReply_.starts_with("NO")) {
        *err = notFetched + ReplyText(lastReply_);
        return TCertFromSiteCode::NoDocuments;
    }
    Report(Cp1251("Документы для распечатки получены"));
    // The reply is copied because base64_decode writes the decoded bytes over its input and
    // returns their count; lastReply_ stays intact for the error text, and a count of zero or less
    // means the reply was not base64.
    std::string zip = lastReply_;
    int stop = 0;
    const int length = base64_decode(zip.data(), static_cast<int>(zip.size()), &stop);
    if (length <= 0) {
        *err = Cp1251("Формат сообщения не поддерживается:\r\n") + ReplyText(lastReply_);
        return TCertFromSiteCode::DocumentsNotBase64;
    }
    // Through a temporary file that then replaces the old archive: a failed write leaves no half archive.
    const std::string archive = folder_ + "\\" + kArchiveName;
    // Cleared so that, on a short write, err holds only the write's text.
    err->clear();
    // Success is judged by the byte count: anything but the full decoded length counts as not
    // saved.
    if (WriteBufferToFile(archive.c_str(), zip.data(), static_cast<DWORD>(length), err, nullptr, nullptr, true) != length)
        return TCertFromSiteCode::DocumentsNotSaved;
    ForceDirectories(folder_);
    const std::string copy = folder_ + "\\" + DocumentsCopyName(info_ ? info_->FIO : std::string(), serial_);
    // With TRUE an existing copy of that name is kept, and a failed copy does not stop the
    // download.
    CopyFileA(archive.c_str(), copy.c_str(), TRUE);

    Report(Cp1251("Начало распечатки документов: RTF"));
    // The printing's reports go over the download's own connection.
    TClientEventSink printed(client_.get(), info_);
    // Any failure here stops the download before the CA is told that the documents were printed.
    TWorkflowResult<TPaperDocsResult> printing = PrintPaperDocs(folder_, kArchiveName, *context_.prompts, printed);
    if (!printing.Ok()) {
        *err = printing.error;
        return TCertFromSiteCode::Refused;
    }
    Report(Cp1251("Успешно распечатано"));
    // The printed flag is posted only after printing succeeded, and only a reply starting with
    // "OK" counts.
    if (!Post("SetCertPrinted.asp", err)) return TCertFromSiteCode::RequestFailed;
    if (lastReply_.starts_with("OK")) return TCertFromSiteCode::Ok;
    *err = Cp1251("Не удалось установить признак распечатки документа.Обратьтесь в Удостоверяющий Центр: ") +
           ReplyText(lastReply_);
    return TCertFromSiteCode::Refused;
}

TCertFromSiteCode TCertDownload::IntoToken(PCCERT_CONTEXT* installed, std::string* err) {
    Report("try SetupCertToConteiner");
    // container_ takes ownership of the returned name; a null name means no container took the
    // certificate.
    container_.Reset(SetupCertToConteiner(decoded_.get(), pin_, err));
    if (!container_.Get()) return TCertFromSiteCode::NotInstalled;
    // A container passed over on the way may have left its text.
    err->clear();
    Report("SetupCertToConteiner -OK");
    *installed = CertFindByContext("My", decoded_.get(), CERT_SYSTEM_STORE_CURRENT_USER, err);
    // The "My" store's copy is looked up by the decoded certificate and handed to the caller, who
    // frees it also when a later step fails.
    return *installed ? TCertFromSiteCode::Ok : TCertFromSiteCode::NotInStore;
}

TCertFromSiteCode TCertDownload::OpenContainer(std::string* err) {
    // Opened by the container name, with the provider type that Decode found and with no flags.
    if (!CryptAcquireContextA(provider_.out(), container_.Get(), nullptr, static_cast<DWORD>(provType_), 0)) {
        *err = FormatErrorMessage("NewCertToTokenFromSite.CryptAcquireContext filed\r\n") + container_.Get();
        return TCertFromSiteCode::ContainerNotOpened;
    }
    // An empty PIN is the user's choice to let the provider ask by itself.
    if (!*pin_) return TCertFromSiteCode::Ok;
    // AT_KEYEXCHANGE stays the key kind when GetKeySpec does not change it, and its error text is
    // dropped; a signature key gets PP_SIGNATURE_PIN, any other kind PP_KEYEXCHANGE_PIN.
    DWORD keyKind = AT_KEYEXCHANGE;
    std::string ignored;
    GetKeySpec(provider_.get(), &keyKind, &ignored);
    const DWORD param = keyKind == AT_SIGNATURE ? PP_SIGNATURE_PIN : PP_KEYEXCHANGE_PIN;
    // The PIN goes as its zero-terminated text; a refusal is reported as NotInStore.
    if (CryptSetProvParam(provider_.get(), param, reinterpret_cast<const BYTE*>(pin_), 0)) return TCertFromSiteCode::Ok;
    *err = FormatErrorMessage(Cp1251("NewCertToTokenFromSite. Введен неверный PIN-код PP_KEYEXCHANGE_PIN"));
    return TCertFromSiteCode::NotInStore;
}

TCertFromSiteCode TCertDownload::InstalledFlag(PCCERT_CONTEXT installed, std::string* err) {
    // The thumbprint only goes into the report; the request itself carries the serial alone.
    TLocalFree<char> thumbprint(GetCertThumbprintHex(installed, err));
    if (!thumbprint.Get()) return TCertFromSiteCode::NotInStore;
    Report(Cp1251("Попытка установить SetCertInstalled для hash: ") + thumbprint.Get());
    if (!Post("SetCertInstalled.asp", err)) return TCertFromSiteCode::RequestFailed;
    if (lastReply_.starts_with("OK")) return TCertFromSiteCode::Ok;
    *err = Cp1251("Сертификат установлен с ошибками! Попробуйте установить его еще раз или обратьтесь в Удостоверяющий "
                  "Центр.\r\n") +
           ReplyText(lastReply_);
    return TCertFromSiteCode::Refused;
}

// For example, a status of "010" skips the documents and sends the installed flag, while "000"
// does both; Decode always runs before Documents, and the request values are cleared only when
// every step passed.
TCertFromSiteCode TCertDownload::Run(char** certificate, int* count, PCCERT_CONTEXT* installed, std::string* err) {
    TCertFromSiteCode code = Folders(err);
    if (code == TCertFromSiteCode::Ok) code = Connect(err);
    if (code == TCertFromSiteCode::Ok) code = Status(err);
    if (code == TCertFromSiteCode::Ok) code = Download(certificate, count, err);
    if (code == TCertFromSiteCode::Ok) code = Decode(*certificate, *count, err);
    if (code == TCertFromSiteCode::Ok && status_[0] == '0') code = Documents(err);
    if (code == TCertFromSiteCode::Ok) code = IntoToken(installed, err);
    if (code == TCertFromSiteCode::Ok) code = OpenContainer(err);
    if (code == TCertFromSiteCode::Ok && status_[1] == '0') code = InstalledFlag(*installed, err);
    if (code == TCertFromSiteCode::Ok) RepublishClearRequest(serial_);
    return code;
}

}  // namespace

// With a null id the form goes out empty; only the first two bytes of the reply are compared with
// "OK" and "NO".
TIsCertIssuedCode IsCertIssued(TAllHTTP* client, const char* id, bool* issued, std::string* err) {
    *issued = false;
    THttpForm form;
    if (id) form["ID"] = EncodeUrl(id);
    if (!PostInstallForm(client, "IsCertIssued.asp", &form, err)) return TIsCertIssuedCode::RequestFailed;
    if (client->ResponseStartsWith("OK", 2)) {
        *issued = true;
        return TIsCertIssuedCode::Answered;
    }
    if (client->ResponseStartsWith("NO", 2)) return TIsCertIssuedCode::Answered;
    // An error page or an empty body is no answer: the user sees what came instead.
    const std::string reply = ReplyText(ReplyBytes(client));
    *err = reply.empty() ? Cp1251("IsCertIssued. Сервер не дал ответа.") : reply;
    return TIsCertIssuedCode::BadReply;
}

// A null host and serial become empty strings; TEntryParts supplies the prompts and event sink for
// that host and login, and err may be null.
int NewCertToTokenFromSite(const char* host, const char* serial, char** certificate, int* count, const char* pin,
                           PCCERT_CONTEXT* installed, _TARVO_INFO* loginInfo, std::string* err) {
    TEntryParts parts(host ? host : "", loginInfo);
    const TWorkflowContext context{host ? host : "", loginInfo, CaClients(), &parts.Prompts(), &parts.Events()};
    TWorkflowResult<TCertFromSiteCode> result =
        DownloadCertificate(context, serial ? serial : "", pin, certificate, count, installed);
    if (err) *err = result.error;
    return static_cast<int>(result.step);
}

// The outputs are reset before anything runs, so a step that fails early leaves null pointers and
// a zero count.
TWorkflowResult<TCertFromSiteCode> DownloadCertificate(const TWorkflowContext& context, const std::string& serial,
                                                       const char* pin, char** certificate, int* count,
                                                       PCCERT_CONTEXT* installed) {
    *certificate = nullptr;
    *count = 0;
    *installed = nullptr;
    TWorkflowResult<TCertFromSiteCode> result;
    // The download object is a temporary, so its members are destroyed when Run returns;
    // *certificate and *installed stay with the caller.
    result.step = TCertDownload(context, serial, pin).Run(certificate, count, installed, &result.error);
    return result;
}

// For example, "A/B" with serial "..7" gives "A_B..7", then "A_B_7" and finally "A_B_7.zip".
std::string DocumentsCopyName(const std::string& fullName, const std::string& serial) {
    return CleanFileName(fullName + serial) + ".zip";
}
