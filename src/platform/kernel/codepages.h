// Private to the layer: the single-byte code-page tables, the UTF-8 primitives and the Unicode case
// mapping that the converters, the ANSI case functions and the layer's own text helpers share.
#pragma once
#include "platform/types.h"

#include <cstddef>

namespace platform::detail {

// A single-byte code page as Windows defines it: every byte has a character (bytes the standard
// leaves open keep their own value, U+0080..U+00FF), and a reverse table built once on first use.
class SingleByteCodePage {
public:
    SingleByteCodePage(UINT id, const char16_t* high);

    UINT id() const { return id_; }
    char16_t ToUnicode(unsigned char byte) const { return toUnicode_[byte]; }
    const char16_t* ToUnicodeTable() const { return toUnicode_; }
    // The byte of a character; false when the code page has none.
    bool FromUnicode(char16_t ch, unsigned char* byte) const {
        unsigned char b = fromUnicode_[ch];
        *byte = b;
        return b != 0 || ch == 0;
    }
    // The byte of a character, else of its best-fit replacement (a Latin letter without its accent).
    bool FromUnicodeBestFit(char16_t ch, unsigned char* byte) const;
    const unsigned char* FromUnicodeTable() const { return fromUnicode_; }

private:
    UINT id_;
    char16_t toUnicode_[256];
    unsigned char fromUnicode_[65536];
};

// The table of a single-byte code page we carry (1251, 866, 20866, 1252, 28591); nullptr otherwise.
const SingleByteCodePage* FindSingleByteCodePage(UINT codePage);
const SingleByteCodePage& Cp1251Table();

// One code point from UTF-8 at s[*i] (n bytes in all). An ill-formed sequence (overlong, surrogate,
// above U+10FFFF, truncated) returns kInvalidUtf8 and advances past its maximal valid prefix, so that
// each ill-formed piece becomes one replacement character.
constexpr char32_t kInvalidUtf8 = 0xFFFFFFFF;
char32_t DecodeUtf8(const unsigned char* s, std::size_t n, std::size_t* i);
// The UTF-8 bytes of a code point into out (room for 4); returns how many.
int EncodeUtf8(char32_t cp, unsigned char* out);

// Simple Unicode case mapping for the letters of the code pages we carry (Latin-1, Latin Extended-A,
// Cyrillic, Greek); other characters map to themselves.
char16_t UnicodeToUpper(char16_t ch);
char16_t UnicodeToLower(char16_t ch);
bool UnicodeIsAlpha(char16_t ch);

}  // namespace platform::detail
