// Winsock start-up and the host lookups: the root's hosts file first, then the machine's resolver.
#include "platform/net.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "kit/kit.h"
#include "posix/posix.h"
#include "platform/kernel.h"

#undef gethostname
#undef gethostbyname
#undef inet_ntoa

namespace {

// Per thread, so WSAGetLastError gives the calling thread's last failure; it is set only on the
// failures below and never cleared on success.
thread_local int wsaError = 0;
// Counts this thread's WSAStartup calls not yet matched by WSACleanup.
thread_local int startups = 0;

constexpr char kWindowsHostsName[] = "C:\\Windows\\System32\\drivers\\etc\\hosts";

// The hosts file Windows would read: the root's, unless the installation points elsewhere.
std::string HostsFilePath() {
    // A configured path wins as given; otherwise the Windows path is mapped into the root, and an
    // empty result makes ReadHostsFile answer ENOENT.
    std::string configured = platform::Setting("hosts.path");
    if (!configured.empty()) return configured;
    std::string path;
    DWORD error = 0;
    platform::MapWindowsPath(kWindowsHostsName, &path, &error);
    return path;
}

// The hosts file's name as the user knows it.
std::string HostsFileName() {
    std::string configured = platform::Setting("hosts.path");
    // Meant for messages, so it gives the configured path or the Windows path, never the mapped
    // host path.
    return configured.empty() ? kWindowsHostsName : configured;
}

// Windows keeps hosts small; anything larger is not a hosts file.
constexpr std::size_t kHostsMaxBytes = 16u << 20;

// The words of a hosts line: runs of graphic bytes, split by blanks, tabs and other control bytes, as
// the hosts update splits them (a byte outside ASCII belongs to a word).
std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    for (char c : line) {
        auto u = static_cast<unsigned char>(c);
        if (u > 0x20 && u != 0x7F) {
            word += c;
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            word.clear();
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

std::vector<in_addr> FromHostsFile(const std::string& name) {
    std::vector<in_addr> found;
    std::string bytes;
    // A missing, unreadable or over-large hosts file gives no addresses, so the lookup falls to
    // the resolver.
    if (platform::posix::ReadWholeFile(HostsFilePath(), kHostsMaxBytes, &bytes) != 0) return found;
    for (std::string line : platform::HostsFileLines(bytes)) {
        // Everything from the first '#' on is dropped, even in the middle of a line.
        line = line.substr(0, line.find('#'));
        std::vector<std::string> words = Words(line);
        if (words.empty()) continue;
        in_addr a{};
        // Lines whose first word is not an IPv4 address, IPv6 ones included, are skipped.
        if (inet_pton(AF_INET, words[0].c_str(), &a) != 1) continue;
        for (std::size_t i = 1; i < words.size(); ++i) {
            if (platform::detail::NamesEqualIgnoreCase(words[i], name)) {
                // One address per line at most, even when the name appears twice on it; lines go
                // in file order, so the first matching line gives the first address.
                found.push_back(a);
                break;
            }
        }
    }
    return found;
}

std::vector<in_addr> FromResolver(const std::string& name) {
    std::vector<in_addr> found;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // The single socket type keeps getaddrinfo from listing each address once per protocol; any
    // duplicates left are dropped below, keeping first-seen order.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0) return found;
    for (addrinfo* p = list; p; p = p->ai_next) {
        in_addr a = reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr;
        bool seen = false;
        for (const in_addr& f : found) seen = seen || f.s_addr == a.s_addr;
        if (!seen) found.push_back(a);
    }
    freeaddrinfo(list);
    return found;
}

// Storage of the thread's last hostent, as Winsock keeps one per thread.
struct HostEntry {
    // entry's pointers point into the fields below, so they must stay alive and unchanged until
    // the thread's next gethostbyname.
    hostent entry{};
    std::string name;
    std::vector<in_addr> addresses;
    std::vector<char*> list;
    // An alias list holding only its terminating null.
    char* noAliases[1] = {nullptr};
};
thread_local HostEntry lastHost;

}  // namespace

int WINAPI WSAStartup(WORD version, LPWSADATA data) {
    if (!data) return WSAEFAULT;
    BYTE major = static_cast<BYTE>(version & 0xff);
    std::memset(data, 0, sizeof(*data));
    data->wHighVersion = MAKEWORD(2, 2);
    // A request for 2.x or higher gets 2.2; a 1.x request is given back as asked.
    data->wVersion = major >= 2 ? MAKEWORD(2, 2) : version;
    std::strcpy(data->szDescription, "WinSock 2.0");
    std::strcpy(data->szSystemStatus, "Running");
    // data is filled before this check, so even a refused major version 0 leaves wHighVersion set;
    // the counter is not raised.
    if (major < 1) return WSAVERNOTSUPPORTED;
    ++startups;
    return 0;
}

int WINAPI WSACleanup() {
    if (startups == 0) {
        wsaError = WSANOTINITIALISED;
        return -1;
    }
    --startups;
    return 0;
}

int WINAPI WSAGetLastError() { return wsaError; }

namespace platform::winsock {

int gethostname(char* name, int length) {
    // buf is zeroed and gethostname is given one byte less than its size, so it stays
    // NUL-terminated even when the name is cut.
    char buf[256] = {};
    ::gethostname(buf, sizeof buf - 1);
    // The name and its NUL must fit in length; a short buffer gets WSAEFAULT and is not written.
    if (!name || length <= 0 || std::strlen(buf) + 1 > static_cast<std::size_t>(length)) {
        wsaError = WSAEFAULT;
        return -1;
    }
    std::strcpy(name, buf);
    return 0;
}

hostent* gethostbyname(const char* name) {
    if (!name) {
        wsaError = WSAEFAULT;
        return nullptr;
    }
    // The caller's name is in the ANSI code page; the hosts file and the resolver are searched in
    // UTF-8.
    std::string wanted = platform::detail::AnsiToUtf8(name);
    std::vector<in_addr> found = FromHostsFile(wanted);
    // The resolver is asked only when no hosts line names the host.
    if (found.empty()) found = FromResolver(wanted);
    if (found.empty()) {
        wsaError = WSAHOST_NOT_FOUND;
        return nullptr;
    }
    HostEntry& h = lastHost;
    // h_name keeps the name as the caller passed it, not the converted one.
    h.name = name;
    h.addresses = found;
    h.list.clear();
    // h_addr_list points into h.addresses, so h.addresses must not change after this loop; the
    // list ends with a null.
    for (in_addr& a : h.addresses) h.list.push_back(reinterpret_cast<char*>(&a));
    h.list.push_back(nullptr);
    h.entry.h_name = h.name.data();
    h.entry.h_aliases = h.noAliases;
    h.entry.h_addrtype = AF_INET;
    h.entry.h_length = 4;
    h.entry.h_addr_list = h.list.data();
    return &h.entry;
}

char* inet_ntoa(in_addr address) {
    thread_local char text[16];
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&address.s_addr);
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

}  // namespace platform::winsock

namespace platform {

std::vector<std::string> HostsFileLines(const std::string& bytes) {
    std::string text;
    // A UTF-8 byte order mark is dropped; a UTF-16 one in either byte order means the rest is
    // decoded to UTF-8; anything else is taken as it is.
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        text = bytes.substr(3);
    } else if (bytes.compare(0, 2, "\xFF\xFE") == 0 || bytes.compare(0, 2, "\xFE\xFF") == 0) {
        const bool big = bytes[0] == '\xFE';
        std::u16string units;
        // A trailing odd byte is ignored.
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
            auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
            units += static_cast<char16_t>(big ? (a << 8 | b) : (b << 8 | a));
        }
        text = detail::Utf16ToUtf8(units);
    } else {
        text = bytes;
    }
    // CR LF, LF and a lone CR each end a line, as the hosts update keeps them.
    std::vector<std::string> lines;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t j = text.find_first_of("\r\n", i);
        if (j == std::string::npos) j = text.size();
        lines.push_back(text.substr(i, j - i));
        // For "a\r\nb\rc\n" the lines are "a", "b" and "c"; a final line break adds no empty line,
        // while "a\n\nb" gives an empty middle one.
        if (j < text.size()) j += text[j] == '\r' && j + 1 < text.size() && text[j + 1] == '\n' ? 2 : 1;
        i = j;
    }
    return lines;
}

bool ReadHostsFile(std::string* bytes, std::string* where, DWORD* error) {
    const std::string path = HostsFilePath();
    *where = HostsFileName();
    // A hosts path that could not be mapped counts as a missing file.
    int rc = path.empty() ? ENOENT : posix::ReadWholeFile(path, kHostsMaxBytes, bytes);
    *error = rc == 0 ? 0 : detail::ErrnoToWin32(rc);
    return rc == 0;
}

bool ReplaceHostsFile(const std::string& bytes, std::string* where, DWORD* error) {
    const std::string path = HostsFilePath();
    *where = HostsFileName();
    struct stat st {};
    // The new file keeps the existing file's permission bits, or gets 0644 when there is no file
    // to stat.
    unsigned mode = stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    int rc = path.empty() ? ENOENT : posix::WriteFileAtomic(path, bytes, mode, posix::Durability::Synced);
    *error = rc == 0 ? 0 : detail::ErrnoToWin32(rc);
    return rc == 0;
}

}  // namespace platform
