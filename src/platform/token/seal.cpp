// The token's cryptography: PIN keys, AES-256-GCM seals, and the sealed form of a container's key.
#include "token/internal.h"
#include "platform/owner.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace platform::token {
namespace {

using CipherCtx = TOwner<EVP_CIPHER_CTX*, &EVP_CIPHER_CTX_free>;

// The associated data ties a sealed key to its token, container and key kind, so a blob copied
// into another container or slot fails its tag in Open. Serial "S1", name "c" and kind 2 give the
// bytes S1, NUL, c, NUL, "2".
std::string KeyAad(const std::string& serial, const std::string& name, DWORD keyKind) {
    return serial + '\0' + name + '\0' + std::to_string(keyKind);
}

}  // namespace

// A secret is wiped before its storage is freed, on every path out of scope.
SecretBytes::~SecretBytes() { Wipe(); }

void SecretBytes::Wipe() {
    // OPENSSL_cleanse is not optimised away as a plain memset may be. The clear leaves size 0, so
    // a wiped key fails CheckPinKey's size test.
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

DWORD RandomBytes(std::size_t n, Bytes* out) {
    // The buffer is sized first and then filled in place; on failure it keeps the size n and the
    // caller gets NTE_FAIL.
    out->resize(n);
    return RAND_bytes(out->data(), static_cast<int>(n)) == 1 ? 0 : NTE_FAIL;
}

bool ScryptWithinBounds(std::uint64_t n, std::uint64_t r, std::uint64_t p) {
    // Scrypt needs n to be a power of two of at least 2. 128·n·r is its main memory in bytes:
    // n=16384 and r=8 give 16 MiB, checked against kMaxScryptMemory.
    bool powerOfTwo = n >= 2 && (n & (n - 1)) == 0;
    return powerOfTwo && n <= kMaxScryptN && r >= 1 && r <= 32 && p >= 1 && p <= 16 && 128 * n * r <= kMaxScryptMemory;
}

DWORD DeriveKey(std::string_view pin, const Bytes& salt, const PinKdf& kdf, SecretBytes* key) {
    // The key is sized before the KDF writes into it. Scrypt parameters out of bounds leave ok at
    // 0, so they fail like a KDF error: the key is wiped and NTE_FAIL returned.
    key->bytes.assign(kKeySize, 0);
    int ok = 0;
    if (kdf.kind == PinKdf::Kind::Pbkdf2) {
        ok = PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()), salt.data(), static_cast<int>(salt.size()),
                               static_cast<int>(kdf.iterations), EVP_sha256(), static_cast<int>(kKeySize),
                               key->bytes.data());
    } else if (ScryptWithinBounds(kdf.n, kdf.r, kdf.p)) {
        // The limit given to OpenSSL is the working memory, 128·n·r plus 128·r·p, with 1 MiB more.
        // For n=16384, r=8 and p=1 that is 16 MiB + 1 KiB + 1 MiB.
        std::uint64_t memory = 128 * kdf.n * kdf.r + 128 * static_cast<std::uint64_t>(kdf.r) * kdf.p + (1u << 20);
        ok = EVP_PBE_scrypt(pin.data(), pin.size(), salt.data(), salt.size(), kdf.n, kdf.r, kdf.p, memory,
                            key->bytes.data(), kKeySize);
    }
    if (ok != 1) {
        key->Wipe();
        return NTE_FAIL;
    }
    return 0;
}

DWORD Seal(const SecretBytes& key, std::string_view aad, const unsigned char* plain, std::size_t size,
           Bytes* out) {
    // A fresh random nonce for each seal goes at the front, and the tag goes after it. GCM output
    // is as long as its input, so the ciphertext fills exactly the rest.
    Bytes nonce;
    if (DWORD e = RandomBytes(kNonceSize, &nonce)) return e;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    out->assign(kNonceSize + kTagSize + size, 0);
    std::copy(nonce.begin(), nonce.end(), out->begin());
    unsigned char* cipher = out->data() + kNonceSize + kTagSize;
    int len = 0, tail = 0;
    // The AAD goes in with a null output before any data, as GCM requires. The tag can only be
    // read after Final.
    if (!ctx || EVP_EncryptInit_ex(ctx.Get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx.Get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                          static_cast<int>(aad.size())) != 1 ||
        EVP_EncryptUpdate(ctx.Get(), cipher, &len, plain, static_cast<int>(size)) != 1 ||
        EVP_EncryptFinal_ex(ctx.Get(), cipher + len, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.Get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out->data() + kNonceSize) != 1)
        return NTE_FAIL;
    return 0;
}

// false when the tag does not match: a wrong key or altered bytes.
bool Open(const SecretBytes& key, std::string_view aad, const unsigned char* sealed, std::size_t size,
          SecretBytes* plain) {
    // Input too short to hold a nonce and a tag cannot be a seal.
    if (size < kNonceSize + kTagSize) return false;
    const unsigned char* nonce = sealed;
    unsigned char tag[kTagSize];
    std::memcpy(tag, sealed + kNonceSize, kTagSize);
    const unsigned char* cipher = sealed + kNonceSize + kTagSize;
    std::size_t cipherSize = size - kNonceSize - kTagSize;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    // The buffer is one byte longer than the ciphertext, so it is never empty even for an empty
    // seal; the resize trims it once the tag checks.
    plain->bytes.assign(cipherSize + 1, 0);
    int len = 0, tail = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.Get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
              EVP_DecryptUpdate(ctx.Get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                static_cast<int>(aad.size())) == 1 &&
              EVP_DecryptUpdate(ctx.Get(), plain->bytes.data(), &len, cipher, static_cast<int>(cipherSize)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.Get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
              EVP_DecryptFinal_ex(ctx.Get(), plain->bytes.data() + len, &tail) == 1;
    if (!ok) {
        plain->Wipe();
        return false;
    }
    plain->bytes.resize(cipherSize);
    return true;
}

// magic | salt | nonce | tag | ciphertext
DWORD SealKey(const PinKey& pin, const std::string& name, DWORD keyKind, const SecretBytes& der, Bytes* out) {
    Bytes sealed;
    if (DWORD e = Seal(pin.key, KeyAad(pin.serial, name, keyKind), der.bytes.data(), der.bytes.size(), &sealed))
        return e;
    // The salt stays in the clear, so OpenKey and BlobSealedWith can tell which PIN sealed a blob
    // without decrypting it.
    out->assign(kKeyMagic, kKeyMagic + kKeyMagicSize);
    out->insert(out->end(), pin.salt.begin(), pin.salt.end());
    out->insert(out->end(), sealed.begin(), sealed.end());
    return 0;
}

// ERROR_FILE_CORRUPT for a file that is not a key blob; SCARD_W_WRONG_CHV when it was sealed under
// another PIN (a change that another process is making).
DWORD OpenKey(const PinKey& pin, const std::string& name, DWORD keyKind, const std::string& blob,
              SecretBytes* der) {
    if (blob.size() < kKeyMagicSize + kSaltSize + kNonceSize + kTagSize ||
        blob.compare(0, kKeyMagicSize, kKeyMagic) != 0)
        return ERROR_FILE_CORRUPT;
    const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
    // A salt that differs means another PIN, not damage, and no decryption is tried. A blob whose
    // salt matches but whose tag fails is reported as corrupt.
    if (!std::equal(pin.salt.begin(), pin.salt.end(), p + kKeyMagicSize))
        return static_cast<DWORD>(SCARD_W_WRONG_CHV);
    std::size_t head = kKeyMagicSize + kSaltSize;
    if (!Open(pin.key, KeyAad(pin.serial, name, keyKind), p + head, blob.size() - head, der))
        return ERROR_FILE_CORRUPT;
    return 0;
}

bool BlobSealedWith(const std::string& blob, const Bytes& salt) {
    // This is OpenKey's header test without any key.
    return blob.size() >= kKeyMagicSize + kSaltSize && blob.compare(0, kKeyMagicSize, kKeyMagic) == 0 &&
           std::equal(salt.begin(), salt.end(), reinterpret_cast<const unsigned char*>(blob.data()) + kKeyMagicSize);
}

}  // namespace platform::token
