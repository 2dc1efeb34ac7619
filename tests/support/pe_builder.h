// Small PE images and VS_VERSIONINFO blocks for tests of the resource and version readers.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace ulko::test {

// A resource id: a number (MAKEINTRESOURCE) or a name.
using PeId = std::variant<std::uint16_t, std::u16string>;

struct PeResource {
    PeId type;
    PeId name;
    std::uint16_t language = 0;
    std::string bytes;
};

// A PE image (PE32, or PE32+ when wide) whose .rsrc section holds the resources; with no resources
// the image has no resource directory at all.
std::string BuildPe(const std::vector<PeResource>& resources, bool wide = false);

struct VersionBlock {
    std::uint16_t file[4] = {1, 2, 3, 4};
    std::u16string table = u"041904E3";  // the StringTable's key
    std::vector<std::pair<std::u16string, std::u16string>> strings;
    bool translation = true;  // VarFileInfo\Translation present
    std::uint16_t language = 0x0419, codePage = 1251;
};
std::string BuildVersionBlock(const VersionBlock& block);

// Offset of the first byte of `needle` in `haystack` (for cutting files inside a structure).
std::size_t OffsetOf(const std::string& haystack, const std::string& needle);

}  // namespace ulko::test
