// The paper forms other programs have filled from a subject record and the form's data: the application
// for a certificate, for its revocation and for the revocation of a power of attorney.
#pragma once

#include <string>

#include "common/VclTypes.h"
#include "pki/Certstruct.h"

// The paper form's data besides the subject. Texts of the UTF-16 fields go to Word in the ANSI code page.
struct _REQUEST_PARAM {
    UnicodeString OrgName;         // the organisation's full name with its legal form
    UnicodeString SignerTitle;     // position of the authorised person who signs the form
    UnicodeString HeadTitle;       // position of the person through whom the organisation acts
    UnicodeString SignerName;      // full name of the authorised person who signs
    UnicodeString HeadName;        // full name of the person who acts for the organisation
    UnicodeString UserName;        // the certificate holder, or the representative whose proxy is revoked
    UnicodeString HeadBasis;       // the document the acting person acts on
    UnicodeString PassportNumber;  // the user's passport series and number
    UnicodeString PassportIssuer;
    UnicodeString PassportDate;
    std::string Reason;       // the reason for the revocation (ANSI)
    std::string RequestText;  // the PKCS#10 request as Base64
};

// Each opens the template in Word, keeps a copy under savePath (NULL: the filled form replaces the
// template), places the bar-code picture (barcodePath; empty or NULL: none) in table 1, fills the form's
// cells, saves it as RTF and closes it. releaseWord hands Word back at the end: quit when no document is
// left open, else shown; without it a Word the user runs gets its own visibility back, one started here
// stays running and hidden. Error texts are appended to err, the caller's 4096-byte buffer.
// omitTables drops the registration form's tables 7 and 8 instead of filling table 7.
bool MakeRequestOLE(CERT_PARAM* subject, _REQUEST_PARAM* form, const char* savePath, const char* templatePath,
                    bool omitTables, bool releaseWord, const char* barcodePath, char* err);
// The certificate's revocation form; an existing file under savePath is deleted before the copy.
bool MakeRequestOLESimpleRR(CERT_PARAM* subject, _REQUEST_PARAM* form, const char* savePath,
                            const char* templatePath, bool releaseWord, const char* barcodePath, char* err);
// The power of attorney's revocation form; as MakeRequestOLESimpleRR.
bool MakeRequestOLESimpleRD(CERT_PARAM* subject, _REQUEST_PARAM* form, const char* savePath,
                            const char* templatePath, bool releaseWord, const char* barcodePath, char* err);
