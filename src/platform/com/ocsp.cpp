// The OCSP components on OpenSSL's OCSP API (RFC 6960): OCSPRequest asks the responder named in the
// certificate's authority-information access (or the one given) over HTTP, with a nonce that the answer
// must echo; OCSPResponse reads an answer: its signer, signature check, times and single responses.
#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "com/internal.h"
#include "com/ossl.h"
#include "platform/crypt32.h"
#include "platform/kernel.h"

namespace platform::com {
namespace {


// d2i advances p past what it read, so trailing bytes are rejected. For a 900-byte certificate
// followed by one more byte, p stops at offset 900, not 901, and the result is reset to null.
Owned<X509> ParseX509(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    Owned<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.Reset();
    return cert;
}

// The certificate argument i as OpenSSL's certificate.
HRESULT CertificateArg(const Args& args, UINT i, Owned<X509>* cert) {
    // The argument must convert to an object, and its DER comes from that certificate object.
    // Failure codes from Get or CapicomCertificateDer return unchanged. DER that does not parse
    // gives CRYPT_E_ASN1_CORRUPT.
    VARIANT v;
    VariantInit(&v);
    HRESULT hr = args.Get(i, VT_DISPATCH, &v);
    if (FAILED(hr)) return hr;
    std::string der;
    hr = CapicomCertificateDer(v.pdispVal, &der);
    VariantClear(&v);
    if (FAILED(hr)) return hr;
    *cert = ParseX509(der);
    return *cert ? S_OK : CRYPT_E_ASN1_CORRUPT;
}

// The issuer of a certificate from the user's and machine's stores, through the chain engine.
Owned<X509> IssuerOf(X509* cert) {
    // The certificate is handed to CryptoAPI as DER. i2d allocates der, which is freed once the
    // context is made.
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    if (n <= 0) return nullptr;
    PCCERT_CONTEXT context = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der,
                                                          static_cast<DWORD>(n));
    OPENSSL_free(der);
    if (!context) return nullptr;
    // With the default engine and no extra store, element 0 of the first simple chain is the
    // certificate itself and element 1 is its issuer. A one-element chain leaves only the
    // self-issued case, where a copy of the certificate itself is returned.
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    Owned<X509> issuer;
    if (CertGetCertificateChain(nullptr, context, nullptr, nullptr, &para, 0, nullptr, &chain) && chain &&
        chain->cChain > 0 && chain->rgpChain[0]->cElement > 1) {
        PCCERT_CONTEXT found = chain->rgpChain[0]->rgpElement[1]->pCertContext;
        issuer = ParseX509(std::string(reinterpret_cast<const char*>(found->pbCertEncoded), found->cbCertEncoded));
    } else if (X509_check_issued(cert, cert) == X509_V_OK) {
        issuer.Reset(X509_dup(cert));
    }
    // Chain and context are freed on every path. The issuer has already been parsed into a
    // separate OpenSSL object.
    if (chain) CertFreeCertificateChain(chain);
    CertFreeCertificateContext(context);
    return issuer;
}

// The first OCSP address of the certificate's authority-information access, or "".
std::string ResponderOf(X509* cert) {
    std::string url;
    // Without the extension this is null. sk_ACCESS_DESCRIPTION_num on null is -1, so the loop
    // never runs, and freeing null does nothing.
    auto* info = static_cast<AUTHORITY_INFO_ACCESS*>(X509_get_ext_d2i(cert, NID_info_access, nullptr, nullptr));
    // The url.empty() test stops at the first OCSP entry that is a URI. Entries with other methods
    // or name types are skipped.
    for (int i = 0; url.empty() && i < sk_ACCESS_DESCRIPTION_num(info); ++i) {
        ACCESS_DESCRIPTION* d = sk_ACCESS_DESCRIPTION_value(info, i);
        if (OBJ_obj2nid(d->method) == NID_ad_OCSP && d->location->type == GEN_URI) {
            const ASN1_STRING* uri = d->location->d.uniformResourceIdentifier;
            url.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)), ASN1_STRING_length(uri));
        }
    }
    AUTHORITY_INFO_ACCESS_free(info);
    return url;
}

// An ASN.1 time as an OLE date in local time, as the component gives its times.
bool LocalDate(const ASN1_GENERALIZEDTIME* t, VARIANT* out) {
    struct tm tm {};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return false;
    // timegm reads the broken-down time as UTC. FILETIME counts 100-ns ticks from 1601, and
    // 11644473600 is the seconds between 1601 and 1970. So Unix second 0 becomes 11644473600 ×
    // 10000000 ticks. Earlier times are rejected by the seconds check below.
    const long long seconds = static_cast<long long>(timegm(&tm));
    const unsigned long long ticks = static_cast<unsigned long long>(seconds + 11644473600LL) * 10000000ULL;
    FILETIME utc{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)}, local{};
    SYSTEMTIME st{};
    DATE date = 0;
    if (seconds < -11644473600LL || !FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &st) ||
        !SystemTimeToVariantTime(&st, &date))
        return false;
    out->vt = VT_DATE;
    out->date = date;
    return true;
}

std::u16string Ascii(const char* text) {
    // Each byte widens to one UTF-16 unit of the same value, so only ASCII comes out as meant. A
    // null pointer gives an empty string.
    std::u16string out;
    for (; text && *text; ++text) out += static_cast<char16_t>(static_cast<unsigned char>(*text));
    return out;
}

// The components' common part: a certificate argument that does not read is the caller's argument error
// when it does not convert, else a server exception.
class OcspObject : public DispatchObject {
protected:
    using DispatchObject::DispatchObject;
    // Type mismatch and a missing required argument return as they are, as argument errors. Every
    // other failure becomes an exception with a fixed message, and DISP_E_EXCEPTION from the
    // certificate object is reported as OLE_E_BLANK.
    HRESULT Certificate(const Args& args, UINT i, Owned<X509>* cert) {
        HRESULT hr = CertificateArg(args, i, cert);
        if (SUCCEEDED(hr) || hr == DISP_E_TYPEMISMATCH || hr == DISP_E_PARAMNOTOPTIONAL) return hr;
        return Raise(hr == DISP_E_EXCEPTION ? OLE_E_BLANK : hr, u"Объект сертификата не содержит сертификат.");
    }
};

// The ids are the cases of Response::Call. The SR members take the single-response index as their
// one argument and work as a property get or a method.
const Member kResponseMembers[] = {
    {u"Import", 1, DISPATCH_METHOD, 1, 1},
    {u"Export", 2, DISPATCH_METHOD, 0, 0},
    {u"OCSPCertificate", 3, DISPATCH_PROPERTYGET, 0, 0},
    {u"Verify", 4, DISPATCH_METHOD, 1, 1},
    {u"ProducedAt", 5, DISPATCH_PROPERTYGET, 0, 0},
    {u"SRIndexByCert", 6, DISPATCH_PROPERTYGET | DISPATCH_METHOD, 1, 1},
    {u"SRStatus", 7, DISPATCH_PROPERTYGET | DISPATCH_METHOD, 1, 1},
    {u"SRRevTime", 8, DISPATCH_PROPERTYGET | DISPATCH_METHOD, 1, 1},
    {u"SRThisUpdate", 9, DISPATCH_PROPERTYGET | DISPATCH_METHOD, 1, 1},
    {u"SRNextUpdate", 10, DISPATCH_PROPERTYGET | DISPATCH_METHOD, 1, 1},
    {u"SRCount", 11, DISPATCH_PROPERTYGET, 0, 0},
};

// One OCSP response. Import takes a successful response only (a responder's error status carries
// nothing to read). SRRevTime and SRNextUpdate are empty when the single response has none.
class Response final : public OcspObject {
public:
    Response() : OcspObject(u"OCSPCOM.OCSPResponse", kResponseMembers) {}

    // The DER of a whole OCSPResponse with status successful and a basic response; false with *why.
    bool Load(const std::string& der, std::u16string* why) {
        // The input must be exactly one OCSPResponse; trailing bytes fail like a bad structure.
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        Owned<OCSP_RESPONSE> response(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size())));
        if (!response || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
            *why = u"Ответ не является OCSP-ответом (неверная структура DER).";
            return false;
        }
        // Any status other than successful gives a message with its number and OpenSSL's name for
        // it.
        const int status = OCSP_response_status(response.Get());
        if (status != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
            *why = u"Служба OCSP вернула ошибку: " + Ascii(std::to_string(status).c_str()) + u" (" +
                   Ascii(OCSP_response_status_str(status)) + u").";
            return false;
        }
        Owned<OCSP_BASICRESP> basic(OCSP_response_get1_basic(response.Get()));
        if (!basic) {
            *why = u"В OCSP-ответе нет базового ответа.";
            return false;
        }
        // der_ and basic_ change only after every check passes, so a failed Import keeps the
        // response loaded before it.
        der_ = der;
        basic_ = std::move(basic);
        return true;
    }

    OCSP_BASICRESP* basic() const { return basic_.Get(); }

protected:
    // Import works on an empty object; every other member needs a loaded response. The default
    // case covers ids 7 to 10, the only ones left in the table.
    HRESULT Call(DISPID id, WORD, const Args& args, const VARIANT*, VARIANT* result) override {
        if (id == 1) return Import(args);
        if (!basic_) return Raise(OLE_E_BLANK, u"OCSP-ответ не загружен.");
        switch (id) {
            case 2: return Export(result);
            case 3: return Signer(result);
            case 4: return Verify(args, result);
            case 5: return Date(OCSP_resp_get0_produced_at(basic_.Get()), result);
            case 6: return IndexByCert(args, result);
            case 11:
                result->vt = VT_I4;
                result->lVal = OCSP_resp_count(basic_.Get());
                return S_OK;
            default: return Single(id, args, result);
        }
    }

private:
    HRESULT Import(const Args& args) {
        VARIANT v;
        VariantInit(&v);
        if (HRESULT hr = args.Get(0, VT_BSTR, &v); FAILED(hr)) return hr;
        // The BSTR is read as raw bytes over its byte length, so the DER must come as a byte
        // string. A text BSTR would be taken as its UTF-16 bytes and fail to parse.
        std::string der(reinterpret_cast<const char*>(v.bstrVal), SysStringByteLen(v.bstrVal));
        VariantClear(&v);
        std::u16string why;
        if (!Load(der, &why)) return Raise(CRYPT_E_ASN1_CORRUPT, why);
        return S_OK;
    }

    // Gives back the exact bytes loaded, not a re-encoding.
    HRESULT Export(VARIANT* result) { return ByteBstrResult(der_, result); }

    // The certificate the responder ID names, among those the response carries, as a certificate object.
    HRESULT Signer(VARIANT* result) {
        X509* signer = nullptr;
        // With no extra stack given, only the certificates inside the response are searched.
        if (OCSP_resp_get0_signer(basic_.Get(), &signer, nullptr) != 1 || !signer)
            return Raise(CRYPT_E_SIGNER_NOT_FOUND, u"В OCSP-ответе нет сертификата службы OCSP.");
        unsigned char* der = nullptr;
        const int n = i2d_X509(signer, &der);
        if (n <= 0) return Raise(CRYPT_E_ASN1_CORRUPT);
        const std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
        OPENSSL_free(der);
        IDispatch* object = nullptr;
        // The new object's single reference goes into result, for the caller to release.
        if (HRESULT hr = NewCapicomCertificate(bytes, &object); FAILED(hr)) return Raise(hr);
        result->vt = VT_DISPATCH;
        result->pdispVal = object;
        return S_OK;
    }

    // 0 when the response's signature verifies with the certificate's key and the certificate is the one
    // the responder ID names; else the reason's code.
    HRESULT Verify(const Args& args, VARIANT* result) {
        Owned<X509> cert;
        if (HRESULT hr = Certificate(args, 0, &cert); FAILED(hr)) return hr;
        // Once the argument reads, the call always returns S_OK and the outcome is the code in the
        // result. The responder ID is checked before the signature, so a wrong certificate gives
        // CRYPT_E_SIGNER_NOT_FOUND even when its key would verify.
        HRESULT code = S_OK;
        if (!NamedByResponderId(cert.Get()))
            code = CRYPT_E_SIGNER_NOT_FOUND;
        else if (!SignedBy(cert.Get()))
            code = NTE_BAD_SIGNATURE;
        // A failed check leaves entries on OpenSSL's error queue for this thread; they are cleared
        // so they are not left for the next OpenSSL call.
        ERR_clear_error();
        result->vt = VT_I4;
        result->lVal = code;
        return S_OK;
    }

    // The responder ID names the certificate: by its subject, or by the SHA-1 of its public key.
    bool NamedByResponderId(X509* cert) const {
        const ASN1_OCTET_STRING* keyHash = nullptr;
        const X509_name_st* name = nullptr;  // X509_NAME is CryptoAPI's structure name here
        // The responder ID holds either a name or a key hash; when a name is present it alone
        // decides.
        if (OCSP_resp_get0_id(basic_.Get(), &keyHash, &name) != 1) return false;
        if (name) return X509_NAME_cmp(name, X509_get_subject_name(cert)) == 0;
        const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(cert);
        unsigned char hash[SHA_DIGEST_LENGTH];
        // By key, the hash must be SHA-1 sized (20 bytes). It is compared with the SHA-1 of the
        // contents of the public key bit string.
        if (!keyHash || !key || ASN1_STRING_length(keyHash) != SHA_DIGEST_LENGTH) return false;
        SHA1(ASN1_STRING_get0_data(key), static_cast<std::size_t>(ASN1_STRING_length(key)), hash);
        return std::memcmp(hash, ASN1_STRING_get0_data(keyHash), SHA_DIGEST_LENGTH) == 0;
    }

    // The signature alone: the certificate is the one signer looked at, and no chain is built.
    bool SignedBy(X509* cert) const {
        // The stack only lends the pointer: sk_X509_free frees the stack, not the certificate.
        // OCSP_NOINTERN keeps the response's own certificates out of the signer search, and
        // OCSP_NOVERIFY skips the chain and trust checks, leaving only the signature.
        STACK_OF(X509)* certs = sk_X509_new_null();
        bool ok = certs && sk_X509_push(certs, cert) > 0 &&
                  OCSP_basic_verify(basic_.Get(), certs, nullptr, OCSP_NOINTERN | OCSP_NOVERIFY) == 1;
        sk_X509_free(certs);
        return ok;
    }

    HRESULT Date(const ASN1_GENERALIZEDTIME* t, VARIANT* result) {
        if (!LocalDate(t, result)) return Raise(E_INVALIDARG, u"Время в OCSP-ответе не читается.");
        return S_OK;
    }

    // The index of the single response whose CertID is the certificate's, with its issuer from the
    // stores and the hash the response used; -1 when none.
    HRESULT IndexByCert(const Args& args, VARIANT* result) {
        Owned<X509> cert;
        if (HRESULT hr = Certificate(args, 0, &cert); FAILED(hr)) return hr;
        // Without an issuer from the stores no CertID can be built, so the result stays -1 and
        // nothing is raised.
        Owned<X509> issuer = IssuerOf(cert.Get());
        result->vt = VT_I4;
        result->lVal = -1;
        // The loop ends at the first match, because lVal stops being negative.
        for (int i = 0; issuer && result->lVal < 0 && i < OCSP_resp_count(basic_.Get()); ++i) {
            const OCSP_CERTID* id = OCSP_SINGLERESP_get0_id(OCSP_resp_get0(basic_.Get(), i));
            ASN1_OBJECT* alg = nullptr;
            // Each single response may use its own hash, so the certificate's CertID is rebuilt
            // with that hash before OCSP_id_cmp. An algorithm with no known digest skips that
            // entry.
            OCSP_id_get0_info(nullptr, &alg, nullptr, nullptr, const_cast<OCSP_CERTID*>(id));
            const EVP_MD* md = alg ? EVP_get_digestbyobj(alg) : nullptr;
            Owned<OCSP_CERTID> own(md ? OCSP_cert_to_id(md, cert.Get(), issuer.Get()) : nullptr);
            if (own && OCSP_id_cmp(own.Get(), id) == 0) result->lVal = i;
        }
        return S_OK;
    }

    HRESULT Single(DISPID id, const Args& args, VARIANT* result) {
        VARIANT v;
        VariantInit(&v);
        // The index converts to VT_I4. OCSP_resp_get0 gives null past the end, and together with
        // the negative test any index out of range raises DISP_E_BADINDEX.
        if (HRESULT hr = args.Get(0, VT_I4, &v); FAILED(hr)) return hr;
        OCSP_SINGLERESP* single = OCSP_resp_get0(basic_.Get(), v.lVal);
        if (v.lVal < 0 || !single) return Raise(DISP_E_BADINDEX);
        int reason = 0;
        ASN1_GENERALIZEDTIME *revoked = nullptr, *thisUpdate = nullptr, *nextUpdate = nullptr;
        // SRStatus returns OpenSSL's status number as it is. The revocation time is set only for a
        // revoked certificate, and nextUpdate only when the responder gave one.
        const int status = OCSP_single_get0_status(single, &reason, &revoked, &thisUpdate, &nextUpdate);
        if (id == 7) {
            result->vt = VT_I4;
            result->lVal = status;
            return S_OK;
        }
        ASN1_GENERALIZEDTIME* t = id == 8 ? revoked : id == 9 ? thisUpdate : nextUpdate;
        // A missing time leaves result VT_EMPTY with S_OK, which is how SRRevTime and SRNextUpdate
        // come out empty.
        return t ? Date(t, result) : S_OK;
    }

    std::string der_;
    Owned<OCSP_BASICRESP> basic_;
};

// Send accepts zero or one argument, and Call never reads it.
const Member kRequestMembers[] = {
    {u"AddSingleRequest", 1, DISPATCH_METHOD, 1, 1},
    {u"Send", 2, DISPATCH_METHOD, 0, 1},
    {u"HTTPStatus", 3, DISPATCH_PROPERTYGET, 0, 0},
    {u"ServiceURL", 4, DISPATCH_PROPERTYGET | DISPATCH_PROPERTYPUT, 0, 0},
    {u"UseNonce", 5, DISPATCH_PROPERTYGET | DISPATCH_PROPERTYPUT, 0, 0},
};

// A request for one or more certificates. Send posts it to ServiceURL, else the setting "ocspcom.url",
// else the first certificate's responder, and hands back the response object: empty when the HTTP status
// (HTTPStatus) is not 200. A transport failure, a reply that is not a successful OCSP response, or one
// that does not echo the nonce (UseNonce, on by default) raises an exception. Send's argument is taken
// for compatibility and has no effect.
class Request final : public OcspObject {
public:
    Request() : OcspObject(u"OCSPCOM.OCSPRequest", kRequestMembers) {}

protected:
    HRESULT Call(DISPID id, WORD kind, const Args& args, const VARIANT* putValue, VARIANT* result) override {
        switch (id) {
            case 1: return Add(args);
            case 2: return Send(result);
            case 3:
                result->vt = VT_I4;
                result->lVal = static_cast<LONG>(httpStatus_);
                return S_OK;
            // A put delivers its value through putValue; any other call kind on ServiceURL or
            // UseNonce is a get. The default case can only be id 5.
            case 4: return kind == DISPATCH_PROPERTYPUT ? PutUrl(*putValue) : GetUrl(result);
            default: return kind == DISPATCH_PROPERTYPUT ? PutNonce(*putValue) : GetNonce(result);
        }
    }

private:
    struct Single {
        Owned<X509> cert;
        Owned<X509> issuer;
    };

    // The issuer is looked up now. A certificate whose issuer is not in the stores raises here and
    // is not kept.
    HRESULT Add(const Args& args) {
        Single s;
        if (HRESULT hr = Certificate(args, 0, &s.cert); FAILED(hr)) return hr;
        s.issuer = IssuerOf(s.cert.Get());
        if (!s.issuer) return Raise(CRYPT_E_NOT_FOUND, u"Не найден сертификат издателя проверяемого сертификата.");
        singles_.push_back(std::move(s));
        return S_OK;
    }

    // For example, with ServiceURL never set and "ocspcom.url" empty, the address is the first
    // added certificate's responder; with no certificates it is "".
    std::string Url() const {
        if (!url_.empty()) return url_;
        std::string configured = Setting("ocspcom.url");
        if (!configured.empty()) return configured;
        return singles_.empty() ? std::string() : ResponderOf(singles_.front().cert.Get());
    }

    HRESULT Send(VARIANT* result) {
        // HTTPStatus is reset first, so it reads 0 after any Send that fails before a reply.
        httpStatus_ = 0;
        if (singles_.empty()) return Raise(OLE_E_BLANK, u"В OCSP-запрос не добавлен ни один сертификат.");
        Owned<OCSP_REQUEST> request(OCSP_REQUEST_new());
        bool ok = request != nullptr;
        for (const Single& s : singles_) {
            // CertIDs use SHA-1. On success add0 moves the id into the request; on failure it is
            // freed here. Once ok is false, no later id is built.
            OCSP_CERTID* id = ok ? OCSP_cert_to_id(EVP_sha1(), s.cert.Get(), s.issuer.Get()) : nullptr;
            ok = id && OCSP_request_add0_id(request.Get(), id);
            if (!ok) OCSP_CERTID_free(id);
        }
        // A null value makes OpenSSL generate 16 random bytes. The request keeps them for the
        // nonce check after the reply.
        if (ok && nonce_) ok = OCSP_request_add1_nonce(request.Get(), nullptr, 16) == 1;
        unsigned char* der = nullptr;
        const int n = ok ? i2d_OCSP_REQUEST(request.Get(), &der) : 0;
        // Any failure while building or encoding the request is raised as E_OUTOFMEMORY.
        if (n <= 0) return Raise(E_OUTOFMEMORY);
        std::string body(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
        OPENSSL_free(der);

        const std::string url = Url();
        if (url.empty()) return Raise(CRYPT_E_NOT_FOUND, u"Не задан адрес службы OCSP, и сертификат его не называет.");
        // Only values above zero are used; anything else falls back to the setting's default.
        const long timeout = SettingInt("ocspcom.timeout_ms"), maxReply = SettingInt("ocspcom.max_reply");
        ServiceLimits limits{static_cast<DWORD>(timeout > 0 ? timeout : SettingIntDefault("ocspcom.timeout_ms")),
                             static_cast<std::size_t>(maxReply > 0 ? maxReply : SettingIntDefault("ocspcom.max_reply"))};
        ServiceReply reply;
        std::u16string why;
        // A transport failure raises with the address and the reason PostToService gave. A reply
        // with any HTTP status counts as success here.
        HRESULT hr = PostToService(url, "application/ocsp-request", body, limits, &reply, &why);
        if (FAILED(hr)) return Raise(hr, u"Служба OCSP " + Ascii(url.c_str()) + u" не ответила. " + why);
        httpStatus_ = reply.status;

        // A response object is returned for every reply. For a status other than 200 it stays
        // unloaded, so its members other than Import raise OLE_E_BLANK.
        auto* response = new (std::nothrow) Response;
        if (!response) return E_OUTOFMEMORY;
        if (reply.status == 200) {
            if (!response->Load(reply.body, &why)) {
                response->Release();
                return Raise(CRYPT_E_ASN1_CORRUPT, why);
            }
            // The request carries a nonce, so OpenSSL gives 1 for a match and -1 when the response
            // has none. Any other value is treated as a mismatch. With UseNonce off, no check is
            // made.
            const int check = nonce_ ? OCSP_check_nonce(request.Get(), response->basic()) : 1;
            if (check != 1) {
                response->Release();
                return Raise(NTE_BAD_DATA, check == -1 ? u"OCSP-ответ не содержит nonce запроса."
                                                       : u"Nonce OCSP-ответа не совпадает с nonce запроса.");
            }
        }
        result->vt = VT_DISPATCH;
        result->pdispVal = response;
        return S_OK;
    }

    HRESULT PutUrl(const VARIANT& value) {
        VARIANT v;
        VariantInit(&v);
        // A value that will not convert returns DISP_E_TYPEMISMATCH directly, not as an exception.
        if (FAILED(VariantChangeType(&v, &value, 0, VT_BSTR))) return DISP_E_TYPEMISMATCH;
        std::string url;
        bool ascii = true;
        // Only characters 0x21 to 0x7E pass, so a space or any non-ASCII character rejects the
        // whole value and url_ keeps its old one. An empty string is accepted and brings back
        // Url's fallbacks.
        for (UINT i = 0; i < SysStringLen(v.bstrVal); ++i) {
            ascii = ascii && v.bstrVal[i] > 0x20 && v.bstrVal[i] < 0x7f;
            url += static_cast<char>(v.bstrVal[i]);
        }
        VariantClear(&v);
        if (!ascii) return Raise(E_INVALIDARG, u"Адрес службы OCSP должен состоять из символов ASCII.");
        url_ = url;
        return S_OK;
    }
    HRESULT GetUrl(VARIANT* result) {
        // Reports the address Send would use now, fallbacks included, so it may be empty.
        result->bstrVal = NewBstr(Ascii(Url().c_str()));
        if (!result->bstrVal) return E_OUTOFMEMORY;
        result->vt = VT_BSTR;
        return S_OK;
    }
    HRESULT PutNonce(const VARIANT& value) {
        VARIANT v;
        VariantInit(&v);
        if (FAILED(VariantChangeType(&v, &value, 0, VT_BOOL))) return DISP_E_TYPEMISMATCH;
        // After conversion any value other than VARIANT_FALSE counts as on.
        nonce_ = v.boolVal != VARIANT_FALSE;
        return S_OK;
    }
    HRESULT GetNonce(VARIANT* result) {
        result->vt = VT_BOOL;
        result->boolVal = nonce_ ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }

    // Kept in the order added; the first one supplies the fallback responder address.
    std::vector<Single> singles_;
    std::string url_;
    bool nonce_ = true;
    // Status of the last reply, whatever its code; 0 before any reply.
    DWORD httpStatus_ = 0;
};

}  // namespace

HRESULT CreateOcspRequest(IUnknown** out) { return MakeComponent<Request>(out); }
HRESULT CreateOcspResponse(IUnknown** out) { return MakeComponent<Response>(out); }

}  // namespace platform::com
