// Our program's version information: a VS_VERSIONINFO block built at compile time from the project
// version and kept in an ELF section of its own, where GetFileVersionInfoA finds it in the executable.
#include "resources/OwnVersion.h"

#include <array>

#include "platform/kernel/module.h"
#include "platform/version/block.h"

namespace {

using platform::VersionFields;
using platform::VersionText;

constexpr char kVersion[] = ULKO_VERSION;

// "1.2.3" -> {1, 2, 3, 0}
constexpr std::array<WORD, 4> ParseVersion(const char* text) {
    std::array<WORD, 4> v{};
    std::size_t field = 0;
    for (std::size_t i = 0; text[i] && field < 4; ++i) {
        if (text[i] == '.')
            ++field;
        else
            v[field] = static_cast<WORD>(v[field] * 10 + (text[i] - '0'));
    }
    return v;
}

constexpr std::array<WORD, 4> kNumbers = ParseVersion(kVersion);

constexpr VersionText kTexts[] = {
    {u"CompanyName", u"Sorv"},
    {u"FileDescription", u"Ulko: выпуск и обслуживание сертификатов электронной подписи"},
    {u"FileVersion", u"" ULKO_VERSION},
    {u"InternalName", u"ulko"},
    {u"LegalCopyright", u"\u00A9 Sorv"},
    {u"OriginalFilename", u"ulko.exe"},
    {u"ProductName", u"Ulko"},
    {u"ProductVersion", u"" ULKO_VERSION},
};

constexpr VersionFields kFields{{kNumbers[0], kNumbers[1], kNumbers[2], kNumbers[3]},
                                {kNumbers[0], kNumbers[1], kNumbers[2], kNumbers[3]},
                                VFT_APP,
                                0x0419,
                                1251,
                                kTexts,
                                std::size(kTexts)};

constexpr std::size_t kSize = platform::BuildVersionBlock(kFields).size();

constexpr std::array<BYTE, kSize> MakeSection() {
    std::vector<BYTE> block = platform::BuildVersionBlock(kFields);
    std::array<BYTE, kSize> out{};
    for (std::size_t i = 0; i < kSize; ++i) out[i] = block[i];
    return out;
}

// The section name is platform::kVersionSection; the attribute needs it spelled out.
[[gnu::used, gnu::section(".ulko_version")]] constexpr std::array<BYTE, kSize> kSection = MakeSection();

}  // namespace

std::span<const BYTE> OwnVersionBlock() { return kSection; }
