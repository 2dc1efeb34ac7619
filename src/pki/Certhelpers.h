// Small operations on certificates: contexts from Base64 or DER, serial numbers and thumbprints as
// text, names and name attributes, the usage test, the issuer and root through the chain engine, the
// chain check with a readable text of its trust errors, and the check of a CMS signature.
// Texts handed out as char* are LocalAlloc'd and the caller's (LocalFree); so are contexts.
#pragma once

#include <string>

#include "platform/win32.h"

// The certificate of DER bytes, or of Base64 text of them (no NUL in the first length bytes); none
// with err set.
PCCERT_CONTEXT GetCertContext(const BYTE* data, DWORD length, std::string* err);

enum class SerialSpacing { Plain, Spaced };
// The serial number most significant byte first, upper-case hex; Spaced puts a blank after every
// group of two bytes but the last.
char* GetCertSerialHex(PCCERT_CONTEXT cert, SerialSpacing spacing);

// The 40 upper-case hex digits of the certificate's SHA-1 hash; none with err set when hashing fails.
char* GetCertThumbprintHex(PCCERT_CONTEXT cert, std::string* err);

// The subject's common name, or none.
char* GetCertCommonName(PCCERT_CONTEXT cert);

// An attribute of the subject (flags 0) or issuer (CERT_NAME_ISSUER_FLAG); none when the certificate
// is absent or the text empty.
char* GetCertNameAttr(PCCERT_CONTEXT cert, const char* oid, DWORD nameFlags);

constexpr int kSubjectName = 1;
constexpr int kIssuerName = 2;
// The first attribute of that OID in the subject (kSubjectName) or issuer (kIssuerName) name as 8-bit
// text: BMP, UTF-8 and universal strings converted from Unicode, the other types as they stand. Empty
// when absent, undecodable, or for another which-name value.
std::string GetNameAttrByOID(PCCERT_CONTEXT cert, const char* oid, int whichName);

// True when one of the certificate's enhanced key usages begins with the prefix.
bool CertHasUsage(PCCERT_CONTEXT cert, const char* oidPrefix);
// True when one of the certificate's enhanced key usages is exactly that OID.
bool CertHasUsageOid(PCCERT_CONTEXT cert, const char* oid);

enum class IssuerKind { Issuer, Root };
// A duplicate of the certificate's issuer or of its chain's root, or none (err, when given, set).
PCCERT_CONTEXT MyGetCertIssuer(PCCERT_CONTEXT cert, IssuerKind kind, std::string* err);

// The readable list of the trust-error bits; empty for 0.
std::string ChainStatusText(DWORD errorBits);

// For the debug log: per simple chain, the common name of its end certificate, "::" and its status.
std::string GetChainText(PCCERT_CHAIN_CONTEXT chain);

// The trust-error bits of the first simple chain at the time (now when none), 0 when valid; -1 when no
// chain was built. A non-empty status text becomes err.
int VerifyCertChain(PCCERT_CONTEXT cert, const SYSTEMTIME* time, DWORD chainFlags, std::string* err);

// True when the signer's signature in the open message is valid over the content, checked with the
// certificate the message carries: no chain and no signer identity, so it is no check of who signed.
// False with err set otherwise.
bool MyVerifyMessage(HCRYPTMSG msg, const BYTE* content, DWORD length, DWORD signerIndex, std::string* err);
