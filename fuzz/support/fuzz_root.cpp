// One system root per fuzzing process: the targets write into it, so no run sees another process's files.
#include "support/fuzz_root.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/com.h"
#include "platform/kernel.h"

namespace ulko::fuzz {
namespace {

// Builds a unique folder from the mkdtemp template and aborts the process when it cannot. It
// points the root, config, runtime and data variables at subfolders of that folder; the subfolders
// themselves are not created here.
std::string MakeRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ulko-fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    setenv("ULKO_ROOT", (tmpl + "/root").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (tmpl + "/config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (tmpl + "/run").c_str(), 1);
    setenv("XDG_DATA_HOME", (tmpl + "/data").c_str(), 1);
    // Runs after the variables are set, so the reset sees the new root.
    platform::ResetSystemRootForTests();
    return tmpl;
}

}  // namespace

const std::string& FreshRoot() {
    // As a function-local static, MakeRoot runs once per process, on the first call, and later
    // calls return the same path.
    static const std::string base = MakeRoot();
    // Registers the removal once. At exit the whole temporary folder goes, and any error is
    // swallowed in ec.
    static const bool removed = [] {
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(base, ec);
        });
        return true;
    }();
    (void)removed;
    return base;
}

bool FreshRootWithCom() {
    FreshRoot();
    // COM is started only on the thread that first gets here. Later callers, on any thread,
    // receive the cached result.
    static const bool started = SUCCEEDED(CoInitialize(nullptr));
    return started;
}

bool WriteFile(const std::string& linuxPath, const std::uint8_t* data, std::size_t size) {
    std::error_code ec;
    // A failure to create the folders is ignored here; it shows up as a stream that did not open,
    // and the function then returns false.
    std::filesystem::create_directories(std::filesystem::path(linuxPath).parent_path(), ec);
    std::ofstream out(linuxPath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    // The result is true only when the file opened and every byte was written.
    return static_cast<bool>(out);
}

}  // namespace ulko::fuzz
