// The scripting state of the emulator: the answers a test scripts per page, and the log of every request.
#pragma once

#include <httplib.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "options.h"

namespace caemu {

// One scripted answer of a page.
struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "text/html; charset=windows-1251";
    int delayMs = 0;
    long dropAfter = -1;  // close the connection after this many body bytes, announcing the full length
    bool sticky = false;  // stays after use (the last answer of a sequence)
    std::string location;  // a redirect's target
    bool pass = false;     // only the delay: the page then answers as it would
};

class Emulator {
public:
    explicit Emulator(Options o) : opt_(std::move(o)) {}

    // One line of the log (here and in state/requests.log): number, scheme, method, page, type, body.
    void Record(const httplib::Request& req, bool tls);
    std::string Log();
    // Forgets the log and every scripted answer.
    void Reset();
    // Pages compare without regard to case; a page's answers are given in the order scripted.
    void Script(const std::string& page, Reply r);
    bool Next(const std::string& page, Reply* out);

    const Options& options() const { return opt_; }

    static std::string Page(const std::string& path) { return path.size() > 1 ? path.substr(1) : path; }

private:
    Options opt_;
    std::mutex lock_;
    long seq_ = 0;
    std::string log_;
    std::map<std::string, std::deque<Reply>> scripts_;
};

// Sends a scripted answer: its delay, status, redirect, and the body whole or cut after dropAfter bytes.
void Send(httplib::Response& res, const Reply& r);

// The control page that scripts an answer from its form fields.
void ScriptFromForm(Emulator& emu, const httplib::Request& req, httplib::Response& res);

}  // namespace caemu
