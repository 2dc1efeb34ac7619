// The CA's own pages in the emulator: the request check, the request submission and the root certificate,
// with the rules a test or the demo sets for which registrations and tokens may request.
#pragma once

#include <httplib.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ca.h"
#include "issued.h"

namespace caemu {

class CaPages {
public:
    // ca may be null (no GOST engine here): the CA's pages then answer 503.
    CaPages(std::unique_ptr<Authority> ca, std::string caError);

    // Answers a CA page; false for a page it does not serve. page is the path without "/", in lower case.
    bool Answer(const std::string& page, const httplib::Request& req, httplib::Response& res);

    // The request check's answer for the forms whose field holds value ("*" as field: every other form).
    // reply is UTF-8; one beginning with "OK" allows the request.
    void SetRule(const std::string& field, const std::string& value, const std::string& reply);
    void ClearRules();

    // The control page: the newest issued record whose field holds value, as lines "number=", "field.NAME=" (escaped), "request=" and "cert=" (hex DER).
    void ServeIssued(const httplib::Request& req, httplib::Response& res);

private:
    std::string RuleReply(const httplib::Request& req);
    std::string Submit(const httplib::Request& req);

    std::unique_ptr<Authority> ca_;
    std::string caError_;
    std::unique_ptr<IssuedStore> store_;
    std::mutex lock_;
    std::map<std::pair<std::string, std::string>, std::string> rules_;
};

// UTF-8 text in code page 1251, the CA's wire encoding; bytes that do not convert are kept as they are.
std::string ToCp1251(const std::string& utf8);

}  // namespace caemu
