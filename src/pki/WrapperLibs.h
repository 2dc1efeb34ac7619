// The entry points of the OCSP and time-stamp wrapper libraries as this program calls them. Each returns
// 0 on success, else an error code. Time-stamp objects belong to the library and live until it is
// unloaded; certificates it hands out live as long as their stamp, so a caller keeps its own duplicate.
#pragma once

#include "platform/win32.h"

extern "C" {

// The DER time-stamp token over data from the service at address (the library's own when NULL), in
// token->pbData, which the caller frees with GlobalFree.
using MakeTimeStampProc = int(WINAPI*)(LPCWSTR address, const CRYPT_DATA_BLOB* data, CRYPT_DATA_BLOB* token);
// A new, empty stamp object.
using GetTimeStampProc = int(WINAPI*)(HANDLE* stamp);
// Loads a DER token into the stamp object.
using ImportTimeStampProc = int(WINAPI*)(HANDLE stamp, const CRYPT_DATA_BLOB* token);
// The service's certificate the token carries.
using TSACertTimeStampProc = int(WINAPI*)(HANDLE stamp, PCCERT_CONTEXT* cert);
// 0 when the service's certificate is valid for time stamps at the stamp's time, resp. the token's
// signature is valid with it; else the reason in text (size bytes, NUL-terminated).
using VerifyCertificateTSProc = int(WINAPI*)(HANDLE stamp, PCCERT_CONTEXT cert, char* text, DWORD size);
using VerifyTSProc = int(WINAPI*)(HANDLE stamp, PCCERT_CONTEXT cert, char* text, DWORD size);
// The token's message imprint in hash->pbData (the caller frees it with GlobalFree), and its algorithm.
using GetHashTimeStampProc = int(WINAPI*)(HANDLE stamp, CRYPT_DATA_BLOB* hash);
using GetTypeHashTSProc = int(WINAPI*)(HANDLE stamp, ALG_ID* algorithm);
// The stamp's time in UTC.
using GetTimeTimeStampProc = int(WINAPI*)(HANDLE stamp, SYSTEMTIME* utc);

// The DER OCSP response on cert from the service at address (the library's own when NULL) in
// response->pbData, which the caller frees with LocalFree, and its production time in UTC; flags is
// the request's option word.
using MakeOCSPProc = int(WINAPI*)(LPCWSTR address, PCCERT_CONTEXT cert, CRYPT_DATA_BLOB* response,
                                  SYSTEMTIME* producedAt, DWORD flags);
}

// The names a library must export, every one of them, to be used; the program calls those above.
enum TspEntry {
    kMakeTimeStamp,
    kFormatTSPerror,
    kGetTimeStamp,
    kImportTimeStamp,
    kTSACertTimeStamp,
    kGetTimeTimeStamp,
    kVerifyTS,
    kVerifyCertificateTS,
    kGetHashTimeStamp,
    kGetTypeHashTS,
    kTspEntryCount
};
inline constexpr const char* kTspEntryNames[kTspEntryCount] = {
    "MakeTimeStamp",    "formatTSPerror", "GetTimeStamp",        "ImportTimeStamp",  "TSACertTimeStamp",
    "GetTimeTimeStamp", "VerifyTS",       "VerifyCertificateTS", "GetHashTimeStamp", "GetTypeHashTS",
};

enum OcspEntry {
    kMakeOCSP,
    kFormatOCSPerror,
    kImportOCSPResponse,
    kGetOCSPResponse,
    kFormatCertStatusString,
    kGetOCSPCert,
    kStatusCertFromOCSP,
    kVerifyOCSP,
    kVerifyOCSPCertificate,
    kDisplayResponse,
    kGetProducedAt,
    kOcspEntryCount
};
inline constexpr const char* kOcspEntryNames[kOcspEntryCount] = {
    "MakeOCSP",   "formatOCSPerror",    "ImportOCSPResponse", "GetOCSPResponse",       "FormatCertStatusString",
    "GetOCSPCert", "StatusCertFromOCSP", "VerifyOCSP",         "VerifyOCSPCertificate", "DisplayResponse",
    "GetProducedAt",
};
