// The front end of time stamps and OCSP responses: the ways they are obtained by, and the cross-check
// of their times. Tokens and responses handed out are LocalAlloc'd and the caller's, certificates too.
#pragma once

#include <string>

#include "platform/win32.h"

// A time stamp over data. 0 ok (token, *stampTime in UTC, *tsaCert filled); 2 no way available; 3 a way
// gave an empty token; otherwise the code of the last way tried. Flags: bit 0 check the token, bit 1 the
// COM way, bit 2 the library way (both ways when neither bit is set), bit 3 send the request ourselves.
int Create_TimeStamp(const WCHAR* address, CRYPT_DATA_BLOB* token, const CRYPT_DATA_BLOB* data, SYSTEMTIME* stampTime,
                     PCCERT_CONTEXT* tsaCert, std::string* err, DWORD flags);

// The OCSP response on cert. 0 ok; 1 cert NULL; 2 no way available; 3 an empty response; otherwise the
// code of the last way tried. Flags as Create_TimeStamp's; bit 0 is the request's Send argument.
int Create_OCSP(CRYPT_DATA_BLOB* response, PCCERT_CONTEXT cert, SYSTEMTIME* producedAt, std::string* err, DWORD flags);

// 0 when the time stamp's and the OCSP response's times (UTC) agree within five minutes, or within five
// minutes of the local zone's offset; 1 ocspTime NULL; 2 stampTime NULL; 3 ocspTime not convertible or
// the times disagree; 4 stampTime not convertible.
int CompareTimes(const SYSTEMTIME* stampTime, const SYSTEMTIME* ocspTime, std::string* err);
