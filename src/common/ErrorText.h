// The standard error text: the caller's sentence, then the last error, the OLE error and the code's
// messages. Texts are in code page 1251.
#pragma once

#include <string>

#include "platform/win32.h"

// The message for a Win32 error or HRESULT, from the module its facility or range names, else the
// system table; "...Не определено..." when no source knows it. Never throws.
std::string GetSystemErrorMessage(DWORD code, bool winHttp);

// The description (and source) of the thread's OLE error object, which this call consumes; "" if none.
std::string GetOleErrorText();

// The caller's text followed by what is known about the failure. The last error is read first of all.
std::string FormatErrorMessage(std::string text, DWORD code = 0, bool ole = false, bool winHttp = false);

// FormatErrorMessage into *err, or to the debug log when err is NULL.
void SetErrorOrLog(std::string* err, std::string text, DWORD code = 0, bool ole = false, bool winHttp = false);

// Appends the error text to the NUL-terminated contents of a caller's 4096-byte buffer, never letting it
// pass 4090 characters (else the buffer holds only the overflow message). Returns the last error read on
// entry.
int AppendErrorInfo(char* buffer, std::string message, DWORD extra = 0, bool ole = false);
