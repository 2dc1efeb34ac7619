// Certificate contexts: the DER certificate decoded into CERT_INFO, reference counting, comparisons.
#include "crypt/cert_context.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "crypt/der.h"
#include "platform/kernel.h"

namespace platform::crypt {
namespace {

using der::Element;
using der::Reader;
using der::View;

struct Registry {
    std::mutex lock;
    std::unordered_map<const CERT_CONTEXT*, std::shared_ptr<CertObject>> live;
};

Registry& Contexts() {
    static Registry* registry = new Registry;  // outlives contexts freed by static destructors
    return *registry;
}

// Our own bytes, seen through the reader's read-only view.
BYTE* Own(View v) { return const_cast<BYTE*>(v.data()); }

class CertDecoder {
public:
    explicit CertDecoder(CertObject& cert) : c_(cert) {}

    HRESULT Decode() {
        Element cert, tbs, algorithm, signature;
        Reader outer(c_.encoded);
        if (!outer.Expect(der::kSequence, &cert, &error_)) return error_;
        Reader body(cert.content);
        if (!body.Expect(der::kSequence, &tbs, &error_) || !body.Expect(der::kSequence, &algorithm, &error_) ||
            !body.Expect(der::kBitString, &signature, &error_))
            return error_;
        if (!body.AtEnd()) return CRYPT_E_ASN1_CORRUPT;
        return ToBeSigned(tbs.content) ? 0 : error_;
    }

private:
    bool Fail(HRESULT e) {
        error_ = e;
        return false;
    }

    const char* Oid(View content) {
        std::string text;
        if (!der::OidText(content, &text)) return nullptr;
        c_.oids.push_back(std::make_unique<std::string>(std::move(text)));
        return c_.oids.back()->c_str();
    }

    bool Algorithm(const Element& e, CRYPT_ALGORITHM_IDENTIFIER* out) {
        Reader r(e.content);
        Element oid, params;
        if (!r.Expect(der::kOid, &oid, &error_)) return false;
        const char* text = Oid(oid.content);
        if (!text) return Fail(CRYPT_E_ASN1_CORRUPT);
        out->pszObjId = const_cast<LPSTR>(text);
        out->Parameters = {0, nullptr};
        if (!r.AtEnd()) {
            if (!r.Next(&params, &error_)) return false;
            out->Parameters = {static_cast<DWORD>(params.whole.size()), Own(params.whole)};
        }
        return r.AtEnd() || Fail(CRYPT_E_ASN1_CORRUPT);
    }

    bool Bits(const Element& e, CRYPT_BIT_BLOB* out) {
        if (e.content.empty() || e.content[0] > 7 || (e.content.size() == 1 && e.content[0] != 0))
            return Fail(CRYPT_E_ASN1_CORRUPT);
        View bits = e.content.subspan(1);
        *out = {static_cast<DWORD>(bits.size()), bits.empty() ? nullptr : Own(bits), e.content[0]};
        return true;
    }

    bool Version(Reader& r) {
        if (!r.Peek(der::kContext0)) return true;  // v1 is the default
        Element wrapper, number;
        if (!r.Next(&wrapper, &error_)) return false;
        if (!der::ReadOne(wrapper.content, der::kInteger, &number, &error_)) return false;
        if (number.content.empty() || number.content.size() > 1 || number.content[0] > CERT_V3)
            return Fail(CRYPT_E_ASN1_CORRUPT);
        c_.info.dwVersion = number.content[0];
        return true;
    }

    bool Serial(Reader& r) {
        Element number;
        if (!r.Expect(der::kInteger, &number, &error_)) return false;
        if (number.content.empty()) return Fail(CRYPT_E_ASN1_CORRUPT);
        c_.serial.assign(number.content.rbegin(), number.content.rend());
        c_.info.SerialNumber = {static_cast<DWORD>(c_.serial.size()), c_.serial.data()};
        return true;
    }

    bool Validity(Reader& r) {
        Element validity, notBefore, notAfter;
        if (!r.Expect(der::kSequence, &validity, &error_)) return false;
        Reader times(validity.content);
        if (!times.Next(&notBefore, &error_) || !times.Next(&notAfter, &error_)) return false;
        if (!times.AtEnd() || !der::ReadTime(notBefore, &c_.info.NotBefore) || !der::ReadTime(notAfter, &c_.info.NotAfter))
            return Fail(CRYPT_E_ASN1_CORRUPT);
        return true;
    }

    bool PublicKey(Reader& r) {
        Element spki, algorithm, bits;
        if (!r.Expect(der::kSequence, &spki, &error_)) return false;
        Reader parts(spki.content);
        if (!parts.Expect(der::kSequence, &algorithm, &error_) || !parts.Expect(der::kBitString, &bits, &error_))
            return false;
        if (!parts.AtEnd()) return Fail(CRYPT_E_ASN1_CORRUPT);
        return Algorithm(algorithm, &c_.info.SubjectPublicKeyInfo.Algorithm) &&
               Bits(bits, &c_.info.SubjectPublicKeyInfo.PublicKey);
    }

    bool Extension(const Element& e) {
        Reader r(e.content);
        Element oid, critical, value;
        if (!r.Expect(der::kOid, &oid, &error_)) return false;
        CERT_EXTENSION ext{};
        ext.pszObjId = const_cast<LPSTR>(Oid(oid.content));
        if (!ext.pszObjId) return Fail(CRYPT_E_ASN1_CORRUPT);
        if (r.Peek(der::kBoolean)) {
            if (!r.Next(&critical, &error_)) return false;
            if (critical.content.size() != 1) return Fail(CRYPT_E_ASN1_CORRUPT);
            ext.fCritical = critical.content[0] != 0;
        }
        if (!r.Expect(der::kOctetString, &value, &error_)) return false;
        if (!r.AtEnd()) return Fail(CRYPT_E_ASN1_CORRUPT);
        ext.Value = {static_cast<DWORD>(value.content.size()), value.content.empty() ? nullptr : Own(value.content)};
        c_.extensions.push_back(ext);
        return true;
    }

    bool Extensions(const Element& wrapper) {
        Element list, one;
        if (!der::ReadOne(wrapper.content, der::kSequence, &list, &error_)) return false;
        Reader r(list.content);
        while (!r.AtEnd()) {
            if (!r.Expect(der::kSequence, &one, &error_) || !Extension(one)) return false;
        }
        c_.info.cExtension = static_cast<DWORD>(c_.extensions.size());
        c_.info.rgExtension = c_.extensions.empty() ? nullptr : c_.extensions.data();
        return true;
    }

    // The optional tail: [1] issuerUniqueID, [2] subjectUniqueID, [3] extensions, in that order.
    bool Tail(Reader& r) {
        Element e;
        if ((r.Peek(0x81) || r.Peek(0xA1)) && (!r.Next(&e, &error_) || !Bits(e, &c_.info.IssuerUniqueId))) return false;
        if ((r.Peek(0x82) || r.Peek(0xA2)) && (!r.Next(&e, &error_) || !Bits(e, &c_.info.SubjectUniqueId))) return false;
        if (r.Peek(0xA3) && (!r.Next(&e, &error_) || !Extensions(e))) return false;
        return r.AtEnd() || Fail(CRYPT_E_ASN1_CORRUPT);
    }

    bool ToBeSigned(View content) {
        Reader r(content);
        Element algorithm, issuer, subject;
        if (!Version(r) || !Serial(r)) return false;
        if (!r.Expect(der::kSequence, &algorithm, &error_) || !Algorithm(algorithm, &c_.info.SignatureAlgorithm))
            return false;
        if (!r.Expect(der::kSequence, &issuer, &error_)) return false;
        c_.info.Issuer = {static_cast<DWORD>(issuer.whole.size()), Own(issuer.whole)};
        if (!Validity(r)) return false;
        if (!r.Expect(der::kSequence, &subject, &error_)) return false;
        c_.info.Subject = {static_cast<DWORD>(subject.whole.size()), Own(subject.whole)};
        return PublicKey(r) && Tail(r);
    }

    CertObject& c_;
    HRESULT error_ = CRYPT_E_ASN1_CORRUPT;
};

// The number's significant bytes (least significant first): the sign-extension bytes at its top go.
std::size_t Significant(const CRYPT_INTEGER_BLOB& b) {
    std::size_t n = b.cbData;
    if (n == 0) return 0;
    BYTE top = b.pbData[n - 1];
    if (top != 0 && top != 0xFF) return n;
    while (n > 0 && b.pbData[n - 1] == top) --n;
    return n;
}

bool SameBlob(const CRYPTOAPI_BLOB& a, const CRYPTOAPI_BLOB& b) {
    return a.cbData == b.cbData && (a.cbData == 0 || std::memcmp(a.pbData, b.pbData, a.cbData) == 0);
}

}  // namespace

std::shared_ptr<CertObject> FindCert(PCCERT_CONTEXT cert) {
    std::shared_ptr<CertObject> found;
    if (cert) {
        Registry& r = Contexts();
        std::lock_guard guard(r.lock);
        auto it = r.live.find(cert);
        if (it != r.live.end()) found = it->second;
    }
    if (!found) SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return found;
}

}  // namespace platform::crypt

using namespace platform::crypt;

PCCERT_CONTEXT WINAPI CertCreateCertificateContext(DWORD encodingType, const BYTE* encoded, DWORD encodedLength) {
    if (GET_CERT_ENCODING_TYPE(encodingType) != X509_ASN_ENCODING) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    if (!encoded || encodedLength == 0) {
        SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_EOD));
        return nullptr;
    }
    // Only the certificate's own bytes are kept: its hash and its copies must not carry what followed it.
    platform::der::Element whole;
    HRESULT error = 0;
    if (!platform::der::ReadOne(platform::der::View(encoded, encodedLength), platform::der::kSequence, &whole, &error)) {
        SetLastError(static_cast<DWORD>(error));
        return nullptr;
    }
    auto cert = std::make_shared<CertObject>();
    cert->encoded.assign(whole.whole.begin(), whole.whole.end());
    if (HRESULT e = CertDecoder(*cert).Decode()) {
        SetLastError(static_cast<DWORD>(e));
        return nullptr;
    }
    cert->context = {encodingType, cert->encoded.data(), static_cast<DWORD>(cert->encoded.size()), &cert->info,
                     nullptr};
    Registry& r = Contexts();
    std::lock_guard guard(r.lock);
    r.live[&cert->context] = cert;
    return &cert->context;
}

BOOL WINAPI CertFreeCertificateContext(PCCERT_CONTEXT cert) {
    if (!cert) return TRUE;
    std::shared_ptr<CertObject> last;
    {
        Registry& r = Contexts();
        std::lock_guard guard(r.lock);
        auto it = r.live.find(cert);
        if (it == r.live.end()) {
            OutputDebugStringA("crypt: CertFreeCertificateContext: the context is not live (freed twice?)");
            return TRUE;
        }
        if (--it->second->references == 0) {
            last = std::move(it->second);
            r.live.erase(it);
        }
    }
    return TRUE;  // the last reference goes here, outside the registry's lock
}

PCCERT_CONTEXT WINAPI CertDuplicateCertificateContext(PCCERT_CONTEXT cert) {
    if (!cert) return nullptr;
    Registry& r = Contexts();
    std::lock_guard guard(r.lock);
    auto it = r.live.find(cert);
    if (it == r.live.end()) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    ++it->second->references;
    return cert;
}

BOOL WINAPI CertCompareIntegerBlob(PCRYPT_INTEGER_BLOB first, PCRYPT_INTEGER_BLOB second) {
    if (!first || !second) return FALSE;
    std::size_t a = Significant(*first), b = Significant(*second);
    return a == b && (a == 0 || std::memcmp(first->pbData, second->pbData, a) == 0);
}

BOOL WINAPI CertCompareCertificate(DWORD, PCERT_INFO first, PCERT_INFO second) {
    if (!first || !second) return FALSE;
    return SameBlob(first->Issuer, second->Issuer) && CertCompareIntegerBlob(&first->SerialNumber, &second->SerialNumber);
}

BOOL WINAPI CertComparePublicKeyInfo(DWORD, PCERT_PUBLIC_KEY_INFO first, PCERT_PUBLIC_KEY_INFO second) {
    if (!first || !second) return FALSE;
    const char* a = first->Algorithm.pszObjId;
    const char* b = second->Algorithm.pszObjId;
    if (!a || !b || std::strcmp(a, b) != 0) return FALSE;
    return SameBlob(first->Algorithm.Parameters, second->Algorithm.Parameters) &&
           first->PublicKey.cUnusedBits == second->PublicKey.cUnusedBits &&
           SameBlob({first->PublicKey.cbData, first->PublicKey.pbData}, {second->PublicKey.cbData, second->PublicKey.pbData});
}
