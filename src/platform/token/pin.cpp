// The PIN: its check against the token's check block, the retry counter, and its change.
#include "token/internal.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/kernel.h"

namespace platform::token {

DWORD SetPinMaterial(std::string_view pin, Meta* m, SecretBytes* key) {
    m->iterations = std::clamp(SettingInt("token.kdf_iterations", 200000), 1L, kMaxIterations);
    if (DWORD e = RandomBytes(kSaltSize, &m->salt)) return e;
    if (DWORD e = DeriveKey(pin, m->salt, m->iterations, key)) return e;
    return Seal(*key, m->info.serial, reinterpret_cast<const unsigned char*>(kCheckText), sizeof kCheckText - 1,
                &m->check);
}

namespace {

// The PIN against the check block, with the counter kept; the caller holds the exclusive lock.
DWORD CheckPinLocked(Meta* m, std::string_view pin, SecretBytes* key) {
    if (!m->info.inserted) return static_cast<DWORD>(SCARD_E_NO_SMARTCARD);
    if (m->info.retriesLeft == 0) return static_cast<DWORD>(SCARD_W_CHV_BLOCKED);
    if (DWORD e = DeriveKey(pin, m->salt, m->iterations, key)) return e;
    SecretBytes plain;
    bool right = Open(*key, m->info.serial, m->check.data(), m->check.size(), &plain) &&
                 plain.bytes.size() == sizeof kCheckText - 1 &&
                 std::memcmp(plain.bytes.data(), kCheckText, plain.bytes.size()) == 0;
    if (right) {
        if (m->info.retriesLeft == m->info.retriesMax) return 0;
        m->info.retriesLeft = m->info.retriesMax;
        return StoreMeta(*m);
    }
    key->Wipe();
    m->info.retriesLeft -= 1;
    if (DWORD e = StoreMeta(*m)) return e;
    return static_cast<DWORD>(m->info.retriesLeft == 0 ? SCARD_W_CHV_BLOCKED : SCARD_W_WRONG_CHV);
}

}  // namespace

// The pin key must be for this token and for its current PIN.
DWORD CheckPinKey(const PinKey& pin, const Meta& meta) {
    if (pin.key.bytes.size() != kKeySize || pin.salt != meta.salt) return static_cast<DWORD>(SCARD_W_WRONG_CHV);
    return 0;
}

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
    if (DWORD e = OpenSession(serial, true, &s)) return e;
    PinKey oldKey{serial, s.meta.salt, {}};
    if (DWORD e = CheckPinLocked(&s.meta, currentPin, &oldKey.key)) return e;
    return ChangePinLocked(&s, oldKey, newPin, nullptr);
}

DWORD ChangePinWithKey(const PinKey& current, std::string_view newPin, PinKey* changed) {
    if (newPin.empty()) return ERROR_INVALID_PARAMETER;
    Session s;
    if (DWORD e = OpenCardSession(current.serial, true, &s)) return e;
    if (DWORD e = CheckPinKey(current, s.meta)) return e;
    SecretBytes plain;
    if (!Open(current.key, current.serial, s.meta.check.data(), s.meta.check.size(), &plain))
        return static_cast<DWORD>(SCARD_W_WRONG_CHV);
    return ChangePinLocked(&s, current, newPin, changed);
}

}  // namespace platform::token
