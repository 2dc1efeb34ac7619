// The certificate and hashed-data components: a certificate imported and exported as Base64 or DER,
// and hashes of byte strings, the GOST ones by the provider, the others by OpenSSL.
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "com/internal.h"
#include "platform/crypt.h"
#include "platform/crypt32.h"
#include "platform/kernel.h"
#include "posix/posix.h"

namespace platform::com {
namespace {

// Encoding types of Export and Import.
constexpr LONG kEncodeBase64 = 0;
constexpr LONG kEncodeBinary = 1;
// Export accepts this value and produces Base64, the same as kEncodeBase64.
constexpr LONG kEncodeAny = 2;

// The hash algorithms by number; 100 and up are the GOST hashes.
constexpr LONG kHashSha1 = 0, kHashMd5 = 3, kHashSha256 = 4, kHashSha384 = 5, kHashSha512 = 6;
constexpr LONG kHashGost94 = 100, kHashGost2012_256 = 101, kHashGost2012_512 = 102;

// The thread's last error is mapped to an HRESULT. Zero gives E_FAIL, a value with the high bit
// already set passes through unchanged, and a plain Win32 code such as 5 becomes
// HRESULT_FROM_WIN32(5).
HRESULT LastErrorCode() {
    const DWORD e = GetLastError();
    if (e == 0) return E_FAIL;
    return (e & 0x80000000u) ? static_cast<HRESULT>(e) : HRESULT_FROM_WIN32(e);
}

// The function returns the Base64 value 0 to 63, or -1 for any other character. That includes '='
// and whitespace, which the caller handles before calling.
int Base64Value(char16_t c) {
    if (c >= u'A' && c <= u'Z') return c - u'A';
    if (c >= u'a' && c <= u'z') return c - u'a' + 26;
    if (c >= u'0' && c <= u'9') return c - u'0' + 52;
    if (c == u'+') return 62;
    if (c == u'/') return 63;
    return -1;
}

// Base64 text, PEM armour lines and line breaks allowed; false for any other character or a broken end.
bool DecodeBase64(const std::u16string& text, std::vector<BYTE>* out) {
    // The first pass drops every line that starts with five dashes and joins the rest. The \n
    // separators are lost; any \r stays and is skipped below.
    std::u16string body;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(u'\n', at);
        if (end == std::u16string::npos) end = text.size();
        std::u16string line = text.substr(at, end - at);
        if (line.rfind(u"-----", 0) != 0) body += line;
        at = end + 1;
    }
    out->clear();
    // buffer collects six bits per character, and bits counts how many of them have not been
    // written out yet.
    unsigned bits = 0, buffer = 0, padding = 0;
    for (char16_t c : body) {
        if (c == u'\r' || c == u' ' || c == u'\t') continue;
        if (c == u'=') {
            ++padding;
            continue;
        }
        const int v = Base64Value(c);
        // A data character after any '=' fails the decode, so padding can appear only at the end.
        if (v < 0 || padding) return false;
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // The top eight pending bits are written out. Older bits later shift out of the
            // unsigned buffer, and only the low bits are read again.
            out->push_back(static_cast<BYTE>(buffer >> bits));
        }
    }
    // For a clean end, "TWE=" yields 'M' and 'a' and leaves 2 zero bits, which passes. A lone
    // final character leaves 6 bits and fails, non-zero leftover bits fail, and an empty result
    // fails.
    return padding <= 2 && bits < 6 && (buffer & ((1u << bits) - 1)) == 0 && !out->empty();
}

// Base64 in lines of 64 characters, each ended by CR LF.
std::u16string EncodeBase64(const BYTE* data, std::size_t length) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::u16string out, line;
    // Each 3 bytes become 4 characters. A short last group is padded with zero bytes and '=' marks
    // each missing byte, so 1 byte gives two characters and "==".
    for (std::size_t i = 0; i < length; i += 3) {
        const unsigned b0 = data[i], b1 = i + 1 < length ? data[i + 1] : 0, b2 = i + 2 < length ? data[i + 2] : 0;
        const unsigned group = (b0 << 16) | (b1 << 8) | b2;
        line += static_cast<char16_t>(kAlphabet[(group >> 18) & 63]);
        line += static_cast<char16_t>(kAlphabet[(group >> 12) & 63]);
        line += i + 1 < length ? static_cast<char16_t>(kAlphabet[(group >> 6) & 63]) : u'=';
        line += i + 2 < length ? static_cast<char16_t>(kAlphabet[group & 63]) : u'=';
        // Lines grow four characters at a time, so the check hits 64 exactly.
        if (line.size() == 64) {
            out += line + u"\r\n";
            line.clear();
        }
    }
    // The last partial line also ends with CR LF, and empty input gives an empty string.
    if (!line.empty()) out += line + u"\r\n";
    return out;
}

// Invoke checks each entry's DISPID, call kinds and argument bounds: Import needs exactly one
// argument and Export takes zero or one.
const Member kCertificateMembers[] = {
    {u"Import", 1, DISPATCH_METHOD, 1, 1},
    {u"Export", 2, DISPATCH_METHOD, 0, 1},
};

// The object holds at most one certificate context. Each successful Import replaces it, and the
// destructor releases it.
class Certificate final : public DispatchObject {
public:
    Certificate() : DispatchObject(u"CAPICOM.Certificate", kCertificateMembers) {}

protected:
    ~Certificate() override {
        if (cert_) CertFreeCertificateContext(cert_);
    }

    // Invoke has already rejected DISPIDs missing from kCertificateMembers, so any id other than 1
    // here is Export.
    HRESULT Call(DISPID id, WORD, const Args& args, const VARIANT*, VARIANT* result) override {
        return id == 1 ? Import(args) : Export(args, result);
    }

private:
    HRESULT Import(const Args& args) {
        VARIANT text;
        VariantInit(&text);
        // The argument is converted to a BSTR copy. VariantClear frees it further down on every
        // path after this point.
        if (HRESULT hr = args.Get(0, VT_BSTR, &text); FAILED(hr)) return hr;
        const BYTE* bytes = reinterpret_cast<const BYTE*>(text.bstrVal);
        const UINT length = SysStringByteLen(text.bstrVal);
        PCCERT_CONTEXT made = nullptr;
        // This error is reported when no bytes ever reached the parser, for example text that is
        // not Base64.
        HRESULT failure = CRYPT_E_ASN1_BADTAG;
        // The bytes of a binary BSTR are the DER itself; otherwise the characters are Base64.
        if (length && bytes[0] == 0x30) {
            made = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, bytes, length);
            if (!made) failure = LastErrorCode();
        }
        if (!made) {
            std::vector<BYTE> der;
            // SysStringLen counts UTF-16 units, so the Base64 is read as characters, not as bytes.
            if (DecodeBase64(std::u16string(text.bstrVal, SysStringLen(text.bstrVal)), &der)) {
                made = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                                    static_cast<DWORD>(der.size()));
                if (!made) failure = LastErrorCode();
            }
        }
        VariantClear(&text);
        // A failed import leaves any earlier certificate in place.
        if (!made) return Raise(failure);
        if (cert_) CertFreeCertificateContext(cert_);
        cert_ = made;
        return S_OK;
    }

    HRESULT Export(const Args& args, VARIANT* result) {
        LONG encoding = kEncodeBase64;
        if (!args.IsMissing(0)) {
            VARIANT v;
            VariantInit(&v);
            if (HRESULT hr = args.Get(0, VT_I4, &v); FAILED(hr)) return hr;
            // Any argument that converts to a 32-bit integer is accepted, and the next check
            // rejects values outside the three encodings.
            encoding = v.lVal;
        }
        if (encoding != kEncodeBase64 && encoding != kEncodeBinary && encoding != kEncodeAny) return Raise(E_INVALIDARG);
        if (!cert_) return Raise(OLE_E_BLANK, u"Сертификат не загружен.");
        // Binary gives a byte BSTR holding the DER itself, which is the form the DER branch of
        // Import reads back. Base64 and Any both give CR LF-broken Base64.
        BSTR out = encoding == kEncodeBinary ? NewByteBstr(cert_->pbCertEncoded, cert_->cbCertEncoded)
                                             : NewBstr(EncodeBase64(cert_->pbCertEncoded, cert_->cbCertEncoded));
        if (!out) return E_OUTOFMEMORY;
        result->vt = VT_BSTR;
        result->bstrVal = out;
        return S_OK;
    }

    PCCERT_CONTEXT cert_ = nullptr;
};

// One running hash.
class Digest {
public:
    virtual ~Digest() = default;
    virtual bool Update(const BYTE* data, std::size_t length) = 0;
    virtual bool Finish(std::vector<BYTE>* value) = 0;
};

// A GOST hash by the provider of the algorithm's own type.
class ProviderDigest final : public Digest {
public:
    // The function returns null when either the verify-only context or the hash object cannot be
    // made. The destructor then releases whatever d had already acquired.
    static std::unique_ptr<Digest> Open(DWORD provType, ALG_ID algorithm) {
        auto d = std::unique_ptr<ProviderDigest>(new ProviderDigest);
        if (!CryptAcquireContextA(&d->prov_, nullptr, nullptr, provType, CRYPT_VERIFYCONTEXT)) return nullptr;
        if (!CryptCreateHash(d->prov_, algorithm, 0, 0, &d->hash_)) return nullptr;
        return d;
    }
    ~ProviderDigest() override {
        if (hash_) CryptDestroyHash(hash_);
        if (prov_) CryptReleaseContext(prov_, 0);
    }
    bool Update(const BYTE* data, std::size_t length) override {
        while (length) {
            // At most 2^30 bytes go into each call, so every chunk length fits in the DWORD that
            // CryptHashData takes.
            const DWORD n = static_cast<DWORD>(std::min<std::size_t>(length, 0x40000000));
            if (!CryptHashData(hash_, data, n, 0)) return false;
            data += n;
            length -= n;
        }
        return true;
    }
    bool Finish(std::vector<BYTE>* value) override {
        DWORD size = 0;
        // The first call, with a null buffer, learns the hash size, and the second call fills the
        // value.
        if (!CryptGetHashParam(hash_, HP_HASHVAL, nullptr, &size, 0)) return false;
        value->resize(size);
        return CryptGetHashParam(hash_, HP_HASHVAL, value->data(), &size, 0) != FALSE;
    }

private:
    ProviderDigest() = default;
    HCRYPTPROV prov_ = 0;
    HCRYPTHASH hash_ = 0;
};

// The other hashes, which the GOST provider does not offer, straight from OpenSSL.
class OpensslDigest final : public Digest {
public:
    static std::unique_ptr<Digest> Open(const EVP_MD* md) {
        auto d = std::unique_ptr<OpensslDigest>(new OpensslDigest);
        // A failed EVP_MD_CTX_new leaves ctx_ null, which is caught here, and every failure
        // returns null.
        if (!d->ctx_ || !md || EVP_DigestInit_ex(d->ctx_, md, nullptr) != 1) return nullptr;
        return d;
    }
    ~OpensslDigest() override { EVP_MD_CTX_free(ctx_); }
    bool Update(const BYTE* data, std::size_t length) override {
        return EVP_DigestUpdate(ctx_, data, length) == 1;
    }
    bool Finish(std::vector<BYTE>* value) override {
        unsigned int size = 0;
        // The value is sized for the largest digest OpenSSL produces, then cut to the real length,
        // such as 32 bytes for SHA-256.
        value->resize(EVP_MAX_MD_SIZE);
        if (EVP_DigestFinal_ex(ctx_, value->data(), &size) != 1) return false;
        value->resize(size);
        return true;
    }

private:
    OpensslDigest() : ctx_(EVP_MD_CTX_new()) {}
    EVP_MD_CTX* ctx_;
};

// The function returns null for an unknown number or when the backend cannot open; Hash treats
// that null as a failure.
std::unique_ptr<Digest> OpenDigest(LONG algorithm) {
    switch (algorithm) {
        case kHashSha1: return OpensslDigest::Open(EVP_sha1());
        case kHashMd5: return OpensslDigest::Open(EVP_md5());
        case kHashSha256: return OpensslDigest::Open(EVP_sha256());
        case kHashSha384: return OpensslDigest::Open(EVP_sha384());
        case kHashSha512: return OpensslDigest::Open(EVP_sha512());
        case kHashGost94: return ProviderDigest::Open(PROV_GOST_2001_DH, CALG_GR3411);
        case kHashGost2012_256: return ProviderDigest::Open(PROV_GOST_2012_256, CALG_GR3411_2012_256);
        case kHashGost2012_512: return ProviderDigest::Open(PROV_GOST_2012_512, CALG_GR3411_2012_512);
        default: return nullptr;
    }
}

// This is the same set of numbers as the cases of OpenDigest. PutAlgorithm uses it to reject a
// number before any digest is opened.
bool KnownAlgorithm(LONG a) {
    return a == kHashSha1 || a == kHashMd5 || a == kHashSha256 || a == kHashSha384 || a == kHashSha512 ||
           a == kHashGost94 || a == kHashGost2012_256 || a == kHashGost2012_512;
}

// Algorithm takes no positional arguments; Invoke passes the new value separately, as putValue.
const Member kHashedDataMembers[] = {
    {u"Algorithm", 1, DISPATCH_PROPERTYGET | DISPATCH_PROPERTYPUT, 0, 0},
    {u"Hash", 2, DISPATCH_METHOD, 1, 1},
    {u"Value", 3, DISPATCH_PROPERTYGET, 0, 0},
};

// Hash adds the bytes of its string to the running hash; Value gives the hash in upper-case hex and
// starts the next one. Changing the algorithm drops what was hashed.
class HashedData final : public DispatchObject {
public:
    HashedData() : DispatchObject(u"CAPICOM.HashedData", kHashedDataMembers) {}

protected:
    // Id 1 gets either a property put or a property get. Invoke has already rejected DISPIDs not
    // in kHashedDataMembers, so anything other than 1 or 2 is Value.
    HRESULT Call(DISPID id, WORD kind, const Args& args, const VARIANT* putValue, VARIANT* result) override {
        switch (id) {
            case 1: return kind == DISPATCH_PROPERTYPUT ? PutAlgorithm(*putValue) : GetAlgorithm(result);
            case 2: return Hash(args);
            default: return Value(result);
        }
    }

private:
    HRESULT GetAlgorithm(VARIANT* result) {
        result->vt = VT_I4;
        result->lVal = algorithm_;
        return S_OK;
    }
    HRESULT PutAlgorithm(const VARIANT& value) {
        VARIANT v;
        VariantInit(&v);
        // Any value that converts to a 32-bit integer is accepted, so the string "4" selects
        // SHA-256.
        if (FAILED(VariantChangeType(&v, &value, 0, VT_I4))) return DISP_E_TYPEMISMATCH;
        if (!KnownAlgorithm(v.lVal)) return Raise(NTE_BAD_ALGID);
        algorithm_ = v.lVal;
        // Dropping the digest throws away anything already hashed under the old algorithm.
        digest_.reset();
        return S_OK;
    }
    HRESULT Hash(const Args& args) {
        // Invoke allows Hash exactly one argument, so index 0 always exists.
        const VARIANT& arg = args[0];
        const BYTE* data = nullptr;
        std::size_t length = 0;
        VARIANT text;
        VariantInit(&text);
        // A one-dimensional byte array is hashed in place. Any other value becomes a BSTR whose
        // UTF-16 bytes are hashed, so "ab" contributes four bytes, not two.
        if (arg.vt == (VT_ARRAY | VT_UI1) && arg.parray && arg.parray->cDims == 1) {
            data = static_cast<const BYTE*>(arg.parray->pvData);
            length = arg.parray->rgsabound[0].cElements;
        } else {
            if (HRESULT hr = args.Get(0, VT_BSTR, &text); FAILED(hr)) return hr;
            data = reinterpret_cast<const BYTE*>(text.bstrVal);
            length = SysStringByteLen(text.bstrVal);
        }
        // The digest opens lazily on the first Hash after construction, after Value, or after a
        // change of algorithm.
        if (!digest_) digest_ = OpenDigest(algorithm_);
        const bool done = digest_ && digest_->Update(data, length);
        VariantClear(&text);
        if (!done) {
            // On failure the partial hash is discarded, so the next Hash starts over.
            digest_.reset();
            return Raise(LastErrorCode());
        }
        return S_OK;
    }
    HRESULT Value(VARIANT* result) {
        if (!digest_) return Raise(OLE_E_BLANK, u"Нет данных для хеширования.");
        std::vector<BYTE> value;
        const bool done = digest_->Finish(&value);
        // The digest is reset whether Finish succeeded or not, so the next Hash always begins a
        // new hash.
        digest_.reset();
        if (!done) return Raise(LastErrorCode());
        // Each byte becomes two upper-case hex characters, so a 20-byte SHA-1 value gives 40
        // characters.
        const std::string hex = posix::Hex(value.data(), value.size(), posix::HexCase::Upper);
        // The hex text is ASCII, so each char widens straight to one UTF-16 unit.
        result->bstrVal = NewBstr(std::u16string(hex.begin(), hex.end()));
        if (!result->bstrVal) return E_OUTOFMEMORY;
        result->vt = VT_BSTR;
        return S_OK;
    }

    // SHA-1 is used until PutAlgorithm sets another number.
    LONG algorithm_ = kHashSha1;
    std::unique_ptr<Digest> digest_;
};

}  // namespace

HRESULT CreateCapicomCertificate(IUnknown** out) { return MakeComponent<Certificate>(out); }

// vt is set only after the BSTR has been allocated.
HRESULT ByteBstrResult(const std::string& bytes, VARIANT* result) {
    result->bstrVal = NewByteBstr(bytes.data(), bytes.size());
    if (!result->bstrVal) return E_OUTOFMEMORY;
    result->vt = VT_BSTR;
    return S_OK;
}

// The DER goes in as a byte BSTR through the object's own Import, so the DER branch receives it.
// If the import fails, the object is released and out stays null.
HRESULT NewCapicomCertificate(const std::string& der, IDispatch** out) {
    *out = nullptr;
    Certificate* cert = new (std::nothrow) Certificate;
    if (!cert) return E_OUTOFMEMORY;
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_BSTR;
    arg.bstrVal = NewByteBstr(der.data(), der.size());
    HRESULT hr = arg.bstrVal ? CallMember(cert, u"Import", DISPATCH_METHOD, {arg}, nullptr) : E_OUTOFMEMORY;
    VariantClear(&arg);
    if (FAILED(hr)) {
        cert->Release();
        return hr;
    }
    *out = cert;
    return S_OK;
}

HRESULT CapicomCertificateDer(IDispatch* object, std::string* der) {
    if (!object) return E_POINTER;
    VARIANT arg, result;
    VariantInit(&arg);
    VariantInit(&result);
    arg.vt = VT_I4;
    arg.lVal = kEncodeBinary;
    // Export is called with kEncodeBinary, so the BSTR's bytes are the DER; this works for any
    // object that has an Export member.
    HRESULT hr = CallMember(object, u"Export", DISPATCH_METHOD, {arg}, &result);
    if (SUCCEEDED(hr) && result.vt == VT_BSTR && result.bstrVal)
        der->assign(reinterpret_cast<const char*>(result.bstrVal), SysStringByteLen(result.bstrVal));
    else if (SUCCEEDED(hr))
        hr = DISP_E_TYPEMISMATCH;
    VariantClear(&result);
    return hr;
}
HRESULT CreateCapicomHashedData(IUnknown** out) { return MakeComponent<HashedData>(out); }

}  // namespace platform::com
