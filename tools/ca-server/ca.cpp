// The emulator's GOST chain (a root and the issuing CA it signed) and the certificates it issues.
#include "ca.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "files.h"

namespace caemu {
namespace {

// Used as a count of 365-day years by SetValidity, so 15 gives 15 × 365 = 5475 days and leap days
// are not counted.
constexpr long kRootYears = 15;
constexpr long kIssuingYears = 10;
// Becomes the default end-entity notAfter offset in IssueFrom: 365 × 24 × 3600 = 31,536,000
// seconds from now.
constexpr long kUserDays = 365;
constexpr const char* kOrganisation = "АО \"КАВРА\"";
// Both paths are appended to listBase_ after a slash. The root's list is named in the issuing CA's
// certificate, and the issuing CA's list is named in the certificates it issues.
constexpr const char* kRootList = "crl/root.crl";
constexpr const char* kIssuingList = "crl/ca1.crl";

// Appends one UTF-8 entry at the end of the name (location -1, set 0); the length -1 makes OpenSSL
// take the string up to its terminating NUL.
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
    // The algorithm, key bits and AlgorithmIdentifier are borrowed from the request, not owned, so
    // each part handed to the certificate below is duplicated first.
    if (!X509_PUBKEY_get0_param(&alg, &bits, &bitsLen, &algor, X509_REQ_get_X509_PUBKEY(req))) return false;
    int ptype = V_ASN1_UNDEF;
    const void* pval = nullptr;
    // The parameter type decides how the parameters are duplicated. A sequence or an OID is
    // copied, absent or NULL parameters need nothing, and any other type makes the copy fail.
    X509_ALGOR_get0(nullptr, &ptype, &pval, algor);
    void* params = nullptr;
    if (ptype == V_ASN1_SEQUENCE) params = ASN1_STRING_dup(static_cast<const ASN1_STRING*>(pval));
    else if (ptype == V_ASN1_OBJECT) params = OBJ_dup(static_cast<const ASN1_OBJECT*>(pval));
    else if (ptype != V_ASN1_UNDEF && ptype != V_ASN1_NULL) return false;
    // X509_PUBKEY_set0_param takes ownership of what it is given, so the request's bits are copied
    // rather than shared.
    auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(bits, bitsLen));
    // On failure only the bit copy is released here.
    if (!copy || !X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(cert), OBJ_dup(alg), ptype, params, copy, bitsLen)) {
        OPENSSL_free(copy);
        return false;
    }
    return true;
}

// Only the extensions the enrolment client asks for are taken over; anything else in a request (a CA flag,
// other names) is the CA's to decide and is dropped.
bool CopyRequestedExtensions(X509_REQ* req, X509* cert) {
    // The request's extensions come back as a new stack that this function frees at the end. A
    // null stack has a count of -1, so a request without extensions adds nothing and still
    // succeeds.
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
    bool ok = true;
    // The loop stops at the first extension that cannot be added, and the function then reports
    // failure.
    for (int i = 0; ok && i < sk_X509_EXTENSION_num(exts); ++i) {
        X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, i);
        int nid = OBJ_obj2nid(X509_EXTENSION_get_object(ext));
        if (nid == NID_key_usage || nid == NID_ext_key_usage || nid == NID_SMIMECapabilities)
            ok = X509_add_ext(cert, ext, -1) == 1;
    }
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    return ok;
}

// Rewrites the identifier with its own OID and V_ASN1_UNDEF, so the parameters field is left out
// of the encoding instead of written as NULL. The const_cast is needed because the getters only
// hand out const pointers.
void DropParameters(const X509_ALGOR* alg) {
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    X509_ALGOR_set0(const_cast<X509_ALGOR*>(alg), OBJ_nid2obj(OBJ_obj2nid(obj)), V_ASN1_UNDEF, nullptr);
}

// The URLs of a certificate's distribution points, in order.
std::vector<std::string> ListPoints(X509* cert) {
    std::vector<std::string> out;
    // A certificate without the extension decodes to null; its count of -1 skips the loop and
    // gives an empty vector.
    auto* points = static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr));
    for (int i = 0; i < sk_DIST_POINT_num(points); ++i) {
        DIST_POINT* dp = sk_DIST_POINT_value(points, i);
        // Only type 0 (fullName) points are read; points given as relative names or without a name
        // are skipped.
        if (!dp->distpoint || dp->distpoint->type != 0) continue;
        GENERAL_NAMES* names = dp->distpoint->name.fullname;
        for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
            GENERAL_NAME* n = sk_GENERAL_NAME_value(names, j);
            // Only URI names are kept, copied with their stored length rather than up to a NUL.
            if (n->type == GEN_URI)
                out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.uniformResourceIdentifier)),
                                 ASN1_STRING_length(n->d.uniformResourceIdentifier));
        }
    }
    CRL_DIST_POINTS_free(points);
    return out;
}

// One distribution point per URL, each a full name of one URI.
bool AddListPoints(X509* cert, const std::vector<std::string>& urls) {
    // An empty list adds no extension at all, and that counts as success.
    if (urls.empty()) return true;
    CRL_DIST_POINTS* points = sk_DIST_POINT_new_null();
    bool ok = points != nullptr;
    for (const std::string& url : urls) {
        DIST_POINT* dp = DIST_POINT_new();
        GENERAL_NAME* name = GENERAL_NAME_new();
        ASN1_IA5STRING* text = ASN1_IA5STRING_new();
        // Once one step fails, ok stays false for the rest of the loop: later URLs still allocate
        // and free their objects but add nothing.
        ok = ok && dp && name && text && ASN1_STRING_set(text, url.data(), static_cast<int>(url.size())) == 1 &&
             (dp->distpoint = DIST_POINT_NAME_new()) != nullptr &&
             (dp->distpoint->name.fullname = GENERAL_NAMES_new()) != nullptr;
        if (ok) {
            dp->distpoint->type = 0;
            // set0 hands the string to the name, so text is nulled to keep the frees below from
            // releasing it twice.
            GENERAL_NAME_set0_value(name, GEN_URI, text);
            text = nullptr;
            // A successful push moves ownership of the name into the point, and then of the point
            // into the list, which is why each pointer is nulled after its push.
            ok = sk_GENERAL_NAME_push(dp->distpoint->name.fullname, name) > 0;
            if (ok) name = nullptr;
        }
        if (ok) ok = sk_DIST_POINT_push(points, dp) > 0;
        if (ok) dp = nullptr;
        // Whatever was not handed over is freed here; OpenSSL's free functions do nothing on null.
        ASN1_IA5STRING_free(text);
        GENERAL_NAME_free(name);
        DIST_POINT_free(dp);
    }
    // add1 encodes its own copy, so the list is freed afterwards. X509V3_ADD_DEFAULT makes this
    // fail if the certificate already has distribution points. The extension is non-critical.
    ok = ok && X509_add1_ext_i2d(cert, NID_crl_distribution_points, points, 0, X509V3_ADD_DEFAULT) == 1;
    CRL_DIST_POINTS_free(points);
    return ok;
}

// The private key's usage period (2.5.29.16), both ends as GeneralizedTime.
bool AddKeyUsagePeriod(X509* cert, const ASN1_TIME* from, const ASN1_TIME* to) {
    PKEY_USAGE_PERIOD* period = PKEY_USAGE_PERIOD_new();
    // Both ends are converted to GeneralizedTime whatever form they came in, and the extension is
    // added non-critical. Any failed step leaves ok false, and the period is freed either way.
    bool ok = period && (period->notBefore = ASN1_TIME_to_generalizedtime(from, nullptr)) != nullptr &&
              (period->notAfter = ASN1_TIME_to_generalizedtime(to, nullptr)) != nullptr &&
              X509_add1_ext_i2d(cert, NID_private_key_usage_period, period, 0, X509V3_ADD_DEFAULT) == 1;
    PKEY_USAGE_PERIOD_free(period);
    return ok;
}

// An empty text means an offset in seconds from now. For example, -60 gives one minute ago and
// 31,536,000 gives 365 days ahead. Any other text goes through SetTimeText.
bool SetTime(ASN1_TIME* t, const std::string& text, long defaultOffset) {
    return text.empty() ? X509_gmtime_adj(t, defaultOffset) != nullptr : SetTimeText(t, text);
}

// From notBefore (a time text; empty: an hour ago) for the given years.
bool SetValidity(X509* c, const std::string& notBefore, long years) {
    // With no start given, notBefore is an hour ago and notAfter is now plus years × 365 days in
    // seconds. For 15 years that is 473,040,000 seconds, so the span is one hour longer than the
    // years.
    if (notBefore.empty())
        return X509_gmtime_adj(X509_getm_notBefore(c), -3600) &&
               X509_gmtime_adj(X509_getm_notAfter(c), years * 365 * 24 * 3600);
    // A given start is written first, then read back as UTC fields and turned into a time_t with
    // timegm. notAfter is that start plus years × 365 days, so relative texts such as "-60" work
    // here too.
    std::tm tm{};
    if (!SetTimeText(X509_getm_notBefore(c), notBefore) || ASN1_TIME_to_tm(X509_get0_notBefore(c), &tm) != 1)
        return false;
    std::time_t from = timegm(&tm);
    return X509_time_adj_ex(X509_getm_notAfter(c), static_cast<int>(years * 365), 0, &from) != nullptr;
}

// Only the first CN entry counts. A name without one, or a failed UTF-8 conversion, gives an empty
// string.
std::string CnOf(X509* cert) {
    X509_NAME* name = X509_get_subject_name(cert);
    int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (i < 0) return {};
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
    std::string out = n > 0 ? std::string(reinterpret_cast<char*>(utf8), n) : std::string();
    OPENSSL_free(utf8);
    return out;
}

// Moves the older emulator's one-level root aside, where a person may still find it.
bool RetireRoot(const std::string& dir, std::string* err) {
    std::error_code ec;
    // The first free name is picked: retired-root, then retired-root-2, retired-root-3 and so on,
    // so an earlier retired root is never overwritten.
    std::string aside = dir + "/retired-root";
    for (int i = 2; std::filesystem::exists(aside); ++i) aside = dir + "/retired-root-" + std::to_string(i);
    std::filesystem::create_directory(aside, ec);
    // Each file is moved only if present. Once ec holds an error, no further files are moved, and
    // the error is reported below.
    for (const char* name : {"root.key", "root.cer", "root.pem"}) {
        if (!ec && std::filesystem::exists(dir + "/" + name))
            std::filesystem::rename(dir + "/" + name, aside + "/" + name, ec);
    }
    if (ec) return *err = "cannot move the former root of " + dir + " aside", false;
    return true;
}

}  // namespace

// With no issuer in the facts the certificate is a self-signed root: its issuer name is its own
// subject, and the extension context uses the certificate itself as issuer. An issued CA gets
// pathlen:0 and an authority key identifier, which needs the issuer's subject key identifier. The
// public key is set before the extensions because the "hash" identifier is computed from it. The
// chain stops at the first failure and leaves c partly filled. Nothing here signs the certificate.
bool MakeCaCertificate(X509* c, EVP_PKEY* key, const CaCertificateFacts& wanted) {
    X509* issuer = wanted.issuer ? wanted.issuer : c;
    X509_NAME* name = X509_get_subject_name(c);
    return X509_set_version(c, 2) && SetRandomSerial(c) && AddNameEntry(name, "C", "RU") &&
           AddNameEntry(name, "O", kOrganisation) && AddNameEntry(name, "CN", wanted.cn) &&
           X509_set_issuer_name(c, X509_get_subject_name(issuer)) &&
           SetValidity(c, wanted.notBefore, wanted.years) &&
           X509_set_pubkey(c, key) &&
           AddConfExt(c, issuer, NID_basic_constraints,
                      wanted.issuer ? "critical,CA:TRUE,pathlen:0" : "critical,CA:TRUE") &&
           AddConfExt(c, issuer, NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign") &&
           AddConfExt(c, issuer, NID_subject_key_identifier, "hash") &&
           (!wanted.issuer || AddConfExt(c, issuer, NID_authority_key_identifier, "keyid:always")) &&
           (wanted.eku.empty() || AddConfExt(c, issuer, NID_ext_key_usage, wanted.eku.c_str()));
}

bool AddConfExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    // Without a config database, extension values cannot refer to config sections, so only inline
    // values such as "hash" or "keyid:always" work.
    X509V3_set_ctx_nodb(&ctx);
    // Issuer and subject are both given so that key identifiers can be computed: "hash" from the
    // subject's key, "keyid:always" from the issuer's identifier.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext stores a duplicate, so the built extension is always freed here. A value that
    // fails to parse gives null and false.
    bool ok = ext && X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    return ok;
}

long long NotAfterOf(X509* cert) {
    std::tm tm{};
    // Seconds since the epoch in UTC, or 0 if notAfter cannot be read.
    return ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) == 1 ? static_cast<long long>(timegm(&tm)) : 0;
}

// The serial's magnitude as big-endian bytes with no leading zeros and no sign. These bytes are
// the keys of signed_ and what StateOf and Revoke compare. A zero serial, or one that cannot be
// read, gives an empty string.
std::string SerialBytes(X509* cert) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    std::string out(bn ? BN_num_bytes(bn) : 0, '\0');
    if (bn) BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(bn);
    return out;
}

std::string OpensslError(const char* what) {
    char buf[256] = {0};
    // Only the earliest queued error is described; the rest of the queue is cleared so it does not
    // show up in the next message.
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    ERR_clear_error();
    return std::string(what) + ": " + buf;
}

bool SetTimeText(ASN1_TIME* t, const std::string& text) {
    // A text that starts with a sign is an offset in seconds from now, such as "+3600" or "-60".
    // The checks reject a lone sign (end right after it) and any trailing characters (end not at
    // the NUL).
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        char* end = nullptr;
        long offset = std::strtol(text.c_str(), &end, 10);
        return end && *end == '\0' && end != text.c_str() + 1 && X509_gmtime_adj(t, offset) != nullptr;
    }
    // Any other text must be an X509 time string that OpenSSL accepts; an empty text fails.
    return !text.empty() && ASN1_TIME_set_string_X509(t, text.c_str()) == 1;
}

bool SetRandomSerial(X509* cert) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
    // Clearing bit 7 and setting bit 6 leaves 6 random bits in the first byte and 120 in the rest,
    // so the serial has 126 random bits.
    bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7f) | 0x40);  // positive, always 16 bytes long
    BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
    bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    return ok;
}

// GOST signature algorithm identifiers carry no parameters; OpenSSL writes NULL, so the certificate is
// signed once by OpenSSL to fill every field, then its algorithms are cleared and it is signed again.
bool SignCertificate(X509* cert, EVP_PKEY* key, std::string* err) {
    const EVP_MD* md = GostDigestFor(key);
    // This first signature fills both algorithm fields and the signature value. Its own bytes are
    // replaced below.
    if (!md || X509_sign(cert, key, md) <= 0) return *err = OpensslError("X509_sign"), false;
    const ASN1_BIT_STRING* sig = nullptr;
    const X509_ALGOR* outer = nullptr;
    X509_get0_signature(&sig, &outer, cert);
    // The outer signatureAlgorithm and the one inside the signed part must match, so both lose
    // their parameters.
    DropParameters(outer);
    DropParameters(X509_get0_tbs_sigalg(cert));
    unsigned char* tbs = nullptr;
    // i2d_re_X509_tbs encodes the fields again instead of reusing a cached encoding, so the
    // cleared parameters are part of the bytes that get signed.
    int tbsLen = i2d_re_X509_tbs(cert, &tbs);
    std::unique_ptr<EVP_MD_CTX, OsslFree> ctx(EVP_MD_CTX_new());
    std::size_t sigLen = 0;
    // The first EVP_DigestSign call with no output buffer only reports the signature length used
    // to size value.
    bool ok = tbsLen > 0 && ctx && EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
              EVP_DigestSign(ctx.get(), nullptr, &sigLen, tbs, tbsLen) == 1;
    std::string value(sigLen, '\0');
    auto* out = reinterpret_cast<unsigned char*>(value.data());
    ok = ok && EVP_DigestSign(ctx.get(), out, &sigLen, tbs, tbsLen) == 1;
    OPENSSL_free(tbs);
    // The signature bit string belongs to the certificate and is overwritten in place.
    auto* bits = const_cast<ASN1_BIT_STRING*>(sig);
    ok = ok && ASN1_BIT_STRING_set(bits, out, static_cast<int>(sigLen)) == 1;
    if (!ok) return *err = OpensslError("sign"), false;
    // With BITS_LEFT set and zero unused bits, OpenSSL writes the bit string at its full length
    // instead of trimming trailing zero bytes and working out unused bits, which would change the
    // signature.
    bits->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
    bits->flags |= ASN1_STRING_FLAG_BITS_LEFT;
    return true;
}

bool Authority::Sign(X509* cert, std::string* err) {
    // The extension is added and the certificate signed with the issuing key, and the serial is
    // recorded in signed_ with its notAfter, so StateOf reports it as Good. All of this happens
    // under lock_.
    std::lock_guard g(lock_);
    // The emulator's own services' certificates name the responder too, so that they can be checked.
    if (!listBase_.empty() && X509_get_ext_by_NID(cert, NID_info_access, -1) < 0 &&
        !AddConfExt(cert, Issuing(), NID_info_access, ("OCSP;URI:" + listBase_ + "/" + kOcspPage).c_str()))
        return *err = OpensslError("authority information access"), false;
    if (!SignCertificate(cert, issuing_.key.get(), err)) return false;
    signed_[SerialBytes(cert)] = NotAfterOf(cert);
    return true;
}

bool Authority::AddIssuingListPoint(X509* cert) {
    // With no base known nothing is added, and that counts as success.
    return listBase_.empty() || AddListPoints(cert, {listBase_ + "/" + kIssuingList});
}

std::unique_ptr<Authority> Authority::Open(const std::string& dir, std::string* err) {
    // The GOST engine is loaded before any GOST key is read or made.
    if (!LoadGostEngine(err)) return nullptr;
    std::error_code ec;
    // The lists subfolder is created along with the folder, and the folder is made owner-only
    // (0700) because it holds private keys.
    std::filesystem::create_directories(dir + "/lists", ec);
    if (ec || ::chmod(dir.c_str(), 0700) != 0) {
        *err = "cannot make the CA folder " + dir;
        return nullptr;
    }
    std::unique_ptr<Authority> ca(new Authority);
    ca->dir_ = dir;
    // The folder lock is held until Open returns, covering every load, create and list step below.
    FolderLock lock(dir);
    auto exists = [&](const char* name) { return std::filesystem::exists(dir + "/" + name); };
    // Either file counts as present; Load then reports a folder that holds only one of the two.
    bool haveRoot = exists("root.key") || exists("root.cer");
    bool haveIssuing = exists("issuing.key") || exists("issuing.cer");
    bool ok = true;
    if (haveRoot) {
        ok = ca->Load("root", &ca->root_, err);
        // A root without an issuing CA is the older one-level CA unless it bears the chain's name.
        if (ok && !haveIssuing && CnOf(ca->Root()) != kRootCn) ok = RetireRoot(dir, err) && ca->CreateRoot(err);
    } else if (haveIssuing) {
        *err = "the CA folder " + dir + " holds an issuing CA without its root";
        ok = false;
    } else {
        ok = ca->CreateRoot(err);
    }
    // A stored issuing CA must match the root both by name and key identifiers (X509_check_issued)
    // and by signature under the root's key. When it is absent, or the root has just been created,
    // a new issuing CA is made.
    if (ok && haveIssuing) {
        ok = ca->Load("issuing", &ca->issuing_, err);
        if (ok && (X509_check_issued(ca->Root(), ca->Issuing()) != X509_V_OK ||
                   X509_verify(ca->Issuing(), ca->root_.key.get()) != 1))
            ok = (*err = "the issuing CA in " + dir + " is not signed by its root", false);
    } else if (ok) {
        ok = ca->CreateIssuing(err);
    }
    // The lists are opened last because publishing a missing one needs both CAs' keys and
    // certificates.
    ok = ok && ca->OpenLists(err);
    return ok ? std::move(ca) : nullptr;
}

bool Authority::Load(const std::string& name, Party* p, std::string* err) {
    // The key is read as PEM and the certificate as DER; if either file is missing, the error
    // names the half that is there.
    auto pem = ReadWholeFile(dir_ + "/" + name + ".key");
    auto der = ReadWholeFile(dir_ + "/" + name + ".cer");
    if (!pem || !der) return *err = "the CA folder " + dir_ + " holds only half of " + name, false;
    std::unique_ptr<BIO, OsslFree> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
    // No password callback is passed, so the key is expected unencrypted.
    p->key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    const auto* d = reinterpret_cast<const unsigned char*>(der->data());
    p->cert.reset(d2i_X509(nullptr, &d, static_cast<long>(der->size())));
    // Both must decode, and the key must belong to the certificate, before the party is used.
    if (!p->key || !p->cert || X509_check_private_key(p->cert.get(), p->key.get()) != 1)
        return *err = OpensslError(("the CA's " + name + " in " + dir_ + " is damaged").c_str()), false;
    // der keeps the file's own bytes instead of a fresh encoding.
    p->der = *der;
    return true;
}

// The key first, so a folder that has a certificate always has its key.
bool Authority::Save(const std::string& name, Party* p, std::string* err) {
    p->der = CertDer(p->cert.get());
    std::unique_ptr<BIO, OsslFree> bio(BIO_new(BIO_s_mem()));
    // The key is written unencrypted, so the file's 0600 mode and the folder's 0700 are what keep
    // it private.
    PEM_write_bio_PrivateKey(bio.get(), p->key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    std::unique_ptr<BIO, OsslFree> pemCert(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(pemCert.get(), p->cert.get());
    char* certPem = nullptr;
    long certPemLen = BIO_get_mem_data(pemCert.get(), &certPem);
    std::string base = dir_ + "/" + name;
    // Files are written key first, then .cer, then .pem, and writing stops at the first failure.
    // An empty key PEM or DER encoding counts as a failure.
    bool ok = n > 0 && !p->der.empty() && WriteFileAtomic(base + ".key", std::string(data, n), 0600) &&
              WriteFileAtomic(base + ".cer", p->der) && WriteFileAtomic(base + ".pem", std::string(certPem, certPemLen));
    // The PEM key in the memory buffer is wiped before the BIO releases it.
    OPENSSL_cleanse(data, n);
    if (!ok) return *err = "cannot write the CA's " + name + " into " + dir_, false;
    return true;
}

bool Authority::CreateRoot(std::string* err) {
    // A 256-bit GOST 2012 key with parameter set "A" replaces any root key held before.
    root_.key = NewGostKey(NID_id_GostR3410_2012_256, "A");
    root_.cert.reset(X509_new());
    if (!root_.key || !root_.cert) return *err = OpensslError("root key"), false;
    // No issuer, so self-signed, with the start an hour ago, kRootYears of validity and no
    // extended key usage.
    if (!MakeCaCertificate(root_.cert.get(), root_.key.get(), {kRootCn, nullptr, "", kRootYears, ""}))
        return *err = OpensslError("root"), false;
    // The root signs itself with its own key and is then saved as root.key, root.cer and root.pem.
    return SignCertificate(root_.cert.get(), root_.key.get(), err) && Save("root", &root_, err);
}

bool Authority::CreateIssuing(std::string* err) {
    // The new key replaces issuing_.key before its certificate exists; SignIssuingCertificate then
    // certifies it.
    issuing_.key = NewGostKey(NID_id_GostR3410_2012_256, "A");
    if (!issuing_.key) return *err = OpensslError("issuing CA key"), false;
    return SignIssuingCertificate(err);
}

// A new certificate of the issuing CA's key from the root, naming the root's list at the current address.
bool Authority::SignIssuingCertificate(std::string* err) {
    // The certificate is built in a local object, so issuing_.cert changes only once signing has
    // succeeded.
    Cert cert(X509_new());
    X509* c = cert.get();
    bool ok = c && MakeCaCertificate(c, issuing_.key.get(), {kIssuingCn, Root(), "", kIssuingYears, ""}) &&
              (listBase_.empty() || AddListPoints(c, {listBase_ + "/" + kRootList}));
    if (!ok) return *err = OpensslError("issuing CA"), false;
    // Re-certifying keeps the issuing CA's key, so certificates it issued earlier still verify and
    // keep matching its key identifier.
    if (!SignCertificate(c, root_.key.get(), err)) return false;
    issuing_.cert = std::move(cert);
    return Save("issuing", &issuing_, err);
}

// Builds a separate root and issuing pair held only in memory: it is not saved, not recorded in
// signed_, and has no lists.
int Authority::MakeGeneration(const std::string& notBefore, const std::string& eku, std::string* err) {
    // By default a minute old: newer than the CA's own chain, which starts an hour before the emulator did.
    std::string from = notBefore.empty() ? "-60" : notBefore;
    auto g = std::make_unique<Generation>();
    g->rootKey = NewGostKey(NID_id_GostR3410_2012_256, "A");
    g->issuingKey = NewGostKey(NID_id_GostR3410_2012_256, "A");
    g->root.reset(X509_new());
    g->issuing.reset(X509_new());
    // Both certificates share the same start and extended key usage; the generation's issuing CA
    // is named as issued by the generation's root.
    bool ok = g->rootKey && g->issuingKey && g->root && g->issuing &&
              MakeCaCertificate(g->root.get(), g->rootKey.get(), {kRootCn, nullptr, from, kRootYears, eku}) &&
              MakeCaCertificate(g->issuing.get(), g->issuingKey.get(),
                                {kIssuingCn, g->root.get(), from, kIssuingYears, eku});
    if (!ok) return *err = OpensslError("generation"), 0;
    // The generation's issuing certificate is signed with the generation's root key, not the
    // persistent root.
    if (!SignCertificate(g->root.get(), g->rootKey.get(), err) ||
        !SignCertificate(g->issuing.get(), g->rootKey.get(), err))
        return 0;
    // Only the append is done under lock_. Generation numbers start at 1, each being the vector's
    // size after the push, and 0 means failure.
    std::lock_guard lock(lock_);
    generations_.push_back(std::move(g));
    return static_cast<int>(generations_.size());
}

const Authority::Generation* Authority::GenerationOf(int number) {
    std::lock_guard lock(lock_);
    // Numbers are 1-based and anything out of range gives null. The pointer stays valid because
    // the vector holds unique_ptrs, so growing it does not move a Generation.
    return number >= 1 && number <= static_cast<int>(generations_.size()) ? generations_[number - 1].get() : nullptr;
}

bool Authority::OpenLists(std::string* err) {
    for (ListOf which : {ListOf::Root, ListOf::Issuing}) {
        RevocationList& list = List(which);
        // The root's list lives under lists/root and the issuing CA's under lists/ca1.
        if (!list.Open(dir_ + "/lists/" + (which == ListOf::Root ? "root" : "ca1"), err)) return false;
        // A list that was never published is published now. The unlocked form is used because Open
        // already holds the folder lock.
        if (!list.Published() && !PublishUnlocked(which, err)) return false;
    }
    return true;
}

bool Authority::SetListBase(const std::string& base, std::string* err) {
    std::lock_guard g(lock_);
    listBase_ = base;
    // The issuing certificate is already right when its distribution points are exactly one, base
    // followed by "/crl/root.crl". Otherwise it is signed again with a new serial and validity.
    if (ListPoints(Issuing()) == std::vector<std::string>{base + "/" + kRootList}) return true;
    FolderLock folder(dir_);
    return SignIssuingCertificate(err);
}

std::string Authority::ChainPkcs7(bool rootLast) const {
    // An empty string means the structure could not be built.
    std::unique_ptr<PKCS7, OsslFree> p7(PKCS7_new());
    if (!p7 || PKCS7_set_type(p7.get(), NID_pkcs7_signed) != 1) return {};
    // Certificates only: the content is data with nothing in it.
    p7->d.sign->contents->type = OBJ_nid2obj(NID_pkcs7_data);
    // rootLast puts the issuing CA first; otherwise the root comes first.
    X509* first = rootLast ? Issuing() : Root();
    X509* second = rootLast ? Root() : Issuing();
    if (PKCS7_add_certificate(p7.get(), first) != 1 || PKCS7_add_certificate(p7.get(), second) != 1) return {};
    return DerOf(p7.get(), i2d_PKCS7);
}

std::string Authority::Issue(X509_REQ* req, const IssueOptions& options, std::string* err) {
    // Generation 0 stands for the persistent issuing CA.
    return IssueFrom(0, req, options, err);
}

std::string Authority::IssueFrom(int generation, X509_REQ* req, const IssueOptions& options, std::string* err) {
    // GenerationOf takes lock_ itself, so the lookup comes before the guard below.
    const Generation* from = generation ? GenerationOf(generation) : nullptr;
    if (generation && !from) return *err = "no generation " + std::to_string(generation), std::string();
    Cert cert(X509_new());
    X509* c = cert.get();
    std::lock_guard g(lock_);
    X509* issuer = from ? from->issuing.get() : Issuing();
    EVP_PKEY* issuerKey = from ? from->issuingKey.get() : issuing_.key.get();
    // A generation's certificates are for the stores' checks: no list or responder of theirs is served.
    std::string base = from ? std::string() : listBase_;
    // Points given by the caller replace the default, which is the issuing CA's list when a base
    // is known.
    std::vector<std::string> points = options.crlPoints;
    if (points.empty() && !base.empty()) points.push_back(base + "/" + kIssuingList);
    // The subject and key come from the request, and only the extensions copied by
    // CopyRequestedExtensions are taken from it. notBefore defaults to 60 seconds ago and notAfter
    // to 31,536,000 seconds from now.
    bool ok = c && X509_set_version(c, 2) && SetRandomSerial(c) &&
              X509_set_issuer_name(c, X509_get_subject_name(issuer)) &&
              X509_set_subject_name(c, X509_REQ_get_subject_name(req)) &&
              SetTime(X509_getm_notBefore(c), options.notBefore, -60) &&
              SetTime(X509_getm_notAfter(c), options.notAfter, kUserDays * 24 * 3600) && CopyPublicKey(req, c) &&
              CopyRequestedExtensions(req, c) && AddConfExt(c, issuer, NID_subject_key_identifier, "hash") &&
              AddConfExt(c, issuer, NID_authority_key_identifier, "keyid:always") && AddListPoints(c, points) &&
              (base.empty() || AddConfExt(c, issuer, NID_info_access, ("OCSP;URI:" + base + "/" + kOcspPage).c_str()));
    // Each end of the key usage period defaults to the certificate's own notBefore or notAfter, or
    // else is a time text read by SetTimeText.
    if (ok && options.keyPeriod) {
        std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> from(ASN1_TIME_new(), ASN1_TIME_free);
        std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> to(ASN1_TIME_new(), ASN1_TIME_free);
        ok = from && to &&
             (options.keyNotBefore.empty() ? ASN1_STRING_copy(from.get(), X509_get0_notBefore(c)) == 1
                                           : SetTimeText(from.get(), options.keyNotBefore)) &&
             (options.keyNotAfter.empty() ? ASN1_STRING_copy(to.get(), X509_get0_notAfter(c)) == 1
                                          : SetTimeText(to.get(), options.keyNotAfter)) &&
             AddKeyUsagePeriod(c, from.get(), to.get());
    }
    if (!ok) return *err = OpensslError("certificate"), std::string();
    if (!SignCertificate(c, issuerKey, err)) return {};
    // Only certificates of the persistent CA are recorded, because StateOf answers for that chain
    // alone.
    if (!from) signed_[SerialBytes(c)] = NotAfterOf(c);
    return CertDer(c);
}

SerialState Authority::StateOf(ListOf issuer, const std::string& serial) {
    std::lock_guard g(lock_);
    SerialState out;
    // Revocation is checked first, so a revoked serial is reported as Revoked even when it is also
    // known.
    if (List(issuer).IsRevoked(serial, &out.revokedAt, &out.reason)) {
        out.state = SerialState::Revoked;
        return out;
    }
    bool known = false;
    // The root's list can only know the issuing CA's own serial; the issuing list looks serials up
    // in signed_.
    if (issuer == ListOf::Root) {
        known = serial == SerialBytes(Issuing());
        if (known) out.notAfter = NotAfterOf(Issuing());
    } else if (auto it = signed_.find(serial); it != signed_.end()) {
        known = true;
        out.notAfter = it->second;
    }
    out.state = known ? SerialState::Good : SerialState::Unknown;
    return out;
}

std::string Authority::Base() {
    std::lock_guard g(lock_);
    return listBase_;
}

bool Authority::Revoke(const std::string& serial, int reason, std::string* err) {
    std::lock_guard g(lock_);
    FolderLock folder(dir_);
    // The issuing CA's own serial goes to the root's list; any other serial goes to the issuing
    // CA's list.
    return List(serial == SerialBytes(Issuing()) ? ListOf::Root : ListOf::Issuing).Revoke(serial, reason, err);
}

bool Authority::Publish(ListOf which, std::string* err) {
    // lock_ is taken before the folder lock here, as in Revoke and SetListBase.
    std::lock_guard g(lock_);
    FolderLock folder(dir_);
    return PublishUnlocked(which, err);
}

bool Authority::PublishUnlocked(ListOf which, std::string* err) {
    // The root's list is signed by the root, and the issuing list by the issuing CA.
    Party& issuer = which == ListOf::Root ? root_ : issuing_;
    return List(which).Publish(issuer.cert.get(), issuer.key.get(), err);
}

std::string Authority::ListDer(ListOf which) {
    std::lock_guard g(lock_);
    return List(which).Der();
}

}  // namespace caemu
