// Page names, URL parts, reply-text decoding and the server ping.
// Russian literals are UTF-8 here and become code page 1251 through Cp1251.
#include "http/Httputil.h"

#include <memory>
#include <vector>

#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/Strings.h"
#include "http/AllHTTP.h"
#include "http/CaClient.h"

std::string GetPageName(std::string path) {
    std::size_t end = path.rfind(".asp");
    std::size_t slash = end == std::string::npos ? path.rfind('/') : path.rfind('/', end);
    if (slash == std::string::npos) return {};
    std::size_t stop = end == std::string::npos || end < slash ? path.size() : end;
    return path.substr(slash + 1, stop - slash - 1);
}

bool ParseUrlParts(std::string url, std::string* host, std::string* path, std::string* scheme, std::string* port) {
    std::size_t i = url.find("//");
    if (i == std::string::npos) return false;
    if (scheme) *scheme = url.substr(0, i);
    std::size_t j = url.find('/', i + 2);
    if (j == std::string::npos) return false;
    std::string h = url.substr(i + 2, j - i - 2);
    if (port) {
        std::size_t colon = h.find(':');
        if (colon != std::string::npos) {
            *port = h.substr(colon + 1);
            h.resize(colon);
        }
    }
    if (host) *host = h;
    if (path) *path = url.substr(j + 1);
    return true;
}

char* DecodeReplyText(std::string contentType, const char* data, int size) {
    if (!data || size <= 0) return nullptr;
    std::string type = ToUpperRussian(contentType);
    if (type.find("UTF-8") != std::string::npos) return Utf8ToAnsiAlloc(data, size);
    if (type.find("UTF-16") != std::string::npos) {
        // Bounded by the body's size, not by a terminator the body may lack.
        std::vector<WCHAR> wide(static_cast<std::size_t>(size) / 2 + 1, 0);
        for (std::size_t k = 0; k + 1 < wide.size(); ++k)
            wide[k] = static_cast<WCHAR>(static_cast<unsigned char>(data[2 * k]) |
                                         (static_cast<unsigned char>(data[2 * k + 1]) << 8));
        return WideToAnsiAlloc(wide.data());
    }
    return LocalAllocCopy(data, size, 0);
}

std::string DecodeNumericEntities(std::string text) {
    std::string out;
    std::size_t copyFrom = 0;
    std::size_t searchFrom = 0;
    for (;;) {
        std::size_t amp = text.find("&#", searchFrom);
        if (amp == std::string::npos) break;
        std::size_t semi = text.find(';', amp + 2);
        if (semi == std::string::npos) break;
        std::string digits = text.substr(amp + 2, semi - amp - 2);
        int value = 0;
        bool threeDigits = digits.size() == 3 && digits.find_first_not_of("0123456789") == std::string::npos;
        // Only the letters of the code page come back as bytes: a larger value has no byte of its own
        // (256 would become a NUL and cut the text), so it stays as written.
        if (threeDigits && ParseDecimal(digits.c_str(), &value) && value >= 192 && value <= 255) {
            out.append(text, copyFrom, amp - copyFrom);
            out += static_cast<char>(value);
            copyFrom = semi + 1;
            searchFrom = semi + 1;
        } else {
            // Not a reference: it stays as written, and one may begin inside it ("&#&#255;").
            searchFrom = amp + 1;
        }
    }
    out.append(text, copyFrom, std::string::npos);
    return out;
}

int PingServer(std::string server, std::string* err) {
    std::unique_ptr<TAllHTTP> client(CreateCaClient());
    return PingServer(client.get(), server, err);
}

int PingServer(TAllHTTP* client, std::string server, std::string* err) {
    int result = client->Connect(server, 0);
    if (result == 0) result = client->ExecuteFormRequest("TestUsers/ping.asp", nullptr, HTTP_METHOD_POST);
    if (result == 0 && client->ResponseStartsWith("PONG", 4)) return 0;
    if (err) {
        *err = Cp1251("Ошибка доступа к ") + server;
        if (const char* body = client->GetResponseData(false)) AppendErrorText(err, ErrorJoin::ColonNewLine, body);
    }
    return result != 0 ? result : 1;
}
