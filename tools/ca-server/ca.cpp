// The emulator's GOST root and the certificates it issues.
#include "ca.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>

#include "files.h"

namespace caemu {
namespace {

constexpr long kRootYears = 15;
constexpr long kUserDays = 365;

std::string OpensslError(const char* what) {
    char buf[256] = {0};
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    ERR_clear_error();
    return std::string(what) + ": " + buf;
}

bool AddConfExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    bool ok = ext && X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    return ok;
}

bool AddNameEntry(X509_NAME* name, const char* field, const char* utf8) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(utf8), -1,
                                      -1, 0) == 1;
}

// The request's SubjectPublicKeyInfo copied as it came: re-encoding a GOST key may change its parameters.
bool CopyPublicKey(X509_REQ* req, X509* cert) {
    ASN1_OBJECT* alg = nullptr;
    const unsigned char* bits = nullptr;
    int bitsLen = 0;
    X509_ALGOR* algor = nullptr;
    if (!X509_PUBKEY_get0_param(&alg, &bits, &bitsLen, &algor, X509_REQ_get_X509_PUBKEY(req))) return false;
    int ptype = V_ASN1_UNDEF;
    const void* pval = nullptr;
    X509_ALGOR_get0(nullptr, &ptype, &pval, algor);
    void* params = nullptr;
    if (ptype == V_ASN1_SEQUENCE) params = ASN1_STRING_dup(static_cast<const ASN1_STRING*>(pval));
    else if (ptype == V_ASN1_OBJECT) params = OBJ_dup(static_cast<const ASN1_OBJECT*>(pval));
    else if (ptype != V_ASN1_UNDEF && ptype != V_ASN1_NULL) return false;
    auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(bits, bitsLen));
    if (!copy || !X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(cert), OBJ_dup(alg), ptype, params, copy, bitsLen)) {
        OPENSSL_free(copy);
        return false;
    }
    return true;
}

// Only the extensions the enrolment client asks for are taken over; anything else in a request (a CA flag,
// other names) is the CA's to decide and is dropped.
bool CopyRequestedExtensions(X509_REQ* req, X509* cert) {
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
    bool ok = true;
    for (int i = 0; ok && i < sk_X509_EXTENSION_num(exts); ++i) {
        X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, i);
        int nid = OBJ_obj2nid(X509_EXTENSION_get_object(ext));
        if (nid == NID_key_usage || nid == NID_ext_key_usage || nid == NID_SMIMECapabilities)
            ok = X509_add_ext(cert, ext, -1) == 1;
    }
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    return ok;
}

void DropParameters(const X509_ALGOR* alg) {
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    X509_ALGOR_set0(const_cast<X509_ALGOR*>(alg), OBJ_nid2obj(OBJ_obj2nid(obj)), V_ASN1_UNDEF, nullptr);
}

}  // namespace

bool SetRandomSerial(X509* cert) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
    bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7f) | 0x40);  // positive, always 16 bytes long
    BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
    bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    return ok;
}

// GOST signature algorithm identifiers carry no parameters; OpenSSL writes NULL, so the certificate is
// signed once by OpenSSL to fill every field, then its algorithms are cleared and it is signed again.
bool Authority::Sign(X509* cert, std::string* err) {
    const EVP_MD* md = GostDigestFor(key_.get());
    if (!md || X509_sign(cert, key_.get(), md) <= 0) return *err = OpensslError("X509_sign"), false;
    const ASN1_BIT_STRING* sig = nullptr;
    const X509_ALGOR* outer = nullptr;
    X509_get0_signature(&sig, &outer, cert);
    DropParameters(outer);
    DropParameters(X509_get0_tbs_sigalg(cert));
    unsigned char* tbs = nullptr;
    int tbsLen = i2d_re_X509_tbs(cert, &tbs);
    std::unique_ptr<EVP_MD_CTX, OsslFree> ctx(EVP_MD_CTX_new());
    std::size_t sigLen = 0;
    bool ok = tbsLen > 0 && ctx && EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key_.get()) == 1 &&
              EVP_DigestSign(ctx.get(), nullptr, &sigLen, tbs, tbsLen) == 1;
    std::string value(sigLen, '\0');
    auto* out = reinterpret_cast<unsigned char*>(value.data());
    ok = ok && EVP_DigestSign(ctx.get(), out, &sigLen, tbs, tbsLen) == 1;
    OPENSSL_free(tbs);
    auto* bits = const_cast<ASN1_BIT_STRING*>(sig);
    ok = ok && ASN1_BIT_STRING_set(bits, out, static_cast<int>(sigLen)) == 1;
    if (!ok) return *err = OpensslError("sign"), false;
    bits->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
    bits->flags |= ASN1_STRING_FLAG_BITS_LEFT;
    return true;
}

std::unique_ptr<Authority> Authority::Open(const std::string& dir, std::string* err) {
    if (!LoadGostEngine(err)) return nullptr;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || ::chmod(dir.c_str(), 0700) != 0) {
        *err = "cannot make the CA folder " + dir;
        return nullptr;
    }
    std::unique_ptr<Authority> ca(new Authority);
    ca->dir_ = dir;
    FolderLock lock(dir);
    bool haveKey = std::filesystem::exists(dir + "/root.key");
    bool haveCert = std::filesystem::exists(dir + "/root.cer");
    bool ok = (haveKey || haveCert) ? ca->Load(err) : ca->Create(err);
    return ok ? std::move(ca) : nullptr;
}

bool Authority::Load(std::string* err) {
    auto pem = ReadWholeFile(dir_ + "/root.key");
    auto der = ReadWholeFile(dir_ + "/root.cer");
    if (!pem || !der) return *err = "the CA folder " + dir_ + " holds only half a root", false;
    std::unique_ptr<BIO, OsslFree> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
    key_.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    root_.reset(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
    if (!key_ || !root_ || X509_check_private_key(root_.get(), key_.get()) != 1)
        return *err = OpensslError(("the CA root in " + dir_ + " is damaged").c_str()), false;
    rootDer_ = *der;
    return true;
}

bool Authority::Create(std::string* err) {
    key_ = NewGostKey(NID_id_GostR3410_2012_256, "A");
    root_.reset(X509_new());
    if (!key_ || !root_) return *err = OpensslError("root key"), false;
    X509* c = root_.get();
    X509_NAME* name = X509_get_subject_name(c);
    bool ok = X509_set_version(c, 2) && SetRandomSerial(c) && AddNameEntry(name, "C", "RU") &&
              AddNameEntry(name, "O", "Эмулятор УЦ") && AddNameEntry(name, "CN", "Тестовый корневой УЦ (ГОСТ 2012)") &&
              X509_set_issuer_name(c, name) && X509_gmtime_adj(X509_getm_notBefore(c), -3600) &&
              X509_gmtime_adj(X509_getm_notAfter(c), kRootYears * 365 * 24 * 3600) && X509_set_pubkey(c, key_.get()) &&
              AddConfExt(c, c, NID_basic_constraints, "critical,CA:TRUE") &&
              AddConfExt(c, c, NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign") &&
              AddConfExt(c, c, NID_subject_key_identifier, "hash");
    if (!ok || !Sign(c, err)) return *err = err->empty() ? OpensslError("root") : *err, false;
    rootDer_ = CertDer(c);
    std::unique_ptr<BIO, OsslFree> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    std::unique_ptr<BIO, OsslFree> pemCert(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(pemCert.get(), c);
    char* certPem = nullptr;
    long certPemLen = BIO_get_mem_data(pemCert.get(), &certPem);
    // The key first, so a folder that has a certificate always has its key.
    ok = n > 0 && WriteFileAtomic(dir_ + "/root.key", std::string(data, n), 0600) &&
         WriteFileAtomic(dir_ + "/root.cer", rootDer_) &&
         WriteFileAtomic(dir_ + "/root.pem", std::string(certPem, certPemLen));
    OPENSSL_cleanse(data, n);
    if (!ok) return *err = "cannot write the CA root into " + dir_, false;
    return true;
}

std::string Authority::Issue(X509_REQ* req, std::string* err) {
    Cert cert(X509_new());
    X509* c = cert.get();
    bool ok = c && X509_set_version(c, 2) && SetRandomSerial(c) &&
              X509_set_issuer_name(c, X509_get_subject_name(root_.get())) &&
              X509_set_subject_name(c, X509_REQ_get_subject_name(req)) &&
              X509_gmtime_adj(X509_getm_notBefore(c), -60) &&
              X509_gmtime_adj(X509_getm_notAfter(c), kUserDays * 24 * 3600) && CopyPublicKey(req, c) &&
              CopyRequestedExtensions(req, c) && AddConfExt(c, root_.get(), NID_subject_key_identifier, "hash") &&
              AddConfExt(c, root_.get(), NID_authority_key_identifier, "keyid:always");
    if (!ok) return *err = OpensslError("certificate"), std::string();
    {
        std::lock_guard g(lock_);
        if (!Sign(c, err)) return {};
    }
    return CertDer(c);
}

}  // namespace caemu
