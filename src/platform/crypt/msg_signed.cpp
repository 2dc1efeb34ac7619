// Signed messages (CMSG_SIGNED): SignedData signed with the signers' provider keys, and SignedData read
// back, checked and written again with the unsigned attributes added since.
#include <openssl/cms.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstring>

#include "crypt/der_structs.h"
#include "crypt/msg.h"
#include "platform/kernel.h"
#include "platform/owner.h"

namespace platform::crypt {
namespace {

using der::Element;
using der::Reader;
using der::View;

constexpr char kSignedDataOid[] = "1.2.840.113549.1.7.2";
constexpr char kDataOid[] = "1.2.840.113549.1.7.1";
constexpr char kContentTypeOid[] = "1.2.840.113549.1.9.3";
constexpr char kMessageDigestOid[] = "1.2.840.113549.1.9.4";
// The sizes of the encode structures in the 32-bit layout that callers have always passed.
constexpr DWORD kSignedInfoSize = 28;
// The smallest cbSize ReadSigner accepts for a CMSG_SIGNER_ENCODE_INFO.
constexpr DWORD kSignerInfoSize = 48;

// Carries an error code out of the readers and encoders. It is caught where a DWORD or BOOL result
// is returned: in Decode, ReturnLaidOut, VerifySigner, Control, Update and OpenSignedToEncode.
struct Bad {
    DWORD error;
};

// Gives a whole OID element, tag and length included. It is used only with kSignedDataOid.
Bytes OidElement(const char* dotted) {
    Bytes content;
    der::OidContent(dotted, &content);
    return der::Tlv(der::kOid, content);
}

// The content is a single byte, so only 0 through 127 encode as the intended positive value.
// VersionOf keeps decoded versions in that range, and encoders use the default 1.
Bytes SmallInteger(DWORD value) {
    return der::Tlv(der::kInteger, Bytes{static_cast<BYTE>(value)});
}

// CryptoAPI keeps serial numbers and signatures least significant byte first, while DER puts the
// most significant first. Reversing converts either way; for example, DER serial bytes 01 02
// become 02 01 in a CERT_INFO.
Bytes Reversed(View bytes) { return Bytes(bytes.rbegin(), bytes.rend()); }

// One SignerInfo; the parts that are written back as they were read are kept whole.
struct Signer {
    DWORD version = 1;
    Bytes identifier;          // IssuerAndSerialNumber, or the [0] key identifier
    Bytes issuer;              // the Name's DER, empty for a key identifier
    Bytes serial;              // INTEGER content, most significant byte first
    Bytes digestAlgorithm;     // AlgorithmIdentifier
    Bytes signedAttributes;    // the SET OF (tag 0x31) as signed, empty when none
    Bytes signatureAlgorithm;  // AlgorithmIdentifier
    Bytes signature;           // as the encoding carries it (s|r for GOST)
    std::vector<Bytes> unsignedAttributes;  // in the order they were added
};

// Every part needed to write the SignedData again. hasContent false means a detached message,
// whose encapsulated part holds only contentType.
struct SignedData {
    DWORD version = 1;
    std::vector<Bytes> digestAlgorithms;
    Bytes contentType;  // OID element
    bool hasContent = false;
    Bytes content;  // the octets of the encapsulated content
    std::vector<Bytes> certificates;
    std::vector<Bytes> crls;
    std::vector<Signer> signers;
};

Bytes EncodeSigner(const Signer& s) {
    // Fields go in SignerInfo order. The signed attributes are stored with the SET tag they are
    // hashed under and are written under implicit [0] by swapping only the first byte; the length
    // bytes stay valid. Unsigned attributes go under [1] in the order they were added.
    Bytes body = SmallInteger(s.version);
    body.insert(body.end(), s.identifier.begin(), s.identifier.end());
    body.insert(body.end(), s.digestAlgorithm.begin(), s.digestAlgorithm.end());
    if (!s.signedAttributes.empty()) {
        Bytes implicit = s.signedAttributes;
        implicit[0] = 0xA0;
        body.insert(body.end(), implicit.begin(), implicit.end());
    }
    body.insert(body.end(), s.signatureAlgorithm.begin(), s.signatureAlgorithm.end());
    der::AppendTlv(&body, der::kOctetString, s.signature);
    if (!s.unsignedAttributes.empty()) der::AppendTlv(&body, 0xA1, der::Concat(s.unsignedAttributes));
    return der::Tlv(der::kSequence, body);
}

// The SignedData, inside its ContentInfo unless bare. Certificates and signers keep their order.
Bytes EncodeSignedData(const SignedData& d, bool bare) {
    // Certificates [0] and CRLs [1] are written only when present. The encapsulated content, when
    // present, is an OCTET STRING under explicit [0] after the content type OID.
    Bytes body = SmallInteger(d.version);
    Bytes algorithms = der::SetOf(d.digestAlgorithms);
    body.insert(body.end(), algorithms.begin(), algorithms.end());
    Bytes encap = d.contentType;
    if (d.hasContent) der::AppendTlv(&encap, der::kContext0, der::Tlv(der::kOctetString, d.content));
    der::AppendTlv(&body, der::kSequence, encap);
    if (!d.certificates.empty()) der::AppendTlv(&body, 0xA0, der::Concat(d.certificates));
    if (!d.crls.empty()) der::AppendTlv(&body, 0xA1, der::Concat(d.crls));
    std::vector<Bytes> signers;
    for (const Signer& s : d.signers) signers.push_back(EncodeSigner(s));
    der::AppendTlv(&body, der::kSet, der::Concat(signers));
    Bytes signedData = der::Tlv(der::kSequence, body);
    if (bare) return signedData;
    Bytes info = OidElement(kSignedDataOid);
    der::AppendTlv(&info, der::kContext0, signedData);
    return der::Tlv(der::kSequence, info);
}

// Reading; every failure throws the CRYPT_E_ASN1_* error of the element.

Element Take(Reader& reader, BYTE tag) {
    // Reads the next element, which must carry tag; otherwise the reader's CRYPT_E_ASN1_* error is
    // thrown.
    Element e;
    HRESULT error = 0;
    if (!reader.Expect(tag, &e, &error)) throw Bad{static_cast<DWORD>(error)};
    return e;
}

Element TakeAny(Reader& reader) {
    Element e;
    HRESULT error = 0;
    if (!reader.Next(&e, &error)) throw Bad{static_cast<DWORD>(error)};
    return e;
}

void ExpectEnd(const Reader& reader) {
    // Leftover bytes after the last expected element count as corruption.
    if (!reader.AtEnd()) throw Bad{static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT)};
}

DWORD VersionOf(const Element& e) {
    // Accepts only a single content byte from 0 to 0x7F. For example, content 03 gives 3, while 00
    // 80 or FF throws CRYPT_E_ASN1_CORRUPT.
    if (e.content.empty() || e.content.size() > 1 || e.content[0] > 0x7F) throw Bad{static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT)};
    return e.content[0];
}

std::vector<Bytes> Items(View content) {
    // Splits a content into its elements' whole encodings (tag, length and value), so they can be
    // written back unchanged by der::Concat.
    std::vector<Bytes> items;
    Reader reader(content);
    while (!reader.AtEnd()) {
        Element e = TakeAny(reader);
        items.emplace_back(e.whole.begin(), e.whole.end());
    }
    return items;
}

std::string OidOf(View content) {
    std::string text;
    if (!der::OidText(content, &text)) throw Bad{static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT)};
    return text;
}

void CheckAlgorithm(const Element& alg) {
    // Checks only that the AlgorithmIdentifier begins with a well-formed OID; the parameters are
    // kept as read.
    Reader reader(alg.content);
    OidOf(Take(reader, der::kOid).content);
}

// An attribute: SEQUENCE { OID, SET OF values }.
void CheckAttribute(View whole) {
    // The input must be exactly one SEQUENCE holding an OID and a SET. The values only need to be
    // well-formed elements.
    Reader top(whole);
    Reader reader(Take(top, der::kSequence).content);
    ExpectEnd(top);
    OidOf(Take(reader, der::kOid).content);
    Items(Take(reader, der::kSet).content);
    ExpectEnd(reader);
}

Signer ReadSigner(View whole) {
    // The identifier is either an IssuerAndSerialNumber SEQUENCE or a primitive [0] key
    // identifier. In the latter case issuer and serial stay empty, so SameSigner never matches
    // that signer.
    Signer s;
    Reader top(whole);
    Reader reader(Take(top, der::kSequence).content);
    s.version = VersionOf(Take(reader, der::kInteger));
    Element id = TakeAny(reader);
    s.identifier.assign(id.whole.begin(), id.whole.end());
    if (id.tag == der::kSequence) {
        Reader parts(id.content);
        Element issuer = Take(parts, der::kSequence);
        Element serial = Take(parts, der::kInteger);
        ExpectEnd(parts);
        // An empty serial would leave nothing to compare or reverse.
        if (serial.content.empty()) throw Bad{static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT)};
        s.issuer.assign(issuer.whole.begin(), issuer.whole.end());
        s.serial.assign(serial.content.begin(), serial.content.end());
    } else if (id.tag != 0x80) {
        throw Bad{static_cast<DWORD>(CRYPT_E_ASN1_BADTAG)};
    }
    Element digest = Take(reader, der::kSequence);
    CheckAlgorithm(digest);
    s.digestAlgorithm.assign(digest.whole.begin(), digest.whole.end());
    if (reader.Peek(0xA0)) {
        Element attrs = Take(reader, 0xA0);
        for (const Bytes& attr : Items(attrs.content)) CheckAttribute(attr);
        s.signedAttributes.assign(attrs.whole.begin(), attrs.whole.end());
        // Stored under the SET tag because the signature is computed over that form. VerifySigner
        // and SignedDigest read it this way, and EncodeSigner retags it when writing.
        s.signedAttributes[0] = der::kSet;
    }
    Element signatureAlg = Take(reader, der::kSequence);
    CheckAlgorithm(signatureAlg);
    s.signatureAlgorithm.assign(signatureAlg.whole.begin(), signatureAlg.whole.end());
    Element signature = Take(reader, der::kOctetString);
    s.signature.assign(signature.content.begin(), signature.content.end());
    if (reader.Peek(0xA1)) {
        s.unsignedAttributes = Items(Take(reader, 0xA1).content);
        for (const Bytes& attr : s.unsignedAttributes) CheckAttribute(attr);
    }
    ExpectEnd(reader);
    return s;
}

SignedData ReadSignedData(View bare) {
    // The digest algorithms, certificates and CRLs are kept as whole elements without looking
    // inside. The encapsulated part must be a valid OID, optionally followed by an explicit [0]
    // holding one OCTET STRING. Each signer is parsed fully.
    SignedData d;
    Reader top(bare);
    Reader reader(Take(top, der::kSequence).content);
    d.version = VersionOf(Take(reader, der::kInteger));
    d.digestAlgorithms = Items(Take(reader, der::kSet).content);
    Reader encap(Take(reader, der::kSequence).content);
    Element type = Take(encap, der::kOid);
    OidOf(type.content);
    d.contentType.assign(type.whole.begin(), type.whole.end());
    if (encap.Peek(der::kContext0)) {
        Reader explicitContent(Take(encap, der::kContext0).content);
        Element octets = Take(explicitContent, der::kOctetString);
        ExpectEnd(explicitContent);
        d.hasContent = true;
        d.content.assign(octets.content.begin(), octets.content.end());
    }
    ExpectEnd(encap);
    if (reader.Peek(0xA0)) d.certificates = Items(Take(reader, 0xA0).content);
    if (reader.Peek(0xA1)) d.crls = Items(Take(reader, 0xA1).content);
    for (const Bytes& signer : Items(Take(reader, der::kSet).content)) d.signers.push_back(ReadSigner(signer));
    ExpectEnd(reader);
    return d;
}

SignedData ReadContentInfo(View data) {
    // Only a ContentInfo of signedData is accepted. Any other type throws
    // CRYPT_E_INVALID_MSG_TYPE, which Decode passes on without a second try.
    Reader top(data);
    Reader reader(Take(top, der::kSequence).content);
    std::string type = OidOf(Take(reader, der::kOid).content);
    if (type != kSignedDataOid) {
        OutputDebugStringA(("crypt: CryptMsgUpdate: content type " + type + " is not provided").c_str());
        throw Bad{static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE)};
    }
    Element content = Take(reader, der::kContext0);
    ExpectEnd(reader);
    return ReadSignedData(content.content);
}

// BER (indefinite lengths, constructed strings), as other signers write it, made DER by OpenSSL.
bool ToDer(View data, Bytes* der) {
    // A failed parse returns false. The OpenSSL error queue is cleared either way, so nothing from
    // this attempt is left behind for later OpenSSL calls.
    const unsigned char* p = data.data();
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(data.size()));
    unsigned char* out = nullptr;
    int n = cms ? i2d_CMS_ContentInfo(cms, &out) : -1;
    if (n > 0) der->assign(out, out + n);
    OPENSSL_free(out);
    CMS_ContentInfo_free(cms);
    ERR_clear_error();
    return n > 0;
}

DWORD Decode(View data, bool bare, SignedData* d) {
    // Tries strict DER first. If a ContentInfo fails, it is re-encoded by ToDer and read again. If
    // that also fails, the first error is reported, since it describes the caller's own bytes.
    // Bare input is not retried, because ToDer parses only a ContentInfo.
    try {
        *d = bare ? ReadSignedData(data) : ReadContentInfo(data);
        return 0;
    } catch (const Bad& first) {
        Bytes der;
        if (bare || first.error == static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE) || !ToDer(data, &der)) return first.error;
        try {
            *d = ReadContentInfo(der);
            return 0;
        } catch (const Bad&) {
            return first.error;
        }
    }
}

// Laying out a structure and what it points at in the caller's buffer; without a buffer it only counts.
class Block {
public:
    explicit Block(BYTE* base) : base_(base) {}
    std::size_t Used() const { return used_; }
    BYTE* Take(std::size_t size, std::size_t align = 1) {
        // Rounds up to align. For example, used_ 5 with align 8 gives (5 + 7) / 8 * 8 = 8, so the
        // block starts at offset 8 and used_ becomes 8 + size.
        used_ = (used_ + align - 1) / align * align;
        BYTE* p = base_ ? base_ + used_ : nullptr;
        used_ += size;
        return p;
    }
    CRYPTOAPI_BLOB Blob(View data) {
        BYTE* p = Take(data.size());
        if (p && !data.empty()) std::memcpy(p, data.data(), data.size());
        // Empty data gives a null pointer in the blob, in both passes.
        return {static_cast<DWORD>(data.size()), data.empty() ? nullptr : p};
    }
    // A structure decoded in place by the crypt area's decoder; its value, when written.
    template <class T>
    T Decoded(LPCSTR type, View der) {
        // The decoder is asked for the size first, then decodes into space reserved with
        // max_align_t alignment. The leading T is copied out so the caller can embed it. Its
        // pointers point into the caller's buffer, where the decoded data stays. The counting pass
        // returns an empty T.
        std::size_t size = 0;
        DWORD error = 0;
        if (!der::DecodeStruct(type, der, 0, nullptr, &size, &error)) throw Bad{error};
        BYTE* p = Take(size, alignof(std::max_align_t));
        if (!p) return T{};
        if (!der::DecodeStruct(type, der, 0, p, &size, &error)) throw Bad{error};
        T value;
        std::memcpy(&value, p, sizeof value);
        return value;
    }
    template <class T>
    void Put(BYTE* slot, const T& value) {
        if (slot) std::memcpy(slot, &value, sizeof value);
    }

private:
    BYTE* base_;
    std::size_t used_ = 0;
};

// A laid-out structure with the size protocol of CryptMsgGetParam.
template <class Fill>
BOOL ReturnLaidOut(Fill fill, BYTE* data, DWORD* dataLength) {
    // fill must lay out the same sizes on both passes, so the counted size is exactly what the
    // write pass uses. A null buffer is a size query. A buffer that is too small goes to
    // ReturnBytes, which reports the needed size; nothing is laid out in that case.
    try {
        Block count(nullptr);
        fill(count);
        DWORD size = static_cast<DWORD>(count.Used());
        if (!data) return ReturnBytes(nullptr, size, nullptr, dataLength);
        if (*dataLength < size) return ReturnBytes(nullptr, size, data, dataLength);
        Block out(data);
        fill(out);
        *dataLength = size;
        return TRUE;
    } catch (const Bad& bad) {
        return Fail(bad.error);
    }
}

Bytes UnsignedSet(const Signer& s) {
    // Wraps the stored attributes in a SET, the form the PKCS_ATTRIBUTES decoder reads.
    return der::Tlv(der::kSet, der::Concat(s.unsignedAttributes));
}

void FillSignerInfo(const Signer& s, Block& b) {
    // The structure is reserved first so it comes before the data it points at. It is written
    // last, once every blob and decoded pointer is known.
    CMSG_SIGNER_INFO info{};
    BYTE* slot = b.Take(sizeof info, alignof(CMSG_SIGNER_INFO));
    info.dwVersion = s.version;
    info.Issuer = b.Blob(s.issuer);
    info.SerialNumber = b.Blob(Reversed(s.serial));
    info.HashAlgorithm = b.Decoded<CRYPT_ALGORITHM_IDENTIFIER>(X509_ALGORITHM_IDENTIFIER, s.digestAlgorithm);
    info.HashEncryptionAlgorithm = b.Decoded<CRYPT_ALGORITHM_IDENTIFIER>(X509_ALGORITHM_IDENTIFIER, s.signatureAlgorithm);
    info.EncryptedHash = b.Blob(s.signature);
    if (!s.signedAttributes.empty()) info.AuthAttrs = b.Decoded<CRYPT_ATTRIBUTES>(PKCS_ATTRIBUTES, s.signedAttributes);
    if (!s.unsignedAttributes.empty()) info.UnauthAttrs = b.Decoded<CRYPT_ATTRIBUTES>(PKCS_ATTRIBUTES, UnsignedSet(s));
    b.Put(slot, info);
}

void FillSignerCertInfo(const Signer& s, Block& b) {
    // Only Issuer and SerialNumber are set; every other CERT_INFO field stays zero.
    CERT_INFO info{};
    BYTE* slot = b.Take(sizeof info, alignof(CERT_INFO));
    info.Issuer = b.Blob(s.issuer);
    info.SerialNumber = b.Blob(Reversed(s.serial));
    b.Put(slot, info);
}

BOOL ReturnVector(const Bytes& value, BYTE* data, DWORD* dataLength) {
    return ReturnBytes(value.data(), static_cast<DWORD>(value.size()), data, dataLength);
}

BOOL ReturnText(const std::string& text, BYTE* data, DWORD* dataLength) {
    // The terminating NUL is included in the length.
    return ReturnBytes(text.c_str(), static_cast<DWORD>(text.size() + 1), data, dataLength);
}

// The parameters that encoded and decoded signed messages share.
BOOL SignedParam(const SignedData& d, DWORD param, DWORD index, BYTE* data, DWORD* dataLength) {
    // An index past the signers sets CRYPT_E_INVALID_INDEX and returns null, and each signer case
    // then returns FALSE.
    auto signer = [&]() -> const Signer* {
        if (index >= d.signers.size()) {
            SetLastError(static_cast<DWORD>(CRYPT_E_INVALID_INDEX));
            return nullptr;
        }
        return &d.signers[index];
    };
    const Signer* s = nullptr;
    switch (param) {
        case CMSG_TYPE_PARAM: return ReturnDword(CMSG_SIGNED, data, dataLength);
        case CMSG_BARE_CONTENT_PARAM: return ReturnVector(EncodeSignedData(d, true), data, dataLength);
        case CMSG_ENCODED_MESSAGE: return ReturnVector(EncodeSignedData(d, false), data, dataLength);
        case CMSG_INNER_CONTENT_TYPE_PARAM: {
            // contentType always holds one OID element: ReadSignedData checked it, or
            // ReadEncodeInfo built it. It is returned as dotted text.
            Reader reader(d.contentType);
            Element oid;
            HRESULT error = 0;
            reader.Next(&oid, &error);
            std::string text;
            der::OidText(oid.content, &text);
            return ReturnText(text, data, dataLength);
        }
        case CMSG_VERSION_PARAM: return ReturnDword(d.version, data, dataLength);
        case CMSG_SIGNER_COUNT_PARAM: return ReturnDword(static_cast<DWORD>(d.signers.size()), data, dataLength);
        case CMSG_CERT_COUNT_PARAM: return ReturnDword(static_cast<DWORD>(d.certificates.size()), data, dataLength);
        case CMSG_CRL_COUNT_PARAM: return ReturnDword(static_cast<DWORD>(d.crls.size()), data, dataLength);
        case CMSG_CERT_PARAM:
            if (index >= d.certificates.size()) return Fail(static_cast<DWORD>(CRYPT_E_INVALID_INDEX));
            return ReturnVector(d.certificates[index], data, dataLength);
        case CMSG_CRL_PARAM:
            if (index >= d.crls.size()) return Fail(static_cast<DWORD>(CRYPT_E_INVALID_INDEX));
            return ReturnVector(d.crls[index], data, dataLength);
        case CMSG_SIGNER_INFO_PARAM:
            if (!(s = signer())) return FALSE;
            return ReturnLaidOut([s](Block& b) { FillSignerInfo(*s, b); }, data, dataLength);
        case CMSG_SIGNER_CERT_INFO_PARAM:
            if (!(s = signer())) return FALSE;
            return ReturnLaidOut([s](Block& b) { FillSignerCertInfo(*s, b); }, data, dataLength);
        case CMSG_SIGNER_HASH_ALGORITHM_PARAM:
            if (!(s = signer())) return FALSE;
            return ReturnLaidOut([s](Block& b) { b.Decoded<CRYPT_ALGORITHM_IDENTIFIER>(X509_ALGORITHM_IDENTIFIER, s->digestAlgorithm); },
                                 data, dataLength);
        case CMSG_SIGNER_AUTH_ATTR_PARAM:
        case CMSG_SIGNER_UNAUTH_ATTR_PARAM: {
            if (!(s = signer())) return FALSE;
            bool auth = param == CMSG_SIGNER_AUTH_ATTR_PARAM;
            // An empty list fails with CRYPT_E_ATTRIBUTES_MISSING rather than returning an empty
            // CRYPT_ATTRIBUTES.
            if (auth ? s->signedAttributes.empty() : s->unsignedAttributes.empty())
                return Fail(static_cast<DWORD>(CRYPT_E_ATTRIBUTES_MISSING));
            Bytes set = auth ? s->signedAttributes : UnsignedSet(*s);
            return ReturnLaidOut([&set](Block& b) { b.Decoded<CRYPT_ATTRIBUTES>(PKCS_ATTRIBUTES, set); }, data, dataLength);
        }
        case CMSG_ENCRYPTED_DIGEST:
            if (!(s = signer())) return FALSE;
            return ReturnVector(s->signature, data, dataLength);
        case CMSG_ENCODED_SIGNER:
            if (!(s = signer())) return FALSE;
            return ReturnVector(EncodeSigner(*s), data, dataLength);
        default:
            // Unlisted parameters are logged for debugging and fail with CRYPT_E_INVALID_MSG_TYPE.
            OutputDebugStringA(("crypt: CryptMsgGetParam: parameter " + std::to_string(param) + " is not provided").c_str());
            return Fail(static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE));
    }
}

// Checking a signature.

DWORD DigestOver(View algorithm, View data, Bytes* digest) {
    // Hashes data with the hash named by the AlgorithmIdentifier's OID; an unknown hash gives
    // NTE_BAD_ALGID. The buffer starts at EVP_MAX_MD_SIZE and is cut to the real length, for
    // example 32 for SHA-256.
    Reader top(algorithm), reader(Take(top, der::kSequence).content);
    std::string oid = OidOf(Take(reader, der::kOid).content);
    const HashAlgorithm* hash = HashAlgorithmByOid(oid.c_str());
    const EVP_MD* md = hash ? DigestOf(*hash) : nullptr;
    if (!md) return static_cast<DWORD>(NTE_BAD_ALGID);
    digest->assign(EVP_MAX_MD_SIZE, 0);
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest->data(), &size, md, nullptr) != 1) return static_cast<DWORD>(NTE_FAIL);
    digest->resize(size);
    return 0;
}

// The message digest that the signed attributes carry; CRYPT_E_AUTH_ATTR_MISSING when they have none.
DWORD SignedDigest(const Signer& s, Bytes* digest) {
    // Scans the attributes in order, and the first messageDigest attribute wins. Its first value
    // must be an OCTET STRING. A malformed attribute list throws Bad, which VerifySigner catches.
    Bytes oid;
    der::OidContent(kMessageDigestOid, &oid);
    Reader top(s.signedAttributes);
    Reader attrs(Take(top, der::kSet).content);
    while (!attrs.AtEnd()) {
        Reader attr(Take(attrs, der::kSequence).content);
        if (!std::ranges::equal(Take(attr, der::kOid).content, oid)) continue;
        Reader values(Take(attr, der::kSet).content);
        Element value = Take(values, der::kOctetString);
        digest->assign(value.content.begin(), value.content.end());
        return 0;
    }
    return static_cast<DWORD>(CRYPT_E_AUTH_ATTR_MISSING);
}

DWORD VerifySigner(const Signer& s, View content, const CERT_PUBLIC_KEY_INFO& publicKey) {
    // Without signed attributes, the signature covers the content hash. With them, their
    // messageDigest must equal the content hash (else CRYPT_E_HASH_VALUE), and the signature
    // covers the hash of the SET-tagged attribute encoding instead.
    try {
        Bytes hash;
        if (DWORD e = DigestOver(s.digestAlgorithm, content, &hash)) return e;
        if (!s.signedAttributes.empty()) {
            Bytes carried;
            if (DWORD e = SignedDigest(s, &carried)) return e;
            if (carried != hash) return static_cast<DWORD>(CRYPT_E_HASH_VALUE);
            if (DWORD e = DigestOver(s.digestAlgorithm, s.signedAttributes, &hash)) return e;
        }
        Pkey key;
        if (DWORD e = PublicKeyOfInfo(publicKey, &key)) return e;
        return VerifyDigest(key.get(), hash, s.signature) ? 0 : static_cast<DWORD>(NTE_BAD_SIGNATURE);
    } catch (const Bad& bad) {
        return bad.error;
    }
}

bool SameSigner(const Signer& s, const CERT_INFO& cert) {
    // The issuer must match byte for byte and be non-empty, so key-identifier signers never match.
    // The serial is reversed into CryptoAPI order before the integer comparison.
    if (s.issuer.size() != cert.Issuer.cbData || s.issuer.empty() ||
        std::memcmp(s.issuer.data(), cert.Issuer.pbData, s.issuer.size()) != 0)
        return false;
    Bytes serial = Reversed(s.serial);
    CRYPT_INTEGER_BLOB mine{static_cast<DWORD>(serial.size()), serial.data()};
    return CertCompareIntegerBlob(&mine, const_cast<PCRYPT_INTEGER_BLOB>(&cert.SerialNumber));
}

// A decoded message: the encoded bytes until their final update, then the content of a detached one.
struct SignedDecoder : MsgObject {
    DWORD Update(const BYTE* data, DWORD length, bool final) override;
    BOOL GetParam(DWORD param, DWORD index, BYTE* data, DWORD* length) override;
    DWORD Control(DWORD ctrlType, const void* para) override;

    // Uses the content given after decoding, once any was given, and otherwise the encapsulated
    // content.
    DWORD VerifyIndex(DWORD index, const CERT_PUBLIC_KEY_INFO& key) const {
        if (index >= data.signers.size()) return static_cast<DWORD>(CRYPT_E_SIGNER_NOT_FOUND);
        View content = detachedGiven ? View(detachedContent) : View(data.content);
        return VerifySigner(data.signers[index], content, key);
    }

    bool detached = false;
    bool bare = false;
    bool decoded = false;
    // Set when decoding fails; every later update is then refused.
    bool broken = false;
    Bytes encoded;
    SignedData data;
    // Set by any update after decoding, even an empty one. From then on, verification uses
    // detachedContent.
    bool detachedGiven = false;
    Bytes detachedContent;
};

DWORD SignedDecoder::Update(const BYTE* bytes, DWORD length, bool final) {
    // Encoded bytes are collected until the final update and decoded once. After that, only a
    // detached message takes more updates, and these are its content.
    if (broken) return static_cast<DWORD>(CRYPT_E_MSG_ERROR);
    if (decoded) {
        if (!detached) return static_cast<DWORD>(CRYPT_E_MSG_ERROR);
        detachedGiven = true;
        if (length) detachedContent.insert(detachedContent.end(), bytes, bytes + length);
        return 0;
    }
    if (length) encoded.insert(encoded.end(), bytes, bytes + length);
    if (!final) return 0;
    DWORD e = Decode(encoded, bare, &data);
    // Swapping with an empty vector releases the encoded bytes' memory, not just their size.
    Bytes().swap(encoded);
    if (e) {
        broken = true;
        return e;
    }
    decoded = true;
    return 0;
}

BOOL SignedDecoder::GetParam(DWORD param, DWORD index, BYTE* out, DWORD* length) {
    if (!decoded) return Fail(static_cast<DWORD>(CRYPT_E_MSG_ERROR));
    // For a decoded message this is the encapsulated octets, which are empty when detached.
    if (param == CMSG_CONTENT_PARAM) return ReturnVector(data.content, out, length);
    return SignedParam(data, param, index, out, length);
}

DWORD SignedDecoder::Control(DWORD ctrlType, const void* para) {
    if (!decoded) return static_cast<DWORD>(CRYPT_E_MSG_ERROR);
    switch (ctrlType) {
        // Verifies the first signer whose issuer and serial match the certificate, using that
        // certificate's public key.
        case CMSG_CTRL_VERIFY_SIGNATURE: {
            const auto* cert = static_cast<const CERT_INFO*>(para);
            if (!cert) return static_cast<DWORD>(E_INVALIDARG);
            for (std::size_t i = 0; i < data.signers.size(); ++i) {
                if (SameSigner(data.signers[i], *cert)) return VerifyIndex(static_cast<DWORD>(i), cert->SubjectPublicKeyInfo);
            }
            return static_cast<DWORD>(CRYPT_E_SIGNER_NOT_FOUND);
        }
        case CMSG_CTRL_VERIFY_SIGNATURE_EX: {
            const auto* ex = static_cast<const CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA*>(para);
            // A cbSize of at least 20 is required. The signer can be given as a public key or a
            // certificate context; any other signer type is refused.
            if (!ex || ex->cbSize < 20 || !ex->pvSigner) return static_cast<DWORD>(E_INVALIDARG);
            if (ex->dwSignerType == CMSG_VERIFY_SIGNER_PUBKEY)
                return VerifyIndex(ex->dwSignerIndex, *static_cast<const CERT_PUBLIC_KEY_INFO*>(ex->pvSigner));
            if (ex->dwSignerType == CMSG_VERIFY_SIGNER_CERT) {
                auto cert = static_cast<PCCERT_CONTEXT>(ex->pvSigner);
                return VerifyIndex(ex->dwSignerIndex, cert->pCertInfo->SubjectPublicKeyInfo);
            }
            OutputDebugStringA("crypt: CryptMsgControl: only public keys and certificates verify a signer");
            return static_cast<DWORD>(E_INVALIDARG);
        }
        case CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR: {
            const auto* add = static_cast<const CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA*>(para);
            // The blob must be exactly one well-formed attribute. It is appended after the
            // existing unsigned attributes and appears in every later encoding.
            if (!add || add->cbSize < 16 || (add->blob.cbData && !add->blob.pbData)) return static_cast<DWORD>(E_INVALIDARG);
            if (add->dwSignerIndex >= data.signers.size()) return static_cast<DWORD>(CRYPT_E_INVALID_INDEX);
            View attr(add->blob.pbData, add->blob.cbData);
            try {
                CheckAttribute(attr);
            } catch (const Bad& bad) {
                return bad.error;
            }
            data.signers[add->dwSignerIndex].unsignedAttributes.emplace_back(attr.begin(), attr.end());
            return 0;
        }
        case CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR: {
            const auto* del = static_cast<const CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR_PARA*>(para);
            if (!del || del->cbSize < 12) return static_cast<DWORD>(E_INVALIDARG);
            if (del->dwSignerIndex >= data.signers.size()) return static_cast<DWORD>(CRYPT_E_INVALID_INDEX);
            auto& attrs = data.signers[del->dwSignerIndex].unsignedAttributes;
            if (del->dwUnauthAttrIndex >= attrs.size()) return static_cast<DWORD>(CRYPT_E_INVALID_INDEX);
            // Erasing moves the later attributes down one index.
            attrs.erase(attrs.begin() + del->dwUnauthAttrIndex);
            return 0;
        }
        default:
            return MsgObject::Control(ctrlType, para);
    }
}

// Signing.

struct PendingSigner {
    // Holds one signer's state from open until the final update. md hashes the content as it
    // arrives, and made holds the parts that do not depend on the digest.
    HCRYPTPROV prov = 0;
    DWORD keySpec = 0;
    ALG_ID hashAlg = 0;
    TOwner<EVP_MD_CTX*, &EVP_MD_CTX_free> md;
    Signer made;                          // everything but the signed attributes and the signature
    std::vector<Bytes> givenAttributes;   // the caller's signed attributes
};

// Signers stay pending until the final update, which signs them all and fills data.signers. Every
// Control call is refused.
struct SignedEncoder : MsgObject {
    DWORD Update(const BYTE* data, DWORD length, bool final) override;
    BOOL GetParam(DWORD param, DWORD index, BYTE* data, DWORD* length) override;
    DWORD Control(DWORD, const void*) override { return static_cast<DWORD>(E_INVALIDARG); }
    DWORD Sign(PendingSigner& signer);

    bool detached = false;
    bool finished = false;
    bool broken = false;
    SignedData data;
    std::vector<PendingSigner> signers;
};

Bytes EncodedAttribute(const CRYPT_ATTRIBUTE& attr) {
    Bytes out;
    DWORD error = 0, index = 0;
    if (!der::EncodeStruct(PKCS_ATTRIBUTE, &attr, 0, &out, &error, &index)) throw Bad{error};
    return out;
}

Bytes EncodedAlgorithm(const CRYPT_ALGORITHM_IDENTIFIER& alg) {
    Bytes out;
    DWORD error = 0, index = 0;
    if (!der::EncodeStruct(X509_ALGORITHM_IDENTIFIER, &alg, 0, &out, &error, &index)) throw Bad{error};
    return out;
}

Bytes AttributeOf(const char* oid, const Bytes& value) {
    // Builds a single-valued attribute whose value blob is value's DER as given. The contentType
    // value is the OID element, and the messageDigest value is the digest wrapped in an OCTET
    // STRING.
    CRYPT_ATTR_BLOB blob{static_cast<DWORD>(value.size()), const_cast<BYTE*>(value.data())};
    CRYPT_ATTRIBUTE attr{const_cast<LPSTR>(oid), 1, &blob};
    return EncodedAttribute(attr);
}

// The signature of the hash by the provider's key, in the encoding's byte order (the provider gives
// it reversed, as CryptoAPI does).
DWORD SignedEncoder::Sign(PendingSigner& p) {
    // The content digest is finalized once. When the caller gave signed attributes, contentType
    // and messageDigest are added after them, and the SET OF all of them becomes what is signed.
    Bytes digest(static_cast<std::size_t>(EVP_MD_CTX_get_size(p.md.Get())));
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(p.md.Get(), digest.data(), &size) != 1) return static_cast<DWORD>(NTE_FAIL);
    Signer s = p.made;
    if (!p.givenAttributes.empty()) {
        std::vector<Bytes> attrs = p.givenAttributes;
        attrs.push_back(AttributeOf(kContentTypeOid, data.contentType));
        attrs.push_back(AttributeOf(kMessageDigestOid, der::Tlv(der::kOctetString, digest)));
        s.signedAttributes = der::SetOf(std::move(attrs));
    }
    HCRYPTHASH hash = 0;
    if (!CryptCreateHash(p.prov, p.hashAlg, 0, 0, &hash)) return GetLastError();
    Bytes signature(256);
    DWORD signatureLength = static_cast<DWORD>(signature.size());
    // With no attributes, the provider is handed the finished digest. Otherwise it hashes the
    // SET-tagged attribute encoding itself with the same algorithm.
    bool ok = s.signedAttributes.empty()
                  ? CryptSetHashParam(hash, HP_HASHVAL, digest.data(), 0)
                  : CryptHashData(hash, s.signedAttributes.data(), static_cast<DWORD>(s.signedAttributes.size()), 0);
    ok = ok && CryptSignHashA(hash, p.keySpec, nullptr, 0, signature.data(), &signatureLength);
    // The error is taken before CryptDestroyHash, which could change the last error. The hash is
    // destroyed on every path past its creation.
    DWORD error = ok ? 0 : GetLastError();
    CryptDestroyHash(hash);
    if (error) return error;
    signature.resize(signatureLength);
    s.signature = Reversed(signature);
    data.signers.push_back(std::move(s));
    return 0;
}

DWORD SignedEncoder::Update(const BYTE* bytes, DWORD length, bool final) {
    // Every pending signer hashes every chunk, and the content is kept unless detached. On the
    // final update the signers are signed in order. Any failure discards the signers already made
    // and leaves the message unusable.
    if (finished || broken) return static_cast<DWORD>(CRYPT_E_MSG_ERROR);
    for (PendingSigner& p : signers) {
        if (length && EVP_DigestUpdate(p.md.Get(), bytes, length) != 1) return static_cast<DWORD>(NTE_FAIL);
    }
    if (!detached && length) data.content.insert(data.content.end(), bytes, bytes + length);
    if (!final) return 0;
    for (PendingSigner& p : signers) {
        DWORD e = 0;
        try {
            e = Sign(p);
        } catch (const Bad& bad) {
            e = bad.error;
        }
        if (e) {
            broken = true;  // a signer may have asked for the PIN already; the message is not made twice
            data.signers.clear();
            return e;
        }
    }
    // Drops the pending contexts; finished then refuses further updates.
    signers.clear();
    finished = true;
    return 0;
}

BOOL SignedEncoder::GetParam(DWORD param, DWORD index, BYTE* out, DWORD* length) {
    if (param == CMSG_TYPE_PARAM) return ReturnDword(CMSG_SIGNED, out, length);
    if (!finished) return Fail(static_cast<DWORD>(CRYPT_E_MSG_ERROR));
    // For the encoder this is the whole ContentInfo, unlike the decoder's encapsulated octets.
    if (param == CMSG_CONTENT_PARAM) return ReturnVector(EncodeSignedData(data, false), out, length);
    return SignedParam(data, param, index, out, length);
}

DWORD ReadSigner(const CMSG_SIGNER_ENCODE_INFO& info, PendingSigner* p) {
    // Checks the signer, starts its digest and prepares every SignerInfo part except the
    // signature. The issuer and serial come from pCertInfo, with the serial put into DER order.
    if (info.cbSize < kSignerInfoSize || !info.pCertInfo || !info.hCryptProv) return static_cast<DWORD>(E_INVALIDARG);
    if ((info.cAuthAttr && !info.rgAuthAttr) || (info.cUnauthAttr && !info.rgUnauthAttr)) return static_cast<DWORD>(E_INVALIDARG);
    const HashAlgorithm* hash = info.HashAlgorithm.pszObjId ? HashAlgorithmByOid(info.HashAlgorithm.pszObjId) : nullptr;
    const EVP_MD* md = hash ? DigestOf(*hash) : nullptr;
    if (!md) return static_cast<DWORD>(CRYPT_E_UNKNOWN_ALGO);
    p->md.Reset(EVP_MD_CTX_new());
    if (!p->md || EVP_DigestInit_ex(p->md.Get(), md, nullptr) != 1) return static_cast<DWORD>(NTE_FAIL);
    p->prov = info.hCryptProv;
    p->keySpec = info.dwKeySpec;
    p->hashAlg = hash->algid;
    const CERT_INFO& cert = *info.pCertInfo;
    if (!cert.Issuer.pbData || !cert.SerialNumber.cbData || !cert.SerialNumber.pbData) return static_cast<DWORD>(E_INVALIDARG);
    Signer& s = p->made;
    s.issuer.assign(cert.Issuer.pbData, cert.Issuer.pbData + cert.Issuer.cbData);
    s.serial = Reversed(View(cert.SerialNumber.pbData, cert.SerialNumber.cbData));
    s.identifier = der::Tlv(der::kSequence, der::Concat({s.issuer, der::Tlv(der::kInteger, s.serial)}));
    // The digest and the signature algorithm as CryptoAPI writes them: parameters only when given,
    // the signature algorithm named by the key's algorithm.
    s.digestAlgorithm = EncodedAlgorithm(info.HashAlgorithm);
    CRYPT_ALGORITHM_IDENTIFIER keyAlgorithm{cert.SubjectPublicKeyInfo.Algorithm.pszObjId, {0, nullptr}};
    s.signatureAlgorithm = EncodedAlgorithm(keyAlgorithm);
    // The caller's signed attributes are kept apart because Sign adds contentType and
    // messageDigest to them. Unsigned attributes go straight into made.
    for (DWORD i = 0; i < info.cAuthAttr; ++i) p->givenAttributes.push_back(EncodedAttribute(info.rgAuthAttr[i]));
    for (DWORD i = 0; i < info.cUnauthAttr; ++i) s.unsignedAttributes.push_back(EncodedAttribute(info.rgUnauthAttr[i]));
    return 0;
}

DWORD ReadEncodeInfo(const CMSG_SIGNED_ENCODE_INFO* info, LPCSTR innerType, SignedEncoder* msg) {
    // The inner type defaults to data, and a detached message carries no content. msg->detached
    // must already be set when this runs.
    if (!info || info->cbSize < kSignedInfoSize) return static_cast<DWORD>(E_INVALIDARG);
    if ((info->cSigners && !info->rgSigners) || (info->cCertEncoded && !info->rgCertEncoded) ||
        (info->cCrlEncoded && !info->rgCrlEncoded))
        return static_cast<DWORD>(E_INVALIDARG);
    SignedData& d = msg->data;
    Bytes typeContent;
    if (!der::OidContent(innerType ? innerType : kDataOid, &typeContent)) return static_cast<DWORD>(CRYPT_E_OID_FORMAT);
    d.contentType = der::Tlv(der::kOid, typeContent);
    d.hasContent = !msg->detached;
    for (DWORD i = 0; i < info->cCertEncoded; ++i) {
        const CERT_BLOB& c = info->rgCertEncoded[i];
        if (!c.pbData && c.cbData) return static_cast<DWORD>(E_INVALIDARG);
        d.certificates.emplace_back(c.pbData, c.pbData + c.cbData);
    }
    for (DWORD i = 0; i < info->cCrlEncoded; ++i) {
        const CRL_BLOB& c = info->rgCrlEncoded[i];
        if (!c.pbData && c.cbData) return static_cast<DWORD>(E_INVALIDARG);
        d.crls.emplace_back(c.pbData, c.pbData + c.cbData);
    }
    for (DWORD i = 0; i < info->cSigners; ++i) {
        PendingSigner p;
        if (DWORD e = ReadSigner(info->rgSigners[i], &p)) return e;
        // Duplicates are found by their whole encoding and kept in first-seen order. Two signers
        // using the same hash with identical parameters add one entry; encodings that differ only
        // in parameters add two.
        if (std::find(d.digestAlgorithms.begin(), d.digestAlgorithms.end(), p.made.digestAlgorithm) == d.digestAlgorithms.end())
            d.digestAlgorithms.push_back(p.made.digestAlgorithm);
        msg->signers.push_back(std::move(p));
    }
    return 0;
}

}  // namespace

std::shared_ptr<MsgObject> OpenSignedToEncode(DWORD flags, const void* encodeInfo, LPCSTR innerContentType,
                                              DWORD* error) {
    // Bad thrown while encoding an attribute or algorithm becomes the returned error. Any error
    // returns null.
    auto msg = std::make_shared<SignedEncoder>();
    msg->detached = flags & CMSG_DETACHED_FLAG;
    try {
        *error = ReadEncodeInfo(static_cast<const CMSG_SIGNED_ENCODE_INFO*>(encodeInfo), innerContentType, msg.get());
    } catch (const Bad& bad) {
        *error = bad.error;
    }
    return *error ? nullptr : msg;
}

std::shared_ptr<MsgObject> OpenSignedToDecode(DWORD flags, DWORD msgType) {
    auto msg = std::make_shared<SignedDecoder>();
    msg->detached = flags & CMSG_DETACHED_FLAG;
    // CMSG_SIGNED means bare SignedData; any other msgType is read as a ContentInfo.
    msg->bare = msgType == CMSG_SIGNED;
    return msg;
}

bool MessageCertificates(HCRYPTMSG handle, std::vector<Bytes>* certificates, std::vector<Bytes>* crls) {
    auto msg = FindMsg(handle);
    if (!msg) return false;
    // The message's lock is held while its state is read and the lists are copied.
    std::lock_guard guard(msg->lock);
    const SignedData* d = nullptr;
    if (auto* decoder = dynamic_cast<SignedDecoder*>(msg.get()); decoder && decoder->decoded) d = &decoder->data;
    // An encoder's certificates and CRLs come from its encode information, so they are available
    // before the final update unless signing failed.
    if (auto* encoder = dynamic_cast<SignedEncoder*>(msg.get()); encoder && !encoder->broken) d = &encoder->data;
    if (!d) {
        SetLastError(static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE));
        return false;
    }
    *certificates = d->certificates;
    *crls = d->crls;
    return true;
}

}  // namespace platform::crypt
