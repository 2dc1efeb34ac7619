// A hive is one SQLite database: keys and values in two tables, every write one transaction, reads
// cached and validated against a change counter that every writing process bumps.
#include "kernel/kernel.h"
#include "kit/kit.h"
#include "posix/posix.h"
#include "registry/internal.h"

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <tuple>
#include <unordered_map>

namespace platform::registry {
namespace {

constexpr int kBusyTimeoutMs = 30000;
constexpr std::size_t kCacheLimit = 4096;
// An enumeration through a handle reads this many rows at once, fewer once they hold this many bytes.
constexpr int kPageRows = 256;
constexpr int kLongestPageRows = 4096;  // a walk that goes on reads pages twice as long, up to this
constexpr std::size_t kKeptPages = 32;   // of kPageBytes at most each
constexpr std::size_t kPageBytes = 256 * 1024;

const char* const kSchema = R"(
CREATE TABLE keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL, name TEXT NOT NULL,
                  folded TEXT NOT NULL, last_write INTEGER NOT NULL);
CREATE UNIQUE INDEX keys_by_name ON keys(parent, folded);
CREATE TABLE vals(key INTEGER NOT NULL, name TEXT NOT NULL, folded TEXT NOT NULL, type INTEGER NOT NULL,
                  data BLOB NOT NULL, PRIMARY KEY(key, folded)) WITHOUT ROWID;
)";

// SQLite results become Win32 errors here and nowhere else.
LONG SqliteToWin32(int rc) {
    switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE: return ERROR_SUCCESS;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return ERROR_ACCESS_DENIED;
    case SQLITE_NOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_FULL: return ERROR_DISK_FULL;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ERROR_BUSY;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return ERROR_REGISTRY_CORRUPT;
    case SQLITE_TOOBIG: return ERROR_INVALID_PARAMETER;
    default: return ERROR_REGISTRY_IO_FAILED;
    }
}

std::int64_t NowTicks() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return (static_cast<std::int64_t>(ts.tv_sec) + 11644473600LL) * 10000000LL + ts.tv_nsec / 100;
}

// One prepared statement in use: bound, stepped, and reset when the scope ends.
class Query {
public:
    explicit Query(sqlite3_stmt* stmt) : stmt_(stmt) {}
    ~Query() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;
    Query& Int(int i, std::int64_t v) {
        sqlite3_bind_int64(stmt_, i, v);
        return *this;
    }
    Query& Text(int i, std::string_view v) {
        sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
        return *this;
    }
    Query& Blob(int i, std::string_view v) {
        sqlite3_bind_blob(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
        return *this;
    }
    int Step() { return sqlite3_step(stmt_); }
    std::int64_t ColInt(int c) const { return sqlite3_column_int64(stmt_, c); }
    std::string ColBytes(int c) const { return std::string(ColView(c)); }
    // The column's bytes until the next step.
    std::string_view ColView(int c) const {
        const void* p = sqlite3_column_blob(stmt_, c);
        int n = sqlite3_column_bytes(stmt_, c);
        return p ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string_view();
    }

private:
    sqlite3_stmt* stmt_;
};

// Two counters in a small shared file beside the hive: a writer bumps "begun" inside its transaction
// and raises "ended" to it after the commit. Equal counters mean no write is in flight, so what a
// reader reads afterwards is at least that version; unequal ones (a writer at work, or killed in the
// middle) make readers bypass their cache until the next writer repairs the pair.
class ChangeCounter {
public:
    explicit ChangeCounter(const std::string& path) {
        posix::Fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        bool writable = fd.valid();
        if (!writable) fd = posix::Fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) return;
        struct stat st{};
        if (writable && fstat(fd.get(), &st) == 0 && st.st_size < static_cast<off_t>(sizeof(Shared)))
            if (ftruncate(fd.get(), sizeof(Shared)) != 0) writable = false;
        if (fstat(fd.get(), &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(Shared))) {
            void* p = mmap(nullptr, sizeof(Shared), writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED,
                           fd.get(), 0);
            if (p != MAP_FAILED) shared_ = static_cast<Shared*>(p);
        }
        writable_ = writable && shared_;
    }
    ~ChangeCounter() {
        if (shared_) munmap(shared_, sizeof(Shared));
    }
    ChangeCounter(const ChangeCounter&) = delete;
    ChangeCounter& operator=(const ChangeCounter&) = delete;

    // The settled version, or nullopt while the counters disagree (or there is no counter).
    std::optional<std::uint64_t> Settled() const {
        if (!shared_) return std::nullopt;
        std::uint64_t begun = shared_->begun.load(std::memory_order_acquire);
        std::uint64_t ended = shared_->ended.load(std::memory_order_acquire);
        if (begun != ended) return std::nullopt;
        return begun;
    }
    std::uint64_t Begun() const { return shared_ ? shared_->begun.load(std::memory_order_acquire) : 0; }
    // Inside the write transaction: no other writer runs, so whatever began before has finished.
    std::uint64_t Begin() {
        if (!writable_) return 0;
        RaiseEnded(shared_->begun.load(std::memory_order_acquire));
        return shared_->begun.fetch_add(1, std::memory_order_acq_rel) + 1;
    }
    void End(std::uint64_t version) {
        if (writable_) RaiseEnded(version);
    }

private:
    struct Shared {
        std::atomic<std::uint64_t> begun;
        std::atomic<std::uint64_t> ended;
    };
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
    void RaiseEnded(std::uint64_t to) {
        std::uint64_t cur = shared_->ended.load(std::memory_order_acquire);
        while (cur < to && !shared_->ended.compare_exchange_weak(cur, to, std::memory_order_acq_rel)) {
        }
    }
    Shared* shared_ = nullptr;
    bool writable_ = false;
};

enum Stmt {
    kFindChild,
    kKeyExists,
    kGetValue,
    kInsertKey,
    kTouchKey,
    kSetValue,
    kDeleteValue,
    kCountChildren,
    kDeleteValues,
    kDeleteKeyRow,
    kNthChild,
    kNthValue,
    kNextChild,
    kNextValue,
    kKeyStats,
    kValueStats,
    kStmtCount
};

const char* const kSql[kStmtCount] = {
    "SELECT id FROM keys WHERE parent=?1 AND folded=?2",
    "SELECT 1 FROM keys WHERE id=?1",
    "SELECT type, data FROM vals WHERE key=?1 AND folded=?2",
    "INSERT INTO keys(parent, name, folded, last_write) VALUES(?1, ?2, ?3, ?4)",
    "UPDATE keys SET last_write=?2 WHERE id=?1",
    "INSERT INTO vals(key, name, folded, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(key, folded) DO UPDATE SET type=excluded.type, data=excluded.data",
    "DELETE FROM vals WHERE key=?1 AND folded=?2",
    "SELECT count(*) FROM keys WHERE parent=?1",
    "DELETE FROM vals WHERE key=?1",
    "DELETE FROM keys WHERE id=?1",
    "SELECT name, last_write, folded FROM keys WHERE parent=?1 ORDER BY folded LIMIT ?3 OFFSET ?2",
    "SELECT name, type, data, folded FROM vals WHERE key=?1 ORDER BY folded LIMIT ?3 OFFSET ?2",
    "SELECT name, last_write, folded FROM keys WHERE parent=?1 AND folded>?2 ORDER BY folded LIMIT ?3",
    "SELECT name, type, data, folded FROM vals WHERE key=?1 AND folded>?2 ORDER BY folded LIMIT ?3",
    "SELECT count(*), coalesce(max(length(name)), 0), (SELECT last_write FROM keys WHERE id=?1) "
    "FROM keys WHERE parent=?1",
    "SELECT count(*), coalesce(max(length(name)), 0), coalesce(max(length(data)), 0) FROM vals WHERE key=?1",
};

// Numbers the states of every hive object of the process, so that a cursor never outlives its
// hive's state, not even into a hive opened anew (with RegistryLock() held).
std::uint64_t& Generations() {
    static std::uint64_t count = 0;
    return count;
}

std::string CacheKey(std::int64_t id, std::string_view text) {
    std::string k(reinterpret_cast<const char*>(&id), sizeof id);
    k.append(text);
    return k;
}

class SqliteHive final : public Hive {
public:
    ~SqliteHive() override {
        for (sqlite3_stmt* s : stmts_) sqlite3_finalize(s);
        if (db_) sqlite3_close(db_);
    }

    LONG Open(HiveId id, const std::string& path) {
        // SQLite makes a new database readable by all and gives its -wal and -shm files the database's
        // mode: a hive it has yet to make is made here first, the owner's alone.
        posix::Fd(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
        if (rc != SQLITE_OK) return SqliteToWin32(rc);
        sqlite3_busy_timeout(db_, kBusyTimeoutMs);
        readOnly_ = sqlite3_db_readonly(db_, "main") == 1;
        if (!readOnly_) {
            Exec("PRAGMA journal_mode=WAL");
            Exec("PRAGMA synchronous=NORMAL");  // WAL: a killed process loses nothing committed
        }
        counter_ = std::make_unique<ChangeCounter>(path + ".chg");
        if (readOnly_ && SchemaVersion() < 0 && (rc = OpenImmutable(path)) != SQLITE_OK) return SqliteToWin32(rc);
        if (LONG err = EnsureSchema(id); err != ERROR_SUCCESS) return err;
        for (int i = 0; i < kStmtCount; ++i) {
            rc = sqlite3_prepare_v3(db_, kSql[i], -1, SQLITE_PREPARE_PERSISTENT, &stmts_[i], nullptr);
            if (rc != SQLITE_OK) return SqliteToWin32(rc);
        }
        return ERROR_SUCCESS;
    }

    // A hive read through a frozen view must be opened again once anybody has written it.
    bool Stale() const { return immutable_ && counter_ && counter_->Begun() != openedAt_; }

private:
    // A WAL hive that nobody holds open has no -shm file, and a process that may not write the folder
    // cannot make one: it reads the file as it lies, and reopens when a writer has been at work.
    int OpenImmutable(const std::string& path) {
        sqlite3_close(db_);
        db_ = nullptr;
        std::string uri = "file:";
        for (unsigned char ch : path) {
            if (std::isalnum(ch) || ch == '/' || ch == '.' || ch == '-' || ch == '_') {
                uri += static_cast<char>(ch);
            } else {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02X", ch);
                uri += hex;
            }
        }
        uri += "?immutable=1";
        openedAt_ = counter_->Begun();
        immutable_ = true;
        return sqlite3_open_v2(uri.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    }

public:
    bool ReadOnly() const override { return readOnly_; }

    LONG FindKey(std::int64_t start, std::string_view rawPath, const std::vector<Name>& levels,
                 std::int64_t* id) override {
        bool cached = Validate();
        std::string ck;
        if (cached) {
            ck = CacheKey(start, rawPath);
            if (auto it = paths_.find(ck); it != paths_.end()) {
                if (it->second == 0) return ERROR_FILE_NOT_FOUND;
                *id = it->second;
                return ERROR_SUCCESS;
            }
        }
        std::int64_t found = 0;
        LONG err = levels.empty() ? (KeyExistsUncached(start) ? (found = start, ERROR_SUCCESS) : ERROR_KEY_DELETED)
                                  : Walk(start, levels, &found, nullptr);
        if (cached && (err == ERROR_SUCCESS || err == ERROR_FILE_NOT_FOUND)) Remember(paths_, ck, found);
        if (err == ERROR_SUCCESS) *id = found;
        return err;
    }

    std::optional<LONG> FindCachedKey(std::int64_t start, std::string_view rawPath, std::int64_t* id) override {
        if (!Validate()) return std::nullopt;
        auto it = paths_.find(CacheKey(start, rawPath));
        if (it == paths_.end()) return std::nullopt;
        if (it->second == 0) return ERROR_FILE_NOT_FOUND;
        *id = it->second;
        return ERROR_SUCCESS;
    }

    bool KeyExists(std::int64_t id) override {
        bool cached = Validate();
        if (cached)
            if (auto it = exists_.find(id); it != exists_.end()) return it->second;
        bool exists = KeyExistsUncached(id);
        if (cached) Remember(exists_, id, exists);
        return exists;
    }

    LONG GetValue(std::int64_t key, const Name& name, StoredValue* out) override {
        bool cached = Validate();
        std::string ck;
        if (cached) {
            ck = CacheKey(key, name.folded);
            if (auto it = values_.find(ck); it != values_.end()) {
                if (!it->second) return ERROR_FILE_NOT_FOUND;
                *out = *it->second;
                return ERROR_SUCCESS;
            }
        }
        std::optional<StoredValue> found;
        {
            Query q(stmts_[kGetValue]);
            q.Int(1, key).Text(2, name.folded);
            int rc = q.Step();
            if (rc == SQLITE_ROW)
                found = StoredValue{static_cast<DWORD>(q.ColInt(0)), q.ColBytes(1)};
            else if (rc != SQLITE_DONE)
                return SqliteToWin32(rc);
        }
        if (cached) Remember(values_, ck, found);
        if (!found) return ERROR_FILE_NOT_FOUND;
        *out = std::move(*found);
        return ERROR_SUCCESS;
    }

    LONG CreateKey(std::int64_t start, const std::vector<Name>& levels, std::int64_t* id, bool* created) override {
        return Write([&] {
            if (!KeyExistsUncached(start)) return static_cast<LONG>(ERROR_KEY_DELETED);
            return Walk(start, levels, id, created);
        });
    }

    LONG SetValue(std::int64_t key, const Name& name, DWORD type, std::string_view bytes) override {
        return Write([&]() -> LONG {
            if (!KeyExistsUncached(key)) return ERROR_KEY_DELETED;
            Query q(stmts_[kSetValue]);
            q.Int(1, key).Text(2, name.text).Text(3, name.folded).Int(4, type).Blob(5, bytes);
            if (int rc = q.Step(); rc != SQLITE_DONE) return SqliteToWin32(rc);
            return Touch(key);
        });
    }

    LONG DeleteValue(std::int64_t key, const Name& name) override {
        return Write([&]() -> LONG {
            if (!KeyExistsUncached(key)) return ERROR_KEY_DELETED;
            Query q(stmts_[kDeleteValue]);
            q.Int(1, key).Text(2, name.folded);
            if (int rc = q.Step(); rc != SQLITE_DONE) return SqliteToWin32(rc);
            if (sqlite3_changes(db_) == 0) return ERROR_FILE_NOT_FOUND;
            return Touch(key);
        });
    }

    LONG DeleteKey(std::int64_t id) override {
        return Write([&]() -> LONG {
            std::int64_t parent = 0;
            if (!ParentOf(id, &parent)) return ERROR_KEY_DELETED;
            {
                Query q(stmts_[kCountChildren]);
                q.Int(1, id);
                if (q.Step() != SQLITE_ROW) return ERROR_REGISTRY_IO_FAILED;
                if (q.ColInt(0) > 0) return ERROR_ACCESS_DENIED;
            }
            for (Stmt s : {kDeleteValues, kDeleteKeyRow}) {
                Query q(stmts_[s]);
                q.Int(1, id);
                if (int rc = q.Step(); rc != SQLITE_DONE) return SqliteToWin32(rc);
            }
            return Touch(parent);
        });
    }

    LONG Flush() override {
        if (readOnly_) return ERROR_SUCCESS;
        int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        return rc == SQLITE_BUSY ? ERROR_SUCCESS : SqliteToWin32(rc);
    }

    LONG NthSubKey(std::int64_t key, DWORD index, EnumCursor* cursor, const Entry** out) override {
        return NthRow(kNthChild, kNextChild, key, index, cursor, out, [](const Query& q, Entry* e) {
            e->name = q.ColBytes(0);
            e->lastWrite = FileTimeFromTicks(q.ColInt(1));
            return q.ColView(2);
        });
    }

    LONG NthValue(std::int64_t key, DWORD index, EnumCursor* cursor, const Entry** out) override {
        return NthRow(kNthValue, kNextValue, key, index, cursor, out, [](const Query& q, Entry* e) {
            e->name = q.ColBytes(0);
            e->value = StoredValue{static_cast<DWORD>(q.ColInt(1)), q.ColBytes(2)};
            return q.ColView(3);
        });
    }

    LONG Info(std::int64_t key, KeyInfo* out) override {
        Query k(stmts_[kKeyStats]);
        k.Int(1, key);
        if (int rc = k.Step(); rc != SQLITE_ROW) return SqliteToWin32(rc);
        Query v(stmts_[kValueStats]);
        v.Int(1, key);
        if (int rc = v.Step(); rc != SQLITE_ROW) return SqliteToWin32(rc);
        out->subKeys = static_cast<DWORD>(k.ColInt(0));
        out->maxSubKeyLen = static_cast<DWORD>(k.ColInt(1));
        out->lastWrite = FileTimeFromTicks(k.ColInt(2));
        out->values = static_cast<DWORD>(v.ColInt(0));
        out->maxValueNameLen = static_cast<DWORD>(v.ColInt(1));
        out->maxValueLen = static_cast<DWORD>(v.ColInt(2));
        return ERROR_SUCCESS;
    }

    // Every state has its own generation: a drop of the cache makes a new one, greater than all before.
    std::optional<std::uint64_t> State() override { return Validate() ? std::optional(generation_) : std::nullopt; }

private:
    void Exec(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

    LONG ExecOrFail(const char* sql) { return SqliteToWin32(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr)); }

    // True when the cache may be used; drops it when another write has happened since the last look.
    bool Validate() {
        std::optional<std::uint64_t> v = counter_ ? counter_->Settled() : std::nullopt;
        if (!v) {
            DropCache();
            return false;
        }
        if (!version_ || *version_ != *v) {
            DropCache();
            version_ = v;
        }
        return true;
    }

    void DropCache() {
        generation_ = ++Generations();
        paths_.clear();
        exists_.clear();
        values_.clear();
        pages_.clear();
        version_.reset();
    }

    template <class Map, class K, class V>
    void Remember(Map& map, const K& key, V&& value) {
        if (map.size() >= kCacheLimit) map.clear();
        map.emplace(key, std::forward<V>(value));
    }

    // Runs body in one IMMEDIATE transaction; everything it did is committed or nothing is.
    LONG Write(const std::function<LONG()>& body) {
        if (readOnly_) return ERROR_ACCESS_DENIED;
        if (LONG err = ExecOrFail("BEGIN IMMEDIATE"); err != ERROR_SUCCESS) return err;
        std::uint64_t version = counter_ ? counter_->Begin() : 0;
        DropCache();
        LONG err = body();
        if (err == ERROR_SUCCESS) err = ExecOrFail("COMMIT");
        if (err != ERROR_SUCCESS) Exec("ROLLBACK");
        if (counter_) counter_->End(version);
        return err;
    }

    // The row at index of a listing in folded-name order. From the cursor's rows while nothing changed
    // since they were read; the index just past them continues after the last of them; any other is
    // sought by offset. read takes a row's columns into an entry and gives its folded name.
    template <class Read>
    LONG NthRow(Stmt byOffset, Stmt after, std::int64_t parent, DWORD index, EnumCursor* cursor, const Entry** out,
                Read read) {
        if (!cursor) single_ = EnumCursor{};  // a handle without a cursor reads the one row
        EnumCursor& c = cursor ? *cursor : single_;
        const bool unchanged = Validate();
        const bool kept = c.valid && unchanged && c.generation == generation_;
        const DWORD end = c.first + static_cast<DWORD>(c.size());
        if (!kept || index < c.first || index > end || (index == end && !c.page->atEnd)) {
            const bool follow = kept && index == end;
            const int limit = !cursor ? 1
                              : follow ? std::min(kLongestPageRows, 2 * std::max(kPageRows, static_cast<int>(c.size())))
                                       : kPageRows;
            // A page is the same for the same start and length while the hive is: a walk again of the
            // same key (each open of a store walks its key) reads no statement.
            const PageKey key{byOffset, parent, index, limit};
            auto found = unchanged && cursor ? pages_.find(key) : pages_.end();
            if (found != pages_.end()) {
                c = EnumCursor{true, generation_, index, found->second};
            } else {
                if (LONG err = ReadRows(follow ? after : byOffset, parent, index, follow, limit, unchanged, &c, read);
                    err != ERROR_SUCCESS)
                    return err;
                if (unchanged && cursor) {
                    if (pages_.size() >= kKeptPages) pages_.clear();
                    pages_.emplace(key, c.page);
                }
            }
        }
        if (index - c.first >= c.size()) return ERROR_NO_MORE_ITEMS;
        *out = &c.page->rows[index - c.first];
        return ERROR_SUCCESS;
    }

    // Up to limit rows from index (follow: from the one after the cursor's last row) into the cursor.
    template <class Read>
    LONG ReadRows(Stmt stmt, std::int64_t parent, DWORD index, bool follow, int limit, bool unchanged, EnumCursor* c,
                  Read read) {
        auto page = std::make_shared<EnumPage>();
        std::vector<Entry>& rows = page->rows;
        rows.reserve(static_cast<std::size_t>(std::min(limit, kPageRows)));
        std::size_t bytes = 0;
        int rc = SQLITE_DONE;
        {
            Query q(stmts_[stmt]);
            q.Int(1, parent).Int(3, limit);
            if (follow)
                q.Text(2, c->page->lastFolded);
            else
                q.Int(2, index);
            while (bytes < kPageBytes && (rc = q.Step()) == SQLITE_ROW) {
                page->lastFolded.assign(read(q, &rows.emplace_back()));  // one buffer: the last row's is kept
                bytes += rows.back().name.size() + rows.back().value.bytes.size();
            }
        }
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            c->valid = false;
            return SqliteToWin32(rc);
        }
        page->atEnd = rc == SQLITE_DONE && rows.size() < static_cast<std::size_t>(limit);
        *c = EnumCursor{unchanged, generation_, index, std::move(page)};
        return ERROR_SUCCESS;
    }

    bool KeyExistsUncached(std::int64_t id) {
        Query q(stmts_[kKeyExists]);
        q.Int(1, id);
        return q.Step() == SQLITE_ROW;
    }

    bool ParentOf(std::int64_t id, std::int64_t* parent) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, "SELECT parent FROM keys WHERE id=?1", -1, &s, nullptr) != SQLITE_OK) return false;
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(s, sqlite3_finalize);
        sqlite3_bind_int64(s, 1, id);
        if (sqlite3_step(s) != SQLITE_ROW) return false;
        *parent = sqlite3_column_int64(s, 0);
        return true;
    }

    LONG Touch(std::int64_t key) {
        Query q(stmts_[kTouchKey]);
        q.Int(1, key).Int(2, NowTicks());
        return SqliteToWin32(q.Step());
    }

    // Walks levels from start; with created set (inside a write) it makes the missing ones.
    LONG Walk(std::int64_t start, const std::vector<Name>& levels, std::int64_t* id, bool* created) {
        std::int64_t cur = start;
        bool madeLast = false;
        for (const Name& level : levels) {
            std::int64_t next = 0;
            {
                Query q(stmts_[kFindChild]);
                q.Int(1, cur).Text(2, level.folded);
                int rc = q.Step();
                if (rc == SQLITE_ROW)
                    next = q.ColInt(0);
                else if (rc != SQLITE_DONE)
                    return SqliteToWin32(rc);
            }
            madeLast = next == 0;
            if (madeLast) {
                if (!created) return ERROR_FILE_NOT_FOUND;
                if (LONG err = InsertKey(cur, level, &next); err != ERROR_SUCCESS) return err;
            }
            cur = next;
        }
        *id = cur;
        if (created) *created = madeLast;
        return ERROR_SUCCESS;
    }

    LONG InsertKey(std::int64_t parent, const Name& name, std::int64_t* id) {
        std::int64_t now = NowTicks();
        Query q(stmts_[kInsertKey]);
        q.Int(1, parent).Text(2, name.text).Text(3, name.folded).Int(4, now);
        if (int rc = q.Step(); rc != SQLITE_DONE) return SqliteToWin32(rc);
        *id = sqlite3_last_insert_rowid(db_);
        return Touch(parent);
    }

    LONG EnsureSchema(HiveId id) {
        if (SchemaVersion() > 0) return ERROR_SUCCESS;
        if (readOnly_) return ERROR_REGISTRY_IO_FAILED;
        if (LONG err = ExecOrFail("BEGIN IMMEDIATE"); err != ERROR_SUCCESS) return err;
        LONG err = ERROR_SUCCESS;
        if (SchemaVersion() == 0) err = CreateSchema(id);
        err = err == ERROR_SUCCESS ? ExecOrFail("COMMIT") : err;
        if (err != ERROR_SUCCESS) Exec("ROLLBACK");
        return err;
    }

    int SchemaVersion() {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &s, nullptr) != SQLITE_OK) return -1;
        int v = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
        sqlite3_finalize(s);
        return v;
    }

    LONG CreateSchema(HiveId id) {
        if (LONG err = ExecOrFail(kSchema); err != ERROR_SUCCESS) return err;
        sqlite3_stmt* s = nullptr;
        int rc = sqlite3_prepare_v2(db_, "INSERT INTO keys(id, parent, name, folded, last_write) VALUES(1, 0, '', '', ?1)",
                                    -1, &s, nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_bind_int64(s, 1, NowTicks());
            rc = sqlite3_step(s);
        }
        sqlite3_finalize(s);
        if (rc != SQLITE_DONE) return SqliteToWin32(rc);
        for (int i = 0; i < kStmtCount; ++i) {
            rc = sqlite3_prepare_v3(db_, kSql[i], -1, SQLITE_PREPARE_PERSISTENT, &stmts_[i], nullptr);
            if (rc != SQLITE_OK) return SqliteToWin32(rc);
        }
        LONG err = id == HiveId::Machine ? SeedMachine() : ERROR_SUCCESS;
        for (sqlite3_stmt*& st : stmts_) {
            sqlite3_finalize(st);
            st = nullptr;
        }
        return err != ERROR_SUCCESS ? err : ExecOrFail("PRAGMA user_version=1");
    }

    LONG SeedKey(const char* path, const std::vector<std::pair<const char*, std::string>>& strings) {
        std::vector<Name> levels;
        std::int64_t key = 0;
        bool created = false;
        if (LONG err = SplitKeyPath(path, &levels); err != ERROR_SUCCESS) return err;
        if (LONG err = Walk(kRootKeyId, levels, &key, &created); err != ERROR_SUCCESS) return err;
        for (const auto& [name, value] : strings) {
            std::string bytes = Utf16Bytes(detail::AnsiToUtf16(value) + u'\0');
            Name n = NameFromAnsi(name);
            Query q(stmts_[kSetValue]);
            q.Int(1, key).Text(2, n.text).Text(3, n.folded).Int(4, REG_SZ).Blob(5, bytes);
            if (int rc = q.Step(); rc != SQLITE_DONE) return SqliteToWin32(rc);
        }
        return ERROR_SUCCESS;
    }

    LONG SeedMachine();

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmts_[kStmtCount] = {};
    bool readOnly_ = false;
    bool immutable_ = false;
    std::uint64_t openedAt_ = 0;
    std::unique_ptr<ChangeCounter> counter_;
    std::optional<std::uint64_t> version_;
    std::uint64_t generation_ = 0;  // changes with every drop of the cache: enumeration cursors check it
    EnumCursor single_;             // the row read for a handle without cursors
    // The pages of listings read since the last drop of the cache, by statement, key, first index, length.
    using PageKey = std::tuple<int, std::int64_t, DWORD, int>;
    std::map<PageKey, std::shared_ptr<const EnumPage>> pages_;
    std::unordered_map<std::string, std::int64_t> paths_;  // 0: no such key
    std::unordered_map<std::int64_t, bool> exists_;
    std::unordered_map<std::string, std::optional<StoredValue>> values_;
};

// The product name Windows reports for a version, by major.minor and whether it is a workstation.
std::string ProductName(int major, int minor, bool workstation) {
    struct Row {
        int major, minor;
        const char* workstation;
        const char* server;
    };
    static const Row rows[] = {
        {5, 0, "Microsoft Windows 2000", "Microsoft Windows 2000"},
        {5, 1, "Microsoft Windows XP", "Microsoft Windows XP"},
        {5, 2, "Microsoft Windows XP", "Microsoft Windows Server 2003"},
        {6, 0, "Windows Vista (TM) Business", "Windows Server (R) 2008 Standard"},
        {6, 1, "Windows 7 Professional", "Windows Server 2008 R2 Standard"},
        {6, 2, "Windows 8 Pro", "Windows Server 2012 Standard"},
        {6, 3, "Windows 8.1 Pro", "Windows Server 2012 R2 Standard"},
        {10, 0, "Windows 10 Pro", "Windows Server 2016 Standard"},
    };
    for (const Row& r : rows)
        if (r.major == major && r.minor == minor) return workstation ? r.workstation : r.server;
    return "Windows";
}

LONG SqliteHive::SeedMachine() {
    std::string version = Setting("windows.version");  // "major.minor.build"
    int major = 0, minor = 0, build = 0;
    std::sscanf(version.c_str(), "%d.%d.%d", &major, &minor, &build);
    const bool wow64 = SettingFlag("windows.64bit");
    std::vector<std::pair<const char*, std::string>> current = {
        {"ProgramFilesDir", "C:\\Program Files"},
        {"CommonFilesDir", "C:\\Program Files\\Common Files"},
    };
    if (wow64) {
        current.push_back({"ProgramFilesDir (x86)", "C:\\Program Files (x86)"});
        current.push_back({"CommonFilesDir (x86)", "C:\\Program Files (x86)\\Common Files"});
    }
    std::vector<std::pair<const char*, std::string>> nt = {
        {"CurrentVersion", std::to_string(major) + "." + std::to_string(minor)},
        {"CurrentBuildNumber", std::to_string(build)},
        {"ProductName", ProductName(major, minor, SettingInt("windows.product_type") == 1)},
    };
    if (std::string sp = Setting("windows.service_pack"); !sp.empty()) nt.push_back({"CSDVersion", sp});
    LONG err = SeedKey("SOFTWARE\\Microsoft\\Windows\\CurrentVersion", current);
    if (err == ERROR_SUCCESS) err = SeedKey("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", nt);
    if (err == ERROR_SUCCESS) err = SeedKey("SOFTWARE\\Classes", {});
    return err;
}

struct Hives {
    bool forked = false;  // set in a fork()ed child: getpid() is a system call, too dear for every read
    std::unique_ptr<SqliteHive> hive[2];
    // A failed open is retried at most once a second: a log line must not pay for it every time.
    std::chrono::steady_clock::time_point retryAfter[2];
    LONG lastError[2] = {};
};

Hives& State() {
    static Hives* s = new Hives;
    return *s;
}

// A connection of the parent must not be used, nor closed, in a fork()ed child: its locks belong to
// the parent. The child keeps the objects reachable and opens its own.
void ForgetParentConnections(Hives& s) {
    static std::vector<std::unique_ptr<SqliteHive>>* inherited = new std::vector<std::unique_ptr<SqliteHive>>;
    for (auto& h : s.hive)
        if (h) inherited->push_back(std::move(h));
    s.forked = false;
}

void MarkForked() { State().forked = true; }

void CloseHives() {
    std::lock_guard guard(RegistryLock());
    Hives& s = State();
    if (s.forked) ForgetParentConnections(s);
    for (int i = 0; i < 2; ++i) {
        s.hive[i].reset();
        s.retryAfter[i] = {};
    }
}

std::string HivePath(HiveId id) {
    return id == HiveId::Machine ? std::string(SystemRootDir()) + "/registry/hklm.db"
                                 : detail::UserConfigDir() + "/hkcu.db";
}

}  // namespace

std::mutex& RegistryLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

Hive* GetHive(HiveId id, LONG* error) {
    static const int watching = pthread_atfork(nullptr, nullptr, &MarkForked);
    (void)watching;
    Hives& s = State();
    if (s.forked) ForgetParentConnections(s);
    int i = static_cast<int>(id);
    if (s.hive[i] && s.hive[i]->Stale()) s.hive[i].reset();
    if (s.hive[i]) return s.hive[i].get();
    auto now = std::chrono::steady_clock::now();
    if (now < s.retryAfter[i]) {
        *error = s.lastError[i];
        return nullptr;
    }
    detail::RegisterResetHook(&CloseHives);
    auto hive = std::make_unique<SqliteHive>();
    if (LONG err = hive->Open(id, HivePath(id)); err != ERROR_SUCCESS) {
        s.retryAfter[i] = now + std::chrono::seconds(1);
        s.lastError[i] = err;
        *error = err;
        return nullptr;
    }
    s.hive[i] = std::move(hive);
    return s.hive[i].get();
}

// The greater of the two hives' generations: any change to either makes a generation above both.
std::optional<std::uint64_t> State() {
    std::lock_guard guard(RegistryLock());
    std::uint64_t state = 0;
    for (HiveId id : {HiveId::Machine, HiveId::User}) {
        LONG error = ERROR_SUCCESS;
        Hive* hive = GetHive(id, &error);
        std::optional<std::uint64_t> g = hive ? hive->State() : std::nullopt;
        if (!g) return std::nullopt;
        state = std::max(state, *g);
    }
    return state;
}

FILETIME FileTimeFromTicks(std::int64_t ticks) {
    auto t = static_cast<std::uint64_t>(ticks);
    return FILETIME{static_cast<DWORD>(t & 0xFFFFFFFFu), static_cast<DWORD>(t >> 32)};
}

}  // namespace platform::registry

std::optional<std::uint64_t> platform::RegistryState() { return registry::State(); }
