// DER primitives shared by the encoders and decoders of the crypt area.
#include "crypt/der.h"

#include <algorithm>
#include <charconv>

#include "platform/crypt32.h"

namespace platform::der {

namespace {

void AppendLength(Bytes* out, std::size_t length) {
    if (length < 0x80) {
        out->push_back(static_cast<BYTE>(length));
        return;
    }
    BYTE octets[sizeof(std::size_t)];
    int count = 0;
    for (std::size_t rest = length; rest; rest >>= 8) octets[count++] = static_cast<BYTE>(rest & 0xFF);
    out->push_back(static_cast<BYTE>(0x80 | count));
    while (count) out->push_back(octets[--count]);
}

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
    if (text.empty() || text.size() > 19) return false;
    if (text.size() > 1 && text[0] == '0') return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

void AppendTlv(Bytes* out, BYTE tag, View content) {
    out->push_back(tag);
    AppendLength(out, content.size());
    out->insert(out->end(), content.begin(), content.end());
}

Bytes Tlv(BYTE tag, View content) {
    Bytes out;
    out.reserve(content.size() + 6);
    AppendTlv(&out, tag, content);
    return out;
}

Bytes Concat(const std::vector<Bytes>& items) {
    Bytes out;
    for (const Bytes& item : items) out.insert(out.end(), item.begin(), item.end());
    return out;
}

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
        if (!ParseArc(dotted.substr(start, dot == std::string_view::npos ? dot : dot - start), &arc)) return false;
        arcs.push_back(arc);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39)) return false;
    if (arcs[1] > UINT64_MAX - 80) return false;
    content->clear();
    AppendBase128(content, arcs[0] * 40 + arcs[1]);
    for (std::size_t i = 2; i < arcs.size(); ++i) AppendBase128(content, arcs[i]);
    return true;
}

bool OidText(View content, std::string* dotted) {
    if (content.empty() || (content.back() & 0x80)) return false;
    std::string text;
    std::uint64_t value = 0;
    bool first = true;
    bool groupStart = true;
    for (BYTE b : content) {
        if (groupStart && b == 0x80) return false;  // a leading zero group is not DER
        if (value > (UINT64_MAX >> 7)) return false;
        value = (value << 7) | (b & 0x7F);
        groupStart = !(b & 0x80);
        if (b & 0x80) continue;
        if (first) {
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
    if (length > left - header) {
        *error = CRYPT_E_ASN1_EOD;
        return false;
    }
    element->tag = p[0];
    element->content = View(p + header, length);
    element->whole = View(p, header + length);
    pos_ += header + length;
    return true;
}

bool Reader::Expect(BYTE tag, Element* element, HRESULT* error) {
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

}  // namespace platform::der
