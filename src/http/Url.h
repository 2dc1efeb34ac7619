// Request paths and service URLs taken apart.
#pragma once

#include <string>

// The page name of a request path: "install/LoginUser.asp" gives "LoginUser"; "" without a "/".
std::string GetPageName(std::string path);

// Splits "scheme://host[:port]/path"; every output may be NULL. With port NULL the host keeps its
// ":port". False (outputs untouched, the scheme perhaps set) without "//" or a "/" after the host.
bool ParseUrlParts(std::string url, std::string* host, std::string* path, std::string* scheme, std::string* port);
