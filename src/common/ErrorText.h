// The standard error text: the caller's sentence, then the last error, the OLE error and the code's
// messages. Texts are in code page 1251.
#pragma once

#include <string>
#include <string_view>

#include "platform/win32.h"

// The message for a Win32 error or HRESULT, from the module its facility or range names, else the
// system table; "...Не определено..." when no source knows it. Never throws.
// A code in lower-case hex without a prefix, as the error texts write codes and states.
std::string HexCode(DWORD value);

std::string GetSystemErrorMessage(DWORD code, bool winHttp);

// The description (and source) of the thread's OLE error object, which this call consumes; "" if none.
std::string GetOleErrorText();

// What the standard error text draws on besides the last error and the code, as flags.
enum class ErrorLookup : unsigned {
    Plain = 0,
    OleError = 1,  // the thread's OLE error description (the COM callers)
    WinHttp = 2,   // codes 12000-12175 from winhttp.dll rather than wininet.dll
};
constexpr ErrorLookup operator|(ErrorLookup a, ErrorLookup b) {
    return static_cast<ErrorLookup>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool HasLookup(ErrorLookup flags, ErrorLookup flag) {
    return (static_cast<unsigned>(flags) & static_cast<unsigned>(flag)) != 0;
}

// The caller's text followed by what is known about the failure. The last error is read first of all.
std::string FormatErrorMessage(std::string text, DWORD code = 0, ErrorLookup lookup = ErrorLookup::Plain);

// FormatErrorMessage into *err, or to the debug log when err is NULL.
void SetErrorOrLog(std::string* err, std::string text, DWORD code = 0, ErrorLookup lookup = ErrorLookup::Plain);

// Appends the error text to the NUL-terminated contents of a caller's 4096-byte buffer, never letting it
// pass 4090 characters (else the buffer holds only the overflow message). Returns the last error read on
// entry.
int AppendErrorInfo(char* buffer, std::string message, DWORD extra = 0, ErrorLookup lookup = ErrorLookup::Plain);

// How a layer's sentence follows the error text below it; each is a join the system's texts use.
enum class ErrorJoin { Adjacent, NewLine, Colon, ColonNewLine };

// The one way a layer adds its sentence to an error text: first, the join's separator, then second. The
// separator stands only after a non-empty first, so a text never starts with one.
std::string JoinErrorText(std::string first, ErrorJoin join, std::string_view second);

// JoinErrorText onto *err in place; nothing for a NULL err.
void AppendErrorText(std::string* err, ErrorJoin join, std::string_view sentence);
