// Sets TZ (and optionally TZDIR) for one test and puts the old values back.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace ulko::test {

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (saved_)
            setenv(name_.c_str(), saved_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> saved_;
};

struct ScopedTz : ScopedEnv {
    explicit ScopedTz(const char* zone) : ScopedEnv("TZ", zone) {}
};

}  // namespace ulko::test
