// The readiness checks that sibling programs ask through the exports: whether the workstation can sign
// (CheckSoftHigh, CheckSoftLow) and the key-expiry warning that also removes expired certificates
// (CheckCertExpire). Texts are code page 1251. Safe to call from several threads at once.
#pragma once

#include "platform/win32.h"

// The setting of the call centre's phone number in the key-expiry warning.
inline constexpr char kCallCentrePhoneSetting[] = "tarvo.callcentre_phone";

// The size of the text buffer CheckSoftHigh and CheckSoftLow hand out.
inline constexpr int kCheckTextSize = 4096;

// A caller's pointer or size that the exports refuse before anything is written.
inline constexpr int kCheckBadPointer = static_cast<int>(E_POINTER);
inline constexpr int kCheckBadSize = static_cast<int>(E_INVALIDARG);

enum class TSoftHighCode { Ready = 0, NoProvider = 1, TimeStamp = 2, NoCertificate = 3, Ocsp = 4, NoBuffer = 99 };
enum class TSoftLowCode { Ready = 0, NoProvider = 1, NoCertificate = 5, NoCaHost = 6, ChainNotActual = 110, NoBuffer = 99 };
// Either check ended by an exception: one of the class library's kind (its message in the text), or another.
enum class TCheckException { Known = 10, Unknown = 11 };
enum class TCertExpireCode { Done = 0, BadLogin = 1, NoStore = 2 };

// *text: a zero-filled LocalAlloc'd buffer of kCheckTextSize bytes, the caller's to LocalFree, listing
// every failed test one per line; NULL with 99 when it could not be had. The code is the last failed
// test's. skipCertificate leaves out the user's signing certificate. text NULL: kCheckBadPointer.
int CheckSoftHigh(char** text, bool skipCertificate);

// As CheckSoftHigh, but it stops at the first failure, whose text alone stands in the buffer.
int CheckSoftLow(char** text);

// Writes the key-expiry warning for the user of the login XML into out (at most outSize - 1 bytes and a
// NUL), leaving out untouched when there is nothing to say, then removes every expired freight-system
// certificate from "My". On 1 and 2 out holds the error text and nothing is removed. A NULL pointer or
// an outSize of 0 or less is refused (kCheckBadPointer, kCheckBadSize) with nothing written or removed.
int CheckCertExpire(const char* loginXml, char* out, int outSize);
