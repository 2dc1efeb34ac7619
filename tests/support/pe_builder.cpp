// PE images with a resource tree, and version blocks, laid out by hand from the file format.
#include "support/pe_builder.h"

#include <map>

namespace ulko::test {
namespace {

// Writes v as two little-endian bytes at `at`, first growing s with zero bytes when it is too
// short, so a field can be set past the current end of the output.
void Set16(std::string& s, std::size_t at, std::uint32_t v) {
    if (s.size() < at + 2) s.resize(at + 2, '\0');
    s[at] = static_cast<char>(v & 0xff);
    s[at + 1] = static_cast<char>((v >> 8) & 0xff);
}
// The low 16 bits go first, giving little-endian order, and any gap is zero-filled by Set16.
void Set32(std::string& s, std::size_t at, std::uint32_t v) {
    Set16(s, at, v & 0xffff);
    Set16(s, at + 2, v >> 16);
}
// Appends zero bytes until s.size() is a multiple of `to`; a size already aligned, including 0,
// gets nothing.
void Pad(std::string& s, std::size_t to) {
    while (s.size() % to) s.push_back('\0');
}

// Named entries sort before numbered ones, as the format requires.
struct IdLess {
    // Alternative 1 (a name) sorts before alternative 0 (a number). Ids of the same kind compare
    // by value, so names sort by their UTF-16 units and numbers ascend. Counts relies on this
    // order: the first `named` entries of a directory are its named ones.
    bool operator()(const PeId& a, const PeId& b) const {
        if (a.index() != b.index()) return a.index() > b.index();
        return a < b;
    }
};
using Languages = std::map<std::uint16_t, const std::string*>;
using Names = std::map<PeId, Languages, IdLess>;
using Types = std::map<PeId, Names, IdLess>;

// The .rsrc section for resources placed at the given RVA: directories, data entries, names, data.
class RsrcWriter {
public:
    RsrcWriter(const Types& types, std::uint32_t rva) : types_(types), rva_(rva) {}

    // Sizes every directory first so data entries and strings have fixed places. For one type, one
    // name and one language: dirs = 24 + 24 + 24 = 72, the data entry sits at 72, and strings
    // start at 88.
    std::string Write() {
        std::size_t dirs = Dir(types_.size());
        for (auto& [t, names] : types_) {
            dirs += Dir(names.size());
            for (auto& [n, langs] : names) dirs += Dir(langs.size());
        }
        nextEntry_ = dirs;
        std::size_t entries = 0;
        for (auto& [t, names] : types_)
            for (auto& [n, langs] : names) entries += langs.size();
        nextString_ = dirs + 16 * entries;
        WriteTypes();
        return out_;
    }

private:
    // A 16-byte directory header followed by 8 bytes for each entry.
    static std::size_t Dir(std::size_t n) { return 16 + 8 * n; }

    // Directories are handed out in call order: the root, then every type directory, then every
    // language directory, matching the total summed in Write.
    std::size_t StartDir(std::size_t named, std::size_t ids) {
        std::size_t at = nextDir_;
        Set16(out_, at + 12, static_cast<std::uint32_t>(named));
        Set16(out_, at + 14, static_cast<std::uint32_t>(ids));
        nextDir_ += Dir(named + ids);
        return at;
    }
    // A number is the entry's word as it stands. A name gets the high bit and is queued, and Entry
    // queues its slot in the same order, so names_[i] and pendingNames_[i] stay paired.
    std::uint32_t NameWord(const PeId& id) {
        if (auto* n = std::get_if<std::uint16_t>(&id)) return *n;
        const std::u16string& s = std::get<std::u16string>(id);
        names_.push_back(s);
        return 0x80000000u;  // the offset is filled in once strings are placed
    }
    template <class Map>
    std::pair<std::size_t, std::size_t> Counts(const Map& m) {
        std::size_t named = 0;
        for (auto& [id, v] : m) named += id.index() == 1;
        return {named, m.size() - named};
    }
    // `target` is a subdirectory offset with the high bit set, or a plain data-entry offset at the
    // language level.
    void Entry(std::size_t dir, std::size_t i, const PeId& id, std::uint32_t target) {
        std::size_t at = dir + 16 + 8 * i;
        std::uint32_t word = NameWord(id);
        if (word & 0x80000000u) pendingNames_.push_back(at);
        Set32(out_, at, word);
        Set32(out_, at + 4, target);
    }
    void WriteTypes() {
        auto [named, ids] = Counts(types_);
        std::size_t root = StartDir(named, ids);
        std::size_t i = 0;
        std::vector<std::pair<std::size_t, const Names*>> typeDirs;
        for (auto& [t, names] : types_) {
            auto [n, d] = Counts(names);
            std::size_t dir = StartDir(n, d);
            Entry(root, i++, t, 0x80000000u | static_cast<std::uint32_t>(dir));
            typeDirs.push_back({dir, &names});
        }
        std::vector<std::pair<std::size_t, const Languages*>> nameDirs;
        for (auto& [dir, names] : typeDirs) {
            std::size_t j = 0;
            for (auto& [n, langs] : *names) {
                // Languages are numbers only, so a language directory never has named entries.
                std::size_t sub = StartDir(0, langs.size());
                Entry(dir, j++, n, 0x80000000u | static_cast<std::uint32_t>(sub));
                nameDirs.push_back({sub, &langs});
            }
        }
        std::vector<std::pair<std::size_t, const std::string*>> data;
        for (auto& [dir, langs] : nameDirs) {
            std::size_t k = 0;
            for (auto& [lang, bytes] : *langs) {
                std::size_t entry = nextEntry_;
                nextEntry_ += 16;
                // Each data entry is 16 bytes; its RVA and size are left for WriteData, and its
                // last 8 bytes stay zero.
                Entry(dir, k++, PeId(lang), static_cast<std::uint32_t>(entry));
                data.push_back({entry, bytes});
            }
        }
        WriteNames();
        WriteData(data);
    }
    void WriteNames() {
        // Zero-fills up to the string area, so the data entries exist before WriteData sets their
        // fields.
        out_.resize(nextString_, '\0');
        for (std::size_t i = 0; i < names_.size(); ++i) {
            std::size_t at = out_.size();
            Set32(out_, pendingNames_[i], 0x80000000u | static_cast<std::uint32_t>(at));
            // Each name is a 16-bit count of UTF-16 units followed by the units, with no
            // terminator and no alignment between names.
            Set16(out_, at, static_cast<std::uint32_t>(names_[i].size()));
            for (std::size_t c = 0; c < names_[i].size(); ++c) Set16(out_, at + 2 + 2 * c, names_[i][c]);
        }
    }
    void WriteData(const std::vector<std::pair<std::size_t, const std::string*>>& data) {
        for (auto& [entry, bytes] : data) {
            Pad(out_, 8);
            // Each blob starts 8-aligned, and its entry gets the section's RVA plus the blob's
            // offset; a blob at offset 88 gets 0x1058 when rva_ is 0x1000.
            Set32(out_, entry, rva_ + static_cast<std::uint32_t>(out_.size()));
            Set32(out_, entry + 4, static_cast<std::uint32_t>(bytes->size()));
            out_ += *bytes;
        }
    }

    const Types& types_;
    std::uint32_t rva_;
    std::string out_;
    std::size_t nextDir_ = 0, nextEntry_ = 0, nextString_ = 0;
    std::vector<std::u16string> names_;
    std::vector<std::size_t> pendingNames_;
};

// Fills the 0x200-byte header area: DOS stub pointer to 0x40, COFF header at 0x44, optional header
// at 0x58, then the one section header. With no resources it stops after setting 16 data
// directories, all zero, and zero sections.
void WriteHeaders(std::string& pe, bool wide, std::size_t rsrcSize, std::uint32_t rva) {
    const std::size_t optional = 0x58, optionalSize = wide ? 240 : 224, section = optional + optionalSize;
    pe.assign(0x200, '\0');
    pe[0] = 'M';
    pe[1] = 'Z';
    Set32(pe, 0x3C, 0x40);
    pe.replace(0x40, 4, std::string("PE\0\0", 4));
    Set16(pe, 0x44, wide ? 0x8664 : 0x14c);
    Set16(pe, 0x46, rsrcSize ? 1 : 0);
    Set16(pe, 0x54, static_cast<std::uint32_t>(optionalSize));
    Set16(pe, 0x56, 0x2102);  // a DLL
    Set16(pe, optional, wide ? 0x20b : 0x10b);
    std::size_t directories = optional + (wide ? 108 : 92);
    Set32(pe, directories, 16);
    if (!rsrcSize) return;
    // Data directory 2 (resources) sits 16 bytes past the first directory, after the 4-byte
    // directory count.
    Set32(pe, directories + 4 + 16, rva);
    Set32(pe, directories + 8 + 16, static_cast<std::uint32_t>(rsrcSize));
    pe.replace(section, 5, ".rsrc");
    Set32(pe, section + 8, static_cast<std::uint32_t>(rsrcSize));
    Set32(pe, section + 12, rva);
    // The raw size is rounded up to 0x200, e.g. 300 bytes become 0x200. The raw data starts at
    // 0x200, right after the headers, which is where BuildPe appends it.
    Set32(pe, section + 16, static_cast<std::uint32_t>((rsrcSize + 0x1ff) & ~std::size_t(0x1ff)));
    Set32(pe, section + 20, 0x200);
    Set32(pe, section + 36, 0x40000040);
}

// One version node: header, key, value, children; the length covers all but the trailing padding.
std::string Node(const std::u16string& key, std::uint16_t valueLength, std::uint16_t type, const std::string& value,
                 const std::string& children) {
    // wLength at 0 is filled last, once key, value and children are in place, so it takes in the
    // children but no padding after them.
    std::string n(6, '\0');
    Set16(n, 2, valueLength);
    Set16(n, 4, type);
    for (char16_t c : key) Set16(n, n.size(), c);
    Set16(n, n.size(), 0);
    Pad(n, 4);
    n += value;
    if (!children.empty()) {
        Pad(n, 4);
        n += children;
    }
    Set16(n, 0, static_cast<std::uint32_t>(n.size()));
    return n;
}

std::string Utf16Z(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) Set16(out, out.size(), c);
    Set16(out, out.size(), 0);
    return out;
}

// Padding goes before each node after the first, so it lies between siblings and never after the
// last one.
std::string Siblings(const std::vector<std::string>& nodes) {
    std::string out;
    for (const std::string& n : nodes) {
        Pad(out, 4);
        out += n;
    }
    return out;
}

}  // namespace

std::string BuildPe(const std::vector<PeResource>& resources, bool wide) {
    Types types;
    // A repeated type, name and language keeps only the last resource. The pointers into
    // `resources` are used only within this call.
    for (const PeResource& r : resources) types[r.type][r.name][r.language] = &r.bytes;
    const std::uint32_t rva = 0x1000;
    std::string rsrc = resources.empty() ? std::string() : RsrcWriter(types, rva).Write();
    std::string pe;
    WriteHeaders(pe, wide, rsrc.size(), rva);
    pe += rsrc;
    // Brings the file to the section's rounded raw size.
    Pad(pe, 0x200);
    return pe;
}

std::string BuildVersionBlock(const VersionBlock& block) {
    std::string fixed;
    // 52 bytes of fixed file info. The product version repeats the file version: file {1,2,3,4}
    // gives 0x00010002 and 0x00030004.
    const std::uint32_t values[13] = {0xFEEF04BD,
                                      0x00010000,
                                      std::uint32_t(block.file[0]) << 16 | block.file[1],
                                      std::uint32_t(block.file[2]) << 16 | block.file[3],
                                      std::uint32_t(block.file[0]) << 16 | block.file[1],
                                      std::uint32_t(block.file[2]) << 16 | block.file[3],
                                      0x3F, 0, 0x40004, 2, 0, 0, 0};
    for (std::uint32_t v : values) Set32(fixed, fixed.size(), v);
    std::vector<std::string> strings;
    for (auto& [key, value] : block.strings)
        strings.push_back(Node(key, static_cast<std::uint16_t>(value.size() + 1), 1, Utf16Z(value), ""));
    std::vector<std::string> top = {Node(u"StringFileInfo", 0, 1, "", Node(block.table, 0, 1, "", Siblings(strings)))};
    if (block.translation) {
        std::string pair;
        Set16(pair, 0, block.language);
        Set16(pair, 2, block.codePage);
        top.push_back(Node(u"VarFileInfo", 0, 1, "", Node(u"Translation", 4, 0, pair, "")));
    }
    return Node(u"VS_VERSION_INFO", 52, 0, fixed, Siblings(top));
}

// std::string::npos when the needle is absent.
std::size_t OffsetOf(const std::string& haystack, const std::string& needle) { return haystack.find(needle); }

}  // namespace ulko::test
