// The declared Windows version, system information, process and thread ids, computer and user names.
#include "kernel/internal.h"
#include "platform/ascii.h"

#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

struct DeclaredVersion {
    DWORD major = 0, minor = 0, build = 0;
};

DeclaredVersion ReadDeclaredVersion() {
    DeclaredVersion v;
    std::sscanf(platform::Setting("windows.version").c_str(), "%u.%u.%u", &v.major, &v.minor, &v.build);
    return v;
}

// "Service Pack 3" -> 3: the first number in the text.
WORD ServicePackMajor(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i)
        if (std::isdigit(static_cast<unsigned char>(text[i]))) return static_cast<WORD>(std::atoi(text.c_str() + i));
    return 0;
}

void FillVersion(OSVERSIONINFOA* info, bool nineX) {
    DeclaredVersion v = ReadDeclaredVersion();
    info->dwMajorVersion = v.major;
    info->dwMinorVersion = v.minor;
    // The 9x family keeps the version in the high word of the build number.
    info->dwBuildNumber = nineX ? (v.major << 24 | v.minor << 16 | (v.build & 0xffff)) : v.build;
    info->dwPlatformId = nineX ? VER_PLATFORM_WIN32_WINDOWS : VER_PLATFORM_WIN32_NT;
    std::string csd = platform::detail::Utf8ToAnsi(platform::Setting("windows.service_pack"));
    std::memset(info->szCSDVersion, 0, sizeof(info->szCSDVersion));
    std::memcpy(info->szCSDVersion, csd.data(), std::min(csd.size(), sizeof(info->szCSDVersion) - 1));
}

enum class Machine { X86, X64 };
void FillSystemInfo(SYSTEM_INFO* info, Machine machine) {
    const bool native64 = machine == Machine::X64;
    long pageSize = sysconf(_SC_PAGESIZE);
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    if (processors < 1) processors = 1;
    if (processors > 32) processors = 32;  // a 32-bit process sees at most 32
    std::memset(info, 0, sizeof(*info));
    info->wProcessorArchitecture = native64 ? PROCESSOR_ARCHITECTURE_AMD64 : PROCESSOR_ARCHITECTURE_INTEL;
    info->dwPageSize = pageSize > 0 ? static_cast<DWORD>(pageSize) : 4096;
    info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
    info->lpMaximumApplicationAddress =
        reinterpret_cast<LPVOID>(native64 ? static_cast<ULONG_PTR>(0x7FFFFFFEFFFFull) : static_cast<ULONG_PTR>(0x7FFEFFFF));
    info->dwActiveProcessorMask = processors == 32 ? 0xFFFFFFFFu : (DWORD_PTR(1) << processors) - 1;
    info->dwNumberOfProcessors = static_cast<DWORD>(processors);
    info->dwProcessorType = native64 ? 8664 : 586;
    info->dwAllocationGranularity = 0x10000;
    info->wProcessorLevel = 6;
}

// Copies text and its NUL when *size holds it; otherwise *size becomes the size needed, NUL included.
bool CopyOut(const std::string& text, LPSTR buffer, LPDWORD size, DWORD overflowError) {
    if (!size || (!buffer && *size)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (*size < text.size() + 1) {
        *size = static_cast<DWORD>(text.size() + 1);
        SetLastError(overflowError);
        return false;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

}  // namespace

BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA info) {
    if (!info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    bool nineX = platform::Setting("windows.platform") == "9x";
    bool extended = info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXA);
    bool extendedKnown = !nineX && platform::SettingFlag("windows.versioninfoex");
    if ((info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA) && !extended) || (extended && !extendedKnown)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    FillVersion(info, nineX);
    if (extended) {
        auto* ex = reinterpret_cast<OSVERSIONINFOEXA*>(info);
        ex->wServicePackMajor = ServicePackMajor(platform::Setting("windows.service_pack"));
        ex->wServicePackMinor = 0;
        ex->wSuiteMask = 0;
        ex->wProductType = static_cast<BYTE>(platform::SettingInt("windows.product_type"));
        ex->wReserved = 0;
    }
    return TRUE;
}

DWORD WINAPI GetVersion() {
    DeclaredVersion v = ReadDeclaredVersion();
    bool nineX = platform::Setting("windows.platform") == "9x";
    DWORD high = nineX ? (0x8000u | (v.build & 0x7fffu)) : (v.build & 0x7fffu);
    return (v.major & 0xffu) | (v.minor & 0xffu) << 8 | high << 16;
}

// The program is a 32-bit process by design: it sees an x86 machine whatever Windows runs it.
void WINAPI GetSystemInfo(LPSYSTEM_INFO info) {
    if (info) FillSystemInfo(info, Machine::X86);
}

void WINAPI GetNativeSystemInfo(LPSYSTEM_INFO info) {
    if (info) FillSystemInfo(info, platform::SettingFlag("windows.64bit") ? Machine::X64 : Machine::X86);
}

DWORD WINAPI GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

namespace {

// gettid is a system call, and every trace line asks for it: each thread keeps its number, which a forked
// child (its one thread the forking one) renews.
thread_local pid_t ownThreadId = 0;

void ForgetThreadId() { ownThreadId = 0; }

}  // namespace

DWORD WINAPI GetCurrentThreadId() {
    if (ownThreadId == 0) {
        static std::once_flag once;
        std::call_once(once, [] { pthread_atfork(nullptr, nullptr, ForgetThreadId); });
        ownThreadId = gettid();
    }
    return static_cast<DWORD>(ownThreadId);
}

// The NetBIOS name: the host name up to its first point, upper case, at most 15 characters.
BOOL WINAPI GetComputerNameA(LPSTR buffer, LPDWORD size) {
    char host[256] = {};
    if (gethostname(host, sizeof(host) - 1) != 0) std::strcpy(host, "localhost");
    std::string name(host, std::strcspn(host, "."));
    if (name.size() > 15) name.resize(15);
    name = platform::AsciiUpperText(name);
    if (!CopyOut(name, buffer, size, ERROR_BUFFER_OVERFLOW)) return FALSE;
    *size = static_cast<DWORD>(name.size());
    return TRUE;
}

BOOL WINAPI GetUserNameA(LPSTR buffer, LPDWORD size) {
    passwd* pw = getpwuid(getuid());
    std::string name = platform::detail::Utf8ToAnsi(pw ? pw->pw_name : "user");
    if (!CopyOut(name, buffer, size, ERROR_INSUFFICIENT_BUFFER)) return FALSE;
    *size = static_cast<DWORD>(name.size() + 1);  // GetUserName counts the NUL
    return TRUE;
}
