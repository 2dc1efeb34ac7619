// An X server of a test's own: Xvfb on the first free display number, ended with the object.
#pragma once

#include <memory>
#include <string>

#include "support/child_process.h"

namespace ulko::test {

class Xvfb {
public:
    Xvfb();
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // ":N", empty when the server did not come up.
    const std::string& Display() const { return display_; }

private:
    std::unique_ptr<ChildProcess> server_;
    std::string display_;
};

}  // namespace ulko::test
