// Base64, the text-or-DER probe, and conversions between UTF-16, UTF-8 and the ANSI code page into
// LocalAlloc'd buffers, BSTRs or strings. Every returned buffer belongs to the caller. Nothing here
// writes an error text: the layer above (Base64.h, ErrorText.h) does.
#pragma once

#include <string>
#include <string_view>

#include "platform/win32.h"

// Base64 text (unless noWrap, CR LF after every 78 characters) into a caller's buffer of at least Base64BufferSize(length) bytes; returns its NUL.
SIZE_T Base64BufferSize(unsigned length);
char* Base64EncodeTo(const BYTE* data, unsigned length, bool noWrap, char* out);

// Decodes in place over the start of the buffer; the number of bytes written, or -1. *stopState tells how
// many characters of an unfinished or broken last group were read.
int base64_decode(char* buffer, int length, int* stopState);

// True when the first length bytes hold no NUL (Base64 or PEM text rather than DER bytes).
bool IsTextBuffer(const char* data, unsigned length);

// A zeroed LocalAlloc'd block of length + 1 bytes. Mode 0 copies length bytes; mode 1 reads source as a
// NUL-terminated UTF-16 text and stores at most length characters of its ANSI conversion.
char* LocalAllocCopy(const void* source, int length, int mode);

// UTF-16 to ANSI in a LocalAlloc'd buffer; NULL for an empty text or a failed conversion.
char* WideToAnsiAlloc(const WCHAR* text);

// UTF-8 (length bytes, -1 for NUL-terminated) to ANSI in a LocalAlloc'd buffer; NULL on failure.
char* Utf8ToAnsiAlloc(const char* utf8, int length);

// ANSI to UTF-16 in a new BSTR (freed by the caller with SysFreeString); *wideLength gets its length.
BSTR AnsiBufToBSTR(const char* text, int length, int* wideLength);
BSTR AnsiToBSTR(const char* text);

// UTF-16 <-> code page 1251; "" when the conversion fails.
std::string WStringToString(const std::u16string& text);
std::u16string StringToWString(const std::string& text);

// A UTF-8 literal of our sources as the system's 8-bit text; "" if it cannot convert. The one conversion
// for literals: always code page 1251 whatever the process's ANSI code page, since the system's texts
// are fixed 1251 bytes that the process then reads through its own code page.
std::string Cp1251(std::string_view utf8);
