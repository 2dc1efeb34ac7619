// SendThrowHTTP: one request on WinInet from opening to the last byte.
// Russian literals are UTF-8 here and become code page 1251 through Cp1251.
#include "http/SendThrowHTTP.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "http/HttpCore.h"
#include "http/CaClient.h"
#include "http/Transfer.h"
#include "platform/inet.h"
#include "platform/ascii.h"
#include "platform/kernel/settings.h"
#include "platform/owner.h"

namespace {

// Every request keeps its connection, sends no cookies, may be redirected between HTTP and HTTPS,
// and asks for a fresh copy instead of a cached one. OpenAndSend adds INTERNET_FLAG_SECURE when
// Secure() holds.
constexpr DWORD kFlags = INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_NO_COOKIES |
                         INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTP | INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTPS |
                         INTERNET_FLAG_RESYNCHRONIZE | INTERNET_FLAG_PRAGMA_NOCACHE;
// The size of each read handed to ReadBody. A reply in memory keeps room for one more chunk plus a
// terminator before every read.
constexpr DWORD kReadChunk = 1024;

using InetHandle = platform::TOwner<HINTERNET, &InternetCloseHandle>;

// Text that goes into the buffer as it is, within the buffer's limit.
void AppendPlain(char* errBuf, const std::string& text) {
    // The last error is cleared for the append and then put back, so the text goes in without a
    // pending system error and the caller's GetLastError is unchanged.
    DWORD saved = GetLastError();
    SetLastError(0);
    AppendErrorInfo(errBuf, text);
    SetLastError(saved);
}

// The state of one request, shared by the steps below. The owners root, connection and request are
// destroyed in reverse order of declaration, so the request handle closes before its connection
// and the connection before the session.
struct Call {
    Call(const char* h, const char* p, char* e, TProgressGauge* b, int offset)
        : host(h), path(p), errBuf(e), bar(b), resumeOffset(offset) {}
    const char* host;
    const char* path;
    char* errBuf;
    TProgressGauge* bar;
    int resumeOffset;
    // Set when the machine is not connected and has no modem. The request still goes ahead, and
    // AppendWhere then adds the connection state to the error text.
    bool offline = false;
    DWORD state = 0;
    InetHandle root, connection, request;
    http_transfer::DownloadFile file;
    http_transfer::Pace pace;

    // Converts the UTF-8 text to code page 1251 and appends it with extra as the error code. A
    // NULL text only returns the code.
    int Fail(int code, const char* utf8, DWORD extra = 0) {
        if (utf8) AppendErrorInfo(errBuf, Cp1251(utf8), extra);
        return code;
    }
};

// The deadline shares kReplyTooSlow with a body that arrives too slowly.
int FailDeadline(Call& c) {
    AppendPlain(c.errBuf, "SendThrowHTTP. " + DeadlineText(kDeadlineSetting));
    return kReplyTooSlow;
}

// Returns 0 when connected, and also when offline without a modem (the offline flag is set). With
// a modem it dials, and a nonzero InternetDial result fails with 2. Any exception gives 4.
int CheckConnection(Call& c) {
    try {
        if (InternetGetConnectedState(&c.state, 0)) return 0;
        if (c.state & INTERNET_CONNECTION_MODEM) {
            DWORD_PTR id = 0;
            if (InternetDial(nullptr, nullptr, 0, &id, 0) != 0)
                return c.Fail(2, "SendThrowHTTP. Internet Attempt Connect failed. Can't establish connection.");
        } else {
            c.offline = true;
        }
        return 0;
    } catch (...) {
        return c.Fail(4, "SendThrowHTTP. Неизвестная ошибка при соединении с интернетом.");
    }
}

// The host part of a URL, lower case.
std::string UrlHost(const std::string& url) {
    std::size_t from = url.find("://");
    from = from == std::string::npos ? 0 : from + 3;
    std::size_t to = url[from] == '[' ? url.find(']', from) + 1 : url.find_first_of(":/?#", from);
    std::string host = url.substr(from, to == std::string::npos ? std::string::npos : to - from);
    return platform::AsciiLowerText(host);
}

std::string FinalUrl(HINTERNET request) {
    DWORD size = 0;
    // The first query, with no buffer, must fail with ERROR_INSUFFICIENT_BUFFER to report the
    // size. Any other outcome yields "".
    if (InternetQueryOptionA(request, INTERNET_OPTION_URL, nullptr, &size) || GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return {};
    std::string url(size, '\0');
    if (!InternetQueryOptionA(request, INTERNET_OPTION_URL, url.data(), &size)) return {};
    url.resize(size);
    return url;
}

// The installer comes through here: a redirect may change the scheme (the request flags allow it), but
// a reply from another server is refused, whatever that server sends.
int CheckFinalServer(Call& c, const std::string& server) {
    std::string url = FinalUrl(c.request.Get());
    std::string wanted = UrlHost("http://" + server);
    // Only the hosts are compared; the scheme and port may differ. server comes without its port
    // (SplitHostPort removed it). An empty URL, meaning the query failed, is refused like a
    // foreign host.
    if (!url.empty() && UrlHost(url) == wanted) return 0;
    AppendErrorInfo(c.errBuf, Cp1251("SendThrowHTTP. Ошибка при отправке запроса."), ERROR_HTTP_REDIRECT_FAILED);
    AppendPlain(c.errBuf, Cp1251(".\r\n Запрос переадресован на другой сервер: ") + url);
    // 8 is also the code of a failed send; ERROR_HTTP_REDIRECT_FAILED tells the two apart in the
    // text.
    return 8;
}

// The installer, its link and its signature come from the CA: over HTTPS with the server's certificate
// checked, as the CA client goes, unless the installation's CA serves plain HTTP only.
bool Secure() { return !platform::SettingFlag(kPlainHttpSetting); }

// A page or the signature has the whole exchange within the deadline; the installer's archive, which
// may be large on a slow line, has the lowest rate instead.
void StartPace(Call& c, bool toFile) {
    // A file download gets its pace from StartDownloadPace. Otherwise a negative deadline setting
    // becomes 0, which Pace treats as no deadline, and WinInet's three timeouts are the steps cut
    // to the deadline.
    if (toFile) return StartDownloadPace(&c.pace);
    HINTERNET request = c.request.Get();
    c.pace.Start(static_cast<DWORD>(std::max(0L, platform::SettingInt(kDeadlineSetting))),
                 {INTERNET_OPTION_CONNECT_TIMEOUT, INTERNET_OPTION_SEND_TIMEOUT, INTERNET_OPTION_RECEIVE_TIMEOUT},
                 [request](DWORD option, DWORD* ms) {
                     DWORD size = sizeof *ms;
                     return InternetQueryOptionA(request, option, ms, &size) != FALSE;
                 },
                 [request](DWORD option, DWORD ms) {
                     return InternetSetOptionA(request, option, &ms, sizeof ms) != FALSE;
                 });
}

// Step codes in order: 1 no session, 2 or 4 connection, 5 connect, 6 open request, 8 send or wrong
// final server, 9 status query. Otherwise the HTTP status itself is returned, 0 for 200 or 201. A
// status of 100 is also returned as it is, and the wrappers retry it.
int OpenAndSend(Call& c, const void* body, DWORD bodyLength, const char* verb, const std::string& headers,
                bool toFile) {
    const bool secure = Secure();
    *c.root.Out() = InternetOpenA("SendThrowHTTP-Test", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    if (!c.root.Get()) return 1;
    if (int r = CheckConnection(c)) return r;
    std::string server = c.host;
    int port = 0;
    // "host:8443" becomes "host" and port 8443. Without a port, 443 or 80 is chosen by Secure().
    http_transfer::SplitHostPort(&server, &port);
    *c.connection.Out() = InternetConnectA(c.root.Get(), server.c_str(),
                                      static_cast<INTERNET_PORT>(port ? port
                                                                      : secure ? INTERNET_DEFAULT_HTTPS_PORT
                                                                               : INTERNET_DEFAULT_HTTP_PORT),
                                      nullptr,
                                      nullptr, INTERNET_SERVICE_HTTP, 0, 1);
    if (!c.connection.Get()) return 5;
    LPCSTR accept[] = {"*/*", nullptr};
    *c.request.Out() = HttpOpenRequestA(c.connection.Get(), verb, c.path, nullptr, nullptr, accept,
                                 secure ? kFlags | INTERNET_FLAG_SECURE : kFlags, 1);
    if (!c.request.Get()) return 6;
    StartPace(c, toFile);
    // Cut before sending, so that no connect, send or receive timeout outlasts the deadline.
    c.pace.FitSteps();
    if (!HttpSendRequestA(c.request.Get(), headers.c_str(), static_cast<DWORD>(headers.size()), const_cast<void*>(body),
                          bodyLength)) {
        // A send that fails once the deadline has passed is reported as the deadline, not as a
        // send error.
        if (c.pace.Expired()) return FailDeadline(c);
        return c.Fail(8, "SendThrowHTTP. Ошибка при отправке запроса.", GetLastError());
    }
    if (int r = CheckFinalServer(c, server)) return r;
    DWORD status = 0, size = sizeof status;
    if (!HttpQueryInfoA(c.request.Get(), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr))
        return c.Fail(9, "SendThrowHTTP. Ошибка HttpQueryInfo.");
    if (status == 200 || status == 201) return 0;
    // Cleared so that the status text is appended without a stale system error.
    SetLastError(0);
    AppendErrorInfo(c.errBuf, Cp1251("SendThrowHTTP. Ошибка Возвращен неверный код возврата HTTP: ") +
                                  std::to_string(status));
    if (status == 404) AppendPlain(c.errBuf, Cp1251(".\r\n Не найден путь на сервере ") + c.host);
    return static_cast<int>(status);
}

int OpenFile(Call& c, const char* fileName) {
    // OPEN_ALWAYS stages the download beside the target. With a resume offset, the target's
    // present bytes are copied into the staged file first.
    if (!c.file.Open(fileName, OPEN_ALWAYS, c.resumeOffset != 0)) return c.Fail(1, "SendThrowHTTP. CreateFile failed!");
    // The staged file must end exactly at the offset. For example, an offset of 1000 over a
    // 900-byte target fails with 2 rather than leave a gap.
    if (c.resumeOffset != 0 &&
        SetFilePointer(c.file.Handle(), 0, nullptr, FILE_END) != static_cast<DWORD>(c.resumeOffset))
        return c.Fail(2, "SendThrowHTTP. SetFilePointer failed!");
    return 0;
}

// Positions the body at the resume offset. A resumed download continues only where the server really
// gives the body from the offset: otherwise the whole body would land after the bytes already there.
int PositionBody(Call& c, bool* known) {
    // The body's length comes from seeking to its end. -1 or 0 means unknown, which is acceptable
    // only when nothing is being resumed.
    DWORD end = InternetSetFilePointer(c.request.Get(), 0, nullptr, FILE_END, 0);
    *known = end != static_cast<DWORD>(-1) && static_cast<LONG>(end) > 0;
    if (!*known) return c.resumeOffset == 0 ? 0 : c.Fail(2, "SendThrowHTTP. SetFilePointer failed!");
    DWORD at = InternetSetFilePointer(c.request.Get(), c.resumeOffset, nullptr, FILE_BEGIN, 0);
    if (c.resumeOffset != 0 && at != static_cast<DWORD>(c.resumeOffset))
        return c.Fail(2, "SendThrowHTTP. SetFilePointer failed!");
    if (c.bar) {
        // The bar spans the whole body and starts at the resumed bytes.
        c.bar->SetMax(static_cast<int>(end));
        c.bar->SetPosition(c.resumeOffset);
    }
    return 0;
}

long long DeclaredLength(HINTERNET request) {
    char text[32] = {};
    DWORD size = sizeof text;
    // No Content-Length header gives -1, as does a value that is not plain digits.
    if (!HttpQueryInfoA(request, HTTP_QUERY_CONTENT_LENGTH, text, &size, nullptr)) return -1;
    return http_transfer::DeclaredLength(std::string(text, size));
}

int Receive(Call& c, bool toFile, char** out, int* outLength) {
    // A download to a file is the installer's archive, which has a bound of its own; pages and the
    // signature keep the small one.
    const char* setting = toFile ? kMaxInstallerSetting : kMaxReplySetting;
    http_transfer::BodyBounds bounds{.limit = MaxBytes(setting), .declared = DeclaredLength(c.request.Get()),
                                     .pace = &c.pace};
    bool known = false;
    // A reply announced beyond the bound is not positioned (a resumption would ask again): the read
    // refuses it before its body.
    if (bounds.declared < 0 || static_cast<unsigned long long>(bounds.declared) <= bounds.limit)
        if (int r = PositionBody(c, &known)) return r;
    HINTERNET request = c.request.Get();
    auto reader = [request](void* buffer, DWORD size, DWORD* got) {
        return InternetReadFile(request, buffer, size, got) != FALSE;
    };
    char* block = nullptr;
    std::size_t total = 0;
    HANDLE file = toFile ? c.file.Handle() : nullptr;
    if (toFile) c.file.Keep();
    // stepGauge holds only for a file of known length, so the bar moves only against the maximum
    // that PositionBody set.
    switch (http_transfer::ReadBody(reader, kReadChunk, file, c.bar, known && toFile, bounds, &block, &total)) {
        case http_transfer::ReadResult::Done:
            if (!toFile) {
                *out = block;
                *outLength = static_cast<int>(total);  // within the limit, which fits an int
            }
            return 0;
        case http_transfer::ReadResult::ReadFailed:
            return c.Fail(10, "SendThrowHTTP. Ошибка получения информации после отправки запроса.");
        case http_transfer::ReadResult::WriteFailed:
            return c.Fail(11, "Ошибка записи в файл");
        case http_transfer::ReadResult::NoMemory:
            // No memory falls through to the final 11.
            break;
        case http_transfer::ReadResult::TimedOut:
            return FailDeadline(c);
        case http_transfer::ReadResult::TooSlow:
            AppendPlain(c.errBuf, "SendThrowHTTP. " + TooSlowText());
            return kReplyTooSlow;
        case http_transfer::ReadResult::TooLarge:
            // Discard deletes a file created in place; a staged file is deleted by Close because
            // nothing keeps it.
            c.file.Discard();
            AppendPlain(c.errBuf, "SendThrowHTTP. " + TooLargeText(setting));
            return kReplyTooLarge;
    }
    // Reached only for NoMemory.
    return 11;
}

void AppendWhere(Call& c, char* errBuf) {
    // The path leads the text only when no step wrote anything before it.
    if (errBuf && errBuf[0] == '\0') AppendPlain(errBuf, c.path);
    AppendPlain(errBuf, std::string(" (") + c.host + ")");
    if (c.offline) {
        char hex[16];
        // The raw state flags in hex, so a state of 0x10 reads "; ConnectionState: 10".
        std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(c.state));
        AppendPlain(errBuf, std::string("; ConnectionState: ") + hex);
    }
}

}  // namespace

int SendThrowHTTP(const char* host, const char* path, const void* body, DWORD bodyLength, const char* fileName,
                  char** out, int* outLength, const char* verb, char* errBuf, TProgressGauge* bar, int resumeOffset,
                  const char* headers) {
    // Reset first, so that every failure leaves NULL and 0.
    if (out) *out = nullptr;
    if (outLength) *outLength = 0;
    Call c(host ? host : "", path ? path : "", errBuf, bar, resumeOffset);
    const std::string requestHeaders = headers ? headers : http_transfer::kFormHeader;
    const bool toFile = fileName != nullptr;
    int result = 0;
    try {
        result = OpenAndSend(c, body, bodyLength, verb ? verb : "GET", requestHeaders, toFile);
        if (result == 0 && toFile) result = OpenFile(c, fileName);
        // A memory request with nowhere to put the body fails with 11 before any read.
        if (result == 0 && !toFile && (!out || !outLength)) result = 11;
        if (result == 0) result = Receive(c, toFile, out, outLength);
    } catch (...) {
        result = 11;
    }
    // Runs on every result. Close moves a kept staged download onto its target and deletes one
    // that was not kept.
    c.file.Close();
    // The bar returns to 0 whatever the outcome.
    if (bar) bar->SetPosition(0);
    if (result != 0) AppendWhere(c, errBuf);
    return result;
}

int SendThrowHTTPToMemory(const char* host, const char* path, const void* body, DWORD bodyLength, char** out,
                          int* outLength, const char* verb, char* errBuf, const char* headers) {
    int result = SendThrowHTTP(host, path, body, bodyLength, nullptr, out, outLength, verb, errBuf, nullptr, 0, headers);
    // A single retry with the same arguments, and its result stands even if it is 100 again. The
    // first attempt's error text stays in errBuf, since texts are only ever appended.
    if (result == 100)
        result = SendThrowHTTP(host, path, body, bodyLength, nullptr, out, outLength, verb, errBuf, nullptr, 0, headers);
    return result;
}

int SendThrowHTTPToFile(const char* host, const char* path, const void* body, DWORD bodyLength, const char* fileName,
                        const char* verb, char* errBuf, TProgressGauge* bar, int resumeOffset) {
    int result = SendThrowHTTP(host, path, body, bodyLength, fileName, nullptr, nullptr, verb, errBuf, bar,
                               resumeOffset, nullptr);
    // The same single retry as for memory. The resume offset is unchanged, so the target must
    // still hold exactly that many bytes.
    if (result == 100)
        result = SendThrowHTTP(host, path, body, bodyLength, fileName, nullptr, nullptr, verb, errBuf, bar,
                               resumeOffset, nullptr);
    return result;
}

int PostFormThrowHTTP(const char* host, const char* path, std::vector<std::string>* items, char** out,
                      int* outLength, char* errBuf) {
    std::string text;
    if (items) {
        // {"a=1", "b=2"} gives "a=1&b=2". A NULL or empty list sends no body at all.
        for (std::size_t i = 0; i < items->size(); ++i) text += (i ? "&" : "") + (*items)[i];
    }
    return SendThrowHTTPToMemory(host, path, text.empty() ? nullptr : text.data(), static_cast<DWORD>(text.size()),
                                 out, outLength, "POST", errBuf, nullptr);
}
