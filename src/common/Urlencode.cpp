// URL form encoding of the values posted to the CA.
#include "common/Urlencode.h"

namespace {

bool PassesUnchanged(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '*' ||
           c == '-' || c == '.';
}

}  // namespace

AnsiString EncodeUrl(AnsiString text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::size_t size = 0;
    // The first pass counts 1 byte for a kept byte or blank and 3 for "%XX", so the output is
    // reserved once.
    for (unsigned char c : text) size += (PassesUnchanged(c) || c == ' ') ? 1 : 3;
    AnsiString out;
    out.reserve(size);
    for (unsigned char c : text) {
        if (PassesUnchanged(c)) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            // High nibble, then low nibble: byte 0xC1 gives "%C1".
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}
