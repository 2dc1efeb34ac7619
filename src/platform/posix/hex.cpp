// The hex encoder.
#include "platform/hex.h"

namespace platform {

std::string Hex(const void* bytes, std::size_t size, HexCase letters) {
    const char* digits = letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    const auto* p = static_cast<const unsigned char*>(bytes);
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // High nibble first: the byte 0x3C gives "3c", or "3C" with HexCase::Upper.
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

bool Unhex(std::string_view text, std::vector<unsigned char>* out) {
    // An odd length cannot form whole bytes; out is left untouched then.
    if (text.size() % 2) return false;
    out->clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int v = 0;
        for (int k = 0; k < 2; ++k) {
            char c = text[i + k];
            // Only lowercase letters are accepted, so "3C" fails, and out may keep the bytes
            // decoded before the bad digit.
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (d < 0) return false;
            v = v * 16 + d;
        }
        out->push_back(static_cast<unsigned char>(v));
    }
    return true;
}

}  // namespace platform
