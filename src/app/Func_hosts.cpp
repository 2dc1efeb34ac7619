// The hosts-file update. Russian literals of this file are UTF-8 and become code page 1251 through Cp1251.
#include "app/Func_hosts.h"

#include <cstdint>
#include <type_traits>
#include <vector>

#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "platform/ascii.h"
#include "platform/kernel/settings.h"
#include "platform/net.h"

namespace {

constexpr char kCaDomainSetting[] = "hosts.ca_domain";
constexpr char kPkiDomainSetting[] = "hosts.pki_domain";
constexpr char kInternalAddressSetting[] = "ca.internal_address";

// Graphic as isgraph sees it in the C locale, except that a character outside ASCII (a Cyrillic
// letter of the ANSI code page, a UTF-8 byte or a UTF-16 unit) counts as graphic: it never splits
// a word in two.
template <class C>
bool IsGraphic(C c) {
    auto u = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<C>>(c));
    return u > 0x20 && u != 0x7F;
}

struct Token {
    std::size_t start = 0;
    std::size_t length = 0;
    std::size_t End() const { return start + length; }
};

// The token from *at (0-based); *at is left after it.
template <class S>
Token NextToken(const S& text, std::size_t* at) {
    std::size_t i = *at;
    while (i < text.size() && !IsGraphic(text[i])) ++i;
    Token t{i, 0};
    while (i < text.size() && IsGraphic(text[i])) ++i;
    t.length = i - t.start;
    *at = i;
    return t;
}

// The tokens of a line's text before its first "#".
template <class S>
std::vector<Token> LineTokens(const S& text) {
    std::size_t end = text.find(static_cast<typename S::value_type>('#'));
    S live = text.substr(0, end);
    std::vector<Token> tokens;
    std::size_t at = 0;
    for (Token t = NextToken(live, &at); t.length; t = NextToken(live, &at)) tokens.push_back(t);
    return tokens;
}

template <class S>
S Widen(const std::string& ascii) {
    S out;
    for (char c : ascii) out += static_cast<typename S::value_type>(static_cast<unsigned char>(c));
    return out;
}

// The names the update takes off the file, lower case.
std::vector<std::string> CaNames(const std::string& ca, const std::string& pki) {
    return {ca,           "tsp." + ca,  "ocsp." + ca,      "crl1." + ca,     "crl." + ca,
            "www." + ca,  "pki." + pki, "crl1." + pki,     "ocsp.pki." + pki, "tsp.pki." + pki};
}

// Host names compare without regard to ASCII case, as the resolver compares them; a unit outside
// ASCII never matches.
template <class S>
bool IsCaName(const S& text, const Token& t, const std::vector<std::string>& names) {
    std::string name;
    for (std::size_t i = t.start; i < t.End(); ++i) {
        auto u = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<typename S::value_type>>(text[i]));
        if (u >= 0x80) return false;
        name += static_cast<char>(u);
    }
    name = platform::AsciiLowerText(name);
    for (const std::string& n : names)
        if (name == n) return true;
    return false;
}

template <class S>
struct Line {
    S text;
    S end;  // its line end as the file has it: CR LF, LF, CR, or none for the last line
};

template <class S>
std::vector<Line<S>> SplitLines(const S& all) {
    std::vector<Line<S>> lines;
    std::size_t i = 0;
    while (i < all.size()) {
        std::size_t j = i;
        while (j < all.size() && all[j] != '\r' && all[j] != '\n') ++j;
        Line<S> line{all.substr(i, j - i), {}};
        if (j < all.size()) {
            std::size_t n = all[j] == '\r' && j + 1 < all.size() && all[j + 1] == '\n' ? 2 : 1;
            line.end = all.substr(j, n);
            j += n;
        }
        lines.push_back(std::move(line));
        i = j;
    }
    return lines;
}

// Takes the CA's names off every line, drops the lines left without a name, and appends the six lines.
// What stays of a line keeps its bytes: a name goes with the blanks before it.
template <class S>
S Rewrite(const S& all, const std::vector<std::string>& names, const std::vector<std::string>& appended) {
    std::vector<Line<S>> kept;
    for (Line<S>& line : SplitLines(all)) {
        std::vector<Token> tokens = LineTokens(line.text);
        std::size_t left = tokens.size() < 2 ? 1 : 0;
        std::vector<bool> drop(tokens.size(), false);
        for (std::size_t i = 1; i < tokens.size(); ++i) {
            drop[i] = IsCaName(line.text, tokens[i], names);
            if (!drop[i]) ++left;
        }
        if (left == 0) continue;
        for (std::size_t i = tokens.size(); i-- > 1;) {
            if (drop[i]) line.text.erase(tokens[i - 1].End(), tokens[i].End() - tokens[i - 1].End());
        }
        kept.push_back(std::move(line));
    }
    const S crlf = Widen<S>("\r\n");
    if (!kept.empty() && kept.back().end.empty()) kept.back().end = crlf;
    for (const std::string& text : appended) kept.push_back({Widen<S>(text), crlf});
    S out;
    for (const Line<S>& line : kept) out += line.text + line.end;
    return out;
}

enum class Encoding { Ansi, Utf8, Utf16Le, Utf16Be };

std::u16string FromUtf16(const std::string& bytes, bool bigEndian) {
    std::u16string out;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
        out += static_cast<char16_t>(bigEndian ? (a << 8 | b) : (b << 8 | a));
    }
    return out;
}

std::string ToUtf16(const std::u16string& text, bool bigEndian) {
    std::string out;
    for (char16_t u : text) {
        char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        out += bigEndian ? hi : lo;
        out += bigEndian ? lo : hi;
    }
    return out;
}

// The file rewritten in its own encoding: the byte-order mark stays in front, a UTF-16 file's odd
// last byte stays at its end.
std::string RewriteFile(const std::string& bytes, const std::vector<std::string>& names,
                        const std::vector<std::string>& appended) {
    Encoding kind = Encoding::Ansi;
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) kind = Encoding::Utf8;
    else if (bytes.compare(0, 2, "\xFF\xFE") == 0) kind = Encoding::Utf16Le;
    else if (bytes.compare(0, 2, "\xFE\xFF") == 0) kind = Encoding::Utf16Be;
    switch (kind) {
        case Encoding::Ansi:
            return Rewrite(bytes, names, appended);
        case Encoding::Utf8:
            return bytes.substr(0, 3) + Rewrite(bytes.substr(3), names, appended);
        case Encoding::Utf16Le:
        case Encoding::Utf16Be: {
            bool big = kind == Encoding::Utf16Be;
            std::string body = bytes.substr(2);
            std::string odd = body.size() % 2 ? body.substr(body.size() - 1) : std::string();
            return bytes.substr(0, 2) + ToUtf16(Rewrite(FromUtf16(body, big), names, appended), big) + odd;
        }
    }
    return bytes;
}

bool IsIpv4(const std::string& text) {
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// Row 0 maps every host to the internal CA server; the other rows hold no addresses here.
THostsRow TableRow(int row) {
    THostsRow r;
    if (row == 0) {
        std::string internal = platform::Setting(kInternalAddressSetting);
        for (std::size_t i = 1; i < r.size(); ++i) r[i] = internal;
    }
    return r;
}

}  // namespace

bool SetCAHosts(int row, const THostsRow* addresses, std::string* err) {
    if (row < 0 || row >= kHostsRows) {
        *err = Cp1251("SetCAHosts. Нет строки адресов ") + std::to_string(row) + ".";
        return false;
    }
    const THostsRow a = addresses ? *addresses : TableRow(row);
    const std::string ca = platform::AsciiLowerText(platform::Setting(kCaDomainSetting));
    const std::string pki = platform::AsciiLowerText(platform::Setting(kPkiDomainSetting));
    for (std::size_t i = 1; i < a.size(); ++i) {
        if (!IsIpv4(a[i])) {
            *err = Cp1251("SetCAHosts. Адрес узла УЦ задан неверно: \"") + a[i] + Cp1251("\" (параметр ") +
                   kInternalAddressSetting + ").";
            return false;
        }
    }
    if (ca.empty() || pki.empty() || !IsGraphic(ca[0]) || !IsGraphic(pki[0])) {
        *err = Cp1251("SetCAHosts. Не заданы домены УЦ (параметры ") + kCaDomainSetting + ", " + kPkiDomainSetting +
               ").";
        return false;
    }
    std::string bytes, where;
    DWORD error = 0;
    if (!platform::ReadHostsFile(&bytes, &where, &error)) {
        // The platform's error, not whatever an earlier call left as the last one.
        SetLastError(error);
        std::string text = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                               ? Cp1251("SetCAHosts. Не удается прочитать файл ") + Cp1251(where) +
                                     Cp1251(": файла нет.")
                               : Cp1251("SetCAHosts. Не удается прочитать файл ") + Cp1251(where) + ".";
        *err = FormatErrorMessage(text);
        return false;
    }
    const std::vector<std::string> appended = {
        a[1] + " crl1." + ca, a[2] + " crl." + ca,  a[3] + "\t" + ca,
        a[4] + " ocsp." + ca, a[5] + "\ttsp." + ca, a[3] + "\twww." + ca,
    };
    if (!platform::ReplaceHostsFile(RewriteFile(bytes, CaNames(ca, pki), appended), &where, &error)) {
        SetLastError(error);
        *err = FormatErrorMessage(Cp1251("SetCAHosts. Не удается записать файл ") + Cp1251(where) + ".");
        return false;
    }
    return true;
}
