// Both clients made the same way, so that one parameterised test runs each against the emulator.
#pragma once

#include <httplib.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <source_location>
#include <thread>
#include <vector>
#include <string>

#include "http/class_http.h"
#include "http/class_winhttp.h"
#include "platform/inet_support.h"
#include "support/ca_server.h"
#include "support/caller.h"
#include "support/loopback.h"
#include "support/test_root.h"

namespace http_test {

// Each value picks one client class in Make: WinInet builds THTTP and WinHttp builds TWinHTTP.
enum class Kind { WinInet, WinHttp };

inline const char* Name(Kind kind) { return kind == Kind::WinInet ? "THTTP" : "TWinHTTP"; }

// Only THTTP takes resumeOffset, so a resume offset has effect only for the WinInet kind and is
// dropped for WinHttp.
inline std::unique_ptr<TAllHTTP> Make(Kind kind, bool secure, int resumeOffset = 0) {
    if (kind == Kind::WinInet) return std::make_unique<THTTP>(secure, resumeOffset);
    return std::make_unique<TWinHTTP>(secure);
}

// A scripted reply with its own Content-Type.
inline void ScriptTyped(const ulko::test::CaServer& server, const std::string& page, const std::string& body,
                        int status, const std::string& contentType,
                        std::source_location where = std::source_location::current()) {
    ulko::test::CallerTrace trace(where);
    // The script goes to the emulator's plain HTTP port through its control page, whatever scheme
    // the test's own client uses.
    httplib::Client cli("127.0.0.1", server.httpPort());
    httplib::Params p{{"page", page}, {"body", body}, {"status", std::to_string(status)}, {"content_type", contentType}};
    auto res = cli.Post("/_control/script", p);
    // A failed post or no reply at all fails the test here, but ASSERT_TRUE returns only from this
    // helper, so the calling test goes on.
    ASSERT_TRUE(res && res->status == 200);
}

// A scripted redirect of a page to location (a full URL or a path).
inline void ScriptRedirect(const ulko::test::CaServer& server, const std::string& page, const std::string& location,
                           int status = 302, std::source_location where = std::source_location::current()) {
    ulko::test::CallerTrace trace(where);
    httplib::Client cli("127.0.0.1", server.httpPort());
    httplib::Params p{{"page", page}, {"status", std::to_string(status)}, {"location", location}};
    auto res = cli.Post("/_control/script", p);
    ASSERT_TRUE(res && res->status == 200);
}

// A download target on the root's drive C: its Windows path and where it lies on Linux.
struct Target {
    std::string windows;
    // The same file's host path, which the test uses for its own checks.
    std::string linux;
};
inline Target OnDriveC(const std::string& name) {
    std::string windows = "C:\\" + name;
    // For the name big.bin the client gets C:\big.bin, and the test reads the host path that
    // Mapped gives for it.
    return {windows, ulko::test::Mapped(windows)};
}

// The files whose names start with the target's name and a dot: what a download left beside it.
inline int FilesBeside(const std::string& linuxPath) {
    const std::filesystem::path target(linuxPath);
    // The dot keeps the target itself from counting: for big.bin, a file big.bin.part counts but
    // big.bin does not.
    const std::string prefix = target.filename().string() + ".";
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(target.parent_path()))
        count += entry.path().filename().string().rfind(prefix, 0) == 0;
    return count;
}

inline std::string Slurp(const std::string& path) {
    std::error_code ec;
    // The error_code form of exists does not throw, so a missing or unreachable file yields an
    // empty string instead of a read.
    return std::filesystem::exists(path, ec) ? ulko::test::ReadFile(path) : std::string();
}

struct RawRequest {
    std::string head;  // request line and headers
    std::string body;
    std::string Header(const std::string& lowerName) const {
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
        // Matching from the preceding CRLF skips the request line and keeps one name from matching
        // inside a longer one, such as authorization inside proxy-authorization.
        std::size_t at = lower.find("\r\n" + lowerName + ":");
        if (at == std::string::npos) return {};
        std::size_t from = head.find_first_not_of(' ', at + 3 + lowerName.size());
        // The last header also ends in CRLF, because ReadOne keeps the head through it.
        return head.substr(from, head.find("\r\n", from) - from);
    }
};

// A loopback HTTP listener that answers each of a number of requests and keeps their bytes: with the
// replies given (whole responses, in order), else "OK". With a line pause, each reply goes out a line at
// a time, the pause after each.
class RawServer {
public:
    explicit RawServer(int count, std::vector<std::string> replies = {},
                       std::chrono::milliseconds linePause = std::chrono::milliseconds(0))
        : replies_(std::move(replies)), linePause_(linePause) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        port_ = ulko::test::BindLoopback(fd_);
        listen(fd_, 8);
        thread_ = std::thread([this, count] { Serve(count); });
    }
    ~RawServer() {
        // Shutting down the listening socket makes a Serve that waits in accept fail and return,
        // so the join below can finish.
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    std::vector<RawRequest> Wait() {
        // Joining first means requests_ is read only after the server thread has stopped writing
        // it; Wait blocks until count requests are served or serving ends early.
        if (thread_.joinable()) thread_.join();
        return requests_;
    }

private:
    bool Send(int conn, const std::string& reply) const {
        if (linePause_.count() == 0) return send(conn, reply.data(), reply.size(), MSG_NOSIGNAL) >= 0;
        for (std::size_t at = 0; at < reply.size();) {
            // Each piece runs through its newline, and a last piece without one is cut at the end
            // of the reply: "A", CRLF, "B" goes out as "A" with its CRLF, then "B", each followed
            // by the pause.
            std::size_t end = std::min(reply.find('\n', at), reply.size() - 1) + 1;
            if (send(conn, reply.data() + at, end - at, MSG_NOSIGNAL) < 0) return false;
            at = end;
            std::this_thread::sleep_for(linePause_);
        }
        return true;
    }
    void Serve(int count) {
        int conn = -1;
        std::string pending;
        // Requests are counted across connections, and a connection stays open for the next
        // request until its peer closes it.
        while (static_cast<int>(requests_.size()) < count) {
            if (conn < 0 && (conn = accept(fd_, nullptr, nullptr)) < 0) return;
            RawRequest r;
            // A connection that closes or breaks off in the middle of a request is dropped with
            // its unread bytes, and the next one is accepted.
            if (!ReadOne(conn, &pending, &r)) {
                close(conn);
                conn = -1;
                pending.clear();
                continue;
            }
            std::size_t index = requests_.size();
            requests_.push_back(r);
            // The n-th request overall gets the n-th given reply, counting from zero, and any
            // request beyond them gets a two-byte OK.
            std::string reply = index < replies_.size()
                                    ? replies_[index]
                                    : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/html\r\n\r\nOK";
            // A failed send ends serving, so Wait then returns fewer requests than count.
            if (!Send(conn, reply)) return;
        }
        if (conn >= 0) close(conn);
    }
    static bool ReadOne(int conn, std::string* pending, RawRequest* r) {
        auto more = [&] {
            char buf[4096];
            ssize_t n = recv(conn, buf, sizeof buf, 0);
            if (n <= 0) return false;
            pending->append(buf, static_cast<std::size_t>(n));
            return true;
        };
        std::size_t end;
        while ((end = pending->find("\r\n\r\n")) == std::string::npos)
            if (!more()) return false;
        r->head = pending->substr(0, end + 2);
        std::string length = r->Header("content-length");
        // The body length comes only from Content-Length, and without it the body is empty: with
        // the blank line found at 100 and a length of 5, need is 100 + 4 + 5 = 109.
        std::size_t need = end + 4 + (length.empty() ? 0 : std::stoul(length));
        while (pending->size() < need)
            if (!more()) return false;
        // In that example the body is bytes 104 to 108, and erasing the first 109 bytes leaves
        // pending with only what follows, ready for the next request.
        r->body = pending->substr(end + 4, need - end - 4);
        pending->erase(0, need);
        return true;
    }
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::vector<RawRequest> requests_;
    std::vector<std::string> replies_;
    std::chrono::milliseconds linePause_;
};

}  // namespace http_test
