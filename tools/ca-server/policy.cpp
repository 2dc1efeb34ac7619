// The CA's checks of a certificate request: key algorithm, self-signature, subject fields and string types.
#include "policy.h"

#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include <algorithm>
#include <set>

namespace caemu {
namespace {

// Kind picks the branch of CheckValue: Numeric needs a NumericString of exactly digits characters,
// Country the PrintableString "RU", Email an IA5String address, and Text any of BMPString,
// UTF8String or PrintableString with non-empty content.
enum class Kind { Numeric, Country, Email, Text };

// One accepted subject attribute. FindField matches it by oid; CheckSubject uses name to spot
// repeats and to demand CN and C.
struct Field {
    const char* oid;
    const char* name;
    Kind kind;
    int digits;  // exact length of a registration number
};

// The subject attributes the CA accepts, with the string types the enrolment client gives them.
constexpr Field kFields[] = {
    {"1.2.643.100.3", "SNILS", Kind::Numeric, 11},    {"1.2.643.100.1", "OGRN", Kind::Numeric, 13},
    {"1.2.643.100.5", "OGRNIP", Kind::Numeric, 15},   {"1.2.643.3.131.1.1", "INN", Kind::Numeric, 12},
    {"1.3.6.1.4.1.311.20.2.3", "UPN", Kind::Text, 0}, {"1.2.840.113549.1.9.1", "E", Kind::Email, 0},
    {"2.5.4.6", "C", Kind::Country, 0},               {"2.5.4.8", "S", Kind::Text, 0},
    {"2.5.4.7", "L", Kind::Text, 0},                  {"2.5.4.10", "O", Kind::Text, 0},
    {"2.5.4.11", "OU", Kind::Text, 0},                {"2.5.4.3", "CN", Kind::Text, 0},
    {"1.2.840.113549.1.9.2", "UN", Kind::Text, 0},    {"2.5.4.9", "STREET", Kind::Text, 0},
    {"2.5.4.12", "T", Kind::Text, 0},                 {"2.5.4.42", "G", Kind::Text, 0},
    {"2.5.4.4", "SN", Kind::Text, 0},
};

// Every refusal CheckSubject returns starts with this prefix; the attribute-level text from
// CheckValue is appended after it.
const std::string kNameError = "Ошибка в имени владельца сертификата: ";

// The last argument of 1 forces the dotted numeric form, so lookups compare against the oid
// strings of kFields and never against OpenSSL's short names.
std::string OidText(const ASN1_OBJECT* obj) {
    char buf[128] = {0};
    OBJ_obj2txt(buf, sizeof buf, obj, 1);
    return buf;
}

// Linear scan over the table. Null means the attribute is not accepted, and CheckSubject refuses
// it by its OID.
const Field* FindField(const std::string& oid) {
    for (const Field& f : kFields)
        if (oid == f.oid) return &f;
    return nullptr;
}

// These are the raw content bytes, so a BMPString yields UTF-16 bytes. Only the Numeric, Country
// and Email checks compare them directly.
std::string Bytes(const ASN1_STRING* s) {
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
}

// The first '@' must have at least one character before and after it, and every character must be
// printable ASCII other than space: "a@b" passes, while "a@" and "@b" fail.
bool IsEmail(const std::string& v) {
    std::size_t at = v.find('@');
    return at != std::string::npos && at > 0 && at + 1 < v.size() &&
           std::all_of(v.begin(), v.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// Refusal text for one attribute value, empty when it fits its field.
std::string CheckValue(const Field& f, const ASN1_STRING* value) {
    // Numeric fields are checked on type, exact length and digits together. An 11-digit SNILS
    // passes as NumericString, but the same digits as PrintableString are refused.
    std::string v = Bytes(value);
    int type = ASN1_STRING_type(value);
    std::string name = f.name;
    switch (f.kind) {
        case Kind::Numeric:
            if (type != V_ASN1_NUMERICSTRING || static_cast<int>(v.size()) != f.digits ||
                !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return "поле " + name + " должно содержать ровно " + std::to_string(f.digits) +
                       " цифр (NumericString).";
            return {};
        case Kind::Country:
            if (type != V_ASN1_PRINTABLESTRING || v != "RU") return "поле C должно быть \"RU\" (PrintableString).";
            return {};
        case Kind::Email:
            if (type != V_ASN1_IA5STRING || !IsEmail(v)) return "поле E должно быть адресом e-mail (IA5String).";
            return {};
        // Text values fall out of the switch into the shared check below.
        case Kind::Text: break;
    }
    // Any other string type skips the conversion and gets n = -1, so it is refused as an invalid
    // string type. The same refusal follows when the conversion itself fails.
    bool typeOk = type == V_ASN1_BMPSTRING || type == V_ASN1_UTF8STRING || type == V_ASN1_PRINTABLESTRING;
    unsigned char* utf8 = nullptr;
    int n = typeOk ? ASN1_STRING_to_UTF8(&utf8, value) : -1;
    // Only the converted length matters, so the UTF-8 buffer is freed at once; OPENSSL_free
    // accepts the null pointer left when no conversion ran.
    OPENSSL_free(utf8);
    if (n < 0) return "поле " + name + " имеет недопустимый тип строки.";
    // A value that converts to zero UTF-8 bytes is refused as empty.
    if (n == 0) return "поле " + name + " пусто.";
    return {};
}

// Entries are checked in order, and the first problem found is the one returned.
std::string CheckSubject(const X509_NAME* subject) {
    std::set<std::string> seen;
    // All entries of one multi-valued RDN share a set index, so two consecutive entries with equal
    // indexes mean a compound RDN. Starting at -1 lets the first entry, whose index is 0, pass.
    int lastSet = -1;
    for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(subject, i);
        if (X509_NAME_ENTRY_set(e) == lastSet) return kNameError + "составные RDN не допускаются.";
        lastSet = X509_NAME_ENTRY_set(e);
        std::string oid = OidText(X509_NAME_ENTRY_get_object(e));
        const Field* f = FindField(oid);
        if (!f) return kNameError + "недопустимое поле " + oid + ".";
        // Repeats are keyed by field name, so a field is refused the second time it appears even
        // when the two entries are not adjacent.
        if (!seen.insert(f->name).second) return kNameError + "поле " + f->name + " повторяется.";
        std::string bad = CheckValue(*f, X509_NAME_ENTRY_get_data(e));
        if (!bad.empty()) return kNameError + bad;
    }
    // CN is checked before C, so a subject lacking both reports the missing CN.
    if (!seen.count("CN")) return kNameError + "не задано поле CN.";
    if (!seen.count("C")) return kNameError + "не задано поле C.";
    return {};
}

// GOST R 34.10-2001 and both 2012 key sizes are matched by base id; RSA, EC or any other algorithm
// makes RefusalOf refuse the request.
bool IsGostKey(const EVP_PKEY* key) {
    int id = EVP_PKEY_get_base_id(key);
    return id == NID_id_GostR3410_2001 || id == NID_id_GostR3410_2012_256 || id == NID_id_GostR3410_2012_512;
}

}  // namespace

// The checks run in a fixed order: version 0 (PKCS#10 v1), key algorithm, self-signature, then
// subject. The first failure is the refusal. get0 does not hand over the key, so it is not freed
// here.
std::string RefusalOf(X509_REQ* req) {
    if (X509_REQ_get_version(req) != 0) return "Ошибка: неверная версия запроса на сертификат.";
    EVP_PKEY* key = X509_REQ_get0_pubkey(req);
    std::string refusal;
    if (!key || !IsGostKey(key))
        refusal = "Ошибка: алгоритм открытого ключа запроса не поддерживается Удостоверяющим Центром.";
    else if (X509_REQ_verify(req, key) != 1)
        refusal = "Ошибка: подпись запроса на сертификат неверна.";
    else
        refusal = CheckSubject(X509_REQ_get_subject_name(req));
    // Failed verifications and conversions can leave entries on OpenSSL's per-thread error queue.
    // Clearing it stops them from surfacing in later, unrelated calls on this thread.
    ERR_clear_error();
    return refusal;
}

}  // namespace caemu
