// The emulator's time-stamp service. The token is put together here rather than by OpenSSL's responder,
// which refuses to sign with a certificate that lacks the time-stamping usage: a test needs exactly that.
#include "tsa.h"

#include <openssl/ess.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/ts.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>

#include "wait.h"

namespace caemu {
namespace {

// The emulator's own time-stamping policy.
constexpr const char* kPolicyOid = "1.3.6.1.4.1.54321.3161.1";
constexpr const char* kTsaCn = "Служба штампов времени УЦ1 АО \"КАВРА\"";

// PKIStatus values and PKIFailureInfo bits of RFC 3161.
constexpr int kGranted = 0, kRejection = 2;
constexpr int kBadAlg = 0, kBadRequest = 2, kBadDataFormat = 5, kUnacceptedPolicy = 15;

// A reply of size bytes that starts as a TimeStampResp would (a SEQUENCE announcing the rest) and goes
// on with zeros, made as it is sent: a scripted body of this size would not pass the control's form.
void SendOversized(std::size_t size, httplib::Response& res) {
    // The provider writes zero-filled chunks of at most 64 KiB and always returns true; httplib
    // stops at the announced size. Only the chunk at offset 0 gets the header: 0x30, then 0x84 and
    // four big-endian bytes of size-6. Example: size 1000006 announces 1000000 content bytes.
    res.set_content_provider(size, "application/timestamp-reply",
                             [size](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 std::string chunk(std::min<std::size_t>(length, 64 * 1024), '\0');
                                 if (offset == 0) {
                                     const std::size_t rest = size - 6;
                                     chunk.replace(0, 6, {'\x30', '\x84', static_cast<char>(rest >> 24),
                                                          static_cast<char>(rest >> 16), static_cast<char>(rest >> 8),
                                                          static_cast<char>(rest)});
                                 }
                                 sink.write(chunk.data(), chunk.size());
                                 return true;
                             });
}

// DER definite length: one byte below 0x80, otherwise 0x80 plus the count of minimal big-endian
// length bytes that follow. Example: a 300-byte value gets 0x82 0x01 0x2C.
std::string Tlv(unsigned char tag, const std::string& value) {
    std::string out(1, static_cast<char>(tag));
    const std::size_t n = value.size();
    if (n < 0x80) {
        out += static_cast<char>(n);
    } else {
        std::string len;
        for (std::size_t v = n; v; v >>= 8) len.insert(len.begin(), static_cast<char>(v & 0xff));
        out += static_cast<char>(0x80 | len.size());
        out += len;
    }
    return out + value;
}

// A single content byte, enough only for 0 to 127; it is used here for the PKIStatus values.
std::string Integer(int value) { return Tlv(0x02, std::string(1, static_cast<char>(value))); }

// A TimeStampResp without a token: the status, a text and the failure bit.
std::string Refusal(int status, const std::string& utf8, int failBit) {
    // PKIStatusInfo holds the status, a PKIFreeText of one UTF8String and, when failBit is not
    // negative, a failInfo; the outer SEQUENCE is a TimeStampResp with no token. Example: failBit
    // 5 gives one byte 0x04 with 2 unused bits; failBit 15 gives bytes 0x00 0x01 with 0 unused
    // bits.
    std::string info = Integer(status) + Tlv(0x30, Tlv(0x0C, utf8));
    if (failBit >= 0) {
        // A BIT STRING of one named bit, DER: trailing zero bits are not written.
        std::string bits((failBit / 8) + 1, '\0');
        bits[failBit / 8] = static_cast<char>(0x80 >> (failBit % 8));
        info += Tlv(0x03, std::string(1, static_cast<char>(7 - failBit % 8)) + bits);
    }
    return Tlv(0x30, Tlv(0x30, info));
}

// A status of granted alone, followed by the token.
std::string Granted(const std::string& token) { return Tlv(0x30, Tlv(0x30, Integer(kGranted)) + token); }

// The same builder makes both service certificates. With timeStamping the extended key usage is a
// critical timeStamping; without it, clientAuth, which NoUsage mode signs with. The && chain stops
// at the first failed step; signing by the CA comes last, with its own error text.
Cert MakeCertificate(Authority& ca, EVP_PKEY* key, bool timeStamping, std::string* err) {
    Cert cert(X509_new());
    X509* c = cert.get();
    X509_NAME* name = X509_get_subject_name(c);
    auto add = [name](const char* field, const char* utf8) {
        return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(utf8),
                                          -1, -1, 0) == 1;
    };
    bool ok = c && X509_set_version(c, 2) && SetRandomSerial(c) && add("C", "RU") && add("O", "АО \"КАВРА\"") &&
              add("CN", kTsaCn) && X509_set_issuer_name(c, X509_get_subject_name(ca.Issuing())) &&
              X509_gmtime_adj(X509_getm_notBefore(c), -3600) &&
              X509_gmtime_adj(X509_getm_notAfter(c), 365L * 24 * 3600) && X509_set_pubkey(c, key) &&
              AddConfExt(c, ca.Issuing(), NID_basic_constraints, "critical,CA:FALSE") &&
              AddConfExt(c, ca.Issuing(), NID_key_usage, "critical,digitalSignature,nonRepudiation") &&
              AddConfExt(c, ca.Issuing(), NID_ext_key_usage, timeStamping ? "critical,timeStamping" : "clientAuth") &&
              AddConfExt(c, ca.Issuing(), NID_subject_key_identifier, "hash") &&
              AddConfExt(c, ca.Issuing(), NID_authority_key_identifier, "keyid:always") &&
              ca.AddIssuingListPoint(c);
    if (!ok) return *err = OpensslError("TSA certificate"), nullptr;
    if (!ca.Sign(c, err)) return nullptr;
    return cert;
}

using Request = std::unique_ptr<TS_REQ, decltype(&TS_REQ_free)>;

// The pointer that d2i advanced must land exactly at the end, so trailing bytes after the request
// make it fail.
Request ParseRequest(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    Request req(d2i_TS_REQ(nullptr, &p, static_cast<long>(der.size())), TS_REQ_free);
    if (req && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) req.reset();
    return req;
}

// The imprint's hash algorithm is one the service knows and the value has its length.
bool ImprintFits(TS_MSG_IMPRINT* imprint) {
    // The digest is looked up by the imprint's OID; an unknown OID gives no digest and a refusal,
    // and the hash length must equal that digest's size (32 bytes for SHA-256).
    const X509_ALGOR* alg = TS_MSG_IMPRINT_get_algo(imprint);
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, alg);
    const EVP_MD* md = EVP_get_digestbyobj(oid);
    return md && ASN1_STRING_length(TS_MSG_IMPRINT_get_msg(imprint)) == EVP_MD_get_size(md);
}

// The signed-data token over the TSTInfo, signed by cert with key (Streebog-256), carrying the signing
// certificate attribute and, when asked for, the certificate and its issuer.
std::string SignToken(TS_TST_INFO* tst, X509* cert, EVP_PKEY* key, X509* issuer, bool withCerts, bool breakSignature,
                      std::string* err) {
    // The version is set to 3 because the content type is not id-data. The signed attributes are
    // the content type id-ct-TSTInfo and an ESS signing-certificate attribute naming cert.
    std::unique_ptr<PKCS7, OsslFree> p7(PKCS7_new());
    bool ok = p7 && PKCS7_set_type(p7.get(), NID_pkcs7_signed) == 1 && ASN1_INTEGER_set(p7->d.sign->version, 3) == 1;
    if (ok && withCerts) ok = PKCS7_add_certificate(p7.get(), cert) == 1 && PKCS7_add_certificate(p7.get(), issuer) == 1;
    PKCS7_SIGNER_INFO* si = ok ? PKCS7_add_signature(p7.get(), cert, key, GostDigestFor(key)) : nullptr;
    ok = si && PKCS7_add_signed_attribute(si, NID_pkcs9_contentType, V_ASN1_OBJECT,
                                          OBJ_nid2obj(NID_id_smime_ct_TSTInfo)) == 1;
    ESS_SIGNING_CERT* ess = ok ? OSSL_ESS_signing_cert_new_init(cert, nullptr, 0) : nullptr;
    std::string essDer = ess ? DerOf(ess, i2d_ESS_SIGNING_CERT) : std::string();
    ESS_SIGNING_CERT_free(ess);
    ASN1_STRING* essValue = ASN1_STRING_new();
    ok = ok && !essDer.empty() && essValue &&
         ASN1_STRING_set(essValue, essDer.data(), static_cast<int>(essDer.size())) == 1 &&
         PKCS7_add_signed_attribute(si, NID_id_smime_aa_signingCertificate, V_ASN1_SEQUENCE, essValue) == 1;
    // On success PKCS7_add_signed_attribute has taken essValue; it is freed here only when it was
    // not handed over.
    if (!ok) ASN1_STRING_free(essValue);

    // The content: the TSTInfo's DER in an OCTET STRING under the content type id-ct-TSTInfo.
    PKCS7* content = ok ? PKCS7_new() : nullptr;
    ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
    ASN1_TYPE* other = ASN1_TYPE_new();
    ok = content && octets && other;
    if (ok) {
        content->type = OBJ_nid2obj(NID_id_smime_ct_TSTInfo);
        ASN1_TYPE_set(other, V_ASN1_OCTET_STRING, octets);
        content->d.other = other;
        octets = nullptr;
        other = nullptr;
        ok = PKCS7_set_content(p7.get(), content) == 1;
        if (ok) content = nullptr;
    }
    // octets, other and content are nulled once ownership passes on, so these frees release only
    // what was never handed over.
    PKCS7_free(content);
    ASN1_OCTET_STRING_free(octets);
    ASN1_TYPE_free(other);

    // PKCS7_dataInit and PKCS7_dataFinal hash the TSTInfo DER written into the BIO and produce the
    // signature over it.
    BIO* data = ok ? PKCS7_dataInit(p7.get(), nullptr) : nullptr;
    ok = data && i2d_TS_TST_INFO_bio(data, tst) == 1 && PKCS7_dataFinal(p7.get(), data) == 1;
    BIO_free_all(data);
    if (!ok) return *err = OpensslError("time-stamp token"), std::string();
    // Flips the first signature byte after signing, so the token still parses but fails
    // verification.
    if (breakSignature && ASN1_STRING_length(si->enc_digest) > 0) si->enc_digest->data[0] ^= 0x5a;
    return DerOf(p7.get(), i2d_PKCS7);
}

}  // namespace

// Both certificates share one key and differ in extended key usage. The issuing certificate is
// duplicated so the service holds its own copy for tokens that carry certificates.
std::unique_ptr<TimeStampService> TimeStampService::Create(Authority& ca, std::string* err) {
    std::unique_ptr<TimeStampService> s(new TimeStampService);
    s->key_ = NewGostKey(NID_id_GostR3410_2012_256, "A");
    if (!s->key_) return *err = OpensslError("TSA key"), nullptr;
    s->cert_ = MakeCertificate(ca, s->key_.get(), true, err);
    if (s->cert_) s->unfitCert_ = MakeCertificate(ca, s->key_.get(), false, err);
    s->issuing_.reset(X509_dup(ca.Issuing()));
    if (!s->cert_ || !s->unfitCert_ || !s->issuing_) return nullptr;
    unsigned char start[3];
    // Starts serials at a random 24-bit value (0 to 16777215); if RAND_bytes fails, serial_ keeps
    // its initial value.
    if (RAND_bytes(start, sizeof start) == 1) s->serial_ = (start[0] << 16) | (start[1] << 8) | start[2];
    return s;
}

// Error mode answers before the request is even parsed. Replay returns the stored reply unchanged,
// with its old time and nonce, and stamps normally until one exists. Then come the checks: DER and
// version 1, imprint, policy (an absent policy is accepted), and no extensions.
std::string TimeStampService::Stamp(const std::string& request, const Settings& s, std::string* err) {
    if (s.mode == Mode::Error) return Refusal(s.status, "Служба штампов времени временно недоступна", -1);
    if (s.mode == Mode::Replay) {
        std::lock_guard g(lock_);
        if (!lastGranted_.empty()) return lastGranted_;
    }
    Request req = ParseRequest(request);
    if (!req || TS_REQ_get_version(req.get()) != 1)
        return Refusal(kRejection, "Запрос не является запросом штампа времени", kBadDataFormat);
    TS_MSG_IMPRINT* imprint = TS_REQ_get_msg_imprint(req.get());
    if (!ImprintFits(imprint)) return Refusal(kRejection, "Неизвестный алгоритм хэширования", kBadAlg);
    std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> policy(OBJ_txt2obj(kPolicyOid, 1), ASN1_OBJECT_free);
    const ASN1_OBJECT* asked = TS_REQ_get_policy_id(req.get());
    if (asked && OBJ_cmp(asked, policy.get()) != 0)
        return Refusal(kRejection, "Политика не поддерживается", kUnacceptedPolicy);
    if (TS_REQ_get_exts(req.get()) && sk_X509_EXTENSION_num(TS_REQ_get_exts(req.get())) > 0)
        return Refusal(kRejection, "Расширения запроса не поддерживаются", kBadRequest);

    // Works on a copy of the imprint, so OtherImprint changes the stamped hash by one bit of its
    // first byte without touching the request.
    std::unique_ptr<TS_MSG_IMPRINT, decltype(&TS_MSG_IMPRINT_free)> stamped(TS_MSG_IMPRINT_dup(imprint),
                                                                           TS_MSG_IMPRINT_free);
    if (stamped && s.mode == Mode::OtherImprint) {
        ASN1_OCTET_STRING* value = TS_MSG_IMPRINT_get_msg(stamped.get());
        if (ASN1_STRING_length(value) > 0) value->data[0] ^= 0x01;
    }
    std::unique_ptr<TS_TST_INFO, decltype(&TS_TST_INFO_free)> tst(TS_TST_INFO_new(), TS_TST_INFO_free);
    std::unique_ptr<ASN1_INTEGER, decltype(&ASN1_INTEGER_free)> serial(ASN1_INTEGER_new(), ASN1_INTEGER_free);
    std::unique_ptr<ASN1_GENERALIZEDTIME, decltype(&ASN1_GENERALIZEDTIME_free)> now(
        ASN1_GENERALIZEDTIME_set(nullptr, std::time(nullptr) + s.skewSeconds), ASN1_GENERALIZEDTIME_free);
    std::unique_ptr<TS_ACCURACY, decltype(&TS_ACCURACY_free)> accuracy(TS_ACCURACY_new(), TS_ACCURACY_free);
    std::unique_ptr<ASN1_INTEGER, decltype(&ASN1_INTEGER_free)> second(ASN1_INTEGER_new(), ASN1_INTEGER_free);
    // Taken and incremented under the lock, so concurrent requests get distinct serials.
    long number = 0;
    {
        std::lock_guard g(lock_);
        number = ++serial_;
    }
    // The accuracy is one second, and the nonce is copied only when the request has one.
    bool ok = stamped && tst && serial && now && accuracy && second && ASN1_INTEGER_set(serial.get(), number) == 1 &&
              ASN1_INTEGER_set(second.get(), 1) == 1 && TS_ACCURACY_set_seconds(accuracy.get(), second.get()) == 1 &&
              TS_TST_INFO_set_version(tst.get(), 1) == 1 && TS_TST_INFO_set_policy_id(tst.get(), policy.get()) == 1 &&
              TS_TST_INFO_set_msg_imprint(tst.get(), stamped.get()) == 1 &&
              TS_TST_INFO_set_serial(tst.get(), serial.get()) == 1 && TS_TST_INFO_set_time(tst.get(), now.get()) == 1 &&
              TS_TST_INFO_set_accuracy(tst.get(), accuracy.get()) == 1 &&
              (!TS_REQ_get_nonce(req.get()) || TS_TST_INFO_set_nonce(tst.get(), TS_REQ_get_nonce(req.get())) == 1);
    if (!ok) return *err = OpensslError("TSTInfo"), std::string();
    // NoUsage signs with the clientAuth certificate; the key is the same, so the signature itself
    // still verifies.
    X509* signer = s.mode == Mode::NoUsage ? unfitCert_.get() : cert_.get();
    std::string token = SignToken(tst.get(), signer, key_.get(), issuing_.get(), TS_REQ_get_cert_req(req.get()) != 0,
                                  s.mode == Mode::BadSignature, err);
    if (token.empty()) return {};
    std::string reply = Granted(token);
    // Only Normal replies are kept for Replay, so altered or broken tokens are never replayed.
    if (s.mode == Mode::Normal) {
        std::lock_guard g(lock_);
        lastGranted_ = reply;
    }
    return reply;
}

// Settings are copied under the lock, so a Control call during a wait does not change this
// request. Silent mode holds the request, then answers 503. The delay applies before the method
// check, so a GET is delayed too. Oversized skips parsing altogether.
bool TimeStampService::Answer(const std::string& page, const httplib::Request& req, httplib::Response& res) {
    if (page != "tsp") return false;
    Settings s;
    {
        std::lock_guard g(lock_);
        s = settings_;
    }
    if (s.mode == Mode::Silent) {
        // Longer than a client waits; what follows reaches nobody.
        WaitUnlessStopped(s.holdMs);
        res.status = 503;
        return true;
    }
    if (s.delayMs > 0) WaitUnlessStopped(s.delayMs);
    if (req.method != "POST") {
        res.status = 405;
        res.set_content("POST a TimeStampReq", "text/plain");
        return true;
    }
    if (s.mode == Mode::Oversized) {
        SendOversized(static_cast<std::size_t>(s.size), res);
        return true;
    }
    std::string err;
    std::string reply = Stamp(req.body, s, &err);
    if (reply.empty()) {
        res.status = 500;
        res.set_content(err, "text/plain");
        return true;
    }
    res.set_content(reply, "application/timestamp-reply");
    return true;
}

// Each call replaces all the settings, so any field left out goes back to its default and the mode
// to normal. atoi gives 0 for text that is not a number. The size check applies in every mode,
// including to the default size.
void TimeStampService::Control(const httplib::Request& req, httplib::Response& res) {
    static const std::pair<const char*, Mode> kModes[] = {
        {"normal", Mode::Normal},   {"error", Mode::Error},        {"bad_signature", Mode::BadSignature},
        {"silent", Mode::Silent},   {"no_usage", Mode::NoUsage},   {"other_imprint", Mode::OtherImprint},
        {"replay", Mode::Replay},   {"oversized", Mode::Oversized}};
    Settings s;
    const std::string mode = req.has_param("mode") ? req.get_param_value("mode") : "normal";
    bool known = false;
    for (const auto& [name, value] : kModes) {
        if (mode == name) {
            s.mode = value;
            known = true;
        }
    }
    if (!known) {
        res.status = 400;
        return res.set_content("unknown mode " + mode, "text/plain");
    }
    auto number = [&req](const char* name, int fallback) {
        return req.has_param(name) ? std::atoi(req.get_param_value(name).c_str()) : fallback;
    };
    s.delayMs = number("delay_ms", 0);
    s.status = number("status", kRejection);
    s.holdMs = number("hold_ms", s.holdMs);
    s.skewSeconds = number("skew_s", 0);
    if (req.has_param("size")) s.size = std::atol(req.get_param_value("size").c_str());
    if (s.size < 6) {
        res.status = 400;
        return res.set_content("size below a SEQUENCE header", "text/plain");
    }
    std::lock_guard g(lock_);
    settings_ = s;
    res.set_content("OK", "text/plain");
}

void TimeStampService::Reset() {
    std::lock_guard g(lock_);
    settings_ = Settings();
}

}  // namespace caemu
