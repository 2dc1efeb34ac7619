// The emulator's RFC 3161 time-stamp service: its own GOST key and certificate from the issuing CA, and the
// faults a test asks for (late, refusing, badly signed, silent, an unfit certificate, other data, a replay,
// a reply too long for any client).
#pragma once

#include <httplib.h>

#include <memory>
#include <mutex>
#include <string>

#include "ca.h"

namespace caemu {

class TimeStampService {
public:
    // The service's key and two certificates from the issuing CA: one with the time-stamping usage as the
    // only (critical) extended key usage, one for the same key without it. Null with err on failure.
    static std::unique_ptr<TimeStampService> Create(Authority& ca, std::string* err);

    // Answers the page "tsp" (a POSTed TimeStampReq); false for any other page.
    bool Answer(const std::string& page, const httplib::Request& req, httplib::Response& res);

    // The control: mode=normal|error|bad_signature|silent|no_usage|other_imprint|replay|oversized,
    // delay_ms (answer late), status (the PKIStatus of mode error, default 2), hold_ms (how long mode silent
    // keeps a request unanswered, default 10000), skew_s (signed seconds the tokens' time stands off the
    // clock), size (the length of mode oversized's reply: a SEQUENCE header announcing the rest, then zeros;
    // default 20 MiB). Each call replaces all.
    void Control(const httplib::Request& req, httplib::Response& res);
    void Reset();

    X509* Certificate() const { return cert_.get(); }

private:
    enum class Mode { Normal, Error, BadSignature, Silent, NoUsage, OtherImprint, Replay, Oversized };
    struct Settings {
        Mode mode = Mode::Normal;
        int delayMs = 0;
        int status = 2;
        int holdMs = 10000;
        int skewSeconds = 0;
        long size = 20L * 1024 * 1024;
    };

    TimeStampService() = default;
    std::string Stamp(const std::string& request, const Settings& s, std::string* err);

    PKey key_;
    Cert cert_;
    Cert unfitCert_;  // the same key without the time-stamping usage
    Cert issuing_;
    std::mutex lock_;
    Settings settings_;
    std::string lastGranted_;
    long serial_ = 0;
};

}  // namespace caemu
