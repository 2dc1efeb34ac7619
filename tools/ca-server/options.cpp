// The emulator's command line.
#include "options.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>

namespace caemu {

// Walks argv once; a flag that takes a value consumes the following word through next, and any
// unknown word prints the usage and ends with code 2. A port that is not a number makes std::stoi
// throw.
Options ParseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Advances i so the loop skips the value; past the end of argv it yields an empty string,
        // so a trailing "--state" leaves state empty and the check below stops the process.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--host") o.host = next();
        else if (a == "--http-port") o.httpPort = std::stoi(next());
        else if (a == "--https-port") o.httpsPort = std::stoi(next());
        else if (a == "--no-https") o.https = false;
        else if (a == "--state") o.state = next();
        else if (a == "--docroot") o.docroot = next();
        else if (a == "--ca") o.ca = next();
        else if (a == "--tls-gost") o.gostTls = true;
        else {
            std::fprintf(stderr,
                         "usage: ca-server [--host H] [--http-port N] [--https-port N] [--no-https] "
                         "--state DIR [--docroot DIR] [--ca DIR] [--tls-gost]\n");
            std::exit(2);
        }
    }
    if (o.state.empty()) {
        std::fprintf(stderr, "ca-server: --state DIR is required\n");
        std::exit(2);
    }
    // For example, --state /tmp/s with no --ca gives /tmp/s/ca.
    if (o.ca.empty()) o.ca = o.state + "/ca";
    return o;
}

bool IsLoopback(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    return host == "localhost";
}

std::string UrlHost(const std::string& host) {
    if (host == "0.0.0.0" || host.empty()) return "127.0.0.1";
    if (host == "::") return "[::1]";
    // Any colon left means an IPv6 literal, e.g. fe80::1 becomes [fe80::1].
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace caemu
