// TWinHTTP: the client on WinHTTP, with the proxy of the user's settings, the client certificate
// applied per request, and error replies converted by their character set into the error text.
// Russian literals are UTF-8 here and become code page 1251 through Cp1251.
#include "http/class_winhttp.h"

#include <cstdio>

#include "common/DebugLog.h"
#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/LocalFree.h"
#include "common/Numbers.h"
#include "http/ReplyText.h"
#include "store/Certstore.h"

namespace {

// Takes a LocalAlloc'd UTF-16 text from WinHTTP into out (when given) and frees it.
void TakeText(LPWSTR text, std::u16string* out) {
    // A null text gives an empty string; with a null out the text is only freed, as
    // ReadIEProxySettings does with the auto-detected bypass list.
    if (out) *out = text ? std::u16string(text) : std::u16string();
    if (text) LocalFree(text);
}

}  // namespace

// The secure mode is applied through SetSecure once the base has been built with kWinHttpCodes.
TWinHTTP::TWinHTTP(bool secureMode) : THttpCore(kWinHttpCodes) { SetSecure(secureMode); }

// Closes the session's handles when the client is destroyed.
TWinHTTP::~TWinHTTP() { CloseSession(); }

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
    // A separate session without a proxy, used only for the proxy lookup and closed below when it
    // was opened.
    HINTERNET probe = WinHttpOpen(u"WinHTTP AutoProxy/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    DWORD result = 0;
    // Auto-detection needs a host to build the URL from and somewhere to put the proxy; otherwise
    // result stays 0.
    if (!host.empty() && proxyOut) {
        WINHTTP_AUTOPROXY_OPTIONS options{};
        options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
        options.fAutoLogonIfChallenged = TRUE;
        WINHTTP_PROXY_INFO info{};
        std::u16string url = u"http://" + host;
        if (WinHttpGetProxyForUrl(probe, url.c_str(), &options, &info)) {
            TakeText(info.lpszProxy, proxyOut);
            // The detected bypass list is freed and dropped, so bypassOut keeps what it held
            // before.
            TakeText(info.lpszProxyBypass, nullptr);
        } else {
            result = GetLastError();
        }
    }
    if (probe) WinHttpCloseHandle(probe);
    return result;
}

// With usePreconfigProxy, the user's proxy replaces proxyAccessType. For example, when the user's
// settings name no proxy, access becomes the default proxy and the bypass list is dropped, so
// WinHttpOpen gets two nulls. Otherwise the proxy and proxyBypass fields are used as they are.
int TWinHTTP::OpenSession() {
    try {
        DWORD access = static_cast<DWORD>(proxyAccessType);
        std::u16string named, bypass;
        if (usePreconfigProxy) {
            bool autoDetect = false;
            if (ReadIEProxySettings(u"", &named, &bypass, nullptr, &autoDetect) != 0)
                return FailStandard(1, "TWinHTTP: Get Proxy settings failed.", 0);
            access = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
            if (named.empty()) {
                access = WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
                bypass.clear();
            }
        } else {
            named = StringToWString(proxy);
            bypass = StringToWString(proxyBypass);
        }
        std::u16string wideAgent = StringToWString(agent);
        // Empty strings go to WinHttpOpen as null pointers rather than as empty texts.
        handles.session = WinHttpOpen(wideAgent.c_str(), access, named.empty() ? nullptr : named.c_str(),
                                      bypass.empty() ? nullptr : bypass.c_str(), 0);
        if (!handles.session) return FailStandard(1, "TWinHTTP: WinHttpOpen failed.", 0, ErrorLookup::WinHttp);
        return 0;
    } catch (...) {
        return FailStandard(3, Cp1251("TWinHTTP: Неизвестная ошибка при соединении с интернетом."), 0,
                            ErrorLookup::WinHttp);
    }
}

// Needs the session from OpenSession; a null result means the connect failed.
HINTERNET TWinHTTP::OpenConnection(const std::string& host, INTERNET_PORT port) {
    return WinHttpConnect(handles.session, StringToWString(host).c_str(), port, 0);
}

// The default port stays the one Connect was given, so that a change of mode reconnects to it.
WORD TWinHTTP::DefaultPort(bool on) {
    return explicitPort ? static_cast<WORD>(explicitPort) : THttpCore::DefaultPort(on);
}

HINTERNET TWinHTTP::OpenRequestHandle(const char* verb, const std::string& pagePath) {
    certApplied = false;
    std::u16string wideVerb = StringToWString(verb);
    std::u16string widePage = StringToWString(pagePath);
    LPCWSTR accept[] = {u"*/*", nullptr};
    return WinHttpOpenRequest(handles.connection, wideVerb.c_str(), widePage.c_str(), nullptr, nullptr, accept,
                              requestFlags);
}

bool TWinHTTP::SetProxyCredential(ProxyCredential which, const std::string& value) {
    std::u16string wide = StringToWString(value);
    const DWORD option = which == ProxyCredential::User ? WINHTTP_OPTION_PROXY_USERNAME : WINHTTP_OPTION_PROXY_PASSWORD;
    // The length passed is the count of UTF-16 characters, without the terminator.
    return WinHttpSetOption(handles.request, option, wide.data(), static_cast<DWORD>(wide.size())) != FALSE;
}

// These DWORD helpers pass the value by address with its byte size; false means the WinHTTP call
// failed and its reason is left in the thread's last error.
bool TWinHTTP::SetSessionOption(DWORD option, DWORD value) {
    return WinHttpSetOption(handles.session, option, &value, sizeof value) != FALSE;
}

bool TWinHTTP::QueryRequestOption(DWORD option, DWORD* value) {
    DWORD size = sizeof *value;
    return WinHttpQueryOption(handles.request, option, value, &size) != FALSE;
}

bool TWinHTTP::SetRequestOption(DWORD option, DWORD value) {
    return WinHttpSetOption(handles.request, option, &value, sizeof value) != FALSE;
}

// Codes: 1 when no request is open, 2 when a chosen identity is not in the store, 4 when WinHTTP
// rejects the context, and 3 when an exception is thrown. With no identity chosen, cert stays null
// and a null context is set. On a connection that is not secure, nothing is set at all.
int TWinHTTP::SetClientCertOnRequest() {
    try {
        if (!handles.request) return Fail(1, "TWinHTTP: Не открыт запрос.");
        PCCERT_CONTEXT cert = nullptr;
        if (identityEncoding != 0) {
            cert = FindIdentity();
            if (!cert) return Fail(2, "Не найден сертификат в хранилище компьютера!");
        }
        int result = 0;
        // No context tells the server that no certificate comes.
        if (secure && !WinHttpSetOption(handles.request, WINHTTP_OPTION_CLIENT_CERT_CONTEXT,
                                        const_cast<_CERT_CONTEXT*>(cert), cert ? sizeof(CERT_CONTEXT) : 0)) {
            // The text about the OS requirement is added only when no certificate was set.
            FailStandard(4,
                         Cp1251(cert ? "Не возможно установить сертификат для сессии."
                                     : "Не возможно установить сертификат для сессии.\r\nТребуется ОС не ниже XP "
                                       "SP3 или Win2003 Server SP2."),
                         0, ErrorLookup::WinHttp);
            DebugLog(lastError);
            result = 4;
        }
        // Frees the context found by FindIdentity; on the paths that reach this line, cert is
        // either null or that context.
        CertFreeCertificateContext(cert);
        return result;
    } catch (...) {
        return FailStandard(3, Cp1251("TWinHTTP: Неизвестная ошибка при попытке установки сертификата для сессии."),
                            0, ErrorLookup::WinHttp);
    }
}

// Looks the certificate up by the issuer and serial number that SetCert copied. It returns null
// when no store is open or no identity is chosen.
PCCERT_CONTEXT TWinHTTP::FindIdentity() {
    if (!store || identityEncoding == 0) return nullptr;
    CERT_ID id{};
    id.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
    id.IssuerSerialNumber.Issuer = {static_cast<DWORD>(identityIssuer.size()), identityIssuer.data()};
    id.IssuerSerialNumber.SerialNumber = {static_cast<DWORD>(identitySerial.size()), identitySerial.data()};
    return FindCertByIssuerSerial(store, &id);
}

int TWinHTTP::OpenDownloadTarget() {
    // CREATE_NEW fails on an existing file, and that failure gives code 2.
    if (!file.Open(downloadPath, CREATE_NEW)) return Fail(2, "TWinHTTP: CreateFile failed.");
    return 0;
}

// presetClientCert starts true, so by default the certificate is set before the first send.
// certApplied then keeps OnSendError from setting it a second time. Any failure in
// SetClientCertOnRequest is reported here as 2, whatever code it gave.
int TWinHTTP::BeginSend() {
    certApplied = false;
    if (presetClientCert) {
        if (SetClientCertOnRequest() != 0) return 2;
        certApplied = true;
    }
    return 0;
}

// A length of zero or less sends no body and passes a null data pointer. The reply is awaited only
// when the send succeeded. The progress text records how far the exchange got; for example,
// "sent=1recived=0" means the request went out but no response came back. OnSendError appends this
// text to its messages.
bool TWinHTTP::SendOnce(const std::string& headers, const void* data, int length, std::string* progress) {
    std::u16string wide = StringToWString(headers);
    DWORD bytes = static_cast<DWORD>(length > 0 ? length : 0);
    bool sent = WinHttpSendRequest(handles.request, wide.empty() ? nullptr : wide.c_str(),
                                   static_cast<DWORD>(wide.size()), bytes ? const_cast<void*>(data) : nullptr, bytes,
                                   bytes, 0) != FALSE;
    bool received = sent && WinHttpReceiveResponse(handles.request, nullptr) != FALSE;
    *progress = std::string("sent=") + (sent ? "1" : "0") + "recived=" + (received ? "1" : "0");
    return received;
}

// When the server asks for a certificate, the first request sets it and returns -1, or 4 if
// setting it failed. A second request returns 0. Any other error becomes a failure code that
// carries the progress text.
int TWinHTTP::OnSendError(DWORD e, const std::string& progress) {
    if (e == ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED) {
        if (certApplied) return 0;  // the status query then fails
        certApplied = true;
        return SetClientCertOnRequest() == 0 ? -1 : 4;
    }
    // Puts the send error back as the thread's last error before the failure texts are built.
    SetLastError(e);
    // The text for an untrusted CA points the user to the support page for installing the chain.
    if (e == ERROR_WINHTTP_SECURE_INVALID_CA)
        return FailStandard(codes.untrustedCa,
                            Cp1251("TWinHTTP: Ошибка при отправке запроса. Возможно не установлена цепочка "
                                   "сертификатов УЦ.\r\nДля установки цепочки зайдите по адресу\r\n") +
                                http_transfer::SupportPageAddress() + "\r\n" + progress,
                            e, ErrorLookup::WinHttp);
    if (e == ERROR_WINHTTP_SECURE_FAILURE)
        return FailStandard(12175,
                            Cp1251("TWinHTTP: Ошибка при отправке запроса (SECURE_FAILURE).\r\nПопробуйте заново "
                                   "повторить операцию.\r\n") +
                                progress,
                            e, ErrorLookup::WinHttp);
    return FailStandard(codes.sendFailed, Cp1251("TWinHTTP: Ошибка при отправке запроса.\r\n") + progress, e,
                        ErrorLookup::WinHttp);
}

bool TWinHTTP::QueryServerCertExpiry(FILETIME* expiry) {
    WINHTTP_CERTIFICATE_INFO info{};
    DWORD size = sizeof info;
    // On failure, the problem is only logged and false is returned, so the caller can go on
    // without an expiry date.
    if (!WinHttpQueryOption(handles.request, WINHTTP_OPTION_SECURITY_CERTIFICATE_STRUCT, &info, &size)) {
        DebugLog(FormatErrorMessage("TWinHTTP: WinHttpQueryOption WINHTTP_OPTION_SECURITY_CERTIFICATE_STRUCT failed",
                                    0, ErrorLookup::WinHttp));
        return false;
    }
    TakeServerCertExpiry(info, expiry);
    return true;
}

bool TWinHTTP::QueryStatus(int* code) {
    // The status code comes back as text. size returns a byte count, which is divided by
    // sizeof(WCHAR) to get the character count.
    WCHAR text[64] = {};
    DWORD size = sizeof text;
    if (!WinHttpQueryHeaders(handles.request, WINHTTP_QUERY_STATUS_CODE, nullptr, text, &size, nullptr)) return false;
    *code = 0;
    // code was set to 0 just above, so it holds no earlier value whatever ParseDecimal does.
    ParseDecimal(WStringToString(std::u16string(text, size / sizeof(WCHAR))).c_str(), code);
    return true;
}

// known is true only when a numeric Content-Length header is present and greater than 0. For
// example, "Content-Length: 0" leaves known false, and the gauge is then not reset.
int TWinHTTP::PrepareRead(bool toFile, bool* known) {
    if (!WinHttpQueryDataAvailable(handles.request, &dataAvailable))
        return FailStandard(3, "TWinHTTP. Error WinHttpQueryDataAvailable.", 0, ErrorLookup::WinHttp);
    // The gauge moves by the announced length, as THTTP's does.
    DWORD length = 0, size = sizeof length;
    *known = WinHttpQueryHeaders(handles.request, WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER, nullptr,
                                 &length, &size, nullptr) &&
             length > 0;
    if (gauge && *known && toFile && file.IsOpen()) {
        gauge->SetMax(static_cast<int>(length));
        gauge->SetPosition(0);
    }
    return 0;
}

bool TWinHTTP::ReadChunk(void* buffer, DWORD bytes, DWORD* got) {
    return WinHttpReadData(handles.request, buffer, bytes, got) != FALSE;
}

// Returns false when no body is held. Otherwise the body is decoded by the charset in Content-Type
// before the comparison; if that header is missing, type stays empty.
bool TWinHTTP::ResponseStartsWith(std::string text, int n) {
    if (!body.Held()) return false;
    try {
        std::string type;
        GetHeaderByName("Content-Type", &type);
        int bytes = 0;
        const char* raw = body.Bytes(&bytes);
        TLocalFree<char> converted(DecodeReplyText(type, raw, bytes));
        return http_transfer::StartsWithHeadOf(converted.Get(), text, n);
    } catch (...) {
        // A reply that cannot even be compared does not start with the text.
        return false;
    }
}

void TWinHTTP::SetPresetClientCert(bool preset) { presetClientCert = preset; }
void TWinHTTP::SetStrictServerCert(bool strict) { strictServerCert = strict; }

// A null cert returns 1 and keeps the old identity. Otherwise the identity is cleared first, so a
// store that fails to open leaves none. Only the issuer and serial bytes are copied; the context
// itself is not kept. machineStore matters only when no store is open yet.
int TWinHTTP::SetCert(PCCERT_CONTEXT cert, bool machineStore) {
    lastError.clear();
    if (!cert) return Fail(1, "Не задан сертификат для SetCert");
    identityEncoding = 0;
    identityIssuer.clear();
    identitySerial.clear();
    if (!store && OpenMyStore(machineStore) != 0) return 1;
    const CERT_INFO* info = cert->pCertInfo;
    identityIssuer.assign(info->Issuer.pbData, info->Issuer.pbData + info->Issuer.cbData);
    identitySerial.assign(info->SerialNumber.pbData, info->SerialNumber.pbData + info->SerialNumber.cbData);
    identityEncoding = X509_ASN_ENCODING;
    return 0;
}

// Each call finds a new context in the store, and the caller frees it.
PCCERT_CONTEXT TWinHTTP::GetClientCert() { return FindIdentity(); }

int TWinHTTP::GetProxyInfo(int* kind, std::string* proxyOut, std::string* bypassOut) {
    lastError.clear();
    std::u16string named, bypass, script;
    bool autoDetect = false;
    if (ReadIEProxySettings(StringToWString(server), &named, &bypass, &script, &autoDetect) != 0) {
        lastError = "GetProxyInfo failed";
        return 3;
    }
    // Checked in order: auto-detect gives 8, a named proxy 2, a script URL 4, and none of these 1.
    // For example, auto-detect together with a named proxy gives 8. After the auto-detect
    // fallback, autoDetect stays false, so a detected proxy gives 2.
    if (kind) *kind = autoDetect ? 8 : (!named.empty() ? 2 : (!script.empty() ? 4 : 1));
    if (proxyOut) *proxyOut = WStringToString(named);
    if (bypassOut) *bypassOut = WStringToString(bypass);
    return 0;
}

// Codes: 1 when no request is open, 2 when the flags query fails; lastError is cleared first.
int TWinHTTP::QuerySecurityFlags(DWORD* flags) {
    lastError.clear();
    if (!handles.request) return Fail(1, "TWinHTTP: Не открыт запрос.");
    DWORD size = sizeof *flags;
    if (!WinHttpQueryOption(handles.request, WINHTTP_OPTION_SECURITY_FLAGS, flags, &size))
        return FailStandard(2, "TWinHTTP: WinHttpQueryOption WINHTTP_OPTION_SECURITY_FLAGS error.", 0,
                            ErrorLookup::WinHttp);
    return 0;
}

std::string TWinHTTP::ErrorSuffix() {
    DWORD flags = 0;
    // Either the security flags in hex or, when they cannot be read, the error text that
    // QuerySecurityFlags has just set.
    return " so: " + (QuerySecurityFlags(&flags) == 0 ? HexCode(flags) : lastError);
}

// The first call passes no buffer, only to learn the size. A missing header gives 0 with an empty
// value. Any error other than too small a buffer gives code 1.
int TWinHTTP::GetHeaderByName(std::string name, std::string* value) {
    value->clear();
    try {
        std::u16string wide = StringToWString(name);
        DWORD size = 0;
        if (!WinHttpQueryHeaders(handles.request, WINHTTP_QUERY_CUSTOM, wide.c_str(), nullptr, &size, nullptr)) {
            DWORD e = GetLastError();
            if (e == ERROR_WINHTTP_HEADER_NOT_FOUND) return 0;
            if (e != ERROR_INSUFFICIENT_BUFFER)
                return FailStandard(1, Cp1251("TWinHTTP: Ошибка запроса размера заголовка HTTP"), e,
                                    ErrorLookup::WinHttp);
        }
        // One character more than asked for: the value comes back zero-terminated whatever it holds.
        DWORD bytes = size + sizeof(WCHAR);
        // LPTR zero-fills the buffer, so the extra character is a terminator.
        TLocalFree<WCHAR> buffer(static_cast<WCHAR*>(LocalAlloc(LPTR, bytes)));
        if (!buffer.Get()) return Fail(4, "TWinHTTP: GetHeaderByName. LocalAlloc failed");
        if (!WinHttpQueryHeaders(handles.request, WINHTTP_QUERY_CUSTOM, wide.c_str(), buffer.Get(), &bytes, nullptr))
            return FailStandard(4, Cp1251("TWinHTTP: Ошибка запроса заголовка HTTP"), 0, ErrorLookup::WinHttp);
        *value = WStringToString(std::u16string(buffer.Get(), bytes / sizeof(WCHAR)));
        return 0;
    } catch (...) {
        value->clear();
        return Fail(4, "TWinHTTP: GetHeaderByName. LocalAlloc failed");
    }
}

void TWinHTTP::CloseInetHandle(HINTERNET handle) { WinHttpCloseHandle(handle); }
