// Fixed-width Win32 types, handles and the constants shared by every area of the layer.
// wchar_t is 32-bit on Linux, so UTF-16 text is char16_t (WCHAR) throughout.
#pragma once

#include <cstddef>
#include <cstdint>

#define WINAPI
#define CALLBACK
#define APIENTRY
#define STDMETHODCALLTYPE

#ifndef TRUE
// Guarded, so that a header that defined TRUE first keeps its value. BOOL is an int32, so a
// non-zero BOOL other than 1 does not compare equal to TRUE.
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Buffer size in characters, with the terminating NUL counted, so a path holds at most 259
// characters.
#define MAX_PATH 260

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using DWORD64 = std::uint64_t;
using QWORD = std::uint64_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using INT = std::int32_t;
using UINT = std::uint32_t;
using BOOL = std::int32_t;
using BOOLEAN = std::uint8_t;
using CHAR = char;
using UCHAR = unsigned char;
using WCHAR = char16_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using HRESULT = std::int32_t;
using LCID = DWORD;
using LANGID = WORD;
using REGSAM = DWORD;
using ATOM = WORD;

using INT_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using ULONG_PTR = std::uintptr_t;
using DWORD_PTR = ULONG_PTR;
using PDWORD_PTR = DWORD_PTR*;
using SIZE_T = std::size_t;
using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;

using PVOID = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using PBYTE = BYTE*;
using LPBYTE = BYTE*;
using PDWORD = DWORD*;
using LPDWORD = DWORD*;
using PLONG = LONG*;
using LPLONG = LONG*;
using PBOOL = BOOL*;
using LPBOOL = BOOL*;
using PCHAR = CHAR*;
using LPSTR = CHAR*;
using LPCSTR = const CHAR*;
using PSTR = CHAR*;
using PCSTR = const CHAR*;
using PWSTR = WCHAR*;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using PCWSTR = const WCHAR*;

using HANDLE = void*;
// Certificate stores and contexts belong to the crypt area; callers above it only pass them on.
using HCERTSTORE = void*;
// An incomplete type: code that sees only this header cannot dereference a PCCERT_CONTEXT.
struct _CERT_CONTEXT;
using PCCERT_CONTEXT = const _CERT_CONTEXT*;
using PHANDLE = HANDLE*;
using LPHANDLE = HANDLE*;
using HLOCAL = HANDLE;
using HGLOBAL = HANDLE;
// Each handle type points to its own incomplete struct. Because of that, an HINSTANCE, HKEY and
// HWND cannot be passed for one another without a cast, while HANDLE stays void*.
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
struct HWND__;
using HWND = HWND__*;
using FARPROC = LONG_PTR (*)();
using PSID = void*;

// -1 widened through LONG_PTR sets every bit at pointer width, so the value differs from nullptr.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)))

// A 64-bit value split into two halves. Join them as (ULONGLONG)dwHighDateTime << 32 |
// dwLowDateTime: high 1 and low 2 give 4294967298.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
using PFILETIME = FILETIME*;
using LPFILETIME = FILETIME*;

// wDayOfWeek sits between wMonth and wDay, so set the fields by name, not by position in an
// initializer list.
struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};
using PSYSTEMTIME = SYSTEMTIME*;
using LPSYSTEMTIME = SYSTEMTIME*;

// Data1 to Data3 are integers and Data4 is eight raw bytes. In the 36-character text form these
// become 8, 4 and 4 hex digits, then 4 and 12 from Data4, with four dashes: 32 + 4 = 36.
struct GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
};
using UUID = GUID;
using IID = GUID;
using CLSID = GUID;

// HRESULT helpers
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
// The sign bit decides. E_FAIL, 0x80004005 cast to HRESULT, is negative and fails, while S_FALSE
// (1) succeeds.
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
// Bits 16 to 28 (mask 0x1fff after the shift). E_ACCESSDENIED, 0x80070005, gives 7, which is
// FACILITY_WIN32.
#define HRESULT_FACILITY(hr) ((static_cast<DWORD>(hr) >> 16) & 0x1fff)
// The low 16 bits: 0x80070005 gives 5, which is ERROR_ACCESS_DENIED.
#define HRESULT_CODE(hr) (static_cast<DWORD>(hr) & 0xFFFF)
#define FACILITY_ITF 4
#define FACILITY_WIN32 7
// Zero, and any value that is negative as a LONG, pass through unchanged. Any other code keeps
// only its low 16 bits, under facility 7 with the failure bit set. ERROR_FILE_NOT_FOUND (2)
// becomes 0x80070002, and 0x10001 becomes 0x80070001.
inline HRESULT HRESULT_FROM_WIN32(DWORD e) {
    return static_cast<LONG>(e) <= 0 ? static_cast<HRESULT>(e)
                                     : static_cast<HRESULT>((e & 0x0000FFFF) | 0x80070000u);
}

// S_FALSE is 1, which is non-negative, so SUCCEEDED holds for it too. Compare against S_OK to tell
// the two apart.
#define S_OK (static_cast<HRESULT>(0))
#define S_FALSE (static_cast<HRESULT>(1))
#define E_NOTIMPL (static_cast<HRESULT>(0x80004001u))
#define E_NOINTERFACE (static_cast<HRESULT>(0x80004002u))
#define E_POINTER (static_cast<HRESULT>(0x80004003u))
#define E_ABORT (static_cast<HRESULT>(0x80004004u))
#define E_FAIL (static_cast<HRESULT>(0x80004005u))
#define E_UNEXPECTED (static_cast<HRESULT>(0x8000FFFFu))
// These four are Win32 codes under facility 7. E_OUTOFMEMORY, 0x8007000E, equals
// HRESULT_FROM_WIN32(14), and E_INVALIDARG, 0x80070057, equals HRESULT_FROM_WIN32(87).
#define E_ACCESSDENIED (static_cast<HRESULT>(0x80070005u))
#define E_HANDLE (static_cast<HRESULT>(0x80070006u))
#define E_OUTOFMEMORY (static_cast<HRESULT>(0x8007000Eu))
#define E_INVALIDARG (static_cast<HRESULT>(0x80070057u))
#define REGDB_E_CLASSNOTREG (static_cast<HRESULT>(0x80040154u))
#define DISP_E_TYPEMISMATCH (static_cast<HRESULT>(0x80020005u))
#define DV_E_FORMATETC (static_cast<HRESULT>(0x80040064u))
#define OLE_E_ADVISENOTSUPPORTED (static_cast<HRESULT>(0x80040003u))
#define OLE_E_CANT_BINDTOSOURCE (static_cast<HRESULT>(0x8004000Au))

// Win32 error codes the layer sets
#define ERROR_SUCCESS 0L
// ERROR_SUCCESS and NO_ERROR are the same 0. The L suffix makes each code a long literal, and it
// converts to the DWORD that HRESULT_FROM_WIN32 takes.
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_BAD_FORMAT 11L
#define ERROR_INVALID_ACCESS 12L
#define ERROR_INVALID_DATA 13L
// ERROR_OUTOFMEMORY (14) and ERROR_NOT_ENOUGH_MEMORY (8) are distinct codes. 14 is also the value
// of RPC_S_OUT_OF_MEMORY.
#define ERROR_OUTOFMEMORY 14L
#define ERROR_INVALID_DRIVE 15L
#define ERROR_CURRENT_DIRECTORY 16L
#define ERROR_NOT_SAME_DEVICE 17L
#define ERROR_NO_MORE_FILES 18L
#define ERROR_WRITE_PROTECT 19L
#define ERROR_NOT_READY 21L
#define ERROR_BAD_LENGTH 24L
#define ERROR_SEEK 25L
#define ERROR_WRITE_FAULT 29L
#define ERROR_READ_FAULT 30L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_LOCK_VIOLATION 33L
#define ERROR_HANDLE_EOF 38L
#define ERROR_HANDLE_DISK_FULL 39L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_FILE_EXISTS 80L
#define ERROR_CANNOT_MAKE 82L
// 87 is also the value of RPC_S_INVALID_ARG, and HRESULT_FROM_WIN32(87) is E_INVALIDARG.
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BROKEN_PIPE 109L
#define ERROR_OPEN_FAILED 110L
#define ERROR_BUFFER_OVERFLOW 111L
#define ERROR_DISK_FULL 112L
#define ERROR_CALL_NOT_IMPLEMENTED 120L
#define ERROR_SEM_TIMEOUT 121L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_NEGATIVE_SEEK 131L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_BUSY 170L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_BAD_EXE_FORMAT 193L
#define ERROR_ENVVAR_NOT_FOUND 203L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_DIRECTORY 267L
#define ERROR_MR_MID_NOT_FOUND 317L
#define ERROR_INVALID_ADDRESS 487L
#define ERROR_ARITHMETIC_OVERFLOW 534L
#define ERROR_NOACCESS 998L
#define ERROR_CAN_NOT_COMPLETE 1003L
#define ERROR_INVALID_FLAGS 1004L
#define ERROR_BADDB 1009L
#define ERROR_BADKEY 1010L
#define ERROR_CANTOPEN 1011L
#define ERROR_CANTREAD 1012L
#define ERROR_CANTWRITE 1013L
#define ERROR_REGISTRY_CORRUPT 1015L
#define ERROR_REGISTRY_IO_FAILED 1016L
#define ERROR_KEY_DELETED 1018L
#define ERROR_KEY_HAS_CHILDREN 1020L
// The list is not in numeric order: 1114 comes before 1113, and 1410 and 1411 come before 1407.
// Search the whole list before adding a code.
#define ERROR_DLL_INIT_FAILED 1114L
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#define ERROR_CANCELLED 1223L
#define ERROR_NO_SUCH_PRIVILEGE 1313L
#define ERROR_PRIVILEGE_NOT_HELD 1314L
#define ERROR_INVALID_SID 1337L
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#define ERROR_CLASS_ALREADY_EXISTS 1410L
#define ERROR_CLASS_DOES_NOT_EXIST 1411L
#define ERROR_CANNOT_FIND_WND_CLASS 1407L
#define ERROR_INVALID_MSGBOX_STYLE 1438L
#define ERROR_TIMEOUT 1460L
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812L
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L
#define ERROR_RESOURCE_LANG_NOT_FOUND 1815L
#define ERROR_INVALID_TIME 1901L
