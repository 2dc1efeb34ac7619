// The CA's pages of the certificate install, all found by the token serial of the newest record issued for it:
// whether it is issued, its status bits, the certificate, the paper documents, and the printed, installed,
// tested and PIN-changed flags; the test signature is verified against the issued certificate. What the pages
// recorded is kept with the record and read or set by a control.
#pragma once

#include <httplib.h>

#include <mutex>
#include <string>

#include "issued.h"

namespace caemu {

// The test text the workstation signs, in code page 1251 as it signs it.
std::string TestSignatureContent();

class InstallPages {
public:
    explicit InstallPages(IssuedStore* store) : store_(store) {}

    // Answers an install page (page in lower case, without "/"); false for another page.
    bool Answer(const std::string& page, const httplib::Request& req, httplib::Response& res);

    // The control, POST: tsn=TSN and any of pending=0|1 (while 1 the certificate counts as not issued yet),
    // printed, installed, tested, pin_changed = 0|1, bits=XYZ ("GetCertBits.asp" answers these three
    // characters; empty: from the flags), cert_format=base64|der ("GetCert.asp"). GET tsn=TSN: the lines
    // number=, pending=, printed=, installed=, tested=, test_result= (escaped), pin_changed=, bits=.
    void Control(const httplib::Request& req, httplib::Response& res);
    // The control of the documents: pages=N repeats each form's body on N pages (1 by default).
    void SetDocumentOptions(const httplib::Request& req, httplib::Response& res);
    // GET tsn=TSN: docs.zip of the record as "GetZayavl.asp" sends it, but as bytes.
    void ServeDocuments(const httplib::Request& req, httplib::Response& res);
    void Reset();

private:
    std::string Reply(const std::string& page, const httplib::Request& req, std::string* contentType);
    std::string Documents(const IssuedRecord& record, std::string* err);
    // "OK", or the refusal with the reason; the result is kept with the record.
    std::string CheckTestSignature(const IssuedRecord& record, const std::string& base64);
    bool SetFlag(long number, const std::string& name, const std::string& value);

    IssuedStore* store_;
    std::mutex lock_;
    int pages_ = 1;
};

}  // namespace caemu
