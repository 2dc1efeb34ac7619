// The key and certificate of the emulator's HTTPS listener: either a quick ECDSA test PKI of its own, or
// a GOST server certificate from the emulator's GOST CA. Both write the server's certificate to
// state/tls-server.pem and the root that clients trust to state/tls-ca.pem.
#pragma once

#include <string>

#include "ca.h"
#include "ossl.h"

namespace caemu {

struct TlsPki {
    PKey caKey;  // the test root's, null for the GOST CA's
    Cert ca;
    PKey key;
    Cert cert;
};

// A P-256 test root and its server certificate for 127.0.0.1 and localhost, made at start.
TlsPki MakeTestTlsPki(const std::string& state);

// A GOST R 34.10-2012 256-bit server key and its certificate for 127.0.0.1 and localhost from the issuing CA,
// which the server sends with it; clients trust the root (tls-ca.pem). GOST suites exist in TLS 1.2 only; the
// listener is held to it. False with err on failure.
bool MakeGostTlsPki(const std::string& state, Authority& ca, TlsPki* pki, std::string* err);

}  // namespace caemu
