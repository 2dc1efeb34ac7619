// Starts the CA server emulator on free loopback ports for one test and stops it afterwards.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ulko::test {

struct RecordedRequest {
    std::string scheme;  // "http" or "https"
    std::string method;
    std::string page;  // path without the leading "/"
    std::string contentType;
    std::string body;  // exact bytes
};

class CaServer {
public:
    explicit CaServer(const std::string& docroot = "");
    ~CaServer();
    CaServer(const CaServer&) = delete;
    CaServer& operator=(const CaServer&) = delete;

    int httpPort() const { return http_; }
    int httpsPort() const { return https_; }
    const std::string& state() const { return state_; }
    std::string tlsCaFile() const { return state_ + "/tls-ca.pem"; }

    // Queues a reply for a page ("install/GetCertBits.asp"); sticky replies stay after use.
    void Script(const std::string& page, const std::string& body, int status = 200, int delayMs = 0,
                long dropAfter = -1, bool sticky = false);
    std::vector<RecordedRequest> Requests() const;

private:
    std::string state_;
    pid_t pid_ = -1;
    int http_ = 0;
    int https_ = 0;
};

// Decodes an application/x-www-form-urlencoded body into name/value pairs, in order, values as bytes.
std::vector<std::pair<std::string, std::string>> DecodeForm(const std::string& body);

}  // namespace ulko::test
