// The front end of time stamps and OCSP responses: the ways they are obtained by, the services' self-tests
// and the cross-check of their times. Tokens and responses handed out are LocalAlloc'd and the caller's,
// certificates too. Safe to call from several threads at once; calls on a wrapper library take turns.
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

// The wrapper libraries' probes: the library's module, loaded on first use with every entry point its
// table names, or NULL with err set; NULL with err untouched on a version code of 500 and above, where
// a wrapper library is never used. *osVersionCode is the system's version code when it could be read
// (the OCSP probe reads it once per process). The file names are the settings tsp.library and
// ocsp.library. A library lives until it is unloaded; the front end unloads it at the end of every
// call on a version code below 510.
HMODULE MyLoadLibraryOCSP(int* osVersionCode, std::string* err);
HMODULE MyLoadLibraryTSP(int* osVersionCode, std::string* err);
void UnloadLibraryTSP();
void UnloadLibraryOCSP();

// The library ways, with COM_TimeStamp's and COM_OCSP's outputs (the token and the response are
// LocalAlloc'd and the caller's). API_TimeStamp: the library's code when it made no token; 1 no
// library; 5 no memory; 6 the token failed API_TimeStampInfo's checks (when check is set) or is not
// over data. API_OCSP: 5 when the library made no response.
int API_TimeStamp(HMODULE module, const WCHAR* address, CRYPT_DATA_BLOB* token, const CRYPT_DATA_BLOB* data,
                  SYSTEMTIME* stampTime, PCCERT_CONTEXT* tsaCert, bool check, std::string* err);
int API_OCSP(HMODULE module, CRYPT_DATA_BLOB* response, PCCERT_CONTEXT cert, SYSTEMTIME* producedAt, DWORD flags,
             std::string* err);
// The time-stamp library's checks of a token: 0 with its imprint (GlobalAlloc'd by the library, the caller frees it), the
// imprint's algorithm, the stamp's time (UTC) and the service's certificate (the caller frees it). 1 no
// library; 3 to 12 the step that failed: the stamp object, the import, the service certificate, its
// copy, its root or its check (7), the imprint, its algorithm, the signature, the time. On failure
// nothing is handed out.
int API_TimeStampInfo(const CRYPT_DATA_BLOB* token, ALG_ID* hashAlg, CRYPT_DATA_BLOB* imprint, SYSTEMTIME* stampTime,
                      PCCERT_CONTEXT* tsaCert, std::string* err);

// For a missing OCSP library's text: a blank and the file version of the OCSP viewer in the Common Files
// folder ("Crypto Pro\Shared\ocspview.exe"), or why it is not known.
std::string GetOCSPViewVersion();
