// A token's metadata file: its fields, the PIN's salt and check block, and the retry counter.
#include "token/internal.h"

#include <map>

namespace platform::token {
namespace {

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

}  // namespace

std::string MetaPath(const std::string& serial) { return TokenDir(serial) + "/" + kMetaFile; }
std::string LockPath(const std::string& serial) { return TokenDir(serial) + "/.lock"; }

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
    s += "kdf=pbkdf2-hmac-sha256\n";
    s += "kdf_iterations=" + std::to_string(m.iterations) + "\n";
    s += "pin_salt=" + Hex(m.salt) + "\n";
    s += "pin_check=" + Hex(m.check) + "\n";
    return s;
}

bool ParseMeta(const std::string& text, const std::string& serial, Meta* m) {
    std::map<std::string, std::string> fields;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) return false;  // cut short
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) return false;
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
    if (!get("kdf", &kdf) || kdf != "pbkdf2-hmac-sha256") return false;
    if (!get("serial", &m->info.serial) || m->info.serial != serial) return false;
    if (!get("model", &m->info.model) || !FindModel(m->info.model)) return false;
    if (!get("reader", &m->info.reader) || m->info.reader.empty()) return false;
    if (!get("inserted", &v) || (v != "0" && v != "1")) return false;
    m->info.inserted = v == "1";
    if (!get("insertions", &v) || !ParseNumber(v, 0x7fffffff, &n)) return false;
    m->info.insertions = static_cast<DWORD>(n);
    if (!get("retries_max", &v) || !ParseNumber(v, 255, &n) || n == 0) return false;
    m->info.retriesMax = static_cast<DWORD>(n);
    if (!get("retries_left", &v) || !ParseNumber(v, m->info.retriesMax, &n)) return false;
    m->info.retriesLeft = static_cast<DWORD>(n);
    if (!get("container_limit", &v) || !ParseNumber(v, 100000, &n)) return false;
    m->info.containerLimit = static_cast<DWORD>(n);
    if (!get("kdf_iterations", &v) || !ParseNumber(v, kMaxIterations, &m->iterations) || m->iterations < 1)
        return false;
    if (!get("pin_salt", &v) || !Unhex(v, &m->salt) || m->salt.size() != kSaltSize) return false;
    if (!get("pin_check", &v) || !Unhex(v, &m->check) ||
        m->check.size() != kNonceSize + kTagSize + sizeof kCheckText - 1)
        return false;
    return true;
}

DWORD LoadMeta(const std::string& serial, Meta* m) {
    if (!ValidSerial(serial)) return ERROR_FILE_NOT_FOUND;
    std::string text;
    if (DWORD e = ReadWholeFile(MetaPath(serial), &text)) {
        if (e == ERROR_FILE_NOT_FOUND && Exists(TokenDir(serial))) return ERROR_FILE_CORRUPT;
        return e;
    }
    return ParseMeta(text, serial, m) ? 0 : ERROR_FILE_CORRUPT;
}

DWORD StoreMeta(const Meta& m) { return WriteFileAtomic(MetaPath(m.info.serial), FormatMeta(m)); }

// A new salt and check block for a PIN.
}  // namespace platform::token
