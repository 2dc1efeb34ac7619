// The subject fields of one certificate request, validated as they are written.
// Messages of the exception are UTF-16 literals; the validator's 8-bit texts are UTF-8 literals
// turned into code page 1251 through Cp1251.
#include "pki/Certstruct.h"

#include <array>
#include <cstring>

#include "common/Encoding.h"
#include "platform/win32.h"

namespace {

// The limit is counted in UTF-16 code units after trimming, so blanks that are later cut off do
// not count toward it.
constexpr std::size_t kMaxFieldLength = 512;

// Pairs a registration-number key with the exact number of code units that a non-empty value under
// that key must have.
struct NumberLength {
    const char16_t* key;
    std::size_t length;
};
constexpr std::array<NumberLength, 4> kRegistrationNumbers = {{
    {u"OGRN", 13},
    {u"SNILS", 11},
    {u"INN", 12},
    {u"OGRNIP", 15},
}};

// Calls WideCharToMultiByte twice: first with a null buffer to learn the byte count, then to fill
// a string of that size. An empty text, or a failed size query, yields an empty string.
std::string Utf16ToUtf8(const UnicodeString& text) {
    if (text.empty()) return {};
    auto wide = reinterpret_cast<LPCWSTR>(text.data());
    int length = static_cast<int>(text.size());
    int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return {};
    std::string out(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, length, out.data(), bytes, nullptr, nullptr);
    return out;
}

// Every code unit at or below U+0020 counts as blank, so tabs, line breaks and other control
// characters are cut at both ends while inner ones stay. A value made only of such units becomes
// empty.
UnicodeString TrimControlAndBlanks(const UnicodeString& value) {
    std::size_t first = 0;
    std::size_t last = value.size();
    while (first < last && value[first] <= u' ') ++first;
    while (last > first && value[last - 1] <= u' ') --last;
    return value.substr(first, last - first);
}

bool IsEmailKey(const UnicodeString& key) { return key == u"E" || key == u"e"; }

// The address as the validator sees it. Only ASCII belongs in an address: anything else becomes a
// blank, which every rule refuses, so no conversion can turn a refused address into an accepted one.
std::string AsciiForValidation(const UnicodeString& value) {
    std::string out;
    out.reserve(value.size());
    for (char16_t c : value) out += c < 0x80 ? static_cast<char>(c) : ' ';
    return out;
}

bool IsAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsDomainChar(char c) { return IsAsciiAlnum(c) || c == '.' || c == '_' || c == '-'; }

// The '\0' test is needed because strchr matches the string's own terminator for a zero byte,
// which would otherwise let a NUL pass as allowed.
bool IsLocalChar(char c) { return IsAsciiAlnum(c) || (c != '\0' && std::strchr("!#$%&'*+-/=?^_`{|}~.", c)); }

// Returns false so that callers can write return Fail(...). When err is null the text is dropped.
bool Fail(std::string* err, std::string text) {
    if (err) *err = std::move(text);
    return false;
}

}  // namespace

Exception::Exception(UnicodeString message) : Message(std::move(message)), utf8_(Utf16ToUtf8(Message)) {}

CERT_PARAM::CERT_PARAM() {
    static const char16_t* const kKeys[] = {u"C",     u"O",    u"OU",     u"CN",    u"UN",     u"E",  u"T",
                                            u"L",     u"S",    u"OGRN",   u"SNILS", u"INN",    u"G",  u"SN",
                                            u"STREET", u"OGRNIP", u"UPN", u"OU1",   u"OU2"};
    // Fields is a std::map, so iteration order (as in DumpToDebug) is the keys' code-unit order,
    // not the order of this list.
    for (const char16_t* key : kKeys) Fields.emplace(key, UnicodeString());
    // C is the only key with a non-empty default, so DumpToDebug prints it even when nothing was
    // set.
    Fields[u"C"] = u"RU";
}

void CERT_PARAM::SetValue(UnicodeString key, UnicodeString value) {
    auto field = Fields.find(key);
    // The lookup is exact and case-sensitive: "cn" throws here as an unknown field.
    if (field == Fields.end()) throw Exception(u"Не найдено поле: " + key);
    // Trimming comes before the length and format checks, so a padded value is judged by its
    // content alone.
    UnicodeString trimmed = TrimControlAndBlanks(value);
    if (trimmed.size() > kMaxFieldLength) throw Exception(u"Длина поля превышает допустимую: " + key);
    if (IsEmailKey(key)) {
        std::string reason;
        if (!IsValidEMail(AsciiForValidation(trimmed), &reason))
            throw Exception(u"Ошибка в поле E: " + StringToWString(reason));
    } else {
        // Only non-empty values are length-checked, so a number can be cleared by writing blanks.
        // For example, INN "1234567890" (10 units) throws, while "123456789012" is stored.
        for (const NumberLength& number : kRegistrationNumbers)
            if (key == number.key && !trimmed.empty() && trimmed.size() != number.length)
                throw Exception(u"Ошибка в поле: " + key);
    }
    // The field is written only after every check has passed, so a throw leaves the previous value
    // in place.
    field->second = std::move(trimmed);
}

UnicodeString CERT_PARAM::GetValue(const UnicodeString& key) const {
    auto field = Fields.find(key);
    // An unknown key and a stored empty value both come back as an empty string and cannot be told
    // apart.
    return field == Fields.end() ? UnicodeString() : field->second;
}

int CERT_PARAM::DumpToDebug() const {
    int lines = 0;
    for (const auto& [key, value] : Fields) {
        // Empty values are skipped, so the returned count is the number of fields actually filled.
        if (value.empty()) continue;
        std::string line = WStringToString(key) + " - " + WStringToString(value);
        OutputDebugStringA(line.c_str());
        ++lines;
    }
    return lines;
}

bool IsValidEMail(const std::string& email, std::string* err) {
    // An empty address is accepted, which lets SetValue clear E with a blank value.
    if (email.empty()) return true;
    // The ".." test spans the whole text, so a double dot in either the local part or the domain
    // is refused.
    if (email.find("..") != std::string::npos) return Fail(err, "Not valid EMail-Address (..)");
    std::size_t at = email.find('@');
    // Only the first '@' splits the text; a second one lands in the domain and fails IsDomainChar.
    // Refusing '@' at either end keeps both parts non-empty, so front() and back() below always
    // have a character to read.
    if (at == std::string::npos || at == 0 || at == email.size() - 1) return Fail(err, "@ not in EMail-Address");
    std::string local = email.substr(0, at);
    std::string domain = email.substr(at + 1);
    // The reported index is zero-based within the domain: "a@b!c.ru" reports 1.
    for (std::size_t i = 0; i < domain.size(); ++i)
        if (!IsDomainChar(domain[i]))
            return Fail(err, Cp1251("Ошибка в доменном имени e-mail № ") + std::to_string(i));
    if (domain.size() < 3) return Fail(err, Cp1251("Доменное имя должно быть больше 2-х символов"));
    if (domain.front() == '.' || domain.back() == '.')
        return Fail(err, Cp1251("Доменное имя не может начинаться или заканчиваться точкой"));
    if (local.front() == '.' || local.back() == '.')
        return Fail(err, Cp1251("e-mail не может начинаться или заканчиваться точкой"));
    for (std::size_t i = 0; i < local.size(); ++i)
        if (!IsLocalChar(local[i])) return Fail(err, Cp1251("Ошибка в e-mail № ") + std::to_string(i));
    return true;
}
