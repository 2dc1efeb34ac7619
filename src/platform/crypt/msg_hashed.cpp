// Hashed messages (CMSG_HASHED): the digest of the content and the CMS HashedData that carries it.
#include <openssl/objects.h>

#include <algorithm>

#include "crypt/msg.h"
#include "platform/kernel.h"
#include "platform/owner.h"

namespace platform::crypt {
namespace {

const unsigned char kHashedDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x05};
const unsigned char kDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};

// Holds a hash message's state. md accumulates every update, and content keeps the bytes only when
// the message is not detached. digest is filled once, on the final update; finished then blocks
// further updates and unlocks the digest and encoding parameters.
struct HashedMsg : MsgObject {
    ~HashedMsg() override { EVP_MD_CTX_free(md); }
    DWORD Update(const BYTE* data, DWORD length, bool final) override;
    BOOL GetParam(DWORD param, DWORD index, BYTE* data, DWORD* length) override;
    EVP_MD_CTX* md = nullptr;
    Bytes algorithm;  // the DER AlgorithmIdentifier of the hash
    bool detached = false;
    bool finished = false;
    Bytes content;
    Bytes digest;
};

// HashedData (RFC 5652, 7), bare or inside its ContentInfo.
Bytes Encode(const Bytes& algorithm, bool detached, const Bytes& content, const Bytes& digest, bool bare) {
    // Builds the encoding from the inside out: the EncapsulatedContentInfo, then the HashedData
    // SEQUENCE, then the ContentInfo unless bare is set. A detached message's encapsulated part
    // carries only the content type, with no [0] OCTET STRING.
    Bytes encap(kDataOid, kDataOid + sizeof kDataOid);
    if (!detached) {
        Bytes octets;
        DerElement(0x04, content, &octets);
        DerElement(0xA0, octets, &encap);
    }
    // Three bytes are reserved ahead of the identifier. The third keeps its zero from
    // construction, so together they form INTEGER 0.
    Bytes body(3 + algorithm.size());  // version 0, then the hash's identifier
    body[0] = 0x02;
    body[1] = 0x01;
    std::copy(algorithm.begin(), algorithm.end(), body.begin() + 3);
    DerElement(0x30, encap, &body);
    DerElement(0x04, digest, &body);
    Bytes hashed;
    DerElement(0x30, body, &hashed);
    if (bare) return hashed;
    Bytes info(kHashedDataOid, kHashedDataOid + sizeof kHashedDataOid), out;
    DerElement(0xA0, hashed, &info);
    DerElement(0x30, info, &out);
    return out;
}

// The hash of the encode information, checked as Windows checks it.
DWORD ReadInfo(const void* encodeInfo, const EVP_MD** md, Bytes* algorithm) {
    // Yields the digest for the requested hash and its AlgorithmIdentifier DER. That is the OID as
    // OpenSSL encodes it, followed by the caller's parameter bytes unchanged when any are given,
    // all wrapped in a SEQUENCE.
    const auto* info = static_cast<const CMSG_HASHED_ENCODE_INFO*>(encodeInfo);
    if (!info || info->cbSize < 24) return static_cast<DWORD>(E_INVALIDARG);
    const HashAlgorithm* hash = HashAlgorithmByOid(info->HashAlgorithm.pszObjId);
    *md = hash ? DigestOf(*hash) : nullptr;
    if (!*md) return static_cast<DWORD>(CRYPT_E_UNKNOWN_ALGO);
    // hash is non-null from here on, because md stays null whenever the OID is not found.
    TOwner<ASN1_OBJECT*, &ASN1_OBJECT_free> oid(OBJ_txt2obj(hash->oid, 1));
    // The first call only measures the encoding; the second, below, writes it through p.
    int n = oid ? i2d_ASN1_OBJECT(oid.Get(), nullptr) : -1;
    if (n <= 0) return static_cast<DWORD>(CRYPT_E_UNKNOWN_ALGO);
    Bytes contents(static_cast<std::size_t>(n));
    unsigned char* p = contents.data();
    i2d_ASN1_OBJECT(oid.Get(), &p);
    const CRYPT_OBJID_BLOB& params = info->HashAlgorithm.Parameters;
    if (params.cbData && params.pbData) contents.insert(contents.end(), params.pbData, params.pbData + params.cbData);
    algorithm->clear();
    DerElement(0x30, contents, algorithm);
    return 0;
}

}  // namespace

// Each chunk is hashed and, unless detached, also kept for the encoding. On final, digest is sized
// to the context's output (for example 32 bytes for SHA-256). finished becomes true only when
// finalization succeeds.
DWORD HashedMsg::Update(const BYTE* data, DWORD dataLength, bool final) {
    if (finished) return static_cast<DWORD>(CRYPT_E_MSG_ERROR);
    if (dataLength && EVP_DigestUpdate(md, data, dataLength) != 1) return static_cast<DWORD>(NTE_FAIL);
    if (!detached && dataLength) content.insert(content.end(), data, data + dataLength);
    if (final) {
        digest.assign(static_cast<std::size_t>(EVP_MD_CTX_get_size(md)), 0);
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(md, digest.data(), &size) != 1) return static_cast<DWORD>(NTE_FAIL);
        finished = true;
    }
    return 0;
}

// Only index 0 exists. The type can be read at any time; the digest and the encodings only after
// the final update.
BOOL HashedMsg::GetParam(DWORD paramType, DWORD index, BYTE* out, DWORD* dataLength) {
    if (index) return Fail(static_cast<DWORD>(CRYPT_E_INVALID_INDEX));
    if (paramType == CMSG_TYPE_PARAM) return ReturnDword(CMSG_HASHED, out, dataLength);
    if (!finished) return Fail(static_cast<DWORD>(CRYPT_E_MSG_ERROR));  // the content is not all there
    switch (paramType) {
        case CMSG_COMPUTED_HASH_PARAM:
            return ReturnBytes(digest.data(), static_cast<DWORD>(digest.size()), out, dataLength);
        case CMSG_CONTENT_PARAM:
        case CMSG_BARE_CONTENT_PARAM: {
            // The encoding is rebuilt from the stored parts on every call.
            Bytes der = Encode(algorithm, detached, content, digest, paramType == CMSG_BARE_CONTENT_PARAM);
            return ReturnBytes(der.data(), static_cast<DWORD>(der.size()), out, dataLength);
        }
        default:
            OutputDebugStringA(("crypt: CryptMsgGetParam: parameter " + std::to_string(paramType) + " is not provided").c_str());
            return Fail(static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE));
    }
}

// Gets the length from a trial encoding with zero-filled content and digest of the true sizes. DER
// lengths depend only on sizes, so the figure matches the real encoding. Bad encode information
// yields 0 with *error set.
DWORD HashedEncodedLength(DWORD flags, const void* encodeInfo, DWORD dataLength, DWORD* error) {
    const EVP_MD* md = nullptr;
    Bytes algorithm;
    if ((*error = ReadInfo(encodeInfo, &md, &algorithm))) return 0;
    Bytes content(dataLength, 0), digest(static_cast<std::size_t>(EVP_MD_get_size(md)), 0);
    return static_cast<DWORD>(
        Encode(algorithm, flags & CMSG_DETACHED_FLAG, content, digest, flags & CMSG_BARE_CONTENT_FLAG).size());
}

// ReadInfo fills msg->algorithm before the digest context is created. On any error the half-built
// message is dropped and null is returned.
std::shared_ptr<MsgObject> OpenHashedToEncode(DWORD flags, const void* encodeInfo, DWORD* error) {
    auto msg = std::make_shared<HashedMsg>();
    const EVP_MD* md = nullptr;
    if ((*error = ReadInfo(encodeInfo, &md, &msg->algorithm))) return nullptr;
    msg->detached = flags & CMSG_DETACHED_FLAG;
    msg->md = EVP_MD_CTX_new();
    if (!msg->md || EVP_DigestInit_ex(msg->md, md, nullptr) != 1) {
        *error = static_cast<DWORD>(NTE_FAIL);
        return nullptr;
    }
    return msg;
}

}  // namespace platform::crypt
