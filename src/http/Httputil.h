// Page names for error texts, service URLs split into parts, reply bodies decoded by their character
// set and numeric references, and the server ping.
#pragma once

#include <string>

#include "http/AllHTTP.h"

// The page name of a request path: "install/LoginUser.asp" gives "LoginUser"; "" without a "/".
std::string GetPageName(std::string path);

// Splits "scheme://host[:port]/path"; every output may be NULL. With port NULL the host keeps its
// ":port". False (outputs untouched, the scheme perhaps set) without "//" or a "/" after the host.
bool ParseUrlParts(std::string url, std::string* host, std::string* path, std::string* scheme, std::string* port);

// The body as zero-terminated ANSI text in a LocalAlloc'd block the caller frees; by the Content-Type's
// charset: UTF-8, UTF-16 (size bytes, little-endian), else the bytes as they are. NULL for no data or
// a failed conversion.
char* DecodeReplyText(std::string contentType, const char* data, int size);

// "&#ddd;" of the code-page letters 192 to 255 replaced by their byte; every other reference kept.
std::string DecodeNumericEntities(std::string text);

// 0 when the server's ping page answers "PONG"; else non-zero with *err set. The first form asks
// over a client connected to server for the purpose (CreateCaClient); the second over client, which
// it connects to server.
int PingServer(std::string server, std::string* err);
int PingServer(TAllHTTP* client, std::string server, std::string* err);
