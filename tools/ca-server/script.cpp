// The answers a test scripts per page, and the log of every request the emulator received.
#include "script.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "ossl.h"

namespace caemu {
namespace {

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Bytes outside printable ASCII as %XX, so the log keeps the exact body on one line.
std::string Escape(const std::string& body) {
    return EscapeBytes(body, '\\', [](unsigned char c) { return c >= 0x20 && c < 0x7f && c != '%' && c != '\\'; });
}

}  // namespace

// The lock covers the sequence number, the in-memory log and the file append together, so line
// numbers rise in the order the lines reach both logs, even with both listeners recording at once.
void Emulator::Record(const httplib::Request& req, bool tls) {
    std::lock_guard g(lock_);
    std::ostringstream line;
    line << ++seq_ << '\t' << (tls ? "https" : "http") << '\t' << req.method << '\t' << Page(req.path) << '\t'
         << req.get_header_value("Content-Type") << '\t' << Escape(req.body) << '\n';
    log_ += line.str();
    // The file is reopened in append mode for each line; if it cannot be opened, the in-memory log
    // still gets the line.
    std::ofstream(opt_.state + "/requests.log", std::ios::app) << line.str();
}

std::string Emulator::Log() {
    std::lock_guard g(lock_);
    return log_;
}

void Emulator::Reset() {
    std::lock_guard g(lock_);
    log_.clear();
    scripts_.clear();
    // Truncating keeps state/requests.log in step with the emptied in-memory log; seq_ is not
    // cleared, so numbering carries on after a reset.
    std::ofstream(opt_.state + "/requests.log", std::ios::trunc);
}

void Emulator::Script(const std::string& page, Reply r) {
    std::lock_guard g(lock_);
    scripts_[Lower(page)].push_back(std::move(r));
}

// Pops the front answer unless it is sticky and the last one left. Example: scripting A and then a
// sticky B gives A on the first call and B on every later call; a lone non-sticky answer is used
// once, after which the page returns false.
bool Emulator::Next(const std::string& page, Reply* out) {
    std::lock_guard g(lock_);
    auto it = scripts_.find(Lower(page));
    if (it == scripts_.end() || it->second.empty()) return false;
    *out = it->second.front();
    if (!out->sticky || it->second.size() > 1) it->second.pop_front();
    return true;
}

void Send(httplib::Response& res, const Reply& r) {
    if (r.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(r.delayMs));
    res.status = r.status;
    if (!r.location.empty()) res.set_header("Location", r.location);
    // The default dropAfter of -1 sends the whole body with its own length.
    if (r.dropAfter < 0) {
        res.set_content(r.body, r.contentType);
        return;
    }
    // The body goes into a shared_ptr that the provider lambda copies, because httplib calls the
    // provider while writing the response, after Send has returned.
    auto body = std::make_shared<std::string>(r.body);
    long cut = r.dropAfter;
    res.set_content_provider(body->size(), r.contentType,
                             [body, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 // Writes only the bytes below cut, and returns false once the
                                 // requested range reaches past it, which ends the response before
                                 // the announced length. Example: for a 1000-byte body with
                                 // dropAfter 300, a call at offset 0 with length 1000 writes 300
                                 // bytes and returns false.
                                 std::size_t end = std::min<std::size_t>(offset + length, cut);
                                 if (offset < end) sink.write(body->data() + offset, end - offset);
                                 return offset + length <= static_cast<std::size_t>(cut);
                             });
}

// Only page is required; any field left out keeps the Reply default (status 200, the HTML content
// type, no delay, the whole body, not sticky).
void ScriptFromForm(Emulator& emu, const httplib::Request& req, httplib::Response& res) {
    if (!req.has_param("page")) {
        res.status = 400;
        res.set_content("page missing", "text/plain");
        return;
    }
    Reply r;
    r.body = req.get_param_value("body");
    if (req.has_param("status")) r.status = std::stoi(req.get_param_value("status"));
    if (req.has_param("delay_ms")) r.delayMs = std::stoi(req.get_param_value("delay_ms"));
    if (req.has_param("drop_after")) r.dropAfter = std::stol(req.get_param_value("drop_after"));
    if (req.has_param("content_type")) r.contentType = req.get_param_value("content_type");
    r.sticky = req.get_param_value("sticky") == "1";
    r.location = req.get_param_value("location");
    r.pass = req.get_param_value("pass") == "1";
    emu.Script(req.get_param_value("page"), r);
    res.set_content("OK", "text/plain");
}

}  // namespace caemu
