// TWinHTTP: the client on WinHTTP, with the proxy of the user's settings, the client certificate
// applied per request, and error replies converted by their character set into the error text.
// Russian literals are UTF-8 here and become code page 1251 through Cp1251.
#include "http/class_winhttp.h"

#include <cstdio>

#include "common/DebugLog.h"
#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/Files.h"
#include "common/Strings.h"
#include "http/Httputil.h"

namespace {

constexpr DWORD kReadChunk = 10240;

std::string Hex(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
    return text;
}

// Takes a LocalAlloc'd UTF-16 text from WinHTTP into out (when given) and frees it.
void TakeText(LPWSTR text, std::u16string* out) {
    if (out) *out = text ? std::u16string(text) : std::u16string();
    if (text) LocalFree(text);
}

}  // namespace

TWinHTTP::TWinHTTP(bool secureMode) { SetSecure(secureMode); }

TWinHTTP::~TWinHTTP() {
    CloseSession();
    CloseCertStore();
    DropServerCert();
    if (gauge) gauge->SetPosition(0);
}

int TWinHTTP::Fail(int code, const char* utf8) {
    lastError = Cp1251(utf8);
    return code;
}

int TWinHTTP::FailStandard(int code, const std::string& text, DWORD error, bool winHttp) {
    lastError = FormatErrorMessage(text, error, false, winHttp);
    return code;
}

DWORD TWinHTTP::ReadIEProxySettings(const std::u16string& host, std::u16string* proxyOut, std::u16string* bypassOut,
                                    std::u16string* scriptUrl, bool* autoDetect) {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (WinHttpGetIEProxyConfigForCurrentUser(&config)) {
        TakeText(config.lpszProxy, proxyOut);
        TakeText(config.lpszProxyBypass, bypassOut);
        TakeText(config.lpszAutoConfigUrl, scriptUrl);
        if (autoDetect) *autoDetect = config.fAutoDetect != FALSE;
        return 0;
    }
    HINTERNET probe = WinHttpOpen(u"WinHTTP AutoProxy/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    DWORD result = 0;
    if (!host.empty() && proxyOut) {
        WINHTTP_AUTOPROXY_OPTIONS options{};
        options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
        options.fAutoLogonIfChallenged = TRUE;
        WINHTTP_PROXY_INFO info{};
        std::u16string url = u"http://" + host;
        if (WinHttpGetProxyForUrl(probe, url.c_str(), &options, &info)) {
            TakeText(info.lpszProxy, proxyOut);
            TakeText(info.lpszProxyBypass, nullptr);
        } else {
            result = GetLastError();
        }
    }
    if (probe) WinHttpCloseHandle(probe);
    return result;
}

int TWinHTTP::OpenSession() {
    try {
        CloseSession();
        DWORD access = static_cast<DWORD>(proxyAccessType);
        std::u16string named, bypass;
        if (usePreconfigProxy) {
            bool autoDetect = false;
            if (ReadIEProxySettings(u"", &named, &bypass, nullptr, &autoDetect) != 0)
                return FailStandard(1, "TWinHTTP: Get Proxy settings failed.", 0, false);
            access = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
            if (named.empty()) {
                access = WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
                bypass.clear();
            }
        } else {
            named = StringToWString(proxy);
            bypass = StringToWString(proxyBypass);
        }
        handles.session = WinHttpOpen(agent.c_str(), access, named.empty() ? nullptr : named.c_str(),
                                      bypass.empty() ? nullptr : bypass.c_str(), 0);
        if (!handles.session) return FailStandard(1, "TWinHTTP: WinHttpOpen failed.", 0, true);
        return 0;
    } catch (...) {
        return FailStandard(3, Cp1251("TWinHTTP: Неизвестная ошибка при соединении с интернетом."), 0, true);
    }
}

int TWinHTTP::Connect(std::string host, int port) {
    try {
        http_shared::SplitHostPort(&host, &port);
        if (host.empty()) return Fail(1, "TWinHTTP: Сервер для подключения не задан!");
        std::u16string wide = StringToWString(host);
        if (handles.connection && wide == server && port == explicitPort) return 0;
        if (OpenSession() != 0) return 1;
        INTERNET_PORT at = static_cast<INTERNET_PORT>(port ? port : handles.port);
        handles.connection = WinHttpConnect(handles.session, wide.c_str(), at, 0);
        if (!handles.connection) return FailStandard(2, "TWinHTTP: WinHttpConnect failed.", 0, true);
        server = wide;
        explicitPort = port;
        return 0;
    } catch (...) {
        return FailStandard(3, Cp1251("TWinHTTP: Неизвестная ошибка при соединении с сервером."), 0, true);
    }
}

int TWinHTTP::Reconnect() {
    if (server.empty()) return 0;
    // Copies: closing the session forgets the server and its port.
    std::string host = WStringToString(server);
    int port = explicitPort;
    CloseSession();
    return Connect(host, port);
}

std::string TWinHTTP::GetServer() { return WStringToString(server); }

int TWinHTTP::OpenRequest(const std::string& pagePath, int verbCode) {
    try {
        certApplied = false;
        CloseRequest();
        if (!handles.connection) return Fail(1, "TWinHTTP: Не открыто соединение с сервером.");
        const char* verb = http_shared::VerbName(verbCode);
        if (!verb) return Fail(1, "TWinHTTP: Не задан метод отправки запроса.");
        std::u16string wideVerb = StringToWString(verb);
        std::u16string widePage = StringToWString(pagePath);
        LPCWSTR accept[] = {u"*/*", nullptr};
        handles.request = WinHttpOpenRequest(handles.connection, wideVerb.c_str(), widePage.c_str(), nullptr, nullptr,
                                             accept, requestFlags);
        if (!handles.request) return FailStandard(2, "TWinHTTP: HttpOpenRequest failed.", 0, true);
        page = widePage;
        method = verbCode;
        if (!usePreconfigProxy) {
            std::u16string password = StringToWString(proxyPassword), user = StringToWString(proxyUser);
            if (!password.empty() && !WinHttpSetOption(handles.request, WINHTTP_OPTION_PROXY_PASSWORD, password.data(),
                                                       static_cast<DWORD>(password.size())))
                return FailStandard(2, "TWinHTTP: WINHTTP_OPTION_PROXY_PASSWORD failed.", 0, true);
            if (!user.empty() && !WinHttpSetOption(handles.request, WINHTTP_OPTION_PROXY_USERNAME, user.data(),
                                                   static_cast<DWORD>(user.size())))
                return FailStandard(2, "TWinHTTP: WINHTTP_OPTION_PROXY_USERNAME failed.", 0, true);
        }
        return 0;
    } catch (...) {
        return FailStandard(3, Cp1251("TWinHTTP: Неизвестная ошибка при попытке создания запроса."), 0, true);
    }
}

int TWinHTTP::SetClientCertOnRequest() {
    try {
        if (!handles.request) return Fail(1, "TWinHTTP: Не открыт запрос.");
        // Only a secure request carries a certificate, so a plain one never looks it up. The lookup by
        // issuer and serial needs the certificate stores, which this build does not have: a chosen
        // identity is therefore never found.
        if (!secure) return 0;
        if (identityEncoding != 0) return Fail(2, "Не найден сертификат в хранилище компьютера!");
        if (!WinHttpSetOption(handles.request, WINHTTP_OPTION_CLIENT_CERT_CONTEXT, WINHTTP_NO_CLIENT_CERT_CONTEXT,
                              0)) {
            FailStandard(4,
                         Cp1251("Не возможно установить сертификат для сессии.\r\nТребуется ОС не ниже XP SP3 или "
                                "Win2003 Server SP2."),
                         0, true);
            DebugLog(lastError);
            return 4;
        }
        return 0;
    } catch (...) {
        return FailStandard(3, Cp1251("TWinHTTP: Неизвестная ошибка при попытке установки сертификата для сессии."),
                            0, true);
    }
}

int TWinHTTP::OpenDownloadFile() {
    try {
        file.Close();
        if (!handles.request) return Fail(1, "TWinHTTP: Не открыт запрос.");
        if (!downloadPath.empty() && !file.Open(downloadPath, CREATE_NEW)) return Fail(2, "TWinHTTP: CreateFile failed.");
        return 0;
    } catch (...) {
        return Fail(3, "TWinHTTP: Неизвестная ошибка при скачке файлов (создание).");
    }
}

// -1: send again; else the call's result.
int TWinHTTP::OnSendError(DWORD e, const std::string& progress, bool* applied) {
    if (e == ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED) {
        if (*applied) return 0;  // the status query then fails
        *applied = true;
        return SetClientCertOnRequest() == 0 ? -1 : 4;
    }
    SetLastError(e);
    if (e == ERROR_WINHTTP_SECURE_INVALID_CA)
        return FailStandard(5,
                            Cp1251("TWinHTTP: Ошибка при отправке запроса. Возможно не установлена цепочка "
                                   "сертификатов УЦ.\r\nДля установки цепочки зайдите по адресу\r\n") +
                                http_shared::SupportPageAddress() + "\r\n" + progress,
                            e, true);
    if (e == ERROR_WINHTTP_SECURE_FAILURE)
        return FailStandard(12175,
                            Cp1251("TWinHTTP: Ошибка при отправке запроса (SECURE_FAILURE).\r\nПопробуйте заново "
                                   "повторить операцию.\r\n") +
                                progress,
                            e, true);
    return FailStandard(7, Cp1251("TWinHTTP: Ошибка при отправке запроса.\r\n") + progress, e, true);
}

void TWinHTTP::DropServerCert() {
    if (!haveCertInfo) return;
    for (LPWSTR text : {certInfo.lpszSubjectInfo, certInfo.lpszIssuerInfo, certInfo.lpszProtocolName,
                        certInfo.lpszSignatureAlgName, certInfo.lpszEncryptionAlgName})
        if (text) LocalFree(text);
    certInfo = {};
    haveCertInfo = false;
}

void TWinHTTP::CaptureServerCert() {
    DropServerCert();
    if (!secure) return;
    haveCertInfo = true;
    DWORD size = sizeof certInfo;
    if (!WinHttpQueryOption(handles.request, WINHTTP_OPTION_SECURITY_CERTIFICATE_STRUCT, &certInfo, &size)) {
        certInfo = {};
        DebugLog(FormatErrorMessage("TWinHTTP: WinHttpQueryOption WINHTTP_OPTION_SECURITY_CERTIFICATE_STRUCT failed",
                                    0, false, true));
    }
}

int TWinHTTP::SendRequest(const void* data, int length) {
    status = 0;
    std::u16string headers = customHeaders.empty() ? StringToWString(http_shared::kFormHeader) : customHeaders;
    certApplied = false;
    if (!handles.request) return Fail(1, "TWinHTTP: Не открыт запрос.");
    try {
        if (presetClientCert && !certApplied) {
            if (SetClientCertOnRequest() != 0) return 2;
            certApplied = true;
        }
        for (;;) {
            DWORD bytes = static_cast<DWORD>(length > 0 ? length : 0);
            bool sent = WinHttpSendRequest(handles.request, headers.empty() ? nullptr : headers.c_str(),
                                           static_cast<DWORD>(headers.size()), bytes ? const_cast<void*>(data) : nullptr,
                                           bytes, bytes, 0) != FALSE;
            bool received = sent && WinHttpReceiveResponse(handles.request, nullptr) != FALSE;
            if (received) break;
            DWORD e = GetLastError();
            std::string progress =
                std::string("sent=") + (sent ? "1" : "0") + "recived=" + (received ? "1" : "0");
            int r = OnSendError(e, progress, &certApplied);
            if (r == 0) break;
            if (r > 0) return r;
        }
        CaptureServerCert();
        return EvaluateStatus(length);
    } catch (...) {
        FailStandard(10,
                     Cp1251("TWinHTTP: Неизвестная ошибка при попытке отсылки запроса (") + std::to_string(length) +
                         Cp1251("байт): "),
                     0, false);
        DebugLog(lastError);
        return 10;
    }
}

int TWinHTTP::EvaluateStatus(int length) {
    WCHAR text[64] = {};
    DWORD size = sizeof text;
    if (!WinHttpQueryHeaders(handles.request, WINHTTP_QUERY_STATUS_CODE, nullptr, text, &size, nullptr))
        return FailStandard(8, Cp1251("TWinHTTP: Ошибка WINHTTP_QUERY_STATUS_CODE."), 0, true);
    int code = 0;
    ParseDecimal(WStringToString(std::u16string(text, size / sizeof(WCHAR))).c_str(), &code);
    status = code;
    const std::string statusText = std::to_string(status);
    const std::string wrongStatus = Cp1251("TWinHTTP: Ошибка Возвращен неверный код возврата HTTP: ") + statusText;
    switch (status) {
        case 200:
        case 201:
            DebugLog("TWinHTTP: Successfull");
            headerTable.Fill([this](const std::string& name) {
                std::string value;
                GetHeaderByName(name, &value);
                return value;
            });
            return 0;
        case 404:
            lastError = Cp1251("TWinHTTP: Не найден путь на сервере ") + WStringToString(server) +
                        Cp1251("\r\nОшибка: ") + lastError;
            return 404;
        case 413:
            return FailStandard(413,
                                Cp1251("TWinHTTP: Размер данных переданный серверу слишком велик: ") +
                                    std::to_string(length) + Cp1251("\r\nКод возврата HTTP: ") + statusText,
                                0, false);
        case 403:
        case 500: {
            DebugLog("TWinHTTP: Try to ReadRequestData");
            ReadRequestData(false);
            std::string type;
            GetHeaderByName("Content-Type", &type);
            int bytes = 0;
            const char* raw = body.Bytes(&bytes);
            TLocalFree<char> converted(DecodeReplyText(type, raw, bytes));
            lastError = wrongStatus + ": ";
            if (converted.Get())
                lastError += "resp: " + DecodeNumericEntities(converted.Get());
            else if (raw)
                lastError += "raw resp: " + DecodeNumericEntities(raw);
            return status;
        }
        default:
            return FailStandard(status, wrongStatus, 0, false);
    }
}

int TWinHTTP::ReadRequestData(bool toFile) {
    body.Clear();
    if (!handles.request) return Fail(1, "TWinHTTP: Не открыт запрос.");
    int result = 0;
    try {
        if (!WinHttpQueryDataAvailable(handles.request, &dataAvailable))
            return FailStandard(3, "TWinHTTP. Error WinHttpQueryDataAvailable.", 0, true);
        // The gauge moves by the announced length, as THTTP's does.
        DWORD length = 0, size = sizeof length;
        bool known = WinHttpQueryHeaders(handles.request, WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
                                         nullptr, &length, &size, nullptr) &&
                     length > 0;
        HANDLE out = toFile ? file.Handle() : nullptr;
        if (gauge && known && out) {
            gauge->SetMax(static_cast<int>(length));
            gauge->SetPosition(0);
        }
        char* block = nullptr;
        int total = 0;
        auto reader = [this](void* buffer, DWORD bytes, DWORD* got) {
            return WinHttpReadData(handles.request, buffer, bytes, got) != FALSE;
        };
        switch (http_shared::ReadBody(reader, kReadChunk, out, gauge, known && out, &block, &total)) {
            case http_shared::ReadResult::Done:
                if (out)
                    body.SetSize(total);
                else
                    body.Take(block, total);
                break;
            case http_shared::ReadResult::ReadFailed:
                result = FailStandard(10, Cp1251("TWinHTTP: Ошибка получения информации после отправки запроса."),
                                      0, true);
                break;
            case http_shared::ReadResult::WriteFailed:
                result = Fail(11, "TWinHTTP: Ошибка записи в файл");
                break;
            case http_shared::ReadResult::NoMemory:
                result = Fail(3, "TWinHTTP. ReadRequestData. Error LocalAlloc.");
                break;
        }
    } catch (...) {
        result = FailStandard(5, Cp1251("TWinHTTP: Неизвестная ошибка при попытке чтения ответа от запроса."), 0, true);
    }
    if (gauge) gauge->SetPosition(0);
    return result;
}

int TWinHTTP::ExecuteRequest(std::string pagePath, int verbCode, const void* data, int length) {
    lastError.clear();
    body.Clear();
    int result = OpenRequest(pagePath, verbCode);
    if (result == 0) result = OpenDownloadFile();
    if (result == 0) result = SendRequest(data, length);
    if (result == 0) result = ReadRequestData(file.IsOpen());
    // The file is complete (or cut at what arrived): the caller may move, read or replace it now.
    file.Close();
    return result;
}

int TWinHTTP::ExecuteFormRequest(std::string pagePath, THttpForm* form, int verbCode) {
    std::string text = http_shared::BuildFormBody(form);
    return ExecuteRequest(pagePath, verbCode == HTTP_METHOD_NONE ? HTTP_METHOD_POST : verbCode,
                          text.empty() ? nullptr : text.data(), static_cast<int>(text.size()));
}

int TWinHTTP::Multipart(const std::string& pagePath, const std::string& fileName, const void* data, int length) {
    std::string multipart = http_shared::BuildMultipartBody(fileName, data, length);
    // The multipart header belongs to this request only; later form posts keep their own.
    std::u16string saved = customHeaders;
    customHeaders = StringToWString(http_shared::kMultipartHeader);
    int result = ExecuteRequest(pagePath, HTTP_METHOD_POST, multipart.data(), static_cast<int>(multipart.size()));
    customHeaders = saved;
    return result;
}

int TWinHTTP::PostMultipart(std::string pagePath, const void* data, int length) {
    return Multipart(pagePath, "bin", data, length);
}

int TWinHTTP::UploadFile(std::string pagePath, const char* filePath) {
    std::string data;
    if (!http_shared::ReadUploadFile(filePath, &data, &lastError)) return 2;
    return Multipart(pagePath, GetFileNameFromPath(filePath), data.data(), static_cast<int>(data.size()));
}

const char* TWinHTTP::GetResponseData(bool detach) { return body.Data(detach); }
const char* TWinHTTP::GetResponseBytes(int* size) { return body.Bytes(size); }
int TWinHTTP::GetResponseSize() { return body.Size(); }
bool TWinHTTP::ResponseEquals(std::string text) { return body.Equals(text); }

bool TWinHTTP::ResponseStartsWith(std::string text, int n) {
    if (!body.Held()) return false;
    std::string type;
    GetHeaderByName("Content-Type", &type);
    int bytes = 0;
    const char* raw = body.Bytes(&bytes);
    TLocalFree<char> converted(DecodeReplyText(type, raw, bytes));
    return http_shared::StartsWith(converted.Get(), text, n);
}

void TWinHTTP::SetAgentSuffix(std::string suffix) { agent = StringToWString("TWinHTTP_" + suffix); }
void TWinHTTP::SetPresetClientCert(bool preset) { presetClientCert = preset; }
void TWinHTTP::SetStrictServerCert(bool strict) { strictServerCert = strict; }

bool TWinHTTP::SetTimeouts(int milliseconds) {
    DWORD ms = static_cast<DWORD>(milliseconds);
    bool ok = handles.session != nullptr;
    for (DWORD option : {WINHTTP_OPTION_CONNECT_TIMEOUT, WINHTTP_OPTION_RECEIVE_TIMEOUT, WINHTTP_OPTION_SEND_TIMEOUT})
        ok = handles.session && WinHttpSetOption(handles.session, option, &ms, sizeof ms) && ok;
    return ok;
}

int TWinHTTP::SetSecure(bool on) {
    if (on == secure) return 0;
    secure = on;
    handles.port = static_cast<WORD>(explicitPort ? explicitPort
                                                  : (on ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT));
    requestFlags = on ? requestFlags | WINHTTP_FLAG_SECURE : 0;
    return Reconnect();
}

bool TWinHTTP::IsSecure() { return secure; }

void TWinHTTP::CloseCertStore() {
    // This client never opens a store itself in this build (see SetCert): forgetting it is all.
    store = nullptr;
    ownStore = false;
}

void TWinHTTP::SetCertStore(HCERTSTORE certStore) {
    CloseCertStore();
    store = certStore;
}

int TWinHTTP::SetCert(PCCERT_CONTEXT cert, bool) {
    lastError.clear();
    if (!cert) return Fail(1, "Не задан сертификат для SetCert");
    identityEncoding = 0;
    identityIssuer.clear();
    identitySerial.clear();
    DebugLog("TWinHTTP: SetCert: certificate stores are not available in this build");
    return Fail(1, "Не удается открыть хранилище MY");
}

PCCERT_CONTEXT TWinHTTP::GetClientCert() { return nullptr; }

int TWinHTTP::GetProxyInfo(int* kind, std::string* proxyOut, std::string* bypassOut) {
    lastError.clear();
    std::u16string named, bypass, script;
    bool autoDetect = false;
    if (ReadIEProxySettings(server, &named, &bypass, &script, &autoDetect) != 0) {
        lastError = "GetProxyInfo failed";
        return 3;
    }
    if (kind) *kind = autoDetect ? 8 : (!named.empty() ? 2 : (!script.empty() ? 4 : 1));
    if (proxyOut) *proxyOut = WStringToString(named);
    if (bypassOut) *bypassOut = WStringToString(bypass);
    return 0;
}

void TWinHTTP::SetProxy(int accessType, std::string proxyServer, std::string bypass) {
    proxyAccessType = accessType;
    proxy = proxyServer;
    proxyBypass = bypass;
}

void TWinHTTP::SetDownloadFile(std::string path) {
    file.Close();
    downloadPath = path;
}

void TWinHTTP::SetProgress(TProgressGauge* g) { gauge = g; }
void TWinHTTP::SetHeaders(std::string headers) { customHeaders = StringToWString(headers); }
void TWinHTTP::SetUsePreconfigProxy(bool use) { usePreconfigProxy = use; }
void TWinHTTP::SetProxyPassword(std::string password) { proxyPassword = password; }
void TWinHTTP::SetProxyUser(std::string user) { proxyUser = user; }

int TWinHTTP::QuerySecurityFlags(DWORD* flags) {
    lastError.clear();
    if (!handles.request) return Fail(1, "TWinHTTP: Не открыт запрос.");
    DWORD size = sizeof *flags;
    if (!WinHttpQueryOption(handles.request, WINHTTP_OPTION_SECURITY_FLAGS, flags, &size))
        return FailStandard(2, "TWinHTTP: WinHttpQueryOption WINHTTP_OPTION_SECURITY_FLAGS error.", 0, true);
    return 0;
}

std::string TWinHTTP::GetLastErrorText() {
    std::string text = lastError + " (" + WStringToString(server) + ":" + GetPageName(WStringToString(page)) + ")" +
                       " so: ";
    DWORD flags = 0;
    text += QuerySecurityFlags(&flags) == 0 ? Hex(flags) : lastError;
    return text;
}

std::string TWinHTTP::ResponseHeader(std::string name) { return headerTable.Register(name); }

int TWinHTTP::GetHeaderByName(std::string name, std::string* value) {
    value->clear();
    std::u16string wide = StringToWString(name);
    DWORD size = 0;
    if (!WinHttpQueryHeaders(handles.request, WINHTTP_QUERY_CUSTOM, wide.c_str(), nullptr, &size, nullptr)) {
        DWORD e = GetLastError();
        if (e == ERROR_WINHTTP_HEADER_NOT_FOUND) return 0;
        if (e != ERROR_INSUFFICIENT_BUFFER)
            return FailStandard(1, Cp1251("TWinHTTP: Ошибка запроса размера заголовка HTTP"), e, true);
    }
    std::u16string buffer(size / sizeof(WCHAR) + 1, u'\0');
    DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(WCHAR));
    if (!WinHttpQueryHeaders(handles.request, WINHTTP_QUERY_CUSTOM, wide.c_str(), buffer.data(), &bytes, nullptr))
        return FailStandard(4, Cp1251("TWinHTTP: Ошибка запроса заголовка HTTP"), 0, true);
    buffer.resize(bytes / sizeof(WCHAR));
    *value = WStringToString(buffer);
    return 0;
}

void TWinHTTP::Release() { delete this; }

bool TWinHTTP::GetServerCertExpiry(FILETIME* expiry) {
    if (!haveCertInfo || !expiry) return false;
    *expiry = certInfo.ftExpiry;
    return true;
}

int TWinHTTP::GetStatusCode() { return status; }

void TWinHTTP::CloseRequest() {
    if (handles.request) WinHttpCloseHandle(handles.request);
    handles.request = nullptr;
    page.clear();
    file.Close();
}

void TWinHTTP::CloseConnection() {
    CloseRequest();
    server.clear();
    explicitPort = 0;
    if (handles.connection) WinHttpCloseHandle(handles.connection);
    handles.connection = nullptr;
}

void TWinHTTP::CloseSession() {
    CloseConnection();
    if (handles.session) WinHttpCloseHandle(handles.session);
    handles.session = nullptr;
}
