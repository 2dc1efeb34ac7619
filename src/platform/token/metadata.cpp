// A token's metadata file: its fields, the PIN's salt and check block, and the retry counter.
#include "token/internal.h"

#include <map>

namespace platform::token {
namespace {

// Only plain decimal digits, 1 to 10 of them, are accepted: no sign and no spaces. Leading zeros
// are allowed, so "0255" with max 255 gives 255. A value above max fails, and *out is left
// untouched.
bool ParseNumber(const std::string& text, long max, long* out) {
    if (text.empty() || text.size() > 10) return false;
    long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v > max) return false;
    *out = v;
    return true;
}

// The derivation's own fields; a token made before scrypt keeps its PBKDF2 until its PIN changes.
template <class Get>
bool ParseKdf(const std::string& kind, const Get& get, PinKdf* kdf) {
    std::string v;
    if (kind == "pbkdf2-hmac-sha256") {
        kdf->kind = PinKdf::Kind::Pbkdf2;
        // PBKDF2 needs 1 to 10,000,000 iterations (kMaxIterations).
        return get("kdf_iterations", &v) && ParseNumber(v, kMaxIterations, &kdf->iterations) && kdf->iterations >= 1;
    }
    long n = 0, r = 0, p = 0;
    // Any kind other than the two known names fails here. For scrypt, n is capped at 2^20, r at 32
    // and p at 16, and ScryptWithinBounds then checks all three together.
    if (kind != "scrypt" || !get("kdf_n", &v) || !ParseNumber(v, static_cast<long>(kMaxScryptN), &n)) return false;
    if (!get("kdf_r", &v) || !ParseNumber(v, 32, &r) || !get("kdf_p", &v) || !ParseNumber(v, 16, &p)) return false;
    if (!ScryptWithinBounds(static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(r), static_cast<std::uint64_t>(p)))
        return false;
    *kdf = PinKdf{PinKdf::Kind::Scrypt, 0, static_cast<std::uint64_t>(n), static_cast<std::uint32_t>(r),
                  static_cast<std::uint32_t>(p)};
    return true;
}

}  // namespace

std::string MetaPath(const std::string& serial) { return TokenDir(serial) + "/" + kMetaFile; }
std::string LockPath(const std::string& serial) { return TokenDir(serial) + "/.lock"; }

// Every line ends in '\n', as ParseMeta requires. The field order here does not matter, because
// ParseMeta looks fields up by key.
std::string FormatMeta(const Meta& m) {
    std::string s;
    s += "format=1\n";
    s += "serial=" + m.info.serial + "\n";
    s += "model=" + m.info.model + "\n";
    s += "reader=" + m.info.reader + "\n";
    s += std::string("inserted=") + (m.info.inserted ? "1" : "0") + "\n";
    s += "insertions=" + std::to_string(m.info.insertions) + "\n";
    s += "retries_left=" + std::to_string(m.info.retriesLeft) + "\n";
    s += "retries_max=" + std::to_string(m.info.retriesMax) + "\n";
    s += "container_limit=" + std::to_string(m.info.containerLimit) + "\n";
    if (m.kdf.kind == PinKdf::Kind::Pbkdf2) {
        s += "kdf=pbkdf2-hmac-sha256\n";
        s += "kdf_iterations=" + std::to_string(m.kdf.iterations) + "\n";
    } else {
        s += "kdf=scrypt\n";
        s += "kdf_n=" + std::to_string(m.kdf.n) + "\n";
        s += "kdf_r=" + std::to_string(m.kdf.r) + "\n";
        s += "kdf_p=" + std::to_string(m.kdf.p) + "\n";
    }
    s += "pin_salt=" + Hex(m.salt) + "\n";
    s += "pin_check=" + Hex(m.check) + "\n";
    return s;
}

bool ParseMeta(const std::string& text, const std::string& serial, Meta* m) {
    std::map<std::string, std::string> fields;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        // A last line without its newline makes the whole file invalid, so a file cut short is
        // never taken for a whole one.
        if (end == std::string::npos) return false;  // cut short
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) return false;
        // The key ends at the first '=', so a value may itself contain '='. For a repeated key the
        // last line wins; unknown keys are kept but never read.
        fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    auto get = [&](const char* k, std::string* v) {
        auto it = fields.find(k);
        if (it == fields.end()) return false;
        *v = it->second;
        return true;
    };
    std::string format, kdf, v;
    long n = 0;
    if (!get("format", &format) || format != "1") return false;
    if (!get("kdf", &kdf) || !ParseKdf(kdf, get, &m->kdf)) return false;
    // The serial stored in the file must match the folder it was found in.
    if (!get("serial", &m->info.serial) || m->info.serial != serial) return false;
    if (!get("model", &m->info.model) || !FindModel(m->info.model)) return false;
    if (!get("reader", &m->info.reader) || m->info.reader.empty()) return false;
    if (!get("inserted", &v) || (v != "0" && v != "1")) return false;
    m->info.inserted = v == "1";
    if (!get("insertions", &v) || !ParseNumber(v, 0x7fffffff, &n)) return false;
    m->info.insertions = static_cast<DWORD>(n);
    if (!get("retries_max", &v) || !ParseNumber(v, 255, &n) || n == 0) return false;
    m->info.retriesMax = static_cast<DWORD>(n);
    // retries_max is parsed first because it is the upper bound here: retries_left ranges from 0
    // to retries_max.
    if (!get("retries_left", &v) || !ParseNumber(v, m->info.retriesMax, &n)) return false;
    m->info.retriesLeft = static_cast<DWORD>(n);
    if (!get("container_limit", &v) || !ParseNumber(v, 100000, &n)) return false;
    m->info.containerLimit = static_cast<DWORD>(n);
    if (!get("pin_salt", &v) || !Unhex(v, &m->salt) || m->salt.size() != kSaltSize) return false;
    // The check block is a 12-byte nonce, a 16-byte tag and the 21-char check text: 49 bytes in
    // all.
    if (!get("pin_check", &v) || !Unhex(v, &m->check) ||
        m->check.size() != kNonceSize + kTagSize + sizeof kCheckText - 1)
        return false;
    // When parsing fails, *m may already be partly filled, so callers look at the return value,
    // not at *m.
    return true;
}

DWORD LoadMeta(const std::string& serial, Meta* m) {
    if (!ValidSerial(serial)) return ERROR_FILE_NOT_FOUND;
    std::string text;
    if (DWORD e = ReadWholeFile(MetaPath(serial), &text)) {
        // A folder without a readable metadata file is damaged rather than missing, so ListTokens
        // reports it and DeleteToken can still remove it.
        if (e == ERROR_FILE_NOT_FOUND && Exists(TokenDir(serial))) return ERROR_FILE_CORRUPT;
        return e;
    }
    return ParseMeta(text, serial, m) ? 0 : ERROR_FILE_CORRUPT;
}

DWORD StoreMeta(const Meta& m, posix::Durability durability) {
    // The path comes from m.info.serial, so m has to be the metadata loaded for that same token.
    return WriteFileAtomic(MetaPath(m.info.serial), FormatMeta(m), durability);
}

// A new salt and check block for a PIN.
}  // namespace platform::token
