// Base64 with the CA's line breaks, and code-page conversions into LocalAlloc'd buffers, BSTRs and
// strings.
#include "common/Encoding.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/LocalFree.h"
#include "platform/owner.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kLineChars = 78;
// Two output lines hold a whole number of groups: 117 input bytes give 156 characters.
constexpr unsigned kBlockBytes = 117;
constexpr BYTE kNotBase64 = 127;

// Every 12-bit value as its two Base64 characters: one lookup per half group.
constexpr std::array<std::array<char, 2>, 4096> MakePairs() {
    std::array<std::array<char, 2>, 4096> pairs{};
    for (int i = 0; i < 4096; ++i) pairs[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
    return pairs;
}
constexpr auto kPairs = MakePairs();

constexpr std::array<BYTE, 256> MakeDecodeTable() {
    std::array<BYTE, 256> table{};
    for (auto& v : table) v = kNotBase64;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<BYTE>(i);
    return table;
}
constexpr auto kDecode = MakeDecodeTable();

// Each character's six bits already at their place in the three output bytes of a little-endian word;
// a non-Base64 character sets bit 24, so one test covers a whole group.
static_assert(std::endian::native == std::endian::little, "the group tables assume little-endian words");
constexpr std::uint32_t kBadGroup = 0x01000000;
constexpr std::array<std::uint32_t, 256> MakeGroupTable(int place) {
    std::array<std::uint32_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        const std::uint32_t v = kDecode[c];
        if (v == kNotBase64) {
            table[c] = kBadGroup;
            continue;
        }
        const std::uint32_t bits = v << (18 - 6 * place);  // the group as one 24-bit big-endian number
        table[c] = ((bits >> 16) & 0xFF) | (bits & 0xFF00) | ((bits & 0xFF) << 16);
    }
    return table;
}
constexpr std::array<std::array<std::uint32_t, 256>, 4> kGroup = {MakeGroupTable(0), MakeGroupTable(1),
                                                                  MakeGroupTable(2), MakeGroupTable(3)};

inline std::uint32_t GroupWord(const unsigned char* in) {
    return kGroup[0][in[0]] | kGroup[1][in[1]] | kGroup[2][in[2]] | kGroup[3][in[3]];
}

inline char* EncodeGroup(const BYTE* in, char* out) {
    const unsigned w = (unsigned{in[0]} << 16) | (unsigned{in[1]} << 8) | in[2];
    std::memcpy(out, kPairs[w >> 12].data(), 2);
    std::memcpy(out + 2, kPairs[w & 0xFFF].data(), 2);
    return out + 4;
}

inline char* EncodeGroups(const BYTE* in, unsigned groups, char* out) {
    for (unsigned g = 0; g < groups; ++g) out = EncodeGroup(in + 3 * g, out);
    return out;
}

inline char* PutCrLf(char* out) {
    out[0] = '\r';
    out[1] = '\n';
    return out + 2;
}

// One block of 117 bytes: 19 groups, a group split by the first line break, 19 groups, a line break.
char* EncodeBlock(const BYTE* in, char* out) {
    out = EncodeGroups(in, 19, out);
    const unsigned w = (unsigned{in[57]} << 16) | (unsigned{in[58]} << 8) | in[59];
    std::memcpy(out, kPairs[w >> 12].data(), 2);
    out = PutCrLf(out + 2);
    std::memcpy(out, kPairs[w & 0xFFF].data(), 2);
    out = EncodeGroups(in + 60, 19, out + 2);
    return PutCrLf(out);
}

// The last partial group's characters with "=" fill, into four characters.
void EncodeLast(const BYTE* in, unsigned rest, char* quad) {
    BYTE tail[3] = {in[0], rest > 1 ? in[1] : BYTE{0}, 0};
    EncodeGroup(tail, quad);
    quad[3] = '=';
    if (rest == 1) quad[2] = '=';
}

// The tail after the whole blocks, character by character with the line counter.
char* EncodeTail(const BYTE* in, unsigned length, bool noWrap, char* out) {
    int column = 0;
    auto put = [&](char c) {
        *out++ = c;
        if (!noWrap && ++column == kLineChars) {
            out = PutCrLf(out);
            column = 0;
        }
    };
    char quad[4];
    for (unsigned i = 0; i < length; i += 3) {
        if (length - i >= 3)
            EncodeGroup(in + i, quad);
        else
            EncodeLast(in + i, length - i, quad);
        for (char c : quad) put(c);
    }
    return out;
}

}  // namespace

SIZE_T Base64BufferSize(unsigned length) { return 2 * SIZE_T{length} + 2 * SIZE_T{length} / kLineChars + 20; }

char* Base64EncodeTo(const BYTE* data, unsigned length, bool noWrap, char* out) {
    unsigned done = 0;
    if (noWrap) {
        done = length / 3 * 3;
        out = EncodeGroups(data, length / 3, out);
    } else {
        for (; length - done >= kBlockBytes; done += kBlockBytes) out = EncodeBlock(data + done, out);
    }
    out = EncodeTail(data + done, length - done, noWrap, out);
    *out = '\0';
    return out;
}

namespace {

bool IsSkipped(char c) { return c == '\r' || c == '\n' || c == ' ' || c == '\0'; }

struct Decoder {
    char* buffer;
    int length;
    int pos = 0;
    int count = 0;

    // Whole groups of plain Base64 characters, two at a time while they last. Each word is stored whole:
    // its fourth byte lands on a character already read (the output never overtakes the input).
    void FastGroups() {
        for (;;) {
            while (length - pos >= 8) {
                const auto* in = reinterpret_cast<const unsigned char*>(buffer + pos);
                const std::uint32_t first = GroupWord(in), second = GroupWord(in + 4);
                if ((first | second) & kBadGroup) break;
                std::memcpy(buffer + count, &first, 4);
                std::memcpy(buffer + count + 3, &second, 4);
                count += 6;
                pos += 8;
            }
            if (length - pos < 4) return;
            const std::uint32_t word = GroupWord(reinterpret_cast<const unsigned char*>(buffer + pos));
            if (word & kBadGroup) return;
            std::memcpy(buffer + count, &word, 3);
            count += 3;
            pos += 4;
        }
    }
};

enum class GroupEnd { Full, Finished, Bad };

// Reads one group the slow way, skipping line breaks, blanks and NULs. Finished: the data ended (the
// result is then in *result); Bad: a character that is not Base64 at buffer[d.pos].
GroupEnd SlowGroup(Decoder& d, unsigned char q[4], int* stopState, int* result) {
    for (int i = 0; i < 4; ++i) {
        while (d.pos < d.length && IsSkipped(d.buffer[d.pos])) {
            if (i == 0 && d.buffer[d.pos] == '\0') {
                *result = d.count;
                return GroupEnd::Finished;
            }
            ++d.pos;
        }
        if (d.pos >= d.length) {
            *stopState = i;
            *result = d.count;
            return GroupEnd::Finished;
        }
        const auto c = static_cast<unsigned char>(d.buffer[d.pos]);
        if (kDecode[c] == kNotBase64 && !(i >= 2 && c == '=')) {
            *stopState = i;
            return GroupEnd::Bad;
        }
        q[i] = c;
        ++d.pos;
    }
    return GroupEnd::Full;
}

// Writes the group's bytes; true when an "=" ended the data.
bool WriteGroup(Decoder& d, const unsigned char q[4], int* result) {
    const unsigned a = kDecode[q[0]], b = kDecode[q[1]];
    d.buffer[d.count] = static_cast<char>((a << 2) | (b >> 4));
    if (q[2] == '=') {
        *result = d.count + 1;
        return true;
    }
    const unsigned c = kDecode[q[2]];
    d.buffer[d.count + 1] = static_cast<char>((b << 4) | (c >> 2));
    if (q[3] == '=') {
        *result = d.count + 2;
        return true;
    }
    d.buffer[d.count + 2] = static_cast<char>((c << 6) | kDecode[q[3]]);
    d.count += 3;
    return false;
}

}  // namespace

int base64_decode(char* buffer, int length, int* stopState) {
    int ignored = 0;
    if (!stopState) stopState = &ignored;
    *stopState = 0;
    if (!buffer || length <= 0) return -1;
    Decoder d{buffer, length};
    int result = 0;
    for (;;) {
        d.FastGroups();
        unsigned char q[4];
        switch (SlowGroup(d, q, stopState, &result)) {
        case GroupEnd::Finished:
            return result;
        case GroupEnd::Bad:
            // A stray byte at the very end (a terminator, a stray mark) keeps what was decoded.
            return d.pos >= length - 3 ? d.count : -1;
        case GroupEnd::Full:
            if (WriteGroup(d, q, &result)) return result;
        }
    }
}

bool IsTextBuffer(const char* data, unsigned length) {
    // memchr, not strlen: the bytes need not hold a NUL at all.
    return data && std::memchr(data, 0, length) == nullptr;
}

namespace {

// UTF-16 (length units, -1 for NUL-terminated) in a code page, without a NUL; false when it fails.
bool WideToCodePage(UINT codePage, const WCHAR* text, int length, std::string* out) {
    const int size = WideCharToMultiByte(codePage, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return false;
    out->resize(size);
    if (WideCharToMultiByte(codePage, 0, text, length, out->data(), size, nullptr, nullptr) != size) return false;
    if (length < 0) out->pop_back();
    return true;
}

}  // namespace

char* LocalAllocCopy(const void* source, int length, int mode) {
    if (length < 0 || (!source && length > 0) || (mode != 0 && mode != 1)) return nullptr;
    TLocalFree<char> block(static_cast<char*>(LocalAlloc(LPTR, static_cast<SIZE_T>(length) + 1)));
    if (!block.Get()) return nullptr;
    if (mode == 0) {
        if (length > 0) std::memcpy(block.Get(), source, length);
        return block.Release();
    }
    std::string ansi;
    if (source && !WideToCodePage(CP_ACP, static_cast<const WCHAR*>(source), -1, &ansi)) return nullptr;
    std::memcpy(block.Get(), ansi.data(), std::min<std::size_t>(ansi.size(), length));
    return block.Release();
}

char* WideToAnsiAlloc(const WCHAR* text) {
    if (!text || !*text) return nullptr;
    const int units = lstrlenW(text);
    TLocalFree<char> block(static_cast<char*>(LocalAlloc(LPTR, static_cast<SIZE_T>(units) + 1)));
    if (!block.Get()) return nullptr;
    if (WideCharToMultiByte(CP_ACP, 0, text, -1, block.Get(), units + 1, nullptr, nullptr) <= 0) return nullptr;
    return block.Release();
}

namespace {

using BstrHolder = platform::TOwner<BSTR, &SysFreeString>;

}  // namespace

char* Utf8ToAnsiAlloc(const char* utf8, int length) {
    if (!utf8) return nullptr;
    const int units = MultiByteToWideChar(CP_UTF8, 0, utf8, length, nullptr, 0);
    if (units <= 0) return nullptr;
    BstrHolder wide(SysAllocStringLen(nullptr, units));
    if (!wide.Get() || MultiByteToWideChar(CP_UTF8, 0, utf8, length, wide.Get(), units) != units) return nullptr;
    const int size = WideCharToMultiByte(CP_ACP, 0, wide.Get(), units, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return nullptr;
    TLocalFree<char> block(static_cast<char*>(LocalAlloc(LPTR, static_cast<SIZE_T>(size) + 1)));
    if (!block.Get()) return nullptr;
    if (WideCharToMultiByte(CP_ACP, 0, wide.Get(), units, block.Get(), size, nullptr, nullptr) != size) return nullptr;
    return block.Release();
}

BSTR AnsiBufToBSTR(const char* text, int length, int* wideLength) {
    if (wideLength) *wideLength = 0;
    if (!text) return nullptr;
    if (length == 0) return SysAllocStringLen(nullptr, 0);
    const int size = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text, length, nullptr, 0);
    if (size <= 0) return nullptr;
    BSTR out = SysAllocStringLen(nullptr, size);
    if (!out) return nullptr;
    const int written = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text, length, out, size);
    if (written <= 0) {
        SysFreeString(out);
        return nullptr;
    }
    if (wideLength) *wideLength = written;
    return out;
}

BSTR AnsiToBSTR(const char* text) {
    if (!text) return nullptr;
    return AnsiBufToBSTR(text, static_cast<int>(std::strlen(text)), nullptr);
}

std::string WStringToString(const std::u16string& text) {
    TLocalFree<char> ansi(WideToAnsiAlloc(text.c_str()));
    return ansi.Get() ? std::string(ansi.Get()) : std::string();
}

std::u16string StringToWString(const std::string& text) {
    int wideLength = 0;
    BSTR wide = AnsiBufToBSTR(text.c_str(), static_cast<int>(text.size()), &wideLength);
    if (!wide) return {};
    // Freed even when the copy runs out of memory.
    std::unique_ptr<OLECHAR, decltype(&SysFreeString)> owner(wide, SysFreeString);
    return std::u16string(reinterpret_cast<const char16_t*>(wide), static_cast<std::size_t>(wideLength));
}

std::string Cp1251(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int n = static_cast<int>(utf8.size());
    std::u16string wide(MultiByteToWideChar(CP_UTF8, 0, utf8.data(), n, nullptr, 0), u'\0');
    if (wide.empty() || MultiByteToWideChar(CP_UTF8, 0, utf8.data(), n, wide.data(), static_cast<int>(wide.size())) <= 0)
        return {};
    std::string out;
    return WideToCodePage(1251, wide.data(), static_cast<int>(wide.size()), &out) ? out : std::string();
}
