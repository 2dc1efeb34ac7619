// The PIN: its check against the token's check block, the retry counter, and its change.
#include "token/internal.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/kernel.h"

namespace platform::token {

namespace {

// The derivation a new PIN gets, from the installation settings; values out of bounds give the
// defaults, so that no setting can leave a PIN unprotected.
PinKdf NewPinKdf() {
    PinKdf kdf;
    if (Setting("token.pin_kdf") == "pbkdf2-hmac-sha256") {
        kdf.kind = PinKdf::Kind::Pbkdf2;
        kdf.iterations = std::clamp(SettingInt("token.pin_pbkdf2_iterations"), 1L, kMaxIterations);
        return kdf;
    }
    constexpr const char* kScrypt[] = {"token.pin_scrypt_n", "token.pin_scrypt_r", "token.pin_scrypt_p"};
    long n = SettingInt(kScrypt[0]), r = SettingInt(kScrypt[1]), p = SettingInt(kScrypt[2]);
    if (n < 0 || r < 0 || p < 0 ||
        !ScryptWithinBounds(static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(r), static_cast<std::uint64_t>(p))) {
        n = SettingIntDefault(kScrypt[0]);
        r = SettingIntDefault(kScrypt[1]);
        p = SettingIntDefault(kScrypt[2]);
    }
    return PinKdf{PinKdf::Kind::Scrypt, 0, static_cast<std::uint64_t>(n), static_cast<std::uint32_t>(r),
                  static_cast<std::uint32_t>(p)};
}

// What a token answers when its counter cannot be written: it takes no PIN then.
constexpr DWORD kCounterNotWritten = static_cast<DWORD>(SCARD_E_WRITE_TOO_MANY);

// The PIN against the check block; the caller holds the exclusive lock. The try is spent on the medium
// before the check and given back after a right PIN, so a process killed in between has spent it; a
// counter that cannot be written refuses every PIN, the right one too. The give-back is written whole
// without syncing the folder: a crash may keep the spent try, the safe side, and never a torn file.
DWORD CheckPinLocked(Meta* m, std::string_view pin, SecretBytes* key) {
    if (!m->info.inserted) return static_cast<DWORD>(SCARD_E_NO_SMARTCARD);
    if (m->info.retriesLeft == 0) return static_cast<DWORD>(SCARD_W_CHV_BLOCKED);
    m->info.retriesLeft -= 1;
    if (StoreMeta(*m, posix::Durability::Synced)) {
        m->info.retriesLeft += 1;
        return kCounterNotWritten;
    }
    if (DWORD e = DeriveKey(pin, m->salt, m->kdf, key)) return e;
    SecretBytes plain;
    bool right = Open(*key, m->info.serial, m->check.data(), m->check.size(), &plain) &&
                 plain.bytes.size() == sizeof kCheckText - 1 &&
                 std::memcmp(plain.bytes.data(), kCheckText, plain.bytes.size()) == 0;
    if (!right) {
        key->Wipe();
        return static_cast<DWORD>(m->info.retriesLeft == 0 ? SCARD_W_CHV_BLOCKED : SCARD_W_WRONG_CHV);
    }
    m->info.retriesLeft = m->info.retriesMax;
    if (StoreMeta(*m, posix::Durability::Whole)) {
        key->Wipe();
        return kCounterNotWritten;
    }
    return 0;
}

}  // namespace

DWORD SetPinMaterial(std::string_view pin, Meta* m, SecretBytes* key) {
    m->kdf = NewPinKdf();
    if (DWORD e = RandomBytes(kSaltSize, &m->salt)) return e;
    if (DWORD e = DeriveKey(pin, m->salt, m->kdf, key)) return e;
    return Seal(*key, m->info.serial, reinterpret_cast<const unsigned char*>(kCheckText), sizeof kCheckText - 1,
                &m->check);
}

// The pin key must be for this token and for its current PIN.
DWORD CheckPinKey(const PinKey& pin, const Meta& meta) {
    if (pin.key.bytes.size() != kKeySize || pin.salt != meta.salt) return static_cast<DWORD>(SCARD_W_WRONG_CHV);
    return 0;
}

DWORD VerifyPin(const std::string& serial, std::string_view pin, PinKey* key) {
    Session s;
    if (DWORD e = OpenSession(serial, LockKind::Exclusive, &s)) return e;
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
    Meta changed = s->meta;
    PinKey newKey{serial, {}, {}};
    if (DWORD e = SetPinMaterial(newPin, &changed, &newKey.key)) return e;
    newKey.salt = changed.salt;

    std::vector<std::string> renames;
    auto dropNext = [&renames] {
        for (const std::string& n : renames) unlink((n + ".next").c_str());
    };
    for (const std::string& hexName : DirEntries(TokenDir(serial) + "/containers")) {
        Bytes nameBytes;
        if (!Unhex(hexName, &nameBytes)) continue;
        std::string name(nameBytes.begin(), nameBytes.end());
        std::string dir = TokenDir(serial) + "/containers/" + hexName;
        for (DWORD keyKind : {1u, 2u}) {
            std::string blob;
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
    if (DWORD e = StoreMeta(changed)) {
        dropNext();
        return e;
    }
    for (const std::string& n : renames) rename((n + ".next").c_str(), n.c_str());
    if (changedKey) *changedKey = std::move(newKey);
    return 0;
}

}  // namespace

DWORD ChangePin(const std::string& serial, std::string_view currentPin, std::string_view newPin) {
    if (newPin.empty()) return ERROR_INVALID_PARAMETER;
    Session s;
    if (DWORD e = OpenSession(serial, LockKind::Exclusive, &s)) return e;
    PinKey oldKey{serial, s.meta.salt, {}};
    if (DWORD e = CheckPinLocked(&s.meta, currentPin, &oldKey.key)) return e;
    return ChangePinLocked(&s, oldKey, newPin, nullptr);
}

DWORD ChangePinWithKey(const PinKey& current, std::string_view newPin, PinKey* changed) {
    if (newPin.empty()) return ERROR_INVALID_PARAMETER;
    Session s;
    if (DWORD e = OpenCardSession(current.serial, LockKind::Exclusive, &s)) return e;
    if (DWORD e = CheckPinKey(current, s.meta)) return e;
    SecretBytes plain;
    if (!Open(current.key, current.serial, s.meta.check.data(), s.meta.check.size(), &plain))
        return static_cast<DWORD>(SCARD_W_WRONG_CHV);
    return ChangePinLocked(&s, current, newPin, changed);
}

}  // namespace platform::token
