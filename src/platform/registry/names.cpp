// Key and value names: UTF-8 as given, folded for lookups; key paths split into their levels.
#include "kit/kit.h"
#include "registry/internal.h"

namespace platform::registry {

// Both forms come from the same UTF-16 text. The stored text keeps the caller's spelling, and only
// the folded form is compared, so two names that fold alike find the same key or value.
Name NameFromUtf16(std::u16string_view text) {
    return Name{detail::Utf16ToUtf8(text), detail::Utf16ToUtf8(detail::FoldName(text))};
}

// ANSI names are widened to UTF-16 first, so an A caller and a W caller naming the same characters
// build the same Name.
Name NameFromAnsi(std::string_view ansi) { return NameFromUtf16(detail::AnsiToUtf16(ansi)); }

LONG SplitKeyPath(std::string_view ansiPath, std::vector<Name>* levels) {
    levels->clear();
    // Only a leading backslash is refused. Doubled or trailing ones give empty levels that the
    // loop skips: "a", two backslashes, "b" and a trailing backslash yield the two levels "a" and
    // "b".
    if (!ansiPath.empty() && ansiPath[0] == '\\') return ERROR_BAD_PATHNAME;
    std::size_t i = 0;
    while (i < ansiPath.size()) {
        std::size_t j = ansiPath.find('\\', i);
        if (j == std::string_view::npos) j = ansiPath.size();
        std::string_view level = ansiPath.substr(i, j - i);
        // i steps past the separator even at the end of the text, where j + 1 is one past the size
        // and ends the loop.
        i = j + 1;
        if (level.empty()) continue;
        // 1251 has one byte per character, so the byte count is the character count.
        if (level.size() > kMaxKeyNameChars) return ERROR_INVALID_PARAMETER;
        levels->push_back(NameFromAnsi(level));
    }
    return ERROR_SUCCESS;
}

// Each code unit is written low byte first, so u"A" becomes the two bytes 0x41, 0x00.
std::string Utf16Bytes(std::u16string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (char16_t ch : text) {
        out += static_cast<char>(ch & 0xFF);
        out += static_cast<char>(ch >> 8);
    }
    return out;
}

std::u16string Utf16FromBytes(std::string_view bytes) {
    std::u16string out;
    out.reserve(bytes.size() / 2);
    // An odd trailing byte is dropped: three bytes give one code unit.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        out += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                     (static_cast<unsigned char>(bytes[i + 1]) << 8));
    return out;
}

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

}  // namespace platform::registry
