// The time-stamp client components: an RFC 3161 request over the hash of a HashedData object, posted
// within a time and size limit, the reply checked against the request, and the token it carries.
#include <openssl/err.h>
#include <openssl/ess.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/ts.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

#include "com/internal.h"
#include "com/ossl.h"
#include "crypt/gost_engine.h"
#include "kit/kit.h"
#include "platform/crypt.h"
#include "platform/crypt32.h"
#include "platform/kernel.h"
#include "platform/registry.h"

namespace platform::com {
namespace {

// The certificate is not valid for the requested usage.
constexpr HRESULT kWrongUsage = static_cast<HRESULT>(0x800B0110u);
// A TimeStampResp with its token is a few kilobytes; anything much longer is not one.
constexpr std::size_t kMaxReplyBytes = 256 * 1024;
// Where the CSP's time-stamp policy names the service used when a request has no address of its own.
constexpr const char* kPolicyKey = "SOFTWARE\\Policies\\Crypto-Pro\\TSP";


// Decodes a whole DER string and refuses any trailing bytes. For example, 10 bytes whose object
// ends after 8 leave p 2 bytes short of the end, so the result is reset to null. Callers get
// either an object that covers every byte or nothing.
template <class T, class Decode>
Owned<T> DecodeWhole(const std::string& der, Decode decode) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    Owned<T> out(decode(nullptr, &p, static_cast<long>(der.size())));
    // The decoder advances p past the bytes it consumed, so comparing p with the end of the string
    // is how leftover data is detected.
    if (out && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) out.Reset();
    return out;
}

// Writes an object to DER through an i2d-style writer that allocates its own buffer. A negative or
// zero length from the writer gives an empty string, which every caller treats as failure.
template <class T, class Writer>
std::string Encode(T* object, Writer encode) {
    unsigned char* der = nullptr;
    const int n = encode(object, &der);
    // The writer's buffer is copied into the string, so it can be released right after.
    std::string out = n > 0 ? std::string(reinterpret_cast<char*>(der), n) : std::string();
    OPENSSL_free(der);
    return out;
}

// Digits and a leading minus sign are ASCII, so widening each char gives the UTF-16 text directly.
std::u16string Digits(long value) {
    const std::string text = std::to_string(value);
    return std::u16string(text.begin(), text.end());
}

std::string BstrBytes(BSTR text) {
    // Uses the BSTR's byte length, not its character count, so binary DER packed into a BSTR comes
    // out byte for byte. A null BSTR gives an empty string.
    return text ? std::string(reinterpret_cast<const char*>(text), SysStringByteLen(text)) : std::string();
}

// The digest of a HashedData algorithm number, as that component numbers them.
const EVP_MD* DigestOfAlgorithm(LONG algorithm) {
    // Any number not listed gives null, which PutHash reports as NTE_BAD_ALGID. The GOST digests
    // are looked up by NID and can also come back null when they are not registered.
    switch (algorithm) {
        case 0: return EVP_sha1();
        case 3: return EVP_md5();
        case 4: return EVP_sha256();
        case 5: return EVP_sha384();
        case 6: return EVP_sha512();
        case 100: return EVP_get_digestbynid(NID_id_GostR3411_94);
        case 101: return EVP_get_digestbynid(NID_id_GostR3411_2012_256);
        case 102: return EVP_get_digestbynid(NID_id_GostR3411_2012_512);
        default: return nullptr;
    }
}

// Decodes hex of either letter case into bytes; "0aFF" becomes 0x0A 0xFF.
bool FromHex(const std::u16string& hex, std::string* out) {
    auto value = [](char16_t c) {
        if (c >= u'0' && c <= u'9') return c - u'0';
        if (c >= u'A' && c <= u'F') return c - u'A' + 10;
        if (c >= u'a' && c <= u'f') return c - u'a' + 10;
        return -1;
    };
    // Odd-length input fails at once. A bad digit part way through also fails, with out already
    // holding the bytes decoded so far.
    if (hex.size() % 2) return false;
    out->clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = value(hex[i]), lo = value(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<char>(hi * 16 + lo));
    }
    // Empty input decodes to no bytes and counts as a failure, so an empty imprint never passes.
    return !out->empty();
}

// A token: signed data of the content type id-ct-TSTInfo with one signer, and the TSTInfo it signs.
struct Token {
    Owned<PKCS7> p7;
    Owned<TS_TST_INFO> info;
};

// Accepts only a whole DER SignedData whose content type is TSTInfo and which has exactly one
// signer. CheckSignature relies on that single signer being at index 0.
bool ReadToken(const std::string& der, Token* token) {
    token->p7 = DecodeWhole<PKCS7>(der, d2i_PKCS7);
    if (!token->p7 || !PKCS7_type_is_signed(token->p7.Get()) || !token->p7->d.sign->contents ||
        OBJ_obj2nid(token->p7->d.sign->contents->type) != NID_id_smime_ct_TSTInfo ||
        sk_PKCS7_SIGNER_INFO_num(PKCS7_get_signer_info(token->p7.Get())) != 1)
        return false;
    // Parses the TSTInfo out of the signed content. The error queue is cleared so a failed parse
    // leaves nothing behind for later OpenSSL calls to report.
    token->info.Reset(PKCS7_to_TS_TST_INFO(token->p7.Get()));
    ERR_clear_error();
    // Besides parsing, the TSTInfo's version must be 1.
    return token->info && TS_TST_INFO_get_version(token->info.Get()) == 1;
}

// The certificate among the token's own that its signer names, or null.
Owned<X509> SignerOf(PKCS7* p7) {
    // With no extra certificates and flags 0, the signer is looked up only among the token's own
    // certificates. The stack must be freed, but the certificates in it belong to p7.
    STACK_OF(X509)* signers = PKCS7_get0_signers(p7, nullptr, 0);
    ERR_clear_error();
    Owned<X509> out;
    // A missing signer gives a null stack, whose count is -1, so out stays null.
    if (sk_X509_num(signers) == 1) {
        X509* cert = sk_X509_value(signers, 0);
        // Takes its own reference, because the certificate otherwise lives only as long as p7.
        X509_up_ref(cert);
        out.Reset(cert);
    }
    sk_X509_free(signers);
    return out;
}

// A signed attribute's one SEQUENCE value decoded as item, or null.
template <class T>
T* SignedAttribute(PKCS7_SIGNER_INFO* si, int nid, const ASN1_ITEM* item) {
    // Only a SEQUENCE value is unpacked. An absent attribute, or one of another type, gives null,
    // which the ESS check then sees as not present.
    ASN1_TYPE* value = PKCS7_get_signed_attribute(si, nid);
    if (!value || value->type != V_ASN1_SEQUENCE) return nullptr;
    return static_cast<T*>(ASN1_item_unpack(value->value.sequence, item));
}

// These numbers are what Verify hands to scripts, so their values must stay as they are.
enum class StampCheck { Valid = 0, BadSignature = 1, NotTimeStamping = 2 };

// The signature over the TSTInfo with cert's key, the signing-certificate attribute naming cert, and
// cert made for time stamping only (the critical extended key usage of RFC 3161).
StampCheck CheckSignature(PKCS7* p7, X509* cert) {
    // ReadToken guarantees exactly one signer, so index 0 is it.
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), 0);
    // Opens a reader over the TSTInfo content. Draining it feeds the digest that
    // PKCS7_signatureVerify then compares with the signed attributes.
    Owned<BIO> data(PKCS7_dataInit(p7, nullptr));
    bool ok = data != nullptr;
    char buffer[4096];
    // The loop body is empty on purpose: the reads alone push the whole content through the
    // digest.
    while (ok && BIO_read(data.Get(), buffer, sizeof buffer) > 0) {
    }
    ok = ok && PKCS7_signatureVerify(data.Get(), p7, si, cert) == 1;
    if (ok) {
        auto* ess = SignedAttribute<ESS_SIGNING_CERT>(si, NID_id_smime_aa_signingCertificate,
                                                      ASN1_ITEM_rptr(ESS_SIGNING_CERT));
        auto* ess2 = SignedAttribute<ESS_SIGNING_CERT_V2>(si, NID_id_smime_aa_signingCertificateV2,
                                                          ASN1_ITEM_rptr(ESS_SIGNING_CERT_V2));
        STACK_OF(X509)* chain = sk_X509_new_null();
        // The chain holds only cert, and the last argument 1 makes a signing-certificate attribute
        // required. The check therefore passes only when an attribute names this certificate.
        ok = chain && sk_X509_push(chain, cert) > 0 && OSSL_ESS_check_signing_certs(ess, ess2, chain, 1) == 1;
        // Frees the stack but not cert, which stays owned by the caller.
        sk_X509_free(chain);
        ESS_SIGNING_CERT_free(ess);
        ESS_SIGNING_CERT_V2_free(ess2);
    }
    ERR_clear_error();
    if (!ok) return StampCheck::BadSignature;
    // The purpose check runs only after the signature holds, so a token with a bad signature
    // reports 1 even if its certificate is also unfit.
    if (X509_check_purpose(cert, X509_PURPOSE_TIMESTAMP_SIGN, 0) != 1) return StampCheck::NotTimeStamping;
    return StampCheck::Valid;
}

// The dispatch ids here are the ones Call switches on, so an id changed in one place must be
// changed in the other.
const Member kStampMembers[] = {
    {u"Export", 1, DISPATCH_METHOD, 0, 0},
    {u"Import", 2, DISPATCH_METHOD, 1, 1},
    {u"TSACertificate", 3, DISPATCH_PROPERTYGET, 0, 0},
    {u"VerifyStamp", 4, DISPATCH_METHOD, 1, 1},
    {u"Time", 5, DISPATCH_PROPERTYGET, 0, 0},
};

// One time-stamp token: imported, or handed over by a request's Send.
class Stamp final : public DispatchObject {
public:
    // GOST keys and signatures exist only in the engine.
    Stamp() : DispatchObject(u"TSPCOM.TSPStamp", kStampMembers) { crypt::GostEngine(); }
    // Replaces the bytes and the parsed token together, so der_ and token_ always describe the
    // same token.
    void Take(std::string der, Token token) {
        der_ = std::move(der);
        token_ = std::move(token);
    }

protected:
    HRESULT Call(DISPID id, WORD, const Args& args, const VARIANT*, VARIANT* result) override {
        if (id == 2) return Import(args);
        // An empty der_ means no token yet. Every member except Import then raises OLE_E_BLANK,
        // which is also what a Stamp from a non-200 Send returns.
        if (der_.empty()) return Raise(OLE_E_BLANK, u"Штамп времени не загружен.");
        switch (id) {
            case 1: return Export(result);
            case 3: return Certificate(result);
            case 4: return Verify(args, result);
            // Reached by id 5, Time.
            default: return Time(result);
        }
    }

private:
    HRESULT Import(const Args& args) {
        VARIANT bytes;
        VariantInit(&bytes);
        if (HRESULT hr = args.Get(0, VT_BSTR, &bytes); FAILED(hr)) return hr;
        std::string der = BstrBytes(bytes.bstrVal);
        VariantClear(&bytes);
        Token token;
        // A failed import leaves any token already loaded as it was, because Take runs only after
        // ReadToken succeeds.
        if (!ReadToken(der, &token)) return Raise(CRYPT_E_ASN1_BADTAG, u"Данные не являются штампом времени.");
        Take(std::move(der), std::move(token));
        return S_OK;
    }

    HRESULT Export(VARIANT* result) { return ByteBstrResult(der_, result); }

    // A CAPICOM certificate object with the certificate that signed the token.
    HRESULT Certificate(VARIANT* result) {
        Owned<X509> signer = SignerOf(token_.p7.Get());
        if (!signer) return Raise(CRYPT_E_NOT_FOUND, u"В штампе времени нет сертификата службы штампов времени.");
        IDispatch* cert = nullptr;
        // The signer is re-encoded to DER for the CAPICOM wrapper, and the new object's reference
        // goes to the caller.
        if (HRESULT hr = NewCapicomCertificate(Encode(signer.Get(), i2d_X509), &cert); FAILED(hr)) return Raise(hr);
        result->vt = VT_DISPATCH;
        result->pdispVal = cert;
        return S_OK;
    }

    // 0 when the token verifies with the certificate of the object given and that certificate is a
    // time-stamping one; 1 for a signature that does not verify; 2 for a certificate not for time stamps.
    HRESULT Verify(const Args& args, VARIANT* result) {
        VARIANT object;
        VariantInit(&object);
        if (HRESULT hr = args.Get(0, VT_DISPATCH, &object); FAILED(hr)) return hr;
        std::string der;
        HRESULT hr = CapicomCertificateDer(object.pdispVal, &der);
        VariantClear(&object);
        if (FAILED(hr)) return Raise(hr);
        Owned<X509> cert = DecodeWhole<X509>(der, d2i_X509);
        // The certificate must parse as DER with no trailing bytes, or the call raises instead of
        // returning a result.
        if (!cert) return Raise(CRYPT_E_ASN1_BADTAG);
        result->vt = VT_I4;
        result->lVal = static_cast<LONG>(CheckSignature(token_.p7.Get(), cert.Get()));
        return S_OK;
    }

    // The time of the stamp in the local time of the machine.
    HRESULT Time(VARIANT* result) {
        struct tm tm{};
        if (!ASN1_TIME_to_tm(TS_TST_INFO_get_time(token_.info.Get()), &tm))
            return Raise(CRYPT_E_ASN1_BADTAG, u"Время штампа не читается.");
        // The fields follow SYSTEMTIME's order: year, month, day of week, day, hour, minute,
        // second, milliseconds. tm counts years from 1900 and months from 0, so both are shifted;
        // a tm_mon of 0 becomes month 1. Fractions of a second are dropped.
        SYSTEMTIME utc{static_cast<WORD>(tm.tm_year + 1900), static_cast<WORD>(tm.tm_mon + 1),
                       static_cast<WORD>(tm.tm_wday),        static_cast<WORD>(tm.tm_mday),
                       static_cast<WORD>(tm.tm_hour),        static_cast<WORD>(tm.tm_min),
                       static_cast<WORD>(tm.tm_sec),         0};
        SYSTEMTIME local{};
        DATE date = 0;
        // A null time zone converts with the machine's current zone. The local time then becomes
        // an OLE DATE.
        if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) || !SystemTimeToVariantTime(&local, &date))
            return Raise(E_UNEXPECTED, u"Время штампа не переводится в местное.");
        result->vt = VT_DATE;
        result->date = date;
        return S_OK;
    }

    std::string der_;
    Token token_;
};

// The address the CSP's policy names, or empty.
std::u16string PolicyAddress() {
    // The machine hive is read first, so a machine-wide address wins over the user's.
    for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        HKEY key = nullptr;
        if (RegOpenKeyExA(hive, kPolicyKey, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
        WCHAR buffer[1024];
        // One WCHAR of the 1024 is held back, so at most 1023 characters are read into the buffer.
        DWORD type = 0, size = sizeof buffer - sizeof(WCHAR);
        const LONG rc = RegQueryValueExW(key, u"DefaultTSPURL", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
        RegCloseKey(key);
        if (rc == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
            // size is in bytes, so halving it gives the character count. Trailing NULs stored with
            // the value are then stripped, and a value that is only NULs counts as absent.
            std::u16string text(buffer, size / sizeof(WCHAR));
            while (!text.empty() && text.back() == u'\0') text.pop_back();
            if (!text.empty()) return text;
        }
    }
    return {};
}

// The ids match the cases in Call. Id 1 takes property put and id 2 takes put-by-reference,
// matching the kinds tested there.
const Member kRequestMembers[] = {
    {u"TSAAddress", 1, DISPATCH_PROPERTYGET | DISPATCH_PROPERTYPUT, 0, 0},
    {u"Hash", 2, DISPATCH_PROPERTYGET | DISPATCH_PROPERTYPUTREF, 0, 0},
    {u"Export", 3, DISPATCH_METHOD, 0, 0},
    {u"Send", 4, DISPATCH_METHOD, 0, 1},
    {u"HTTPStatus", 5, DISPATCH_PROPERTYGET, 0, 0},
};

// A request: the imprint is taken from the HashedData object when it is set, with a new nonce each time.
class Request final : public DispatchObject {
public:
    Request() : DispatchObject(u"TSPCOM.TSPRequest", kRequestMembers) { crypt::GostEngine(); }

protected:
    // Drops the reference PutHash took on the HashedData object.
    ~Request() override {
        if (hash_) hash_->Release();
    }

    HRESULT Call(DISPID id, WORD kind, const Args& args, const VARIANT* putValue, VARIANT* result) override {
        switch (id) {
            case 1: return kind == DISPATCH_PROPERTYPUT ? PutAddress(*putValue) : GetAddress(result);
            case 2: return kind == DISPATCH_PROPERTYPUTREF ? PutHash(*putValue) : GetHash(result);
            case 3: return Export(result);
            case 4: return Send(args, result);
            // Id 5, HTTPStatus. It reads 0 until a post gets a reply, and again after a post that
            // failed.
            default:
                result->vt = VT_I4;
                result->lVal = httpStatus_;
                return S_OK;
        }
    }

private:
    HRESULT GetAddress(VARIANT* result) {
        // The BSTR is a new copy owned by the caller.
        result->bstrVal = NewBstr(address_);
        if (!result->bstrVal) return E_OUTOFMEMORY;
        result->vt = VT_BSTR;
        return S_OK;
    }
    HRESULT PutAddress(const VARIANT& value) {
        VARIANT text;
        VariantInit(&text);
        if (FAILED(VariantChangeType(&text, &value, 0, VT_BSTR))) return DISP_E_TYPEMISMATCH;
        address_.assign(text.bstrVal, SysStringLen(text.bstrVal));
        VariantClear(&text);
        return S_OK;
    }
    HRESULT GetHash(VARIANT* result) {
        // With no hash set, the call succeeds and leaves result as the caller passed it.
        if (!hash_) return S_OK;
        // The caller gets its own reference, so one is added before handing the object out.
        hash_->AddRef();
        result->vt = VT_DISPATCH;
        result->pdispVal = hash_;
        return S_OK;
    }

    // The object's algorithm and value make the request's imprint.
    HRESULT PutHash(const VARIANT& value) {
        IDispatch* object = nullptr;
        // Accepts the object passed directly or by reference. Anything else, a null object
        // included, is a type mismatch.
        if (value.vt == VT_DISPATCH) object = value.pdispVal;
        else if (value.vt == (VT_BYREF | VT_DISPATCH) && value.ppdispVal) object = *value.ppdispVal;
        if (!object) return DISP_E_TYPEMISMATCH;
        VARIANT algorithm, hex;
        VariantInit(&algorithm);
        VariantInit(&hex);
        // Value is read only when Algorithm was read. Both come through the object's own dispatch
        // interface.
        HRESULT hr = CallMember(object, u"Algorithm", DISPATCH_PROPERTYGET, {}, &algorithm);
        if (SUCCEEDED(hr)) hr = CallMember(object, u"Value", DISPATCH_PROPERTYGET, {}, &hex);
        const EVP_MD* md = SUCCEEDED(hr) && algorithm.vt == VT_I4 ? DigestOfAlgorithm(algorithm.lVal) : nullptr;
        std::string imprint;
        // The decoded Value must be exactly the digest's length. SHA-256, number 4, needs 64 hex
        // digits, that is 32 bytes.
        const bool read = md && hex.vt == VT_BSTR && FromHex(std::u16string(hex.bstrVal, SysStringLen(hex.bstrVal)), &imprint) &&
                          imprint.size() == static_cast<std::size_t>(EVP_MD_get_size(md));
        VariantClear(&algorithm);
        VariantClear(&hex);
        // A failed dispatch call is reported with its own code before the algorithm or length
        // problem.
        if (FAILED(hr)) return Raise(hr);
        if (!read) return Raise(NTE_BAD_ALGID, u"Хэш запроса штампа времени не прочитан.");
        std::string der = MakeRequest(md, imprint);
        if (der.empty()) return Raise(E_OUTOFMEMORY);
        // AddRef comes before the old object's Release, so setting the same object again never
        // drops its count to zero. On any failure above, hash_ and request_ keep their earlier
        // values.
        object->AddRef();
        if (hash_) hash_->Release();
        hash_ = object;
        request_ = std::move(der);
        return S_OK;
    }

    // Builds a version 1 TimeStampReq with the digest's OID and NULL parameters, the imprint, a
    // random nonce, and certReq set. certReq asks the service to include its certificate, which
    // SignerOf needs later.
    static std::string MakeRequest(const EVP_MD* md, const std::string& imprint) {
        Owned<TS_REQ> req(TS_REQ_new());
        TS_MSG_IMPRINT* mi = TS_MSG_IMPRINT_new();
        X509_ALGOR* alg = X509_ALGOR_new();
        unsigned char nonceBytes[8];
        const bool random = RAND_bytes(nonceBytes, sizeof nonceBytes) == 1;
        // Forces the first nonce byte into 1..127. The integer is then positive and takes all 8
        // bytes; a first byte of 0xFF becomes 0x7F.
        nonceBytes[0] = static_cast<unsigned char>((nonceBytes[0] & 0x7f) | 0x01);
        BIGNUM* bn = BN_bin2bn(nonceBytes, sizeof nonceBytes, nullptr);
        ASN1_INTEGER* nonce = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
        bool ok = req && mi && alg && random && nonce && X509_ALGOR_set0(alg, OBJ_nid2obj(EVP_MD_get_type(md)), V_ASN1_NULL, nullptr) == 1 &&
                  TS_MSG_IMPRINT_set_algo(mi, alg) == 1 &&
                  TS_MSG_IMPRINT_set_msg(mi, reinterpret_cast<unsigned char*>(const_cast<char*>(imprint.data())),
                                         static_cast<int>(imprint.size())) == 1 &&
                  TS_REQ_set_version(req.Get(), 1) == 1 && TS_REQ_set_msg_imprint(req.Get(), mi) == 1 &&
                  TS_REQ_set_nonce(req.Get(), nonce) == 1 && TS_REQ_set_cert_req(req.Get(), 1) == 1;
        // These temporaries are freed on every path, whether or not the request was built.
        ASN1_INTEGER_free(nonce);
        BN_free(bn);
        X509_ALGOR_free(alg);
        TS_MSG_IMPRINT_free(mi);
        return ok ? Encode(req.Get(), i2d_TS_REQ) : std::string();
    }

    HRESULT Export(VARIANT* result) {
        // Only a successful PutHash fills request_.
        if (request_.empty()) return Raise(OLE_E_BLANK, u"Не задан хэш запроса штампа времени.");
        return ByteBstrResult(request_, result);
    }

    // Posts the request and hands back a stamp: empty when the service's HTTP status was not 200 (the
    // caller reads HTTPStatus), else with the token of a granted reply that answers this request.
    HRESULT Send(const Args& args, VARIANT* result) {
        VARIANT show;
        VariantInit(&show);
        // A true optional first argument only writes a debug line; no window is ever shown.
        if (!args.IsMissing(0) && SUCCEEDED(args.Get(0, VT_BOOL, &show)) && show.boolVal)
            OutputDebugStringA("TSPCOM.TSPRequest.Send: no progress window is shown here");
        if (request_.empty()) return Raise(OLE_E_BLANK, u"Не задан хэш запроса штампа времени.");
        // An address set on the object takes precedence; otherwise the policy's address is used.
        const std::u16string url = address_.empty() ? PolicyAddress() : address_;
        if (url.empty()) return Raise(E_INVALIDARG, u"Не задан адрес службы штампов времени.");
        // Reset before posting, so a post that fails leaves HTTPStatus at 0 rather than the last
        // call's value.
        httpStatus_ = 0;
        // The timeout comes from the tspcom.timeout_ms setting, and the reply body is limited to
        // kMaxReplyBytes.
        const ServiceLimits limits{static_cast<DWORD>(platform::SettingInt("tspcom.timeout_ms")), kMaxReplyBytes};
        ServiceReply reply;
        std::u16string why;
        if (HRESULT hr = PostToService(detail::Utf16ToUtf8(url), "application/timestamp-query", request_, limits, &reply, &why);
            FAILED(hr))
            return Raise(hr, why);
        httpStatus_ = static_cast<LONG>(reply.status);
        // A Stamp is returned even for a non-200 status, but it stays empty.
        auto* stamp = new (std::nothrow) Stamp;
        if (!stamp) return E_OUTOFMEMORY;
        if (httpStatus_ == 200) {
            Token token;
            std::string der;
            // A reply that fails the checks releases the new stamp and returns the error.
            // HTTPStatus still reads 200.
            if (HRESULT hr = CheckReply(reply.body, &der, &token); FAILED(hr)) {
                stamp->Release();
                return hr;
            }
            stamp->Take(std::move(der), std::move(token));
        }
        result->vt = VT_DISPATCH;
        result->pdispVal = stamp;
        return S_OK;
    }

    // A granted reply whose token is signed by a time-stamping certificate it carries, over this
    // request's imprint with this request's nonce.
    HRESULT CheckReply(const std::string& reply, std::string* der, Token* token) {
        Owned<TS_RESP> resp = DecodeWhole<TS_RESP>(reply, d2i_TS_RESP);
        ERR_clear_error();
        if (!resp) return Raise(CRYPT_E_ASN1_BADTAG, u"Ответ службы штампов времени не разобран.");
        // Status 0, granted, and 1, granted with modifications, are both accepted. Any other
        // status, such as 2, fails with its number in the message.
        const long status = ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(resp.Get())));
        if (status != 0 && status != 1)
            return Raise(CRYPT_E_NOT_FOUND, u"Служба штампов времени отказала в штампе: статус " + Digits(status) + u".");
        PKCS7* p7 = TS_RESP_get_token(resp.Get());
        *der = p7 ? Encode(p7, i2d_PKCS7) : std::string();
        if (der->empty() || !ReadToken(*der, token))
            return Raise(CRYPT_E_ASN1_BADTAG, u"В ответе службы штампов времени нет штампа.");
        // Parses this object's own request back, to compare it with what the service stamped.
        Owned<TS_REQ> req = DecodeWhole<TS_REQ>(request_, d2i_TS_REQ);
        if (!req) return Raise(E_UNEXPECTED);
        TS_MSG_IMPRINT* asked = TS_REQ_get_msg_imprint(req.Get());
        TS_MSG_IMPRINT* stamped = TS_TST_INFO_get_msg_imprint(token->info.Get());
        const ASN1_OBJECT* askedAlg = nullptr;
        const ASN1_OBJECT* stampedAlg = nullptr;
        X509_ALGOR_get0(&askedAlg, nullptr, nullptr, TS_MSG_IMPRINT_get_algo(asked));
        X509_ALGOR_get0(&stampedAlg, nullptr, nullptr, TS_MSG_IMPRINT_get_algo(stamped));
        // Both the digest algorithm's OID and the digest bytes must equal the request's.
        if (OBJ_cmp(askedAlg, stampedAlg) != 0 ||
            ASN1_OCTET_STRING_cmp(TS_MSG_IMPRINT_get_msg(asked), TS_MSG_IMPRINT_get_msg(stamped)) != 0)
            return Raise(CRYPT_E_HASH_VALUE, u"Штамп времени выдан не на эти данные.");
        const ASN1_INTEGER* nonce = TS_TST_INFO_get_nonce(token->info.Get());
        // The request always carries a nonce, so a token without one, or with a different one, is
        // rejected.
        if (!nonce || ASN1_INTEGER_cmp(nonce, TS_REQ_get_nonce(req.Get())) != 0)
            return Raise(NTE_BAD_DATA, u"Штамп времени выдан не на этот запрос (nonce).");
        Owned<X509> signer = SignerOf(token->p7.Get());
        if (!signer) return Raise(CRYPT_E_NOT_FOUND, u"В штампе времени нет сертификата службы штампов времени.");
        // The certificate checked is the one the token carries. Its signature, ESS binding and
        // purpose decide the result.
        switch (CheckSignature(token->p7.Get(), signer.Get())) {
            case StampCheck::Valid: return S_OK;
            case StampCheck::BadSignature: return Raise(NTE_BAD_SIGNATURE, u"Подпись штампа времени не верна.");
            case StampCheck::NotTimeStamping:
                return Raise(kWrongUsage, u"Сертификат службы не предназначен для штампов времени.");
        }
        // Reached only for a value outside the three StampCheck cases.
        return E_UNEXPECTED;
    }

    std::u16string address_;
    // A counted reference, held from a successful PutHash until the next one or destruction.
    IDispatch* hash_ = nullptr;
    // DER of the request built from hash_, with a fresh nonce on each PutHash; CheckReply compares
    // replies against it.
    std::string request_;
    LONG httpStatus_ = 0;
};

}  // namespace

// Each call creates a new Request; nothing is shared between instances.
HRESULT CreateTspRequest(IUnknown** out) { return MakeComponent<Request>(out); }
HRESULT CreateTspStamp(IUnknown** out) { return MakeComponent<Stamp>(out); }

}  // namespace platform::com
