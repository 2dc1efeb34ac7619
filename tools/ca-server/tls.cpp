// The HTTPS listener's certificates.
#include "tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <filesystem>

namespace caemu {
namespace {

PKey NewKey() { return PKey(EVP_EC_gen("P-256")); }  // quick to make, so a test waits little

Cert MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial, bool isCa) {
    Cert owner(X509_new());
    X509* cert = owner.get();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from an hour in the past for a year, so a client clock slightly behind still accepts
    // it.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("CA emulator"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509* ctxIssuer = issuer ? issuer : cert;
    if (isCa) {
        AddConfExt(cert, ctxIssuer, NID_basic_constraints, "critical,CA:TRUE");
        AddConfExt(cert, ctxIssuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddConfExt(cert, ctxIssuer, NID_basic_constraints, "CA:FALSE");
        AddConfExt(cert, ctxIssuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        AddConfExt(cert, ctxIssuer, NID_ext_key_usage, "serverAuth");
    }
    AddConfExt(cert, ctxIssuer, NID_subject_key_identifier, "hash");
    X509_sign(cert, issuerKey, EVP_sha256());
    return owner;
}

// A PEM file written whole under a temporary name, then renamed.
void WritePem(const std::string& path, X509* cert) {
    // Writing to a temporary name and renaming means a reader polling path never sees a
    // half-written file; if the temporary file cannot be opened, nothing changes on disk.
    std::string tmp = path + ".tmp";
    std::unique_ptr<BIO, OsslFree> file(BIO_new_file(tmp.c_str(), "wb"));
    if (!file) return;
    PEM_write_bio_X509(file.get(), cert);
    file.reset();
    std::filesystem::rename(tmp, path);
}

}  // namespace

// Fixed serials 1 and 2: the root signs itself and then the server certificate. Both PEM files are
// rewritten on each call.
TlsPki MakeTestTlsPki(const std::string& state) {
    TlsPki p;
    p.caKey = NewKey();
    p.ca = MakeCert(p.caKey.get(), "CA emulator test root", nullptr, p.caKey.get(), 1, true);
    p.key = NewKey();
    p.cert = MakeCert(p.key.get(), "127.0.0.1", p.ca.get(), p.caKey.get(), 2, false);
    WritePem(state + "/tls-ca.pem", p.ca.get());
    WritePem(state + "/tls-server.pem", p.cert.get());
    return p;
}

// The server certificate gets a random serial and is signed by the emulator's issuing CA; pki is
// filled and the files written only after signing succeeds. tls-ca.pem receives the CA's root, not
// the issuing certificate, since clients anchor trust at the root.
bool MakeGostTlsPki(const std::string& state, Authority& ca, TlsPki* pki, std::string* err) {
    PKey key = NewGostKey(NID_id_GostR3410_2012_256, "A");
    // The comma operator stores the message and yields false.
    if (!key) return *err = "no GOST server key", false;
    Cert owner(X509_new());
    X509* cert = owner.get();
    X509_set_version(cert, 2);
    SetRandomSerial(cert);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
    X509_set_pubkey(cert, key.get());
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(ca.Issuing()));
    AddConfExt(cert, ca.Issuing(), NID_basic_constraints, "CA:FALSE");
    AddConfExt(cert, ca.Issuing(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    AddConfExt(cert, ca.Issuing(), NID_key_usage, "critical,digitalSignature,keyEncipherment,keyAgreement");
    AddConfExt(cert, ca.Issuing(), NID_ext_key_usage, "serverAuth");
    AddConfExt(cert, ca.Issuing(), NID_authority_key_identifier, "keyid:always");
    if (!ca.AddIssuingListPoint(cert) || !ca.Sign(cert, err)) return false;
    pki->key = std::move(key);
    pki->cert = std::move(owner);
    WritePem(state + "/tls-server.pem", pki->cert.get());
    WritePem(state + "/tls-ca.pem", ca.Root());
    return true;
}

}  // namespace caemu
