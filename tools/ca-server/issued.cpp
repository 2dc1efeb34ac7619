// The CA's record of issued certificates: one folder per request number (our own numbers, never a name
// taken from a form), holding the request, the certificate and the form fields.
#include "issued.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <vector>

#include "ca.h"
#include "files.h"
#include "ossl.h"

namespace caemu {
namespace {

// One name=value line per entry, in the map's sorted order; escaping keeps '=' and line breaks out
// of both parts, so ParseFieldLines can split each line at its first '='.
std::string FieldLines(const std::map<std::string, std::string>& fields) {
    std::ostringstream text;
    for (const auto& [name, value] : fields) text << EscapeField(name) << '=' << EscapeField(value) << '\n';
    return text.str();
}

// Lines without '=' are skipped; a name that appears twice keeps its last value.
std::map<std::string, std::string> ParseFieldLines(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t eq = line.find('=');
        if (eq != std::string::npos) out[UnescapeField(line.substr(0, eq))] = UnescapeField(line.substr(eq + 1));
    }
    return out;
}

// Only names of one to nine digits count, so stol cannot overflow and ".lock" or any other entry
// is ignored; the numbers come back in ascending order, and a missing folder gives none.
std::vector<long> Numbers(const std::string& dir) {
    std::vector<long> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename().string();
        if (!name.empty() && name.size() < 10 && std::all_of(name.begin(), name.end(), ::isdigit))
            out.push_back(std::stol(name));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Only upper-case hex digits are accepted, the form EscapeBytes writes; "%3d" is kept as three
// literal characters.
int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string EscapeField(const std::string& value) {
    // Keeps printable ASCII except space, '%' and '='; e.g. "a b=%" becomes "a%20b%3D%25".
    return EscapeBytes(value, '%', [](unsigned char c) { return c > 0x20 && c < 0x7f && c != '%' && c != '='; });
}

std::string UnescapeField(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' without two hex digits after it is copied as is, so unescaping never fails.
        if (text[i] == '%' && i + 2 < text.size() && Hex(text[i + 1]) >= 0 && Hex(text[i + 2]) >= 0) {
            out += static_cast<char>(Hex(text[i + 1]) * 16 + Hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

long IssuedStore::Add(const std::map<std::string, std::string>& fields, const std::string& requestDer,
                      const std::string& certDer, std::string* err) {
    // The mutex orders this process's threads, the folder lock other emulators sharing dir_, so no
    // two writers pick the same next number.
    std::lock_guard g(lock_);
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    FolderLock folderLock(dir_);
    std::vector<long> used = Numbers(dir_);
    // One past the highest existing number, starting at 1; mkdir refuses a folder that already
    // exists.
    long number = used.empty() ? 1 : used.back() + 1;
    std::string folder = dir_ + "/" + std::to_string(number);
    if (::mkdir(folder.c_str(), 0700) != 0) {
        *err = "cannot make " + folder;
        return 0;
    }
    // The fields last: a record without them is incomplete and never found.
    bool ok = WriteFileAtomic(folder + "/request.der", requestDer, 0600) &&
              WriteFileAtomic(folder + "/cert.der", certDer, 0600) &&
              WriteFileAtomic(folder + "/fields", FieldLines(fields), 0600);
    if (!ok) {
        *err = "cannot write the record in " + folder;
        return 0;
    }
    return number;
}

std::optional<IssuedRecord> IssuedStore::Load(long number) const {
    std::string folder = dir_ + "/" + std::to_string(number);
    auto fields = ReadWholeFile(folder + "/fields");
    auto request = ReadWholeFile(folder + "/request.der");
    auto cert = ReadWholeFile(folder + "/cert.der");
    // A record missing any of its three files is not returned.
    if (!fields || !request || !cert) return std::nullopt;
    IssuedRecord r;
    r.number = number;
    r.requestDer = *request;
    r.certDer = *cert;
    r.fields = ParseFieldLines(*fields);
    return r;
}

std::optional<IssuedRecord> IssuedStore::FindLatest(const std::string& name, const std::string& value) const {
    std::vector<long> numbers = Numbers(dir_);
    // Walks from the highest number down, loading each record in full; records without the field
    // are passed over.
    for (auto it = numbers.rbegin(); it != numbers.rend(); ++it) {
        auto r = Load(*it);
        if (r && r->fields.count(name) && r->fields.at(name) == value) return r;
    }
    return std::nullopt;
}

bool IssuedStore::HoldsSerial(const std::string& serial, X509* issuer, long long* notAfter) const {
    for (long number : Numbers(dir_)) {
        auto cert = ReadWholeFile(dir_ + "/" + std::to_string(number) + "/cert.der");
        if (!cert) continue;
        const auto* p = reinterpret_cast<const unsigned char*>(cert->data());
        Cert parsed(d2i_X509(nullptr, &p, static_cast<long>(cert->size())));
        if (!parsed || SerialBytes(parsed.get()) != serial ||
            X509_NAME_cmp(X509_get_issuer_name(parsed.get()), X509_get_subject_name(issuer)) != 0 ||
            X509_verify(parsed.get(), X509_get0_pubkey(issuer)) != 1)
            continue;
        if (notAfter) *notAfter = NotAfterOf(parsed.get());
        return true;
    }
    return false;
}

std::map<std::string, std::string> IssuedStore::InstallState(long number) const {
    // No install file yet gives an empty state.
    auto text = ReadWholeFile(dir_ + "/" + std::to_string(number) + "/install");
    return text ? ParseFieldLines(*text) : std::map<std::string, std::string>();
}

bool IssuedStore::SetInstallState(long number, const std::map<std::string, std::string>& state, std::string* err) {
    std::string folder = dir_ + "/" + std::to_string(number);
    // A number without a folder is refused rather than created; the file is replaced whole.
    if (!std::filesystem::is_directory(folder) || !WriteFileAtomic(folder + "/install", FieldLines(state), 0600)) {
        *err = "cannot write the install state in " + folder;
        return false;
    }
    return true;
}

}  // namespace caemu
