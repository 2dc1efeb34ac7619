// GOST certificates and revocation lists made with OpenSSL for the store tests: chosen names, serials,
// validity and issuers, without a token or the CA emulator.
#pragma once
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <source_location>
#include <string>
#include <vector>

#include "crypt/gost_engine.h"
#include "platform/registry_support.h"
#include "platform/win32.h"
#include "support/caller.h"

namespace ulko::test {

using Der = std::vector<BYTE>;

// One GOST 2012-256 key for a test process: key generation is the slow part of making a certificate.
inline EVP_PKEY* TestKey() {
    // The static local is initialised once and then shared by every certificate and CRL, so all of
    // them carry one public key and one signing key. Parameter set "A" is chosen for the 2012-256
    // key.
    static EVP_PKEY* key = [] {
        EVP_PKEY_CTX* gen = EVP_PKEY_CTX_new_id(NID_id_GostR3410_2012_256, platform::crypt::GostEngine());
        EVP_PKEY_keygen_init(gen);
        EVP_PKEY_CTX_ctrl_str(gen, "paramset", "A");
        EVP_PKEY* made = nullptr;
        EVP_PKEY_keygen(gen, &made);
        EVP_PKEY_CTX_free(gen);
        return made;
    }();
    return key;
}

// With the defaults, the certificate is valid from an hour before now until 365 days minus an hour
// after now.
struct CertSpec {
    std::string cn = "Test";         // UTF-8; empty for a subject without a common name
    std::string issuerCn;            // empty: self-issued (the subject's name)
    long serial = 1;
    long notBeforeOffset = -3600;    // seconds from now
    long lifetime = 365L * 86400;    // seconds after NotBefore
    std::vector<std::string> usages;  // enhanced key usage OIDs
    std::string universalCn;          // a further common name of the subject: UniversalString content as given
};

// Every name gets country RU. A common name is added only when cn is non-empty, so an empty cn
// leaves a name that has only the country.
inline void AddName(X509_name_st* name, const std::string& cn) {
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("RU"), -1, -1, 0);
    if (!cn.empty())
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                   -1, 0);
}

// The first call with a null pointer returns the length, and the second call writes into the
// buffer and moves p forward. A failed length query gives an empty result.
template <class T>
Der DerOf(T* object, int (*encode)(const T*, unsigned char**)) {
    int n = encode(object, nullptr);
    Der out(n > 0 ? static_cast<std::size_t>(n) : 0);
    unsigned char* p = out.data();
    if (n > 0) encode(object, &p);
    return out;
}

// Version value 2 means X.509 v3. The issuer name copies cn unless issuerCn is given, but every
// certificate is signed with TestKey whatever its issuer. universalCn is passed as raw bytes with
// an explicit length.
inline Der MakeCert(const CertSpec& plan) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), plan.serial);
    AddName(X509_get_subject_name(cert), plan.cn);
    if (!plan.universalCn.empty())
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", V_ASN1_UNIVERSALSTRING,
                                   reinterpret_cast<const unsigned char*>(plan.universalCn.data()),
                                   static_cast<int>(plan.universalCn.size()), -1, 0);
    AddName(X509_get_issuer_name(cert), plan.issuerCn.empty() ? plan.cn : plan.issuerCn);
    std::time_t now = std::time(nullptr);
    // Both times count from the same now. NotAfter is now + offset + lifetime, so the defaults
    // give now - 3600 + 31536000 = now + 31532400 seconds.
    X509_time_adj_ex(X509_getm_notBefore(cert), 0, plan.notBeforeOffset, &now);
    X509_time_adj_ex(X509_getm_notAfter(cert), 0, plan.notBeforeOffset + plan.lifetime, &now);
    X509_set_pubkey(cert, TestKey());
    if (!plan.usages.empty()) {
        std::string list;
        // Joins the OIDs with commas, for example {"a","b"} becomes "a,b", the list form that
        // X509V3_EXT_conf_nid parses.
        for (const std::string& u : plan.usages) list += (list.empty() ? "" : ",") + u;
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_ext_key_usage, list.c_str());
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(cert, TestKey(), EVP_get_digestbyname("md_gost12_256"));
    Der der = DerOf(cert, i2d_X509);
    X509_free(cert);
    return der;
}

inline Der MakeCert(const std::string& cn, long serial = 1, const std::string& issuerCn = "",
                    long notBeforeOffset = -3600) {
    CertSpec plan;
    plan.cn = cn;
    plan.serial = serial;
    plan.issuerCn = issuerCn;
    plan.notBeforeOffset = notBeforeOffset;
    return MakeCert(plan);
}

// A list of the issuer's revoked serials, ThisUpdate the given seconds from now.
inline Der MakeCrl(const std::string& issuerCn, long thisUpdateOffset, const std::vector<long>& revoked = {}) {
    // CRL version value 1 means v2. NextUpdate falls seven days after ThisUpdate, and each
    // revocation date is one day before now. The single time object t is reused for every date and
    // freed once at the end.
    X509_CRL* crl = X509_CRL_new();
    X509_CRL_set_version(crl, 1);
    AddName(X509_CRL_get_issuer(crl), issuerCn);
    std::time_t now = std::time(nullptr);
    ASN1_TIME* t = ASN1_TIME_adj(nullptr, now, 0, thisUpdateOffset);
    X509_CRL_set1_lastUpdate(crl, t);
    ASN1_TIME_adj(t, now, 7, thisUpdateOffset);
    X509_CRL_set1_nextUpdate(crl, t);
    for (long serial : revoked) {
        X509_REVOKED* r = X509_REVOKED_new();
        ASN1_INTEGER* n = ASN1_INTEGER_new();
        ASN1_INTEGER_set(n, serial);
        // The setter copies the serial, so n is freed after each entry.
        X509_REVOKED_set_serialNumber(r, n);
        ASN1_TIME_adj(t, now, -1, 0);
        X509_REVOKED_set_revocationDate(r, t);
        X509_CRL_add0_revoked(crl, r);
        ASN1_INTEGER_free(n);
    }
    ASN1_TIME_free(t);
    // The entries are sorted before signing, so the signature covers the final order.
    X509_CRL_sort(crl);
    X509_CRL_sign(crl, TestKey(), EVP_get_digestbyname("md_gost12_256"));
    Der der = DerOf(crl, i2d_X509_CRL);
    X509_CRL_free(crl);
    return der;
}

inline PCCERT_CONTEXT ContextOf(const Der& der, std::source_location where = std::source_location::current()) {
    // CallerTrace makes a failure here report the caller's source location.
    CallerTrace trace(where);
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                                    static_cast<DWORD>(der.size()));
    EXPECT_NE(c, nullptr) << std::hex << GetLastError();
    return c;
}

inline Der EncodedOf(PCCERT_CONTEXT c) { return Der(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded); }

// Every certificate of the store in enumeration order, as DER; the enumeration must end with
// CRYPT_E_NOT_FOUND.
inline std::vector<Der> CertsIn(HCERTSTORE store, std::source_location where = std::source_location::current()) {
    // Passing the previous context back to the enumeration frees it. The loop stops on null, and
    // only CRYPT_E_NOT_FOUND counts as a proper end.
    CallerTrace trace(where);
    std::vector<Der> out;
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(store, c))) out.push_back(EncodedOf(c));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    return out;
}

// Opens the system store with the given name, current user unless other flags are given.
inline HCERTSTORE OpenSystem(const char* name, DWORD flags = CERT_SYSTEM_STORE_CURRENT_USER) {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, flags, name);
}

// Closes a store when the scope ends.
class Store {
public:
    // Owns the handle. Copying is deleted so the store is closed once, and a null handle is never
    // closed.
    explicit Store(HCERTSTORE s) : store_(s) {}
    ~Store() {
        if (store_) CertCloseStore(store_, 0);
    }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    HCERTSTORE get() const { return store_; }
    explicit operator bool() const { return store_ != nullptr; }

private:
    HCERTSTORE store_;
};

}  // namespace ulko::test
