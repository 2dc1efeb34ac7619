// Winsock and IP Helper: host name, addresses, adapters and their MAC addresses.
#pragma once
#include "platform/types.h"

// The BSD calls keep their names under Winsock; ours come first so that the host name resolves through
// the root's hosts file as it does on Windows.
#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <string>
#include <vector>

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
};
using LPWSADATA = WSADATA*;

#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAVERNOTSUPPORTED 10092
#define WSANOTINITIALISED 10093
#define WSAHOST_NOT_FOUND 11001
#define WSANO_DATA 11004
#define MAKEWORD(a, b) (static_cast<WORD>((static_cast<BYTE>(a)) | (static_cast<WORD>(static_cast<BYTE>(b)) << 8)))

int WINAPI WSAStartup(WORD version, LPWSADATA data);
int WINAPI WSACleanup();
int WINAPI WSAGetLastError();

namespace platform::winsock {
int gethostname(char* name, int length);
hostent* gethostbyname(const char* name);
char* inet_ntoa(in_addr address);
}  // namespace platform::winsock
// The hosts file the look-ups read (the root's Windows\System32\drivers\etc\hosts, or the setting
// hosts.path), read whole and replaced whole: a reader sees the old or the new file, never a half,
// and the file keeps its permissions. False with a Win32 error; *where is the file's name as the user
// knows it (the Windows path, or the setting's).
namespace platform {
// The lines of a hosts file as the look-ups read it: a UTF-8 mark dropped, UTF-16 (by its mark) as
// UTF-8, any other bytes as they are; CR LF, LF and a lone CR each end a line.
std::vector<std::string> HostsFileLines(const std::string& bytes);
bool ReadHostsFile(std::string* bytes, std::string* where, DWORD* error);
bool ReplaceHostsFile(const std::string& bytes, std::string* where, DWORD* error);
}  // namespace platform

#define gethostname platform::winsock::gethostname
#define gethostbyname platform::winsock::gethostbyname
#define inet_ntoa platform::winsock::inet_ntoa

#define MAX_ADAPTER_NAME_LENGTH 256
#define MAX_ADAPTER_DESCRIPTION_LENGTH 128
#define MAX_ADAPTER_ADDRESS_LENGTH 8
#define MIB_IF_TYPE_OTHER 1
#define MIB_IF_TYPE_ETHERNET 6
#define IF_TYPE_IEEE80211 71
#define ERROR_NO_DATA 232L

struct IP_ADDRESS_STRING {
    char String[16];
};
using IP_MASK_STRING = IP_ADDRESS_STRING;

struct IP_ADDR_STRING {
    IP_ADDR_STRING* Next;
    IP_ADDRESS_STRING IpAddress;
    IP_MASK_STRING IpMask;
    DWORD Context;
};

struct IP_ADAPTER_INFO {
    IP_ADAPTER_INFO* Next;
    DWORD ComboIndex;
    char AdapterName[MAX_ADAPTER_NAME_LENGTH + 4];
    char Description[MAX_ADAPTER_DESCRIPTION_LENGTH + 4];
    UINT AddressLength;
    BYTE Address[MAX_ADAPTER_ADDRESS_LENGTH];
    DWORD Index;
    UINT Type;
    UINT DhcpEnabled;
    IP_ADDR_STRING* CurrentIpAddress;
    IP_ADDR_STRING IpAddressList;
    IP_ADDR_STRING GatewayList;
    IP_ADDR_STRING DhcpServer;
    BOOL HaveWins;
    IP_ADDR_STRING PrimaryWinsServer;
    IP_ADDR_STRING SecondaryWinsServer;
    std::int64_t LeaseObtained;
    std::int64_t LeaseExpires;
};
using _IP_ADAPTER_INFO = IP_ADAPTER_INFO;
using PIP_ADAPTER_INFO = IP_ADAPTER_INFO*;

// The adapters with an IPv4 address, loopback left out as Windows leaves it out. The list and every
// address string in it lie inside the caller's buffer.
DWORD WINAPI GetAdaptersInfo(PIP_ADAPTER_INFO info, ULONG* size);
