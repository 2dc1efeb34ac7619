// The clients' common core: state, pipeline, status handling, reply reading, setters and codes.
// Russian literals are UTF-8 here and become code page 1251 through Cp1251.
#include "http/HttpCore.h"

#include <climits>

#include "common/DebugLog.h"
#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/Files.h"
#include "http/ReplyText.h"
#include "http/Url.h"
#include "platform/kernel/settings.h"
#include "store/Certstore.h"

// Where the two differ, each column is what that client has always answered, and what its callers
// (and the users' instructions) know it by.
const THttpClientCodes kWinInetCodes = {
    .name = "THTTP",
    .agent = "Ulko",
    .agentPrefix = "THTTP",
    .connectCall = "InternetConnect",
    .optionPrefix = "INTERNET_OPTION_",
    .statusQueryFailed = "Ошибка HttpQueryInfo.",
    .plainFlags = INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_NO_COOKIES | INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTP |
                  INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTPS | INTERNET_FLAG_RESYNCHRONIZE | INTERNET_FLAG_PRAGMA_NOCACHE,
    .secureFlag = INTERNET_FLAG_SECURE,
    .timeoutOptions = {INTERNET_OPTION_CONNECT_TIMEOUT, INTERNET_OPTION_RECEIVE_TIMEOUT, INTERNET_OPTION_SEND_TIMEOUT},
    .readChunk = 1024,
    .winHttpTexts = false,
    .untrustedCa = 3,
    .sendFailed = 3,
    .statusUnreadable = 4,
    .unexpectedSend = 5,
    .unexpectedSendEnd = "байт):\r\n",
    .noMemory = 5,
    .noMemoryText = "THTTP: Неизвестная ошибка при попытке чтения ответа от запроса.",
    .unexpectedDownload = "Неизвестная ошибка при скачке (докачке) файлов (создание).",
    .quotes403 = false,
    .decodedLabel = "",
    .rawLabel = "",
};

// The WinHTTP column reads replies in 10240-byte chunks where WinInet uses 1024. It uses different
// step codes for the same failures, and it quotes the body of a 403 reply.
const THttpClientCodes kWinHttpCodes = {
    .name = "TWinHTTP",
    .agent = "TWinHTTP",
    .agentPrefix = "TWinHTTP_",
    .connectCall = "WinHttpConnect",
    .optionPrefix = "WINHTTP_OPTION_",
    .statusQueryFailed = "Ошибка WINHTTP_QUERY_STATUS_CODE.",
    .plainFlags = WINHTTP_FLAG_REFRESH,
    .secureFlag = WINHTTP_FLAG_SECURE,
    .timeoutOptions = {WINHTTP_OPTION_CONNECT_TIMEOUT, WINHTTP_OPTION_RECEIVE_TIMEOUT, WINHTTP_OPTION_SEND_TIMEOUT},
    .readChunk = 10240,
    .winHttpTexts = true,
    .untrustedCa = 5,
    .sendFailed = 7,
    .statusUnreadable = 8,
    .unexpectedSend = 10,
    .unexpectedSendEnd = "байт): ",
    .noMemory = 3,
    .noMemoryText = "TWinHTTP. ReadRequestData. Error LocalAlloc.",
    .unexpectedDownload = "Неизвестная ошибка при скачке файлов (создание).",
    .quotes403 = true,
    .decodedLabel = "resp: ",
    .rawLabel = "raw resp: ",
};

const char kMaxReplySetting[] = "http.max_reply_bytes";
const char kMaxInstallerSetting[] = "http.max_installer_bytes";
const char kDeadlineSetting[] = "http.deadline_ms";

// A missing, zero, negative or oversized setting falls back to INT_MAX-1. For example, 0 gives
// 2147483646, while 1048576 stays 1048576. The cap keeps a body plus its trailing zero byte within
// an int.
std::size_t MaxBytes(const char* setting) {
    long limit = platform::SettingInt(setting);
    if (limit <= 0 || limit > INT_MAX - 1) return INT_MAX - 1;
    return static_cast<std::size_t>(limit);
}

// The text shows the bound actually in force from MaxBytes, not the raw setting. A setting of 0
// therefore reads as 2147483646.
std::string TooLargeText(const char* setting) {
    return Cp1251("Ответ сервера длиннее допустимых ") + std::to_string(MaxBytes(setting)) + Cp1251(" байт (параметр ") +
           setting + ").";
}

// The deadline text quotes the raw setting value in milliseconds.
std::string DeadlineText(const char* setting) {
    return Cp1251("Ответ сервера не получен целиком за ") + std::to_string(platform::SettingInt(setting)) +
           Cp1251(" мс (параметр ") + setting + ").";
}

std::string TooSlowText() {
    return Cp1251("Загрузка прервана: сервер передал меньше ") +
           std::to_string(platform::SettingInt("http.min_rate_bytes")) + Cp1251(" байт за ") +
           std::to_string(platform::SettingInt("http.min_rate_window_ms")) +
           Cp1251(" мс (параметры http.min_rate_bytes, http.min_rate_window_ms).");
}

// A download's pace starts with no deadline and no option callbacks. A lowest rate is set only
// when both http.min_rate_bytes and http.min_rate_window_ms are positive; otherwise no rate is
// enforced.
void StartDownloadPace(http_transfer::Pace* pace) {
    pace->Start(0, {}, nullptr, nullptr);
    const long bytes = platform::SettingInt("http.min_rate_bytes");
    const long window = platform::SettingInt("http.min_rate_window_ms");
    if (bytes > 0 && window > 0) pace->SetLowestRate(static_cast<std::size_t>(bytes), static_cast<DWORD>(window));
}

// A new client starts with the plain request flags and the table's agent. SetSecure and
// SetAgentSuffix change them later.
THttpCore::THttpCore(const THttpClientCodes& table)
    : codes(table), requestFlags(table.plainFlags), agent(table.agent) {}

// Only a store the client opened itself is closed here. The gauge is returned to 0, as the
// interface promises.
THttpCore::~THttpCore() {
    CloseCertStore();
    if (gauge) gauge->SetPosition(0);
}

std::string THttpCore::Named(const char* utf8) const { return std::string(codes.name) + ": " + Cp1251(utf8); }

std::string THttpCore::WrongStatus() const {
    return Named("Ошибка Возвращен неверный код возврата HTTP: ") + std::to_string(status);
}

int THttpCore::Fail(int code, const char* utf8) { return FailText(code, Cp1251(utf8)); }

int THttpCore::FailText(int code, std::string text) {
    lastError = std::move(text);
    return code;
}

// For the WinHTTP table the text is passed through FormatErrorMessage with the WinHttp lookup. For
// WinInet the text is kept as given.
int THttpCore::FailCall(int code, std::string text) {
    if (codes.winHttpTexts) return FailStandard(code, text, 0, ErrorLookup::WinHttp);
    return FailText(code, std::move(text));
}

int THttpCore::FailStandard(int code, const std::string& text, DWORD error, ErrorLookup lookup) {
    lastError = FormatErrorMessage(text, error, lookup);
    return code;
}

WORD THttpCore::DefaultPort(bool on) { return on ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT; }

// SplitHostPort may take a port out of the host text. A port of 0 means the scheme's default in
// handles.port, while explicitPort keeps the 0 so later calls compare alike.
int THttpCore::Connect(std::string host, int port) {
    try {
        http_transfer::SplitHostPort(&host, &port);
        if (host.empty()) return FailText(1, Named("Сервер для подключения не задан!"));
        // A repeated Connect to the same host and port returns 0 with the open connection. Any
        // other target closes the whole session and opens a new one.
        if (handles.connection && host == server && port == explicitPort) return 0;
        CloseSession();
        if (OpenSession() != 0) return 1;
        handles.connection = OpenConnection(host, static_cast<INTERNET_PORT>(port ? port : handles.port));
        if (!handles.connection) return FailCall(2, std::string(codes.name) + ": " + codes.connectCall + " failed.");
        server = host;
        explicitPort = port;
        return 0;
    } catch (...) {
        return FailCall(3, Named("Неизвестная ошибка при соединении с сервером."));
    }
}

int THttpCore::Reconnect() {
    // Copies: closing the session forgets the server and its port.
    std::string host = server;
    int port = explicitPort;
    CloseSession();
    // With no server known, Reconnect only closes the session and reports success.
    if (host.empty()) return 0;
    return Connect(host, port);
}

std::string THttpCore::GetServer() { return server; }

int THttpCore::OpenRequest(const std::string& pagePath, int verbCode) {
    try {
        // Closing the previous request first also closes its download file, so at most one request
        // is open per client.
        CloseRequest();
        if (!handles.connection) return FailText(1, Named("Не открыто соединение с сервером."));
        const char* verb = http_transfer::VerbName(verbCode);
        if (!verb) return FailText(1, Named("Не задан метод отправки запроса."));
        handles.request = OpenRequestHandle(verb, pagePath);
        if (!handles.request) return FailCall(2, Named("HttpOpenRequest failed."));
        page = pagePath;
        method = verbCode;
        // Proxy credentials are set on each request, and only when non-empty. With the
        // preconfigured proxy in use they are not set at all.
        if (!usePreconfigProxy) {
            const std::string option = std::string(codes.name) + ": " + codes.optionPrefix;
            if (!proxyPassword.empty() && !SetProxyCredential(ProxyCredential::Password, proxyPassword))
                return FailCall(2, option + "PROXY_PASSWORD failed.");
            if (!proxyUser.empty() && !SetProxyCredential(ProxyCredential::User, proxyUser))
                return FailCall(2, option + "PROXY_USERNAME failed.");
        }
        return 0;
    } catch (...) {
        return FailCall(3, Named("Неизвестная ошибка при попытке создания запроса."));
    }
}

int THttpCore::OpenDownloadFile() {
    try {
        file.Close();
        if (!handles.request) return FailText(1, Named("Не открыт запрос."));
        // With no download path the file stays closed, and ExecuteRequest then reads the reply
        // into memory.
        if (downloadPath.empty()) return 0;
        return OpenDownloadTarget();
    } catch (...) {
        return FailText(3, Named(codes.unexpectedDownload));
    }
}

// A plain request leaves haveCertInfo false, so GetServerCertExpiry returns false. A secure one
// sets it even when the query fails, and the expiry is then all zero.
void THttpCore::CaptureServerCert() {
    haveCertInfo = false;
    certExpiry = {};
    if (!secure) return;
    haveCertInfo = true;
    if (!QueryServerCertExpiry(&certExpiry)) certExpiry = {};
}

// Every round's clock starts at its send: a prompt between rounds is the user's time.
void THttpCore::StartPace() {
    // A missing or non-positive deadline setting passes 0, as StartDownloadPace does for
    // downloads.
    const long ms = platform::SettingInt(deadlineSetting);
    pace.Start(ms > 0 ? static_cast<DWORD>(ms) : 0,
               {codes.timeoutOptions[0], codes.timeoutOptions[1], codes.timeoutOptions[2]},
               [this](DWORD option, DWORD* value) { return QueryRequestOption(option, value); },
               [this](DWORD option, DWORD value) { return SetRequestOption(option, value); });
}

int THttpCore::FailDeadline() {
    return FailText(kReplyTooSlow, std::string(codes.name) + ": " + DeadlineText(deadlineSetting));
}

int THttpCore::SendRequest(const void* data, int length) {
    lastError.clear();
    // The status is cleared so that a failed send never shows the previous request's status.
    status = 0;
    if (!handles.request) return FailText(1, Named("Не открыт запрос."));
    int result = 0;
    try {
        const std::string headers = customHeaders.empty() ? http_transfer::kFormHeader : customHeaders;
        result = BeginSend();
        // Rounds repeat only while EvaluateStatus sets again, for example after an authentication
        // prompt. Each round sends anew with its own pace.
        for (bool again = result == 0; again;) {
            again = false;
            BeginRound();
            StartPace();
            std::string progress;
            int sent = 0;
            for (pace.FitSteps(); !SendOnce(headers, data, length, &progress); pace.FitSteps()) {
                // The connection retries and the prompts end at the deadline too.
                sent = pace.Expired() ? FailDeadline() : OnSendError(GetLastError(), progress);
                // OnSendError's result decides the next step. A negative value retries the send. A
                // value of 0 treats the request as sent and goes on to the status. A positive
                // value ends the call with that code; for example, 7 returns 7.
                if (sent >= 0) break;
            }
            if (sent > 0) {
                result = sent;
                break;
            }
            // The server's certificate is read after the send succeeds and before the status is
            // judged, so even an error reply leaves its expiry available.
            CaptureServerCert();
            result = EvaluateStatus(length, &again);
        }
    } catch (...) {
        result = FailStandard(codes.unexpectedSend,
                              Named("Неизвестная ошибка при попытке отсылки запроса (") + std::to_string(length) +
                                  Cp1251(codes.unexpectedSendEnd),
                              0);
        DebugLog(lastError);
    }
    // EndSend runs on every path out, including after a caught exception.
    EndSend();
    return result;
}

// By default an authentication challenge is a failure whose code is the status itself (401 or
// 407), and no further round is asked for.
int THttpCore::OnAuthChallenge(bool*) { return FailStandard(status, WrongStatus(), 0); }

// Any other failing status is returned as its own code; for example, a 500 reply gives 500. Only
// 200 and 201 succeed, and they fill the header table from the reply.
int THttpCore::EvaluateStatus(int length, bool* again) {
    int code = 0;
    if (!QueryStatus(&code)) return FailCall(codes.statusUnreadable, Named(codes.statusQueryFailed));
    status = code;
    switch (status) {
        case 200:
        case 201:
            DebugLog(std::string(codes.name) + ": Successfull");
            headerTable.Fill([this](const std::string& name) {
                std::string value;
                GetHeaderByName(name, &value);
                return value;
            });
            return 0;
        case 401:
        case 407:
            return OnAuthChallenge(again);
        case 404:
            return FailText(404, Named("Не найден путь на сервере ") + server + Cp1251("\r\nОшибка: "));
        case 413:
            return FailStandard(413,
                                Named("Размер данных переданный серверу слишком велик: ") + std::to_string(length) +
                                    Cp1251("\r\nКод возврата HTTP: ") + std::to_string(status),
                                0);
        case 403:
            // The WinInet table does not quote a 403 reply, which then ends as a plain
            // wrong-status failure.
            if (!codes.quotes403) break;
            return QuoteErrorReply();
        case 500:
            return QuoteErrorReply();
        default:
            break;
    }
    return FailStandard(status, WrongStatus(), 0);
}

// The body of an error reply is the server's diagnosis: it goes into the error text. It is read into
// memory even for a download, so that the file stays as it was.
int THttpCore::QuoteErrorReply() {
    DebugLog(std::string(codes.name) + ": Try to ReadRequestData");
    // The read's own result is not checked. An empty or failed body leaves only the status in the
    // text.
    ReadRequestData(ReplyTarget::Body);
    std::string type;
    GetHeaderByName("Content-Type", &type);
    int bytes = 0;
    const char* raw = body.Bytes(&bytes);
    TLocalFree<char> text(DecodeReplyText(type, raw, bytes));
    std::string quoted = WrongStatus() + ": ";
    // Decoded text is preferred. The raw bytes are the fallback, and with neither only the status
    // line remains.
    if (text.Get())
        quoted += codes.decodedLabel + QuoteReply(DecodeNumericEntities(text.Get()));
    else if (raw)
        quoted += codes.rawLabel + QuoteReply(DecodeNumericEntities(raw));
    return FailText(status, std::move(quoted));
}

int THttpCore::ReadRequestData(ReplyTarget target) {
    const bool toFile = target == ReplyTarget::File;
    // The body is cleared before the request check, so even a refused read leaves no earlier reply
    // behind.
    body.Clear();
    if (!handles.request) return FailText(1, Named("Не открыт запрос."));
    int result = 0;
    try {
        // A length announced beyond the bound is refused before anything of the body is waited for.
        std::string length, saved = lastError;  // a failed header query is no failure of the read
        // Without a usable Content-Length header the declared length is -1 and only the running
        // limit applies. For example, with a limit of 1000, a declared 5000 is refused before any
        // byte is read, and a file being written is discarded.
        const long long declared =
            GetHeaderByName("Content-Length", &length) == 0 ? http_transfer::DeclaredLength(length) : -1;
        lastError = std::move(saved);
        bool known = false;
        if (declared >= 0 && static_cast<unsigned long long>(declared) > MaxBytes(kMaxReplySetting))
            result = RefuseTooLarge(toFile && file.IsOpen());
        else
            result = PrepareRead(toFile, &known);
        if (result == 0) result = ReadIntoBody(toFile && file.IsOpen(), known, declared);
    } catch (...) {
        result = FailCall(5, Named("Неизвестная ошибка при попытке чтения ответа от запроса."));
    }
    // The gauge goes back to 0 after every read, whatever its result.
    if (gauge) gauge->SetPosition(0);
    return result;
}

int THttpCore::ReadIntoBody(bool toFile, bool known, long long declared) {
    HANDLE out = toFile ? file.Handle() : nullptr;
    if (out) file.Keep();
    char* block = nullptr;
    std::size_t total = 0;
    auto reader = [this](void* buffer, DWORD size, DWORD* got) { return ReadChunk(buffer, size, got); };
    // A download to a file is bounded as a reply in memory is: a caller that checks the file afterwards
    // (zlib.dll's digest) would find the disk full first.
    http_transfer::BodyBounds bounds{.limit = MaxBytes(kMaxReplySetting), .declared = declared, .pace = &pace};
    // On Done, a file reply records the bytes written, while an in-memory reply hands the
    // allocated block to body. Read, write and memory failures keep their own codes (10, 11 and
    // the table's noMemory).
    switch (http_transfer::ReadBody(reader, codes.readChunk, out, gauge, known && out, bounds, &block, &total)) {
        case http_transfer::ReadResult::Done:
            if (out)
                body.SetSize(total);
            else
                body.Take(block, total);
            return 0;
        case http_transfer::ReadResult::ReadFailed:
            return FailCall(10, Named("Ошибка получения информации после отправки запроса."));
        case http_transfer::ReadResult::WriteFailed:
            return FailText(11, Named("Ошибка записи в файл"));
        case http_transfer::ReadResult::NoMemory:
            return Fail(codes.noMemory, codes.noMemoryText);
        case http_transfer::ReadResult::TimedOut:
        case http_transfer::ReadResult::TooSlow:
            // What came before the deadline is kept, as a download cut off is: the caller may resume it.
            if (out) body.SetSize(total);
            return FailDeadline();
        case http_transfer::ReadResult::TooLarge:
            break;
    }
    // Only TooLarge reaches this line, and it discards a file being written.
    return RefuseTooLarge(out != nullptr);
}

// The text quotes the bound in force, not the declared length.
int THttpCore::RefuseTooLarge(bool toFile) {
    if (toFile) file.Discard();
    return FailText(kReplyTooLarge, std::string(codes.name) + ": " + TooLargeText(kMaxReplySetting));
}

int THttpCore::ExecuteRequest(std::string pagePath, int verbCode, const void* data, int length) {
    lastError.clear();
    body.Clear();
    // Each step runs only while the ones before it returned 0. Whether the reply goes to a file
    // depends on whether OpenDownloadFile actually opened one.
    int result = OpenRequest(pagePath, verbCode);
    if (result == 0) result = PrepareRequest();
    if (result == 0) result = OpenDownloadFile();
    if (result == 0) result = SendRequest(data, length);
    if (result == 0) result = ReadRequestData(file.IsOpen() ? ReplyTarget::File : ReplyTarget::Body);
    // The file is complete (or cut at what arrived): the caller may move, read or replace it now.
    file.Close();
    return result;
}

int THttpCore::ExecuteFormRequest(std::string pagePath, THttpForm* form, int verbCode) {
    // HTTP_METHOD_NONE becomes POST. An empty form body is sent as a NULL pointer with length 0.
    std::string text = http_transfer::BuildFormBody(form);
    return ExecuteRequest(pagePath, verbCode == HTTP_METHOD_NONE ? HTTP_METHOD_POST : verbCode,
                          text.empty() ? nullptr : text.data(), static_cast<int>(text.size()));
}

int THttpCore::Multipart(const std::string& pagePath, const std::string& fileName, const void* data, int length) {
    std::string multipart = http_transfer::BuildMultipartBody(fileName, data, length);
    // The multipart header belongs to this request only; later form posts keep their own.
    std::string saved = customHeaders;
    customHeaders = http_transfer::kMultipartHeader;
    int result = ExecuteRequest(pagePath, HTTP_METHOD_POST, multipart.data(), static_cast<int>(multipart.size()));
    customHeaders = saved;
    return result;
}

int THttpCore::PostMultipart(std::string pagePath, const void* data, int length) {
    // Raw data is posted under the file name "bin".
    return Multipart(pagePath, "bin", data, length);
}

int THttpCore::UploadFile(std::string pagePath, const char* filePath) {
    std::string data;
    // On a read failure ReadUploadFile has already filled lastError, and nothing is sent.
    if (!http_transfer::ReadUploadFile(filePath, &data, &lastError)) return 2;
    return Multipart(pagePath, GetFileNameFromPath(filePath ? filePath : ""), data.data(), static_cast<int>(data.size()));
}

const char* THttpCore::GetResponseData(bool detach) { return body.Data(detach); }
const char* THttpCore::GetResponseBytes(int* size) { return body.Bytes(size); }
int THttpCore::GetResponseSize() { return body.Size(); }
bool THttpCore::ResponseEquals(std::string text) { return body.Equals(text); }

// The comparison is false when no body is held, for example after a download to a file.
bool THttpCore::ResponseStartsWith(std::string text, int n) {
    return body.Held() && http_transfer::StartsWithHeadOf(body.Bytes(nullptr), text, n);
}

// The suffix replaces any earlier one rather than adding to it. With WinHTTP, "x" gives the agent
// "TWinHTTP_x".
void THttpCore::SetAgentSuffix(std::string suffix) { agent = codes.agentPrefix + suffix; }

bool THttpCore::SetTimeouts(int milliseconds) {
    DWORD ms = static_cast<DWORD>(milliseconds);
    bool ok = handles.session != nullptr;
    // All three timeouts take the same value. Each option is still attempted after an earlier one
    // fails, because the call comes before "&& ok". With no session nothing is set and the result
    // is false.
    for (DWORD option : codes.timeoutOptions) ok = handles.session && SetSessionOption(option, ms) && ok;
    return ok;
}

int THttpCore::SetSecure(bool on) {
    if (on == secure) return 0;
    secure = on;
    // When the caller gave no explicit port, the reconnect below uses the new default port, which
    // is 443 for secure.
    handles.port = DefaultPort(on);
    // Back to plain gives the plain defaults again (no caching, no cookies, kept connections).
    requestFlags = on ? requestFlags | codes.secureFlag : codes.plainFlags;
    return Reconnect();
}

bool THttpCore::IsSecure() { return secure; }

// A store the caller handed in is never closed here. With the check flag a close can report
// failure, and that failure is only logged.
void THttpCore::CloseCertStore() {
    if (store && ownStore && !CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG))
        DebugLog(std::string(codes.name) + ".CertCloseStore CERT_CLOSE_STORE_CHECK_FLAG failed");
    store = nullptr;
    ownStore = false;
}

int THttpCore::OpenMyStore(bool machineStore) {
    std::string err;
    HCERTSTORE my = machineStore ? OpenMyStoreFromRegistry(HKEY_LOCAL_MACHINE, &err) : CertOpenSystemStoreA(0, "MY");
    if (!my) {
        if (!err.empty()) DebugLog(err);
        return Fail(1, "Не удается открыть хранилище MY");
    }
    // SetCertStore clears ownStore while closing the previous store, so ownStore must be set after
    // it for this store to be closed later by the client.
    SetCertStore(my);
    ownStore = true;
    return 0;
}

// A store set from outside is not owned and stays the caller's to close.
void THttpCore::SetCertStore(HCERTSTORE certStore) {
    CloseCertStore();
    store = certStore;
}

// These values are only recorded. Nothing here reopens the session.
void THttpCore::SetProxy(int accessType, std::string proxyServer, std::string bypass) {
    proxyAccessType = accessType;
    proxy = proxyServer;
    proxyBypass = bypass;
}

// An empty path sends the next reply to memory. Closing first ends any download that is still
// open.
void THttpCore::SetDownloadFile(std::string path) {
    file.Close();
    downloadPath = path;
}

void THttpCore::SetProgress(TProgressGauge* g) { gauge = g; }
void THttpCore::SetHeaders(std::string headers) { customHeaders = headers; }
void THttpCore::SetUsePreconfigProxy(bool use) { usePreconfigProxy = use; }
void THttpCore::SetProxyPassword(std::string password) { proxyPassword = password; }
void THttpCore::SetProxyUser(std::string user) { proxyUser = user; }

std::string THttpCore::GetLastErrorText() {
    // The error text always carries the server and page of the last request, even when they are
    // empty after a close.
    std::string text = lastError + " (" + server + ":" + GetPageName(page) + ")";
    return text + ErrorSuffix();
}

std::string THttpCore::ResponseHeader(std::string name) { return headerTable.Register(name); }

// The client must have come from new, as CreateHttpClient makes it, and must not be used after
// this call.
void THttpCore::Release() { delete this; }

bool THttpCore::GetServerCertExpiry(FILETIME* expiry) {
    if (!haveCertInfo || !expiry) return false;
    *expiry = certExpiry;
    return true;
}

int THttpCore::GetStatusCode() { return status; }

// Closing runs from the inside out: a session closes its connection, and a connection closes its
// request. Closing a session therefore also forgets the server and the explicit port, which is why
// Reconnect copies them first.
void THttpCore::CloseRequest() {
    if (handles.request) CloseInetHandle(handles.request);
    handles.request = nullptr;
    page.clear();
    file.Close();
}

void THttpCore::CloseConnection() {
    CloseRequest();
    server.clear();
    explicitPort = 0;
    if (handles.connection) CloseInetHandle(handles.connection);
    handles.connection = nullptr;
}

void THttpCore::CloseSession() {
    CloseConnection();
    if (handles.session) CloseInetHandle(handles.session);
    handles.session = nullptr;
}
