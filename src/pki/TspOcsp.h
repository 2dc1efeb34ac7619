// The front end of time stamps and OCSP responses: the ways they are obtained by, the services' self-tests
// and the cross-check of their times. Tokens and responses handed out are LocalAlloc'd and the caller's,
// certificates too. Safe to call from several threads at once.
#pragma once

#include <string>

#include "platform/win32.h"

// The flags word of Create_TimeStamp and Create_OCSP.
enum TspOcspFlag : DWORD {
    kWayCheck = 1,    // time stamps: check the token (every caller sets it); OCSP: the request's Send argument
    kWayCom = 2,      // the COM components may be used
    kWayLibrary = 4,  // the wrapper library may be used (both ways when neither bit is set)
    kWayOwnSend = 8,  // time stamps: send the request with the program's own HTTP client
};

// A time stamp over data. 0 ok (token, *stampTime in UTC, *tsaCert filled); 2 no way available; 3 a way
// gave an empty token; otherwise the code of the last way tried. On failure token and *tsaCert hold nothing.
int Create_TimeStamp(const WCHAR* address, CRYPT_DATA_BLOB* token, const CRYPT_DATA_BLOB* data, SYSTEMTIME* stampTime,
                     PCCERT_CONTEXT* tsaCert, std::string* err, DWORD flags);

// The OCSP response on cert, unchecked. 0 ok; 1 cert NULL; 2 no way available; 3 an empty response;
// otherwise the code of the last way tried. On failure response holds nothing.
int Create_OCSP(CRYPT_DATA_BLOB* response, PCCERT_CONTEXT cert, SYSTEMTIME* producedAt, std::string* err, DWORD flags);

// The time-stamp service's self-test: a stamp over the self-test data from the configured service. On 0
// *tsaCert is the service's certificate (the caller frees it).
int GetStatusTSP(PCCERT_CONTEXT* tsaCert, std::string* err, DWORD flags);

// The OCSP service's self-test on cert: a response obtained and checked to say good. 1 cert NULL; else
// Create_OCSP's code, or COM_OCSPSInfo's (7 revoked or unknown, with the status text).
int GetStatusOCSP(PCCERT_CONTEXT cert, std::string* err, DWORD flags);

// 0 when the time stamp's and the OCSP response's times (UTC) agree within five minutes, or within five
// minutes of the local zone's offset; 1 ocspTime NULL; 2 stampTime NULL; 3 ocspTime not convertible or
// the times disagree; 4 stampTime not convertible.
int CompareTimes(const SYSTEMTIME* stampTime, const SYSTEMTIME* ocspTime, std::string* err);

// The wrapper libraries' probes. *osVersionCode is the system's version code when it could be read (the
// OCSP probe reads it once per process). A wrapper library serves only version codes below 500, and this
// build carries none, so both return NULL: below 500 with a trace line, else with err untouched.
HMODULE MyLoadLibraryOCSP(int* osVersionCode, std::string* err);
HMODULE MyLoadLibraryTSP(int* osVersionCode, std::string* err);
