// Time stamps through the time-stamp client components: the probe, a stamp over data (sent by the
// component or by the program's own HTTP client) with its checks, and the reader of RFC 3161 replies
// and tokens that binds a stamp to the request it answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/IDispatchLib.h"
#include "platform/win32.h"

// 0 when a "TSPCOM.TSPRequest" object can be made, else 1000 with err.
int IsTSPCOM(int, std::string* err);

// A time stamp over data: 0 with token (the DER TimeStampToken, LocalAlloc'd, the caller's), stampTime
// (UTC) and *tsaCert (the caller frees it). 3 HTTP status not 200; // 4 the stamp is not valid (its
// signature, the service certificate's usage, chain or revocation, a time that does not agree with the
// clock within tsp.clock_skew, or a reply that does not answer this request);
// 5 no memory; 7 no service certificate; 8 the time not readable; 10 a COM failure without a code; 11
// any other failure; else the code of the COM failure. On failure token is {0, NULL} and *tsaCert NULL.
int COM_TimeStamp(const WCHAR* address, CRYPT_DATA_BLOB* token, const CRYPT_DATA_BLOB* data, SYSTEMTIME* stampTime,
                  PCCERT_CONTEXT* tsaCert, bool sendOwn, std::string* err);

// Whether two clocks `seconds` apart agree within tolerance: directly, or as one clock written in local
// time, the zone's offset (with its daylight bias) apart within tolerance.
bool ClocksAgree(std::int64_t seconds, std::int64_t tolerance);

// 0 when the stamp verifies with the certificate object, else 1 with err.
int VerifyStamp(TMyComPtr* stamp, Variant certificate, std::string* err);

// The stamp's time in UTC: 0; 1 not a valid date; 2 not converted to UTC.
int GetStampTime(TMyComPtr* stamp, SYSTEMTIME* utc, std::string* err);

// What a TimeStampResp holds: its PKIStatus and the token, as bytes of the reply.
struct TspReply {
    int status = -1;
    const BYTE* token = nullptr;
    std::size_t tokenLength = 0;
};
// False for anything but one whole DER TimeStampResp (a token, when present, a ContentInfo).
bool ReadTimeStampResp(const BYTE* data, std::size_t length, TspReply* reply);

// The fields of a token's TSTInfo (or of a TimeStampReq) that bind it to a request, as DER contents.
struct TspImprint {
    std::string algorithmOid;  // dotted text
    std::string hash;
    std::string nonce;  // the INTEGER's content bytes; empty when absent
};
// False unless the token is signed data whose encapsulated content is a TSTInfo (id-ct-TSTInfo).
bool ReadTokenImprint(const BYTE* token, std::size_t length, TspImprint* imprint);
// False for anything but a whole TimeStampReq.
bool ReadRequestImprint(const BYTE* request, std::size_t length, TspImprint* imprint);
