// GetAdaptersInfo over getifaddrs: one entry per interface with an IPv4 address, its MAC from AF_PACKET.
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/net.h"

#undef inet_ntoa

namespace {

// One interface gathered from getifaddrs; addresses holds each IPv4 address with its mask as
// dotted text, in list order.
struct Adapter {
    std::string name;
    unsigned index = 0;
    std::vector<BYTE> mac;
    std::vector<std::pair<std::string, std::string>> addresses;  // address, mask
};

// Reads only sin_addr, so sa must be an AF_INET address or netmask.
std::string Dotted(const sockaddr* sa) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
    return text;
}

std::vector<Adapter> Collect() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    std::map<std::string, Adapter> byName;
    // Keeps interfaces in the order they first appear; byName alone would sort them by name.
    std::vector<std::string> order;
    for (ifaddrs* p = list; p; p = p->ifa_next) {
        // Entries without an address and loopback interfaces are skipped, so they never make an
        // adapter.
        if (!p->ifa_addr || (p->ifa_flags & IFF_LOOPBACK)) continue;
        if (!byName.count(p->ifa_name)) order.push_back(p->ifa_name);
        Adapter& a = byName[p->ifa_name];
        a.name = p->ifa_name;
        a.index = if_nametoindex(p->ifa_name);
        if (p->ifa_addr->sa_family == AF_PACKET) {
            auto* ll = reinterpret_cast<const sockaddr_ll*>(p->ifa_addr);
            // The MAC is capped at MAX_ADAPTER_ADDRESS_LENGTH bytes, the size of the entry's
            // Address field.
            a.mac.assign(ll->sll_addr, ll->sll_addr + std::min<int>(ll->sll_halen, MAX_ADAPTER_ADDRESS_LENGTH));
        } else if (p->ifa_addr->sa_family == AF_INET) {
            // An address without a netmask gets the mask 0.0.0.0.
            a.addresses.emplace_back(Dotted(p->ifa_addr), p->ifa_netmask ? Dotted(p->ifa_netmask) : "0.0.0.0");
        }
    }
    freeifaddrs(list);
    std::vector<Adapter> out;
    for (const std::string& n : order)
        if (!byName[n].addresses.empty()) out.push_back(byName[n]);
    return out;
}

// At most size - 1 bytes are copied and dst always ends with a NUL, so longer text is cut.
void CopyText(char* dst, std::size_t size, const std::string& text) {
    std::strncpy(dst, text.c_str(), size - 1);
    dst[size - 1] = 0;
}

void FillAddress(IP_ADDR_STRING* s, const std::string& address, const std::string& mask) {
    std::memset(s, 0, sizeof *s);
    CopyText(s->IpAddress.String, sizeof s->IpAddress.String, address);
    CopyText(s->IpMask.String, sizeof s->IpMask.String, mask);
}

ULONG SizeNeeded(const std::vector<Adapter>& adapters) {
    ULONG size = 0;
    for (const Adapter& a : adapters)
        size += sizeof(IP_ADAPTER_INFO) + sizeof(IP_ADDR_STRING) * (a.addresses.size() - 1);
    return size;
}

}  // namespace

DWORD WINAPI GetAdaptersInfo(PIP_ADAPTER_INFO info, ULONG* size) {
    if (!size) return ERROR_INVALID_PARAMETER;
    std::vector<Adapter> adapters = Collect();
    if (adapters.empty()) return ERROR_NO_DATA;
    ULONG needed = SizeNeeded(adapters);
    // A null buffer asks for the size: *size is set to the bytes needed, for a second call.
    if (!info || *size < needed) {
        *size = needed;
        return ERROR_BUFFER_OVERFLOW;
    }
    // Clearing the block zeroes every Next, so the last adapter and the last address end their
    // lists without further work.
    std::memset(info, 0, needed);
    BYTE* cursor = reinterpret_cast<BYTE*>(info);
    IP_ADAPTER_INFO* previous = nullptr;
    for (const Adapter& a : adapters) {
        auto* entry = reinterpret_cast<IP_ADAPTER_INFO*>(cursor);
        // Each adapter's extra addresses follow it directly in the buffer, matching what
        // SizeNeeded counted.
        cursor += sizeof(IP_ADAPTER_INFO);
        if (previous) previous->Next = entry;
        previous = entry;
        entry->ComboIndex = entry->Index = a.index;
        CopyText(entry->AdapterName, sizeof entry->AdapterName, a.name);
        CopyText(entry->Description, sizeof entry->Description, a.name);
        entry->AddressLength = static_cast<UINT>(a.mac.size());
        std::memcpy(entry->Address, a.mac.data(), a.mac.size());
        entry->Type = MIB_IF_TYPE_ETHERNET;
        FillAddress(&entry->IpAddressList, a.addresses[0].first, a.addresses[0].second);
        IP_ADDR_STRING* last = &entry->IpAddressList;
        for (std::size_t i = 1; i < a.addresses.size(); ++i) {
            auto* more = reinterpret_cast<IP_ADDR_STRING*>(cursor);
            cursor += sizeof(IP_ADDR_STRING);
            FillAddress(more, a.addresses[i].first, a.addresses[i].second);
            last->Next = more;
            last = more;
        }
        entry->CurrentIpAddress = &entry->IpAddressList;
        FillAddress(&entry->GatewayList, "0.0.0.0", "0.0.0.0");
        FillAddress(&entry->DhcpServer, "", "");
    }
    return ERROR_SUCCESS;
}
