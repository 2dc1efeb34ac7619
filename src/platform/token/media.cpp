// Token media on the system root: the models, making, listing, inserting and deleting tokens, and
// the sessions that hold a token's lock while its files are read or written.
#include "token/internal.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/kernel.h"

namespace platform::token {

DWORD ReadWholeFile(const std::string& path, std::string* out) {
    // posix::ReadWholeFile reports EFBIG for a file over kMaxFileSize (1 MiB). That is treated as
    // a damaged token file rather than a system error.
    int err = posix::ReadWholeFile(path, kMaxFileSize, out);
    if (err == EFBIG) return ERROR_FILE_CORRUPT;
    return detail::ErrnoToWin32(err);
}

DWORD WriteFileAtomic(const std::string& path, const void* data, std::size_t size, posix::Durability durability) {
    // Every token file is created with mode 0600.
    return detail::ErrnoToWin32(posix::WriteFileAtomic(path, data, size, 0600, durability));
}

DWORD WriteFileAtomic(const std::string& path, const std::string& data, posix::Durability durability) {
    return WriteFileAtomic(path, data.data(), data.size(), durability);
}

DWORD OpenSession(const std::string& serial, LockKind kind, Session* s) {
    // An invalid serial or a missing folder stops here, before any lock file is opened or created.
    if (!ValidSerial(serial) || !Exists(TokenDir(serial))) return ERROR_FILE_NOT_FOUND;
    // The lock lives in the Session and is held until the Session is destroyed. It stays held even
    // when LoadMeta fails, which DeleteToken relies on.
    s->lock = std::make_unique<FileLock>(LockPath(serial), kind);
    if (DWORD e = s->lock->error()) return e;
    // Only an exclusive holder can be sure that no other writer is partway through, so only then
    // are leftover temporary files removed.
    if (kind == LockKind::Exclusive) posix::RemoveStaleTemporaries(TokenDir(serial));
    return LoadMeta(serial, &s->meta);
}

DWORD OpenCardSession(const std::string& serial, LockKind kind, Session* s) {
    if (DWORD e = OpenSession(serial, kind, s)) return e;
    // A token whose card is marked as not inserted refuses every container operation with
    // SCARD_E_NO_SMARTCARD; SetInserted and ReadToken use OpenSession instead.
    return s->meta.info.inserted ? 0 : static_cast<DWORD>(SCARD_E_NO_SMARTCARD);
}

const std::vector<Model>& Models() {
    // The table is built once, on first call, and lives for the rest of the process, so the
    // pointers that FindModel returns stay valid.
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
        // A model can be found by its id or by its name; this is how ParseMeta checks the stored
        // model field.
        if (detail::NamesEqualIgnoreCase(idOrName, m.id) || detail::NamesEqualIgnoreCase(idOrName, m.name))
            return &m;
    }
    return nullptr;
}

// The PIN comes from the setting that the model names. If the setting is empty, MakeToken refuses
// unless a PIN was supplied.
std::string FactoryPin(const Model& model) { return Setting(model.pinSetting); }

std::string TokensDir() { return std::string(SystemRootDir()) + "/tokens"; }

std::string TokenDir(const std::string& serial) { return TokensDir() + "/" + serial; }

// 1 to 32 ASCII letters, digits or hyphens. Such a name cannot contain '/' or start with '.', so a
// token folder never collides with .lock, .new-* or .del-*, and ListTokens skips those entries.
bool ValidSerial(std::string_view serial) {
    if (serial.empty() || serial.size() > 32) return false;
    return std::all_of(serial.begin(), serial.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
    });
}

DWORD MakeToken(const Model& model, const std::string& serial, const MakeOptions& options, TokenInfo* info) {
    if (!ValidSerial(serial)) return ERROR_INVALID_PARAMETER;
    std::string pin = options.pin.empty() ? FactoryPin(model) : options.pin;
    if (pin.empty()) return ERROR_INVALID_PARAMETER;
    std::string tokens = TokensDir();
    // The error is ignored because the folder usually exists already; the lock on the next line
    // fails if it cannot be made.
    mkdir(tokens.c_str(), 0755);
    // One maker at a time, so two tokens never take the same reader slot.
    FileLock makers(tokens + "/.lock", LockKind::Exclusive);
    if (DWORD e = makers.error()) return e;
    if (Exists(TokenDir(serial))) return ERROR_ALREADY_EXISTS;

    Meta m;
    m.info.serial = serial;
    m.info.model = model.name;
    std::vector<TokenInfo> existing = ListTokens();
    // The first free "<prefix> N" wins: with "<prefix> 0" and "<prefix> 2" taken, the new token
    // gets "<prefix> 1". Only tokens that ListTokens can load count as taken.
    for (int slot = 0;; ++slot) {
        std::string reader = std::string(model.readerPrefix) + " " + std::to_string(slot);
        if (std::none_of(existing.begin(), existing.end(), [&](const TokenInfo& t) { return t.reader == reader; })) {
            m.info.reader = reader;
            break;
        }
    }
    m.info.inserted = options.inserted;
    m.info.insertions = options.inserted ? 1 : 0;
    // The defaults are clamped to 1–255 and 0–100000, the same ranges ParseMeta accepts, so a
    // token made from settings always loads back.
    m.info.retriesMax = options.retriesMax ? options.retriesMax
                                           : static_cast<DWORD>(std::clamp(SettingInt("token.pin_retries"), 1L, 255L));
    m.info.retriesLeft = m.info.retriesMax;
    m.info.containerLimit =
        options.containerLimit ? options.containerLimit
                               : static_cast<DWORD>(std::clamp(SettingInt("token.container_limit"), 0L, 100000L));
    SecretBytes key;
    if (DWORD e = SetPinMaterial(pin, &m, &key)) return e;

    // Laid out under a temporary name and renamed into place: a token is there whole or not at all.
    std::string temp = tokens + "/.new-" + serial + "-" + std::to_string(getpid());
    // The name carries the process id. Removing first clears a leftover from an earlier run that
    // crashed under the same name.
    RemoveTree(temp);
    if (mkdir(temp.c_str(), 0700) != 0 || mkdir((temp + "/containers").c_str(), 0700) != 0) {
        DWORD e = detail::ErrnoToWin32(errno);
        RemoveTree(temp);
        return e;
    }
    DWORD e = WriteFileAtomic(temp + "/" + kMetaFile, FormatMeta(m));
    if (e == 0) {
        // An empty lock file is created so that every later OpenSession has a file to lock.
        int fd = open((temp + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            e = detail::ErrnoToWin32(errno);
        else
            close(fd);
    }
    // The rename publishes the token; until then no other process sees the token's folder.
    if (e == 0 && rename(temp.c_str(), TokenDir(serial).c_str()) != 0) e = detail::ErrnoToWin32(errno);
    if (e != 0) {
        RemoveTree(temp);
        return e;
    }
    if (info) *info = m.info;
    return 0;
}

DWORD DeleteToken(const std::string& serial) {
    Session s;
    DWORD e = OpenSession(serial, LockKind::Exclusive, &s);
    // The lock stays held while the folder is renamed away, so no session is partway through when
    // the token disappears.
    if (e != 0 && e != ERROR_FILE_CORRUPT) return e;  // a damaged token can still be thrown away
    std::string doomed = TokensDir() + "/.del-" + serial + "-" + std::to_string(getpid());
    // Renaming first makes the token vanish in one step; a crash during RemoveTree leaves only a
    // .del-* folder, which ListTokens ignores.
    if (rename(TokenDir(serial).c_str(), doomed.c_str()) != 0) return detail::ErrnoToWin32(errno);
    RemoveTree(doomed);
    return 0;
}

DWORD SetInserted(const std::string& serial, bool inserted) {
    Session s;
    if (DWORD e = OpenSession(serial, LockKind::Exclusive, &s)) return e;
    // Setting the current state again is a no-op, so insertions counts only changes from removed
    // to inserted.
    if (s.meta.info.inserted == inserted) return 0;
    s.meta.info.inserted = inserted;
    if (inserted) s.meta.info.insertions += 1;
    return StoreMeta(s.meta);
}

DWORD ReadToken(const std::string& serial, TokenInfo* info) {
    Session s;
    if (DWORD e = OpenSession(serial, LockKind::Shared, &s)) return e;
    *info = s.meta.info;
    return 0;
}

// Each token's metadata is read without its lock: the file is only ever replaced whole (written aside and
// renamed into place), so a read sees one state or the next, and a list of the readers, which every
// container lookup by reader makes, waits on no token's session and opens no lock files.
std::vector<TokenInfo> ListTokens(std::vector<std::string>* damaged) {
    std::vector<TokenInfo> tokens;
    for (const std::string& name : DirEntries(TokensDir())) {
        if (!ValidSerial(name)) continue;
        Meta m;
        // LoadMeta returns ERROR_FILE_NOT_FOUND only when the folder itself is gone. A token
        // deleted during the listing is therefore dropped, not reported as damaged.
        DWORD e = LoadMeta(name, &m);
        if (e == 0)
            tokens.push_back(m.info);
        else if (damaged && e != ERROR_FILE_NOT_FOUND)
            damaged->push_back(name);
    }
    // Readers are compared as strings, so "<prefix> 10" sorts before "<prefix> 2".
    std::sort(tokens.begin(), tokens.end(), [](const TokenInfo& a, const TokenInfo& b) { return a.reader < b.reader; });
    return tokens;
}

MetaStamp StampOf(const std::string& serial) {
    MetaStamp stamp;
    struct stat st;
    // An invalid serial or a failed stat gives a default stamp.
    if (!ValidSerial(serial) || stat(MetaPath(serial).c_str(), &st) != 0) return stamp;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    // Seconds and nanoseconds combined into one count: 2 s plus 5 ns gives 2000000005. Together
    // with inode and size, this lets callers notice a replaced metadata file.
    stamp.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return stamp;
}

}  // namespace platform::token
