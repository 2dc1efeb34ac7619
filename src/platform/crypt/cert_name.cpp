// Look-ups on a certificate: its names as text, an extension, an attribute of a decoded name, its
// enhanced key usages.
#include <cstring>
#include <string>

#include "crypt/csp.h"
#include "crypt/cert_context.h"
#include "crypt/der.h"
#include "kit/kit.h"
#include "platform/kernel.h"

namespace platform::crypt {
namespace {

// The decoded name (CryptDecodeObjectEx's LocalAlloc'd block), or none.
struct DecodedName {
    // Decodes with CRYPT_DECODE_ALLOC_FLAG, so the decoder allocates the block with LocalAlloc and
    // stores its address in info, which the destructor frees. With CRYPT_DECODE_NOCOPY_FLAG the
    // decoded values may point into the blob's bytes, so the blob must outlive this object. A
    // failed decode leaves info null, which every reader below treats as a name with no
    // attributes.
    explicit DecodedName(const CERT_NAME_BLOB& blob) {
        DWORD size = 0;
        if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_NAME, blob.pbData, blob.cbData,
                                 CRYPT_DECODE_ALLOC_FLAG | CRYPT_DECODE_NOCOPY_FLAG, nullptr, &info, &size))
            info = nullptr;
    }
    ~DecodedName() { LocalFree(info); }
    // Copying is deleted so that only one object frees the block.
    DecodedName(const DecodedName&) = delete;
    DecodedName& operator=(const DecodedName&) = delete;
    CERT_NAME_INFO* info = nullptr;
};

// A value as text: BMP and UTF-8 come decoded as UTF-16, Universal as UTF-32 (none when it holds no
// Unicode); the 8-bit string types are read in the ANSI code page, as Windows reads them.
std::u16string ValueText(const CERT_RDN_ATTR& attr) {
    const CERT_RDN_VALUE_BLOB& v = attr.Value;
    switch (attr.dwValueType) {
        case CERT_RDN_BMP_STRING:
        case CERT_RDN_UTF8_STRING: {
            // These values come as UTF-16 (see above), so cbData/2 code units are copied and an
            // odd last byte is dropped: 7 bytes give 3 units.
            std::u16string out(v.cbData / 2, u'\0');
            if (!out.empty()) std::memcpy(out.data(), v.pbData, out.size() * 2);
            return out;
        }
        case CERT_RDN_UNIVERSAL_STRING: {
            // Four bytes per code point, so 8 bytes give 2 points, which Utf16FromUniversal turns
            // into UTF-16; when it reports failure the value reads as empty.
            std::u32string chars(v.cbData / 4, U'\0');
            if (!chars.empty()) std::memcpy(chars.data(), v.pbData, chars.size() * 4);
            std::u16string text;
            return der::Utf16FromUniversal(chars, &text) ? text : std::u16string();
        }
        default:
            // Any other type is taken as exactly cbData bytes in the ANSI code page, with no
            // terminating NUL expected.
            return detail::AnsiToUtf16(std::string_view(reinterpret_cast<const char*>(v.pbData), v.cbData));
    }
}

// Text of the first attribute with that OID, found by CertFindRDNAttr below. It is empty when the
// name did not decode, the OID is absent or its value is empty. The const_cast only fits that
// function's signature, which reads the name without changing it.
std::u16string AttrText(const CERT_NAME_INFO* name, const char* oid) {
    const CERT_RDN_ATTR* attr = name ? CertFindRDNAttr(oid, const_cast<CERT_NAME_INFO*>(name)) : nullptr;
    return attr ? ValueText(*attr) : std::u16string();
}

// The name a user would call the certificate by: its common name, else the unit, the organisation or
// the e-mail address, else its first attribute.
std::u16string SimpleDisplay(const CERT_NAME_INFO* name) {
    // Tried in this order; an attribute present with empty text counts as absent, so the next one
    // is tried.
    for (const char* oid : {szOID_COMMON_NAME, szOID_ORGANIZATIONAL_UNIT_NAME, szOID_ORGANIZATION_NAME,
                            szOID_RSA_emailAddr}) {
        std::u16string text = AttrText(name, oid);
        if (!text.empty()) return text;
    }
    // Last resort: the first attribute of the first RDN, whatever its OID; a name with no RDN or
    // an empty first RDN gives empty text.
    if (name && name->cRDN && name->rgRDN[0].cRDNAttr) return ValueText(name->rgRDN[0].rgRDNAttr[0]);
    return {};
}

std::u16string FriendlyName(PCCERT_CONTEXT cert) {
    DWORD size = 0;
    // Size query first. The size is in bytes and counts a NUL, so under 2 bytes there is not one
    // character and the property counts as absent.
    if (!CertGetCertificateContextProperty(cert, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size) || size < 2) return {};
    std::u16string text(size / 2, u'\0');
    if (!CertGetCertificateContextProperty(cert, CERT_FRIENDLY_NAME_PROP_ID, text.data(), &size)) return {};
    // Cuts at the first NUL: a 12-byte property holding "Hello" and its NUL fills 6 units and ends
    // with length 5.
    text.resize(std::char_traits<char16_t>::length(text.c_str()));
    return text;
}

// Reads the issuer's name when CERT_NAME_ISSUER_FLAG is set, else the subject's. Each known type
// succeeds even with empty text; only an unknown type returns false, with out cleared. The public
// callers ignore the result because empty text already answers.
bool NameText(PCCERT_CONTEXT cert, DWORD type, DWORD flags, const void* typePara, std::u16string* out) {
    const CERT_INFO* info = cert->pCertInfo;
    DecodedName name((flags & CERT_NAME_ISSUER_FLAG) ? info->Issuer : info->Subject);
    switch (type) {
        case CERT_NAME_ATTR_TYPE:
            *out = typePara ? AttrText(name.info, static_cast<const char*>(typePara)) : std::u16string();
            return true;
        case CERT_NAME_SIMPLE_DISPLAY_TYPE: *out = SimpleDisplay(name.info); return true;
        // The friendly-name property wins; without it the simple display name is used.
        case CERT_NAME_FRIENDLY_DISPLAY_TYPE:
            *out = FriendlyName(cert);
            if (out->empty()) *out = SimpleDisplay(name.info);
            return true;
        case CERT_NAME_EMAIL_TYPE: *out = AttrText(name.info, szOID_RSA_emailAddr); return true;
        default:
            OutputDebugStringA(("crypt: CertGetNameString: name type " + std::to_string(type) + " is not provided").c_str());
            out->clear();
            return false;
    }
}

// Windows's answer in characters: the length with the NUL when asked for it, else what fitted.
template <class Char>
DWORD ReturnName(const std::basic_string<Char>& text, Char* name, DWORD count) {
    // No buffer or a zero count asks for the size: text length plus the NUL. Otherwise the text is
    // cut to count-1 characters and always NUL-terminated: "abcdef" with count 4 writes "abc" and
    // returns 4.
    if (!name || count == 0) return static_cast<DWORD>(text.size() + 1);
    DWORD n = std::min<DWORD>(static_cast<DWORD>(text.size()), count - 1);
    std::memcpy(name, text.data(), n * sizeof(Char));
    name[n] = 0;
    return n + 1;
}

}  // namespace
}  // namespace platform::crypt

using namespace platform::crypt;

DWORD WINAPI CertGetNameStringW(PCCERT_CONTEXT cert, DWORD type, DWORD flags, void* typePara, LPWSTR name,
                                DWORD nameCount) {
    std::u16string text;
    // An unknown context leaves text empty, so the answer is 1, just the NUL.
    if (FindCert(cert)) NameText(cert, type, flags, typePara, &text);
    return ReturnName(text, name, nameCount);
}

DWORD WINAPI CertGetNameStringA(PCCERT_CONTEXT cert, DWORD type, DWORD flags, void* typePara, LPSTR name,
                                DWORD nameCount) {
    std::u16string text;
    if (FindCert(cert)) NameText(cert, type, flags, typePara, &text);
    // Conversion happens before sizing, so lengths and truncation count ANSI bytes, not UTF-16
    // units.
    return ReturnName(platform::detail::Utf16ToAnsi(text), name, nameCount);
}

PCERT_RDN_ATTR WINAPI CertFindRDNAttr(LPCSTR objId, PCERT_NAME_INFO name) {
    if (!objId || !name) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    // Linear scan across every RDN in order; the first attribute whose OID matches is returned,
    // and attributes without an OID are skipped.
    for (DWORD i = 0; i < name->cRDN; ++i)
        for (DWORD j = 0; j < name->rgRDN[i].cRDNAttr; ++j) {
            CERT_RDN_ATTR& attr = name->rgRDN[i].rgRDNAttr[j];
            if (attr.pszObjId && std::strcmp(attr.pszObjId, objId) == 0) return &attr;
        }
    SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    return nullptr;
}

BOOL WINAPI CertGetEnhancedKeyUsage(PCCERT_CONTEXT cert, DWORD flags, PCERT_ENHKEY_USAGE usage, DWORD* usageLength) {
    if (!FindCert(cert)) return FALSE;
    if (!usageLength) return Fail(static_cast<DWORD>(E_INVALIDARG));
    std::vector<BYTE> encoded;
    // The extension is read first unless CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG is set. The
    // property is consulted only when no extension bytes were taken and
    // CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG is clear. With both flags nothing is read and the
    // every-use answer follows.
    if (!(flags & CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG)) {
        const CERT_INFO* info = cert->pCertInfo;
        if (PCERT_EXTENSION ext = CertFindExtension(szOID_ENHANCED_KEY_USAGE, info->cExtension, info->rgExtension))
            encoded.assign(ext->Value.pbData, ext->Value.pbData + ext->Value.cbData);
    }
    if (encoded.empty() && !(flags & CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG)) {
        DWORD size = 0;
        // Two calls: size, then bytes. A failing second call discards the buffer so the empty case
        // applies.
        if (CertGetCertificateContextProperty(cert, CERT_ENHKEY_USAGE_PROP_ID, nullptr, &size) && size) {
            encoded.resize(size);
            if (!CertGetCertificateContextProperty(cert, CERT_ENHKEY_USAGE_PROP_ID, encoded.data(), &size))
                encoded.clear();
        }
    }
    if (encoded.empty()) {
        // No usage named: good for every use, which Windows tells by CRYPT_E_NOT_FOUND with success.
        CERT_ENHKEY_USAGE none{0, nullptr};
        // A failure of ReturnBytes is returned as is, without CRYPT_E_NOT_FOUND.
        if (!ReturnBytes(&none, sizeof none, reinterpret_cast<BYTE*>(usage), usageLength)) return FALSE;
        SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
        return TRUE;
    }
    // The chosen bytes are decoded into the caller's buffer; CryptDecodeObject handles the size
    // query and a too-small buffer.
    return CryptDecodeObject(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, encoded.data(),
                             static_cast<DWORD>(encoded.size()), 0, usage, usageLength);
}
