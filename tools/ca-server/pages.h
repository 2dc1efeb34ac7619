// The CA's own pages in the emulator: the request check, the request submission, the chain and the revocation
// lists, with the rules a test or the demo sets for which registrations and tokens may request, how the next
// certificates are made, and revocations.
#pragma once

#include <httplib.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ca.h"
#include "install.h"
#include "issued.h"
#include "ocsp.h"
#include "software.h"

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

    // The control pages. Issue options: not_before, not_after, key_not_before, key_not_after (see IssueOptions),
    // key_period=0 (no usage period), crl_point (repeated: the distribution points); each call replaces all.
    void SetIssueOptions(const httplib::Request& req, httplib::Response& res);
    // Revokes serial=HEX, or the certificate of request number=N, with reason=N (default none).
    void Revoke(const httplib::Request& req, httplib::Response& res);
    // Publishes a new list of list=ca1 (the default), root or all.
    void Publish(const httplib::Request& req, httplib::Response& res);
    // format=base64 makes the ".crl" pages answer Base64 text, format=der (the default) DER.
    void SetListFormat(const httplib::Request& req, httplib::Response& res);
    // order=root_last serves the chain file with the issuing CA before the root, order=root_first (the
    // default) the other way round.
    void SetChainOrder(const httplib::Request& req, httplib::Response& res);
    // A certificate for a key made here: subject C=RU, any rdn=OID=VALUE (UTF-8) in order, CN=cn, then
    // title=T and user=ID (unstructuredName) when given; eku=OIDs (comma-separated) as extended key usage;
    // not_before, not_after, key_not_before, key_not_after and key_period=0 for this certificate only (over
    // the issue options); generation=N from a generation's issuing CA. Kept under tsn; answers "number=",
    // "cert=" and "key=" (hex of PEM).
    void IssueTest(const httplib::Request& req, httplib::Response& res);
    // Another generation of the chain (Authority::MakeGeneration): not_before, eku; answers "generation=",
    // "root=" and "issuing=" (hex DER).
    void MakeGeneration(const httplib::Request& req, httplib::Response& res);
    // Back to the defaults: no rules, default issue options, DER lists.
    void ResetControls();

    // The control page: the newest issued record whose field holds value, as lines "number=", "field.NAME=" (escaped), "request=" and "cert=" (hex DER).
    void ServeIssued(const httplib::Request& req, httplib::Response& res);

    Authority* authority() const { return ca_.get(); }
    // The OCSP responder at kOcspPage; null without a CA.
    OcspResponder* ocsp() const { return ocsp_.get(); }
    // The install pages; null without a CA.
    InstallPages* install() const { return install_.get(); }
    // The software-installation pages; null without a CA.
    SoftwarePages* software() const { return software_.get(); }

private:
    std::string RuleReply(const httplib::Request& req);
    std::string Submit(const httplib::Request& req);
    IssueOptions CurrentOptions();

    std::unique_ptr<Authority> ca_;
    std::string caError_;
    std::unique_ptr<IssuedStore> store_;
    std::unique_ptr<OcspResponder> ocsp_;
    std::unique_ptr<InstallPages> install_;
    std::unique_ptr<SoftwarePages> software_;
    std::mutex lock_;
    std::map<std::pair<std::string, std::string>, std::string> rules_;
    IssueOptions options_;
    bool listsAsText_ = false;
    bool chainRootLast_ = false;
};

// UTF-8 text in code page 1251, the CA's wire encoding; bytes that do not convert are kept as they are.
std::string ToCp1251(const std::string& utf8);
// Base64 text (line breaks allowed) as bytes; false for anything else or nothing.
bool DecodeBase64(const std::string& text, std::string* out);
// Base64 in lines of 64 characters ended by CR LF, as a CA's text download looks.
std::string Base64Lines(const std::string& bytes);

// Text the client sent in code page 1251 as UTF-8.
std::string FromCp1251(const std::string& bytes);

}  // namespace caemu
