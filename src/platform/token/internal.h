// Private to the token area: the constants of its files, the metadata record, the session that
// holds a token's lock, and the steps that media, PIN, seal and container files share.
#pragma once
#include "token/token.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/kit.h"
#include "posix/posix.h"

namespace platform::token {

inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kMaxFileSize = 1 << 20;
inline constexpr std::size_t kMaxContainerName = 120;
inline constexpr long kMaxIterations = 10'000'000;
// scrypt's bounds: what a damaged or hostile metadata file may ask of the memory.
inline constexpr std::uint64_t kMaxScryptN = 1u << 20;
inline constexpr std::uint64_t kMaxScryptMemory = 256u << 20;
inline constexpr const char kCheckText[] = "token pin check block";
inline constexpr const char kKeyMagic[] = "ULKOKEY1";
inline constexpr std::size_t kKeyMagicSize = 8;

inline constexpr const char kMetaFile[] = "token.meta";

using Bytes = std::vector<unsigned char>;

// ---- files (media.cpp) ----

// The whole file; ERROR_FILE_CORRUPT for one too long to be the token's.
DWORD ReadWholeFile(const std::string& path, std::string* out);
DWORD WriteFileAtomic(const std::string& path, const void* data, std::size_t size,
                      posix::Durability durability = posix::Durability::Cached);
DWORD WriteFileAtomic(const std::string& path, const std::string& data,
                      posix::Durability durability = posix::Durability::Cached);

// An flock on a token's (or the token folder's) lock file, released when it goes.
class FileLock {
public:
    FileLock(const std::string& path, posix::LockKind kind) : lock_(path, kind) {}
    DWORD error() const { return lock_.error() ? detail::ErrnoToWin32(lock_.error()) : 0; }

private:
    posix::FileLock lock_;
};

using posix::DirEntries;
using posix::LockKind;
using posix::Exists;
using posix::RemoveTree;
using posix::Unhex;
using posix::Hex;
inline std::string Hex(const Bytes& b) { return posix::Hex(b.data(), b.size()); }

// ---- cryptography (seal.cpp) ----

// How a token's PIN key is derived: scrypt, or PBKDF2-HMAC-SHA256 on tokens whose PIN was set before.
struct PinKdf {
    enum class Kind { Scrypt, Pbkdf2 };
    Kind kind = Kind::Scrypt;
    long iterations = 0;  // PBKDF2
    std::uint64_t n = 0;  // scrypt: cost (a power of two), block size and parallelism
    std::uint32_t r = 0;
    std::uint32_t p = 0;
};
// Whether scrypt's parameters lie within the bounds a token may ask for.
bool ScryptWithinBounds(std::uint64_t n, std::uint64_t r, std::uint64_t p);

DWORD RandomBytes(std::size_t n, Bytes* out);
DWORD DeriveKey(std::string_view pin, const Bytes& salt, const PinKdf& kdf, SecretBytes* key);
// AES-256-GCM: nonce | tag | ciphertext.
DWORD Seal(const SecretBytes& key, std::string_view aad, const unsigned char* plain, std::size_t size,
           Bytes* out);
// false when the tag does not match: a wrong key or altered bytes.
bool Open(const SecretBytes& key, std::string_view aad, const unsigned char* sealed, std::size_t size,
          SecretBytes* plain);
// A container's private key under the PIN key: magic | salt | nonce | tag | ciphertext.
DWORD SealKey(const PinKey& pin, const std::string& name, DWORD keyKind, const SecretBytes& der, Bytes* out);
// ERROR_FILE_CORRUPT for a file that is not a key blob; SCARD_W_WRONG_CHV when it was sealed under
// another PIN (a change that another process is making).
DWORD OpenKey(const PinKey& pin, const std::string& name, DWORD keyKind, const std::string& blob,
              SecretBytes* der);
bool BlobSealedWith(const std::string& blob, const Bytes& salt);

// ---- metadata (metadata.cpp) ----

struct Meta {
    TokenInfo info;
    PinKdf kdf;
    Bytes salt;
    Bytes check;  // the check text sealed under the PIN key
};

std::string MetaPath(const std::string& serial);
std::string LockPath(const std::string& serial);
std::string FormatMeta(const Meta& m);
// Every field must be there and well formed: a token with a half-read counter must not take PINs.
bool ParseMeta(const std::string& text, const std::string& serial, Meta* m);
DWORD LoadMeta(const std::string& serial, Meta* m);
DWORD StoreMeta(const Meta& m, posix::Durability durability = posix::Durability::Cached);

// ---- sessions (media.cpp) ----

// Opens a token for a container operation: the lock, the metadata, the card present.
struct Session {
    std::unique_ptr<FileLock> lock;
    Meta meta;
};

DWORD OpenSession(const std::string& serial, posix::LockKind kind, Session* s);
DWORD OpenCardSession(const std::string& serial, posix::LockKind kind, Session* s);

// ---- PIN (pin.cpp) ----

// A new salt and check block for a PIN.
DWORD SetPinMaterial(std::string_view pin, Meta* m, SecretBytes* key);
// The pin key must be for this token and for its current PIN.
DWORD CheckPinKey(const PinKey& pin, const Meta& meta);

// ---- containers (containers.cpp) ----

const char* KindName(DWORD keyKind);
// The key file to read: a PIN change renames "<keyKind>.key.next" over "<keyKind>.key" after it committed the
// new PIN; a reader that comes between the two takes the one sealed under the current PIN.
DWORD ReadKeyBlob(const std::string& dir, const char* keyKind, const Bytes& salt, std::string* blob);

}  // namespace platform::token
