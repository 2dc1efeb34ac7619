// Key containers on a token: folders named by the container's name in hex, with each key kind's
// sealed private key, public key and certificate.
#include "token/internal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform::token {

// Kind 1 is stored under the name "exchange" and kind 2 under "signature". For any other kind this
// returns null, and each key or certificate call then returns NTE_BAD_KEY before it opens the
// token.
const char* KindName(DWORD keyKind) {
    switch (keyKind) {
        case 1: return "exchange";
        case 2: return "signature";
        default: return nullptr;
    }
}

// The folder name is Hex(name); ListContainers turns it back with Unhex, so this mapping and that
// one have to agree.
std::string ContainerDir(const std::string& serial, const std::string& name) {
    return TokenDir(serial) + "/containers/" + Hex(name);
}

// A name must have 1 to 120 chars (kMaxContainerName), with no backslash and no NUL.
// CreateContainer, ContainerDirOf and ListContainers all apply this same test.
bool ValidContainerName(const std::string& name) {
    return !name.empty() && name.size() <= kMaxContainerName && name.find('\\') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The key file to read: a PIN change renames "<keyKind>.key.next" over "<keyKind>.key" after it committed the
// new PIN; a reader that comes between the two takes the one sealed under the current PIN.
DWORD ReadKeyBlob(const std::string& dir, const char* keyKind, const Bytes& salt, std::string* blob) {
    std::string path = dir + "/" + keyKind + ".key";
    DWORD e = ReadWholeFile(path, blob);
    // The .key file is accepted only when it is sealed with the token's current salt. A file still
    // sealed under the old PIN falls through to .next.
    if (e == 0 && BlobSealedWith(*blob, salt)) return 0;
    std::string next;
    if (ReadWholeFile(path + ".next", &next) == 0 && BlobSealedWith(next, salt)) {
        *blob = std::move(next);
        return 0;
    }
    // If .key could not be read, its error is returned (ReadPrivateKey turns ERROR_FILE_NOT_FOUND
    // into NTE_NO_KEY). If it was read but neither file matches the salt, the result is
    // ERROR_FILE_CORRUPT.
    return e != 0 ? e : ERROR_FILE_CORRUPT;
}

DWORD ContainerDirOf(const std::string& serial, const std::string& name, std::string* dir) {
    // A bad name and a missing folder both give NTE_BAD_KEYSET, so the caller cannot tell them
    // apart. *dir is set even when the folder is missing.
    if (!ValidContainerName(name)) return static_cast<DWORD>(NTE_BAD_KEYSET);
    *dir = ContainerDir(serial, name);
    return Exists(*dir) ? 0 : static_cast<DWORD>(NTE_BAD_KEYSET);
}

DWORD CreateContainer(const std::string& serial, const std::string& name) {
    if (!ValidContainerName(name)) return ERROR_INVALID_PARAMETER;
    Session s;
    // The exclusive lock keeps the existence check, the limit check and the mkdir from
    // interleaving with another lock holder.
    if (DWORD e = OpenCardSession(serial, LockKind::Exclusive, &s)) return e;
    std::string dir = ContainerDir(serial, name);
    if (Exists(dir)) return static_cast<DWORD>(NTE_EXISTS);
    std::string parent = TokenDir(serial) + "/containers";
    // Every entry under containers counts, whatever its name. With a limit of 3 and 3 entries the
    // token is full, and a limit of 0 refuses every new container.
    if (DirEntries(parent).size() >= s.meta.info.containerLimit)
        return static_cast<DWORD>(NTE_TOKEN_KEYSET_STORAGE_FULL);
    // The error is ignored because the folder normally exists already; a real failure shows up in
    // the next mkdir.
    mkdir(parent.c_str(), 0700);
    if (mkdir(dir.c_str(), 0700) != 0) return detail::ErrnoToWin32(errno);
    // The container outlives a crash as a key written into it does.
    return detail::ErrnoToWin32(posix::SyncFolder(parent));
}

DWORD DeleteContainer(const std::string& serial, const std::string& name) {
    Session s;
    // The session is opened before the name is checked, so an unknown token or a removed card is
    // reported first. No PinKey is asked for here, unlike WriteKey.
    if (DWORD e = OpenCardSession(serial, LockKind::Exclusive, &s)) return e;
    std::string dir;
    if (DWORD e = ContainerDirOf(serial, name, &dir)) return e;
    RemoveTree(dir);
    return 0;
}

DWORD ContainerExists(const std::string& serial, const std::string& name) {
    Session s;
    // Returns 0 when the container exists, otherwise an error code; it does not return a yes/no
    // flag.
    if (DWORD e = OpenCardSession(serial, LockKind::Shared, &s)) return e;
    std::string dir;
    return ContainerDirOf(serial, name, &dir);
}

DWORD ListContainers(const std::string& serial, std::vector<std::string>* names) {
    Session s;
    if (DWORD e = OpenCardSession(serial, LockKind::Shared, &s)) return e;
    // The output is cleared only after the session opens, so on failure the caller's vector is
    // left as it was.
    names->clear();
    for (const std::string& hexName : DirEntries(TokenDir(serial) + "/containers")) {
        Bytes bytes;
        // Entries that do not unhex, or that decode to an invalid name, are skipped without an
        // error.
        if (Unhex(hexName, &bytes) && ValidContainerName(std::string(bytes.begin(), bytes.end())))
            names->emplace_back(bytes.begin(), bytes.end());
    }
    return 0;
}

DWORD WriteKey(const PinKey& pin, const std::string& name, DWORD keyKind, const SecretBytes& privateDer,
               const std::vector<unsigned char>& publicDer, KeySlot slot) {
    if (!KindName(keyKind)) return static_cast<DWORD>(NTE_BAD_KEY);
    Session s;
    if (DWORD e = OpenCardSession(pin.serial, LockKind::Exclusive, &s)) return e;
    if (DWORD e = CheckPinKey(pin, s.meta)) return e;
    std::string dir;
    if (DWORD e = ContainerDirOf(pin.serial, name, &dir)) return e;
    std::string base = dir + "/" + KindName(keyKind);
    // The .pub file serves as the slot's marker, because it is written before the .key file.
    // MustBeEmpty refuses a slot that already holds a key pair.
    if (slot == KeySlot::MustBeEmpty && Exists(base + ".pub")) return static_cast<DWORD>(NTE_EXISTS);
    Bytes sealed;
    // The key is sealed before any file is touched, so a sealing failure leaves the slot as it
    // was.
    if (DWORD e = SealKey(pin, name, keyKind, privateDer, &sealed)) return e;
    // The public key first: a key file is never there without its public half. Each is whole on the disk
    // before its name, and one sync of the folder then puts both names there: a key made is a key kept.
    if (DWORD e = WriteFileAtomic(base + ".pub", publicDer.data(), publicDer.size(), posix::Durability::Whole))
        return e;
    // Any earlier certificate belongs to the key being replaced. It is removed between the two key
    // files, and a missing file is ignored.
    unlink((base + ".cer").c_str());
    if (DWORD e = WriteFileAtomic(base + ".key", sealed.data(), sealed.size(), posix::Durability::Whole)) return e;
    return detail::ErrnoToWin32(posix::SyncFolder(dir));
}

DWORD ReadPrivateKey(const PinKey& pin, const std::string& name, DWORD keyKind, SecretBytes* privateDer) {
    if (!KindName(keyKind)) return static_cast<DWORD>(NTE_BAD_KEY);
    Session s;
    // A shared lock is enough: CheckPinKey checks against the metadata loaded under this lock, and
    // ReadKeyBlob copes with a PIN change halfway through.
    if (DWORD e = OpenCardSession(pin.serial, LockKind::Shared, &s)) return e;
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

// The shared read for the public key and the certificate; no PIN is needed. The missing parameter
// lets each caller report its own error for an absent file.
DWORD ReadContainerFile(const std::string& serial, const std::string& name, DWORD keyKind, const char* ext,
                        DWORD missing, std::vector<unsigned char>* out) {
    if (!KindName(keyKind)) return static_cast<DWORD>(NTE_BAD_KEY);
    Session s;
    if (DWORD e = OpenCardSession(serial, LockKind::Shared, &s)) return e;
    std::string dir;
    if (DWORD e = ContainerDirOf(serial, name, &dir)) return e;
    std::string data;
    DWORD e = ReadWholeFile(dir + "/" + KindName(keyKind) + ext, &data);
    // An absent file maps to the caller's code; every other read error, ERROR_FILE_CORRUPT for an
    // oversized file included, passes through unchanged.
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

DWORD WriteCertificate(const PinKey& pin, const std::string& name, DWORD keyKind,
                       const std::vector<unsigned char>& der) {
    if (!KindName(keyKind)) return static_cast<DWORD>(NTE_BAD_KEY);
    Session s;
    if (DWORD e = OpenCardSession(pin.serial, LockKind::Exclusive, &s)) return e;
    if (DWORD e = CheckPinKey(pin, s.meta)) return e;
    std::string dir;
    if (DWORD e = ContainerDirOf(pin.serial, name, &dir)) return e;
    std::string base = dir + "/" + KindName(keyKind);
    // A certificate is attached only to a slot that holds a key, judged by the .pub file.
    if (!Exists(base + ".pub")) return static_cast<DWORD>(NTE_NO_KEY);
    // This write uses the default Cached durability, unlike the key files, which WriteKey writes
    // Whole and then syncs.
    return WriteFileAtomic(base + ".cer", der.data(), der.size());
}

DWORD ReadCertificate(const std::string& serial, const std::string& name, DWORD keyKind,
                      std::vector<unsigned char>* der) {
    return ReadContainerFile(serial, name, keyKind, ".cer", static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND), der);
}

DWORD KeyKinds(const std::string& serial, const std::string& name, DWORD* mask) {
    Session s;
    if (DWORD e = OpenCardSession(serial, LockKind::Shared, &s)) return e;
    std::string dir;
    if (DWORD e = ContainerDirOf(serial, name, &dir)) return e;
    *mask = 0;
    // Bit values match the kind numbers KindName takes: 1 for exchange, 2 for signature; both
    // present gives 3.
    if (Exists(dir + "/exchange.pub")) *mask |= 1;
    if (Exists(dir + "/signature.pub")) *mask |= 2;
    return 0;
}

}  // namespace platform::token
