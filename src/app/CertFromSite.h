// The issued certificate from the CA onto the token: whether the CA has issued one for the token, and
// its download with the paper documents, the container and "My" store entry, and the CA's flags.
#pragma once

#include <string>

#include "app/Workflow.h"
#include "common/TarvoInfo.h"
#include "http/AllHTTP.h"
#include "platform/win32.h"

// Result codes of NewCertToTokenFromSite.
enum class TCertFromSiteCode : int {
    Ok = 0,
    NoAppData = 1,
    NotInstalled = 2,        // no install folder, no connection, or no container took it
    RequestFailed = 4,       // a request to the CA failed
    NoCertificate = 5,       // the CA has none for this token
    NoDocuments = 6,
    DocumentsNotBase64 = 7,
    DocumentsNotSaved = 8,   // no documents folder, or docs.zip not written
    Refused = 10,            // printing failed, a flag refused, or the certificate unusable
    NotInStore = 11,         // no copy in "My", the PIN refused, or no thumbprint
    ContainerNotOpened = 12,
};

// Result codes of IsCertIssued.
enum class TIsCertIssuedCode {
    Answered = 0,  // *issued tells the answer
    RequestFailed = 2,
    BadReply = 3,  // neither "OK" nor "NO": err holds the reply
};

// Asks "IsCertIssued.asp" over the connected client for the token serial id: "OK" issued, "NO" not yet;
// any other reply (an error page, nothing) is a failure that carries it.
TIsCertIssuedCode IsCertIssued(TAllHTTP* client, const char* id, bool* issued, std::string* err);

// Downloads the certificate the CA issued for the token serial over a client of its own, decodes and
// checks it, fetches, saves and prints the paper documents when the CA still expects them (then
// "SetCertPrinted.asp"), writes the certificate into the token container of its key and into "My",
// hands the PIN (when not empty) to that container, sends "SetCertInstalled.asp" when the CA waits for
// it and clears the request values of the resume state. *certificate (the reply as received, in a
// LocalAlloc block with *count its size) and *installed (the "My" store's copy) are the caller's to
// free, also on failure. Events go to the CA at host; none holds the PIN. 0 or a TCertFromSiteCode
// with err set; nothing already written is undone.
int NewCertToTokenFromSite(const char* host, const char* serial, char** certificate, int* count, const char* pin,
                           PCCERT_CONTEXT* installed, _TARVO_INFO* loginInfo, std::string* err);

// NewCertToTokenFromSite over the caller's parts: context.clients makes the download's client for
// context.host, context.prompts picks the documents folder when the usual one cannot be made and confirms
// the printed documents, context.events gets every report but the printing's, which go over the
// download's client. The outputs are as there; the result carries the code and the error text.
TWorkflowResult<TCertFromSiteCode> DownloadCertificate(const TWorkflowContext& context, const std::string& serial,
                                                       const char* pin, char** certificate, int* count,
                                                       PCCERT_CONTEXT* installed);

// The name of the archive's copy in the documents folder: the full name, the serial and ".zip", with
// separators, characters that no file name may hold and ".." replaced, so that the copy stays in the
// folder whatever the login or the token's container name holds.
std::string DocumentsCopyName(const std::string& fullName, const std::string& serial);
