// What a reply's body says as text.
#include "http/ReplyText.h"

#include <vector>

#include "common/Encoding.h"
#include "common/Numbers.h"
#include "common/Text.h"

namespace {

constexpr std::size_t kQuotedReply = 1024;

}  // namespace

std::string ReplyText(TAllHTTP* client) {
    const char* body = client->GetResponseData(false);
    return body ? body : "";
}

std::string ReplyText(const std::string& body) { return body.c_str(); }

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

std::string QuoteReply(const std::string& text) {
    if (text.size() <= kQuotedReply) return text;
    return text.substr(0, kQuotedReply) + "...";
}
