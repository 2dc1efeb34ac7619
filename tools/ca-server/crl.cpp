// The emulator's revocation lists: revocations recorded one per line, lists signed like the CA's certificates.
#include "crl.h"

#include <openssl/bn.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <sstream>

#include "ca.h"
#include "files.h"

namespace caemu {
namespace {

// Lists published by Publish stay valid this many seconds after their thisUpdate: 7 × 24 × 3600 =
// 604800, one week.
constexpr long long kListLifetime = 7LL * 24 * 3600;

// Builds a DER tag-length-value with a one-byte tag. Lengths under 0x80 take one byte; longer ones
// take 0x80 plus the count of big-endian length bytes, then those bytes. For 300 content bytes the
// length is 82 01 2C.
std::string Tlv(unsigned char tag, const std::string& content) {
    std::string len;
    std::size_t n = content.size();
    if (n < 0x80) {
        len = std::string(1, static_cast<char>(n));
    } else {
        std::string bytes;
        for (; n; n >>= 8) bytes.insert(bytes.begin(), static_cast<char>(n & 0xff));
        len = std::string(1, static_cast<char>(0x80 | bytes.size())) + bytes;
    }
    return std::string(1, static_cast<char>(tag)) + len + content;
}

// The content of a DER SEQUENCE that spans all of der; false when it does not.
bool SequenceContent(const std::string& der, std::string* content) {
    if (der.size() < 2 || static_cast<unsigned char>(der[0]) != 0x30) return false;
    std::size_t pos = 2, len = static_cast<unsigned char>(der[1]);
    if (len & 0x80) {
        std::size_t count = len & 0x7f;
        // A long-form length of zero bytes, of more than four bytes, or one cut short by the end
        // of der is refused.
        if (count == 0 || count > 4 || der.size() < 2 + count) return false;
        len = 0;
        for (std::size_t i = 0; i < count; ++i) len = len << 8 | static_cast<unsigned char>(der[2 + i]);
        pos += count;
    }
    if (pos + len != der.size()) return false;
    *content = der.substr(pos);
    return true;
}

// ASN1_TIME_to_tm yields UTC fields and timegm turns them back without the local zone. A null or
// unreadable time gives 0.
long long ToUnix(const ASN1_TIME* t) {
    struct tm tm {};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
    return static_cast<long long>(timegm(&tm));
}

// The bytes are read as an unsigned big-endian number, so leading zero bytes change nothing: 00 01
// and 01 both give serial 1. Null when either conversion fails.
ASN1_INTEGER* IntegerOf(const std::string& bytes) {
    BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr);
    ASN1_INTEGER* out = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
    BN_free(bn);
    return out;
}

// The number and date made here are freed after the set calls. The entry r passes to the list
// through add0 only when every step succeeded; on any failure it is freed here instead.
bool AddRevoked(X509_CRL* crl, const std::string& serial, long long when, int reason) {
    X509_REVOKED* r = X509_REVOKED_new();
    ASN1_INTEGER* number = IntegerOf(serial);
    ASN1_TIME* date = ASN1_TIME_set(nullptr, static_cast<time_t>(when));
    bool ok = r && number && date && X509_REVOKED_set_serialNumber(r, number) == 1 &&
              X509_REVOKED_set_revocationDate(r, date) == 1;
    // "unspecified" is written by leaving the reason out.
    if (ok && reason > 0) {
        ASN1_ENUMERATED* code = ASN1_ENUMERATED_new();
        ok = code && ASN1_ENUMERATED_set(code, reason) == 1 &&
             X509_REVOKED_add1_ext_i2d(r, NID_crl_reason, code, 0, X509V3_ADD_DEFAULT) == 1;
        ASN1_ENUMERATED_free(code);
    }
    ASN1_INTEGER_free(number);
    ASN1_TIME_free(date);
    if (ok) ok = X509_CRL_add0_revoked(crl, r) == 1;
    if (!ok) X509_REVOKED_free(r);
    return ok;
}

// The authority key identifier is copied from the issuer's subject key identifier. An issuer
// without one fails the whole call, and then no CRL number is added either.
bool AddListExtensions(X509_CRL* crl, X509* issuer, long number) {
    AUTHORITY_KEYID* akid = AUTHORITY_KEYID_new();
    const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(issuer);
    bool ok = akid && skid && (akid->keyid = ASN1_OCTET_STRING_dup(skid)) != nullptr &&
              X509_CRL_add1_ext_i2d(crl, NID_authority_key_identifier, akid, 0, X509V3_ADD_DEFAULT) == 1;
    AUTHORITY_KEYID_free(akid);
    ASN1_INTEGER* n = ASN1_INTEGER_new();
    ok = ok && n && ASN1_INTEGER_set(n, number) == 1 &&
         X509_CRL_add1_ext_i2d(crl, NID_crl_number, n, 0, X509V3_ADD_DEFAULT) == 1;
    ASN1_INTEGER_free(n);
    return ok;
}

}  // namespace

// Two upper-case digits per byte, high nibble first: bytes 0x0A 0xFF give "0AFF".
std::string ToHex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Either case is accepted. Empty or odd-length text gives false, and so does any non-hex digit; on
// a bad digit, bytes keeps the pairs decoded before it.
bool FromHex(const std::string& hex, std::string* bytes) {
    auto value = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    if (hex.empty() || hex.size() % 2) return false;
    bytes->clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = value(hex[i]), lo = value(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        *bytes += static_cast<char>(hi * 16 + lo);
    }
    return true;
}

// OpenSSL gives the CRL no way to clear the NULL it writes into the inner algorithm, so the signed part is
// taken as DER, its algorithm written without parameters, and the list put together and signed here.
std::string SignList(X509_CRL* crl, EVP_PKEY* key, std::string* err) {
    // OpenSSL signs first only so that the signed part gets its algorithm fields filled in. That
    // signature never reaches the output.
    const EVP_MD* md = GostDigestFor(key);
    if (!md || X509_CRL_sign(crl, key, md) <= 0) return *err = OpensslError("X509_CRL_sign"), std::string();
    const ASN1_BIT_STRING* sig = nullptr;
    const X509_ALGOR* alg = nullptr;
    X509_CRL_get0_signature(crl, &sig, &alg);
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, alg);
    std::string oidDer = DerOf(const_cast<ASN1_OBJECT*>(oid), i2d_ASN1_OBJECT);
    // bare is the AlgorithmIdentifier with the OID alone, and withNull is the same with a NULL
    // parameter. The first withNull found in the signed part's content is replaced by bare.
    std::string bare = Tlv(0x30, oidDer);
    std::string withNull = Tlv(0x30, oidDer + std::string("\x05\x00", 2));
    // The signed part is unwrapped so its content can be edited, then wrapped again with a fresh
    // length, because dropping the NULL shortens it by two bytes.
    std::string tbs = DerOf(crl, i2d_re_X509_CRL_tbs), content;
    if (!SequenceContent(tbs, &content)) return *err = "the list's signed part is not DER", std::string();
    std::size_t at = content.find(withNull);
    if (at != std::string::npos) content.replace(at, withNull.size(), bare);
    tbs = Tlv(0x30, content);
    // The edited bytes are signed with the same digest. The first EVP_DigestSign call only reports
    // the size, the second writes the signature, and value is then cut to the length written.
    std::unique_ptr<EVP_MD_CTX, OsslFree> ctx(EVP_MD_CTX_new());
    std::size_t sigLen = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(tbs.data());
    bool ok = ctx && EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
              EVP_DigestSign(ctx.get(), nullptr, &sigLen, in, tbs.size()) == 1;
    std::string value(sigLen, '\0');
    ok = ok && EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(value.data()), &sigLen, in, tbs.size()) == 1;
    if (!ok) return *err = OpensslError("sign the list"), std::string();
    value.resize(sigLen);
    // Output is a SEQUENCE of the edited signed part, the bare algorithm, and a BIT STRING whose
    // leading zero byte marks no unused bits.
    return Tlv(0x30, tbs + bare + Tlv(0x03, std::string(1, '\0') + value));
}

// Revocations and der_ are cleared on each call. A missing .revoked file means no revocations, and
// a missing .crl means nothing is published; number_ and thisUpdate_ change only when a .crl file
// is read.
bool RevocationList::Open(const std::string& path, std::string* err) {
    path_ = path;
    revoked_.clear();
    if (auto text = ReadWholeFile(path + ".revoked")) {
        std::istringstream in(*text);
        std::string hex;
        Entry e;
        // Each line is a hex serial, Unix seconds and a reason, separated by whitespace. Reading
        // stops at the first text that does not parse as those three, while a parsed line with a
        // bad hex serial fails the whole open.
        while (in >> hex >> e.when >> e.reason) {
            if (!FromHex(hex, &e.serial)) return *err = "a damaged line in " + path + ".revoked", false;
            revoked_.push_back(e);
        }
    }
    der_.clear();
    if (auto der = ReadWholeFile(path + ".crl")) {
        const auto* p = reinterpret_cast<const unsigned char*>(der->data());
        Crl crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der->size())));
        if (!crl) return *err = "the list " + path + ".crl is damaged", false;
        // A list without a CRL number extension counts as 0, so the next Publish writes number 1.
        auto* n = static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(crl.get(), NID_crl_number, nullptr, nullptr));
        number_ = n ? ASN1_INTEGER_get(n) : 0;
        ASN1_INTEGER_free(n);
        thisUpdate_ = ToUnix(X509_CRL_get0_lastUpdate(crl.get()));
        der_ = *der;
    }
    return true;
}

// Revoking a recorded serial again succeeds without writing anything. Otherwise the whole file is
// rewritten with the new line last, and a failed write removes the entry again so memory matches
// the disk.
bool RevocationList::Revoke(const std::string& serial, int reason, std::string* err) {
    if (std::any_of(revoked_.begin(), revoked_.end(), [&](const Entry& e) { return e.serial == serial; })) return true;
    revoked_.push_back({serial, static_cast<long long>(std::time(nullptr)), reason});
    std::ostringstream out;
    for (const Entry& e : revoked_) out << ToHex(e.serial) << ' ' << e.when << ' ' << e.reason << '\n';
    if (!WriteFileAtomic(path_ + ".revoked", out.str(), 0600)) {
        revoked_.pop_back();
        return *err = "cannot write " + path_ + ".revoked", false;
    }
    return true;
}

bool RevocationList::IsRevoked(const std::string& serial, long long* when, int* reason) const {
    for (const Entry& e : revoked_) {
        if (e.serial != serial) continue;
        *when = e.when;
        *reason = e.reason;
        return true;
    }
    return false;
}

bool RevocationList::Publish(X509* issuer, EVP_PKEY* key, std::string* err) {
    // thisUpdate is the current time, or one second after the last list's when the clock is not
    // later. With a last thisUpdate of 1000 and a clock at 995, at is 1001.
    long long at = std::max(static_cast<long long>(std::time(nullptr)), thisUpdate_ + 1);
    Crl crl(X509_CRL_new());
    ASN1_TIME* thisUpdate = ASN1_TIME_set(nullptr, static_cast<time_t>(at));
    ASN1_TIME* nextUpdate = ASN1_TIME_set(nullptr, static_cast<time_t>(at + kListLifetime));
    bool ok = crl && thisUpdate && nextUpdate && X509_CRL_set_version(crl.get(), 1) == 1 &&
              X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer)) == 1 &&
              X509_CRL_set1_lastUpdate(crl.get(), thisUpdate) == 1 &&
              X509_CRL_set1_nextUpdate(crl.get(), nextUpdate) == 1;
    ASN1_TIME_free(thisUpdate);
    ASN1_TIME_free(nextUpdate);
    // Every recorded serial goes in, published before or not; X509_CRL_sort then orders the
    // entries before the extensions are added.
    for (const Entry& e : revoked_) ok = ok && AddRevoked(crl.get(), e.serial, e.when, e.reason);
    ok = ok && X509_CRL_sort(crl.get()) == 1 && AddListExtensions(crl.get(), issuer, number_ + 1);
    if (!ok) return *err = OpensslError("list"), false;
    std::string der = SignList(crl.get(), key, err);
    if (der.empty()) return false;
    // The file is written before der_, number_ and thisUpdate_ change. A failed write therefore
    // keeps the last published list, and the next attempt reuses the same number.
    if (!WriteFileAtomic(path_ + ".crl", der)) return *err = "cannot write " + path_ + ".crl", false;
    der_ = der;
    ++number_;
    thisUpdate_ = at;
    return true;
}

}  // namespace caemu
