// Base64 text in a buffer of its own, with the error text of a failure. The encoding itself (and the
// decoder) is in Encoding.h, which reports nothing.
#pragma once

#include <string>

#include "platform/win32.h"

// Base64 text, NUL-terminated, in a LocalAlloc'd buffer; unless noWrap, CR LF after every 78 characters.
// NULL with err set (err may be NULL) when there is no data or memory runs out.
char* base64_encode(const BYTE* data, unsigned length, bool noWrap, std::string* err);
