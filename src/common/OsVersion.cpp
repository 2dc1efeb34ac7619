// Versions of the system and of files.
#include "common/OsVersion.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "common/Numbers.h"
#include "common/SystemFolders.h"
#include "common/Text.h"

namespace {

// Both sizes are given to GetVersionExA in turn: the extended structure first, then the plain one
// for a system that refuses the extended size.
constexpr DWORD kVersionInfoExSize = sizeof(OSVERSIONINFOEXA);
constexpr DWORD kVersionInfoSize = sizeof(OSVERSIONINFOA);
constexpr int kVersionBufferSize = 256;
// Buffer length in characters for the language name that VerLanguageNameA writes.
constexpr DWORD kLanguageNameSize = 80;

// The file's version information block, as GetFileVersionInfoA gives it.
bool ReadVersionInfo(const char* fileName, std::vector<BYTE>* block) {
    // GetFileVersionInfoSizeA fills this, and it is passed back unchanged to GetFileVersionInfoA.
    DWORD handle = 0;
    // A NULL file name is treated like a file without version information: size 0, so false.
    DWORD size = fileName ? GetFileVersionInfoSizeA(fileName, &handle) : 0;
    if (size == 0) return false;
    // The block is resized to the reported size and zero-filled before GetFileVersionInfoA writes
    // into it.
    block->assign(size, 0);
    return GetFileVersionInfoA(fileName, handle, size, block->data());
}

// The first entry of the translation table: language in the low word, code page in the high word.
bool FirstTranslation(const void* block, WORD* language, WORD* codePage) {
    void* table = nullptr;
    UINT length = 0;
    // The length check makes sure the table holds at least the two WORDs read below, so an empty
    // or short table gives false instead of a read past its end.
    if (!VerQueryValueA(block, "\\VarFileInfo\\Translation", &table, &length) || !table || length < 4) return false;
    const WORD* words = static_cast<const WORD*>(table);
    *language = words[0];
    *codePage = words[1];
    return true;
}

std::string VersionString(const void* block, WORD language, WORD codePage, const char* name) {
    char query[64];
    // The query names the string table by eight hex digits, language first, then code page. For
    // example, language 0x0409 and code page 0x04B0 with the name "FileVersion" give
    // \StringFileInfo\040904B0\FileVersion.
    std::snprintf(query, sizeof(query), "\\StringFileInfo\\%04X%04X\\%s", language, codePage, name);
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(block, query, &value, &length) || !value) return {};
    const char* text = static_cast<const char*>(value);
    // Bounded by the reported length, so a value stored without a terminating NUL is not read
    // past.
    return std::string(text, strnlen(text, length));
}

}  // namespace

bool GetWinVersion(int* code, std::string* servicePack) {
    OSVERSIONINFOEXA info{};
    info.dwOSVersionInfoSize = kVersionInfoExSize;
    // When the extended call fails, the plain structure is queried instead, and extended stays
    // false.
    bool extended = GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&info));
    if (!extended) {
        info.dwOSVersionInfoSize = kVersionInfoSize;
        if (!GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&info))) return false;
    }
    if (info.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS && code) {
        *code = 100;
    } else if (info.dwPlatformId == VER_PLATFORM_WIN32_NT) {
        int server = info.wProductType == VER_NT_SERVER ? 1 : 0;
        // Major times 100 plus minor times 10, plus 1 for a server. For example, 5.1 on a
        // workstation gives 510 and 6.1 on a server gives 611.
        int value = static_cast<int>(info.dwMajorVersion * 100 + info.dwMinorVersion * 10) + server;
        // Without the extended structure, wProductType is not filled, so the computed value is
        // dropped and 390 is reported.
        if (code) *code = extended ? value : 390;
        // szCSDVersion holds 128 characters; strnlen stops there if the text carries no NUL.
        if (servicePack) *servicePack = std::string(info.szCSDVersion, strnlen(info.szCSDVersion, 128));
    }
    return true;
}

bool Is64BitWindows() {
    using NativeInfo = void (*)(LPSYSTEM_INFO);
    // GetNativeSystemInfo is looked up at run time so that the code still runs where kernel32
    // lacks it. A 32-bit process under WOW64 gets the real architecture from it, while
    // GetSystemInfo reports the emulated one.
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    auto native = kernel ? reinterpret_cast<NativeInfo>(reinterpret_cast<void*>(GetProcAddress(kernel, "GetNativeSystemInfo"))) : nullptr;
    SYSTEM_INFO info{};
    if (native)
        native(&info);
    else
        GetSystemInfo(&info);
    return info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64;
}

bool GetFileVersionString(const char* fileName, char* version, int versionSize, char* language,
                          int languageSize) {
    // Both outputs are emptied first, so every early false return leaves them as empty strings.
    CopyStringToBuffer(version, versionSize, "");
    CopyStringToBuffer(language, languageSize, "");
    std::vector<BYTE> block;
    if (!ReadVersionInfo(fileName, &block)) return false;
    WORD lang = 0;
    WORD codePage = 0;
    if (!FirstTranslation(block.data(), &lang, &codePage)) return false;
    char languageName[kLanguageNameSize] = {};
    // The returned character count bounds the copy of the language name.
    DWORD nameLength = VerLanguageNameA(lang, languageName, kLanguageNameSize);
    CopyStringToBuffer(language, languageSize, std::string(languageName, strnlen(languageName, nameLength)));
    std::string fileVersion = VersionString(block.data(), lang, codePage, "FileVersion");
    CopyStringToBuffer(version, versionSize, fileVersion);
    // The language may already be filled when this returns false.
    return !fileVersion.empty();
}

bool GetFileVersionNumbers(const char* fileName, WORD parts[4]) {
    std::vector<BYTE> block;
    void* value = nullptr;
    UINT length = 0;
    // The root query "\" gives the VS_FIXEDFILEINFO. The length check guards the field reads
    // below.
    if (!ReadVersionInfo(fileName, &block) || !VerQueryValueA(block.data(), "\\", &value, &length) || !value ||
        length < sizeof(VS_FIXEDFILEINFO))
        return false;
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    // Each DWORD splits into a high and a low word. For example, MS 0x00060001 and LS 0x1DB10000
    // give 6, 1, 7601, 0.
    parts[0] = static_cast<WORD>(fixed->dwFileVersionMS >> 16);
    parts[1] = static_cast<WORD>(fixed->dwFileVersionMS & 0xffff);
    parts[2] = static_cast<WORD>(fixed->dwFileVersionLS >> 16);
    parts[3] = static_cast<WORD>(fixed->dwFileVersionLS & 0xffff);
    return true;
}

int GetWinverVersion(std::string* versionText) {
    std::string windows = GetWinDir();
    if (windows.empty()) return 0;
    char version[kVersionBufferSize] = {};
    char language[kVersionBufferSize] = {};
    // The result is ignored on purpose: on failure, version stays empty, SplitString yields no
    // fields, and the function returns 0.
    GetFileVersionString((windows + "\\system32\\winver.exe").c_str(), version, kVersionBufferSize, language,
                         kVersionBufferSize);
    if (versionText) *versionText = version;
    // keepEmpty is false, so empty fields are skipped; "6..1" still gives "6" and "1".
    std::vector<std::string> fields = SplitString(".", version, false);
    if (fields.size() < 2) return 0;
    int number = 0;
    // Major and minor are joined as digits and scaled. For example, "6.1.7601.17514" gives "61"
    // and then 610. A non-numeric field gives 0.
    if (!ParseDecimal(ReplaceAll(fields[0] + fields[1], ".", "").c_str(), &number)) return 0;
    return number * 10;
}
