// The small look-ups in certificate stores that the HTTP clients and the PKI code share: a store's own
// copy of a certificate, a certificate by issuer and serial number, the personal store read straight
// from the registry, and the newest certificate with a given common name.
#pragma once
#include <string>

#include "platform/win32.h"

// The first certificate of the store whose issuer and serial number are those of the identity, as the
// enumeration gives it (the caller frees it); none for another kind of identity or no match.
PCCERT_CONTEXT FindCertByIssuerSerial(HCERTSTORE store, const CERT_ID* id);

// The named system store's own copy of the certificate (flags: the store location, 0 the current
// user's); the caller frees it. None with the error text when there is no certificate, the store does
// not open or the certificate is not in it.
PCCERT_CONTEXT CertFindByContext(const char* storeName, PCCERT_CONTEXT cert, DWORD flags, std::string* err);

// The read-only registry store of root\Software\Microsoft\SystemCertificates\My, or none with the
// error text. The caller closes it.
HCERTSTORE OpenMyStoreFromRegistry(HKEY root, std::string* err);

// A duplicate of the current user's certificate in the named store whose subject common name is cn
// (as a 128-byte read gives it) with the latest NotBefore, the first one met on a tie; or none.
PCCERT_CONTEXT FindNewestCertByCN(const char* storeName, const char* cn);
