// DER writing and reading for the crypt area's encoders: tags, lengths, object identifiers, SET OF.
#pragma once
#include "platform/types.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::der {

using Bytes = std::vector<BYTE>;
using View = std::span<const BYTE>;

enum Tag : BYTE {
    kBoolean = 0x01,
    kInteger = 0x02,
    kBitString = 0x03,
    kOctetString = 0x04,
    kNull = 0x05,
    kOid = 0x06,
    kUtf8String = 0x0C,
    kNumericString = 0x12,
    kPrintableString = 0x13,
    kTeletexString = 0x14,
    kVideotexString = 0x15,
    kIa5String = 0x16,
    kUtcTime = 0x17,
    kGeneralizedTime = 0x18,
    kGraphicString = 0x19,
    kVisibleString = 0x1A,
    kGeneralString = 0x1B,
    kUniversalString = 0x1C,
    kBmpString = 0x1E,
    kSequence = 0x30,
    kSet = 0x31,
    kContext0 = 0xA0,  // [0] constructed
};

// Tag, definite length and content.
Bytes Tlv(BYTE tag, View content);
void AppendTlv(Bytes* out, BYTE tag, View content);
// The concatenation of the items.
Bytes Concat(const std::vector<Bytes>& items);
// A SET OF: the items sorted as DER orders them (by their encodings), under the SET tag.
Bytes SetOf(std::vector<Bytes> items);

// The content octets of a dotted OID text; false when the text is not an OID (fewer than two arcs,
// empty or non-digit arcs, a first arc above 2, a second arc above 39 under arcs 0 and 1).
bool OidContent(std::string_view dotted, Bytes* content);
// The dotted text of OID content octets; false when they are malformed.
bool OidText(View content, std::string* dotted);

// One element read from a DER buffer.
struct Element {
    BYTE tag = 0;
    View content;
    View whole;  // tag, length and content
};

// Reads consecutive elements. Errors are CRYPT_E_ASN1_* values: EOD for a buffer that ends inside an
// element, CORRUPT for an indefinite or non-minimal length, LARGE for a length beyond 32 bits.
class Reader {
public:
    explicit Reader(View data) : data_(data) {}
    bool AtEnd() const { return pos_ >= data_.size(); }
    // The next element, whatever its tag.
    bool Next(Element* element, HRESULT* error);
    // The next element, which must carry the tag (else CRYPT_E_ASN1_BADTAG).
    bool Expect(BYTE tag, Element* element, HRESULT* error);
    // True (without reading) when the next element carries the tag.
    bool Peek(BYTE tag) const { return !AtEnd() && data_[pos_] == tag; }

private:
    View data_;
    std::size_t pos_ = 0;
};

// A UTCTime or GeneralizedTime element as a FILETIME (UTC); false when it is malformed or outside
// FILETIME's range.
bool ReadTime(const Element& e, FILETIME* out);
// The GeneralizedTime of a FILETIME, whole seconds, "Z".
Bytes GeneralizedTime(const FILETIME& time);

// The first element of the buffer, which must carry the tag; bytes after it are not read.
bool ReadOne(View data, BYTE tag, Element* element, HRESULT* error);

// Whether a UniversalString character is a Unicode scalar value: no surrogate, nothing above U+10FFFF.
bool IsScalarValue(char32_t c);
// UniversalString's characters (code points) as UTF-16, those beyond the basic plane as surrogate pairs;
// false, *out untouched, when one is no scalar value, which has no UTF-16 form.
bool Utf16FromUniversal(std::u32string_view chars, std::u16string* out);

}  // namespace platform::der
