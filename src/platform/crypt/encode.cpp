// CryptEncodeObject: names, name values, extensions, key usages, attributes, public keys and requests
// written as DER by our own encoder, so that the bytes are those Windows writes.
#include <cstring>
#include <string_view>

#include "crypt/der_structs.h"
#include "platform/kernel.h"

namespace platform::der {

namespace {

// Turns CryptoAPI structures into DER. CryptEncodeObject forwards to CryptEncodeObjectEx, which
// checks its arguments and calls EncodeStruct; that maps the type argument to a number with
// StructTypeNumber and dispatches through Encode to one builder per structure. The builders
// compose der.h's Tlv, Concat and SetOf, and report any error by throwing a Failure holding the
// error and, for invalid name characters, a packed index. EncodeStruct catches it and
// CryptEncodeObjectEx passes the error to SetLastError and the index to *encodedLength. On success
// the bytes go to a newly allocated block, into the caller's buffer, or are only measured.
struct Failure {
    DWORD error;
    DWORD index = 0;
};

// Structures are read through pointers the caller gives; a NULL one where data must be is the access
// violation Windows's encoder catches and reports.
template <class T>
const T& Deref(const T* p) {
    // A NULL pointer becomes an access-violation Failure with index 0, so every builder can
    // dereference its input without its own check.
    if (!p) throw Failure{STATUS_ACCESS_VIOLATION};
    return *p;
}

// A blob with cbData 0 gives an empty view whatever pbData holds; only a nonzero count with a NULL
// pointer fails.
template <class Blob>
View BlobView(const Blob& blob) {
    if (blob.cbData && !blob.pbData) throw Failure{STATUS_ACCESS_VIOLATION};
    return View(blob.pbData, blob.cbData);
}

// Returns the whole element, tag 06 included, not just content: "1.2.840" gives 06 03 2A 86 48.
// Text that OidContent rejects fails as CRYPT_E_ASN1_ERROR.
Bytes Oid(LPCSTR text) {
    if (!text) throw Failure{STATUS_ACCESS_VIOLATION};
    Bytes content;
    if (!OidContent(text, &content)) throw Failure{static_cast<DWORD>(CRYPT_E_ASN1_ERROR)};
    return Tlv(kOid, content);
}

// Writes the shortest big-endian two's-complement form of an unsigned value. A leading zero byte
// is skipped only while the byte after it has its top bit clear, so 0x80 keeps one zero and gives
// 02 02 00 80. A value of 0 skips all three high bytes and gives 02 01 00.
Bytes Integer(DWORD value) {
    Bytes content;
    for (int shift = 24; shift > 0; shift -= 8) {
        BYTE b = static_cast<BYTE>(value >> shift);
        BYTE next = static_cast<BYTE>(value >> (shift - 8));
        if (content.empty() && b == 0 && !(next & 0x80)) continue;
        content.push_back(b);
    }
    content.push_back(static_cast<BYTE>(value));
    return Tlv(kInteger, content);
}

Bytes BitString(const CRYPT_BIT_BLOB& bits, bool dropTrailingZeros) {
    // With cbData 0 the view is built from NULL, so a stray pbData is never read.
    View data(bits.cbData ? bits.pbData : nullptr, bits.cbData);
    if (bits.cbData && !bits.pbData) throw Failure{STATUS_ACCESS_VIOLATION};
    // Only 0 to 7 unused bits are meaningful, and an empty string must state 0.
    DWORD unused = data.empty() ? 0 : (bits.cUnusedBits & 7);
    Bytes content;
    // Example: bytes {A0 00} lose the trailing 00, and A0 (1010 0000) has five zero bits at its
    // end, giving 03 02 05 A0. All-zero input gives 03 01 00.
    if (dropTrailingZeros) {
        // A named bit list: DER leaves out the zero bits at its end.
        std::size_t n = data.size();
        while (n && data[n - 1] == 0) --n;
        // The caller's cUnusedBits is ignored on this path; the count comes only from the bits
        // themselves.
        unused = 0;
        if (n) {
            BYTE last = data[n - 1];
            while (!(last & (1u << unused))) ++unused;
        }
        content.push_back(static_cast<BYTE>(unused));
        content.insert(content.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    } else {
        content.push_back(static_cast<BYTE>(unused));
        content.insert(content.end(), data.begin(), data.end());
        // Clears the bits declared unused, as DER requires: with 3 unused bits a last byte FF is
        // written as F8.
        if (unused) content.back() = static_cast<BYTE>(content.back() & (0xFF << unused));
    }
    return Tlv(kBitString, content);
}

// Parameters must already be complete DER, since their bytes are appended after the OID unchanged.
Bytes AlgorithmIdentifier(const CRYPT_ALGORITHM_IDENTIFIER& alg) {
    Bytes content = Oid(alg.pszObjId);
    // Parameters are written only when given: an algorithm without them has no NULL.
    View params = BlobView(alg.Parameters);
    content.insert(content.end(), params.begin(), params.end());
    return Tlv(kSequence, content);
}

// The caller's unused-bit count is kept, because false turns off the trimming of trailing zeros.
Bytes PublicKeyInfo(const CERT_PUBLIC_KEY_INFO& info) {
    return Tlv(kSequence, Concat({AlgorithmIdentifier(info.Algorithm), BitString(info.PublicKey, false)}));
}

bool IsNumeric(BYTE c) { return (c >= '0' && c <= '9') || c == ' '; }
bool IsPrintable(BYTE c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::strchr(" '()+,-./:=?", c) != nullptr;
}
bool IsIa5(BYTE c) { return c < 0x80; }

// An 8-bit string type checked against its character set; the failure names the character's index.
Bytes NarrowString(BYTE tag, View text, bool (*allowed)(BYTE), HRESULT invalid) {
    for (std::size_t i = 0; allowed && i < text.size(); ++i) {
        // The index is the byte's position in the value; Name packs it together with the RDN and
        // attribute indices.
        if (text[i] == 0 || !allowed(text[i])) throw Failure{static_cast<DWORD>(invalid), static_cast<DWORD>(i)};
    }
    return Tlv(tag, text);
}

// UTF-16 code units of a value blob (host order).
std::u16string WideUnits(View value) {
    // An odd last byte is dropped: a 5-byte blob gives two units.
    std::u16string text(value.size() / 2, u'\0');
    if (!text.empty()) std::memcpy(text.data(), value.data(), text.size() * 2);
    return text;
}

// A valid surrogate pair becomes one code point, and a lone surrogate becomes U+FFFD. Example:
// D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as F0 9F 98 80.
Bytes Utf8FromUtf16(std::u16string_view text) {
    Bytes out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out.push_back(static_cast<BYTE>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<BYTE>(0xC0 | (c >> 6)));
            out.push_back(static_cast<BYTE>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<BYTE>(0xE0 | (c >> 12)));
            out.push_back(static_cast<BYTE>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<BYTE>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<BYTE>(0xF0 | (c >> 18)));
            out.push_back(static_cast<BYTE>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<BYTE>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<BYTE>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Each unit is written big-endian as it stands, so surrogate pairs pass through as two units.
Bytes BmpString(std::u16string_view text) {
    Bytes content;
    for (char16_t c : text) {
        content.push_back(static_cast<BYTE>(c >> 8));
        content.push_back(static_cast<BYTE>(c & 0xFF));
    }
    return Tlv(kBmpString, content);
}

// Reads 32-bit characters in host order and writes them big-endian. Up to three trailing bytes are
// dropped, and the values are not checked.
Bytes UniversalString(View value) {
    Bytes content;
    for (std::size_t i = 0; i + 4 <= value.size(); i += 4) {
        std::uint32_t c;
        std::memcpy(&c, value.data() + i, 4);
        for (int shift = 24; shift >= 0; shift -= 8) content.push_back(static_cast<BYTE>(c >> shift));
    }
    return Tlv(kUniversalString, content);
}

// A name value whose blob holds what X509_NAME and X509_NAME_VALUE take: bytes for the 8-bit types,
// UTF-16 for BMP and UTF-8, 32-bit characters for universal strings.
Bytes NameValue(DWORD valueType, const CERT_RDN_VALUE_BLOB& blob) {
    View value = BlobView(blob);
    // Only the type bits count, so flag bits that share the field do not change the choice.
    switch (valueType & CERT_RDN_TYPE_MASK) {
    case CERT_RDN_ENCODED_BLOB:
        // An encoded blob is copied as-is and must already be one DER element.
        return Bytes(value.begin(), value.end());
    case CERT_RDN_OCTET_STRING:
        return Tlv(kOctetString, value);
    case CERT_RDN_NUMERIC_STRING:
        return NarrowString(kNumericString, value, IsNumeric, CRYPT_E_INVALID_NUMERIC_STRING);
    case CERT_RDN_PRINTABLE_STRING:
        return NarrowString(kPrintableString, value, IsPrintable, CRYPT_E_INVALID_PRINTABLE_STRING);
    case CERT_RDN_IA5_STRING:
        return NarrowString(kIa5String, value, IsIa5, CRYPT_E_INVALID_IA5_STRING);
    case CERT_RDN_TELETEX_STRING:
        // These five types are written without any character check.
        return Tlv(kTeletexString, value);
    case CERT_RDN_VIDEOTEX_STRING:
        return Tlv(kVideotexString, value);
    case CERT_RDN_GRAPHIC_STRING:
        return Tlv(kGraphicString, value);
    case CERT_RDN_VISIBLE_STRING:
        return Tlv(kVisibleString, value);
    case CERT_RDN_GENERAL_STRING:
        return Tlv(kGeneralString, value);
    case CERT_RDN_UNIVERSAL_STRING:
        return UniversalString(value);
    case CERT_RDN_BMP_STRING:
        return BmpString(WideUnits(value));
    case CERT_RDN_UTF8_STRING:
        return Tlv(kUtf8String, Utf8FromUtf16(WideUnits(value)));
    default:
        throw Failure{static_cast<DWORD>(CRYPT_E_NOT_CHAR_STRING)};
    }
}

// X509_UNICODE_NAME_VALUE: the blob holds UTF-16 (NUL-terminated when cbData is 0) whatever the type.
Bytes UnicodeNameValue(const CERT_NAME_VALUE& value) {
    std::u16string text;
    // cbData 0 with a pointer means NUL-terminated text; with a NULL pointer the text is empty.
    if (value.Value.cbData == 0 && value.Value.pbData) {
        text = reinterpret_cast<const char16_t*>(value.Value.pbData);
    } else {
        text = WideUnits(BlobView(value.Value));
    }
    DWORD type = value.dwValueType & CERT_RDN_TYPE_MASK;
    switch (type) {
    case CERT_RDN_BMP_STRING:
        return BmpString(text);
    case CERT_RDN_UTF8_STRING:
        return Tlv(kUtf8String, Utf8FromUtf16(text));
    case CERT_RDN_NUMERIC_STRING:
    case CERT_RDN_PRINTABLE_STRING:
    case CERT_RDN_IA5_STRING: {
        Bytes narrow;
        for (std::size_t i = 0; i < text.size(); ++i) {
            // Only non-ASCII is caught here. NameValue then applies the type's own character set,
            // and because each unit became one byte, its failure index is the same unit index.
            if (text[i] >= 0x80) {
                HRESULT invalid = type == CERT_RDN_NUMERIC_STRING     ? CRYPT_E_INVALID_NUMERIC_STRING
                                  : type == CERT_RDN_PRINTABLE_STRING ? CRYPT_E_INVALID_PRINTABLE_STRING
                                                                      : CRYPT_E_INVALID_IA5_STRING;
                throw Failure{static_cast<DWORD>(invalid), static_cast<DWORD>(i)};
            }
            narrow.push_back(static_cast<BYTE>(text[i]));
        }
        CERT_RDN_VALUE_BLOB blob{static_cast<DWORD>(narrow.size()), narrow.data()};
        return NameValue(type, blob);
    }
    case CERT_RDN_TELETEX_STRING:
    case CERT_RDN_VIDEOTEX_STRING:
    case CERT_RDN_GRAPHIC_STRING:
    case CERT_RDN_VISIBLE_STRING:
    case CERT_RDN_GENERAL_STRING: {
        // These carry 8-bit characters: each UTF-16 unit gives its low byte.
        Bytes narrow;
        // Keeps only the low byte, so U+0141 becomes 0x41.
        for (char16_t c : text) narrow.push_back(static_cast<BYTE>(c));
        CERT_RDN_VALUE_BLOB blob{static_cast<DWORD>(narrow.size()), narrow.data()};
        return NameValue(type, blob);
    }
    case CERT_RDN_UNIVERSAL_STRING: {
        Bytes content;
        for (std::size_t i = 0; i < text.size(); ++i) {
            std::uint32_t c = text[i];
            // Joins surrogate pairs into one code point, and unpaired surrogates are written as
            // they are: D83D DE00 gives 00 01 F6 00.
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
                c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
            for (int shift = 24; shift >= 0; shift -= 8) content.push_back(static_cast<BYTE>(c >> shift));
        }
        return Tlv(kUniversalString, content);
    }
    default:
        throw Failure{static_cast<DWORD>(CRYPT_E_NOT_CHAR_STRING)};
    }
}

// A SEQUENCE of RDNs, each a SET whose AttributeTypeAndValue items SetOf sorts by their encodings,
// so the caller's attribute order inside an RDN is not kept.
Bytes Name(const CERT_NAME_INFO& name) {
    if (name.cRDN && !name.rgRDN) throw Failure{STATUS_ACCESS_VIOLATION};
    Bytes content;
    for (DWORD r = 0; r < name.cRDN; ++r) {
        const CERT_RDN& rdn = name.rgRDN[r];
        if (rdn.cRDNAttr && !rdn.rgRDNAttr) throw Failure{STATUS_ACCESS_VIOLATION};
        std::vector<Bytes> attrs;
        for (DWORD a = 0; a < rdn.cRDNAttr; ++a) {
            const CERT_RDN_ATTR& attr = rdn.rgRDNAttr[a];
            try {
                attrs.push_back(Tlv(kSequence, Concat({Oid(attr.pszObjId), NameValue(attr.dwValueType, attr.Value)})));
            } catch (Failure& f) {
                if (f.error == static_cast<DWORD>(CRYPT_E_INVALID_NUMERIC_STRING) ||
                    f.error == static_cast<DWORD>(CRYPT_E_INVALID_PRINTABLE_STRING) ||
                    f.error == static_cast<DWORD>(CRYPT_E_INVALID_IA5_STRING)) {
                    // Packs RDN index, attribute index and character index into the one DWORD that
                    // reaches *encodedLength. Any other error is rethrown with its index
                    // unchanged.
                    f.index = ((r & CERT_UNICODE_RDN_ERR_INDEX_MASK) << CERT_UNICODE_RDN_ERR_INDEX_SHIFT) |
                              ((a & CERT_UNICODE_ATTR_ERR_INDEX_MASK) << CERT_UNICODE_ATTR_ERR_INDEX_SHIFT) |
                              (f.index & CERT_UNICODE_VALUE_ERR_INDEX_MASK);
                }
                // The rethrow passes on the same exception object, so the packed index caught by
                // reference goes with it.
                throw;
            }
        }
        Bytes set = SetOf(std::move(attrs));
        content.insert(content.end(), set.begin(), set.end());
    }
    return Tlv(kSequence, content);
}

Bytes Extensions(const CERT_EXTENSIONS& exts) {
    if (exts.cExtension && !exts.rgExtension) throw Failure{STATUS_ACCESS_VIOLATION};
    Bytes content;
    for (DWORD i = 0; i < exts.cExtension; ++i) {
        const CERT_EXTENSION& ext = exts.rgExtension[i];
        Bytes one = Oid(ext.pszObjId);
        // fCritical defaults to FALSE and DER leaves defaults out, so the BOOLEAN is written only
        // when it is set.
        if (ext.fCritical) {
            const BYTE yes[] = {0xFF};
            AppendTlv(&one, kBoolean, yes);
        }
        AppendTlv(&one, kOctetString, BlobView(ext.Value));
        AppendTlv(&content, kSequence, one);
    }
    return Tlv(kSequence, content);
}

// The OIDs are written in the caller's order, with no sorting.
Bytes EnhancedKeyUsage(const CERT_ENHKEY_USAGE& usage) {
    if (usage.cUsageIdentifier && !usage.rgpszUsageIdentifier) throw Failure{STATUS_ACCESS_VIOLATION};
    Bytes content;
    for (DWORD i = 0; i < usage.cUsageIdentifier; ++i) {
        Bytes oid = Oid(usage.rgpszUsageIdentifier[i]);
        content.insert(content.end(), oid.begin(), oid.end());
    }
    return Tlv(kSequence, content);
}

// Each capability is an OID followed by its parameters, which must already be DER and are copied
// unchanged.
Bytes SmimeCapabilities(const CRYPT_SMIME_CAPABILITIES& caps) {
    if (caps.cCapability && !caps.rgCapability) throw Failure{STATUS_ACCESS_VIOLATION};
    Bytes content;
    for (DWORD i = 0; i < caps.cCapability; ++i) {
        Bytes one = Oid(caps.rgCapability[i].pszObjId);
        View params = BlobView(caps.rgCapability[i].Parameters);
        one.insert(one.end(), params.begin(), params.end());
        AppendTlv(&content, kSequence, one);
    }
    return Tlv(kSequence, content);
}

// The values must already be DER; as a SET OF they are sorted, not kept in the caller's order.
Bytes Attribute(const CRYPT_ATTRIBUTE& attr) {
    if (attr.cValue && !attr.rgValue) throw Failure{STATUS_ACCESS_VIOLATION};
    std::vector<Bytes> values;
    for (DWORD i = 0; i < attr.cValue; ++i) {
        View value = BlobView(attr.rgValue[i]);
        values.emplace_back(value.begin(), value.end());
    }
    return Tlv(kSequence, Concat({Oid(attr.pszObjId), SetOf(std::move(values))}));
}

// The attributes in the caller's order: the request keeps them as given (extensions first), which
// is what the CA has always received.
Bytes AttributeList(DWORD count, const CRYPT_ATTRIBUTE* attrs) {
    if (count && !attrs) throw Failure{STATUS_ACCESS_VIOLATION};
    Bytes content;
    for (DWORD i = 0; i < count; ++i) {
        Bytes one = Attribute(attrs[i]);
        content.insert(content.end(), one.begin(), one.end());
    }
    return content;
}

// Unlike AttributeList, this sorts the attributes as a SET OF.
Bytes Attributes(const CRYPT_ATTRIBUTES& attrs) {
    if (attrs.cAttr && !attrs.rgAttr) throw Failure{STATUS_ACCESS_VIOLATION};
    std::vector<Bytes> items;
    for (DWORD i = 0; i < attrs.cAttr; ++i) items.push_back(Attribute(attrs.rgAttr[i]));
    return SetOf(std::move(items));
}

// Version, the subject copied unchanged (it must already be an encoded Name), the key info, then
// [0] attributes. The [0] is written even with no attributes, as A0 00.
Bytes RequestInfo(const CERT_REQUEST_INFO& info) {
    View subject = BlobView(info.Subject);
    return Tlv(kSequence, Concat({Integer(info.dwVersion), Bytes(subject.begin(), subject.end()),
                                  PublicKeyInfo(info.SubjectPublicKeyInfo),
                                  Tlv(kContext0, AttributeList(info.cAttribute, info.rgAttribute))}));
}

Bytes SignedContent(const CERT_SIGNED_CONTENT_INFO& info, DWORD flags) {
    View tbs = BlobView(info.ToBeSigned);
    // A copy, so pbData can point at the reversed bytes without touching the caller's structure.
    // cbData and cUnusedBits stay the caller's.
    CRYPT_BIT_BLOB signature = info.Signature;
    Bytes reversed;
    if (!(flags & CRYPT_ENCODE_NO_SIGNATURE_BYTE_REVERSAL_FLAG)) {
        // CryptoAPI keeps signatures little-endian; the encoding carries them the other way round.
        View sig = BlobView(info.Signature);
        reversed.assign(sig.rbegin(), sig.rend());
        // reversed lives until the end of the function, beyond the BitString call that reads it.
        signature.pbData = reversed.data();
    }
    return Tlv(kSequence, Concat({Bytes(tbs.begin(), tbs.end()), AlgorithmIdentifier(info.SignatureAlgorithm),
                                  BitString(signature, false)}));
}

// Each item must be one complete DER element; the items are joined in order.
Bytes SequenceOfAny(const CRYPT_SEQUENCE_OF_ANY& seq) {
    if (seq.cValue && !seq.rgValue) throw Failure{STATUS_ACCESS_VIOLATION};
    Bytes content;
    for (DWORD i = 0; i < seq.cValue; ++i) {
        View item = BlobView(seq.rgValue[i]);
        content.insert(content.end(), item.begin(), item.end());
    }
    return Tlv(kSequence, content);
}

// An IA5 text of an alternative name from NUL-terminated UTF-16; a character beyond ASCII fails with
// its index.
Bytes Ia5FromWide(BYTE tag, LPCWSTR text) {
    if (!text) throw Failure{STATUS_ACCESS_VIOLATION};
    Bytes content;
    for (DWORD i = 0; text[i]; ++i) {
        if (text[i] >= 0x80) throw Failure{static_cast<DWORD>(CRYPT_E_INVALID_IA5_STRING), i};
        content.push_back(static_cast<BYTE>(text[i]));
    }
    return Tlv(tag, content);
}

Bytes AltNameEntry(const CERT_ALT_NAME_ENTRY& entry) {
    switch (entry.dwAltNameChoice) {
    case CERT_ALT_NAME_OTHER_NAME: {
        const CERT_OTHER_NAME& other = Deref(entry.pOtherName);
        View value = BlobView(other.Value);
        // otherName is [0] constructed, holding the OID and the value under an explicit [0].
        return Tlv(0xA0, Concat({Oid(other.pszObjId), Tlv(kContext0, value)}));
    }
    case CERT_ALT_NAME_RFC822_NAME: return Ia5FromWide(0x81, entry.pwszRfc822Name);
    case CERT_ALT_NAME_DNS_NAME: return Ia5FromWide(0x82, entry.pwszDNSName);
    // directoryName is an explicit [4] around an already encoded Name blob.
    case CERT_ALT_NAME_DIRECTORY_NAME: return Tlv(0xA4, BlobView(entry.DirectoryName));
    case CERT_ALT_NAME_URL: return Ia5FromWide(0x86, entry.pwszURL);
    case CERT_ALT_NAME_IP_ADDRESS: return Tlv(0x87, BlobView(entry.IPAddress));
    case CERT_ALT_NAME_REGISTERED_ID: {
        Bytes oid = Oid(entry.pszRegisteredID);
        // registeredID is implicit [8]: the OID's tag is replaced while its length and content
        // stay.
        oid[0] = 0x88;
        return oid;
    }
    // An unknown choice fails with E_INVALIDARG and no index.
    default: throw Failure{static_cast<DWORD>(E_INVALIDARG)};
    }
}

// The entries of GeneralNames under the given tag; a failing entry adds its index to the error's.
Bytes AltNames(BYTE tag, const CERT_ALT_NAME_INFO& names) {
    if (names.cAltEntry && !names.rgAltEntry) throw Failure{STATUS_ACCESS_VIOLATION};
    Bytes content;
    for (DWORD i = 0; i < names.cAltEntry; ++i) {
        try {
            Bytes one = AltNameEntry(names.rgAltEntry[i]);
            content.insert(content.end(), one.begin(), one.end());
        } catch (Failure& f) {
            // The entry index is ORed over the character index that Ia5FromWide set; other errors
            // pass unchanged.
            if (f.error == static_cast<DWORD>(CRYPT_E_INVALID_IA5_STRING))
                f.index |= (i & CERT_ALT_NAME_ENTRY_ERR_INDEX_MASK) << CERT_ALT_NAME_ENTRY_ERR_INDEX_SHIFT;
            throw;
        }
    }
    return Tlv(tag, content);
}

Bytes DistPoint(const CRL_DIST_POINT& point) {
    Bytes content;
    switch (point.DistPointName.dwDistPointNameChoice) {
    case CRL_DIST_POINT_NO_NAME: break;
    case CRL_DIST_POINT_FULL_NAME:
        // The distributionPoint field [0] holds fullName, itself implicit [0], so a full name
        // starts A0 len A0 len.
        AppendTlv(&content, kContext0, AltNames(0xA0, point.DistPointName.FullName));
        break;
    default: throw Failure{static_cast<DWORD>(E_INVALIDARG)};
    }
    // Reasons are written only with data, as implicit [1]: the BIT STRING's tag is replaced. The
    // caller's unused bits are kept, and trailing zeros are not trimmed.
    if (point.ReasonFlags.cbData) {
        Bytes reasons = BitString(point.ReasonFlags, false);
        reasons[0] = 0x81;
        content.insert(content.end(), reasons.begin(), reasons.end());
    }
    // The cRLIssuer field [2] is left out when there are no entries.
    if (point.CRLIssuer.cAltEntry) {
        try {
            Bytes issuer = AltNames(0xA2, point.CRLIssuer);
            content.insert(content.end(), issuer.begin(), issuer.end());
        } catch (Failure& f) {
            // The issuer bit marks the failing name as the CRL issuer rather than the full name.
            if (f.error == static_cast<DWORD>(CRYPT_E_INVALID_IA5_STRING)) f.index |= CRL_DIST_POINT_ERR_CRL_ISSUER_BIT;
            throw;
        }
    }
    return Tlv(kSequence, content);
}

Bytes DistPoints(const CRL_DIST_POINTS_INFO& info) {
    if (info.cDistPoint && !info.rgDistPoint) throw Failure{STATUS_ACCESS_VIOLATION};
    Bytes content;
    for (DWORD i = 0; i < info.cDistPoint; ++i) {
        try {
            Bytes one = DistPoint(info.rgDistPoint[i]);
            content.insert(content.end(), one.begin(), one.end());
        } catch (Failure& f) {
            // Adds the distribution point's index to the index already set by AltNames and
            // DistPoint.
            if (f.error == static_cast<DWORD>(CRYPT_E_INVALID_IA5_STRING))
                f.index |= (i & CRL_DIST_POINT_ERR_INDEX_MASK) << CRL_DIST_POINT_ERR_INDEX_SHIFT;
            throw;
        }
    }
    return Tlv(kSequence, content);
}

Bytes PrivateKeyUsagePeriod(const PRIVATEKEY_USAGE_PERIOD& period) {
    Bytes content;
    // A NULL time leaves the field out, so a period with neither time encodes as 30 00.
    auto time = [&](BYTE tag, const FILETIME* t) {
        if (!t) return;
        Bytes one = GeneralizedTime(*t);
        // Retags the GeneralizedTime as implicit [0] (notBefore) or [1] (notAfter), keeping its
        // length and content.
        one[0] = tag;
        content.insert(content.end(), one.begin(), one.end());
    };
    time(0x80, period.pNotBefore);
    time(0x81, period.pNotAfter);
    return Tlv(kSequence, content);
}

// type comes from StructTypeNumber. Anything not listed, including its 0 for unknown text, fails
// with ERROR_FILE_NOT_FOUND, and a NULL info fails in Deref.
Bytes Encode(std::uintptr_t type, const void* info, DWORD flags) {
    switch (type) {
    case 1:
        return SignedContent(Deref(static_cast<const CERT_SIGNED_CONTENT_INFO*>(info)), flags);
    case 4:
        return RequestInfo(Deref(static_cast<const CERT_REQUEST_INFO*>(info)));
    case 5:
        return Extensions(Deref(static_cast<const CERT_EXTENSIONS*>(info)));
    case 6: {
        const CERT_NAME_VALUE& value = Deref(static_cast<const CERT_NAME_VALUE*>(info));
        return NameValue(value.dwValueType, value.Value);
    }
    case 7:
        return Name(Deref(static_cast<const CERT_NAME_INFO*>(info)));
    case 8:
        return PublicKeyInfo(Deref(static_cast<const CERT_PUBLIC_KEY_INFO*>(info)));
    // 14 and 26 take the same blob: 14 trims trailing zero bits as a named bit list, and 26 writes
    // the bits as given.
    case 14:
        return BitString(Deref(static_cast<const CRYPT_BIT_BLOB*>(info)), true);
    case 22:
        return Attribute(Deref(static_cast<const CRYPT_ATTRIBUTE*>(info)));
    // 6 takes the value blob in NameValue's per-type forms, while 24 always reads UTF-16.
    case 24:
        return UnicodeNameValue(Deref(static_cast<const CERT_NAME_VALUE*>(info)));
    case 25:
        return Tlv(kOctetString, BlobView(Deref(static_cast<const CRYPT_DATA_BLOB*>(info))));
    case 26:
        return BitString(Deref(static_cast<const CRYPT_BIT_BLOB*>(info)), false);
    case 34:
        return SequenceOfAny(Deref(static_cast<const CRYPT_SEQUENCE_OF_ANY*>(info)));
    case 35:
        return DistPoints(Deref(static_cast<const CRL_DIST_POINTS_INFO*>(info)));
    case kPrivateKeyUsagePeriodType:
        return PrivateKeyUsagePeriod(Deref(static_cast<const PRIVATEKEY_USAGE_PERIOD*>(info)));
    case 36:
        return EnhancedKeyUsage(Deref(static_cast<const CERT_ENHKEY_USAGE*>(info)));
    case 42:
        return SmimeCapabilities(Deref(static_cast<const CRYPT_SMIME_CAPABILITIES*>(info)));
    case 48:
        return Attributes(Deref(static_cast<const CRYPT_ATTRIBUTES*>(info)));
    case 74:
        return AlgorithmIdentifier(Deref(static_cast<const CRYPT_ALGORITHM_IDENTIFIER*>(info)));
    default:
        throw Failure{ERROR_FILE_NOT_FOUND};
    }
}

}  // namespace

// Values below 0x10000 are numbers passed in the pointer and are returned unchanged, even when
// Encode does not know them. Any larger value is read as an OID text, and several texts map to the
// same number.
std::uintptr_t StructTypeNumber(LPCSTR structType) {
    auto number = reinterpret_cast<std::uintptr_t>(structType);
    if (number >> 16 == 0) return number;
    struct Named {
        const char* oid;
        std::uintptr_t type;
    };
    static const Named kNamed[] = {
        {szOID_CERT_EXTENSIONS, 5}, {szOID_RSA_certExtensions, 5},     {szOID_KEY_USAGE, 14},
        {szOID_ENHANCED_KEY_USAGE, 36}, {szOID_RSA_SMIMECapabilities, 42}, {szOID_CRL_DIST_POINTS, 35},
        {szOID_PRIVATEKEY_USAGE_PERIOD, kPrivateKeyUsagePeriodType},
        {szCPGUID_PRIVATEKEY_USAGE_PERIOD_Encode, kPrivateKeyUsagePeriodType},
    };
    for (const Named& named : kNamed) {
        // Text matching no entry gives 0, which Encode rejects.
        if (std::strcmp(structType, named.oid) == 0) return named.type;
    }
    return 0;
}

// *out and *error are written only on their own path; *errorIndex is reset first so that failures
// without an index report 0.
bool EncodeStruct(LPCSTR structType, const void* structInfo, DWORD flags, Bytes* out, DWORD* error,
                  DWORD* errorIndex) {
    *errorIndex = 0;
    std::uintptr_t type = StructTypeNumber(structType);
    try {
        *out = Encode(type, structInfo, flags);
        return true;
    } catch (const Failure& f) {
        *error = f.error;
        *errorIndex = f.index;
    } catch (const std::bad_alloc&) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
    }
    return false;
}

}  // namespace platform::der

namespace {

// Only the certificate part of the encoding type is checked; the message encoding bits are
// ignored.
bool KnownEncoding(DWORD encodingType) {
    return GET_CERT_ENCODING_TYPE(encodingType) == X509_ASN_ENCODING;
}

}  // namespace

// The object is fully encoded before the output mode is looked at, so a size query costs a full
// encoding and reports the same errors as a real call.
BOOL WINAPI CryptEncodeObjectEx(DWORD encodingType, LPCSTR structType, const void* structInfo, DWORD flags,
                                PCRYPT_ENCODE_PARA para, void* encoded, DWORD* encodedLength) {
    if (!encodedLength) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!KnownEncoding(encodingType) || !structType) {
        *encodedLength = 0;
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    platform::der::Bytes der;
    DWORD error = 0;
    DWORD errorIndex = 0;
    if (!platform::der::EncodeStruct(structType, structInfo, flags, &der, &error, &errorIndex)) {
        *encodedLength = errorIndex;
        SetLastError(error);
        return FALSE;
    }
    DWORD size = static_cast<DWORD>(der.size());
    if (flags & CRYPT_ENCODE_ALLOC_FLAG) {
        // In this mode encoded is the address of a pointer that receives the new block.
        if (!encoded) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // The caller's allocator is used only when para is large enough to contain pfnAlloc and
        // the field is set; otherwise LocalAlloc is used, and the caller frees with the matching
        // function.
        bool own = para && para->cbSize >= sizeof(CRYPT_ENCODE_PARA) && para->pfnAlloc;
        void* block = own ? para->pfnAlloc(size) : LocalAlloc(LMEM_FIXED, size);
        if (!block) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        std::memcpy(block, der.data(), size);
        *static_cast<void**>(encoded) = block;
        *encodedLength = size;
        return TRUE;
    }
    // A NULL buffer asks only for the size, and the call succeeds.
    if (!encoded) {
        *encodedLength = size;
        return TRUE;
    }
    // A buffer that is too small gets the required size back, with ERROR_MORE_DATA, and nothing is
    // copied.
    if (*encodedLength < size) {
        *encodedLength = size;
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    std::memcpy(encoded, der.data(), size);
    *encodedLength = size;
    return TRUE;
}

// Always runs with flags 0 and no para: it never allocates, and signature bytes are always
// reversed.
BOOL WINAPI CryptEncodeObject(DWORD encodingType, LPCSTR structType, const void* structInfo, BYTE* encoded,
                              DWORD* encodedLength) {
    return CryptEncodeObjectEx(encodingType, structType, structInfo, 0, nullptr, encoded, encodedLength);
}
