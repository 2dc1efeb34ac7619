// ZIP extraction of an archive from the server: the input is the archive, unpacked into a folder of
// the root under a small bound, whole and then by the paper documents' names. Whatever the bytes,
// nothing may appear beside the target folders, no temporary file may stay behind, and the named
// extraction writes nothing but the named files, none larger than its bound.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/Files.h"
#include "common/ProgramFacts.h"
#include "common/Ziparhive.h"
#include "platform/win32.h"
#include "support/fuzz_root.h"

namespace {

// The mapping's error code is not looked at; the result is whatever the mapping left in mapped.
std::string MappedPath(const char* windowsPath) {
    std::string mapped;
    DWORD error = 0;
    platform::MapWindowsPath(windowsPath, &mapped, &error);
    return mapped;
}

// The set includes "." and "..". A folder that cannot be opened gives an empty set.
std::set<std::string> Names(const std::string& linuxFolder) {
    std::set<std::string> names;
    if (DIR* dir = opendir(linuxFolder.c_str())) {
        while (dirent* entry = readdir(dir)) names.insert(entry->d_name);
        closedir(dir);
    }
    return names;
}

// Searches the whole tree for names longer than four characters ending in ".tmp", so a file named
// ".tmp" alone does not count. Entries that opendir cannot open are treated as files and skipped.
bool HasTemporary(const std::string& linuxFolder) {
    for (const std::string& name : Names(linuxFolder)) {
        if (name == "." || name == "..") continue;
        if (name.size() > 4 && name.ends_with(".tmp")) return true;
        std::string path = linuxFolder + "/" + name;
        DIR* sub = opendir(path.c_str());
        if (!sub) continue;
        closedir(sub);
        if (HasTemporary(path)) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Runs once per process. It writes a 1048576-byte unpack limit into settings.ini and resets
    // the root so the settings are read. It then registers the program facts and creates C:\fuzz.
    // Finally it records the drive's listing, which every later extraction is compared against.
    static const std::set<std::string> drive = [] {
        const std::string& base = ulko::fuzz::FreshRoot();
        std::string settings = "zip.max_unpacked_bytes = 1048576\n";
        ulko::fuzz::WriteFile(base + "/root/settings.ini", reinterpret_cast<const std::uint8_t*>(settings.data()),
                              settings.size());
        platform::ResetSystemRootForTests();
        RegisterProgramFacts();
        CreateDirectoryA("C:\\fuzz", nullptr);
        // The snapshot is taken after C:\fuzz exists, so that folder is part of the expected
        // listing.
        return Names(MappedPath("C:\\"));
    }();
    static const std::string archive = MappedPath("C:\\fuzz\\in.zip");
    if (!ulko::fuzz::WriteFile(archive, data, size)) return 0;
    std::string err;
    TProgressGauge bar;
    // The gauge gets a large maximum, and the check below requires its position to be 0 once
    // extraction returns.
    bar.max = 1 << 30;
    ExtractArhive("C:\\fuzz\\in.zip", "C:\\fuzz\\out", &bar, &err);
    if (bar.position != 0) __builtin_trap();
    // Whatever the archive's names, nothing new may appear at the top of the drive.
    if (Names(MappedPath("C:\\")) != drive) __builtin_trap();
    // C:\fuzz must hold exactly the archive and out. The check requires out to exist even for
    // bytes that are no archive.
    if (Names(MappedPath("C:\\fuzz")) != std::set<std::string>{".", "..", "in.zip", "out"}) __builtin_trap();
    if (HasTemporary(MappedPath("C:\\fuzz\\out"))) __builtin_trap();
    // Emptied so that the named extraction starts from nothing.
    DeleteFolderTree("C:\\fuzz\\out");

    static const std::vector<std::string> forms{"Zayavl.doc", "Doverenost.doc", "Cert.doc"};
    constexpr std::uint64_t kFormBytes = 4096;
    // Each named form is limited to 4096 bytes.
    ExtractNamedFiles("C:\\fuzz\\in.zip", "C:\\fuzz\\out", forms, kFormBytes, &err);
    const std::string out = MappedPath("C:\\fuzz\\out");
    for (const std::string& name : Names(out)) {
        if (name == "." || name == "..") continue;
        if (std::find(forms.begin(), forms.end(), name) == forms.end()) __builtin_trap();
        // lstat does not follow a link, so every entry must itself be a regular file of at most
        // 4096 bytes, and must be one of the three names.
        struct stat info {};
        if (lstat((out + "/" + name).c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
            static_cast<std::uint64_t>(info.st_size) > kFormBytes)
            __builtin_trap();
    }
    if (Names(MappedPath("C:\\fuzz")) != std::set<std::string>{".", "..", "in.zip", "out"}) __builtin_trap();
    // Removed again so the next input starts without out.
    DeleteFolderTree("C:\\fuzz\\out");
    return 0;
}
