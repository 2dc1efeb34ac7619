// Certificates and revocation lists made by a test with OpenSSL's API and GOST keys: a root, CAs under
// it and end certificates with the fields that matter (validity, distribution point, key-usage period,
// names, usages), so that each row of a table gets exactly the certificate it needs. Include it before
// the platform's headers: crypt32's structure-type macros (X509_NAME...) spell OpenSSL's type names.
#pragma once
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace ulko::test::pki {
using OsslName = ::X509_NAME;  // taken before crypt32.h makes the name a macro
}  // namespace ulko::test::pki

#include "platform/win32.h"

namespace ulko::test::pki {

struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    void operator()(X509* x) const { X509_free(x); }
    void operator()(X509_CRL* c) const { X509_CRL_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Crl = std::unique_ptr<X509_CRL, Free>;

// The provider loads the GOST engine and makes it OpenSSL's default; asking for a context is enough.
inline void LoadGost() {
    static bool loaded = [] {
        platform::RegisterGostProviders();
        HCRYPTPROV prov = 0;
        if (CryptAcquireContextA(&prov, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT))
            CryptReleaseContext(prov, 0);
        return true;
    }();
    (void)loaded;
}

inline Key NewKey() {
    LoadGost();
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(NID_id_GostR3410_2012_256, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", "A") <= 0 ||
        EVP_PKEY_keygen(ctx.get(), &key) <= 0)
        return nullptr;
    return Key(key);
}

constexpr long kDay = 86400;

struct Plan {
    std::string cn;                                    // UTF-8, left out when empty
    std::vector<std::pair<std::string, std::string>> names;  // more subject attributes: OID, UTF-8 value
    int nameType = V_ASN1_UTF8STRING;                  // the string type (V_ASN1_*) of the extra attributes
    time_t notBefore = std::time(nullptr) - kDay;
    time_t notAfter = std::time(nullptr) + 365 * kDay;
    bool ca = false;
    std::string crlUrl;                                // a distribution point when not empty
    std::optional<time_t> keyStart, keyEnd;            // the private-key usage period
    bool keyPeriod = false;                            // write the period extension
    std::string eku;                                   // "1.3.6.1.5.5.7.3.2,1.2.643.3.37.2.1.1.2"
    long serial = 0;                                   // 0: the next one
};

// The DER or PEM of a certificate or a list.
template <class T>
std::string Der(T* object) {
    unsigned char* p = nullptr;
    int n;
    if constexpr (std::is_same_v<T, X509>) n = i2d_X509(object, &p);
    else n = i2d_X509_CRL(object, &p);
    std::string out(reinterpret_cast<char*>(p), n > 0 ? static_cast<std::size_t>(n) : 0);
    OPENSSL_free(p);
    return out;
}

template <class T>
std::string Pem(T* object) {
    BIO* bio = BIO_new(BIO_s_mem());
    if constexpr (std::is_same_v<T, X509>) PEM_write_bio_X509(bio, object);
    else PEM_write_bio_X509_CRL(bio, object);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

inline void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext) X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// GeneralizedTime YYYYMMDDHHMMSSZ of a time.
inline std::string GeneralizedTime(time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[20];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &tm);
    return text;
}

// The private-key usage period written as DER by hand: OpenSSL has no writer for it.
inline void AddKeyPeriod(X509* cert, const Plan& plan) {
    std::string content;
    auto time = [&](char tag, const std::optional<time_t>& t) {
        if (!t) return;
        std::string g = GeneralizedTime(*t);
        content += tag;
        content += static_cast<char>(g.size());
        content += g;
    };
    time(static_cast<char>(0x80), plan.keyStart);
    time(static_cast<char>(0x81), plan.keyEnd);
    std::string der = std::string(1, '\x30') + static_cast<char>(content.size()) + content;
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
    X509_EXTENSION* ext = X509_EXTENSION_create_by_NID(nullptr, NID_private_key_usage_period, 0, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(value);
}

inline long NextSerial() {
    static long serial = 1000;
    return ++serial;
}

// A certificate of the key, signed by the issuer (itself when issuer is null) with GOST R 34.11-2012.
inline Cert MakeCert(const Plan& plan, EVP_PKEY* key, X509* issuer = nullptr, EVP_PKEY* issuerKey = nullptr) {
    Cert cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), plan.serial ? plan.serial : NextSerial());
    OsslName* name = X509_NAME_new();
    if (!plan.cn.empty())
        X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(plan.cn.c_str()), -1, -1, 0);
    for (const auto& [oid, value] : plan.names) {
        // The UTF-8 value converted into the string type asked for.
        ASN1_STRING* typed = nullptr;
        ASN1_mbstring_copy(&typed, reinterpret_cast<const unsigned char*>(value.c_str()), -1, MBSTRING_UTF8,
                           ASN1_tag2bit(plan.nameType));
        ASN1_OBJECT* obj = OBJ_txt2obj(oid.c_str(), 1);
        if (typed)
            X509_NAME_add_entry_by_OBJ(name, obj, ASN1_STRING_type(typed), ASN1_STRING_get0_data(typed),
                                       ASN1_STRING_length(typed), -1, 0);
        ASN1_OBJECT_free(obj);
        ASN1_STRING_free(typed);
    }
    X509_set_subject_name(cert.get(), name);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509_NAME_free(name);
    ASN1_TIME_set(X509_getm_notBefore(cert.get()), plan.notBefore);
    ASN1_TIME_set(X509_getm_notAfter(cert.get()), plan.notAfter);
    X509_set_pubkey(cert.get(), key);
    X509* signer = issuer ? issuer : cert.get();
    AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
    AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid");
    if (plan.ca) {
        AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
    } else {
        AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature,nonRepudiation");
    }
    if (!plan.crlUrl.empty()) AddExt(cert.get(), signer, NID_crl_distribution_points, "URI:" + plan.crlUrl);
    if (!plan.eku.empty()) AddExt(cert.get(), signer, NID_ext_key_usage, plan.eku);
    if (plan.keyPeriod) AddKeyPeriod(cert.get(), plan);
    X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_get_digestbynid(NID_id_GostR3411_2012_256));
    return cert;
}

// A list of the issuer revoking the certificates, valid from thisUpdate to nextUpdate.
inline Crl MakeCrl(X509* issuer, EVP_PKEY* key, const std::vector<X509*>& revoked,
                   time_t thisUpdate = std::time(nullptr) - kDay, time_t nextUpdate = std::time(nullptr) + 30 * kDay) {
    Crl crl(X509_CRL_new());
    X509_CRL_set_version(crl.get(), 1);
    X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer));
    ASN1_TIME* t = ASN1_TIME_new();
    ASN1_TIME_set(t, thisUpdate);
    X509_CRL_set1_lastUpdate(crl.get(), t);
    ASN1_TIME_set(t, nextUpdate);
    X509_CRL_set1_nextUpdate(crl.get(), t);
    for (X509* x : revoked) {
        X509_REVOKED* r = X509_REVOKED_new();
        X509_REVOKED_set_serialNumber(r, X509_get_serialNumber(x));
        ASN1_TIME_set(t, thisUpdate);
        X509_REVOKED_set_revocationDate(r, t);
        X509_CRL_add0_revoked(crl.get(), r);
    }
    ASN1_TIME_free(t);
    X509_CRL_sort(crl.get());
    X509_CRL_sign(crl.get(), key, EVP_get_digestbynid(NID_id_GostR3411_2012_256));
    return crl;
}

// The certificate's bytes with one bit of its signature turned over.
inline std::string BreakSignature(const std::string& der) {
    std::string out = der;
    out[out.size() - 5] = static_cast<char>(out[out.size() - 5] ^ 0x01);
    return out;
}

// Our context of the certificate; the caller frees it.
inline PCCERT_CONTEXT Context(const std::string& der) {
    return CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                        reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
}

inline FILETIME FileTimeOf(time_t t) {
    unsigned long long ticks = static_cast<unsigned long long>(t) * 10000000ull + 116444736000000000ull;
    return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

}  // namespace ulko::test::pki
