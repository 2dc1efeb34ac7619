// Owners for the OpenSSL objects the emulator's CA holds, and the GOST engine it works with.
#pragma once

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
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
    void operator()(X509_CRL* p) const { X509_CRL_free(p); }
    void operator()(PKCS7* p) const { PKCS7_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, OsslFree>;
using Cert = std::unique_ptr<X509, OsslFree>;
using Req = std::unique_ptr<X509_REQ, OsslFree>;
using Crl = std::unique_ptr<X509_CRL, OsslFree>;

// Loads the GOST engine once for the whole process and makes it the default for its algorithms.
// False when the engine is not installed; err then says so.
bool LoadGostEngine(std::string* err);

// A new GOST key of the given key NID (2001, 2012-256, 2012-512) on the given parameter set; null on failure.
PKey NewGostKey(int keyNid, const char* paramset);

// The digest that goes with a GOST key in signatures: GOST R 34.11-94 for 2001, Streebog for 2012.
const EVP_MD* GostDigestFor(const EVP_PKEY* key);

// The DER encoding of an object through its i2d function; empty on failure.
template <class T, class Encode>
std::string DerOf(T* object, Encode encode) {
    unsigned char* der = nullptr;
    int n = encode(object, &der);
    if (n <= 0) return {};
    std::string out(reinterpret_cast<char*>(der), n);
    OPENSSL_free(der);
    return out;
}

inline std::string CertDer(X509* cert) { return DerOf(cert, i2d_X509); }

// Bytes as text: those keep() accepts stay, every other one becomes marker and two upper-case hex digits.
std::string EscapeBytes(const std::string& bytes, char marker, bool (*keep)(unsigned char));

}  // namespace caemu
