// The provider self-test: the program's signed test message "MSG" verified through the GOST CSP, and
// the readiness check that the issue workflow runs before the wizard. Texts are code page 1251.
#pragma once

#include <string>

#include "platform/win32.h"

// The self-test's setting: the text the message "MSG" signs.
inline constexpr char kSelfTestTextSetting[] = "csp.selftest_text";

// The message "MSG" of the module this code is linked into, opened for decoding with its signature and
// the self-test text fed in; the caller closes it with CryptMsgClose. NULL with *err set.
HCRYPTMSG LoadMessageRes(std::string* err);

enum class TSignerStep { Found = 0, NoMessage = 1, NoSignerCertificate = 8 };

// The signer's certificate that the message carries, into *signerCert (the caller frees it); as int,
// the step: 0 found, 1 the encoded message cannot be read, 8 the certificate is not in the message.
int UNAUTH_ATTRFromMsg(HCRYPTMSG msg, DWORD signerIndex, PCCERT_CONTEXT* signerCert, std::string* err);

// True when the CSP verifies "MSG" over the self-test text with the certificate it carries. The two
// differ in how they find the signer; a failure appends its own sentence to *err.
bool IsCryptoProInstalledAndWorkLow(std::string* err);
bool IsCryptoProInstalledAndWorkHight(std::string* err);

enum class TCheckSoftStep { Ready = 0, NoProvider = 1, SelfTestFailed = 2 };

// The readiness check before an issue: a GOST CSP is installed and passes the self-test. As int, the
// step; *err holds the reason when it is not 0. Nothing throws out of it.
int CheckSoft_v2(std::string* err);
