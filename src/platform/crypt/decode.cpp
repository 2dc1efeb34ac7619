// CryptDecodeObject: DER back into the CryptoAPI structures, laid out in one block (the structure, then
// the arrays, texts and bytes it points at).
#include <algorithm>
#include <cstring>
#include <memory>

#include "crypt/der_structs.h"
#include "platform/kernel.h"

namespace platform::der {

namespace {

// Failure carries an HRESULT out of any depth of the decoding routines as an exception;
// DecodeStruct catches it and returns the code, so the routines in between never check results on
// the way up.
struct Failure {
    HRESULT error;
};

// Hands out the parts of the output block. Without a block it only adds up the size; the parts it
// hands out then are scratch memory, so one decoding routine serves both passes.
class Placer {
public:
    // A null base selects the sizing pass; a non-null base is the caller's output block, and each
    // part handed out is an offset into it.
    explicit Placer(BYTE* base) : base_(base) {}
    // After the sizing pass this is the size the block must have, padding included. The writing
    // pass reaches the same count because the same routine takes the same parts, in the same
    // order, with the same alignments.
    std::size_t Used() const { return used_; }

    template <class T>
    T* Take(std::size_t count = 1) {
        // The memory is not cleared, so each caller sets every field it leaves in the result
        // itself.
        return static_cast<T*>(Raw(sizeof(T) * count, alignof(T)));
    }

    // An array of count records, NULL when there are none.
    template <class T>
    T* TakeArray(DWORD count) {
        // With a count of zero no space is taken in either pass, so an empty list adds nothing to
        // the size and its pointer is null.
        return count ? Take<T>(count) : nullptr;
    }

    // The bytes, followed by zeros that are not counted (a text can be read up to them); align for
    // bytes that a caller reads as wider characters.
    BYTE* Copy(View data, std::size_t zeros = 0, std::size_t align = 1) {
        // Example: three bytes with zeros = 1 reserve four bytes, the fourth set to zero, while
        // the caller records a length of three.
        BYTE* p = static_cast<BYTE*>(Raw(data.size() + zeros, align));
        // The copy is skipped for an empty view, whose data pointer may be null.
        if (!data.empty()) std::memcpy(p, data.data(), data.size());
        if (zeros) std::memset(p + data.size(), 0, zeros);
        return p;
    }

    // An empty view gives {0, nullptr} and takes no space, so empty values are null rather than
    // pointers into the block.
    CRYPTOAPI_BLOB Blob(View data) { return {static_cast<DWORD>(data.size()), data.empty() ? nullptr : Copy(data)}; }

    LPSTR OidText(View content) {
        std::string text;
        if (!der::OidText(content, &text)) throw Failure{CRYPT_E_ASN1_CORRUPT};
        return reinterpret_cast<LPSTR>(Copy(View(reinterpret_cast<const BYTE*>(text.data()), text.size()), 1));
    }

private:
    void* Raw(std::size_t size, std::size_t align) {
        // Rounds used_ up to a multiple of align; example: used_ 13 with align 8 gives (13 + 7) /
        // 8 * 8 = 16.
        used_ = (used_ + align - 1) / align * align;
        void* p;
        // In the writing pass the part is the block at the aligned offset.
        if (base_) {
            p = base_ + used_;
        } else {
            // In the sizing pass the routines still write through the pointers they get, such as
            // rgRDN[r] in Name, so each part needs real memory. It gets its own buffer of size /
            // sizeof(max_align_t) + 1 units, never zero units. Example with a 16-byte max_align_t:
            // size 20 gives 2 units, 32 bytes.
            scratch_.push_back(std::make_unique<std::max_align_t[]>(size / sizeof(std::max_align_t) + 1));
            p = scratch_.back().get();
        }
        used_ += size;
        return p;
    }

    BYTE* base_;
    std::size_t used_ = 0;
    // Owns the sizing-pass buffers until the Placer is destroyed, so pointers stored into earlier
    // scratch parts stay valid while decoding goes on; it stays empty in the writing pass.
    std::vector<std::unique_ptr<std::max_align_t[]>> scratch_;
};

// The next element must carry exactly tag; otherwise the Reader's code is thrown, for example
// BADTAG on a mismatch or EOD when nothing is left.
Element Read(Reader& reader, BYTE tag) {
    Element e;
    HRESULT error = 0;
    if (!reader.Expect(tag, &e, &error)) throw Failure{error};
    return e;
}

// Takes the next element whatever its tag, throwing the Reader's code if it is truncated or
// malformed.
Element ReadAny(Reader& reader) {
    Element e;
    HRESULT error = 0;
    if (!reader.Next(&e, &error)) throw Failure{error};
    return e;
}

// Reads the first element of data and requires its tag; anything after that element is not read
// here.
Element Top(View data, BYTE tag) {
    Reader reader(data);
    return Read(reader, tag);
}

// The number of elements inside a constructed content.
DWORD CountElements(View content) {
    // The content is walked once to size an array, and the caller walks it again to fill that
    // array. A truncated or malformed element throws here, so the fill loops cannot run past the
    // end; an empty content counts 0.
    Reader reader(content);
    DWORD count = 0;
    while (!reader.AtEnd()) {
        ReadAny(reader);
        ++count;
    }
    return count;
}

void AlgorithmIdentifier(View whole, Placer& p, CRYPT_ALGORITHM_IDENTIFIER* alg) {
    // SEQUENCE { OID, parameters OPTIONAL }.
    Reader reader(Top(whole, kSequence).content);
    alg->pszObjId = p.OidText(Read(reader, kOid).content);
    alg->Parameters = {0, nullptr};
    // Parameters keep their whole encoding, tag and length included (a NULL stays 05 00); with
    // none present the blob stays {0, nullptr}.
    if (!reader.AtEnd()) alg->Parameters = p.Blob(ReadAny(reader).whole);
}

void BitString(View content, Placer& p, CRYPT_BIT_BLOB* bits) {
    // The first content byte counts the unused bits, 0 to 7, and a string with no data bytes must
    // say 0. Example: content 03 A8 gives one data byte A8 with cUnusedBits 3.
    if (content.empty() || content[0] > 7 || (content.size() == 1 && content[0] != 0)) throw Failure{CRYPT_E_ASN1_CORRUPT};
    View data = content.subspan(1);
    bits->cbData = static_cast<DWORD>(data.size());
    bits->pbData = data.empty() ? nullptr : p.Copy(data);
    bits->cUnusedBits = content[0];
}

// SEQUENCE { AlgorithmIdentifier, BIT STRING }; each part is re-read from its whole encoding by
// the routine that decodes it.
void PublicKeyInfo(View whole, Placer& p, CERT_PUBLIC_KEY_INFO* info) {
    Reader reader(Top(whole, kSequence).content);
    AlgorithmIdentifier(Read(reader, kSequence).whole, p, &info->Algorithm);
    BitString(Read(reader, kBitString).content, p, &info->PublicKey);
}

// Maps the universal string tags to RDN value types; any other tag gives CERT_RDN_ANY_TYPE, which
// callers treat as "not a string".
DWORD ValueTypeOfTag(BYTE tag) {
    switch (tag) {
    case kOctetString: return CERT_RDN_OCTET_STRING;
    case kNumericString: return CERT_RDN_NUMERIC_STRING;
    case kPrintableString: return CERT_RDN_PRINTABLE_STRING;
    case kTeletexString: return CERT_RDN_TELETEX_STRING;
    case kVideotexString: return CERT_RDN_VIDEOTEX_STRING;
    case kIa5String: return CERT_RDN_IA5_STRING;
    case kGraphicString: return CERT_RDN_GRAPHIC_STRING;
    case kVisibleString: return CERT_RDN_VISIBLE_STRING;
    case kGeneralString: return CERT_RDN_GENERAL_STRING;
    case kUniversalString: return CERT_RDN_UNIVERSAL_STRING;
    case kBmpString: return CERT_RDN_BMP_STRING;
    case kUtf8String: return CERT_RDN_UTF8_STRING;
    default: return CERT_RDN_ANY_TYPE;
    }
}

// Well-formed UTF-8 only: an overlong form, an encoded surrogate or a code point above U+10FFFF is
// refused as a truncated sequence is.
std::u16string Utf16FromUtf8(View utf8) {
    // An empty UTF8String decodes to an empty text without calling the converter at all.
    if (utf8.empty()) return {};
    // MultiByteToWideChar takes an int length, so larger input cannot be passed on.
    if (utf8.size() > 0x7FFFFFFF) throw Failure{CRYPT_E_ASN1_LARGE};
    const char* bytes = reinterpret_cast<const char*>(utf8.data());
    int n = static_cast<int>(utf8.size());
    // Called first without a buffer to learn the number of UTF-16 units needed. With
    // MB_ERR_INVALID_CHARS, ill-formed input makes it return 0, which is reported as
    // CRYPT_E_ASN1_UTF8; the second call fills the sized string.
    int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes, n, nullptr, 0);
    if (units <= 0) throw Failure{CRYPT_E_ASN1_UTF8};
    std::u16string out(static_cast<std::size_t>(units), u'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes, n, out.data(), units);
    return out;
}

CRYPTOAPI_BLOB WideBlob(const std::u16string& text, Placer& p) {
    // cbData counts two bytes per unit and leaves out the terminator. Copy adds two zero bytes as
    // a NUL character and aligns for char16_t, so pbData can be read as a wide string. Example:
    // "ab" gives cbData 4 with 6 bytes reserved.
    View bytes(reinterpret_cast<const BYTE*>(text.data()), text.size() * 2);
    return {static_cast<DWORD>(bytes.size()), p.Copy(bytes, 2, alignof(char16_t))};
}

// UniversalString's big-endian 32-bit characters. A surrogate code point, a value above U+10FFFF or a
// size that is not whole characters is refused, on every path that reads one.
std::u32string UniversalChars(View content) {
    // Example: 00 01 F6 00 is U+1F600; a length such as 6 is refused before any character is read.
    if (content.size() % 4) throw Failure{CRYPT_E_ASN1_CORRUPT};
    std::u32string chars;
    for (std::size_t i = 0; i < content.size(); i += 4) {
        // The four bytes are joined most significant first.
        char32_t c = (char32_t{content[i]} << 24) | (char32_t{content[i + 1]} << 16) |
                     (char32_t{content[i + 2]} << 8) | content[i + 3];
        if (!IsScalarValue(c)) throw Failure{CRYPT_E_ASN1_CORRUPT};
        chars.push_back(c);
    }
    return chars;
}

// A name value as X509_NAME gives it: 8-bit strings as their bytes, BMP and UTF-8 as UTF-16 text,
// universal strings as 32-bit characters; each followed by an uncounted NUL. An element of another
// kind comes back as an encoded blob.
void NameValue(const Element& e, Placer& p, DWORD* type, CRYPTOAPI_BLOB* value) {
    *type = ValueTypeOfTag(e.tag);
    switch (*type) {
    // An element that is not a string keeps its whole encoding, tag and length included.
    case CERT_RDN_ANY_TYPE:
        *type = CERT_RDN_ENCODED_BLOB;
        *value = p.Blob(e.whole);
        return;
    case CERT_RDN_BMP_STRING: {
        // BMP content is big-endian 16-bit units; example: 00 41 becomes u'A'. An odd byte count
        // is corrupt.
        if (e.content.size() % 2) throw Failure{CRYPT_E_ASN1_CORRUPT};
        std::u16string text;
        for (std::size_t i = 0; i < e.content.size(); i += 2)
            text.push_back(static_cast<char16_t>((e.content[i] << 8) | e.content[i + 1]));
        *value = WideBlob(text, p);
        return;
    }
    // The type stays CERT_RDN_UTF8_STRING while the value holds the UTF-16 text.
    case CERT_RDN_UTF8_STRING:
        *value = WideBlob(Utf16FromUtf8(e.content), p);
        return;
    case CERT_RDN_UNIVERSAL_STRING: {
        const std::u32string chars = UniversalChars(e.content);
        // The characters are stored in host order with a 4-byte zero terminator and aligned for
        // char32_t; cbData counts 4 bytes per character.
        View bytes(reinterpret_cast<const BYTE*>(chars.data()), chars.size() * 4);
        *value = {static_cast<DWORD>(bytes.size()), p.Copy(bytes, 4, alignof(char32_t))};
        return;
    }
    default:
        *value = {static_cast<DWORD>(e.content.size()), p.Copy(e.content, 1)};
        return;
    }
}

void Name(View whole, Placer& p, CERT_NAME_INFO* name) {
    // Name is SEQUENCE OF SET OF SEQUENCE { OID, value }. Each array is taken before the parts it
    // points at, so the RDN array comes before every attribute array in the block.
    View content = Top(whole, kSequence).content;
    name->cRDN = CountElements(content);
    name->rgRDN = p.TakeArray<CERT_RDN>(name->cRDN);
    Reader rdns(content);
    for (DWORD r = 0; r < name->cRDN; ++r) {
        // CountElements accepts any tag, but an RDN that is not a SET throws BADTAG here.
        View set = Read(rdns, kSet).content;
        CERT_RDN& rdn = name->rgRDN[r];
        rdn.cRDNAttr = CountElements(set);
        rdn.rgRDNAttr = p.TakeArray<CERT_RDN_ATTR>(rdn.cRDNAttr);
        Reader attrs(set);
        for (DWORD a = 0; a < rdn.cRDNAttr; ++a) {
            // Only the OID and the first value of each attribute are read; anything after them is
            // not looked at.
            Reader attr(Read(attrs, kSequence).content);
            CERT_RDN_ATTR& out = rdn.rgRDNAttr[a];
            out.pszObjId = p.OidText(Read(attr, kOid).content);
            NameValue(ReadAny(attr), p, &out.dwValueType, &out.Value);
        }
    }
}

void Extensions(View whole, Placer& p, CERT_EXTENSIONS* exts) {
    // SEQUENCE OF SEQUENCE { OID, BOOLEAN DEFAULT FALSE, OCTET STRING }.
    View content = Top(whole, kSequence).content;
    exts->cExtension = CountElements(content);
    exts->rgExtension = p.TakeArray<CERT_EXTENSION>(exts->cExtension);
    Reader reader(content);
    for (DWORD i = 0; i < exts->cExtension; ++i) {
        Reader ext(Read(reader, kSequence).content);
        CERT_EXTENSION& out = exts->rgExtension[i];
        out.pszObjId = p.OidText(Read(ext, kOid).content);
        out.fCritical = FALSE;
        // The BOOLEAN is present only when the next element carries its tag; otherwise fCritical
        // keeps FALSE.
        if (ext.Peek(kBoolean)) {
            View flag = Read(ext, kBoolean).content;
            // The content must be exactly one byte, and any nonzero byte counts as TRUE.
            if (flag.size() != 1) throw Failure{CRYPT_E_ASN1_CORRUPT};
            out.fCritical = flag[0] ? TRUE : FALSE;
        }
        // Value is the content of the OCTET STRING, not its encoding.
        out.Value = p.Blob(Read(ext, kOctetString).content);
    }
}

void EnhancedKeyUsage(View whole, Placer& p, CERT_ENHKEY_USAGE* usage) {
    View content = Top(whole, kSequence).content;
    usage->cUsageIdentifier = CountElements(content);
    // The pointer array is taken first, then each dotted text after it.
    usage->rgpszUsageIdentifier = p.TakeArray<LPSTR>(usage->cUsageIdentifier);
    Reader reader(content);
    for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) usage->rgpszUsageIdentifier[i] = p.OidText(Read(reader, kOid).content);
}

void SmimeCapabilities(View whole, Placer& p, CRYPT_SMIME_CAPABILITIES* caps) {
    View content = Top(whole, kSequence).content;
    caps->cCapability = CountElements(content);
    caps->rgCapability = p.TakeArray<CRYPT_SMIME_CAPABILITY>(caps->cCapability);
    Reader reader(content);
    for (DWORD i = 0; i < caps->cCapability; ++i) {
        Reader cap(Read(reader, kSequence).content);
        caps->rgCapability[i].pszObjId = p.OidText(Read(cap, kOid).content);
        caps->rgCapability[i].Parameters = {0, nullptr};
        // Parameters are optional per capability and kept as their whole encoding, as in
        // AlgorithmIdentifier.
        if (!cap.AtEnd()) caps->rgCapability[i].Parameters = p.Blob(ReadAny(cap).whole);
    }
}

void Attribute(View whole, Placer& p, CRYPT_ATTRIBUTE* attr) {
    Reader reader(Top(whole, kSequence).content);
    attr->pszObjId = p.OidText(Read(reader, kOid).content);
    // Each value of the SET OF keeps its whole encoding, in the order it was encoded.
    View values = Read(reader, kSet).content;
    attr->cValue = CountElements(values);
    attr->rgValue = p.TakeArray<CRYPT_ATTR_BLOB>(attr->cValue);
    Reader items(values);
    for (DWORD i = 0; i < attr->cValue; ++i) attr->rgValue[i] = p.Blob(ReadAny(items).whole);
}

// The attributes of a SET OF or of the request's [0], in their encoded order.
void AttributeList(View content, Placer& p, DWORD* count, PCRYPT_ATTRIBUTE* attrs) {
    *count = CountElements(content);
    *attrs = p.TakeArray<CRYPT_ATTRIBUTE>(*count);
    Reader reader(content);
    // Each element must be a SEQUENCE and is decoded from its whole encoding by Attribute.
    for (DWORD i = 0; i < *count; ++i) Attribute(Read(reader, kSequence).whole, p, &(*attrs)[i]);
}

DWORD SmallInteger(View content) {
    // Accepts a non-negative INTEGER that fits a DWORD: up to four bytes with the top bit clear,
    // or five with a zero first byte. Example: 00 FF FF FF FF gives 0xFFFFFFFF, while content 80
    // (negative) or empty content is CRYPT_E_ASN1_LARGE.
    if (content.empty() || content.size() > 5 || (content[0] & 0x80)) throw Failure{CRYPT_E_ASN1_LARGE};
    if (content.size() == 5 && content[0] != 0) throw Failure{CRYPT_E_ASN1_LARGE};
    DWORD value = 0;
    for (BYTE b : content) value = (value << 8) | b;
    return value;
}

// The to-be-signed part of a signed structure (certificate, request).
View ToBeSigned(View whole) {
    // The signed structure is SEQUENCE { toBeSigned SEQUENCE, ... }; the inner SEQUENCE is
    // returned whole.
    Reader reader(Top(whole, kSequence).content);
    return Read(reader, kSequence).whole;
}

void RequestInfo(View whole, DWORD flags, Placer& p, CERT_REQUEST_INFO* info) {
    // With CRYPT_DECODE_TO_BE_SIGNED_FLAG the input is the to-be-signed SEQUENCE itself; otherwise
    // the signed wrapper is peeled off first.
    View tbs = (flags & CRYPT_DECODE_TO_BE_SIGNED_FLAG) ? whole : ToBeSigned(whole);
    Reader reader(Top(tbs, kSequence).content);
    info->dwVersion = SmallInteger(Read(reader, kInteger).content);
    // The subject stays an encoded Name and is not decoded here.
    info->Subject = p.Blob(Read(reader, kSequence).whole);
    PublicKeyInfo(Read(reader, kSequence).whole, p, &info->SubjectPublicKeyInfo);
    info->cAttribute = 0;
    info->rgAttribute = nullptr;
    // Attributes sit in a [0] after the key; when nothing follows the key, the list stays empty
    // and null.
    if (!reader.AtEnd()) AttributeList(Read(reader, kContext0).content, p, &info->cAttribute, &info->rgAttribute);
}

void SignedContent(View whole, DWORD flags, Placer& p, CERT_SIGNED_CONTENT_INFO* info) {
    Reader reader(Top(whole, kSequence).content);
    // The to-be-signed part is copied whole, whatever its tag.
    info->ToBeSigned = p.Blob(ReadAny(reader).whole);
    AlgorithmIdentifier(Read(reader, kSequence).whole, p, &info->SignatureAlgorithm);
    BitString(Read(reader, kBitString).content, p, &info->Signature);
    // The signature bytes are reversed in place in the output, so 01 02 03 becomes 03 02 01,
    // unless CRYPT_DECODE_NO_SIGNATURE_BYTE_REVERSAL_FLAG is set. Reversing in the sizing pass
    // touches only scratch memory, and an empty signature is skipped.
    if (!(flags & CRYPT_DECODE_NO_SIGNATURE_BYTE_REVERSAL_FLAG) && info->Signature.cbData) {
        std::reverse(info->Signature.pbData, info->Signature.pbData + info->Signature.cbData);
    }
}

void SequenceOfAny(View whole, Placer& p, CRYPT_SEQUENCE_OF_ANY* seq) {
    View content = Top(whole, kSequence).content;
    seq->cValue = CountElements(content);
    seq->rgValue = p.TakeArray<CRYPT_DER_BLOB>(seq->cValue);
    Reader reader(content);
    // Every element keeps its whole encoding, with no check on its tag.
    for (DWORD i = 0; i < seq->cValue; ++i) seq->rgValue[i] = p.Blob(ReadAny(reader).whole);
}

std::u16string Utf16FromUniversalContent(View content) {
    std::u16string text;
    // Characters from U+10000 up become surrogate pairs, so the text is UTF-16.
    if (!Utf16FromUniversal(UniversalChars(content), &text)) throw Failure{CRYPT_E_ASN1_CORRUPT};
    return text;
}

// X509_UNICODE_NAME_VALUE: every string type as NUL-terminated UTF-16.
void UnicodeNameValue(View whole, Placer& p, CERT_NAME_VALUE* value) {
    // Only the first element of the input is read.
    Reader reader(whole);
    Element e = ReadAny(reader);
    DWORD type = ValueTypeOfTag(e.tag);
    // Any non-string tag, and OCTET STRING, is refused with CRYPT_E_NOT_CHAR_STRING.
    if (type == CERT_RDN_ANY_TYPE || type == CERT_RDN_OCTET_STRING) throw Failure{CRYPT_E_NOT_CHAR_STRING};
    value->dwValueType = type;
    if (type == CERT_RDN_BMP_STRING || type == CERT_RDN_UTF8_STRING) {
        // BMP and UTF-8 already come out of NameValue as NUL-terminated UTF-16.
        NameValue(e, p, &value->dwValueType, &value->Value);
        return;
    }
    // The other 8-bit types widen each byte to one UTF-16 unit, so byte E9 becomes U+00E9.
    std::u16string text = type == CERT_RDN_UNIVERSAL_STRING ? Utf16FromUniversalContent(e.content)
                                                             : std::u16string(e.content.begin(), e.content.end());
    value->Value = WideBlob(text, p);
}

// An IA5 text of an alternative name, widened to UTF-16 with an uncounted NUL.
LPWSTR WideText(View content, Placer& p) {
    // Each byte becomes one UTF-16 unit; only the pointer is returned, and the length is implied
    // by the NUL that WideBlob adds.
    std::u16string text(content.begin(), content.end());
    return reinterpret_cast<LPWSTR>(WideBlob(text, p).pbData);
}

void AltNameEntry(const Element& e, Placer& p, CERT_ALT_NAME_ENTRY* entry) {
    // GeneralName choices are context-specific tags: A0 and A4 are constructed, while 81, 82, 86,
    // 87 and 88 are primitive implicit tags whose content is the value itself.
    switch (e.tag) {
    case 0xA0: {  // otherName: type-id, then [0] EXPLICIT value
        Reader reader(e.content);
        auto* other = p.Take<CERT_OTHER_NAME>();
        other->pszObjId = p.OidText(Read(reader, kOid).content);
        // Value is the content of the [0], which is the full encoding of the inner value.
        other->Value = p.Blob(Read(reader, kContext0).content);
        entry->dwAltNameChoice = CERT_ALT_NAME_OTHER_NAME;
        entry->pOtherName = other;
        return;
    }
    case 0x81:
        entry->dwAltNameChoice = CERT_ALT_NAME_RFC822_NAME;
        entry->pwszRfc822Name = WideText(e.content, p);
        return;
    case 0x82:
        entry->dwAltNameChoice = CERT_ALT_NAME_DNS_NAME;
        entry->pwszDNSName = WideText(e.content, p);
        return;
    case 0xA4:  // directoryName: [4] EXPLICIT Name
        entry->dwAltNameChoice = CERT_ALT_NAME_DIRECTORY_NAME;
        // The [4] must hold a Name SEQUENCE, which is kept as its whole encoding.
        entry->DirectoryName = p.Blob(Top(e.content, kSequence).whole);
        return;
    case 0x86:
        entry->dwAltNameChoice = CERT_ALT_NAME_URL;
        entry->pwszURL = WideText(e.content, p);
        return;
    case 0x87:
        entry->dwAltNameChoice = CERT_ALT_NAME_IP_ADDRESS;
        // The address is kept as its raw content bytes.
        entry->IPAddress = p.Blob(e.content);
        return;
    case 0x88:
        entry->dwAltNameChoice = CERT_ALT_NAME_REGISTERED_ID;
        // The implicit tag's content is OID content, so it converts directly to dotted text.
        entry->pszRegisteredID = p.OidText(e.content);
        return;
    default:  // x400Address and ediPartyName are not decoded by CryptoAPI either
        throw Failure{CRYPT_E_ASN1_BADTAG};
    }
}

// GeneralNames: the content of the SEQUENCE or of the implicit tag that stands for it.
void AltNames(View content, Placer& p, CERT_ALT_NAME_INFO* names) {
    // Takes content rather than a whole encoding, so callers can pass the body of an implicit [0]
    // or [2] that replaces the SEQUENCE tag.
    names->cAltEntry = CountElements(content);
    names->rgAltEntry = p.TakeArray<CERT_ALT_NAME_ENTRY>(names->cAltEntry);
    Reader reader(content);
    for (DWORD i = 0; i < names->cAltEntry; ++i) {
        // Cleared first so that the union members of the other choices are zero.
        names->rgAltEntry[i] = {};
        AltNameEntry(ReadAny(reader), p, &names->rgAltEntry[i]);
    }
}

// DistributionPoint ::= SEQUENCE { [0] DistributionPointName, [1] ReasonFlags, [2] GeneralNames }, all
// optional; the name is fullName [0] or nameRelativeToCRLIssuer [1].
void DistPoint(View content, Placer& p, CRL_DIST_POINT* point) {
    *point = {};
    // The clear above leaves the name choice and both lists zero and null when their fields are
    // absent.
    Reader reader(content);
    if (reader.Peek(kContext0)) {
        Reader name(Read(reader, kContext0).content);
        Element choice = ReadAny(name);
        if (choice.tag == 0xA0) {
            point->DistPointName.dwDistPointNameChoice = CRL_DIST_POINT_FULL_NAME;
            // fullName is GeneralNames under an implicit [0].
            AltNames(choice.content, p, &point->DistPointName.FullName);
        } else if (choice.tag == 0xA1) {
            point->DistPointName.dwDistPointNameChoice = CRL_DIST_POINT_ISSUER_RDN_NAME;
        } else {
            throw Failure{CRYPT_E_ASN1_BADTAG};
        }
        // The name wrapper must hold exactly one choice.
        if (!name.AtEnd()) throw Failure{CRYPT_E_ASN1_CORRUPT};
    }
    // The reasons are a BIT STRING under the implicit primitive tag [1] (0x81).
    if (reader.Peek(0x81)) BitString(Read(reader, 0x81).content, p, &point->ReasonFlags);
    if (reader.Peek(0xA2)) AltNames(Read(reader, 0xA2).content, p, &point->CRLIssuer);
    // The fields must come in the order [0], [1], [2]; anything left over is corrupt.
    if (!reader.AtEnd()) throw Failure{CRYPT_E_ASN1_CORRUPT};
}

void DistPoints(View whole, Placer& p, CRL_DIST_POINTS_INFO* info) {
    View content = Top(whole, kSequence).content;
    info->cDistPoint = CountElements(content);
    info->rgDistPoint = p.TakeArray<CRL_DIST_POINT>(info->cDistPoint);
    Reader reader(content);
    for (DWORD i = 0; i < info->cDistPoint; ++i) DistPoint(Read(reader, kSequence).content, p, &info->rgDistPoint[i]);
}

// PrivateKeyUsagePeriod ::= SEQUENCE { notBefore [0] GeneralizedTime, notAfter [1] GeneralizedTime },
// both optional.
void PrivateKeyUsagePeriod(View whole, Placer& p, PRIVATEKEY_USAGE_PERIOD* period) {
    Reader reader(Top(whole, kSequence).content);
    // Returns null when the tag is absent. Otherwise the element is retagged as GeneralizedTime so
    // that ReadTime parses the implicit content, and the FILETIME is placed in the block.
    auto time = [&](BYTE tag) -> FILETIME* {
        if (!reader.Peek(tag)) return nullptr;
        Element e = Read(reader, tag);
        e.tag = kGeneralizedTime;
        auto* out = p.Take<FILETIME>();
        if (!ReadTime(e, out)) throw Failure{CRYPT_E_ASN1_CORRUPT};
        return out;
    };
    period->pNotBefore = time(0x80);
    period->pNotAfter = time(0x81);
    if (!reader.AtEnd()) throw Failure{CRYPT_E_ASN1_CORRUPT};
}

void Decode(std::uintptr_t type, View in, DWORD flags, Placer& p) {
    // Each case takes its top structure before anything else, so it sits at offset 0 of the block,
    // followed by what it points at. A number not listed gives ERROR_FILE_NOT_FOUND.
    switch (type) {
    case 1: return SignedContent(in, flags, p, p.Take<CERT_SIGNED_CONTENT_INFO>());
    case 4: return RequestInfo(in, flags, p, p.Take<CERT_REQUEST_INFO>());
    case 5: return Extensions(in, p, p.Take<CERT_EXTENSIONS>());
    case 6: {
        auto* value = p.Take<CERT_NAME_VALUE>();
        Reader reader(in);
        // Only the first element of the input is read and decoded as a name value.
        return NameValue(ReadAny(reader), p, &value->dwValueType, &value->Value);
    }
    case 7: return Name(in, p, p.Take<CERT_NAME_INFO>());
    case 8: return PublicKeyInfo(in, p, p.Take<CERT_PUBLIC_KEY_INFO>());
    case 14:
    // Both numbers decode a single BIT STRING into a CRYPT_BIT_BLOB.
    case 26: return BitString(Top(in, kBitString).content, p, p.Take<CRYPT_BIT_BLOB>());
    case 22: return Attribute(in, p, p.Take<CRYPT_ATTRIBUTE>());
    case 24: return UnicodeNameValue(in, p, p.Take<CERT_NAME_VALUE>());
    case 25: {
        auto* blob = p.Take<CRYPT_DATA_BLOB>();
        *blob = p.Blob(Top(in, kOctetString).content);
        return;
    }
    case 34: return SequenceOfAny(in, p, p.Take<CRYPT_SEQUENCE_OF_ANY>());
    case 35: return DistPoints(in, p, p.Take<CRL_DIST_POINTS_INFO>());
    case kPrivateKeyUsagePeriodType: return PrivateKeyUsagePeriod(in, p, p.Take<PRIVATEKEY_USAGE_PERIOD>());
    case 36: return EnhancedKeyUsage(in, p, p.Take<CERT_ENHKEY_USAGE>());
    case 42: return SmimeCapabilities(in, p, p.Take<CRYPT_SMIME_CAPABILITIES>());
    case 48: {
        auto* attrs = p.Take<CRYPT_ATTRIBUTES>();
        // The input is a SET OF attributes, read from its content.
        return AttributeList(Top(in, kSet).content, p, &attrs->cAttr, &attrs->rgAttr);
    }
    case 74: return AlgorithmIdentifier(in, p, p.Take<CRYPT_ALGORITHM_IDENTIFIER>());
    default: throw Failure{static_cast<HRESULT>(ERROR_FILE_NOT_FOUND)};
    }
}

}  // namespace

// Runs one complete decode into out, or only measures it when out is null. On success it sets
// *size to the bytes used; on failure it sets only *error. A bad_alloc from scratch buffers or
// strings becomes ERROR_NOT_ENOUGH_MEMORY.
bool DecodeStruct(LPCSTR structType, View encoded, DWORD flags, BYTE* out, std::size_t* size, DWORD* error) {
    std::uintptr_t type = StructTypeNumber(structType);
    try {
        Placer placer(out);
        Decode(type, encoded, flags, placer);
        *size = placer.Used();
        return true;
    } catch (const Failure& f) {
        *error = static_cast<DWORD>(f.error);
    } catch (const std::bad_alloc&) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
    }
    return false;
}

}  // namespace platform::der

// Decoding runs twice. The first pass, with no block, finds the size and reports any error in the
// input. Then a block is allocated, the caller's length is checked, or the size alone is returned.
// The second pass writes into the block.
BOOL WINAPI CryptDecodeObjectEx(DWORD encodingType, LPCSTR structType, const BYTE* encoded, DWORD encodedLength,
                                DWORD flags, PCRYPT_DECODE_PARA para, void* structInfo, DWORD* structLength) {
    // structLength is required in every mode, including size queries.
    if (!structLength) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Only the certificate part of encodingType is looked at, and it must be X509_ASN_ENCODING.
    if (GET_CERT_ENCODING_TYPE(encodingType) != X509_ASN_ENCODING || !structType) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    // Empty input fails with CRYPT_E_ASN1_EOD before any decoding.
    if (!encoded || !encodedLength) {
        SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_EOD));
        return FALSE;
    }
    platform::der::View in(encoded, encodedLength);
    std::size_t size = 0;
    DWORD error = 0;
    // The sizing pass rejects bad input before any memory is allocated or written.
    if (!platform::der::DecodeStruct(structType, in, flags, nullptr, &size, &error)) {
        SetLastError(error);
        return FALSE;
    }
    BYTE* target = static_cast<BYTE*>(structInfo);
    // With CRYPT_DECODE_ALLOC_FLAG, structInfo is the address of a pointer that receives the new
    // block.
    if (flags & CRYPT_DECODE_ALLOC_FLAG) {
        if (!structInfo) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // The caller's pfnAlloc is used only when para is large enough to contain it and the
        // pointer is set; otherwise the block comes from LocalAlloc.
        bool own = para && para->cbSize >= sizeof(CRYPT_DECODE_PARA) && para->pfnAlloc;
        target = static_cast<BYTE*>(own ? para->pfnAlloc(size) : LocalAlloc(LMEM_FIXED, size));
        if (!target) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        *static_cast<void**>(structInfo) = target;
    } else if (!structInfo) {
        *structLength = static_cast<DWORD>(size);
        return TRUE;
    } else if (*structLength < size) {
        *structLength = static_cast<DWORD>(size);
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    // The writing pass gets the same input and flags as the sizing pass, so it lays out the same
    // parts at the same offsets.
    platform::der::DecodeStruct(structType, in, flags, target, &size, &error);
    *structLength = static_cast<DWORD>(size);
    return TRUE;
}

BOOL WINAPI CryptDecodeObject(DWORD encodingType, LPCSTR structType, const BYTE* encoded, DWORD encodedLength,
                              DWORD flags, void* structInfo, DWORD* structLength) {
    // The alloc flag is cleared and no para is passed, so the caller always supplies the buffer or
    // asks for the size.
    return CryptDecodeObjectEx(encodingType, structType, encoded, encodedLength, flags & ~CRYPT_DECODE_ALLOC_FLAG,
                               nullptr, structInfo, structLength);
}
