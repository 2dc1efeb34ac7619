// Request paths and service URLs taken apart.
#include "http/Url.h"

// Cuts from the last "/" before ".asp" up to ".asp", so "a/page.aspx" also gives "page"; without
// ".asp" the text after the last "/" is returned whole.
std::string GetPageName(std::string path) {
    std::size_t end = path.rfind(".asp");
    std::size_t slash = end == std::string::npos ? path.rfind('/') : path.rfind('/', end);
    if (slash == std::string::npos) return {};
    std::size_t stop = end == std::string::npos || end < slash ? path.size() : end;
    return path.substr(slash + 1, stop - slash - 1);
}

bool ParseUrlParts(std::string url, std::string* host, std::string* path, std::string* scheme, std::string* port) {
    std::size_t i = url.find("//");
    if (i == std::string::npos) return false;
    if (scheme) *scheme = url.substr(0, i);
    std::size_t j = url.find('/', i + 2);
    if (j == std::string::npos) return false;
    std::string h = url.substr(i + 2, j - i - 2);
    if (port) {
        // The first ":" splits the port off, and the port is taken as text without any check that
        // it is a number.
        std::size_t colon = h.find(':');
        if (colon != std::string::npos) {
            *port = h.substr(colon + 1);
            h.resize(colon);
        }
    }
    if (host) *host = h;
    if (path) *path = url.substr(j + 1);
    return true;
}
