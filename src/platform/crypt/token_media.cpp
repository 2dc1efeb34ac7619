// Token media on the system root: metadata, PIN check and retry counter, containers with encrypted keys.
#include "crypt/token_media.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "kernel/internal.h"
#include "platform/kernel.h"

namespace platform::token {
namespace {

// Length of the PBKDF2 salt. SetPinMaterial draws a new one for every PIN, and ParseMeta rejects
// any other length.
constexpr std::size_t kSaltSize = 16;
// GCM nonce length. Seal draws a fresh nonce for each call and stores it first in its output.
constexpr std::size_t kNonceSize = 12;
// GCM tag length. The tag is stored right after the nonce.
constexpr std::size_t kTagSize = 16;
// AES-256 key length, which is also the PBKDF2 output size.
constexpr std::size_t kKeySize = 32;
// Once a file's contents pass this size, ReadWholeFile stops with ERROR_FILE_CORRUPT.
constexpr std::size_t kMaxFileSize = 1 << 20;
// Limit on a container name's raw bytes. On disk the name is hex-encoded, so its folder name is up
// to twice as long.
constexpr std::size_t kMaxContainerName = 120;
// Upper bound on the PBKDF2 iteration count. It applies both when the count comes from settings
// and when it is read back from metadata.
constexpr long kMaxIterations = 10'000'000;
// The plaintext sealed as the PIN check block. Its length without the terminator, 21, fixes the
// expected size of pin_check.
constexpr const char kCheckText[] = "token pin check block";
// Only the first kKeyMagicSize bytes are written and compared; the terminator is not part of the
// blob.
constexpr const char kKeyMagic[] = "ULKOKEY1";
constexpr std::size_t kKeyMagicSize = 8;

const char* const kMetaFile = "token.meta";

using Bytes = std::vector<unsigned char>;

// ---- files ----

DWORD ReadWholeFile(const std::string& path, std::string* out) {
    // ENOENT maps to ERROR_FILE_NOT_FOUND, so callers can tell a missing file from other failures.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : detail::ErrnoToWin32(errno);
    std::string data;
    char buffer[8192];
    DWORD result = 0;
    for (;;) {
        // Reads until end of file and retries after EINTR.
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            result = detail::ErrnoToWin32(errno);
            break;
        }
        if (n == 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
        // The check runs after each append, so reading stops at most one buffer past the limit.
        if (data.size() > kMaxFileSize) {
            result = ERROR_FILE_CORRUPT;
            break;
        }
    }
    close(fd);
    // On any failure out keeps its previous contents.
    if (result == 0) *out = std::move(data);
    return result;
}

// Writes to a temporary name beside the file and renames it over, so a reader sees the old or the new
// contents, never a half.
DWORD WriteFileAtomic(const std::string& path, const void* data, std::size_t size) {
    // The pid suffix keeps two processes writing the same file from sharing one temporary.
    std::string temp = path + ".tmp" + std::to_string(getpid());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return detail::ErrnoToWin32(errno);
    const char* p = static_cast<const char*>(data);
    std::size_t left = size;
    // Loops because write may take fewer bytes than asked.
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            DWORD e = detail::ErrnoToWin32(errno);
            close(fd);
            unlink(temp.c_str());
            return e;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // rename replaces the target in one step. If close or rename fails, the temporary is removed
    // and the target keeps its old contents.
    if (close(fd) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
        DWORD e = detail::ErrnoToWin32(errno);
        unlink(temp.c_str());
        return e;
    }
    return 0;
}

DWORD WriteFileAtomic(const std::string& path, const std::string& data) {
    return WriteFileAtomic(path, data.data(), data.size());
}

// lstat is used, so a dangling symbolic link still counts as present.
bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Depth-first delete. lstat keeps it from following a link into another directory. Every failure
// is ignored.
void RemoveTree(const std::string& path) {
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            std::string child = path + "/" + name;
            struct stat st;
            if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                RemoveTree(child);
            else
                unlink(child.c_str());
        }
        closedir(d);
    }
    rmdir(path.c_str());
}

// Names starting with a dot are left out, which hides ".lock" and the temporaries. The rest are
// sorted. A missing directory gives an empty list.
std::vector<std::string> DirEntries(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// An flock on a token's (or the token folder's) lock file, released when it goes.
class FileLock {
public:
    // The lock file is created when absent. After a failed open or flock, error() is nonzero and
    // no lock is held. flock is retried after EINTR.
    FileLock(const std::string& path, bool exclusive) {
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            error_ = errno == ENOENT ? ERROR_FILE_NOT_FOUND : detail::ErrnoToWin32(errno);
            return;
        }
        while (flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
            if (errno != EINTR) {
                error_ = detail::ErrnoToWin32(errno);
                return;
            }
        }
    }
    // Closing the descriptor releases the flock.
    ~FileLock() {
        if (fd_ >= 0) close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    DWORD error() const { return error_; }

private:
    int fd_ = -1;
    DWORD error_ = 0;
};

// ---- text forms ----

std::string Hex(const unsigned char* p, std::size_t n) {
    // Lower-case hex, two digits per byte.
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}
std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }
std::string Hex(std::string_view s) { return Hex(reinterpret_cast<const unsigned char*>(s.data()), s.size()); }

// The inverse of Hex. It accepts only even lengths and lower-case digits, so "0a" gives 0x0a while
// "0A" fails.
bool Unhex(std::string_view text, Bytes* out) {
    if (text.size() % 2) return false;
    out->clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int v = 0;
        for (int k = 0; k < 2; ++k) {
            char c = text[i + k];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (d < 0) return false;
            v = v * 16 + d;
        }
        out->push_back(static_cast<unsigned char>(v));
    }
    return true;
}

bool ParseNumber(const std::string& text, long max, long* out) {
    // Accepts only digits, at most ten of them, with no sign and no empty text. The value must
    // then not pass max.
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

// ---- cryptography ----

DWORD RandomBytes(std::size_t n, Bytes* out) {
    // Returns NTE_FAIL when the generator cannot supply the bytes.
    out->resize(n);
    return RAND_bytes(out->data(), static_cast<int>(n)) == 1 ? 0 : NTE_FAIL;
}

// The buffer is sized to 32 bytes before the call, so a failure leaves zeros rather than an
// unsized key.
DWORD DeriveKey(std::string_view pin, const Bytes& salt, long iterations, SecretBytes* key) {
    key->bytes.assign(kKeySize, 0);
    if (PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()), salt.data(), static_cast<int>(salt.size()),
                          static_cast<int>(iterations), EVP_sha256(), static_cast<int>(kKeySize),
                          key->bytes.data()) != 1)
        return NTE_FAIL;
    return 0;
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// AES-256-GCM: nonce | tag | ciphertext.
DWORD Seal(const SecretBytes& key, std::string_view aad, const unsigned char* plain, std::size_t size,
           Bytes* out) {
    Bytes nonce;
    if (DWORD e = RandomBytes(kNonceSize, &nonce)) return e;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    // The output is nonce, tag, ciphertext. GCM ciphertext has the plaintext's length, so the
    // 21-byte check text seals to 12 + 16 + 21 = 49 bytes.
    out->assign(kNonceSize + kTagSize + size, 0);
    std::copy(nonce.begin(), nonce.end(), out->begin());
    unsigned char* cipher = out->data() + kNonceSize + kTagSize;
    int len = 0, tail = 0;
    // The AAD is fed with a null output buffer, so the tag covers it without encrypting it. The
    // check block is bound to the serial, and each key is bound to its serial, name and kind.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                          static_cast<int>(aad.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), cipher, &len, plain, static_cast<int>(size)) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), cipher + len, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out->data() + kNonceSize) != 1)
        return NTE_FAIL;
    return 0;
}

// false when the tag does not match: a wrong key or altered bytes.
bool Open(const SecretBytes& key, std::string_view aad, const unsigned char* sealed, std::size_t size,
          SecretBytes* plain) {
    // Input too short to hold a nonce and a tag is treated like a failed tag.
    if (size < kNonceSize + kTagSize) return false;
    const unsigned char* nonce = sealed;
    unsigned char tag[kTagSize];
    std::memcpy(tag, sealed + kNonceSize, kTagSize);
    const unsigned char* cipher = sealed + kNonceSize + kTagSize;
    std::size_t cipherSize = size - kNonceSize - kTagSize;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    // The buffer is one byte longer than the ciphertext and is trimmed to the exact length on
    // success.
    plain->bytes.assign(cipherSize + 1, 0);
    int len = 0, tail = 0;
    // The expected tag is set before the final step, which is where GCM rejects a wrong key or
    // altered bytes.
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                static_cast<int>(aad.size())) == 1 &&
              EVP_DecryptUpdate(ctx.get(), plain->bytes.data(), &len, cipher, static_cast<int>(cipherSize)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), plain->bytes.data() + len, &tail) == 1;
    // Any partial plaintext is wiped before returning false.
    if (!ok) {
        plain->Wipe();
        return false;
    }
    plain->bytes.resize(cipherSize);
    return true;
}

// ---- metadata ----

struct Meta {
    TokenInfo info;
    // PBKDF2 iteration count for the current PIN, stored with its salt.
    long iterations = 0;
    Bytes salt;
    Bytes check;  // the check text sealed under the PIN key
};

std::string MetaPath(const std::string& serial) { return TokenDir(serial) + "/" + kMetaFile; }
// One lock file per token, shared by every session on it. MakeToken creates it with the token.
std::string LockPath(const std::string& serial) { return TokenDir(serial) + "/.lock"; }

// One key=value line each, every line ending in a newline as ParseMeta requires.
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

// Every field must be there and well formed: a token with a half-read counter must not take PINs.
bool ParseMeta(const std::string& text, const std::string& serial, Meta* m) {
    // A key seen twice keeps its last value.
    std::map<std::string, std::string> fields;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        // A final line without a newline makes the whole file corrupt.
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
    // The serial inside the file must match the folder it was read from.
    if (!get("serial", &m->info.serial) || m->info.serial != serial) return false;
    if (!get("model", &m->info.model) || !FindModel(m->info.model)) return false;
    if (!get("reader", &m->info.reader) || m->info.reader.empty()) return false;
    if (!get("inserted", &v) || (v != "0" && v != "1")) return false;
    m->info.inserted = v == "1";
    if (!get("insertions", &v) || !ParseNumber(v, 0x7fffffff, &n)) return false;
    m->info.insertions = static_cast<DWORD>(n);
    // retries_max must be 1 to 255, and retries_left is then bounded by it. With a max of 15, a
    // left value of 16 is rejected.
    if (!get("retries_max", &v) || !ParseNumber(v, 255, &n) || n == 0) return false;
    m->info.retriesMax = static_cast<DWORD>(n);
    if (!get("retries_left", &v) || !ParseNumber(v, m->info.retriesMax, &n)) return false;
    m->info.retriesLeft = static_cast<DWORD>(n);
    if (!get("container_limit", &v) || !ParseNumber(v, 100000, &n)) return false;
    m->info.containerLimit = static_cast<DWORD>(n);
    // The iteration count must lie between 1 and kMaxIterations.
    if (!get("kdf_iterations", &v) || !ParseNumber(v, kMaxIterations, &m->iterations) || m->iterations < 1)
        return false;
    if (!get("pin_salt", &v) || !Unhex(v, &m->salt) || m->salt.size() != kSaltSize) return false;
    // The check block must be exactly 12 + 16 + 21 = 49 bytes.
    if (!get("pin_check", &v) || !Unhex(v, &m->check) ||
        m->check.size() != kNonceSize + kTagSize + sizeof kCheckText - 1)
        return false;
    return true;
}

DWORD LoadMeta(const std::string& serial, Meta* m) {
    // An invalid serial is reported as not found and never used in a path.
    if (!ValidSerial(serial)) return ERROR_FILE_NOT_FOUND;
    std::string text;
    if (DWORD e = ReadWholeFile(MetaPath(serial), &text)) {
        // When the folder exists but its metadata does not, the token counts as damaged, not as
        // missing.
        if (e == ERROR_FILE_NOT_FOUND && Exists(TokenDir(serial))) return ERROR_FILE_CORRUPT;
        return e;
    }
    return ParseMeta(text, serial, m) ? 0 : ERROR_FILE_CORRUPT;
}

DWORD StoreMeta(const Meta& m) { return WriteFileAtomic(MetaPath(m.info.serial), FormatMeta(m)); }

// A new salt and check block for a PIN.
DWORD SetPinMaterial(std::string_view pin, Meta* m, SecretBytes* key) {
    // The count comes from a setting, 200000 by default, clamped to 1 to kMaxIterations. The fresh
    // salt means keys sealed under an earlier PIN no longer match.
    m->iterations = std::clamp(SettingInt("token.kdf_iterations", 200000), 1L, kMaxIterations);
    if (DWORD e = RandomBytes(kSaltSize, &m->salt)) return e;
    if (DWORD e = DeriveKey(pin, m->salt, m->iterations, key)) return e;
    return Seal(*key, m->info.serial, reinterpret_cast<const unsigned char*>(kCheckText), sizeof kCheckText - 1,
                &m->check);
}

// The PIN against the check block, with the counter kept; the caller holds the exclusive lock.
DWORD CheckPinLocked(Meta* m, std::string_view pin, SecretBytes* key) {
    // A missing card is reported before a blocked counter.
    if (!m->info.inserted) return static_cast<DWORD>(SCARD_E_NO_SMARTCARD);
    // A blocked token is refused before any key is derived, so the counter cannot drop below zero.
    if (m->info.retriesLeft == 0) return static_cast<DWORD>(SCARD_W_CHV_BLOCKED);
    if (DWORD e = DeriveKey(pin, m->salt, m->iterations, key)) return e;
    SecretBytes plain;
    bool right = Open(*key, m->info.serial, m->check.data(), m->check.size(), &plain) &&
                 plain.bytes.size() == sizeof kCheckText - 1 &&
                 std::memcmp(plain.bytes.data(), kCheckText, plain.bytes.size()) == 0;
    if (right) {
        // On a right PIN the metadata is rewritten only when the counter needs resetting to the
        // maximum.
        if (m->info.retriesLeft == m->info.retriesMax) return 0;
        m->info.retriesLeft = m->info.retriesMax;
        return StoreMeta(*m);
    }
    // On a wrong PIN the key is wiped and the counter lowered and saved before returning. Going
    // from 1 left to 0 gives SCARD_W_CHV_BLOCKED, not SCARD_W_WRONG_CHV. A failed save returns the
    // storage error.
    key->Wipe();
    m->info.retriesLeft -= 1;
    if (DWORD e = StoreMeta(*m)) return e;
    return static_cast<DWORD>(m->info.retriesLeft == 0 ? SCARD_W_CHV_BLOCKED : SCARD_W_WRONG_CHV);
}

// ---- containers ----

const char* KindName(DWORD keyKind) {
    // Kinds 1 and 2 name the key files' stems. Any other kind gives nullptr, which the public
    // calls turn into NTE_BAD_KEY.
    switch (keyKind) {
        case 1: return "exchange";
        case 2: return "signature";
        default: return nullptr;
    }
}

// The name is hex-encoded into the folder name, so "a/b" becomes "612f62" and no name can reach
// outside the containers folder.
std::string ContainerDir(const std::string& serial, const std::string& name) {
    return TokenDir(serial) + "/containers/" + Hex(name);
}

// A valid name is non-empty, at most 120 bytes, and has no backslash or NUL.
bool ValidContainerName(const std::string& name) {
    return !name.empty() && name.size() <= kMaxContainerName && name.find('\\') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// NUL separators keep the fields apart, so name "ab" with kind 1 and name "a" with kind "b1" give
// different AAD.
std::string KeyAad(const std::string& serial, const std::string& name, DWORD keyKind) {
    return serial + '\0' + name + '\0' + std::to_string(keyKind);
}

// magic | salt | nonce | tag | ciphertext
DWORD SealKey(const PinKey& pin, const std::string& name, DWORD keyKind, const SecretBytes& der, Bytes* out) {
    // The blob is magic (8), salt (16), nonce (12), tag (16), then the ciphertext. The salt
    // records which PIN the key was sealed under.
    Bytes sealed;
    if (DWORD e = Seal(pin.key, KeyAad(pin.serial, name, keyKind), der.bytes.data(), der.bytes.size(), &sealed))
        return e;
    out->assign(kKeyMagic, kKeyMagic + kKeyMagicSize);
    out->insert(out->end(), pin.salt.begin(), pin.salt.end());
    out->insert(out->end(), sealed.begin(), sealed.end());
    return 0;
}

// ERROR_FILE_CORRUPT for a file that is not a key blob; SCARD_W_WRONG_CHV when it was sealed under
// another PIN (a change that another process is making).
DWORD OpenKey(const PinKey& pin, const std::string& name, DWORD keyKind, const std::string& blob,
              SecretBytes* der) {
    // Anything shorter than 8 + 16 + 12 + 16 = 52 bytes, or with other magic, is not a key blob.
    if (blob.size() < kKeyMagicSize + kSaltSize + kNonceSize + kTagSize ||
        blob.compare(0, kKeyMagicSize, kKeyMagic) != 0)
        return ERROR_FILE_CORRUPT;
    const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
    // A salt other than the caller's means another PIN, reported before any decryption.
    if (!std::equal(pin.salt.begin(), pin.salt.end(), p + kKeyMagicSize))
        return static_cast<DWORD>(SCARD_W_WRONG_CHV);
    std::size_t head = kKeyMagicSize + kSaltSize;
    if (!Open(pin.key, KeyAad(pin.serial, name, keyKind), p + head, blob.size() - head, der))
        return ERROR_FILE_CORRUPT;
    return 0;
}

// Looks only at the magic and the salt; it does not decrypt.
bool BlobSealedWith(const std::string& blob, const Bytes& salt) {
    return blob.size() >= kKeyMagicSize + kSaltSize && blob.compare(0, kKeyMagicSize, kKeyMagic) == 0 &&
           std::equal(salt.begin(), salt.end(), reinterpret_cast<const unsigned char*>(blob.data()) + kKeyMagicSize);
}

// The key file to read: a PIN change renames "<keyKind>.key.next" over "<keyKind>.key" after it committed the
// new PIN; a reader that comes between the two takes the one sealed under the current PIN.
DWORD ReadKeyBlob(const std::string& dir, const char* keyKind, const Bytes& salt, std::string* blob) {
    // The plain key file wins when it carries the current salt, and otherwise the ".next" file is
    // tried. When neither fits, the first read's error is returned, or ERROR_FILE_CORRUPT when
    // that read succeeded.
    std::string path = dir + "/" + keyKind + ".key";
    DWORD e = ReadWholeFile(path, blob);
    if (e == 0 && BlobSealedWith(*blob, salt)) return 0;
    std::string next;
    if (ReadWholeFile(path + ".next", &next) == 0 && BlobSealedWith(next, salt)) {
        *blob = std::move(next);
        return 0;
    }
    return e != 0 ? e : ERROR_FILE_CORRUPT;
}

// Opens a token for a container operation: the lock, the metadata, the card present.
struct Session {
    // The lock is held as long as the Session lives and is taken before the metadata is read, so
    // the metadata stays current for the whole operation.
    std::unique_ptr<FileLock> lock;
    Meta meta;
};

DWORD OpenSession(const std::string& serial, bool exclusive, Session* s) {
    // A missing token folder is reported before any lock file is opened in it.
    if (!ValidSerial(serial) || !Exists(TokenDir(serial))) return ERROR_FILE_NOT_FOUND;
    s->lock = std::make_unique<FileLock>(LockPath(serial), exclusive);
    if (DWORD e = s->lock->error()) return e;
    return LoadMeta(serial, &s->meta);
}

// Like OpenSession, but a token whose card is not inserted gives SCARD_E_NO_SMARTCARD.
DWORD OpenCardSession(const std::string& serial, bool exclusive, Session* s) {
    if (DWORD e = OpenSession(serial, exclusive, s)) return e;
    return s->meta.info.inserted ? 0 : static_cast<DWORD>(SCARD_E_NO_SMARTCARD);
}

// An invalid name and a name without a folder both give NTE_BAD_KEYSET.
DWORD ContainerDirOf(const std::string& serial, const std::string& name, std::string* dir) {
    if (!ValidContainerName(name)) return static_cast<DWORD>(NTE_BAD_KEYSET);
    *dir = ContainerDir(serial, name);
    return Exists(*dir) ? 0 : static_cast<DWORD>(NTE_BAD_KEYSET);
}

// The pin key must be for this token and for its current PIN.
DWORD CheckPinKey(const PinKey& pin, const Meta& meta) {
    // The salt identifies the PIN in force, so a key from before a PIN change is refused. Only the
    // length and salt are compared here, not the key bytes.
    if (pin.key.bytes.size() != kKeySize || pin.salt != meta.salt) return static_cast<DWORD>(SCARD_W_WRONG_CHV);
    return 0;
}

}  // namespace

// Destruction always wipes the bytes.
SecretBytes::~SecretBytes() { Wipe(); }

void SecretBytes::Wipe() {
    // OPENSSL_cleanse zeroes the bytes in a way the compiler does not drop.
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

// The table is built once on first use. FindModel matches either the id or the display name,
// ignoring case.
const std::vector<Model>& Models() {
    static const std::vector<Model> models = {
        {"aks", "AKS Key", "AKS Key", "AKSKey", "token.factory_pin.aks",
         {0x3B, 0xD5, 0x18, 0x00, 0x81, 0x31, 0x3A, 0x7D, 0x80, 0x73, 0xC8}},
        {"aktiv", "Aktiv Key", "Aktiv Key", "AktivKey", "token.factory_pin.aktiv",
         {0x3B, 0x8B, 0x01, 0x52, 0x75, 0x74, 0x6F, 0x6B, 0x65, 0x6E, 0x20}},
    };
    return models;
}

const Model* FindModel(std::string_view idOrName) {
    for (const Model& m : Models()) {
        if (detail::NamesEqualIgnoreCase(idOrName, m.id) || detail::NamesEqualIgnoreCase(idOrName, m.name))
            return &m;
    }
    return nullptr;
}

// Each model names the setting that holds its factory PIN.
std::string FactoryPin(const Model& model) { return Setting(model.pinSetting); }

std::string TokensDir() { return std::string(SystemRootDir()) + "/tokens"; }

std::string TokenDir(const std::string& serial) { return TokensDir() + "/" + serial; }

bool ValidSerial(std::string_view serial) {
    // A serial is 1 to 32 characters from digits, letters and '-'. It can never hold a slash or be
    // "." or "..".
    if (serial.empty() || serial.size() > 32) return false;
    return std::all_of(serial.begin(), serial.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
    });
}

DWORD MakeToken(const Model& model, const std::string& serial, const MakeOptions& options, TokenInfo* info) {
    if (!ValidSerial(serial)) return ERROR_INVALID_PARAMETER;
    // An empty option falls back to the model's factory PIN. If both are empty, the call fails
    // with ERROR_INVALID_PARAMETER.
    std::string pin = options.pin.empty() ? FactoryPin(model) : options.pin;
    if (pin.empty()) return ERROR_INVALID_PARAMETER;
    std::string tokens = TokensDir();
    // A failure here is not checked. The lock open below reports a folder that is still missing.
    mkdir(tokens.c_str(), 0755);
    // One maker at a time, so two tokens never take the same reader slot.
    FileLock makers(tokens + "/.lock", true);
    if (DWORD e = makers.error()) return e;
    // Checked under the makers' lock, so two makers of the same serial cannot both get past it.
    if (Exists(TokenDir(serial))) return ERROR_ALREADY_EXISTS;

    Meta m;
    m.info.serial = serial;
    m.info.model = model.name;
    std::vector<TokenInfo> existing = ListTokens();
    // Takes the lowest free slot: with slots 0 and 2 in use, the new token gets slot 1. Only
    // tokens that ListTokens reads successfully count as using a slot.
    for (int slot = 0;; ++slot) {
        std::string reader = std::string(model.readerPrefix) + " " + std::to_string(slot);
        if (std::none_of(existing.begin(), existing.end(), [&](const TokenInfo& t) { return t.reader == reader; })) {
            m.info.reader = reader;
            break;
        }
    }
    m.info.inserted = options.inserted;
    m.info.insertions = options.inserted ? 1 : 0;
    // A zero option means "use the setting", which defaults to 15 and is clamped to 1 to 255.
    m.info.retriesMax = options.retriesMax ? options.retriesMax
                                           : static_cast<DWORD>(std::clamp(SettingInt("token.pin_retries", 15), 1L, 255L));
    m.info.retriesLeft = m.info.retriesMax;
    // A zero option means "use the setting", which defaults to 16 and is clamped to 0 to 100000.
    m.info.containerLimit =
        options.containerLimit ? options.containerLimit
                               : static_cast<DWORD>(std::clamp(SettingInt("token.container_limit", 16), 0L, 100000L));
    SecretBytes key;
    if (DWORD e = SetPinMaterial(pin, &m, &key)) return e;

    // Laid out under a temporary name and renamed into place: a token is there whole or not at all.
    std::string temp = tokens + "/.new-" + serial + "-" + std::to_string(getpid());
    // Clears anything left at this temporary name by an earlier run with the same pid.
    RemoveTree(temp);
    if (mkdir(temp.c_str(), 0700) != 0 || mkdir((temp + "/containers").c_str(), 0700) != 0) {
        DWORD e = detail::ErrnoToWin32(errno);
        RemoveTree(temp);
        return e;
    }
    DWORD e = WriteFileAtomic(temp + "/" + kMetaFile, FormatMeta(m));
    if (e == 0) {
        // The lock file is created inside the new token, so its first session finds it ready.
        int fd = open((temp + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            e = detail::ErrnoToWin32(errno);
        else
            close(fd);
    }
    if (e == 0 && rename(temp.c_str(), TokenDir(serial).c_str()) != 0) e = detail::ErrnoToWin32(errno);
    if (e != 0) {
        RemoveTree(temp);
        return e;
    }
    if (info) *info = m.info;
    return 0;
}

// The exclusive lock waits out any running session. The folder is first renamed away, so every
// later lookup finds the token gone, and only then is it removed.
DWORD DeleteToken(const std::string& serial) {
    Session s;
    DWORD e = OpenSession(serial, true, &s);
    if (e != 0 && e != ERROR_FILE_CORRUPT) return e;  // a damaged token can still be thrown away
    std::string doomed = TokensDir() + "/.del-" + serial + "-" + std::to_string(getpid());
    if (rename(TokenDir(serial).c_str(), doomed.c_str()) != 0) return detail::ErrnoToWin32(errno);
    RemoveTree(doomed);
    return 0;
}

DWORD SetInserted(const std::string& serial, bool inserted) {
    Session s;
    if (DWORD e = OpenSession(serial, true, &s)) return e;
    // Repeating the current state writes nothing. insertions counts only changes to inserted.
    if (s.meta.info.inserted == inserted) return 0;
    s.meta.info.inserted = inserted;
    if (inserted) s.meta.info.insertions += 1;
    return StoreMeta(s.meta);
}

// Takes the shared lock, so it can run alongside other readers.
DWORD ReadToken(const std::string& serial, TokenInfo* info) {
    Session s;
    if (DWORD e = OpenSession(serial, false, &s)) return e;
    *info = s.meta.info;
    return 0;
}

// Non-serial names are skipped. A token that fails to read with anything but not-found is added to
// damaged when that list is given. Results are sorted by reader name.
std::vector<TokenInfo> ListTokens(std::vector<std::string>* damaged) {
    std::vector<TokenInfo> tokens;
    for (const std::string& name : DirEntries(TokensDir())) {
        if (!ValidSerial(name)) continue;
        TokenInfo info;
        DWORD e = ReadToken(name, &info);
        if (e == 0)
            tokens.push_back(info);
        else if (damaged && e != ERROR_FILE_NOT_FOUND)
            damaged->push_back(name);
    }
    std::sort(tokens.begin(), tokens.end(), [](const TokenInfo& a, const TokenInfo& b) { return a.reader < b.reader; });
    return tokens;
}

// The counter rules of CheckPinLocked apply. On success the derived key comes back with its serial
// and salt, and later calls check that key through CheckPinKey instead of asking for the PIN.
DWORD VerifyPin(const std::string& serial, std::string_view pin, PinKey* key) {
    Session s;
    if (DWORD e = OpenSession(serial, true, &s)) return e;
    SecretBytes derived;
    if (DWORD e = CheckPinLocked(&s.meta, pin, &derived)) return e;
    if (key) {
        key->serial = serial;
        key->salt = s.meta.salt;
        key->key = derived;
    }
    return 0;
}

namespace {

// Seals every key anew under newPin, beside the old one first; the metadata is the point of no return;
// then the new files take the old names. The caller holds the exclusive lock and has checked oldKey.
DWORD ChangePinLocked(Session* s, const PinKey& oldKey, std::string_view newPin, PinKey* changedKey) {
    const std::string& serial = s->meta.info.serial;
    // Works on a copy, so the stored metadata keeps the old PIN until StoreMeta below succeeds.
    Meta changed = s->meta;
    PinKey newKey{serial, {}, {}};
    if (DWORD e = SetPinMaterial(newPin, &changed, &newKey.key)) return e;
    newKey.salt = changed.salt;

    std::vector<std::string> renames;
    // Removes every ".next" written so far. Old key files are never touched before the metadata
    // save, so a failure up to that point leaves the old PIN working.
    auto dropNext = [&renames] {
        for (const std::string& n : renames) unlink((n + ".next").c_str());
    };
    for (const std::string& hexName : DirEntries(TokenDir(serial) + "/containers")) {
        Bytes nameBytes;
        // Folder names that are not lower-case hex are skipped.
        if (!Unhex(hexName, &nameBytes)) continue;
        std::string name(nameBytes.begin(), nameBytes.end());
        std::string dir = TokenDir(serial) + "/containers/" + hexName;
        for (DWORD keyKind : {1u, 2u}) {
            std::string blob;
            // A kind with no key file is skipped. The old salt picks whichever of the key file and
            // its ".next" was sealed under the current PIN.
            DWORD e = ReadKeyBlob(dir, KindName(keyKind), oldKey.salt, &blob);
            if (e == ERROR_FILE_NOT_FOUND) continue;
            SecretBytes der;
            if (e == 0) e = OpenKey(oldKey, name, keyKind, blob, &der);
            Bytes sealed;
            if (e == 0) e = SealKey(newKey, name, keyKind, der, &sealed);
            std::string next = dir + "/" + KindName(keyKind) + ".key.next";
            if (e == 0) e = WriteFileAtomic(next, sealed.data(), sealed.size());
            if (e != 0) {
                dropNext();
                return e;
            }
            renames.push_back(dir + "/" + KindName(keyKind) + ".key");
        }
    }
    // Once this save succeeds the new PIN is in force. Until the renames below, ReadKeyBlob finds
    // the new keys in the ".next" files.
    if (DWORD e = StoreMeta(changed)) {
        dropNext();
        return e;
    }
    // Each new file takes its final name, replacing the key sealed under the old PIN.
    for (const std::string& n : renames) rename((n + ".next").c_str(), n.c_str());
    if (changedKey) *changedKey = std::move(newKey);
    return 0;
}

}  // namespace

// The current PIN goes through the retry counter, so a wrong one uses up a try.
DWORD ChangePin(const std::string& serial, std::string_view currentPin, std::string_view newPin) {
    if (newPin.empty()) return ERROR_INVALID_PARAMETER;
    Session s;
    if (DWORD e = OpenSession(serial, true, &s)) return e;
    PinKey oldKey{serial, s.meta.salt, {}};
    if (DWORD e = CheckPinLocked(&s.meta, currentPin, &oldKey.key)) return e;
    return ChangePinLocked(&s, oldKey, newPin, nullptr);
}

// Works from a derived key instead of a PIN and leaves the retry counter alone.
DWORD ChangePinWithKey(const PinKey& current, std::string_view newPin, PinKey* changed) {
    if (newPin.empty()) return ERROR_INVALID_PARAMETER;
    Session s;
    if (DWORD e = OpenCardSession(current.serial, true, &s)) return e;
    if (DWORD e = CheckPinKey(current, s.meta)) return e;
    SecretBytes plain;
    // Opening the check block proves the key bytes themselves, which CheckPinKey does not compare.
    if (!Open(current.key, current.serial, s.meta.check.data(), s.meta.check.size(), &plain))
        return static_cast<DWORD>(SCARD_W_WRONG_CHV);
    return ChangePinLocked(&s, current, newPin, changed);
}

// A missing file or invalid serial gives a default stamp. Each StoreMeta renames a new file into
// place, so every write changes the inode.
MetaStamp StampOf(const std::string& serial) {
    MetaStamp stamp;
    struct stat st;
    if (!ValidSerial(serial) || stat(MetaPath(serial).c_str(), &st) != 0) return stamp;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    // 2 seconds and 5 nanoseconds give 2000000005.
    stamp.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return stamp;
}

DWORD CreateContainer(const std::string& serial, const std::string& name) {
    if (!ValidContainerName(name)) return ERROR_INVALID_PARAMETER;
    Session s;
    if (DWORD e = OpenCardSession(serial, true, &s)) return e;
    std::string dir = ContainerDir(serial, name);
    if (Exists(dir)) return static_cast<DWORD>(NTE_EXISTS);
    std::string parent = TokenDir(serial) + "/containers";
    // Counts the existing container folders. With a limit of 16 and 16 present, the next create
    // fails. A limit of 0 refuses every container.
    if (DirEntries(parent).size() >= s.meta.info.containerLimit)
        return static_cast<DWORD>(NTE_TOKEN_KEYSET_STORAGE_FULL);
    // Recreates the containers folder if it is missing. Its error is ignored, because the mkdir
    // below reports the failure that matters.
    mkdir(parent.c_str(), 0700);
    if (mkdir(dir.c_str(), 0700) != 0) return detail::ErrnoToWin32(errno);
    return 0;
}

DWORD DeleteContainer(const std::string& serial, const std::string& name) {
    Session s;
    if (DWORD e = OpenCardSession(serial, true, &s)) return e;
    std::string dir;
    if (DWORD e = ContainerDirOf(serial, name, &dir)) return e;
    RemoveTree(dir);
    return 0;
}

DWORD ContainerExists(const std::string& serial, const std::string& name) {
    Session s;
    if (DWORD e = OpenCardSession(serial, false, &s)) return e;
    std::string dir;
    return ContainerDirOf(serial, name, &dir);
}

DWORD ListContainers(const std::string& serial, std::vector<std::string>* names) {
    Session s;
    if (DWORD e = OpenCardSession(serial, false, &s)) return e;
    names->clear();
    // Folder names that do not decode or do not make a valid name are left out.
    for (const std::string& hexName : DirEntries(TokenDir(serial) + "/containers")) {
        Bytes bytes;
        if (Unhex(hexName, &bytes) && ValidContainerName(std::string(bytes.begin(), bytes.end())))
            names->emplace_back(bytes.begin(), bytes.end());
    }
    return 0;
}

DWORD WriteKey(const PinKey& pin, const std::string& name, DWORD keyKind, const SecretBytes& privateDer,
               const std::vector<unsigned char>& publicDer, KeySlot slot) {
    if (!KindName(keyKind)) return static_cast<DWORD>(NTE_BAD_KEY);
    Session s;
    if (DWORD e = OpenCardSession(pin.serial, true, &s)) return e;
    if (DWORD e = CheckPinKey(pin, s.meta)) return e;
    std::string dir;
    if (DWORD e = ContainerDirOf(pin.serial, name, &dir)) return e;
    std::string base = dir + "/" + KindName(keyKind);
    // MustBeEmpty refuses when a public key of this kind exists. Any other slot overwrites it.
    if (slot == KeySlot::MustBeEmpty && Exists(base + ".pub")) return static_cast<DWORD>(NTE_EXISTS);
    Bytes sealed;
    if (DWORD e = SealKey(pin, name, keyKind, privateDer, &sealed)) return e;
    // The public key first: a key file is never there without its public half.
    if (DWORD e = WriteFileAtomic(base + ".pub", publicDer.data(), publicDer.size())) return e;
    // The old certificate no longer matches the new key, so it is removed before the private key
    // is written.
    unlink((base + ".cer").c_str());
    return WriteFileAtomic(base + ".key", sealed.data(), sealed.size());
}

// Takes the shared lock and checks the key's salt. A kind that has no key file gives NTE_NO_KEY.
DWORD ReadPrivateKey(const PinKey& pin, const std::string& name, DWORD keyKind, SecretBytes* privateDer) {
    if (!KindName(keyKind)) return static_cast<DWORD>(NTE_BAD_KEY);
    Session s;
    if (DWORD e = OpenCardSession(pin.serial, false, &s)) return e;
    if (DWORD e = CheckPinKey(pin, s.meta)) return e;
    std::string dir;
    if (DWORD e = ContainerDirOf(pin.serial, name, &dir)) return e;
    std::string blob;
    DWORD e = ReadKeyBlob(dir, KindName(keyKind), s.meta.salt, &blob);
    if (e == ERROR_FILE_NOT_FOUND) return static_cast<DWORD>(NTE_NO_KEY);
    if (e != 0) return e;
    return OpenKey(pin, name, keyKind, blob, privateDer);
}

namespace {

// Needs no PIN key. The missing argument is the error returned when the file is absent.
DWORD ReadContainerFile(const std::string& serial, const std::string& name, DWORD keyKind, const char* ext,
                        DWORD missing, std::vector<unsigned char>* out) {
    if (!KindName(keyKind)) return static_cast<DWORD>(NTE_BAD_KEY);
    Session s;
    if (DWORD e = OpenCardSession(serial, false, &s)) return e;
    std::string dir;
    if (DWORD e = ContainerDirOf(serial, name, &dir)) return e;
    std::string data;
    DWORD e = ReadWholeFile(dir + "/" + KindName(keyKind) + ext, &data);
    if (e == ERROR_FILE_NOT_FOUND) return missing;
    if (e != 0) return e;
    out->assign(data.begin(), data.end());
    return 0;
}

}  // namespace

DWORD ReadPublicKey(const std::string& serial, const std::string& name, DWORD keyKind,
                    std::vector<unsigned char>* publicDer) {
    return ReadContainerFile(serial, name, keyKind, ".pub", static_cast<DWORD>(NTE_NO_KEY), publicDer);
}

DWORD WriteCertificate(const std::string& serial, const std::string& name, DWORD keyKind,
                       const std::vector<unsigned char>& der) {
    if (!KindName(keyKind)) return static_cast<DWORD>(NTE_BAD_KEY);
    Session s;
    if (DWORD e = OpenCardSession(serial, true, &s)) return e;
    std::string dir;
    if (DWORD e = ContainerDirOf(serial, name, &dir)) return e;
    std::string base = dir + "/" + KindName(keyKind);
    // A certificate can be stored only for a kind that already has its public key.
    if (!Exists(base + ".pub")) return static_cast<DWORD>(NTE_NO_KEY);
    return WriteFileAtomic(base + ".cer", der.data(), der.size());
}

DWORD ReadCertificate(const std::string& serial, const std::string& name, DWORD keyKind,
                      std::vector<unsigned char>* der) {
    return ReadContainerFile(serial, name, keyKind, ".cer", static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND), der);
}

// Bit 1 is set for an exchange key and bit 2 for a signature key, judged by whether their
// public-key files exist.
DWORD KeyKinds(const std::string& serial, const std::string& name, DWORD* mask) {
    Session s;
    if (DWORD e = OpenCardSession(serial, false, &s)) return e;
    std::string dir;
    if (DWORD e = ContainerDirOf(serial, name, &dir)) return e;
    *mask = 0;
    if (Exists(dir + "/exchange.pub")) *mask |= 1;
    if (Exists(dir + "/signature.pub")) *mask |= 2;
    return 0;
}

}  // namespace platform::token
