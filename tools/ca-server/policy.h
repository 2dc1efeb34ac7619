// What the emulator's CA demands of a PKCS#10 request before it issues: a GOST key, a valid self-signature
// and a subject built the way the enrolment client builds it.
#pragma once

#include <openssl/x509.h>

#include <string>

namespace caemu {

// The CA's refusal text (UTF-8) for a request, or empty when the request may be issued.
std::string RefusalOf(X509_REQ* req);

}  // namespace caemu
