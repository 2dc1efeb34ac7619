// Certificate contexts: the DER certificate decoded into CERT_INFO, reference counting, comparisons.
#include "crypt/cert_context.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "crypt/der.h"
#include "kernel/kernel.h"
#include "platform/kernel.h"

namespace platform::crypt {
namespace {

using der::Element;
using der::Reader;
using der::View;

// One table holds every certificate context in the process, and each handle is looked up here.
LiveContexts<CertObject, CERT_CONTEXT>& Contexts() {
    static auto* live = new LiveContexts<CertObject, CERT_CONTEXT>;  // outlives contexts freed by static destructors
    return *live;
}

// Our own bytes, seen through the reader's read-only view.
BYTE* Own(View v) { return const_cast<BYTE*>(v.data()); }

// Each text lives in its own heap string, so the returned pointer stays valid when the oids vector
// grows. The function returns nullptr when the content is not a readable OID.
const char* KeepOid(View content, OidTexts* oids) {
    std::string text;
    if (!der::OidText(content, &text)) return nullptr;
    oids->push_back(std::make_unique<std::string>(std::move(text)));
    return oids->back()->c_str();
}

// Fills c_.info from c_.encoded. The pointers in info point into c_.encoded, c_.serial,
// c_.extensions and c_.oids, so those must not be resized after decoding. error_ starts as
// CRYPT_E_ASN1_CORRUPT for failures that set no code of their own.
class CertDecoder {
public:
    explicit CertDecoder(CertObject& cert) : c_(cert) {}

    // The result is 0 on success, or the first error met.
    HRESULT Decode() {
        Element tbs;
        if (!SignedBody(c_.encoded, &tbs, &error_)) return error_;
        return ToBeSigned(tbs.content) ? 0 : error_;
    }

private:
    bool Fail(HRESULT e) {
        error_ = e;
        return false;
    }

    bool Algorithm(const Element& e, CRYPT_ALGORITHM_IDENTIFIER* out) {
        return DecodeAlgorithm(e, &c_.oids, out, &error_);
    }

    // The first content byte counts unused bits, from 0 to 7, and a one-byte string must say 0.
    // For example, content {04, F0} gives cbData 1, a pointer to F0, and cUnusedBits 4.
    bool Bits(const Element& e, CRYPT_BIT_BLOB* out) {
        if (e.content.empty() || e.content[0] > 7 || (e.content.size() == 1 && e.content[0] != 0))
            return Fail(CRYPT_E_ASN1_CORRUPT);
        View bits = e.content.subspan(1);
        *out = {static_cast<DWORD>(bits.size()), bits.empty() ? nullptr : Own(bits), e.content[0]};
        return true;
    }

    bool Version(Reader& r) {
        // info is zero-initialised, so dwVersion stays 0 when the [0] tag is absent.
        if (!r.Peek(der::kContext0)) return true;  // v1 is the default
        Element wrapper, number;
        if (!r.Next(&wrapper, &error_)) return false;
        if (!der::ReadOne(wrapper.content, der::kInteger, &number, &error_)) return false;
        // Only a one-byte INTEGER up to CERT_V3 is accepted.
        if (number.content.empty() || number.content.size() > 1 || number.content[0] > CERT_V3)
            return Fail(CRYPT_E_ASN1_CORRUPT);
        c_.info.dwVersion = number.content[0];
        return true;
    }

    bool Serial(Reader& r) {
        Element number;
        if (!r.Expect(der::kInteger, &number, &error_)) return false;
        if (number.content.empty()) return Fail(CRYPT_E_ASN1_CORRUPT);
        // DER integers are big-endian and CryptoAPI's are little-endian, so content {01, 02} is
        // stored as {02, 01}.
        c_.serial.assign(number.content.rbegin(), number.content.rend());
        c_.info.SerialNumber = {static_cast<DWORD>(c_.serial.size()), c_.serial.data()};
        return true;
    }

    bool Validity(Reader& r) {
        Element validity, notBefore, notAfter;
        if (!r.Expect(der::kSequence, &validity, &error_)) return false;
        Reader times(validity.content);
        if (!times.Next(&notBefore, &error_) || !times.Next(&notAfter, &error_)) return false;
        // The validity SEQUENCE must hold exactly two times, and both must parse.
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
        CERT_EXTENSION ext{};
        if (!DecodeExtension(e, &c_.oids, &ext, &error_)) return false;
        c_.extensions.push_back(ext);
        return true;
    }

    // The [3] wrapper holds a SEQUENCE of extension SEQUENCEs. rgExtension is set only after the
    // last push_back, because an earlier pointer could be left dangling when the vector
    // reallocates.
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
        // Both the primitive (0x81, 0x82) and the constructed (0xA1, 0xA2) tag forms are accepted
        // for the unique IDs. Each is read as a bit string from its content.
        if ((r.Peek(0x81) || r.Peek(0xA1)) && (!r.Next(&e, &error_) || !Bits(e, &c_.info.IssuerUniqueId))) return false;
        if ((r.Peek(0x82) || r.Peek(0xA2)) && (!r.Next(&e, &error_) || !Bits(e, &c_.info.SubjectUniqueId))) return false;
        if (r.Peek(0xA3) && (!r.Next(&e, &error_) || !Extensions(e))) return false;
        // Anything left over, including a tail element out of order, makes the certificate
        // corrupt.
        return r.AtEnd() || Fail(CRYPT_E_ASN1_CORRUPT);
    }

    bool ToBeSigned(View content) {
        Reader r(content);
        Element algorithm, issuer, subject;
        if (!Version(r) || !Serial(r)) return false;
        if (!r.Expect(der::kSequence, &algorithm, &error_) || !Algorithm(algorithm, &c_.info.SignatureAlgorithm))
            return false;
        if (!r.Expect(der::kSequence, &issuer, &error_)) return false;
        // Issuer and Subject keep the whole encoded Name, tag and length included, not just its
        // content.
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
    // For example, {05, 00, 00} has a sign byte of 0 at the top, so n drops to 1.
    std::size_t n = b.cbData;
    if (n == 0) return 0;
    BYTE top = b.pbData[n - 1];
    if (top != 0 && top != 0xFF) return n;
    while (n > 0 && b.pbData[n - 1] == top) --n;
    return n;
}

bool SameBlob(const CRYPTOAPI_BLOB& a, const CRYPTOAPI_BLOB& b) {
    // Two empty blobs are equal whatever their pointers are.
    return a.cbData == b.cbData && (a.cbData == 0 || std::memcmp(a.pbData, b.pbData, a.cbData) == 0);
}

}  // namespace

bool SignedBody(View encoded, Element* toBeSigned, HRESULT* error) {
    Element whole, algorithm, signature;
    Reader outer(encoded);
    // The outer SEQUENCE must hold exactly the body, the algorithm and the signature, in that
    // order. Anything after them is corrupt.
    if (!outer.Expect(der::kSequence, &whole, error)) return false;
    Reader body(whole.content);
    if (!body.Expect(der::kSequence, toBeSigned, error) || !body.Expect(der::kSequence, &algorithm, error) ||
        !body.Expect(der::kBitString, &signature, error))
        return false;
    // The comma expression records the error and then yields false.
    return body.AtEnd() || (*error = CRYPT_E_ASN1_CORRUPT, false);
}

// Parameters are optional. When present, they are kept whole, so a NULL parameter (05 00) gives
// cbData 2.
bool DecodeAlgorithm(const Element& e, OidTexts* oids, CRYPT_ALGORITHM_IDENTIFIER* out, HRESULT* error) {
    Reader r(e.content);
    Element oid, params;
    if (!r.Expect(der::kOid, &oid, error)) return false;
    const char* text = KeepOid(oid.content, oids);
    if (!text) return *error = CRYPT_E_ASN1_CORRUPT, false;
    out->pszObjId = const_cast<LPSTR>(text);
    out->Parameters = {0, nullptr};
    if (!r.AtEnd()) {
        if (!r.Next(&params, error)) return false;
        out->Parameters = {static_cast<DWORD>(params.whole.size()), Own(params.whole)};
    }
    return r.AtEnd() || (*error = CRYPT_E_ASN1_CORRUPT, false);
}

// fCritical stays false when the BOOLEAN is absent. Value is the OCTET STRING's content, without
// its tag and length.
bool DecodeExtension(const Element& e, OidTexts* oids, CERT_EXTENSION* out, HRESULT* error) {
    Reader r(e.content);
    Element oid, critical, value;
    if (!r.Expect(der::kOid, &oid, error)) return false;
    *out = {};
    out->pszObjId = const_cast<LPSTR>(KeepOid(oid.content, oids));
    if (!out->pszObjId) return *error = CRYPT_E_ASN1_CORRUPT, false;
    if (r.Peek(der::kBoolean)) {
        if (!r.Next(&critical, error)) return false;
        if (critical.content.size() != 1) return *error = CRYPT_E_ASN1_CORRUPT, false;
        out->fCritical = critical.content[0] != 0;
    }
    if (!r.Expect(der::kOctetString, &value, error)) return false;
    if (!r.AtEnd()) return *error = CRYPT_E_ASN1_CORRUPT, false;
    out->Value = {static_cast<DWORD>(value.content.size()), value.content.empty() ? nullptr : Own(value.content)};
    return true;
}

std::shared_ptr<CertObject> FindCert(PCCERT_CONTEXT cert) { return Contexts().Find(cert); }

bool TakeEncoded(DWORD encodingType, const BYTE* encoded, DWORD encodedLength, std::vector<BYTE>* out) {
    // GET_CERT_ENCODING_TYPE keeps only the certificate part, so a type that also carries a
    // message encoding is accepted.
    if (GET_CERT_ENCODING_TYPE(encodingType) != X509_ASN_ENCODING) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return false;
    }
    if (!encoded || encodedLength == 0) {
        SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_EOD));
        return false;
    }
    Element whole;
    HRESULT error = 0;
    if (!der::ReadOne(View(encoded, encodedLength), der::kSequence, &whole, &error)) {
        SetLastError(static_cast<DWORD>(error));
        return false;
    }
    out->assign(whole.whole.begin(), whole.whole.end());
    return true;
}

// What a loaded module finds in crypt32.dll.
[[maybe_unused]] const bool offered = platform::detail::OfferSystemExports(
    "crypt32.dll", {
                       {"CertCreateCertificateContext", platform::detail::ToFarProc(&CertCreateCertificateContext), 0},
                       {"CertFreeCertificateContext", platform::detail::ToFarProc(&CertFreeCertificateContext), 0},
                       {"CertGetCertificateChain", platform::detail::ToFarProc(&CertGetCertificateChain), 0},
                       {"CertFreeCertificateChain", platform::detail::ToFarProc(&CertFreeCertificateChain), 0},
                   });

}  // namespace platform::crypt

using namespace platform::crypt;

PCCERT_CONTEXT WINAPI CertCreateCertificateContext(DWORD encodingType, const BYTE* encoded, DWORD encodedLength) {
    auto cert = std::make_shared<CertObject>();
    if (!TakeEncoded(encodingType, encoded, encodedLength, &cert->encoded)) return nullptr;
    if (HRESULT e = CertDecoder(*cert).Decode()) {
        SetLastError(static_cast<DWORD>(e));
        return nullptr;
    }
    // The context is filled only after a successful decode, and its pointers reach into cert,
    // which is why encoded must keep its size from here on.
    cert->context = {encodingType, cert->encoded.data(), static_cast<DWORD>(cert->encoded.size()), &cert->info,
                     nullptr};
    // The handle returned is the address of cert->context, and its count starts at the object's
    // default of 1.
    return Contexts().Add(std::move(cert));
}

BOOL WINAPI CertFreeCertificateContext(PCCERT_CONTEXT cert) {
    // TRUE comes back even for a pointer that is not live, which is only logged.
    Contexts().Release(cert, "CertFreeCertificateContext");
    return TRUE;
}

PCCERT_CONTEXT WINAPI CertDuplicateCertificateContext(PCCERT_CONTEXT cert) { return Contexts().Duplicate(cert); }

BOOL WINAPI CertCompareIntegerBlob(PCRYPT_INTEGER_BLOB first, PCRYPT_INTEGER_BLOB second) {
    if (!first || !second) return FALSE;
    std::size_t a = Significant(*first), b = Significant(*second);
    // Only the significant bytes are compared, so 5 stored as {05} equals 5 stored as {05, 00}.
    return a == b && (a == 0 || std::memcmp(first->pbData, second->pbData, a) == 0);
}

BOOL WINAPI CertCompareCertificate(DWORD, PCERT_INFO first, PCERT_INFO second) {
    if (!first || !second) return FALSE;
    // Two certificates compare equal when both the issuer bytes and the serial number match.
    return SameBlob(first->Issuer, second->Issuer) && CertCompareIntegerBlob(&first->SerialNumber, &second->SerialNumber);
}

BOOL WINAPI CertComparePublicKeyInfo(DWORD, PCERT_PUBLIC_KEY_INFO first, PCERT_PUBLIC_KEY_INFO second) {
    if (!first || !second) return FALSE;
    const char* a = first->Algorithm.pszObjId;
    const char* b = second->Algorithm.pszObjId;
    if (!a || !b || std::strcmp(a, b) != 0) return FALSE;
    // Keys match only when all four agree: the OID text, the parameter bytes, the unused-bit count
    // and the key bytes.
    return SameBlob(first->Algorithm.Parameters, second->Algorithm.Parameters) &&
           first->PublicKey.cUnusedBits == second->PublicKey.cUnusedBits &&
           SameBlob({first->PublicKey.cbData, first->PublicKey.pbData}, {second->PublicKey.cbData, second->PublicKey.pbData});
}
