// What a TLS handshake authenticates with and what it trusts, taken from the certificate stores: the
// client certificate with the private key its key-provider link names, and the server's anchors in the
// Root stores (with the trust file) and the helpers for its chain in the CA stores.
#include "inet/internal.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <filesystem>

#include "crypt/gost_engine.h"
#include "crypt/private_key.h"
#include "platform/crypt32.h"  // after OpenSSL's headers: its structure-type macros spell OpenSSL's names

namespace platform::inet {

struct ClientIdentity {
    ClientIdentity() = default;
    ClientIdentity(const ClientIdentity&) = delete;
    ClientIdentity& operator=(const ClientIdentity&) = delete;
    ~ClientIdentity() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
};

struct TrustAnchors {
    TrustAnchors() = default;
    TrustAnchors(const TrustAnchors&) = delete;
    TrustAnchors& operator=(const TrustAnchors&) = delete;
    ~TrustAnchors() {
        X509_STORE_free(store);
        sk_X509_pop_free(intermediates, X509_free);
    }
    X509_STORE* store = X509_STORE_new();
    STACK_OF(X509)* intermediates = sk_X509_new_null();
};

namespace {

void Trace(const std::string& line) { OutputDebugStringA(("inet: " + line).c_str()); }

X509* Parse(PCCERT_CONTEXT cert) {
    const unsigned char* p = cert->pbCertEncoded;
    return d2i_X509(nullptr, &p, static_cast<long>(cert->cbCertEncoded));
}

void AddSystemStore(TrustAnchors& trust, const char* name, DWORD location, bool anchors) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                     location | CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG, name);
    if (!store) return;  // a store that was never made holds nothing
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;) {
        X509* x = Parse(c);
        if (!x) continue;
        if (anchors) {
            X509_STORE_add_cert(trust.store, x);
            X509_free(x);
        } else if (!sk_X509_push(trust.intermediates, x)) {
            X509_free(x);
        }
    }
    CertCloseStore(store, 0);
}

}  // namespace

std::shared_ptr<const _CERT_CONTEXT> HoldCertificate(PCCERT_CONTEXT cert) {
    PCCERT_CONTEXT own = cert ? CertDuplicateCertificateContext(cert) : nullptr;
    if (!own) return nullptr;
    return std::shared_ptr<const _CERT_CONTEXT>(own, [](PCCERT_CONTEXT c) { CertFreeCertificateContext(c); });
}

std::shared_ptr<ClientIdentity> LoadIdentity(PCCERT_CONTEXT cert) {
    crypt::GostEngine();
    auto identity = std::make_shared<ClientIdentity>();
    identity->cert = Parse(cert);
    if (!identity->cert) {
        Trace("the client certificate does not decode");
        return nullptr;
    }
    // Cached on the certificate, so that a PIN given once serves the next requests too.
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE prov = 0;
    DWORD keySpec = 0;
    BOOL callerFree = FALSE;
    if (!CryptAcquireCertificatePrivateKey(cert, CRYPT_ACQUIRE_CACHE_FLAG | CRYPT_ACQUIRE_COMPARE_KEY_FLAG, nullptr,
                                           &prov, &keySpec, &callerFree)) {
        Trace("the client certificate's key container does not open: error " + std::to_string(GetLastError()));
        return nullptr;
    }
    DWORD e = crypt::PrivateKeyOfContext(prov, keySpec, &identity->key);
    if (callerFree) CryptReleaseContext(prov, 0);
    if (e) {
        Trace("the client certificate's private key cannot be used: error " + std::to_string(e));
        return nullptr;
    }
    return identity;
}

std::shared_ptr<TrustAnchors> LoadTrust() {
    auto trust = std::make_shared<TrustAnchors>();
    if (!trust->store || !trust->intermediates) return nullptr;
    std::string file = TrustFile();
    std::error_code ec;
    if (std::filesystem::is_regular_file(file, ec) && X509_STORE_load_file(trust->store, file.c_str()) != 1)
        Trace("the trust file " + file + " does not read");
    ERR_clear_error();  // curl reads OpenSSL's queue after a handshake
    DWORD saved = GetLastError();  // the enumerations end with a last error of their own
    for (DWORD location : {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE}) {
        AddSystemStore(*trust, "Root", location, true);
        AddSystemStore(*trust, "CA", location, false);
    }
    SetLastError(saved);
    return trust;
}

bool UseIdentity(SSL_CTX* ctx, const ClientIdentity& identity) {
    return SSL_CTX_use_certificate(ctx, identity.cert) == 1 && SSL_CTX_use_PrivateKey(ctx, identity.key) == 1;
}

int VerifyServerChain(X509_STORE_CTX* ctx, const TrustAnchors& trust) {
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    X509_STORE_CTX* mine = X509_STORE_CTX_new();
    int ok = 0;
    int error = X509_V_ERR_OUT_OF_MEM;
    if (untrusted && mine) {
        if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(ctx))
            for (int i = 0; i < sk_X509_num(sent); ++i) sk_X509_push(untrusted, sk_X509_value(sent, i));
        for (int i = 0; i < sk_X509_num(trust.intermediates); ++i)
            sk_X509_push(untrusted, sk_X509_value(trust.intermediates, i));
        if (X509_STORE_CTX_init(mine, trust.store, X509_STORE_CTX_get0_cert(ctx), untrusted) == 1) {
            X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(mine), X509_STORE_CTX_get0_param(ctx));
            ok = X509_verify_cert(mine) == 1 ? 1 : 0;
            error = X509_STORE_CTX_get_error(mine);
            if (ok) X509_STORE_CTX_set0_verified_chain(ctx, X509_STORE_CTX_get1_chain(mine));
        }
    }
    X509_STORE_CTX_set_error(ctx, ok ? X509_V_OK : error);
    X509_STORE_CTX_free(mine);
    sk_X509_free(untrusted);  // the certificates belong to the peer's chain and to trust
    return ok;
}

}  // namespace platform::inet
