// The container's public key as a certificate carries it (CERT_PUBLIC_KEY_INFO), and back into a key.
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstring>

#include "crypt/csp.h"
#include "platform/owner.h"

namespace platform::crypt {
namespace {

// A public key taken apart into the three pieces a CERT_PUBLIC_KEY_INFO holds.
struct PublicKeyParts {
    std::string oid;
    Bytes parameters;  // the DER of the algorithm's parameters, as the certificate holds them
    Bytes key;         // the bit string's bytes
};

// Encodes the key as a SubjectPublicKeyInfo with EncodePublic, then parses that DER with OpenSSL
// to read the algorithm OID, its parameters and the bit string's bytes.
DWORD Split(EVP_PKEY* key, PublicKeyParts* parts) {
    Bytes der;
    if (DWORD e = EncodePublic(key, &der)) return e;
    const unsigned char* p = der.data();
    TOwner<X509_PUBKEY*, &X509_PUBKEY_free> pub(d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    ASN1_OBJECT* oid = nullptr;
    const unsigned char* keyBytes = nullptr;
    int keyLength = 0;
    X509_ALGOR* algorithm = nullptr;
    if (!pub || X509_PUBKEY_get0_param(&oid, &keyBytes, &keyLength, &algorithm, pub.Get()) != 1)
        return static_cast<DWORD>(NTE_FAIL);
    char text[128];
    // The 1 asks for the dotted numeric form, never a short name, which is the form pszObjId
    // carries.
    if (OBJ_obj2txt(text, sizeof text, oid, 1) <= 0) return static_cast<DWORD>(NTE_FAIL);
    parts->oid = text;
    int type = 0;
    const void* value = nullptr;
    X509_ALGOR_get0(nullptr, &type, &value, algorithm);
    // A SEQUENCE parameter is kept as the DER OpenSSL holds for it, and NULL as its two-byte
    // encoding. Any other parameter type, or none, leaves parameters empty.
    if (type == V_ASN1_SEQUENCE) {
        const auto* s = static_cast<const ASN1_STRING*>(value);
        parts->parameters.assign(ASN1_STRING_get0_data(s), ASN1_STRING_get0_data(s) + ASN1_STRING_length(s));
    } else if (type == V_ASN1_NULL) {
        parts->parameters = {0x05, 0x00};
    }
    // The count of unused bits is not carried; ReturnInfo zeroes cUnusedBits along with the rest
    // of the structure.
    parts->key.assign(keyBytes, keyBytes + keyLength);
    return 0;
}

BOOL ReturnInfo(const PublicKeyParts& parts, PCERT_PUBLIC_KEY_INFO info, DWORD* infoLength) {
    // Every piece goes into the caller's one buffer, right after the structure: the OID text with
    // its zero, then the parameters, then the key. With a 20-character OID, 2 parameter bytes and
    // 64 key bytes, needed is the structure's size plus 87.
    DWORD needed = static_cast<DWORD>(sizeof(CERT_PUBLIC_KEY_INFO) + parts.oid.size() + 1 + parts.parameters.size() +
                                      parts.key.size());
    if (!info) {
        *infoLength = needed;
        return TRUE;
    }
    if (*infoLength < needed) {
        *infoLength = needed;
        return Fail(ERROR_MORE_DATA);
    }
    // Every pointer set below points into the caller's buffer, so the result stays valid only as
    // long as that buffer does.
    BYTE* p = reinterpret_cast<BYTE*>(info + 1);
    std::memset(info, 0, sizeof *info);
    info->Algorithm.pszObjId = reinterpret_cast<LPSTR>(p);
    std::memcpy(p, parts.oid.c_str(), parts.oid.size() + 1);
    p += parts.oid.size() + 1;
    info->Algorithm.Parameters.cbData = static_cast<DWORD>(parts.parameters.size());
    // Empty parameters are given as a null pointer with a zero count.
    info->Algorithm.Parameters.pbData = parts.parameters.empty() ? nullptr : p;
    if (!parts.parameters.empty()) std::memcpy(p, parts.parameters.data(), parts.parameters.size());
    p += parts.parameters.size();
    info->PublicKey.cbData = static_cast<DWORD>(parts.key.size());
    info->PublicKey.pbData = p;
    std::memcpy(p, parts.key.data(), parts.key.size());
    *infoLength = needed;
    return TRUE;
}

}  // namespace

DWORD PublicKeyOfInfo(const CERT_PUBLIC_KEY_INFO& info, Pkey* key) {
    // Rejects a missing pointer where a count says there is data, and more than 7 unused bits,
    // which no bit string can have.
    if (!info.Algorithm.pszObjId || (info.PublicKey.cbData && !info.PublicKey.pbData) ||
        (info.Algorithm.Parameters.cbData && !info.Algorithm.Parameters.pbData) || info.PublicKey.cUnusedBits > 7)
        return ERROR_INVALID_PARAMETER;
    TOwner<ASN1_OBJECT*, &ASN1_OBJECT_free> oid(OBJ_txt2obj(info.Algorithm.pszObjId, 1));
    // A text OpenSSL cannot turn into an object, or an object that will not encode, is reported as
    // an unknown algorithm.
    int oidLength = oid ? i2d_ASN1_OBJECT(oid.Get(), nullptr) : -1;
    if (oidLength <= 0) return static_cast<DWORD>(NTE_BAD_ALGID);
    Bytes algorithm(static_cast<std::size_t>(oidLength));
    unsigned char* p = algorithm.data();
    i2d_ASN1_OBJECT(oid.Get(), &p);
    // The parameters are copied as they are, so they must already be one complete DER element.
    // Empty parameters leave the AlgorithmIdentifier holding the OID alone.
    algorithm.insert(algorithm.end(), info.Algorithm.Parameters.pbData,
                     info.Algorithm.Parameters.pbData + info.Algorithm.Parameters.cbData);
    Bytes bits{static_cast<unsigned char>(info.PublicKey.cUnusedBits)};
    bits.insert(bits.end(), info.PublicKey.pbData, info.PublicKey.pbData + info.PublicKey.cbData);
    Bytes body, der;
    // Builds SEQUENCE { SEQUENCE { OID, parameters }, BIT STRING { unused-bits byte, key } }, the
    // SubjectPublicKeyInfo that DecodePublic reads. Each DerElement call appends, which is how
    // body gathers both elements.
    DerElement(0x30, algorithm, &body);
    DerElement(0x03, bits, &body);
    DerElement(0x30, body, &der);
    DWORD e = DecodePublic(der, key);
    // A key that DecodePublic finds malformed is reported as NTE_BAD_PUBLIC_KEY; other codes pass
    // through unchanged.
    return e == static_cast<DWORD>(NTE_KEYSET_ENTRY_BAD) ? static_cast<DWORD>(NTE_BAD_PUBLIC_KEY) : e;
}

void DerElement(unsigned char tag, const Bytes& contents, Bytes* out) {
    out->push_back(tag);
    std::size_t n = contents.size();
    // A length below 0x80 takes one byte. A longer one takes a count byte with the high bit set,
    // then the length big-endian in as few bytes as it needs: 300 gives 0x82 0x01 0x2C.
    if (n < 0x80) {
        out->push_back(static_cast<unsigned char>(n));
    } else {
        Bytes length;
        for (; n; n >>= 8) length.insert(length.begin(), static_cast<unsigned char>(n & 0xff));
        out->push_back(static_cast<unsigned char>(0x80 | length.size()));
        out->insert(out->end(), length.begin(), length.end());
    }
    out->insert(out->end(), contents.begin(), contents.end());
}

}  // namespace platform::crypt

using namespace platform::crypt;

BOOL WINAPI CryptExportPublicKeyInfo(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE prov, DWORD keyKind, DWORD encodingType,
                                     PCERT_PUBLIC_KEY_INFO info, DWORD* infoLength) {
    auto ctx = FindProv(prov);
    if (!ctx) return FALSE;
    if (!infoLength) return Fail(ERROR_INVALID_PARAMETER);
    // A request without X509_ASN_ENCODING fails with ERROR_FILE_NOT_FOUND before any key is
    // opened.
    if (!(encodingType & X509_ASN_ENCODING)) return Fail(static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    SharedPkey key;
    {
        // Presence, key kind and key opening are checked under the context's lock. The encoding
        // after the block works on the key alone.
        std::lock_guard guard(ctx->lock);
        if (DWORD e = CheckPresent(*ctx)) return Fail(e);
        if (keyKind != AT_KEYEXCHANGE && keyKind != AT_SIGNATURE) return Fail(static_cast<DWORD>(NTE_NO_KEY));
        if (DWORD e = OpenPublicKey(*ctx, keyKind, &key)) return Fail(e);
    }
    PublicKeyParts parts;
    if (DWORD e = Split(key.get(), &parts)) return Fail(e);
    return ReturnInfo(parts, info, infoLength);
}

BOOL WINAPI CryptImportPublicKeyInfo(HCRYPTPROV prov, DWORD encodingType, PCERT_PUBLIC_KEY_INFO info, HCRYPTKEY* key) {
    auto ctx = FindProv(prov);
    if (!ctx) return FALSE;
    if (!info || !key) return Fail(ERROR_INVALID_PARAMETER);
    if (!(encodingType & X509_ASN_ENCODING)) return Fail(static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    Pkey decoded;
    if (DWORD e = PublicKeyOfInfo(*info, &decoded)) return Fail(e);
    auto object = std::make_shared<KeyObject>();
    object->prov = ctx;
    // The key kind is derived from the decoded key, and the new object takes that kind's signature
    // algorithm as its algid.
    object->kind = KindOfKey(decoded.get());
    object->algid = object->kind->signature;
    // Ownership moves from decoded into a shared pointer that frees the key with EVP_PKEY_free.
    object->publicKey = SharedPkey(decoded.release(), EVP_PKEY_free);
    *key = AddHandle(object);
    return TRUE;
}
