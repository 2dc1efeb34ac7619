// The hosts file of the root: the input is the file, and a name taken from its first bytes is looked
// up. A line naming it is added at the end, so the lookup never leaves the file for the resolver. Then
// the update rewrites the file, and a second update must leave it as the first one did.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "app/Func_hosts.h"
#include "common/ProgramFacts.h"
#include "platform/net.h"
#include "platform/win32.h"
#include "support/fuzz_root.h"

namespace {
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ulko::fuzz::FreshRoot();
    static const bool registered = (RegisterProgramFacts(), true);
    (void)registered;
    static const std::string path = [] {
        std::string mapped;
        DWORD error = 0;
        platform::MapWindowsPath("C:\\Windows\\System32\\drivers\\etc\\hosts", &mapped, &error);
        return mapped;
    }();
    // Up to 24 printable ASCII bytes of the input (no blank or '#'), which a hosts line carries as a name.
    std::string name;
    for (std::size_t i = 0; i < size && name.size() < 24; ++i) {
        unsigned char c = data[i];
        if (c > ' ' && c < 0x7F && c != '#') name.push_back(static_cast<char>(c));
    }
    if (name.empty()) name = "ulko-fuzz";
    std::string text(reinterpret_cast<const char*>(data), size);
    text += "\n127.0.0.1 " + name + "\n";
    if (!ulko::fuzz::WriteFile(path, reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) return 0;
    hostent* found = gethostbyname(name.c_str());
    if (!found || found->h_addrtype != AF_INET || !found->h_addr_list[0]) __builtin_trap();
    std::string err;
    if (!SetCAHosts(0, nullptr, &err)) __builtin_trap();
    std::string once = Slurp(path);
    if (!SetCAHosts(0, nullptr, &err) || Slurp(path) != once) __builtin_trap();
    return 0;
}
