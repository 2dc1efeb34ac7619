// THTTP: the client on WinInet, with dial-up, client-certificate and password prompts, connection
// retries, resumed downloads and error replies copied into the error text.
// Russian literals are UTF-8 here and become code page 1251 through Cp1251.
#include "http/class_http.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/DebugLog.h"
#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/LocalFree.h"
#include "store/Certstore.h"

namespace {

// These flags let InternetErrorDlg check the reply headers for errors, store what the user picks
// in the request handle, and read the data it needs from the handle.
constexpr DWORD kDialogFlags =
    FLAGS_ERROR_UI_FILTER_FOR_ERRORS | FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS | FLAGS_ERROR_UI_FLAGS_GENERATE_DATA;
// The number of extra sends allowed after ERROR_INTERNET_CANNOT_CONNECT within one round;
// BeginRound resets the count.
constexpr int kConnectRetries = 500;

}  // namespace

// A nonzero offset makes a download continue an existing file from that byte instead of starting
// it anew.
THTTP::THTTP(bool secureMode, int offset) : THttpCore(kWinInetCodes), resumeOffset(offset) { SetSecure(secureMode); }

// The session is closed before the certificate store.
THTTP::~THTTP() {
    CloseSession();
    CloseCertStore();  // this client's own: the core's destructor no longer reaches it
}

// The access type is chosen as follows: preconfigured settings when usePreconfigProxy is set,
// otherwise direct when proxy is empty and the named proxy when it is not. The bypass list is
// passed only with a named proxy.
int THTTP::OpenSession() {
    try {
        // An explicit proxy belongs to this client's session only: set on the process it would stay
        // after the client and change every other WinInet user of the process.
        DWORD access = INTERNET_OPEN_TYPE_PRECONFIG;
        if (!usePreconfigProxy) access = proxy.empty() ? INTERNET_OPEN_TYPE_DIRECT : INTERNET_OPEN_TYPE_PROXY;
        bool named = access == INTERNET_OPEN_TYPE_PROXY;
        handles.session = InternetOpenA(agent.c_str(), access, named ? proxy.c_str() : nullptr,
                                        named && !proxyBypass.empty() ? proxyBypass.c_str() : nullptr, 0);
        if (!handles.session) return Fail(1, "THTTP: InternetOpen failed.");
        // When there is no connection and the machine uses a modem, the default connection is
        // dialed, and any nonzero result is a failure. Without a modem the client is only marked
        // offline, which ErrorSuffix then reports.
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

HINTERNET THTTP::OpenConnection(const std::string& host, INTERNET_PORT port) {
    return InternetConnectA(handles.session, host.c_str(), port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 1);
}

// Any content type is accepted. The default HTTP version and no referrer are used, and
// requestFlags sets the request's flags.
HINTERNET THTTP::OpenRequestHandle(const char* verb, const std::string& pagePath) {
    LPCSTR accept[] = {"*/*", nullptr};
    return HttpOpenRequestA(handles.connection, verb, pagePath.c_str(), nullptr, nullptr, accept, requestFlags, 1);
}

bool THTTP::SetProxyCredential(ProxyCredential which, const std::string& value) {
    const DWORD option = which == ProxyCredential::User ? INTERNET_OPTION_PROXY_USERNAME : INTERNET_OPTION_PROXY_PASSWORD;
    // The option length counts the terminating zero.
    return InternetSetOptionA(handles.request, option, const_cast<char*>(value.c_str()),
                              static_cast<DWORD>(value.size() + 1)) != FALSE;
}

bool THTTP::SetSessionOption(DWORD option, DWORD value) {
    return InternetSetOptionA(handles.session, option, &value, sizeof value) != FALSE;
}

bool THTTP::QueryRequestOption(DWORD option, DWORD* value) {
    DWORD size = sizeof *value;
    return InternetQueryOptionA(handles.request, option, value, &size) != FALSE;
}

bool THTTP::SetRequestOption(DWORD option, DWORD value) {
    return InternetSetOptionA(handles.request, option, &value, sizeof value) != FALSE;
}

int THTTP::PrepareRequest() { return SetClientCertOnRequest(); }

// Returns 1 without a request. Failing to set the certificate is only logged, and the result is
// still 0.
int THTTP::SetClientCertOnRequest() {
    try {
        if (!handles.request) return Fail(1, "THTTP: Не открыт запрос.");
        if (clientCert && secure &&
            !InternetSetOptionA(handles.request, INTERNET_OPTION_CLIENT_CERT_CONTEXT,
                                const_cast<_CERT_CONTEXT*>(clientCert), sizeof(CERT_CONTEXT)))
            DebugLog(Cp1251("Невозможно установит сертификат для сессии"));
        return 0;
    } catch (...) {
        return Fail(3, "THTTP: Неизвестная ошибка при попытке установки сертификата для сессии.");
    }
}

int THTTP::OpenDownloadTarget() {
    // Returns 2 when the file cannot be opened. With a nonzero offset the file is opened in resume
    // mode and keeps the target's bytes.
    if (!file.Open(downloadPath, OPEN_ALWAYS, resumeOffset != 0)) return Fail(2, "THTTP: CreateFile failed.");
    // A resumed download continues a file that holds exactly the bytes before the offset; with offset
    // 0 the file is written from its start and cut where the body ends.
    if (resumeOffset != 0 &&
        SetFilePointer(file.Handle(), 0, nullptr, FILE_END) != static_cast<DWORD>(resumeOffset)) {
        file.Close();
        return Fail(2, "THTTP: SetFilePointer failed!");
    }
    return 0;
}

int THTTP::BeginSend() {
    // Reset for each send, so every send gets its own certificate attempt.
    certTried = false;
    return 0;
}

// Ending a send allows the next one to prompt for a password again.
void THTTP::EndSend() { quiet = false; }

void THTTP::BeginRound() {
    DebugLog(page);
    DebugLog("THTTP: Try to SendRequest");
    // The retry count is per round, so each round may retry a failed connection up to
    // kConnectRetries times.
    retries = 0;
}

bool THTTP::SendOnce(const std::string& headers, const void* data, int length, std::string*) {
    return HttpSendRequestA(handles.request, headers.c_str(), static_cast<DWORD>(headers.size()),
                            const_cast<void*>(data), static_cast<DWORD>(length)) != FALSE;
}

// Returns -1 to send again; any other value is the result of Fail. A certificate request goes like
// this: with a certificate on a secure request, the first time sets it and retries, and the next
// time fails with "client authentication required". Without one, the dialog is shown once if it is
// allowed, and otherwise one plain retry is made before failing.
int THTTP::OnSendError(DWORD e, const std::string&) {
    DebugLog("THTTP: HttpSendRequest error: " + std::to_string(e));
    if (e == ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED) {
        if (!certTried && clientCert && secure) {
            DebugLog("THTTP: Try to Set INTERNET_OPTION_CLIENT_CERT_CONTEXT");
            SetClientCertOnRequest();
            certTried = true;
            return -1;
        }
        if (certDialogAllowed && !certTried) {
            DebugLog("THTTP: OutPut InternetErrorDlg");
            certTried = true;
            if (InternetErrorDlg(nullptr, handles.request, e, kDialogFlags, nullptr) == ERROR_SUCCESS) return -1;
            return Fail(2, "THTTP: Не установлен сертификат для сессии.");
        }
        if (certTried) return Fail(2, "THTTP: Требуется клиентская аутентификация.");
        certTried = true;
        return -1;
    }
    if (e == ERROR_INTERNET_INVALID_CA) {
        SetLastError(e);
        return FailStandard(codes.untrustedCa,
                            Cp1251("THTTP: Ошибка при отправке запроса. Возможно не установлена цепочка "
                                   "сертификатов Удостоверяющего Центра.\r\nДля установки цепочки зайдите по "
                                   "адресу\r\n") +
                                http_transfer::SupportPageAddress(),
                            e);
    }
    if (e == ERROR_INTERNET_CANNOT_CONNECT) {
        if (++retries <= kConnectRetries) {
            DebugLog("THTTP: ERROR_INTERNET_CANNOT_CONNECT - trying again #" + std::to_string(retries) + " from " +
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
    return FailStandard(codes.sendFailed, Cp1251("THTTP: Ошибка при отправке запроса."), e);
}

bool THTTP::QueryServerCertExpiry(FILETIME* expiry) {
    INTERNET_CERTIFICATE_INFO info{};
    DWORD size = sizeof info;
    // A failure is logged and gives false, and *expiry is left unset.
    if (!InternetQueryOptionA(handles.request, INTERNET_OPTION_SECURITY_CERTIFICATE_STRUCT, &info, &size)) {
        DebugLog(FormatErrorMessage("THTTP: InternetQueryOption INTERNET_OPTION_SECURITY_CERTIFICATE failed"));
        return false;
    }
    TakeServerCertExpiry(info, expiry);
    return true;
}

bool THTTP::QueryStatus(int* code) {
    DebugLog("THTTP: Try to HttpQueryInfo");
    DWORD value = 0;
    DWORD size = sizeof value;
    // The status is read in numeric form, for example 200.
    if (!HttpQueryInfoA(handles.request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &value, &size, nullptr))
        return false;
    *code = static_cast<int>(value);
    return true;
}

int THTTP::OnAuthChallenge(bool* again) {
    // The dialog is shown at most once per send. ERROR_INTERNET_FORCE_RETRY means the user entered
    // credentials, so the request is sent again with quiet set; any other answer, or a second
    // challenge, fails with 2.
    if (!quiet && InternetErrorDlg(nullptr, handles.request, ERROR_INTERNET_INCORRECT_PASSWORD, kDialogFlags,
                                   nullptr) == ERROR_INTERNET_FORCE_RETRY) {
        quiet = true;
        *again = true;
        return 0;
    }
    DebugLog("THTTP: InternetErrorDlg ERROR_INTERNET_INCORRECT_PASSWORD");
    if (quiet) DebugLog("THTTP: quiet");
    return Fail(2, "THTTP: Не установлены имя пользователя и пароль для сессии.");
}

int THTTP::PrepareRead(bool toFile, bool* known) {
    replyLength = -1;
    // The offset continues a download file; an error reply read into memory starts at its first byte.
    const int offset = toFile ? resumeOffset : 0;
    // A seek to the end gives the reply's length. A failed seek, or a result of zero or above
    // LONG_MAX, counts as an unknown length.
    DWORD end = InternetSetFilePointer(handles.request, 0, nullptr, FILE_END, 0);
    *known = end != static_cast<DWORD>(-1) && static_cast<LONG>(end) > 0;
    if (*known) {
        replyLength = static_cast<int>(end);
        // A resumed download must really continue at the offset, or the file would be corrupt.
        if (InternetSetFilePointer(handles.request, offset, nullptr, FILE_BEGIN, 0) != static_cast<DWORD>(offset) &&
            offset != 0)
            return Fail(2, "THTTP: SetFilePointer failed!");
        if (gauge) {
            gauge->SetMax(replyLength);
            gauge->SetPosition(offset);
        }
        return 0;
    }
    DWORD length = 0;
    DWORD size = sizeof length;
    if (HttpQueryInfoA(handles.request, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &length, &size, nullptr))
        replyLength = static_cast<int>(length);
    // When the length is unknown, Content-Length is used only for replyLength. Without a seek, a
    // download cannot continue at a nonzero offset, so it fails.
    if (offset != 0) return Fail(2, "THTTP: SetFilePointer failed!");
    return 0;
}

bool THTTP::ReadChunk(void* buffer, DWORD size, DWORD* got) {
    // *got is 0 at the end of the body.
    return InternetReadFile(handles.request, buffer, size, got) != FALSE;
}

void THTTP::SetQuietAuth(bool on) { quiet = on; }
void THTTP::SetCertDialogAllowed(bool allowed) { certDialogAllowed = allowed; }

void THTTP::CloseCertStore() {
    // The certificate is freed only while a store is open, and always before the base class closes
    // the store.
    if (store) {
        CertFreeCertificateContext(clientCert);
        clientCert = nullptr;
    }
    THttpCore::CloseCertStore();
}

int THTTP::SetCert(PCCERT_CONTEXT cert, bool machineStore) {
    if (!cert) return Fail(1, "Не задан сертификат для SetCert");
    // The previous certificate is released before the lookup, so after a failure no certificate is
    // set.
    CertFreeCertificateContext(clientCert);
    clientCert = nullptr;
    const bool opened = !store;
    // A store is opened only when none is open, and only a store opened here is cleared again when
    // the lookup fails.
    if (opened && OpenMyStore(machineStore) != 0) return 1;
    CERT_ID id{};
    id.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
    // The context used is the store's own, found by the given certificate's issuer and serial
    // number.
    id.IssuerSerialNumber = {cert->pCertInfo->Issuer, cert->pCertInfo->SerialNumber};
    clientCert = FindCertByIssuerSerial(store, &id);
    if (!clientCert) {
        if (opened) SetCertStore(nullptr);
        return Fail(2, "Не найден сертификат в хранилище компьютера!");
    }
    return 0;
}

// The caller gets its own duplicated reference and frees it.
PCCERT_CONTEXT THTTP::GetClientCert() { return clientCert ? CertDuplicateCertificateContext(clientCert) : nullptr; }

// Reads the LAN's proxy settings through a NULL handle, so the settings read are not this
// session's. Returns 0 on success, 2 when the query fails and 3 on an exception.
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
        // Each string returned is freed with GlobalFree after it is copied; the autoconfig address
        // is freed without being returned.
        auto take = [](LPSTR text, std::string* out) {
            if (out) *out = text ? text : "";
            if (text) GlobalFree(text);
        };
        take(options[0].Value.pszValue, nullptr);
        // *kind is written only when the flags are nonzero.
        if (kind && options[2].Value.dwValue) *kind = static_cast<int>(options[2].Value.dwValue);
        take(options[3].Value.pszValue, bypassOut);
        take(options[4].Value.pszValue, proxyOut);
        return 0;
    } catch (...) {
        return 3;
    }
}

int THTTP::QueryExtendedError() {
    // Returns 1 without a session, 2 when the query fails and 0 when socketError holds the
    // session's extended error.
    if (!handles.session) return 1;
    try {
        DWORD size = sizeof socketError;
        return InternetQueryOptionA(handles.session, INTERNET_OPTION_EXTENDED_ERROR, &socketError, &size) ? 0 : 2;
    } catch (...) {
        return 3;
    }
}

std::string THTTP::ErrorSuffix() {
    std::string text;
    // Each part is added only when it applies: the connection state when the client is offline,
    // and the socket error when it can be read.
    if (offline) text += "; ConnectionState: " + HexCode(connectionState);
    if (QueryExtendedError() == 0) text += "; SocketError: " + HexCode(socketError);
    return text;
}

namespace {

// A zeroed block of bytes (at least the name and its zero) that starts with the name, as
// HTTP_QUERY_CUSTOM takes it; NULL when there is no memory.
char* NameBuffer(const std::string& name, std::size_t bytes) {
    // LPTR zeroes the block, so the copied name already ends in a zero byte.
    auto* buffer = static_cast<char*>(LocalAlloc(LPTR, std::max(bytes, name.size() + 1)));
    if (buffer) std::memcpy(buffer, name.c_str(), name.size());
    return buffer;
}

}  // namespace

// With HTTP_QUERY_CUSTOM the buffer holds the header name on entry and the value on return. The
// first call, sized to the name alone, usually fails with ERROR_INSUFFICIENT_BUFFER and leaves the
// needed size in size. For example, name "X-A" with a 10-byte value is retried with a buffer of at
// least size + 1 bytes.
int THTTP::GetHeaderByName(std::string name, std::string* value) {
    value->clear();
    try {
        TLocalFree<char> buffer(NameBuffer(name, name.size() + 1));
        if (!buffer.Get()) return Fail(4, "THTTP: GetHeaderByName. LocalAlloc failed");
        DWORD size = static_cast<DWORD>(name.size());
        if (HttpQueryInfoA(handles.request, HTTP_QUERY_CUSTOM, buffer.Get(), &size, nullptr)) {
            value->assign(buffer.Get());
            return 0;
        }
        DWORD e = GetLastError();
        // A missing header is not an error: it gives 0 and an empty value.
        if (e == ERROR_HTTP_HEADER_NOT_FOUND) return 0;
        if (e != ERROR_INSUFFICIENT_BUFFER)
            return FailStandard(1, Cp1251("THTTP: Ошибка запроса размера заголовка HTTP"), e);
        const std::size_t bytes = std::max<std::size_t>(name.size() + 1, static_cast<std::size_t>(size) + 1);
        buffer.Reset(NameBuffer(name, bytes));
        if (!buffer.Get()) return Fail(4, "THTTP: GetHeaderByName. LocalAlloc failed");
        size = static_cast<DWORD>(bytes);
        if (!HttpQueryInfoA(handles.request, HTTP_QUERY_CUSTOM, buffer.Get(), &size, nullptr))
            return Fail(4, "THTTP: Ошибка запроса заголовка HTTP");
        value->assign(buffer.Get());
        return 0;
    } catch (...) {
        value->clear();
        return Fail(4, "THTTP: GetHeaderByName. LocalAlloc failed");
    }
}

void THTTP::CloseInetHandle(HINTERNET handle) { InternetCloseHandle(handle); }
