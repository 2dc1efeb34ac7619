// Starts the CA server emulator on free loopback ports for one test and stops it afterwards.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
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

// A certificate the emulator's CA issued, with the request and the form fields it kept.
struct IssuedCertificate {
    long number = 0;
    std::map<std::string, std::string> fields;  // bytes as received
    std::string requestDer;
    std::string certDer;
};

class CaServer {
public:
    // caDir: the folder the CA keeps its root in (default: inside the server's own state, gone with it).
    // gostTls: HTTPS with a GOST 2012-256 certificate from the CA; tlsCaFile() is then the CA's root.
    explicit CaServer(const std::string& docroot = "", const std::string& caDir = "", bool gostTls = false);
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

    std::string caDir() const { return caDir_; }
    // The CA's root as it serves it ("certificates/root.cer"), DER.
    std::string RootCertificate() const;
    // "install/CanRequest.asp" (and the check of "install/PutRequest2.asp") answer reply (UTF-8, sent in
    // code page 1251) to forms whose field holds value; field "*" sets the answer for every other form.
    void SetCanRequest(const std::string& field, const std::string& value, const std::string& reply);
    // The newest certificate issued for a form whose field held value ("TSN": the token serial).
    std::optional<IssuedCertificate> Issued(const std::string& value, const std::string& field = "TSN") const;

private:
    std::string state_;
    std::string caDir_;
    pid_t pid_ = -1;
    int http_ = 0;
    int https_ = 0;
};

// Makes the clients of the test's system root trust the server's TLS root (<root>/trust/roots.pem), as
// an installation trusts its CA's.
void TrustTlsRoot(const CaServer& server);

// Decodes an application/x-www-form-urlencoded body into name/value pairs, in order, values as bytes.
std::vector<std::pair<std::string, std::string>> DecodeForm(const std::string& body);

}  // namespace ulko::test
