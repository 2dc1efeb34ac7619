// The URL and reply-text helpers: a service URL split into parts, a page name, a form value encoded,
// a reply body decoded by its Content-Type and its numeric references, a Content-Length read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/LocalFree.h"
#include "common/Urlencode.h"
#include "http/ReplyText.h"
#include "http/Transfer.h"
#include "http/Url.h"
#include "support/fuzz_root.h"

namespace {

const char* const kContentTypes[] = {
    "text/html",           "text/html; charset=utf-8", "text/plain; charset=UTF-16", "text/html; charset=windows-1251",
    "text/xml;charset=\"utf-8\"", "",                  "charset=",                   "text/html; charset=utf-16le",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ulko::fuzz::FreshRoot();
    if (size == 0) return 0;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string host, path, scheme, port;
    ParseUrlParts(text, &host, &path, &scheme, &port);
    ParseUrlParts(text, &host, nullptr, nullptr, nullptr);
    GetPageName(text);
    EncodeUrl(AnsiString(text));
    DecodeNumericEntities(text);
    // A length is a number of bytes or none: a bound compared with it must never see a negative one.
    if (http_transfer::DeclaredLength(text) < -1) __builtin_trap();

    // The first byte picks the Content-Type; with its top bit the type is the text up to a newline.
    std::string contentType = kContentTypes[data[0] % (sizeof kContentTypes / sizeof kContentTypes[0])];
    std::string body = text;
    if (data[0] & 0x80) {
        std::size_t nl = text.find('\n');
        contentType = text.substr(0, nl);
        body = nl == std::string::npos ? std::string() : text.substr(nl + 1);
    }
    TLocalFree<char> decoded(DecodeReplyText(contentType, body.data(), static_cast<int>(body.size())));
    if (decoded.Get()) DecodeNumericEntities(decoded.Get());
    return 0;
}
