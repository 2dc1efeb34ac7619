// Revocation lists of the CA's certificates: their distribution points, the download of a list and its
// installation into the current user's intermediate-CA store, where the chain engine finds it.
#pragma once

#include <string>
#include <vector>

#include "platform/win32.h"

// Result codes of InstallCRLFromSite.
enum class TInstallCrlResult : int {
    Ok = 0,
    StoreNotOpened = 1,
    NotDuplicated = 2,
    NotAdded = 3,
    NotDownloaded = 5,
};

// Downloads the first list of the certificate's distribution points that can be had, the one on host
// first (host may be empty), checks that the certificate's issuer issued and signed it, and adds it to the
// current user's "CA" store unless an equal or newer one is there. err is cleared on success.
TInstallCrlResult InstallCRLFromSite(const std::string& host, PCCERT_CONTEXT cert, std::string* err);

// The URLs of the certificate's distribution points in the extension's order (urls is cleared first);
// 0 also for a certificate without the extension, 1 when it cannot be decoded, 2 when memory runs out.
int GetCRLDistributionPoints(PCCERT_CONTEXT cert, std::vector<std::string>* urls, std::string* err);

// The list at url (DER or Base64 text of it), or NULL with err; timeoutMs 0 keeps the client's time-outs.
// The caller frees the context.
PCCRL_CONTEXT GetCRLFromURL(const std::string& url, int timeoutMs, std::string* err);

// The list of a reply: its DER as it came, or the DER of Base64 text; NULL with the last error set for
// anything else. The caller frees the context.
PCCRL_CONTEXT CRLFromReply(const char* data, int size);

// True when the list comes from cert's issuer: it names that issuer and issuer's key verifies it; else
// false with err.
bool CRLIssuedBy(PCCRL_CONTEXT crl, PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer, std::string* err);
