// Fresh roots for tests.
#include "support/test_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/kernel.h"
#include "support/caller.h"

namespace ulko::test {
namespace {
// The four variables a TempRoot replaces and puts back, kept in the same order as saved_ so that
// one index serves both.
const char* kVars[4] = {"ULKO_ROOT", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME"};
}

TempRoot::TempRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ulko-test-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place and creates the folder; failing aborts the whole test
    // binary rather than letting tests share a path.
    if (!mkdtemp(tmpl.data())) std::abort();
    base_ = tmpl;
    for (int i = 0; i < 4; ++i) {
        const char* v = std::getenv(kVars[i]);
        // An unset variable is saved as empty, so the destructor unsets it; one set to an empty
        // string is likewise left unset afterwards.
        saved_[i] = v ? v : "";
    }
    setenv("ULKO_ROOT", root().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (base_ + "/config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (base_ + "/run").c_str(), 1);
    setenv("XDG_DATA_HOME", (base_ + "/data").c_str(), 1);
    // Called only after all four variables point into base_, and again in the destructor before
    // they are put back.
    platform::ResetSystemRootForTests();
}

TempRoot::~TempRoot() {
    platform::ResetSystemRootForTests();
    for (int i = 0; i < 4; ++i) {
        if (saved_[i].empty())
            unsetenv(kVars[i]);
        else
            setenv(kVars[i], saved_[i].c_str(), 1);
    }
    // Any value of ULKO_KEEP_TEST_ROOT keeps the folder for inspection; remove_all reports into ec
    // so the destructor never throws.
    if (!std::getenv("ULKO_KEEP_TEST_ROOT")) {
        std::error_code ec;
        std::filesystem::remove_all(base_, ec);
    }
}

void WriteFile(const std::string& linuxPath, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(linuxPath).parent_path());
    std::ofstream out(linuxPath, std::ios::binary);
    out << bytes;
}

std::string ReadFile(const std::string& linuxPath) {
    std::ifstream in(linuxPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string Mapped(const std::string& windowsPath, std::source_location where) {
    // Through the defaulted source_location, a failure below is reported with the test line that
    // called Mapped.
    CallerTrace trace(where);
    std::string out;
    DWORD error = 0;
    // EXPECT rather than ASSERT: the test goes on and gets an empty path when the mapping fails.
    EXPECT_TRUE(platform::MapWindowsPath(windowsPath.c_str(), &out, &error)) << windowsPath << " error " << error;
    return out;
}

}  // namespace ulko::test
