// What a reply's body says as text: the body decoded by its character set and numeric references, as
// error texts quote it.
#pragma once

#include <string>

#include "http/AllHTTP.h"

// The client's last reply body as an error text shows it: up to its first NUL, "" without a body.
std::string ReplyText(TAllHTTP* client);
// A body kept from a reply, as an error text shows it: up to its first NUL.
std::string ReplyText(const std::string& body);

// The body as zero-terminated ANSI text in a LocalAlloc'd block the caller frees; by the Content-Type's
// charset: UTF-8, UTF-16 (size bytes, little-endian), else the bytes as they are. NULL for no data or
// a failed conversion.
char* DecodeReplyText(std::string contentType, const char* data, int size);

// "&#ddd;" of the code-page letters 192 to 255 replaced by their byte; every other reference kept.
std::string DecodeNumericEntities(std::string text);

// A reply's text as an error text quotes it: its first 1,024 characters, "..." after a longer one.
std::string QuoteReply(const std::string& text);
