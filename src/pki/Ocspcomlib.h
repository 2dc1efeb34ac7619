// The revocation status of a certificate through the OCSP components ("OCSPCOM.OCSPRequest" and
// "OCSPCOM.OCSPResponse"), late-bound: the probe, the request and the reading of a response. Texts are
// in code page 1251; each call takes the caller's error string last.
#pragma once

#include <string>

#include "common/IDispatchLib.h"
#include "platform/win32.h"

// Status of a single response, as the component gives it.
enum class OcspStatus : int { Good = 0, Revoked = 1, Unknown = 2 };

// 0 when an "OCSPCOM.OCSPRequest" object can be made, 1000 (err appended) when not.
int IsOCSPCOM(int unused, std::string* err);

// The OCSP response for cert, from the component's service. 0 ok: response->pbData is a LocalAlloc'd
// copy of the DER (the caller's) and producedAt its production time in UTC. 1 the certificate was not
// handed to CAPICOM; 2 HTTP status not 200; 3 production time not readable; 5 no memory; 10 a COM call
// failed; 11 any other exception. On failure response holds nothing.
int COM_OCSP(CRYPT_DATA_BLOB* response, PCCERT_CONTEXT cert, SYSTEMTIME* producedAt, std::string* err);

// Reads and checks a response for cert. 0: signed by a responder that may answer for cert (its issuer, or
// a delegate the issuer gave the OCSP-signing usage), fresh, and good for cert. 1 the certificate was not
// handed to CAPICOM, or a COM call failed; 2 no responder certificate, or another exception; 3 the
// signature is not valid; 5 production time not readable; 6 the responder's chain is not valid at the
// production time, the responder may not answer for cert, the response is not fresh, or it holds no
// single response for cert, or the responder's certificate is revoked or its status cannot be told; 7 revoked, unknown or another status (err is the status text alone). On
// success *responderCert is the responder's certificate, which the caller frees; else it is NULL.
int COM_OCSPSInfo(const CRYPT_DATA_BLOB* response, PCCERT_CONTEXT cert, SYSTEMTIME* producedAt,
                  PCCERT_CONTEXT* responderCert, std::string* err);

// Whether a service's certificate (a time-stamp service's or an OCSP responder's) is revoked now: 0 when
// not, else its revocation bits of the chain's (revoked, or status unknown) with err. Told by the lists in the stores, else by the list
// downloaded from the certificate's distribution points; where neither tells and the certificate
// carries no ocsp-nocheck extension, by OCSP. A certificate with ocsp-nocheck whose status no list tells
// is taken as not revoked. The rest of the chain is the caller's to check, at the time that matters.
int ServiceCertRevocation(PCCERT_CONTEXT cert, std::string* err);

// The response's ProducedAt (local time) in UTC: 0 ok; 1 not a date; 2, 3, 4 a conversion failed.
int GetOCSPProducedAt(TMyComPtr* response, SYSTEMTIME* utc, std::string* err);

// The status of the single response at index, an OcspStatus's value or any other number the component
// gives; text is set for a status other than good.
int GetSRStatusText(TMyComPtr* response, int index, std::string* text);
