// IP and MAC of the workstation through Winsock and IP Helper.
#include "common/NetIdentity.h"

#include <cstdio>
#include <mutex>

#include "common/LocalFree.h"
#include "platform/kernel/file.h"
#include "platform/net.h"

namespace {

// Guards cachedMac; FindMac holds it for the whole query, so concurrent callers wait and the
// address is looked up once.
std::mutex macLock;
// Empty means not found yet; ForgetMac empties it again when the root is reset.
AnsiString cachedMac;

void ForgetMac() {
    std::lock_guard guard(macLock);
    cachedMac = "";
}

AnsiString FormatMac(const BYTE* a) {
    // Six two-digit groups and five dashes take 17 characters, plus the NUL.
    char text[18];
    std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
    return text;
}

// GetAdaptersInfo into a LocalAlloc block, grown once to the size it asks for.
bool QueryAdapters(TLocalFree<_IP_ADAPTER_INFO>* holder) {
    // The first call gets 640 bytes; on ERROR_BUFFER_OVERFLOW, GetAdaptersInfo writes the size it
    // needs into size, and the second allocation uses it.
    ULONG size = 640;
    holder->Reset(static_cast<IP_ADAPTER_INFO*>(LocalAlloc(LPTR, size)));
    if (!holder->Get()) return false;
    DWORD rc = GetAdaptersInfo(holder->Get(), &size);
    if (rc == ERROR_BUFFER_OVERFLOW) {
        holder->Reset(static_cast<IP_ADAPTER_INFO*>(LocalAlloc(LPTR, size)));
        if (!holder->Get()) return false;
        rc = GetAdaptersInfo(holder->Get(), &size);
    }
    return rc == ERROR_SUCCESS;
}

bool FindMac(AnsiString* out) {
    std::lock_guard guard(macLock);
    if (!cachedMac.empty()) {
        *out = cachedMac;
        return true;
    }
    *out = "";
    AnsiString ip;
    GetLocalIP(&ip);
    TLocalFree<_IP_ADAPTER_INFO> adapters;
    if (!QueryAdapters(&adapters)) return false;
    for (IP_ADAPTER_INFO* a = adapters.Get(); a; a = a->Next) {
        for (IP_ADDR_STRING* s = &a->IpAddressList; s; s = s->Next) {
            // The adapter is picked by its address list holding GetLocalIP's text, so the "IP not
            // defined" text matches none; a length of at least 6 keeps FormatMac within the
            // address bytes.
            if (ip == s->IpAddress.String && a->AddressLength >= 6) {
                cachedMac = FormatMac(a->Address);
                *out = cachedMac;
                return true;
            }
        }
    }
    return false;
}

}  // namespace

void GetLocalIP(AnsiString* out) {
    *out = "";
    WSADATA data;
    // Version 1.1 is requested; a failed startup skips both gethostname and WSACleanup.
    if (WSAStartup(0x0101, &data) != 0) {
        *out = "IP not defined";
        return;
    }
    char name[256] = {};
    // Passing 255 leaves room in the zeroed buffer for a terminator.
    if (gethostname(name, 255) == 0) {
        if (hostent* host = gethostbyname(name)) {
            int last = -1;
            for (int i = 0; host->h_addr_list[i] && i <= host->h_length - 1; ++i) last = i;
            // The text from inet_ntoa is copied into out before WSACleanup runs.
            if (last >= 0) *out = inet_ntoa(*reinterpret_cast<in_addr*>(host->h_addr_list[last]));
        }
    }
    WSACleanup();
    if (out->empty()) *out = "IP not defined";
}

bool GetMAC(AnsiString* out) {
    const bool found = FindMac(out);
    // The address comes from the root's hosts file: another root in the same process (a test's) has its own.
    if (found) platform::RegisterRootResetHook(&ForgetMac);
    return found;
}
