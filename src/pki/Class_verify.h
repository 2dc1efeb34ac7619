// Decisions about one certificate that the readiness checks and the signing export share: the known
// issuers, the match to the expected user, the chain status, the private key's usage period, and the
// summary of a certificate for the key-expiry warning.
#pragma once

#include <string>

#include "platform/win32.h"

enum class KeyEndState : int { Valid = 0, EndsSoon = 1, Ended = 2 };

// The summary of a certificate for the key-expiry warning; texts in code page 1251.
struct _MY_CERT_INFO {
    std::string CommonName;        // of the subject, empty when absent
    std::string UnstructuredName;  // the user's identifier in the freight system
    std::string Title;
    FILETIME NotBefore{};    // UTC
    std::string KeyEndText;  // empty, or a sentence ending in "\r\n"
    ::KeyEndState KeyEndState = ::KeyEndState::Valid;
    int IssuerClass = 0;     // 0, 1 (the CA operator's and the telecom firm's CAs), 2 (the railway's CAs)
};

// 1 or 2 for a known issuer's common name (exact bytes), else 0.
int GetIssuerClass(const char* issuerCommonName);

enum class IssuerCheck { Check, Skip };
// True when the certificate matches every criterion given (a null or empty one is not checked): a
// known issuer (unless skipped), a usage with the OID prefix, the subject's unstructuredName equal to
// the user ID, the subject's common name equal to the name after NormalizeName on both.
bool MatchCertFields(PCCERT_CONTEXT cert, const char* userId, const char* name, const char* usagePrefix,
                     IssuerCheck issuer);

// Underscores as blanks, blank runs collapsed, upper case in the ANSI code page.
std::string NormalizeName(const std::string& name);

enum class Revocation { Unchecked, EndCertificate };
// True when the chain built now has no trust error; false with the text in err (or the debug log when
// err is null) when no chain was built.
bool CertStatus(PCCERT_CONTEXT cert, Revocation revocation, std::string* err);

// The private key's end from its usage-period extension: 0 with *end set; 100 no extension or no end
// in it; 1 and 3 the extension does not decode; 2 out of memory.
int GetPrivateKeyPeriod(PCCERT_CONTEXT cert, FILETIME* end, std::string* err);

// 0 while start + months + days is not before the check time; else the whole days from start to the
// check time, at least 1.
int CheckKeyUsagePeriod(FILETIME start, FILETIME check, int months, int days);

// When the private key's use ends (UTC): the usage period's end, else NotBefore + 15 months (36 for the
// usage 1.2.643.3.37.2.1.1.2), but not past NotAfter. The key-expiry warning and the removal of expired
// certificates both go by it, so that no certificate is removed without having been warned about.
FILETIME PrivateKeyEnd(PCCERT_CONTEXT cert);

// Fills the summary; the key end is PrivateKeyEnd's, compared with now (UTC).
void GetCertInfo(_MY_CERT_INFO* info, PCCERT_CONTEXT cert);
void GetCertInfo(_MY_CERT_INFO* info, PCCERT_CONTEXT cert, FILETIME now);

// " через N месяц(а/ев) M день/дня/дней", or " ИСТЕК!" when both are 0.
std::string KeyEndText(int months, int days);
