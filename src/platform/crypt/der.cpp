// DER primitives shared by the encoders and decoders of the crypt area.
#include "crypt/der.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "platform/crypt32.h"

namespace platform::der {

namespace {

void AppendLength(Bytes* out, std::size_t length) {
    // Lengths below 0x80 take the short form, a single byte.
    if (length < 0x80) {
        out->push_back(static_cast<BYTE>(length));
        return;
    }
    BYTE octets[sizeof(std::size_t)];
    int count = 0;
    // The long form uses the fewest octets needed. They are collected least significant first and
    // emitted in reverse, after a count byte with 0x80 set. Example: 300 (0x012C) gives 82 01 2C.
    for (std::size_t rest = length; rest; rest >>= 8) octets[count++] = static_cast<BYTE>(rest & 0xFF);
    out->push_back(static_cast<BYTE>(0x80 | count));
    while (count) out->push_back(octets[--count]);
}

// Big-endian groups of seven bits, with the high bit set on every group but the last; ten groups
// cover 64 bits. Example: 840 is 6 * 128 + 72, which gives 86 48.
void AppendBase128(Bytes* out, std::uint64_t value) {
    BYTE groups[10];
    int count = 0;
    do {
        groups[count++] = static_cast<BYTE>(value & 0x7F);
        value >>= 7;
    } while (value);
    while (count > 1) out->push_back(static_cast<BYTE>(groups[--count] | 0x80));
    out->push_back(groups[0]);
}

bool ParseArc(std::string_view text, std::uint64_t* value) {
    // An arc is plain decimal with no sign and no leading zero, so "07" fails and "0" passes. At
    // most 19 digits are allowed, and from_chars refuses values that do not fit.
    if (text.empty() || text.size() > 19) return false;
    if (text.size() > 1 && text[0] == '0') return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return ec == std::errc() && end == text.data() + text.size();
}

bool Digits(const BYTE* p, int count, int* value) {
    *value = 0;
    for (int i = 0; i < count; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        *value = *value * 10 + (p[i] - '0');
    }
    return true;
}

}  // namespace

// UTCTime YYMMDDHHMM[SS] or GeneralizedTime YYYYMMDDHHMMSS[.f...], then Z or +hhmm / -hhmm.
bool ReadTime(const Element& e, FILETIME* out) {
    const BYTE* p = e.content.data();
    std::size_t n = e.content.size(), at = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (e.tag == kUtcTime) {
        // A two-digit UTCTime year below 50 is 20xx, otherwise 19xx: "49" gives 2049 and "50"
        // gives 1950.
        if (n < 11 || !Digits(p, 2, &year)) return false;
        year += year < 50 ? 2000 : 1900;
        at = 2;
    } else if (e.tag == kGeneralizedTime) {
        // GeneralizedTime needs fourteen digits plus at least one zone character, hence 15.
        if (n < 15 || !Digits(p, 4, &year)) return false;
        at = 4;
    } else {
        return false;
    }
    if (!Digits(p + at, 2, &month) || !Digits(p + at + 2, 2, &day) || !Digits(p + at + 4, 2, &hour) ||
        !Digits(p + at + 6, 2, &minute))
        return false;
    at += 8;
    // Seconds may be left out only in UTCTime.
    if (at + 2 <= n && p[at] >= '0' && p[at] <= '9') {
        if (!Digits(p + at, 2, &second)) return false;
        at += 2;
    } else if (e.tag == kGeneralizedTime) {
        return false;
    }
    long long fraction100ns = 0;
    // Fraction digits become 100 ns ticks, with the first digit worth 1,000,000. Example: ".25"
    // gives 2,500,000. From the eighth digit on the scale has fallen to 0, so those digits add
    // nothing.
    if (e.tag == kGeneralizedTime && at < n && (p[at] == '.' || p[at] == ',')) {
        long long scale = 1000000;
        for (++at; at < n && p[at] >= '0' && p[at] <= '9'; ++at, scale /= 10) fraction100ns += (p[at] - '0') * scale;
    }
    int offsetMinutes = 0;
    // The zone must end the content exactly: "Z" alone, or a sign with four digits.
    if (at + 1 == n && p[at] == 'Z') {
    } else if (at + 5 == n && (p[at] == '+' || p[at] == '-')) {
        int oh = 0, om = 0;
        if (!Digits(p + at + 1, 2, &oh) || !Digits(p + at + 3, 2, &om) || oh > 23 || om > 59) return false;
        // Example: "+0130" gives +90 minutes, which is subtracted below to reach UTC.
        offsetMinutes = (p[at] == '+' ? 1 : -1) * (oh * 60 + om);
    } else {
        return false;
    }
    // The table allows 29 days in February; the leap test below refuses the 29th in other years.
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (year < 1601 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
        (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59)
        return false;
    // Days since 1970-01-01 of the civil date, then moved to FILETIME's 1601 epoch.
    int y = year - (month <= 2);
    int era = y / 400;
    int yoe = y - era * 400;
    int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    long long days = static_cast<long long>(era) * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
    // 134774 is the number of days from 1601-01-01 to 1970-01-01.
    long long seconds = (days + 134774) * 86400 + hour * 3600 + minute * 60 + second - offsetMinutes * 60;
    // A zone east of UTC can put 1601-01-01 before FILETIME's epoch, which no FILETIME holds.
    if (seconds < 0) return false;
    // FILETIME counts 10,000,000 ticks per second, split into two 32-bit halves.
    unsigned long long ticks = static_cast<unsigned long long>(seconds) * 10000000ull + fraction100ns;
    out->dwLowDateTime = static_cast<DWORD>(ticks);
    out->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return true;
}

void AppendTlv(Bytes* out, BYTE tag, View content) {
    out->push_back(tag);
    AppendLength(out, content.size());
    out->insert(out->end(), content.begin(), content.end());
}

Bytes Tlv(BYTE tag, View content) {
    Bytes out;
    // The six extra bytes are one tag byte plus up to five length bytes, enough for any length
    // below 2^32.
    out.reserve(content.size() + 6);
    AppendTlv(&out, tag, content);
    return out;
}

Bytes Concat(const std::vector<Bytes>& items) {
    Bytes out;
    for (const Bytes& item : items) out.insert(out.end(), item.begin(), item.end());
    return out;
}

// The items are taken by value and sorted there, so the caller's order is left as it is.
Bytes SetOf(std::vector<Bytes> items) {
    // X.690 11.6: the encodings compared as octet strings, the shorter padded with zeros at its end.
    std::sort(items.begin(), items.end(), [](const Bytes& a, const Bytes& b) {
        std::size_t n = std::max(a.size(), b.size());
        for (std::size_t i = 0; i < n; ++i) {
            BYTE x = i < a.size() ? a[i] : 0;
            BYTE y = i < b.size() ? b[i] : 0;
            if (x != y) return x < y;
        }
        return false;
    });
    return Tlv(kSet, Concat(items));
}

bool OidContent(std::string_view dotted, Bytes* content) {
    std::vector<std::uint64_t> arcs;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = dotted.find('.', start);
        std::uint64_t arc = 0;
        // An empty component, as in "1..2" or a trailing dot, fails ParseArc.
        if (!ParseArc(dotted.substr(start, dot == std::string_view::npos ? dot : dot - start), &arc)) return false;
        arcs.push_back(arc);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // The first arc must be 0 to 2, and the second must be at most 39 unless the first is 2;
    // example: "1.2.840" gives 2A 86 48.
    if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39)) return false;
    // Keeps arcs[0] * 40 + arcs[1] within 64 bits when the first arc is 2.
    if (arcs[1] > UINT64_MAX - 80) return false;
    content->clear();
    AppendBase128(content, arcs[0] * 40 + arcs[1]);
    for (std::size_t i = 2; i < arcs.size(); ++i) AppendBase128(content, arcs[i]);
    return true;
}

bool OidText(View content, std::string* dotted) {
    // The last byte must close a group; an empty content has no arcs.
    if (content.empty() || (content.back() & 0x80)) return false;
    std::string text;
    std::uint64_t value = 0;
    bool first = true;
    bool groupStart = true;
    for (BYTE b : content) {
        if (groupStart && b == 0x80) return false;  // a leading zero group is not DER
        // Checked before the shift so that the value never loses bits.
        if (value > (UINT64_MAX >> 7)) return false;
        value = (value << 7) | (b & 0x7F);
        groupStart = !(b & 0x80);
        if (b & 0x80) continue;
        if (first) {
            // The first value holds two arcs: below 40 the first arc is 0, below 80 it is 1,
            // otherwise 2 with the rest in the second arc. Example: 42 gives "1.2", and 85 gives
            // "2.5".
            std::uint64_t top = value < 40 ? 0 : value < 80 ? 1 : 2;
            text = std::to_string(top) + "." + std::to_string(value - top * 40);
            first = false;
        } else {
            text += "." + std::to_string(value);
        }
        value = 0;
    }
    *dotted = std::move(text);
    return true;
}

bool Reader::Next(Element* element, HRESULT* error) {
    // Reads one TLV at pos_. Refused are multi-byte tags, the indefinite length, more than four
    // length octets, and long forms that are not minimal: 81 05 and 82 00 90 are both corrupt.
    std::size_t left = data_.size() - pos_;
    if (left < 2) {
        *error = CRYPT_E_ASN1_EOD;
        return false;
    }
    const BYTE* p = data_.data() + pos_;
    if ((p[0] & 0x1F) == 0x1F) {  // high tag numbers are used by nothing we read
        *error = CRYPT_E_ASN1_BADTAG;
        return false;
    }
    std::size_t header = 2;
    std::size_t length = p[1];
    if (length & 0x80) {
        std::size_t count = length & 0x7F;
        if (count == 0) {
            *error = CRYPT_E_ASN1_CORRUPT;  // indefinite length is BER, not DER
            return false;
        }
        if (count > 4) {
            *error = CRYPT_E_ASN1_LARGE;
            return false;
        }
        if (left < 2 + count) {
            *error = CRYPT_E_ASN1_EOD;
            return false;
        }
        length = 0;
        for (std::size_t i = 0; i < count; ++i) length = (length << 8) | p[2 + i];
        if (length < 0x80 || (count > 1 && p[2] == 0)) {
            *error = CRYPT_E_ASN1_CORRUPT;
            return false;
        }
        header += count;
    }
    // Compared as left - header, which cannot overflow because the checks above keep header no
    // greater than left.
    if (length > left - header) {
        *error = CRYPT_E_ASN1_EOD;
        return false;
    }
    element->tag = p[0];
    // Both views point into the reader's data, which must outlive the element; nothing is copied.
    element->content = View(p + header, length);
    element->whole = View(p, header + length);
    pos_ += header + length;
    return true;
}

bool Reader::Expect(BYTE tag, Element* element, HRESULT* error) {
    // The tag is checked only when bytes remain; at the end, Next reports EOD instead of BADTAG.
    if (!AtEnd() && data_[pos_] != tag) {
        *error = CRYPT_E_ASN1_BADTAG;
        return false;
    }
    return Next(element, error);
}

bool ReadOne(View data, BYTE tag, Element* element, HRESULT* error) {
    Reader reader(data);
    return reader.Expect(tag, element, error);
}

Bytes GeneralizedTime(const FILETIME& time) {
    // Only whole seconds are written; the sub-second ticks are dropped, and the output always ends
    // in Z.
    unsigned long long ticks = (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    long long seconds = static_cast<long long>(ticks / 10000000ull);
    long long days = seconds / 86400 - 134774;  // days since 1970-01-01
    long long rest = seconds % 86400;
    // The civil date of a day number (Howard Hinnant's algorithm).
    days += 719468;
    // The era is a floor division, so day numbers before 0000-03-01 still land in the right era.
    long long era = (days >= 0 ? days : days - 146096) / 146097;
    long long doe = days - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    long long day = doy - (153 * mp + 2) / 5 + 1;
    long long month = mp < 10 ? mp + 3 : mp - 9;
    long long year = yoe + era * 400 + (month <= 2);
    // Room for any 64-bit year and field, so that no build type sees a possible cut.
    char text[128];
    std::snprintf(text, sizeof text, "%04lld%02lld%02lld%02lld%02lld%02lldZ", year, month, day, rest / 3600,
                  rest / 60 % 60, rest % 60);
    return Tlv(kGeneralizedTime, View(reinterpret_cast<const BYTE*>(text), std::strlen(text)));
}

// Accepts U+0000 to U+10FFFF, except the surrogate range D800 to DFFF.
bool IsScalarValue(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

bool Utf16FromUniversal(std::u32string_view chars, std::u16string* out) {
    std::u16string text;
    for (char32_t c : chars) {
        if (!IsScalarValue(c)) return false;
        // Example: U+1F600 minus 0x10000 is 0xF600, which gives D800 + 0x3D = D83D and DC00 +
        // 0x200 = DE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            text.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            text.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            text.push_back(static_cast<char16_t>(c));
        }
    }
    *out = std::move(text);
    return true;
}

}  // namespace platform::der
