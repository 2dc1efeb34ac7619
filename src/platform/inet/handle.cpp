// The HINTERNET table of both fronts, the time-outs the tree inherits, and header-line helpers.
#include "inet/internal.h"
#include "platform/ascii.h"
#include "kernel/kernel.h"

#include <curl/curl.h>

namespace platform::inet {
namespace {

// The parent and child links of both trees.
std::mutex& TreeLock() {
    static auto* lock = new std::mutex;  // lives until exit: handles may be closed from static destructors
    return *lock;
}

// The walk goes from the handle up through its parents, and the first non-negative value wins.
// Example: request -1, connection 5000, session 10000 gives 5000. An explicit 0 also wins and
// becomes "no limit" in Limit.
long long Inherited(const Object& o, long long Object::*field, DWORD fallback) {
    for (const Object* p = &o; p; p = p->parent.get())
        if (p->*field >= 0) return p->*field;
    return fallback;
}

DWORD Limit(long long ms) {
    // 0 and 0xFFFFFFFF both mean "no limit" on Windows.
    if (ms <= 0 || ms >= 0xFFFFFFFFll) return 0;
    return static_cast<DWORD>(ms);
}

}  // namespace

// Registering the handle and linking it into its parent's children happen under the tree lock, so
// Close never sees one without the other.
HINTERNET Insert(std::shared_ptr<Object> object) {
    std::lock_guard guard(TreeLock());
    Object& o = *object;
    o.handle = detail::HandleInsert(std::move(object));
    if (o.parent) o.parent->children.push_back(o.handle);
    return o.handle;
}

// A handle of this front yields its object. A handle of the other front fails with
// ERROR_INTERNET_INCORRECT_HANDLE_TYPE, and a closed value or one of another area fails with
// ERROR_INVALID_HANDLE.
std::shared_ptr<Object> Lookup(HINTERNET handle, Front front) {
    std::shared_ptr<detail::HandleObject> found = detail::HandleLookupAny(handle);
    if (!found) return nullptr;
    if (found->type == HandleTypeOf(front)) return std::static_pointer_cast<Object>(found);
    const Front other = front == Front::WinInet ? Front::WinHttp : Front::WinInet;
    SetLastError(found->type == HandleTypeOf(other) ? ERROR_INTERNET_INCORRECT_HANDLE_TYPE : ERROR_INVALID_HANDLE);
    return nullptr;
}

bool Close(HINTERNET handle, Front front) {
    // doomed is declared before the guard, so it is destroyed after the lock is released. The
    // objects' destructors, curl_share_cleanup among them, therefore run outside the tree lock.
    std::vector<std::shared_ptr<detail::HandleObject>> doomed;  // destroyed outside the lock
    std::lock_guard guard(TreeLock());
    if (!Lookup(handle, front)) return false;
    // The walk is depth-first with an explicit stack. HandleTake removes each handle from the
    // table, so later lookups of any handle in the subtree fail.
    std::vector<HINTERNET> stack{handle};
    while (!stack.empty()) {
        HINTERNET h = stack.back();
        stack.pop_back();
        std::shared_ptr<detail::HandleObject> found = detail::HandleTake(h, HandleTypeOf(front));
        // A parent's children list is never pruned when a child closes, so stale entries are
        // skipped here.
        if (!found) continue;  // closed already on its own
        for (HINTERNET child : static_cast<Object&>(*found).children) stack.push_back(child);
        doomed.push_back(std::move(found));
    }
    return true;
}

// When no handle in the chain sets a value, connecting waits 60 s and sending or receiving waits
// 30 s.
DWORD ConnectTimeout(const Object& o) { return Limit(Inherited(o, &Object::connectTimeout, 60000)); }
DWORD SendTimeout(const Object& o) { return Limit(Inherited(o, &Object::sendTimeout, 30000)); }
DWORD ReceiveTimeout(const Object& o) { return Limit(Inherited(o, &Object::receiveTimeout, 30000)); }

// The share is released when the last reference to the connection goes, which may be a request's
// parent link rather than Close.
Connection::~Connection() {
    if (share) curl_share_cleanup(static_cast<CURLSH*>(share));
}

// Trailing CR and LF are stripped and empty lines are dropped. Example: "A: 1\r\n\r\nB: 2" gives
// "A: 1" and "B: 2".
std::vector<std::string> SplitHeaderLines(const std::string& block) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < block.size()) {
        std::size_t end = block.find('\n', start);
        std::string line = block.substr(start, end == std::string::npos ? std::string::npos : end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        if (!line.empty()) lines.push_back(line);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

namespace {
// The name is the text before the first colon with trailing spaces removed; leading spaces stay.
std::string HeaderName(const std::string& line) {
    std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return name;
}
}  // namespace

// The function stops at the first line without a name or colon. Lines before it have already
// changed the list.
void AddHeaders(std::vector<std::string>* list, const std::string& block, DWORD modifiers, DWORD* error) {
    *error = ERROR_SUCCESS;
    for (const std::string& line : SplitHeaderLines(block)) {
        if (line.find(':') == std::string::npos || HeaderName(line).empty()) {
            *error = ERROR_HTTP_INVALID_HEADER;
            return;
        }
        std::string name = HeaderName(line);
        auto existing = list->end();
        // When a name repeats, existing ends on its last match, so REPLACE and the coalescing
        // flags act on that one.
        for (auto it = list->begin(); it != list->end(); ++it)
            if (platform::EqualIgnoringAsciiCase(HeaderName(*it), name)) existing = it;
        if ((modifiers & HTTP_ADDREQ_FLAG_ADD_IF_NEW) && existing != list->end()) {
            *error = ERROR_HTTP_HEADER_ALREADY_EXISTS;
            return;
        }
        if ((modifiers & HTTP_ADDREQ_FLAG_REPLACE) && existing != list->end()) {
            std::size_t colon = line.find(':');
            std::string value = line.substr(colon + 1);
            if (value.find_first_not_of(' ') == std::string::npos)
                list->erase(existing);  // REPLACE with an empty value removes the header
            else
                *existing = line;
            continue;
        }
        // REPLACE without ADD, when no header of that name exists, drops the line without
        // reporting an error.
        if ((modifiers & HTTP_ADDREQ_FLAG_REPLACE) && !(modifiers & HTTP_ADDREQ_FLAG_ADD)) continue;
        // Example: with COALESCE_WITH_COMMA, "Accept: a" then "Accept: b" becomes "Accept: a, b".
        // When both coalescing flags are set, the semicolon is used.
        if ((modifiers & (HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA | HTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON)) &&
            existing != list->end()) {
            char sep = (modifiers & HTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON) ? ';' : ',';
            std::size_t v = line.find_first_not_of(' ', line.find(':') + 1);
            *existing += std::string(1, sep) + " " + (v == std::string::npos ? "" : line.substr(v));
            continue;
        }
        // Otherwise the line is appended, even when a header of the same name is already there.
        list->push_back(line);
    }
}

// A '/' is prepended when missing. With escape, bytes up to 0x20 and from 0x7F become uppercase
// %XX, so a space becomes %20. '%' itself is kept, so text that is already escaped passes through
// unchanged.
std::string EscapeObject(const std::string& object, bool escape) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    if (object.empty() || object[0] != '/') out += '/';
    for (unsigned char c : object) {
        if (escape && (c <= 0x20 || c >= 0x7f)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A tls.roots value starting with '/' is used as it is, any other value is taken relative to
// RootPath, and an empty setting gives trust/roots.pem under RootPath.
std::string TrustFile() {
    std::string configured = Setting("tls.roots");
    if (configured.empty()) return detail::RootPath() + "/trust/roots.pem";
    if (configured[0] == '/') return configured;
    return detail::RootPath() + "/" + configured;
}

}  // namespace platform::inet
