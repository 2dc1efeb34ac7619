// The paper documents the CA hands out for an issued certificate: "docs.zip" with the application, the power of
// attorney and the certificate form, RTF texts in code page 1251 filled in from the record of the request.
#pragma once

#include <string>
#include <vector>

#include "issued.h"

namespace caemu {

struct PaperDocument {
    std::string name;  // "Zayavl.doc", "Doverenost.doc", "Cert.doc"
    std::string rtf;
};

// The three documents of a record. pages > 1 repeats each form's body on that many pages, for long documents.
std::vector<PaperDocument> PaperDocuments(const IssuedRecord& record, int pages = 1);

// A ZIP archive (deflated entries, names in ASCII) of the documents; empty with err on failure.
std::string ZipDocuments(const std::vector<PaperDocument>& docs, std::string* err);

// A ZIP archive of files in their order, each deflated, or stored when it says so; empty with err on failure.
struct ZipEntry {
    std::string name;
    std::string bytes;
    bool stored = false;
};
std::string ZipFiles(const std::vector<ZipEntry>& entries, std::string* err);

// Text as RTF in code page 1251: the RTF specials escaped, every byte above 0x7f as \'xx.
std::string RtfText(const std::string& utf8);

}  // namespace caemu
