// Owners for the OpenSSL objects the emulator's CA holds, and the GOST engine it works with.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace caemu {

struct OsslFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_REQ* p) const { X509_REQ_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, OsslFree>;
using Cert = std::unique_ptr<X509, OsslFree>;
using Req = std::unique_ptr<X509_REQ, OsslFree>;

// Loads the GOST engine once for the whole process and makes it the default for its algorithms.
// False when the engine is not installed; err then says so.
bool LoadGostEngine(std::string* err);

// A new GOST key of the given key NID (2001, 2012-256, 2012-512) on the given parameter set; null on failure.
PKey NewGostKey(int keyNid, const char* paramset);

// The digest that goes with a GOST key in signatures: GOST R 34.11-94 for 2001, Streebog for 2012.
const EVP_MD* GostDigestFor(const EVP_PKEY* key);

// The DER encoding of a certificate; empty on failure.
std::string CertDer(X509* cert);

}  // namespace caemu
