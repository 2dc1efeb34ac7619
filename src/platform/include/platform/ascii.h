// ASCII letter case, the same in every locale: a byte or unit outside A-Z and a-z (a Cyrillic letter of
// code page 1251, a UTF-8 byte) stays as it is. For names that protocols and formats compare this way
// (header and host names, ProgIDs, file extensions, hex digits); names Windows compares go through
// CompareStringA and the layer's own folding instead.
#pragma once

#include <string>
#include <string_view>

namespace platform {

template <class C>
constexpr C AsciiLower(C c) {
    return c >= C('A') && c <= C('Z') ? static_cast<C>(c - C('A') + C('a')) : c;
}
template <class C>
constexpr C AsciiUpper(C c) {
    return c >= C('a') && c <= C('z') ? static_cast<C>(c - C('a') + C('A')) : c;
}

template <class C>
std::basic_string<C> AsciiLowerText(std::basic_string<C> text) {
    for (C& c : text) c = AsciiLower(c);
    return text;
}
inline std::string AsciiLowerText(std::string_view text) { return AsciiLowerText(std::string(text)); }
template <class C>
std::basic_string<C> AsciiUpperText(std::basic_string<C> text) {
    for (C& c : text) c = AsciiUpper(c);
    return text;
}
inline std::string AsciiUpperText(std::string_view text) { return AsciiUpperText(std::string(text)); }

template <class C>
constexpr bool EqualIgnoringAsciiCase(std::basic_string_view<C> a, std::basic_string_view<C> b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    return true;
}
inline bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
    return EqualIgnoringAsciiCase<char>(a, b);
}
inline bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace platform
