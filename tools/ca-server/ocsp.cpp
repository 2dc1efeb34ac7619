// The emulator's OCSP responder on OpenSSL's OCSP API, with GOST keys from the engine.
#include "ocsp.h"

#include <openssl/bn.h>
#include <openssl/ocsp.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <ctime>

#include "wait.h"

namespace caemu {
namespace {

// The wait of the silent and late modes when delay_ms is absent or negative.
constexpr int kDefaultDelayMs = 30000;
// DER requests above 64 KiB are refused before parsing; a Base64 GET path may be at most twice
// that long.
constexpr std::size_t kMaxRequest = 64 * 1024;

// One deleter with an overload per OpenSSL type, so Owned<T> calls the matching free function.
struct OcspFree {
    void operator()(OCSP_REQUEST* p) const { OCSP_REQUEST_free(p); }
    void operator()(OCSP_BASICRESP* p) const { OCSP_BASICRESP_free(p); }
    void operator()(OCSP_RESPONSE* p) const { OCSP_RESPONSE_free(p); }
    void operator()(OCSP_CERTID* p) const { OCSP_CERTID_free(p); }
    void operator()(ASN1_TIME* p) const { ASN1_TIME_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, OcspFree>;

// A response with only the status and no body; an empty string if even that cannot be built.
std::string ErrorResponse(int status) {
    Owned<OCSP_RESPONSE> resp(OCSP_response_create(status, nullptr));
    return resp ? DerOf(resp.get(), i2d_OCSP_RESPONSE) : std::string();
}

// A GOST 2012-256 key and a certificate for it from the issuing CA; eku null leaves the usage out. The
// responder's own certificate carries ocsp-nocheck (RFC 6960 4.2.2.2.1): clients take it as not revoked
// for its lifetime instead of asking this responder about the key that signs its answers. It still names
// the issuing CA's list, which would show it revoked.
bool MakeSigner(Authority* ca, const char* cn, const char* eku, bool noCheck, PKey* key, Cert* cert,
                std::string* err) {
    *key = NewGostKey(NID_id_GostR3410_2012_256, "A");
    // The key is made with paramset "A"; the certificate is valid from one hour back for 365 days
    // and is signed by the issuing CA through Sign.
    cert->reset(X509_new());
    X509* c = cert->get();
    if (!*key || !c) return *err = OpensslError("responder key"), false;
    X509_NAME* name = X509_get_subject_name(c);
    bool ok = X509_set_version(c, 2) && SetRandomSerial(c) &&
              X509_NAME_add_entry_by_txt(name, "C", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("RU"), -1,
                                         -1, 0) &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn), -1, -1,
                                         0) &&
              X509_set_issuer_name(c, X509_get_subject_name(ca->Issuing())) &&
              X509_gmtime_adj(X509_getm_notBefore(c), -3600) &&
              X509_gmtime_adj(X509_getm_notAfter(c), 365L * 24 * 3600) && X509_set_pubkey(c, key->get()) &&
              AddConfExt(c, ca->Issuing(), NID_basic_constraints, "CA:FALSE") &&
              AddConfExt(c, ca->Issuing(), NID_key_usage, "critical,digitalSignature,nonRepudiation") &&
              (!eku || AddConfExt(c, ca->Issuing(), NID_ext_key_usage, eku)) &&
              (!noCheck || AddConfExt(c, ca->Issuing(), NID_id_pkix_OCSP_noCheck, "ignored")) &&
              AddConfExt(c, ca->Issuing(), NID_subject_key_identifier, "hash") &&
              AddConfExt(c, ca->Issuing(), NID_authority_key_identifier, "keyid:always") && ca->AddIssuingListPoint(c);
    if (!ok) return *err = OpensslError("responder certificate"), false;
    return ca->Sign(c, err);
}

// Whether the request's CertID names this CA as the issuer (same hash algorithm, name and key hashes).
bool IssuedBy(OCSP_CERTID* id, X509* issuer) {
    // A CertID for the issuer is built with the request's own hash algorithm, so both sides hash
    // alike; an algorithm OpenSSL does not know fails the match.
    ASN1_OBJECT* alg = nullptr;
    if (!OCSP_id_get0_info(nullptr, &alg, nullptr, nullptr, id)) return false;
    const EVP_MD* md = EVP_get_digestbyobj(alg);
    if (!md) return false;
    Owned<OCSP_CERTID> own(OCSP_cert_to_id(md, nullptr, issuer));
    return own && OCSP_id_issuer_cmp(own.get(), id) == 0;
}

std::string SerialOf(OCSP_CERTID* id) {
    ASN1_INTEGER* serial = nullptr;
    if (!OCSP_id_get0_info(nullptr, nullptr, nullptr, &serial, id) || !serial) return {};
    BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
    // Big-endian bytes without leading zeros, the form StateOf and HoldsSerial compare; a zero
    // serial gives an empty string.
    std::string out(bn ? BN_num_bytes(bn) : 0, '\0');
    if (bn) BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(bn);
    return out;
}

// Another production time, signed again: OCSP_basic_sign always writes the present.
bool Backdate(OCSP_BASICRESP* basic, long offset, EVP_PKEY* key) {
    // Adds offset seconds to the present, then signs the response data again with the same
    // algorithm and key; it must run after OCSP_basic_sign, which writes producedAt itself.
    auto* produced = const_cast<ASN1_GENERALIZEDTIME*>(OCSP_resp_get0_produced_at(basic));
    if (!produced || !ASN1_GENERALIZEDTIME_adj(produced, std::time(nullptr), 0, offset)) return false;
    auto* data = const_cast<OCSP_RESPDATA*>(OCSP_resp_get0_respdata(basic));
    auto* algorithm = const_cast<X509_ALGOR*>(OCSP_resp_get0_tbs_sigalg(basic));
    auto* signature = const_cast<ASN1_OCTET_STRING*>(OCSP_resp_get0_signature(basic));
    return ASN1_item_sign(ASN1_ITEM_rptr(OCSP_RESPDATA), algorithm, nullptr, signature, data, key,
                          GostDigestFor(key)) > 0;
}

bool FromBase64(const std::string& text, std::string* out) {
    // The length must be a non-zero multiple of 4. EVP_DecodeBlock counts '=' padding as zero
    // bytes, so they are cut: "QQ==" decodes to 3 bytes, padding is 2, the result 1 byte.
    if (text.empty() || text.size() % 4 != 0 || text.size() > kMaxRequest * 2) return false;
    out->assign(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out->data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return false;
    std::size_t padding = text.size() - text.find_last_not_of('=') - 1;
    if (padding > 2) return false;
    out->resize(static_cast<std::size_t>(n) - padding);
    return true;
}

long Offset(const httplib::Request& req, const char* name, long fallback) {
    if (!req.has_param(name)) return fallback;
    // A missing parameter gives the fallback; a non-numeric one gives 0.
    return std::strtol(req.get_param_value(name).c_str(), nullptr, 10);
}

}  // namespace

void OcspResponder::Control(const httplib::Request& req, httplib::Response& res) {
    // Each call starts from the defaults, so a parameter left out returns to its default instead
    // of keeping the earlier value. delay_ms -1 stands for the default wait; any cert_status but
    // "unknown" clears allUnknown; next_update=none leaves nextUpdate out.
    Settings s;
    if (req.has_param("mode")) s.mode = req.get_param_value("mode");
    if (req.has_param("signer")) s.signer = req.get_param_value("signer");
    if (req.has_param("nonce")) s.nonce = req.get_param_value("nonce");
    s.allUnknown = req.get_param_value("cert_status") == "unknown";
    s.delayMs = static_cast<int>(Offset(req, "delay_ms", -1));
    s.errorStatus = static_cast<int>(Offset(req, "status", 2));
    s.thisUpdate = Offset(req, "this_update", s.thisUpdate);
    s.hasNextUpdate = req.get_param_value("next_update") != "none";
    s.nextUpdate = s.hasNextUpdate ? Offset(req, "next_update", s.nextUpdate) : 0;
    s.producedAt = Offset(req, "produced_at", 0);
    bool known = (s.mode == "answer" || s.mode == "late" || s.mode == "error" || s.mode == "bad_signature" ||
                  s.mode == "silent") &&
                 (s.signer == "responder" || s.signer == "no_eku" || s.signer == "ca") &&
                 (s.nonce == "echo" || s.nonce == "omit" || s.nonce == "wrong");
    // Nothing is stored unless mode, signer and nonce are all known.
    if (!known) {
        res.status = 400;
        return res.set_content("mode, signer or nonce unknown", "text/plain");
    }
    std::lock_guard g(lock_);
    settings_ = s;
    res.set_content("OK", "text/plain");
}

void OcspResponder::Reset() {
    std::lock_guard g(lock_);
    settings_ = Settings();
}

OcspResponder::Settings OcspResponder::Current() {
    std::lock_guard g(lock_);
    return settings_;
}

bool OcspResponder::Signers(std::string* err) {
    std::lock_guard g(lock_);
    // The two certificates are made once, on the first request that needs them; a failure stores
    // neither, so the next request tries again.
    if (responder_.cert) return true;
    Signer responder, noUsage;
    if (!MakeSigner(ca_, "Служба OCSP УЦ1 АО \"КАВРА\"", "OCSPSigning", true, &responder.key, &responder.cert, err) ||
        !MakeSigner(ca_, "Пользователь без права подписи OCSP", nullptr, false, &noUsage.key, &noUsage.cert, err))
        return false;
    responder_ = std::move(responder);
    noUsage_ = std::move(noUsage);
    return true;
}

void OcspResponder::Answer(const httplib::Request& req, httplib::Response& res) {
    Settings s = Current();
    if (s.mode == "silent") {
        // Waits, then closes with 503 and no OCSP body at all.
        WaitUnlessStopped(s.delayMs >= 0 ? s.delayMs : kDefaultDelayMs);
        res.status = 503;
        res.set_header("Connection", "close");
        return;
    }
    // Waits, then answers as in the answer mode.
    if (s.mode == "late") WaitUnlessStopped(s.delayMs >= 0 ? s.delayMs : kDefaultDelayMs);
    std::string request;
    const std::string getPrefix = std::string("/") + kOcspPage + "/";
    if (req.method == "POST") {
        request = req.body;
    } else if (req.method == "GET" && req.path.rfind(getPrefix, 0) == 0) {
        // The path comes URL-decoded: what is left is the Base64 text, which may hold '/'.
        if (!FromBase64(req.path.substr(getPrefix.size()), &request)) {
            res.status = 400;
            return res.set_content("not Base64", "text/plain");
        }
    } else {
        res.status = 405;
        return res.set_content("POST an OCSP request, or GET ocsp/<Base64 request>", "text/plain");
    }
    std::string err;
    // The signers are made before the mode is looked at; the error mode sends only its status and
    // never parses the request.
    if (!Signers(&err)) {
        res.status = 500;
        return res.set_content(err, "text/plain");
    }
    res.set_content(s.mode == "error" ? ErrorResponse(s.errorStatus) : Respond(request, s),
                    "application/ocsp-response");
}

SerialState OcspResponder::StateOf(OCSP_CERTID* id) {
    std::string serial = SerialOf(id);
    // The issuing CA's records come first; a serial they do not know but the store holds with a
    // certificate signed by the issuing key counts as good, with the store's end of validity.
    SerialState state = ca_->StateOf(ListOf::Issuing, serial);
    if (state.state == SerialState::Unknown && store_ && store_->HoldsSerial(serial, ca_->Issuing(), &state.notAfter))
        state.state = SerialState::Good;
    // Without an archive cutoff the responder vouches for no certificate past its end: the list drops
    // it then too. A revocation is still told while the records hold it.
    if (state.state == SerialState::Good && state.notAfter != 0 && state.notAfter < std::time(nullptr))
        state.state = SerialState::Unknown;
    return state;
}

std::string OcspResponder::Respond(const std::string& requestDer, const Settings& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(requestDer.data());
    Owned<OCSP_REQUEST> request(requestDer.size() > kMaxRequest
                                    ? nullptr
                                    : d2i_OCSP_REQUEST(nullptr, &p, static_cast<long>(requestDer.size())));
    // Oversized input, trailing bytes or a request naming no certificate are all answered as
    // malformed.
    if (!request || p != reinterpret_cast<const unsigned char*>(requestDer.data()) + requestDer.size() ||
        OCSP_request_onereq_count(request.get()) < 1)
        return ErrorResponse(OCSP_RESPONSE_STATUS_MALFORMEDREQUEST);

    // This responder speaks for the issuing CA alone; the root's certificates are not its to answer for.
    for (int i = 0; i < OCSP_request_onereq_count(request.get()); ++i) {
        if (!IssuedBy(OCSP_onereq_get0_id(OCSP_request_onereq_get0(request.get(), i)), ca_->Issuing()))
            return ErrorResponse(OCSP_RESPONSE_STATUS_UNAUTHORIZED);
    }
    Owned<OCSP_BASICRESP> basic(OCSP_BASICRESP_new());
    Owned<ASN1_TIME> thisUpdate(X509_gmtime_adj(nullptr, s.thisUpdate));
    Owned<ASN1_TIME> nextUpdate(s.hasNextUpdate ? X509_gmtime_adj(nullptr, s.nextUpdate) : nullptr);
    // A null nextUpdate is acceptable only when none was asked for.
    bool ok = basic && thisUpdate && (nextUpdate || !s.hasNextUpdate);
    for (int i = 0; ok && i < OCSP_request_onereq_count(request.get()); ++i) {
        OCSP_CERTID* id = OCSP_onereq_get0_id(OCSP_request_onereq_get0(request.get(), i));
        // cert_status=unknown skips every lookup and uses a default-built state for each entry.
        SerialState state = s.allUnknown ? SerialState() : StateOf(id);
        int status = state.state == SerialState::Good      ? V_OCSP_CERTSTATUS_GOOD
                     : state.state == SerialState::Revoked ? V_OCSP_CERTSTATUS_REVOKED
                                                           : V_OCSP_CERTSTATUS_UNKNOWN;
        // A revocation time is given only for revoked entries; a reason of 0 or less leaves the
        // reason out.
        Owned<ASN1_TIME> revokedAt(status == V_OCSP_CERTSTATUS_REVOKED
                                       ? ASN1_TIME_set(nullptr, static_cast<time_t>(state.revokedAt))
                                       : nullptr);
        int reason = state.reason > 0 ? state.reason : OCSP_REVOKED_STATUS_NOSTATUS;
        ok = OCSP_basic_add1_status(basic.get(), id, status, reason, revokedAt.get(), thisUpdate.get(),
                                    nextUpdate.get()) != nullptr;
    }
    // echo copies the request's nonce; wrong adds 16 random bytes unrelated to it; omit adds none.
    if (ok && s.nonce == "echo") ok = OCSP_copy_nonce(basic.get(), request.get()) > 0;
    if (ok && s.nonce == "wrong") ok = OCSP_basic_add1_nonce(basic.get(), nullptr, 16) == 1;

    // ca signs with the issuing CA itself, no_eku with a certificate lacking OCSPSigning, anything
    // else with the responder.
    X509* cert = s.signer == "ca" ? ca_->Issuing() : s.signer == "no_eku" ? noUsage_.cert.get() : responder_.cert.get();
    EVP_PKEY* key = s.signer == "ca" ? ca_->IssuingKey() : s.signer == "no_eku" ? noUsage_.key.get()
                                                                                 : responder_.key.get();
    // Flags 0 put the signer certificate into the response and name the responder by its subject.
    ok = ok && OCSP_basic_sign(basic.get(), cert, key, GostDigestFor(key), nullptr, 0) == 1;
    // A producedAt of 0 keeps the present.
    if (ok && s.producedAt != 0) ok = Backdate(basic.get(), s.producedAt, key);
    if (!ok) return ErrorResponse(OCSP_RESPONSE_STATUS_INTERNALERROR);
    // One byte in the middle of the signature is flipped, so the response still parses but fails
    // verification; it must happen before OCSP_response_create encodes basic.
    if (s.mode == "bad_signature") {
        const ASN1_OCTET_STRING* sig = OCSP_resp_get0_signature(basic.get());
        auto* bytes = const_cast<unsigned char*>(ASN1_STRING_get0_data(sig));
        if (ASN1_STRING_length(sig) > 0) bytes[ASN1_STRING_length(sig) / 2] ^= 0x55;
    }
    Owned<OCSP_RESPONSE> response(OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic.get()));
    return response ? DerOf(response.get(), i2d_OCSP_RESPONSE) : ErrorResponse(OCSP_RESPONSE_STATUS_INTERNALERROR);
}

}  // namespace caemu
