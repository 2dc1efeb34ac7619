// The hosts file of the root: the input is the file, and a name taken from its first bytes is looked
// up. A line naming it is added at the end, so the lookup never leaves the file for the resolver. Then
// the update rewrites the file, every CA name must resolve to the address written for it, and a second
// update must leave the file as the first one did.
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
    // The name's line in the file's own encoding, so that the look-up reads it as a line of its own.
    const std::string line = "\n127.0.0.1 " + name + "\n";
    const bool little = text.compare(0, 2, "\xFF\xFE") == 0, big = text.compare(0, 2, "\xFE\xFF") == 0;
    if (text.compare(0, 3, "\xEF\xBB\xBF") != 0 && (little || big)) {
        if (text.size() % 2) text += '\0';
        for (char c : line) text += big ? std::string{'\0', c} : std::string{c, '\0'};
    } else {
        text += line;
    }
    if (!ulko::fuzz::WriteFile(path, reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) return 0;
    hostent* found = gethostbyname(name.c_str());
    if (!found || found->h_addrtype != AF_INET || !found->h_addr_list[0]) __builtin_trap();
    std::string err;
    if (!SetCAHosts(0, nullptr, &err)) __builtin_trap();
    // Every CA name now gives the address the update wrote for it, and only that one, whatever the file
    // held before: the look-up reads the lines as the update wrote them.
    for (const char* ca : {"crl1.ulko.example", "crl.ulko.example", "ulko.example", "ocsp.ulko.example",
                           "tsp.ulko.example", "www.ulko.example"}) {
        hostent* resolved = gethostbyname(ca);
        if (!resolved || !resolved->h_addr_list[0] || resolved->h_addr_list[1]) __builtin_trap();
        if (std::string(inet_ntoa(*reinterpret_cast<in_addr*>(resolved->h_addr_list[0]))) != "192.0.2.1")
            __builtin_trap();
    }
    std::string once = Slurp(path);
    if (!SetCAHosts(0, nullptr, &err) || Slurp(path) != once) __builtin_trap();
    return 0;
}
