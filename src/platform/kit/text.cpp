// Code-page tables, UTF-8 primitives and case mapping, the layer's own conversions between code
// page 1251, UTF-8 and UTF-16 built on them, and the names compared as Windows compares them.
#include "kit/kit.h"

#include <cstring>
#include <memory>
#include <mutex>

namespace platform::detail {
namespace {

// Bytes 0x80..0xFF of each code page. Bytes the standard leaves undefined map to U+0080..U+00FF of
// the same value, as Windows's own tables map them, so that every byte survives a round trip.
const char16_t kCp1251High[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A,
    0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x0098, 0x2122,
    0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6,
    0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456,
    0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, 0x0418, 0x0419, 0x041A, 0x041B, 0x041C,
    0x041D, 0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429,
    0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F, 0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436,
    0x0437, 0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F, 0x0440, 0x0441, 0x0442, 0x0443,
    0x0444, 0x0445, 0x0446, 0x0447, 0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};

// The high half of a code page, laid out as kCp1251High is: entry k is the character of byte 0x80
// + k. Only its entry in kCodePages below ties it to a code-page number.
const char16_t kCp866High[128] = {
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, 0x0418, 0x0419, 0x041A, 0x041B, 0x041C,
    0x041D, 0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429,
    0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F, 0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436,
    0x0437, 0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F, 0x0401, 0x0451, 0x0404, 0x0454, 0x0407,
    0x0457, 0x040E, 0x045E, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x2116, 0x00A4, 0x25A0, 0x00A0,
};

const char16_t kKoi8rHigh[128] = {
    0x2500, 0x2502, 0x250C, 0x2510, 0x2514, 0x2518, 0x251C, 0x2524, 0x252C, 0x2534, 0x253C, 0x2580, 0x2584,
    0x2588, 0x258C, 0x2590, 0x2591, 0x2592, 0x2593, 0x2320, 0x25A0, 0x2219, 0x221A, 0x2248, 0x2264, 0x2265,
    0x00A0, 0x2321, 0x00B0, 0x00B2, 0x00B7, 0x00F7, 0x2550, 0x2551, 0x2552, 0x0451, 0x2553, 0x2554, 0x2555,
    0x2556, 0x2557, 0x2558, 0x2559, 0x255A, 0x255B, 0x255C, 0x255D, 0x255E, 0x255F, 0x2560, 0x2561, 0x0401,
    0x2562, 0x2563, 0x2564, 0x2565, 0x2566, 0x2567, 0x2568, 0x2569, 0x256A, 0x256B, 0x256C, 0x00A9, 0x044E,
    0x0430, 0x0431, 0x0446, 0x0434, 0x0435, 0x0444, 0x0433, 0x0445, 0x0438, 0x0439, 0x043A, 0x043B, 0x043C,
    0x043D, 0x043E, 0x043F, 0x044F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0436, 0x0432, 0x044C, 0x044B, 0x0437,
    0x0448, 0x044D, 0x0449, 0x0447, 0x044A, 0x042E, 0x0410, 0x0411, 0x0426, 0x0414, 0x0415, 0x0424, 0x0413,
    0x0425, 0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F, 0x042F, 0x0420, 0x0421, 0x0422,
    0x0423, 0x0416, 0x0412, 0x042C, 0x042B, 0x0417, 0x0428, 0x042D, 0x0429, 0x0427, 0x042A,
};

const char16_t kCp1252High[128] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152,
    0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122,
    0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178, 0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6,
    0x00A7, 0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF, 0x00B0, 0x00B1, 0x00B2, 0x00B3,
    0x00B4, 0x00B5, 0x00B6, 0x00B7, 0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF, 0x00C0,
    0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD,
    0x00CE, 0x00CF, 0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7, 0x00D8, 0x00D9, 0x00DA,
    0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4,
    0x00F5, 0x00F6, 0x00F7, 0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF,
};

// ISO 8859-1 is the identity on U+0000..U+00FF.
const char16_t kLatin1High[128] = {
    0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x8F,
    0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F,
    0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF,
    0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF,
    0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF,
    0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF,
    0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF,
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF,
};

// Base letters of U+00C0..U+017F for the best-fit mapping; 0 where a letter has no plain base.
const char kLatinBase[] =
    "AAAAAA\0CEEEEIIIIDNOOOOO\0OUUUUY\0\0"
    "aaaaaa\0ceeeeiiiidnooooo\0ouuuuy\0y"
    "AaAaAaCcCcCcCcDd"
    "DdEeEeEeEeEeGgGg"
    "GgGgHhHhIiIiIiIi"
    "Ii\0\0JjKk\0LlLlLlL"
    "lLlNnNnNn\0\0\0OoOo"
    "Oo\0\0RrRrRrSsSsSs"
    "SsTtTtTtUuUuUuUu"
    "UuUuWwYyYZzZzZzs";
// One entry for each character of U+00C0..U+017F (0xC0 of them), plus the literal's closing NUL.
// FromUnicodeBestFit can therefore index kLatinBase[ch - 0xC0] once its range test has passed.
static_assert(sizeof(kLatinBase) == 0x180 - 0xC0 + 1);

struct CodePageEntry {
    UINT id;
    const char16_t* high;
};
// FindSingleByteCodePage keys its once-flags and built tables by position in this array, so a new
// entry gets its own slot with nothing else to change. The ids are what callers pass.
const CodePageEntry kCodePages[] = {
    {1251, kCp1251High}, {866, kCp866High}, {20866, kKoi8rHigh}, {1252, kCp1252High}, {28591, kLatin1High},
};

}  // namespace

// Bytes 0x00..0x7F map to themselves in every page carried here, so only the high half comes from
// a table.
SingleByteCodePage::SingleByteCodePage(UINT id, const char16_t* high) : id_(id) {
    for (int b = 0; b < 0x80; ++b) toUnicode_[b] = static_cast<char16_t>(b);
    std::memcpy(toUnicode_ + 0x80, high, 0x80 * sizeof(char16_t));
    std::memset(fromUnicode_, 0, sizeof fromUnicode_);
    // The loop walks down from 0xFF to 1, so when two bytes map to one character, the lower byte
    // is written last and wins. Byte 0 is never written, so a zero entry means "no byte" for every
    // character except U+0000, which FromUnicode special-cases.
    for (int b = 0xFF; b > 0; --b) fromUnicode_[toUnicode_[b]] = static_cast<unsigned char>(b);
}

bool SingleByteCodePage::FromUnicodeBestFit(char16_t ch, unsigned char* byte) const {
    if (FromUnicode(ch, byte)) return true;
    // Only U+00C0..U+017F have a fallback. For example, U+00E9 has no byte in 1251,
    // kLatinBase[0x29] is 'e', and 'e' is looked up instead. There is only one step: if the base
    // letter has no byte either, the result is false.
    if (ch < 0xC0 || ch >= 0x180 || kLatinBase[ch - 0xC0] == 0) return false;
    return FromUnicode(static_cast<char16_t>(kLatinBase[ch - 0xC0]), byte);
}

const SingleByteCodePage* FindSingleByteCodePage(UINT codePage) {
    constexpr std::size_t count = sizeof kCodePages / sizeof kCodePages[0];
    // Each page carries a 64 KiB reverse table, so a page is built only when it is first asked
    // for. call_once builds it exactly once even when threads race, and the tables live until
    // static destruction. An unknown id falls through to nullptr.
    static std::unique_ptr<SingleByteCodePage> tables[count];
    static std::once_flag once[count];
    for (std::size_t i = 0; i < count; ++i) {
        if (kCodePages[i].id != codePage) continue;
        std::call_once(once[i], [i] { tables[i] = std::make_unique<SingleByteCodePage>(kCodePages[i].id, kCodePages[i].high); });
        return tables[i].get();
    }
    return nullptr;
}

const SingleByteCodePage& Cp1251Table() {
    // 1251 is in kCodePages, so the cached pointer is not null. The function-local static means
    // the search runs once.
    static const SingleByteCodePage* page = FindSingleByteCodePage(1251);
    return *page;
}

// Expects *i < n. For E2 82 AC: need is 2 and cp starts as 0xE2 & 0x0F = 2. It becomes 0x82 after
// the first continuation byte and 0x20AC after the second, and *i moves on by 3.
char32_t DecodeUtf8(const unsigned char* s, std::size_t n, std::size_t* i) {
    unsigned char b0 = s[*i];
    if (b0 < 0x80) {
        ++*i;
        return b0;
    }
    // 0x80..0xBF are stray continuation bytes, 0xC0 and 0xC1 could only start overlong two-byte
    // forms, and 0xF5 and up would pass U+10FFFF. Each such byte is consumed alone.
    if (b0 < 0xC2 || b0 > 0xF4) {
        ++*i;
        return kInvalidUtf8;
    }
    int need = b0 < 0xE0 ? 1 : b0 < 0xF0 ? 2 : 3;
    // The second byte's range excludes overlong forms, surrogates and code points above U+10FFFF.
    unsigned char lo = b0 == 0xE0 ? 0xA0 : b0 == 0xF0 ? 0x90 : 0x80;
    // After E0 only A0..BF may follow, since below that the form is overlong. After ED only 80..9F
    // may follow, since above that it encodes a surrogate. After F4 only 80..8F may follow, since
    // above that it passes U+10FFFF.
    unsigned char hi = b0 == 0xED ? 0x9F : b0 == 0xF4 ? 0x8F : 0xBF;
    char32_t cp = b0 & (need == 1 ? 0x1F : need == 2 ? 0x0F : 0x07);
    std::size_t j = *i + 1;
    for (int k = 0; k < need; ++k, ++j) {
        // On a bad or missing byte, *i stops at that byte rather than after it, so it starts the
        // next decode. E0 80 80 yields three invalid results, while E2 82 at the end of input
        // yields one.
        if (j >= n || s[j] < lo || s[j] > hi) {
            *i = j;
            return kInvalidUtf8;
        }
        cp = (cp << 6) | (s[j] & 0x3F);
        // Only the second byte has the narrowed range; later bytes take any continuation byte.
        lo = 0x80;
        hi = 0xBF;
    }
    *i = j;
    return cp;
}

int EncodeUtf8(char32_t cp, unsigned char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<unsigned char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
        out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 2;
    }
    // U+20AC is encoded as 0xE0 | 2, 0x80 | 0x02, 0x80 | 0x2C, which is E2 82 AC, the inverse of
    // DecodeUtf8's example.
    if (cp < 0x10000) {
        out[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
        out[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
    out[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 4;
}

namespace {

// In Latin Extended-A and the Cyrillic supplement, upper- and lower-case letters alternate in pairs.
bool InPairedRange(char16_t ch, char16_t first, char16_t last) { return ch >= first && ch <= last; }

// In the first group of ranges the capitals are even, and in the second they are odd, so the same
// parity test flips direction. 0x0101 becomes 0x0100, while 0x013A becomes 0x0139.
char16_t PairedUpper(char16_t ch) {
    if (InPairedRange(ch, 0x0100, 0x012F) || InPairedRange(ch, 0x0132, 0x0137) ||
        InPairedRange(ch, 0x014A, 0x0177) || InPairedRange(ch, 0x0460, 0x0481) || InPairedRange(ch, 0x048A, 0x04BF))
        return (ch & 1) ? static_cast<char16_t>(ch - 1) : ch;
    if (InPairedRange(ch, 0x0139, 0x0148) || InPairedRange(ch, 0x0179, 0x017E))
        return (ch & 1) ? ch : static_cast<char16_t>(ch - 1);
    return ch;
}

// This mirrors PairedUpper: 0x0100 becomes 0x0101 and 0x0139 becomes 0x013A. Characters outside
// the ranges, including the gaps between them, are returned unchanged.
char16_t PairedLower(char16_t ch) {
    if (InPairedRange(ch, 0x0100, 0x012F) || InPairedRange(ch, 0x0132, 0x0137) ||
        InPairedRange(ch, 0x014A, 0x0177) || InPairedRange(ch, 0x0460, 0x0481) || InPairedRange(ch, 0x048A, 0x04BF))
        return (ch & 1) ? ch : static_cast<char16_t>(ch + 1);
    if (InPairedRange(ch, 0x0139, 0x0148) || InPairedRange(ch, 0x0179, 0x017E))
        return (ch & 1) ? static_cast<char16_t>(ch + 1) : ch;
    return ch;
}

}  // namespace

char16_t UnicodeToUpper(char16_t ch) {
    if (ch >= 'a' && ch <= 'z') return static_cast<char16_t>(ch - 0x20);
    if (ch < 0x80) return ch;
    // Latin-1 small letters sit 0x20 above their capitals, with the division sign U+00F7 skipped.
    // U+00FF has its capital in Latin Extended-A and is handled below. Cyrillic U+0430..U+044F
    // also sit 0x20 above their capitals, and U+0450..U+045F sit 0x50 above.
    if ((ch >= 0xE0 && ch <= 0xFE && ch != 0xF7) || (ch >= 0x0430 && ch <= 0x044F))
        return static_cast<char16_t>(ch - 0x20);
    if (ch >= 0x0450 && ch <= 0x045F) return static_cast<char16_t>(ch - 0x50);
    // These are letters whose capital lies outside any fixed shift: dotless U+0131 and U+017F both
    // map to plain ASCII. Everything else goes to the paired ranges.
    switch (ch) {
    case 0x00B5: return 0x039C;
    case 0x00FF: return 0x0178;
    case 0x0131: return 'I';
    case 0x017F: return 'S';
    case 0x0192: return 0x0191;
    default: return PairedUpper(ch);
    }
}

char16_t UnicodeToLower(char16_t ch) {
    if (ch >= 'A' && ch <= 'Z') return static_cast<char16_t>(ch + 0x20);
    if (ch < 0x80) return ch;
    if ((ch >= 0xC0 && ch <= 0xDE && ch != 0xD7) || (ch >= 0x0410 && ch <= 0x042F))
        return static_cast<char16_t>(ch + 0x20);
    // U+0400..U+040F lie 0x50 below their small letters, so U+0401 becomes U+0451.
    if (ch >= 0x0400 && ch <= 0x040F) return static_cast<char16_t>(ch + 0x50);
    switch (ch) {
    case 0x0178: return 0x00FF;
    // U+0130 lowers to ASCII 'i', while U+0131 also uppers to 'I', so the two mappings are not
    // each other's inverse for these letters.
    case 0x0130: return 'i';
    case 0x0191: return 0x0192;
    default: return PairedLower(ch);
    }
}

bool UnicodeIsAlpha(char16_t ch) {
    // A character counts as a cased letter when either mapping changes it; uncased characters come
    // back unchanged from both.
    if (UnicodeToUpper(ch) != ch || UnicodeToLower(ch) != ch) return true;
    // Letters without a case partner.
    return ch == 0x00AA || ch == 0x00BA || ch == 0x00DF || ch == 0x0138 || ch == 0x0149;
}

namespace {

void AppendUtf8(std::string& out, char32_t cp) {
    unsigned char buf[4];
    int n = EncodeUtf8(cp, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

char32_t NextUtf8(std::string_view s, std::size_t& i) {
    // i always advances by at least one byte, so loops over this end. Each ill-formed piece
    // becomes U+FFFD.
    char32_t cp = DecodeUtf8(reinterpret_cast<const unsigned char*>(s.data()), s.size(), &i);
    return cp == kInvalidUtf8 ? 0xFFFD : cp;
}

char Cp1251FromUnicode(char32_t cp) {
    unsigned char b = '?';
    // Characters above U+FFFF and characters absent from 1251, U+FFFD included, become '?'. As a
    // result, ill-formed UTF-8 reaches the 1251 text as '?'.
    if (cp > 0xFFFF || !Cp1251Table().FromUnicode(static_cast<char16_t>(cp), &b)) return '?';
    return static_cast<char>(b);
}

}  // namespace

std::u16string AnsiToUtf16(std::string_view ansi) {
    const char16_t* table = Cp1251Table().ToUnicodeTable();
    std::u16string out(ansi.size(), u'\0');
    // Each 1251 byte becomes one UTF-16 unit, so the output has the input's length.
    for (std::size_t i = 0; i < ansi.size(); ++i) out[i] = table[static_cast<unsigned char>(ansi[i])];
    return out;
}

std::string Utf16ToAnsi(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t u = text[i];
        // A high surrogate followed by a low one is skipped as a pair, so D83D DE00 gives one '?'
        // rather than two. A lone surrogate of either kind also gives one '?'.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
            ++i;  // a pair has no 1251 character
        out += (u >= 0xD800 && u <= 0xDFFF) ? '?' : Cp1251FromUnicode(u);
    }
    return out;
}

std::string AnsiToUtf8(std::string_view ansi) {
    const char16_t* table = Cp1251Table().ToUnicodeTable();
    std::string out;
    // The reservation is only a hint: 1251's high bytes take 2 or 3 UTF-8 bytes, and the string
    // grows as needed.
    out.reserve(ansi.size() * 2);
    for (char ch : ansi) AppendUtf8(out, table[static_cast<unsigned char>(ch)]);
    return out;
}

std::string Utf8ToAnsi(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) out += Cp1251FromUnicode(NextUtf8(utf8, i));
    return out;
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t cp = NextUtf8(utf8, i);
        // Above U+FFFF the code point becomes a surrogate pair. U+1F600 minus 0x10000 is 0xF600;
        // its top ten bits, 0x3D, give D83D, and its low ten bits, 0x200, give DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    // Three bytes per unit covers the worst case: a lone unit needs at most 3 bytes, and a pair
    // needs 4 for its two units.
    out.reserve(text.size() * 3);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // This is the reverse of Utf8ToUtf16: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600, and i skips the low half. A surrogate without its partner becomes U+FFFD.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

namespace {

// The folding of file and key names: ASCII, Latin-1 and Cyrillic letters to upper case.
char16_t Fold(char16_t ch) {
    if (ch >= u'a' && ch <= u'z') return static_cast<char16_t>(ch - 32);
    if (ch >= 0x00E0 && ch <= 0x00FE && ch != 0x00F7) return static_cast<char16_t>(ch - 32);
    if (ch >= 0x0430 && ch <= 0x044F) return static_cast<char16_t>(ch - 32);
    // Fold upper-cases less than UnicodeToUpper does: U+00FF and Latin Extended-A stay as they
    // are, and among the paired Cyrillic letters only U+0491 folds.
    if (ch >= 0x0450 && ch <= 0x045F) return static_cast<char16_t>(ch - 80);
    if (ch == 0x0491) return 0x0490;
    return ch;
}

}  // namespace

std::vector<std::string> SplitNonEmpty(std::string_view text, char separator) {
    std::vector<std::string> out;
    std::size_t i = 0;
    // Looping while i <= size lets the last piece end at the end of the text, and an empty piece
    // (j == i) is skipped. For "a;;b;" the pieces are 0..1, 2..2 (empty), 3..4 and 5..5 (empty),
    // then i becomes 6, leaving "a" and "b". Empty text gives an empty vector.
    while (i <= text.size()) {
        std::size_t j = text.find(separator, i);
        if (j == std::string_view::npos) j = text.size();
        if (j > i) out.emplace_back(text.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

bool NamesEqualIgnoreCase(std::string_view a, std::string_view b) {
    // Identical bytes are equal with no folding at all.
    if (a.size() == b.size() && a == b) return true;
    // Plain ASCII, what most names are, folds without conversion: a folder's listing is compared
    // name by name whenever a path names something that is not there yet.
    auto ascii = [](std::string_view text) {
        for (unsigned char ch : text)
            if (ch >= 0x80) return false;
        return true;
    };
    auto lower = [](unsigned char ch) { return ch >= 'A' && ch <= 'Z' ? ch + 32 : ch; };
    std::size_t i = 0;
    for (; i < a.size() && i < b.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 0x80 || y >= 0x80) break;
        if (lower(x) != lower(y)) return false;
    }
    // Both names ran out inside the ASCII prefix, so they are equal case-insensitively.
    if (i == a.size() && i == b.size()) return true;
    // If both remainders are ASCII, the loop stopped because one name ended first. The lengths
    // then differ, and no folding could make the names equal.
    if (ascii(a.substr(i)) && ascii(b.substr(i))) return false;
    // A non-ASCII byte was met, so both whole names are converted and folded. The ASCII prefix is
    // compared again, upper-cased this time, which gives the same answer as the lower-casing
    // above.
    return FoldName(Utf8ToUtf16(a)) == FoldName(Utf8ToUtf16(b));
}

std::u16string FoldName(std::u16string_view name) {
    // Each UTF-16 unit folds on its own, so surrogate pairs pass unchanged and the length never
    // changes.
    std::u16string out(name);
    for (char16_t& ch : out) ch = Fold(ch);
    return out;
}

}  // namespace platform::detail
