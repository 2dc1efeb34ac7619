// Resources: FindResource over the resource directory of PE files loaded as data, the resource
// records of ELF modules (the program's and its shared objects'), and the program's own table that it
// fills at start-up.
#include "kernel/modules.h"
#include "platform/kernel/resource_record.h"

#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>

namespace platform::detail {
namespace {

// One entry of the program's registered table; the bytes are copied into the string, so the
// caller's buffer need not outlive the registration.
struct OwnResource {
    ResourceId type, name;
    std::string bytes;
};

// What an HRSRC points at: the module key it was found under, the resource's bytes, and a share of
// the image or ELF section those bytes lie in, held for as long as the record lives.
struct Record {
    ULONG_PTR module;
    std::span<const BYTE> data;
    std::shared_ptr<const std::vector<BYTE>> keep;  // the image the span points into
};

// The one lock over the registered table, the records and the cached ELF sections.
std::mutex lock;
std::deque<OwnResource>& ownResources() {
    static auto* table = new std::deque<OwnResource>;  // pointers into it are handed out for good
    return *table;
}
std::list<Record>& records() {  // a list: forgetting one module leaves the others' HRSRCs valid
    static auto* all = new std::list<Record>;
    return *all;
}
using Bytes = std::shared_ptr<const std::vector<BYTE>>;
std::map<ULONG_PTR, Bytes>& elfSections() {  // each ELF module's resource section, read once
    static auto* sections = new std::map<ULONG_PTR, Bytes>;
    return *sections;
}

// NULL and the program's own handle give the same key, so both share records and a cached section.
ULONG_PTR ModuleKey(HMODULE module) {
    return module ? reinterpret_cast<ULONG_PTR>(module) : reinterpret_cast<ULONG_PTR>(ProgramModule());
}

// An entry with a matching type but another name gives ERROR_RESOURCE_NAME_NOT_FOUND. So does
// kVersion even when no entry has that type. Any other unseen type gives
// ERROR_RESOURCE_TYPE_NOT_FOUND.
bool FindOwnResource(const ResourceId& type, const ResourceId& name, std::span<const BYTE>* out, DWORD* error) {
    static const ResourceId kVersion{16, {}};
    bool typeSeen = false;
    std::lock_guard guard(lock);
    auto& table = ownResources();
    for (auto it = table.rbegin(); it != table.rend(); ++it) {  // the latest registration wins
        if (!SameResourceId(it->type, type)) continue;
        typeSeen = true;
        if (SameResourceId(it->name, name)) {
            *out = {reinterpret_cast<const BYTE*>(it->bytes.data()), it->bytes.size()};
            return true;
        }
    }
    *error = typeSeen || type == kVersion ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND;
    return false;
}

// The resource section of the module's ELF file; empty when the file has none.
Bytes ElfResourcesOf(HMODULE module, const std::string& linuxPath) {
    ULONG_PTR key = ModuleKey(module);
    {
        std::lock_guard guard(lock);
        // The lock is dropped while the file is read, so two threads may both read it; emplace
        // keeps whichever section went in first, and both callers get that one.
        if (auto it = elfSections().find(key); it != elfSections().end()) return it->second;
    }
    auto bytes = std::make_shared<std::vector<BYTE>>();
    MappedFile file(linuxPath);
    std::span<const BYTE> section;
    // A file that cannot be mapped, or has no resource section, is cached as an empty vector and
    // is not read again.
    if (!file.error() && FindElfSection(file.bytes(), platform::kResourceSection, &section))
        bytes->assign(section.begin(), section.end());
    std::lock_guard guard(lock);
    return elfSections().emplace(key, std::move(bytes)).first->second;
}

bool FindInRecords(std::span<const BYTE> section, const ResourceId& type, const ResourceId& name,
                   std::span<const BYTE>* out, DWORD* error) {
    // A module with no resource section is reported as missing data, before any record is parsed.
    if (section.empty()) {
        *error = ERROR_RESOURCE_DATA_NOT_FOUND;
        return false;
    }
    return FindElfResource(section, type, name, out, error);
}

// A data file's resources: a PE resource directory, or an ELF module's records.
bool FindImageResource(std::span<const BYTE> image, const ResourceId& type, const ResourceId& name,
                       std::span<const BYTE>* out, DWORD* error) {
    std::span<const BYTE> section;
    // An ELF data file without a resource section falls to the empty-section case above.
    if (image.size() >= 4 && std::memcmp(image.data(), "\x7f" "ELF", 4) == 0) {
        if (!FindElfSection(image, platform::kResourceSection, &section)) section = {};
        return FindInRecords(section, type, name, out, error);
    }
    return FindPeResource(image, type, name, out, error);
}

// A second find of the same bytes in the same module returns the earlier record, so repeated
// FindResourceA calls give one HRSRC. List nodes never move, so the pointer stays valid until
// ForgetModuleResources.
HRSRC RecordFor(HMODULE module, std::span<const BYTE> data, std::shared_ptr<const std::vector<BYTE>> keep) {
    std::lock_guard guard(lock);
    ULONG_PTR key = ModuleKey(module);
    for (Record& r : records())
        if (r.module == key && r.data.data() == data.data() && r.data.size() == data.size())
            return reinterpret_cast<HRSRC>(&r);
    records().push_back({key, data, std::move(keep)});
    return reinterpret_cast<HRSRC>(&records().back());
}

// The handle is matched against live records, never dereferenced, so an HRSRC that was forgotten
// or belongs to another module gives null.
const Record* FindRecord(HMODULE module, HRSRC resource) {
    std::lock_guard guard(lock);
    ULONG_PTR key = ModuleKey(module);
    for (const Record& r : records())
        if (reinterpret_cast<HRSRC>(const_cast<Record*>(&r)) == resource && r.module == key) return &r;
    return nullptr;
}

}  // namespace

bool ResourceIdFrom(LPCSTR text, ResourceId* out) {
    ULONG_PTR value = reinterpret_cast<ULONG_PTR>(text);
    // Values below 0x10000 are integer ids passed in the pointer; 0 is stored but rejected.
    if (value < 0x10000) {
        *out = {static_cast<WORD>(value), {}};
        return value != 0;
    }
    if (!*text) return false;
    if (text[0] == '#') {
        char* end = nullptr;
        // "#12" gives 12. "#0", "#70000" and "#12x" are rejected by the check below.
        unsigned long id = std::strtoul(text + 1, &end, 10);
        if (*end || id == 0 || id > 0xffff) return false;
        *out = {static_cast<WORD>(id), {}};
        return true;
    }
    *out = {0, AnsiToUtf16(text)};
    return true;
}

void ForgetModuleResources(HMODULE module) {
    std::lock_guard guard(lock);
    ULONG_PTR key = ModuleKey(module);
    // Only this module's records go, so other modules' HRSRCs stay valid; its section is dropped
    // too, so a module loaded again is read afresh.
    std::erase_if(records(), [key](const Record& r) { return r.module == key; });
    elfSections().erase(key);
}

}  // namespace platform::detail

namespace platform {

void RegisterOwnResource(LPCSTR type, LPCSTR name, const void* bytes, std::size_t size) {
    detail::ResourceId typeId, nameId;
    // A type or name that is not valid is ignored without an error.
    if (!detail::ResourceIdFrom(type, &typeId) || !detail::ResourceIdFrom(name, &nameId)) return;
    std::lock_guard guard(detail::lock);
    detail::ownResources().push_back({typeId, nameId, std::string(static_cast<const char*>(bytes), size)});
}

}  // namespace platform

using namespace platform::detail;

HRSRC WINAPI FindResourceA(HMODULE module, LPCSTR name, LPCSTR type) {
    ResourceId typeId, nameId;
    if (!name || !type || !ResourceIdFrom(type, &typeId) || !ResourceIdFrom(name, &nameId)) {
        // A null type reports a missing type; every other bad argument reports a missing name.
        SetLastError(!type ? ERROR_RESOURCE_TYPE_NOT_FOUND : ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    ModuleResourceSource source;
    if (!ResourceSourceOf(module, &source)) return nullptr;
    std::span<const BYTE> data;
    DWORD error = ERROR_RESOURCE_DATA_NOT_FOUND;
    Bytes keep = source.image;
    // The program searches its registered table, a data-file module its image; a loaded shared
    // object finds nothing yet and goes to its ELF records.
    bool found = source.own ? FindOwnResource(typeId, nameId, &data, &error)
                 : keep     ? FindImageResource(*keep, typeId, nameId, &data, &error)
                            : false;
    if (!found && !source.elfFile.empty()) {
        // The program's registered table goes first; its executable's records come after.
        keep = ElfResourcesOf(module, source.elfFile);
        DWORD elfError = 0;
        found = FindInRecords(*keep, typeId, nameId, &data, &elfError);
        // For the program, the ELF error replaces the table's only when the ELF knew the type but
        // not the name. For example, table TYPE_NOT_FOUND and ELF NAME_NOT_FOUND give
        // NAME_NOT_FOUND. For other modules the ELF error always stands.
        if (!found && (!source.own || elfError == ERROR_RESOURCE_NAME_NOT_FOUND)) error = elfError;
    }
    if (!found) {
        SetLastError(error);
        return nullptr;
    }
    // keep goes into the record, so the bytes outlive this call.
    return RecordFor(module, data, keep);
}

HGLOBAL WINAPI LoadResource(HMODULE module, HRSRC resource) {
    const Record* r = resource ? FindRecord(module, resource) : nullptr;
    if (!r) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The handle is the bytes themselves, which is why LockResource below returns its argument
    // unchanged.
    return const_cast<BYTE*>(r->data.data());
}

LPVOID WINAPI LockResource(HGLOBAL data) { return data; }

DWORD WINAPI SizeofResource(HMODULE module, HRSRC resource) {
    const Record* r = resource ? FindRecord(module, resource) : nullptr;
    if (!r) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return static_cast<DWORD>(r->data.size());
}
