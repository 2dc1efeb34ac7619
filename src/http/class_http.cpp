// THTTP: the client on WinInet, with dial-up, client-certificate and password prompts, connection
// retries, resumed downloads and error replies copied into the error text.
// Russian literals are UTF-8 here and become code page 1251 through Cp1251.
#include "http/class_http.h"

#include <cstdio>

#include "common/DebugLog.h"
#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/Files.h"
#include "http/Httputil.h"

namespace {

constexpr DWORD kDefaultFlags = INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_NO_COOKIES |
                                INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTP | INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTPS |
                                INTERNET_FLAG_RESYNCHRONIZE | INTERNET_FLAG_PRAGMA_NOCACHE;
constexpr DWORD kDialogFlags =
    FLAGS_ERROR_UI_FILTER_FOR_ERRORS | FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS | FLAGS_ERROR_UI_FLAGS_GENERATE_DATA;
constexpr DWORD kClientCertContextOption = 84;  // INTERNET_OPTION_CLIENT_CERT_CONTEXT
constexpr int kConnectRetries = 500;
constexpr DWORD kReadChunk = 1024;

std::string Hex(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
    return text;
}

}  // namespace

THTTP::THTTP(bool secureMode, int offset) : requestFlags(kDefaultFlags), resumeOffset(offset) { SetSecure(secureMode); }

THTTP::~THTTP() {
    CloseSession();
    CloseCertStore();
    DropServerCert();
    if (gauge) gauge->SetPosition(0);
}

int THTTP::Fail(int code, const char* utf8) {
    lastError = Cp1251(utf8);
    return code;
}

int THTTP::FailStandard(int code, const std::string& text, DWORD error) {
    lastError = FormatErrorMessage(text, error);
    return code;
}

int THTTP::OpenSession() {
    try {
        CloseSession();
        // An explicit proxy belongs to this client's session only: set on the process it would stay
        // after the client and change every other WinInet user of the process.
        DWORD access = INTERNET_OPEN_TYPE_PRECONFIG;
        if (!usePreconfigProxy) access = proxy.empty() ? INTERNET_OPEN_TYPE_DIRECT : INTERNET_OPEN_TYPE_PROXY;
        bool named = access == INTERNET_OPEN_TYPE_PROXY;
        session = InternetOpenA(agent.c_str(), access, named ? proxy.c_str() : nullptr,
                                named && !proxyBypass.empty() ? proxyBypass.c_str() : nullptr, 0);
        if (!session) return Fail(1, "THTTP: InternetOpen failed.");
        if (!InternetGetConnectedState(&connectionState, 0)) {
            if (connectionState & INTERNET_CONNECTION_MODEM) {
                DWORD_PTR id = 0;
                if (InternetDial(nullptr, nullptr, 0, &id, 0) != 0)
                    return Fail(2, "THTTP: Internet Attempt Connect failed. Can't establish connection.");
            } else {
                offline = true;
            }
        }
        return 0;
    } catch (...) {
        return Fail(3, "THTTP: Неизвестная ошибка при соединении с интернетом.");
    }
}

int THTTP::Connect(std::string host, int port) {
    try {
        http_shared::SplitHostPort(&host, &port);
        if (host.empty()) return Fail(1, "THTTP: Сервер для подключения не задан!");
        if (connection && host == server && port == explicitPort) return 0;
        if (OpenSession() != 0) return 1;
        INTERNET_PORT at = static_cast<INTERNET_PORT>(port ? port : defaultPort);
        connection = InternetConnectA(session, host.c_str(), at, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 1);
        if (!connection) return Fail(2, "THTTP: InternetConnect failed.");
        server = host;
        explicitPort = port;
        return 0;
    } catch (...) {
        return Fail(3, "THTTP: Неизвестная ошибка при соединении с сервером.");
    }
}

int THTTP::Reconnect() {
    std::string host = server;
    int port = explicitPort;
    CloseSession();
    if (host.empty()) return 0;
    return Connect(host, port);
}

std::string THTTP::GetServer() { return server; }

int THTTP::OpenRequest(const std::string& pagePath, int verbCode) {
    try {
        CloseRequest();
        if (!connection) return Fail(1, "THTTP: Не открыто соединение с сервером.");
        const char* verb = http_shared::VerbName(verbCode);
        if (!verb) return Fail(1, "THTTP: Не задан метод отправки запроса.");
        LPCSTR accept[] = {"*/*", nullptr};
        request = HttpOpenRequestA(connection, verb, pagePath.c_str(), nullptr, nullptr, accept, requestFlags, 1);
        if (!request) return Fail(2, "THTTP: HttpOpenRequest failed.");
        page = pagePath;
        method = verbCode;
        if (!usePreconfigProxy) {
            if (!proxyPassword.empty() &&
                !InternetSetOptionA(request, INTERNET_OPTION_PROXY_PASSWORD, proxyPassword.data(),
                                    static_cast<DWORD>(proxyPassword.size() + 1)))
                return Fail(2, "THTTP: INTERNET_OPTION_PROXY_PASSWORD failed.");
            if (!proxyUser.empty() && !InternetSetOptionA(request, INTERNET_OPTION_PROXY_USERNAME, proxyUser.data(),
                                                          static_cast<DWORD>(proxyUser.size() + 1)))
                return Fail(2, "THTTP: INTERNET_OPTION_PROXY_USERNAME failed.");
        }
        return 0;
    } catch (...) {
        return Fail(3, "THTTP: Неизвестная ошибка при попытке создания запроса.");
    }
}

int THTTP::SetClientCertOnRequest() {
    if (!request) return Fail(1, "THTTP: Не открыт запрос.");
    if (clientCert && secure &&
        !InternetSetOptionA(request, kClientCertContextOption, const_cast<_CERT_CONTEXT*>(clientCert),
                            sizeof(void*)))
        DebugLog(Cp1251("Невозможно установит сертификат для сессии"));
    return 0;
}

int THTTP::OpenDownloadFile() {
    try {
        file.Close();
        if (!request) return Fail(1, "THTTP: Не открыт запрос.");
        if (downloadPath.empty()) return 0;
        if (!file.Open(downloadPath, OPEN_ALWAYS)) return Fail(2, "THTTP: CreateFile failed.");
        // A resumed download continues a file that holds exactly the bytes before the offset; with offset
        // 0 the file is written from its start and cut where the body ends.
        if (resumeOffset != 0 &&
            SetFilePointer(file.Handle(), 0, nullptr, FILE_END) != static_cast<DWORD>(resumeOffset)) {
            file.Close();
            return Fail(2, "THTTP: SetFilePointer failed!");
        }
        return 0;
    } catch (...) {
        return Fail(3, "THTTP: Неизвестная ошибка при скачке (докачке) файлов (создание).");
    }
}

int THTTP::OnSendError(DWORD e, int* retries, bool* certTried) {
    DebugLog("THTTP: HttpSendRequest error: " + std::to_string(e));
    if (e == ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED) {
        if (!*certTried && clientCert && secure) {
            DebugLog("THTTP: Try to Set INTERNET_OPTION_CLIENT_CERT_CONTEXT");
            SetClientCertOnRequest();
            *certTried = true;
            return -1;
        }
        if (certDialogAllowed && !*certTried) {
            DebugLog("THTTP: OutPut InternetErrorDlg");
            *certTried = true;
            if (InternetErrorDlg(nullptr, request, e, kDialogFlags, nullptr) == ERROR_SUCCESS) return -1;
            return Fail(2, "THTTP: Не установлен сертификат для сессии.");
        }
        if (*certTried) return Fail(2, "THTTP: Требуется клиентская аутентификация.");
        *certTried = true;
        return -1;
    }
    if (e == ERROR_INTERNET_INVALID_CA) {
        SetLastError(e);
        return FailStandard(3,
                            Cp1251("THTTP: Ошибка при отправке запроса. Возможно не установлена цепочка "
                                   "сертификатов Удостоверяющего Центра.\r\nДля установки цепочки зайдите по "
                                   "адресу\r\n") +
                                http_shared::SupportPageAddress(),
                            e);
    }
    if (e == ERROR_INTERNET_CANNOT_CONNECT) {
        if (++*retries <= kConnectRetries) {
            DebugLog("THTTP: ERROR_INTERNET_CANNOT_CONNECT - trying again #" + std::to_string(*retries) + " from " +
                     std::to_string(kConnectRetries));
            return -1;
        }
        SetLastError(e);
        // The secure-channel hint only fits a secure request.
        return FailStandard(12175,
                            Cp1251(secure ? "THTTP: Ошибка при отправке запроса. Возможно имеются проблемы с "
                                            "установкой SSL-соединения."
                                          : "THTTP: Ошибка при отправке запроса."),
                            e);
    }
    SetLastError(e);
    return FailStandard(3, Cp1251("THTTP: Ошибка при отправке запроса."), e);
}

void THTTP::DropServerCert() {
    if (!haveCertInfo) return;
    for (LPSTR text : {certInfo.lpszSubjectInfo, certInfo.lpszIssuerInfo, certInfo.lpszProtocolName,
                       certInfo.lpszSignatureAlgName, certInfo.lpszEncryptionAlgName})
        if (text) LocalFree(text);
    certInfo = {};
    haveCertInfo = false;
}

void THTTP::CaptureServerCert() {
    DropServerCert();
    if (!secure) return;
    haveCertInfo = true;
    DWORD size = sizeof certInfo;
    if (!InternetQueryOptionA(request, INTERNET_OPTION_SECURITY_CERTIFICATE_STRUCT, &certInfo, &size)) {
        certInfo = {};
        DebugLog(FormatErrorMessage("THTTP: InternetQueryOption INTERNET_OPTION_SECURITY_CERTIFICATE failed"));
    }
}

// One send round: the send with its retries, then the status. *again asks for a new round.
int THTTP::SendRound(const std::string& headers, const void* data, int length, bool* again) {
    *again = false;
    DebugLog(page);
    DebugLog("THTTP: Try to SendRequest");
    int retries = 0;
    bool certTried = false;
    while (!HttpSendRequestA(request, headers.c_str(), static_cast<DWORD>(headers.size()), const_cast<void*>(data),
                             static_cast<DWORD>(length))) {
        int r = OnSendError(GetLastError(), &retries, &certTried);
        if (r >= 0) return r;
    }
    CaptureServerCert();
    return EvaluateStatus(length, again);
}

int THTTP::EvaluateStatus(int length, bool* again) {
    DebugLog("THTTP: Try to HttpQueryInfo");
    DWORD code = 0;
    DWORD size = sizeof code;
    if (!HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &code, &size, nullptr))
        return Fail(4, "THTTP: Ошибка HttpQueryInfo.");
    status = static_cast<int>(code);
    const std::string statusText = std::to_string(status);
    switch (status) {
        case 200:
        case 201:
            DebugLog("THTTP: Successfull");
            headerTable.Fill([this](const std::string& name) {
                std::string value;
                GetHeaderByName(name, &value);
                return value;
            });
            return 0;
        case 401:
        case 407:
            if (!quiet && InternetErrorDlg(nullptr, request, ERROR_INTERNET_INCORRECT_PASSWORD, kDialogFlags,
                                           nullptr) == ERROR_INTERNET_FORCE_RETRY) {
                quiet = true;
                *again = true;
                return 0;
            }
            DebugLog("THTTP: InternetErrorDlg ERROR_INTERNET_INCORRECT_PASSWORD");
            if (quiet) DebugLog("THTTP: quiet");
            return Fail(2, "THTTP: Не установлены имя пользователя и пароль для сессии.");
        case 404:
            lastError = Cp1251("THTTP: Не найден путь на сервере ") + server + Cp1251("\r\nОшибка: ");
            return 404;
        case 413:
            return FailStandard(413,
                                Cp1251("THTTP: Размер данных переданный серверу слишком велик: ") +
                                    std::to_string(length) + Cp1251("\r\nКод возврата HTTP: ") + statusText,
                                0);
        case 500: {
            DebugLog("THTTP: Try to ReadRequestData");
            // Into memory even for a download: the text is the diagnosis, and the file stays as it was.
            ReadRequestData(false);
            std::string type;
            GetHeaderByName("Content-Type", &type);
            int bytes = 0;
            const char* raw = body.Bytes(&bytes);
            TLocalFree<char> text(DecodeReplyText(type, raw, bytes));
            lastError = Cp1251("THTTP: Ошибка Возвращен неверный код возврата HTTP: ") + statusText + ": ";
            if (text.Get())
                lastError += DecodeNumericEntities(text.Get());
            else if (raw)
                lastError += DecodeNumericEntities(raw);
            return 500;
        }
        default:
            return FailStandard(status, Cp1251("THTTP: Ошибка Возвращен неверный код возврата HTTP: ") + statusText,
                                0);
    }
}

int THTTP::SendRequest(const void* data, int length) {
    lastError.clear();
    status = 0;
    std::string headers = customHeaders.empty() ? http_shared::kFormHeader : customHeaders;
    if (!request) return Fail(1, "THTTP: Не открыт запрос.");
    int result = 0;
    try {
        for (bool again = true; again;) result = SendRound(headers, data, length, &again);
    } catch (...) {
        result = FailStandard(5,
                              Cp1251("THTTP: Неизвестная ошибка при попытке отсылки запроса (") +
                                  std::to_string(length) + Cp1251("байт):\r\n"),
                              0);
        DebugLog(lastError);
    }
    quiet = false;
    return result;
}

int THTTP::ReadRequestData(bool toFile) {
    body.Clear();
    if (!request) return Fail(1, "THTTP: Не открыт запрос.");
    int result = 0;
    try {
        replyLength = -1;
        // The offset continues a download file; an error reply read into memory starts at its first byte.
        const int offset = toFile ? resumeOffset : 0;
        DWORD end = InternetSetFilePointer(request, 0, nullptr, FILE_END, 0);
        bool known = end != static_cast<DWORD>(-1) && static_cast<LONG>(end) > 0;
        if (known) {
            replyLength = static_cast<int>(end);
            // A resumed download must really continue at the offset, or the file would be corrupt.
            if (InternetSetFilePointer(request, offset, nullptr, FILE_BEGIN, 0) != static_cast<DWORD>(offset) &&
                offset != 0)
                return Fail(2, "THTTP: SetFilePointer failed!");
            if (gauge) {
                gauge->SetMax(replyLength);
                gauge->SetPosition(offset);
            }
        } else {
            DWORD length = 0;
            DWORD size = sizeof length;
            if (HttpQueryInfoA(request, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &length, &size, nullptr))
                replyLength = static_cast<int>(length);
            if (offset != 0) return Fail(2, "THTTP: SetFilePointer failed!");
        }
        HANDLE out = toFile ? file.Handle() : nullptr;
        char* block = nullptr;
        int total = 0;
        auto reader = [this](void* buffer, DWORD size, DWORD* got) {
            return InternetReadFile(request, buffer, size, got) != FALSE;
        };
        switch (http_shared::ReadBody(reader, kReadChunk, out, gauge, known && out, &block, &total)) {
            case http_shared::ReadResult::Done:
                if (out)
                    body.SetSize(total);
                else
                    body.Take(block, total);
                break;
            case http_shared::ReadResult::ReadFailed:
                result = Fail(10, "THTTP: Ошибка получения информации после отправки запроса.");
                break;
            case http_shared::ReadResult::WriteFailed:
                result = Fail(11, "THTTP: Ошибка записи в файл");
                break;
            case http_shared::ReadResult::NoMemory:
                result = Fail(5, "THTTP: Неизвестная ошибка при попытке чтения ответа от запроса.");
                break;
        }
    } catch (...) {
        result = Fail(5, "THTTP: Неизвестная ошибка при попытке чтения ответа от запроса.");
    }
    if (gauge) gauge->SetPosition(0);
    return result;
}

int THTTP::ExecuteRequest(std::string pagePath, int verbCode, const void* data, int length) {
    lastError.clear();
    body.Clear();
    int result = OpenRequest(pagePath, verbCode);
    if (result == 0) result = SetClientCertOnRequest();
    if (result == 0) result = OpenDownloadFile();
    if (result == 0) result = SendRequest(data, length);
    if (result == 0) result = ReadRequestData(file.IsOpen());
    // The file is complete (or cut at what arrived): the caller may move, read or replace it now.
    file.Close();
    return result;
}

int THTTP::ExecuteFormRequest(std::string pagePath, THttpForm* form, int verbCode) {
    std::string text = http_shared::BuildFormBody(form);
    return ExecuteRequest(pagePath, verbCode == HTTP_METHOD_NONE ? HTTP_METHOD_POST : verbCode,
                          text.empty() ? nullptr : text.data(), static_cast<int>(text.size()));
}

int THTTP::Multipart(const std::string& pagePath, const std::string& fileName, const void* data, int length) {
    std::string multipart = http_shared::BuildMultipartBody(fileName, data, length);
    // The multipart header belongs to this request only; later form posts keep their own.
    std::string saved = customHeaders;
    customHeaders = http_shared::kMultipartHeader;
    int result = ExecuteRequest(pagePath, HTTP_METHOD_POST, multipart.data(), static_cast<int>(multipart.size()));
    customHeaders = saved;
    return result;
}

int THTTP::PostMultipart(std::string pagePath, const void* data, int length) {
    return Multipart(pagePath, "bin", data, length);
}

int THTTP::UploadFile(std::string pagePath, const char* filePath) {
    std::string data;
    if (!http_shared::ReadUploadFile(filePath, &data, &lastError)) return 2;
    return Multipart(pagePath, GetFileNameFromPath(filePath ? filePath : ""), data.data(), static_cast<int>(data.size()));
}

const char* THTTP::GetResponseData(bool detach) { return body.Data(detach); }
const char* THTTP::GetResponseBytes(int* size) { return body.Bytes(size); }
int THTTP::GetResponseSize() { return body.Size(); }
bool THTTP::ResponseEquals(std::string text) { return body.Equals(text); }

bool THTTP::ResponseStartsWith(std::string text, int n) {
    return body.Held() && http_shared::StartsWith(body.Bytes(nullptr), text, n);
}

void THTTP::SetAgentSuffix(std::string suffix) { agent = "THTTP" + suffix; }
void THTTP::SetQuietAuth(bool on) { quiet = on; }
void THTTP::SetCertDialogAllowed(bool allowed) { certDialogAllowed = allowed; }

bool THTTP::SetTimeouts(int milliseconds) {
    DWORD ms = static_cast<DWORD>(milliseconds);
    bool ok = session != nullptr;
    for (DWORD option : {INTERNET_OPTION_CONNECT_TIMEOUT, INTERNET_OPTION_RECEIVE_TIMEOUT, INTERNET_OPTION_SEND_TIMEOUT})
        ok = session && InternetSetOptionA(session, option, &ms, sizeof ms) && ok;
    return ok;
}

int THTTP::SetSecure(bool on) {
    if (on == secure) return 0;
    secure = on;
    defaultPort = on ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
    requestFlags = on ? requestFlags | INTERNET_FLAG_SECURE : 0;
    return Reconnect();
}

bool THTTP::IsSecure() { return secure; }

void THTTP::CloseCertStore() {
    // Contexts and stores come from the certificate area; this client never opens or duplicates one
    // itself (see SetCert), so forgetting them releases nothing.
    clientCert = nullptr;
    store = nullptr;
    ownStore = false;
}

void THTTP::SetCertStore(HCERTSTORE certStore) {
    CloseCertStore();
    store = certStore;
}

int THTTP::SetCert(PCCERT_CONTEXT cert, bool) {
    if (!cert) return Fail(1, "Не задан сертификат для SetCert");
    DebugLog("THTTP: SetCert: certificate stores are not available in this build");
    if (!store) return Fail(1, "Не удается открыть хранилище MY");
    return Fail(2, "Не найден сертификат в хранилище компьютера!");
}

PCCERT_CONTEXT THTTP::GetClientCert() { return nullptr; }

int THTTP::GetProxyInfo(int* kind, std::string* proxyOut, std::string* bypassOut) {
    try {
        INTERNET_PER_CONN_OPTIONA options[5] = {};
        options[0].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
        options[1].dwOption = INTERNET_PER_CONN_AUTODISCOVERY_FLAGS;
        options[2].dwOption = INTERNET_PER_CONN_FLAGS;
        options[3].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
        options[4].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
        INTERNET_PER_CONN_OPTION_LISTA list{};
        list.dwSize = sizeof list;
        list.pszConnection = nullptr;  // the LAN
        list.dwOptionCount = 5;
        list.pOptions = options;
        DWORD size = sizeof list;
        if (!InternetQueryOptionA(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size))
            return Fail(2, "GetProxyInfo failed");
        auto take = [](LPSTR text, std::string* out) {
            if (out) *out = text ? text : "";
            if (text) GlobalFree(text);
        };
        take(options[0].Value.pszValue, nullptr);
        if (kind && options[2].Value.dwValue) *kind = static_cast<int>(options[2].Value.dwValue);
        take(options[3].Value.pszValue, bypassOut);
        take(options[4].Value.pszValue, proxyOut);
        return 0;
    } catch (...) {
        return 3;
    }
}

void THTTP::SetProxy(int, std::string proxyServer, std::string bypass) {
    proxy = proxyServer;
    proxyBypass = bypass;
}

void THTTP::SetDownloadFile(std::string path) {
    file.Close();
    downloadPath = path;
}

void THTTP::SetProgress(TProgressGauge* g) { gauge = g; }
void THTTP::SetHeaders(std::string headers) { customHeaders = headers; }
void THTTP::SetUsePreconfigProxy(bool use) { usePreconfigProxy = use; }
void THTTP::SetProxyPassword(std::string password) { proxyPassword = password; }
void THTTP::SetProxyUser(std::string user) { proxyUser = user; }

int THTTP::QueryExtendedError() {
    if (!session) return 1;
    try {
        DWORD size = sizeof socketError;
        return InternetQueryOptionA(session, INTERNET_OPTION_EXTENDED_ERROR, &socketError, &size) ? 0 : 2;
    } catch (...) {
        return 3;
    }
}

std::string THTTP::GetLastErrorText() {
    std::string text = lastError + " (" + server + ":" + GetPageName(page) + ")";
    if (offline) text += "; ConnectionState: " + Hex(connectionState);
    if (QueryExtendedError() == 0) text += "; SocketError: " + Hex(socketError);
    return text;
}

std::string THTTP::ResponseHeader(std::string name) { return headerTable.Register(name); }

int THTTP::GetHeaderByName(std::string name, std::string* value) {
    value->clear();
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    DWORD size = static_cast<DWORD>(name.size());
    if (HttpQueryInfoA(request, HTTP_QUERY_CUSTOM, buffer.data(), &size, nullptr)) {
        value->assign(buffer.data());
        return 0;
    }
    DWORD e = GetLastError();
    if (e == ERROR_HTTP_HEADER_NOT_FOUND) return 0;
    if (e != ERROR_INSUFFICIENT_BUFFER)
        return FailStandard(1, Cp1251("THTTP: Ошибка запроса размера заголовка HTTP"), e);
    buffer.assign(std::max<std::size_t>(name.size() + 1, size + 1), '\0');
    std::copy(name.begin(), name.end(), buffer.begin());
    size = static_cast<DWORD>(buffer.size());
    if (!HttpQueryInfoA(request, HTTP_QUERY_CUSTOM, buffer.data(), &size, nullptr))
        return Fail(4, "THTTP: Ошибка запроса заголовка HTTP");
    value->assign(buffer.data());
    return 0;
}

void THTTP::Release() { delete this; }

bool THTTP::GetServerCertExpiry(FILETIME* expiry) {
    if (!haveCertInfo || !expiry) return false;
    *expiry = certInfo.ftExpiry;
    return true;
}

int THTTP::GetStatusCode() { return status; }

void THTTP::CloseRequest() {
    if (request) InternetCloseHandle(request);
    request = nullptr;
    page.clear();
    file.Close();
}

void THTTP::CloseConnection() {
    CloseRequest();
    server.clear();
    explicitPort = 0;
    if (connection) InternetCloseHandle(connection);
    connection = nullptr;
}

void THTTP::CloseSession() {
    CloseConnection();
    if (session) InternetCloseHandle(session);
    session = nullptr;
}
