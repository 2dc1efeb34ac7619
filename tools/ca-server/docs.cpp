// The CA's paper documents of an issued certificate, written as RTF forms with a table of the request's data.
#include "docs.h"

#include <minizip/zip.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <utility>

#include "ca.h"
#include "files.h"
#include "pages.h"

namespace caemu {
namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

// The subject's attributes the forms show, by OID.
struct SubjectField {
    const char* oid;
    const char* key;
};
// Only subject attributes whose dotted OID equals an entry here reach the forms, under that
// entry's key; any other attribute is ignored.
constexpr SubjectField kSubjectFields[] = {
    {"2.5.4.3", "CN"},     {"2.5.4.12", "T"},          {"2.5.4.10", "O"},       {"2.5.4.11", "OU"},
    {"2.5.4.7", "L"},      {"2.5.4.8", "S"},           {"1.2.840.113549.1.9.1", "E"},
    {"1.2.643.3.131.1.1", "INN"}, {"1.2.643.100.3", "SNILS"}, {"1.2.643.100.1", "OGRN"},
    {"1.2.840.113549.1.9.2", "UN"},
};

// What the forms fill in: the subject's attributes (UTF-8) and the form fields kept with the request
// (code page 1251 as the client sent them, made UTF-8 here); a subject attribute wins over a form field.
struct FormData {
    std::map<std::string, std::string> values;
    Cert cert;

    // A missing key reads as empty text, so absent data gives an empty cell instead of an error.
    std::string operator[](const std::string& key) const {
        auto it = values.find(key);
        return it == values.end() ? std::string() : it->second;
    }
};

FormData ReadRecord(const IssuedRecord& record) {
    FormData d;
    // Form fields go in first. The record's number then replaces any form field called "number",
    // and subject attributes read below replace form fields of the same key.
    for (const auto& [name, value] : record.fields) d.values[name] = FromCp1251(value);
    d.values["number"] = std::to_string(record.number);
    const auto* p = reinterpret_cast<const unsigned char*>(record.certDer.data());
    d.cert.reset(d2i_X509(nullptr, &p, static_cast<long>(record.certDer.size())));
    // When the certificate does not parse, only form fields and the number remain, and
    // CertificateForm shows empty cells for the certificate's data.
    if (!d.cert) return d;
    X509_NAME* name = X509_get_subject_name(d.cert.get());
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        char oid[80] = {0};
        // The final 1 asks for the numeric dotted form, never a short name, so the text compares
        // directly with the table's OIDs.
        OBJ_obj2txt(oid, sizeof oid, X509_NAME_ENTRY_get_object(entry), 1);
        for (const SubjectField& f : kSubjectFields) {
            if (std::string(oid) != f.oid) continue;
            unsigned char* utf8 = nullptr;
            int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
            // A value that cannot be converted to UTF-8 is skipped, which leaves any form field of
            // that key in place.
            if (n >= 0) d.values[f.key] = std::string(reinterpret_cast<char*>(utf8), n);
            OPENSSL_free(utf8);
        }
    }
    return d;
}

// Day.month.year hours:minutes:seconds, from the UTC fields the certificate holds. Empty for a
// null or unreadable time.
std::string TimeText(const ASN1_TIME* t) {
    std::tm tm{};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
    char buf[32];
    std::strftime(buf, sizeof buf, "%d.%m.%Y %H:%M:%S", &tm);
    return buf;
}

// The first common name in the issuer, as UTF-8; empty when there is none or it cannot be
// converted.
std::string IssuerCn(X509* cert) {
    X509_NAME* name = X509_get_issuer_name(cert);
    int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    unsigned char* utf8 = nullptr;
    int n = i < 0 ? -1 : ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
    std::string out = n >= 0 ? std::string(reinterpret_cast<char*>(utf8), n) : std::string();
    OPENSSL_free(utf8);
    return out;
}

// The public key's bytes in hex pairs, 16 to a line.
std::string PublicKeyLines(X509* cert) {
    const unsigned char* bits = nullptr;
    int n = 0;
    // The raw bits of the certificate's public key field, without the algorithm; empty when they
    // cannot be read.
    if (!X509_PUBKEY_get0_param(nullptr, &bits, &n, nullptr, X509_get_X509_PUBKEY(cert))) return {};
    std::string hex = ToHex(std::string(reinterpret_cast<const char*>(bits), n));
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        // Pairs are separated by spaces, and each 32 hex characters begin a new RTF line: the 17th
        // pair, at i = 32, starts line two.
        if (i) out += i % 32 == 0 ? "\\line " : " ";
        out += hex.substr(i, 2);
    }
    return out;
}

constexpr const char* kHeader =
    "{\\rtf1\\ansi\\ansicpg1251\\deff0\\deflang1049"
    "{\\fonttbl{\\f0\\froman\\fcharset204 Times New Roman;}{\\f1\\fswiss\\fcharset204 Arial;}}\n"
    "\\paperw11906\\paperh16838\\margl1134\\margr850\\margt1134\\margb1134\n";

// The text goes through RtfText, but format is raw RTF control words; the default is justified
// 12-point (fs counts half-points).
std::string Paragraph(const std::string& utf8, const char* format = "\\qj\\fs24") {
    return std::string("\\pard\\plain\\f0") + format + " " + RtfText(utf8) + "\\par\n";
}

// Centred, bold, 14-point.
std::string Title(const std::string& utf8) { return Paragraph(utf8, "\\qc\\b\\fs28"); }

// A two-column table with borders, label and value; a value already in RTF when raw is set.
std::string Table(const Rows& rows, bool rawValues = false) {
    static const char* const kBorders = "\\clbrdrt\\brdrs\\brdrw10\\clbrdrl\\brdrs\\brdrw10"
                                        "\\clbrdrb\\brdrs\\brdrw10\\clbrdrr\\brdrs\\brdrw10";
    std::string out;
    for (const auto& [label, value] : rows) {
        // Each row is its own RTF table row with two bordered cells: the label cell ends at 3900
        // twips, the value cell at 9900.
        out += std::string("\\trowd\\trgaph108\\trleft0") + kBorders + "\\cellx3900" + kBorders + "\\cellx9900\n";
        out += "\\pard\\plain\\intbl\\f0\\fs22\\b " + RtfText(label) + "\\b0\\cell ";
        // With rawValues the value goes in unescaped, so the caller must already pass RTF.
        out += (rawValues ? value : RtfText(value)) + "\\cell\\row\n";
    }
    // An empty plain paragraph after the last row ends the table.
    return out + "\\pard\\plain\\par\n";
}

std::string Signature(const FormData& d) {
    return Paragraph("Подпись владельца сертификата ____________________ / " + d["CN"] + " /") +
           Paragraph("Дата «____» ______________ 20___ г.");
}

std::string Document(const std::string& body, int pages) {
    std::string out = kHeader;
    // The body is repeated pages times, with a page break before each copy after the first, all
    // inside one header and one closing brace.
    for (int i = 0; i < pages; ++i) out += (i ? "\\page\n" : "") + body;
    return out + "}\n";
}

Rows OwnerRows(const FormData& d) {
    return {{"Фамилия, имя, отчество", d["CN"]},
            {"Должность", d["T"]},
            {"Организация", d["O"]},
            {"Подразделение", d["OU"]},
            {"Населённый пункт", d["L"]},
            {"Субъект РФ", d["S"]},
            {"Адрес электронной почты", d["E"]},
            {"ИНН", d["INN"]},
            {"СНИЛС", d["SNILS"]},
            {"Идентификатор пользователя в системе ТАРВО", d["UN"]}};
}

Rows PassportRows(const FormData& d) {
    return {{"Паспорт (серия и номер)", d["P_N"]}, {"Кем выдан", d["P_V"]}, {"Дата выдачи", d["P_V_D"]}};
}

std::string Application(const FormData& d) {
    Rows rows = OwnerRows(d);
    for (auto& row : PassportRows(d)) rows.push_back(row);
    // The request's own rows follow the owner and passport rows.
    rows.insert(rows.end(), {{"Серийный номер Token", d["TSN"]},
                             {"Номер регистрационной записи", d["N"]},
                             {"Номер запроса", d["number"]}});
    return Title("ЗАЯВЛЕНИЕ") + Title("на выпуск сертификата ключа проверки электронной подписи") +
           Paragraph("Прошу Удостоверяющий Центр АО \"КАВРА\" выпустить сертификат ключа проверки электронной "
                     "подписи на основании запроса, сформированного на ключевом носителе, со следующими "
                     "данными владельца:") +
           Table(rows) +
           Paragraph("С порядком применения электронной подписи и правилами хранения ключевого носителя "
                     "ознакомлен(а).") +
           Signature(d);
}

std::string PowerOfAttorney(const FormData& d) {
    return Title("ДОВЕРЕННОСТЬ") + Paragraph("г. " + d["L"], "\\qr\\fs24") +
           Paragraph("Я, " + d["CN"] + ", паспорт " + d["P_N"] + ", выдан " + d["P_V"] + " " + d["P_V_D"] +
                     ", уполномочиваю Удостоверяющий Центр АО \"КАВРА\" сформировать от моего имени и выпустить "
                     "сертификат ключа проверки электронной подписи для работы в системе ТАРВО.") +
           Table(OwnerRows(d)) + Paragraph("Доверенность выдана без права передоверия.") + Signature(d);
}

std::string CertificateForm(const FormData& d) {
    X509* c = d.cert.get();
    Rows rows = {{"Серийный номер сертификата", c ? ToHex(SerialBytes(c)) : ""},
                 {"Издатель сертификата", c ? IssuerCn(c) : ""},
                 {"Владелец сертификата", d["CN"]},
                 {"Должность", d["T"]},
                 {"Организация", d["O"]},
                 {"Действителен с", c ? TimeText(X509_get0_notBefore(c)) : ""},
                 {"Действителен по", c ? TimeText(X509_get0_notAfter(c)) : ""},
                 {"Серийный номер Token", d["TSN"]}};
    Rows key;
    // Every value except the public key is escaped here so the table can take all values raw; the
    // key lines already contain \line words, which RtfText would escape.
    for (auto& [label, value] : rows) key.emplace_back(label, RtfText(value));
    key.emplace_back("Открытый ключ", c ? PublicKeyLines(c) : "");
    return Title("СЕРТИФИКАТ") + Title("ключа проверки электронной подписи") + Table(key, true) +
           Paragraph("Сертификат выпущен Удостоверяющим Центром АО \"КАВРА\".") + Signature(d);
}

}  // namespace

std::string RtfText(const std::string& utf8) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    // Text is converted to code page 1251 first and then escaped byte by byte. Bytes from 0x80
    // become \'xx in lower-case hex, a newline becomes \line, and any other byte below 0x20 is
    // dropped.
    for (unsigned char c : ToCp1251(utf8)) {
        if (c == '\\' || c == '{' || c == '}') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x80) {
            out += "\\'";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else if (c == '\n') {
            out += "\\line ";
        } else if (c >= 0x20) {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::vector<PaperDocument> PaperDocuments(const IssuedRecord& record, int pages) {
    FormData d = ReadRecord(record);
    // A page count below 1 is taken as 1.
    if (pages < 1) pages = 1;
    // Names and order are fixed: application, power of attorney, certificate form.
    return {{"Zayavl.doc", Document(Application(d), pages)},
            {"Doverenost.doc", Document(PowerOfAttorney(d), pages)},
            {"Cert.doc", Document(CertificateForm(d), pages)}};
}

std::string ZipDocuments(const std::vector<PaperDocument>& docs, std::string* err) {
    std::vector<ZipEntry> entries;
    for (const PaperDocument& doc : docs) entries.push_back({doc.name, doc.rtf});
    std::string zip = ZipFiles(entries, err);
    // On failure the message from ZipFiles is replaced by this one.
    if (zip.empty()) *err = "docs.zip was not written";
    return zip;
}

std::string ZipFiles(const std::vector<ZipEntry>& entries, std::string* err) {
    // minizip writes to a path, so the archive is built in a fresh file from mkstemp and read
    // back. The descriptor is closed at once, and the file is removed whether or not writing
    // succeeded.
    std::string path = (std::filesystem::temp_directory_path() / "caemu-zip-XXXXXX").string();
    int fd = mkstemp(path.data());
    if (fd < 0) return *err = "no temporary file for a ZIP archive", std::string();
    ::close(fd);
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    bool ok = zip != nullptr;
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    zip_fileinfo info{};
    // Every entry gets the current local time; minizip takes the month from 0 and the year in
    // full, hence tm_mon as is and tm_year + 1900.
    info.tmz_date = {static_cast<uInt>(tm.tm_sec), static_cast<uInt>(tm.tm_min),  static_cast<uInt>(tm.tm_hour),
                     static_cast<uInt>(tm.tm_mday), static_cast<uInt>(tm.tm_mon), static_cast<uInt>(tm.tm_year + 1900)};
    for (const ZipEntry& entry : entries) {
        // Because ok is chained, the first failing entry skips all later ones. Each entry is
        // deflated at the default level or stored when asked, and an entry of 0xffffffff bytes or
        // more requests zip64.
        ok = ok &&
             zipOpenNewFileInZip64(zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                   entry.stored ? 0 : Z_DEFLATED, entry.stored ? 0 : Z_DEFAULT_COMPRESSION,
                                   entry.bytes.size() >= 0xffffffffu) == ZIP_OK &&
             zipWriteInFileInZip(zip, entry.bytes.data(), static_cast<unsigned>(entry.bytes.size())) == ZIP_OK &&
             zipCloseFileInZip(zip) == ZIP_OK;
    }
    // The archive is closed whenever it was opened, even after a failed entry; a failed close
    // fails the whole call.
    if (zip && zipClose(zip, nullptr) != ZIP_OK) ok = false;
    auto bytes = ok ? ReadWholeFile(path) : std::nullopt;
    std::remove(path.c_str());
    if (!bytes) return *err = "the ZIP archive was not written", std::string();
    return *bytes;
}

}  // namespace caemu
