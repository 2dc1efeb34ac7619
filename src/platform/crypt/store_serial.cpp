// The serialized form of a store element, as the registry keeps it: property records (id, encoding
// type, length, bytes, all little-endian DWORDs) and last the encoded certificate or list itself.
#include <openssl/evp.h>

#include <cstring>

#include "crypt/csp.h"
#include "crypt/store.h"
#include "platform/kernel.h"
#include "posix/posix.h"

namespace platform::crypt {
namespace {

using Bytes = std::vector<BYTE>;

// Each record's second DWORD must equal this value. Deserialize rejects any record whose encoding
// type differs, whatever its id.
constexpr DWORD kRecordEncoding = X509_ASN_ENCODING;
// A record head is three DWORDs: the property id, the encoding type and the byte length. A 4-byte
// key-spec record therefore takes 12 + 4 = 16 bytes.
constexpr std::size_t kRecordHead = 12;
// The key-provider head is seven DWORDs, 28 bytes: container offset, provider offset, provider
// type, flags, parameter count, parameter-array offset and key spec.
constexpr std::size_t kProvInfoHead = 7 * 4;
// Each parameter record is four DWORDs: the parameter id, the data offset, the data length and the
// flags.
constexpr std::size_t kProvParamSize = 4 * 4;

// Appends v in little-endian order, so 0x01020304 becomes the bytes 04 03 02 01.
void PutDword(Bytes* out, DWORD v) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<BYTE>(v >> (8 * i)));
}

// Overwrites four bytes that must already exist. The caller sizes out to at least at + 4 before
// calling.
void SetDword(Bytes* out, std::size_t at, DWORD v) {
    for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<BYTE>(v >> (8 * i));
}

// Reads a little-endian DWORD. The caller must make sure four bytes at p are readable.
DWORD GetDword(const BYTE* p) {
    return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
           static_cast<DWORD>(p[3]) << 24;
}

// Writes the three head DWORDs and then the bytes. Deserialize reads them back in the same order.
void PutRecord(Bytes* out, DWORD id, const BYTE* data, std::size_t size) {
    PutDword(out, id);
    PutDword(out, kRecordEncoding);
    PutDword(out, static_cast<DWORD>(size));
    out->insert(out->end(), data, data + size);
}

// The key-provider link as one self-relative block: a head of DWORDs whose pointers are offsets from
// the block's start (0 for none), the parameter records, then the UTF-16LE names and parameter bytes.
Bytes SerializeProvInfo(const KeyProvInfo& info) {
    // The fixed head and every parameter record are reserved as zeros first, so the strings and
    // data appended later land after them. With two parameters, the first string starts at 28 + 2
    // * 16 = 60.
    Bytes out(kProvInfoHead + info.params.size() * kProvParamSize, 0);
    // Appends the string as UTF-16LE with a two-byte zero terminator and returns its offset from
    // the block's start. An absent string gives 0, which ReadText reads back as "none".
    auto text = [&out](const std::optional<std::u16string>& t) -> DWORD {
        if (!t) return 0;
        DWORD at = static_cast<DWORD>(out.size());
        for (char16_t c : *t) {
            out.push_back(static_cast<BYTE>(c));
            out.push_back(static_cast<BYTE>(c >> 8));
        }
        out.push_back(0);
        out.push_back(0);
        return at;
    };
    SetDword(&out, 0, text(info.container));
    SetDword(&out, 4, text(info.provider));
    SetDword(&out, 8, info.provType);
    SetDword(&out, 12, info.flags);
    SetDword(&out, 16, static_cast<DWORD>(info.params.size()));
    // The parameter array, when there is one, starts right after the 28-byte head.
    SetDword(&out, 20, info.params.empty() ? 0 : static_cast<DWORD>(kProvInfoHead));
    SetDword(&out, 24, info.keySpec);
    for (std::size_t i = 0; i < info.params.size(); ++i) {
        const KeyProvInfo::Param& p = info.params[i];
        std::size_t at = kProvInfoHead + i * kProvParamSize;
        SetDword(&out, at, p.param);
        // The data offset is the block's current end, taken before the insert below, so each
        // parameter's bytes follow the previous parameter's.
        SetDword(&out, at + 4, p.data.empty() ? 0 : static_cast<DWORD>(out.size()));
        SetDword(&out, at + 8, static_cast<DWORD>(p.data.size()));
        SetDword(&out, at + 12, p.flags);
        out.insert(out.end(), p.data.begin(), p.data.end());
    }
    return out;
}

// Offset 0 leaves out untouched. Any other offset must lie past the head and inside the block.
// Reading stops at a zero char16 and fails when the terminator would pass size, for example a
// string cut off at an odd last byte.
bool ReadText(const BYTE* block, std::size_t size, DWORD offset, std::optional<std::u16string>* out) {
    if (offset == 0) return true;
    if (offset < kProvInfoHead || offset >= size) return false;
    std::u16string text;
    for (std::size_t at = offset;; at += 2) {
        if (at + 2 > size) return false;
        char16_t c = static_cast<char16_t>(block[at] | block[at + 1] << 8);
        if (c == 0) break;
        text.push_back(c);
    }
    *out = std::move(text);
    return true;
}

// The inverse of SerializeProvInfo. Every offset is checked against size, so a damaged block gives
// false instead of a read outside it.
bool ParseProvInfo(const BYTE* block, std::size_t size, KeyProvInfo* out) {
    if (size < kProvInfoHead) return false;
    if (!ReadText(block, size, GetDword(block), &out->container) ||
        !ReadText(block, size, GetDword(block + 4), &out->provider))
        return false;
    out->provType = GetDword(block + 8);
    out->flags = GetDword(block + 12);
    DWORD count = GetDword(block + 16), params = GetDword(block + 20);
    out->keySpec = GetDword(block + 24);
    if (count == 0) return true;
    // The array must start inside the block and past the head. The count is compared against the
    // remaining room by division, so count * 16 cannot overflow.
    if (params < kProvInfoHead || params > size || count > (size - params) / kProvParamSize) return false;
    for (DWORD i = 0; i < count; ++i) {
        const BYTE* p = block + params + i * kProvParamSize;
        DWORD offset = GetDword(p + 4), length = GetDword(p + 8);
        // A zero-length parameter's offset is ignored. Otherwise offset and length are checked in
        // a form that cannot wrap around.
        if (length && (offset > size || length > size - offset)) return false;
        KeyProvInfo::Param param{GetDword(p), GetDword(p + 12), {}};
        if (length) param.data.assign(block + offset, block + offset + length);
        out->params.push_back(std::move(param));
    }
    return true;
}

// The property blobs that travel with a serialized element: the thumbprint, the friendly name, the
// enhanced key usage and the whole user-defined id range.
bool IsPersistentBlob(DWORD id) {
    return id == CERT_SHA1_HASH_PROP_ID || id == CERT_FRIENDLY_NAME_PROP_ID || id == CERT_ENHKEY_USAGE_PROP_ID ||
           (id >= CERT_FIRST_USER_PROP_ID && id <= CERT_LAST_USER_PROP_ID);
}

BOOL FileError() { return Fail(static_cast<DWORD>(CRYPT_E_FILE_ERROR)); }

}  // namespace

// SHA-1 yields exactly the 20 bytes a Thumbprint holds.
Thumbprint Sha1Of(const std::vector<BYTE>& der) {
    Thumbprint out{};
    unsigned int size = 0;
    EVP_Digest(der.data(), der.size(), out.data(), &size, EVP_sha1(), nullptr);
    return out;
}

std::string ThumbprintHex(const Thumbprint& sha1) { return posix::Hex(sha1.data(), sha1.size(), posix::HexCase::Upper); }

// Records go out in a fixed order: provider link, key spec, persistent blobs, and last the
// certificate itself. Deserialize requires the element to end with that record.
std::vector<BYTE> SerializeCert(const CertObject& cert) {
    Bytes out;
    if (cert.provInfo) {
        Bytes info = SerializeProvInfo(*cert.provInfo);
        PutRecord(&out, CERT_KEY_PROV_INFO_PROP_ID, info.data(), info.size());
    }
    if (cert.keySpec) {
        // The key spec goes out as a little-endian DWORD, the same layout PutDword writes.
        BYTE keySpecBytes[4] = {static_cast<BYTE>(*cert.keySpec), static_cast<BYTE>(*cert.keySpec >> 8),
                        static_cast<BYTE>(*cert.keySpec >> 16), static_cast<BYTE>(*cert.keySpec >> 24)};
        PutRecord(&out, CERT_KEY_SPEC_PROP_ID, keySpecBytes, sizeof keySpecBytes);
    }
    for (const auto& [id, bytes] : cert.blobs)
        if (IsPersistentBlob(id)) PutRecord(&out, id, bytes.data(), bytes.size());
    PutRecord(&out, CERT_CERT_PROP_ID, cert.encoded.data(), cert.encoded.size());
    return out;
}

// A CRL element carries no property records, only the encoded list.
std::vector<BYTE> SerializeCrl(const CrlObject& crl) {
    Bytes out;
    PutRecord(&out, CERT_CRL_PROP_ID, crl.encoded.data(), crl.encoded.size());
    return out;
}

// Walks the records up to the first certificate or CRL record, which must end the data exactly.
// Properties before a CRL are dropped. Properties before a certificate are applied to the new
// context. Any malformed head sets CRYPT_E_FILE_ERROR.
bool Deserialize(const BYTE* data, DWORD size, Deserialized* out) {
    *out = {};
    if (!data) return FileError();
    struct Record {
        DWORD id;
        const BYTE* bytes;
        DWORD size;
    };
    std::vector<Record> properties;
    std::size_t at = 0;
    for (;;) {
        // Every step is bounded by the length check below, so at never passes size and this
        // unsigned subtraction cannot wrap.
        if (size - at < kRecordHead) return FileError();
        Record record{GetDword(data + at), data + at + kRecordHead, GetDword(data + at + 8)};
        // The declared length must fit in what follows the head. With 30 bytes left, a length
        // above 18 is rejected.
        if (GetDword(data + at + 4) != kRecordEncoding || record.size > size - at - kRecordHead) return FileError();
        at += kRecordHead + record.size;
        if (record.id == CERT_CERT_PROP_ID || record.id == CERT_CRL_PROP_ID) {
            if (at != size) return FileError();  // the element ends with its object
            if (record.id == CERT_CRL_PROP_ID) {
                out->crl = CertCreateCRLContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, record.bytes, record.size);
                // A CRL that does not decode is reported as CRYPT_E_FILE_ERROR, replacing the
                // decoder's own error.
                return out->crl || FileError();
            }
            out->cert =
                CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, record.bytes, record.size);
            if (!out->cert) return FileError();
            break;
        }
        properties.push_back(record);
    }
    // Properties are applied only once the certificate context exists, and all of them under one
    // hold of its lock.
    auto cert = FindCert(out->cert);
    std::lock_guard guard(cert->lock);
    for (const Record& r : properties) {
        if (r.id == CERT_KEY_PROV_INFO_PROP_ID) {
            KeyProvInfo info;
            // An unparsable provider block is skipped. It does not fail the element.
            if (ParseProvInfo(r.bytes, r.size, &info)) cert->provInfo = std::move(info);
        } else if (r.id == CERT_KEY_SPEC_PROP_ID && r.size == 4) {
            // A key-spec record counts only when it is exactly four bytes long.
            cert->keySpec = GetDword(r.bytes);
        } else if (IsPersistentBlob(r.id) && r.id != CERT_SHA1_HASH_PROP_ID) {
            // the thumbprint is worked out from the certificate, never taken from the file
            cert->blobs[r.id] = Bytes(r.bytes, r.bytes + r.size);
        }
    }
    return true;
}

}  // namespace platform::crypt

using namespace platform::crypt;

// The flags argument is not used. The element is built under the certificate's lock, and the bytes
// go to ReturnBytes after the lock is released.
BOOL WINAPI CertSerializeCertificateStoreElement(PCCERT_CONTEXT cert, DWORD, BYTE* element, DWORD* elementLength) {
    auto object = FindCert(cert);
    if (!object) return FALSE;
    if (!elementLength) return Fail(static_cast<DWORD>(E_INVALIDARG));
    std::vector<BYTE> bytes;
    {
        std::lock_guard guard(object->lock);
        bytes = SerializeCert(*object);
    }
    return ReturnBytes(bytes.data(), static_cast<DWORD>(bytes.size()), element, elementLength);
}
