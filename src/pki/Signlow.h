// The one signing operation: a CMS SignedData over the data with the certificate's token key, with
// the time stamp and the OCSP response in the signer's unsigned attributes on request, and the steps
// it is made of. The exports library wraps SignLow for other programs.
#pragma once

#include <string>

#include "platform/win32.h"

// SignLow's result codes besides 0 (success) and the PIN prompt's cancel code (SCARD_W_CANCELLED_BY_USER).
enum class SignLowCode : int {
    Ok = 0,
    NoKey = 1,
    NoComment = 2,
    NoMessage = 3,
    UpdateFailed = 4,
    ReloadFailed = 5,
    NoTimeStamp = 6,
    NoOcsp = 7,
    TimesDisagree = 8,
    KeyExpired = 9,
    NoEncoding = 10,
};

// Receives the elapsed-time texts ("SignLow: Подпись за 12"); value is always 0.
using SignProgress = void (*)(const char* text, int value);

struct SignOptions {
    bool addTimeStamp = false;
    bool addOcsp = false;
    bool detached = false;
    bool checkKeyPeriod = false;
    bool cacheKey = false;  // keep the provider context on the certificate for later calls
};

// Signs length bytes of data. *out is NULL at once; on 0 it is a LocalAlloc'd DER message of *outLength
// bytes (the caller's, LocalFree). Any other result leaves *out NULL and the text in *err. pin may be NULL
// (the provider then asks); progress may be NULL.
int SignLow(const BYTE* data, DWORD length, BYTE** out, DWORD* outLength, PCCERT_CONTEXT cert, const char* pin,
            const SignOptions& options, std::string* err, SignProgress progress);

// The hash OID for the certificate's key, from the system's OID table; NULL with *err set.
const char* GetHashOidFromCert(PCCERT_CONTEXT cert, std::string* err);

// A time stamp over signer signerIndex's signature value as its unsigned attribute; *stampTime is the
// stamp's time (UTC). 0 ok; 4 signature value not readable; 5 time stamp not obtained; 7 not added.
int Add_TimeStamp(HCRYPTMSG msg, DWORD signerIndex, SYSTEMTIME* stampTime, std::string* err);

// The OCSP response on cert, checked to say good, as signer signerIndex's unsigned attribute;
// *producedAt is its production time (UTC). 0 ok; 1 no response; 6 not wrapped; 7 not added or the
// response does not prove the certificate good.
int Add_OCSP(HCRYPTMSG msg, DWORD signerIndex, PCCERT_CONTEXT cert, SYSTEMTIME* producedAt, std::string* err);

// *valid: the private key was within its usage period (15 months from NotBefore, 36 for the usage
// 1.2.643.3.37.2.1.1.2) at checkTime (UTC); the expiry text in *err when not. 1 when the time does not
// convert, else 0.
int IsPrivateKeyValid(PCCERT_CONTEXT cert, const SYSTEMTIME* checkTime, bool* valid, std::string* err);
