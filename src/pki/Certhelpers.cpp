// Certificate helpers over the platform's contexts, name decoding and chain engine.
// Russian literals are UTF-8 here and become code page 1251 through Cp1251.
#include "pki/Certhelpers.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/DebugLog.h"
#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/LocalFree.h"
#include "pki/Cmsmsg.h"
#include "pki/Func_scard.h"
#include "platform/hex.h"

namespace {

// Both the X.509 and PKCS #7 ASN.1 encodings are used, for certificates, names and messages alike.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// CertGetNameStringA's attribute text of the certificate, "" when there is none.
std::string NameString(PCCERT_CONTEXT cert, const char* oid, DWORD flags) {
    // The first call, with no buffer, returns the length including the terminating NUL; a result
    // of 1 means only the NUL, so the attribute is absent or empty.
    DWORD size = CertGetNameStringA(cert, CERT_NAME_ATTR_TYPE, flags, const_cast<char*>(oid), nullptr, 0);
    if (size <= 1) return {};
    std::string text(size, '\0');
    size = CertGetNameStringA(cert, CERT_NAME_ATTR_TYPE, flags, const_cast<char*>(oid), text.data(), size);
    // The NUL counted by the second call is dropped. Example: an attribute "abcd" yields size 5
    // and a 4-character string.
    text.resize(size ? size - 1 : 0);
    return text;
}

std::string AnsiOfWide(const WCHAR* text, int units) {
    if (units <= 0) return {};
    // The text is sized first with a null buffer, then converted into exactly that many bytes. The
    // result carries no NUL of its own, because the unit count is explicit.
    int size = WideCharToMultiByte(CP_ACP, 0, text, units, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, 0, text, units, out.data(), size, nullptr, nullptr);
    return out;
}

// A name attribute's value as 8-bit text, by its type: the Unicode types come decoded as UTF-16
// (universal strings as 32-bit characters) and are converted, the 8-bit types are their bytes.
std::string AttrText(const CERT_RDN_ATTR& attr) {
    const CERT_RDN_VALUE_BLOB& v = attr.Value;
    switch (attr.dwValueType) {
    case CERT_RDN_BMP_STRING:
    case CERT_RDN_UTF8_STRING:
        // These types are read as UTF-16 after decoding. The count is the byte count halved, so an
        // odd final byte is dropped.
        return AnsiOfWide(reinterpret_cast<const WCHAR*>(v.pbData), static_cast<int>(v.cbData / 2));
    case CERT_RDN_UNIVERSAL_STRING: {
        std::u16string wide;
        // Each character is four bytes, read as a native 32-bit value; trailing bytes short of
        // four are ignored.
        for (DWORD i = 0; i + 4 <= v.cbData; i += 4) {
            std::uint32_t c;
            std::memcpy(&c, v.pbData + i, 4);
            // A character beyond the 16-bit range becomes a surrogate pair. Example: U+1F600 gives
            // c = 0xF600, then high 0xD800 + 0x3D = 0xD83D and low 0xDC00 + 0x200 = 0xDE00.
            if (c >= 0x10000) {
                c -= 0x10000;
                wide.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
                wide.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
            } else {
                wide.push_back(static_cast<char16_t>(c));
            }
        }
        return AnsiOfWide(reinterpret_cast<const WCHAR*>(wide.data()), static_cast<int>(wide.size()));
    }
    default:
        // All other types are taken byte for byte, cbData long, with no conversion.
        return std::string(reinterpret_cast<const char*>(v.pbData), v.cbData);
    }
}

// The chain is built with the default engine, no extra store and empty usage parameters, and a
// null time means now. The function returns nullptr when no chain is built; the caller frees a
// chain that is returned.
PCCERT_CHAIN_CONTEXT BuildChain(PCCERT_CONTEXT cert, FILETIME* time, DWORD flags) {
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(nullptr, cert, time, nullptr, &para, flags, nullptr, &chain)) return nullptr;
    return chain;
}

struct StatusLine {
    DWORD bit;
    const char* text;
};

// Each entry pairs one trust-error bit with its line. ChainStatusText appends lines in table
// order, so the 0x10000 line comes last even though its value is lower than the two entries before
// it.
const StatusLine kStatusLines[] = {
    {0x1, "\r\n- Просрочен."},
    {0x2, "\r\n- Are not properly time nested."},
    {0x4, "\r\n- Отозван."},
    {0x8, "\r\n- Имеет не правильную подпись."},
    {0x10, "\r\n- Недействителен для данного назначения."},
    {0x20, "\r\n- Нет доверия к корневому сертификату."},
    {0x40, "\r\n- TRUST REVOCATION STATUS UNKNOWN."},
    {0x80, "\r\n- Издан сертификатом, который сам заверяет."},
    {0x100, "\r\n- Имеет неправильное extension."},
    {0x200, "\r\n- Имеет запрещенное политикое extension."},
    {0x400, "\r\n- Has a basic constraints extension and."},
    {0x800, "\r\n- Has an invalid name constraints extension."},
    {0x1000, "\r\n- Has a name constraints extension containing unsupported fields."},
    {0x2000,
     "\r\n- Has a name constraints extension and a name constraint is missing for one of the name choices in the "
     "end certificate."},
    {0x4000,
     "\r\n- Has a name constraints extension and there is not a permitted name constraint for one of the name "
     "choices in the end certificate."},
    {0x8000,
     "\r\n- The certificate or one of the certificates in the certificate chain has a name constraints extension "
     "and one of the name choices in the end certificate is explicitly excluded."},
    {0x1000000, "\r\n- Revocation status is either off-line or stale."},
    {0x2000000,
     "\r\n- The end certificate does not have any resultant issuance policies, and one of the issuing CA "
     "certificates has a policy constraints extension requiring it."},
    {0x10000, "\r\n- CERT_TRUST_IS_PARTIAL_CHAIN."},
};

}  // namespace

PCCERT_CONTEXT GetCertContext(const BYTE* data, DWORD length, std::string* err) {
    std::vector<char> decoded;
    const BYTE* der = data;
    DWORD derLength = length;
    // The input is treated as Base64 only when IsTextBuffer accepts it; null data and binary input
    // go to the certificate decoder unchanged.
    if (data && IsTextBuffer(reinterpret_cast<const char*>(data), length)) {
        decoded.assign(data, data + length);
        // The decoder works on a copy with a NUL added, and the decoded bytes are then read from
        // the start of this same buffer.
        decoded.push_back('\0');
        int stop = 0;
        int n = base64_decode(decoded.data(), static_cast<int>(length), &stop);
        // A negative length or a nonzero stop value means the Base64 was not fully decoded, and no
        // certificate is attempted.
        if (n < 0 || stop != 0) {
            if (err) *err = FormatErrorMessage(Cp1251("GetCertContext. Ошибка перекодировки из BASE64."));
            return nullptr;
        }
        der = reinterpret_cast<const BYTE*>(decoded.data());
        derLength = static_cast<DWORD>(n);
    }
    // The caller frees the returned context with CertFreeCertificateContext; the result is null,
    // with err set, when the bytes are not a certificate.
    PCCERT_CONTEXT cert = CertCreateCertificateContext(kEncoding, der, derLength);
    if (!cert && err) *err = FormatErrorMessage(Cp1251("GetCertContext. Ошибка создания файла сертификата."));
    return cert;
}

char* GetCertSerialHex(PCCERT_CONTEXT cert, SerialSpacing spacing) {
    if (!cert) return nullptr;
    const CRYPT_INTEGER_BLOB& serial = cert->pCertInfo->SerialNumber;
    std::string text;
    for (DWORD i = 0; i < serial.cbData; ++i) {
        const BYTE* b = &serial.pbData[serial.cbData - 1 - i];  // stored least significant first
        text += platform::Hex(b, 1, platform::HexCase::Upper);
        // A blank follows every second byte unless that byte is the last. Example: stored bytes 34
        // 12 CD AB give "AB" at i=0, "CD" plus a blank at i=1, "12" at i=2 and "34" at i=3 with no
        // blank, so the text is "ABCD 1234".
        bool groupEnds = i % 2 == 1 && i + 1 < serial.cbData;
        if (spacing == SerialSpacing::Spaced && groupEnds) text.push_back(' ');
    }
    return LocalAllocCopy(text.data(), static_cast<int>(text.size()), 0);
}

char* GetCertThumbprintHex(PCCERT_CONTEXT cert, std::string* err) {
    if (!cert) return nullptr;
    ByteBlob data{cert->cbCertEncoded, cert->pbCertEncoded};
    ByteBlob hash{0, nullptr};
    // HashByAlgId hands back a hash buffer that the holder below frees on return; if hashing
    // fails, the function returns nullptr.
    if (HashByAlgId(CALG_SHA1, &data, &hash, err) != 0) return nullptr;
    TLocalFree<BYTE> owner(hash.pbData);
    std::string text = platform::Hex(hash.pbData, hash.cbData, platform::HexCase::Upper);
    return LocalAllocCopy(text.data(), static_cast<int>(text.size()), 0);
}

char* GetCertCommonName(PCCERT_CONTEXT cert) { return GetCertNameAttr(cert, szOID_COMMON_NAME, 0); }

char* GetCertNameAttr(PCCERT_CONTEXT cert, const char* oid, DWORD nameFlags) {
    if (!cert) return nullptr;
    std::string text = NameString(cert, oid, nameFlags);
    // An absent or empty attribute returns nullptr rather than an empty block.
    if (text.empty()) return nullptr;
    return LocalAllocCopy(text.data(), static_cast<int>(text.size()), 0);
}

std::string GetNameAttrByOID(PCCERT_CONTEXT cert, const char* oid, int whichName) {
    // Any whichName other than the two constants returns an empty string.
    if (!cert || (whichName != kSubjectName && whichName != kIssuerName)) return {};
    const CERT_NAME_BLOB& name = whichName == kSubjectName ? cert->pCertInfo->Subject : cert->pCertInfo->Issuer;
    CERT_NAME_INFO* info = nullptr;
    DWORD size = 0;
    // The ALLOC flag makes the decoder allocate the structure with LocalAlloc, and the holder
    // frees it. With NOCOPY, its values may point into the certificate's own name bytes, so
    // AttrText copies the text out before the holder frees the structure.
    if (!CryptDecodeObjectEx(kEncoding, X509_NAME, name.pbData, name.cbData,
                             CRYPT_DECODE_ALLOC_FLAG | CRYPT_DECODE_NOCOPY_FLAG, nullptr, &info, &size))
        return {};
    TLocalFree<CERT_NAME_INFO> owner(info);
    // The first attribute with that OID is taken, searching across all of the name's RDNs.
    PCERT_RDN_ATTR attr = CertFindRDNAttr(oid, info);
    return attr ? AttrText(*attr) : std::string();
}

namespace {

// Whether one of the certificate's enhanced key usages passes the test.
template <class Test>
bool AnyUsage(PCCERT_CONTEXT cert, Test test) {
    if (!cert) return false;
    DWORD size = 0;
    // A size query that fails or reports 0 means there is nothing to read, and both count as no
    // usage.
    if (!CertGetEnhancedKeyUsage(cert, 0, nullptr, &size) || size == 0) return false;
    // LPTR gives a zero-filled fixed block, which the holder frees.
    TLocalFree<CERT_ENHKEY_USAGE> usage(static_cast<CERT_ENHKEY_USAGE*>(LocalAlloc(LPTR, size)));
    if (!usage.Get() || !CertGetEnhancedKeyUsage(cert, 0, usage.Get(), &size)) return false;
    for (DWORD i = 0; i < usage.Get()->cUsageIdentifier; ++i) {
        if (test(usage.Get()->rgpszUsageIdentifier[i])) return true;
    }
    return false;
}

}  // namespace

bool CertHasUsage(PCCERT_CONTEXT cert, const char* oidPrefix) {
    if (!oidPrefix) return false;
    std::size_t n = std::strlen(oidPrefix);
    // This is a prefix test on the OID text: "1.3.6.1.5.5.7.3" matches "1.3.6.1.5.5.7.3.2". An
    // empty prefix matches any usage that is listed.
    return AnyUsage(cert, [&](const char* oid) { return std::strncmp(oid, oidPrefix, n) == 0; });
}

bool CertHasUsageOid(PCCERT_CONTEXT cert, const char* oid) {
    if (!oid) return false;
    // This compares whole strings, so "1.3.6.1.5.5.7.3" does not match "1.3.6.1.5.5.7.3.2".
    return AnyUsage(cert, [&](const char* usage) { return std::strcmp(usage, oid) == 0; });
}

PCCERT_CONTEXT MyGetCertIssuer(PCCERT_CONTEXT cert, IssuerKind kind, std::string* err) {
    PCCERT_CHAIN_CONTEXT chain = BuildChain(cert, nullptr, 0);
    if (!chain) {
        if (err) *err = FormatErrorMessage(Cp1251("MyGetCertIssuer. Не удается построить цепочку сертификатов."));
        return nullptr;
    }
    PCCERT_CONTEXT found = nullptr;
    // Only the first simple chain is used, and its element 0 is the certificate itself.
    const CERT_SIMPLE_CHAIN& simple = *chain->rgpChain[0];
    // A chain of one element holds the certificate alone, so there is no issuer to hand out and
    // the error text is set.
    if (simple.cElement > 1) {
        // Issuer takes element 1 and Root takes the last element. Example: with 3 elements, Issuer
        // gives index 1 and Root index 2; with 2 elements, both give index 1.
        DWORD index = kind == IssuerKind::Root ? simple.cElement - 1 : 1;
        // The issuer is duplicated so it survives the chain being freed below; the caller frees
        // the duplicate.
        found = CertDuplicateCertificateContext(simple.rgpElement[index]->pCertContext);
        if (!found && err)
            *err = FormatErrorMessage(Cp1251("MyGetCertIssuer. Ошибка при дублировании сертификат издателя."));
    } else if (err) {
        *err = FormatErrorMessage(Cp1251("MyGetCertIssuer. Не удается найти сертификат издателя.  Попробуйте "
                                         "установить актуальную цепочку сертификатов."));
    }
    CertFreeCertificateChain(chain);
    return found;
}

std::string ChainStatusText(DWORD errorBits) {
    if (errorBits == 0) return {};
    // The header shows the whole bit set in HexCode's form, followed by one line for each set bit
    // the table knows. Bits missing from the table add nothing.
    std::string text = Cp1251("Сертификат или издатель в цепочке (Status: ") + HexCode(errorBits) + "):";
    for (const StatusLine& line : kStatusLines) {
        if (errorBits & line.bit) text += Cp1251(line.text);
    }
    return text;
}

std::string GetChainText(PCCERT_CHAIN_CONTEXT chain) {
    std::string text;
    for (DWORD i = 0; chain && i < chain->cChain; ++i) {
        const CERT_SIMPLE_CHAIN& simple = *chain->rgpChain[i];
        // Simple chains are separated by CRLF.
        if (!text.empty()) text += "\r\n";
        if (simple.cElement > 0) {
            TLocalFree<char> name(GetCertCommonName(simple.rgpElement[0]->pCertContext));
            if (name.Get()) text += name.Get();
        }
        // A chain with no trust errors gives "name::" with nothing after it.
        text += "::" + ChainStatusText(simple.TrustStatus.dwErrorStatus);
    }
    return text;
}

int VerifyCertChain(PCCERT_CONTEXT cert, const SYSTEMTIME* time, DWORD chainFlags, std::string* err) {
    FILETIME at{};
    // The caller's time becomes the time the chain is checked at; without it, the chain is checked
    // as of now.
    if (time) SystemTimeToFileTime(time, &at);
    PCCERT_CHAIN_CONTEXT chain = BuildChain(cert, time ? &at : nullptr, chainFlags);
    if (!chain) {
        if (err) *err = FormatErrorMessage("CertGetCertificateChain failed");
        return -1;
    }
    // Only the first simple chain's error bits are reported, returned as an int in which 0 means
    // no trust error.
    DWORD bits = chain->rgpChain[0]->TrustStatus.dwErrorStatus;
    std::string status = ChainStatusText(bits);
    if (!status.empty()) {
        if (err) *err = status;
        // The per-chain text goes to the debug log only when there is an error.
        DebugLog(GetChainText(chain));
    }
    CertFreeCertificateChain(chain);
    return static_cast<int>(bits);
}

bool MyVerifyMessage(HCRYPTMSG msg, const BYTE* content, DWORD length, DWORD signerIndex, std::string* err) {
    BYTE* encoded = nullptr;
    DWORD encodedLength = 0;
    // The whole message is re-encoded for the detached-signature call, and its buffer is freed on
    // return.
    if (!GetContentMsg(&msg, CMSG_ENCODED_MESSAGE, &encoded, &encodedLength, signerIndex, err)) return false;
    TLocalFree<BYTE> owner(encoded);
    // No provider and no certificate callback are given, so the signer's certificate is taken from
    // the message itself.
    CRYPT_VERIFY_MESSAGE_PARA para{sizeof para, kEncoding, 0, nullptr, nullptr};
    // There is one detached content part; empty content is passed as a null pointer with length 0.
    const BYTE* parts[] = {length ? content : nullptr};
    DWORD lengths[] = {length};
    if (CryptVerifyDetachedMessageSignature(&para, signerIndex, encoded, encodedLength, 1, parts, lengths, nullptr))
        return true;
    SetErrorOrLog(err, "MyVerifyMessage. CryptVerifyDetachedMessageSignature failed");
    return false;
}
