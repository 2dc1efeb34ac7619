// The emulator's command line, and where its listeners may be reached.
#pragma once

#include <string>

namespace caemu {

struct Options {
    std::string host = "127.0.0.1";
    int httpPort = 0;
    int httpsPort = 0;
    bool https = true;
    std::string state;    // folder for the test CA, the request log and the port file
    std::string docroot;  // static files
    std::string ca;       // folder of the GOST CA, kept between runs (default: state/ca)
    bool gostTls = false; // HTTPS with a GOST 2012-256 server certificate from the GOST CA
};

// The options of the command line; a wrong one, or no --state, ends the process with the usage and code 2.
Options ParseOptions(int argc, char** argv);

// 127.0.0.0/8, ::1 (also as a mapped IPv4 address) and localhost; any other name may reach a network.
bool IsLoopback(const std::string& host);

// The host as a URL names it: an any-address listener is reached on loopback, IPv6 goes in brackets.
std::string UrlHost(const std::string& host);

}  // namespace caemu
