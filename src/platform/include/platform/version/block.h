// The VS_VERSIONINFO builder: at compile time for a program's own version information, at run time for
// the root's winver.exe. An ELF program keeps its block in the section kVersionSection, where
// GetFileVersionInfoA finds it.
#pragma once
#include "platform/types.h"

#include <cstddef>
#include <vector>

namespace platform {

inline constexpr char kVersionSection[] = ".ulko_version";

struct VersionText {
    const char16_t* key;
    const char16_t* value;
};
// file and product list a version's four parts, most significant first; texts points to count
// key/value pairs, all written into one string table.
struct VersionFields {
    WORD file[4];
    WORD product[4];
    DWORD fileType;  // VFT_APP 1, VFT_DLL 2
    WORD language;
    WORD codePage;
    const VersionText* texts;
    std::size_t count;
};

namespace version_block {
// Low byte first; only the low 16 bits of v are kept.
constexpr void Put16(std::vector<BYTE>& b, std::size_t v) {
    b.push_back(static_cast<BYTE>(v & 0xff));
    b.push_back(static_cast<BYTE>((v >> 8) & 0xff));
}
constexpr void Put32(std::vector<BYTE>& b, DWORD v) {
    Put16(b, v & 0xffff);
    Put16(b, v >> 16);
}
// Zero bytes up to the next multiple of 4 from the block's start.
constexpr void Align(std::vector<BYTE>& b) {
    while (b.size() % 4) b.push_back(0);
}
constexpr std::size_t Length(const char16_t* s) {
    std::size_t n = 0;
    while (s[n]) ++n;
    return n;
}
// UTF-16 code units, then a terminating zero unit.
constexpr void PutText(std::vector<BYTE>& b, const char16_t* s) {
    for (std::size_t i = 0; s[i]; ++i) Put16(b, s[i]);
    Put16(b, 0);
}
// Writes a node's header and key; EndNode fills in its length once the value and children are in.
constexpr std::size_t BeginNode(std::vector<BYTE>& b, std::size_t valueLength, WORD type, const char16_t* key) {
    Align(b);
    std::size_t at = b.size();
    // The length field, zero until EndNode overwrites it.
    Put16(b, 0);
    Put16(b, valueLength);
    Put16(b, type);
    PutText(b, key);
    Align(b);
    return at;
}
// The length runs from the node's header to the current end, so its children must all be written
// before it is closed.
constexpr void EndNode(std::vector<BYTE>& b, std::size_t at) {
    std::size_t length = b.size() - at;
    b[at] = static_cast<BYTE>(length & 0xff);
    b[at + 1] = static_cast<BYTE>(length >> 8);
}
constexpr void PutFixedInfo(std::vector<BYTE>& b, const VersionFields& f) {
    // File version {1,2,3,4} becomes 0x00010002 and 0x00030004.
    for (DWORD v : {0xFEEF04BDu, 0x00010000u, DWORD(f.file[0]) << 16 | f.file[1], DWORD(f.file[2]) << 16 | f.file[3],
                    DWORD(f.product[0]) << 16 | f.product[1], DWORD(f.product[2]) << 16 | f.product[3], 0x3Fu, 0u,
                    0x00040004u, f.fileType, 0u, 0u, 0u})
        Put32(b, v);
}
constexpr char16_t HexDigit(unsigned v) { return static_cast<char16_t>(v < 10 ? u'0' + v : u'A' + v - 10); }
}  // namespace version_block

constexpr std::vector<BYTE> BuildVersionBlock(const VersionFields& f) {
    using namespace version_block;
    std::vector<BYTE> b;
    // 52 bytes is the fixed part: 13 DWORDs of 4 bytes.
    std::size_t root = BeginNode(b, 52, 0, u"VS_VERSION_INFO");
    PutFixedInfo(b, f);
    std::size_t strings = BeginNode(b, 0, 1, u"StringFileInfo");
    char16_t table[9] = {};
    DWORD langCp = DWORD(f.language) << 16 | f.codePage;
    // Eight hex digits, language then code page, highest nibble first: language 0x0419 with code
    // page 0x04E3 gives "041904E3"; table[8] stays the terminator.
    for (int i = 0; i < 8; ++i) table[i] = HexDigit((langCp >> (28 - 4 * i)) & 0xf);
    std::size_t tableAt = BeginNode(b, 0, 1, table);
    for (std::size_t i = 0; i < f.count; ++i) {
        // The value length counts characters with the terminator: "1.0" gives 4.
        std::size_t at = BeginNode(b, Length(f.texts[i].value) + 1, 1, f.texts[i].key);
        PutText(b, f.texts[i].value);
        EndNode(b, at);
    }
    EndNode(b, tableAt);
    EndNode(b, strings);
    std::size_t vars = BeginNode(b, 0, 1, u"VarFileInfo");
    // A binary value (type 0) of 4 bytes: the language and code page WORDs.
    std::size_t translation = BeginNode(b, 4, 0, u"Translation");
    Put16(b, f.language);
    Put16(b, f.codePage);
    EndNode(b, translation);
    EndNode(b, vars);
    // The root is closed last, so its length is the whole block's size.
    EndNode(b, root);
    return b;
}

}  // namespace platform
