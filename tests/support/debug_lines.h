// Records the debugger channel's lines for as long as it lives, from whichever thread writes them.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel.h"

namespace ulko::test {

class DebugLines {
public:
    DebugLines() {
        platform::SetDebugObserver([this](const std::string& line) {
            std::lock_guard guard(lock_);
            lines_.push_back(line);
        });
    }
    ~DebugLines() { platform::SetDebugObserver({}); }
    DebugLines(const DebugLines&) = delete;
    DebugLines& operator=(const DebugLines&) = delete;

    std::vector<std::string> Lines() const {
        std::lock_guard guard(lock_);
        return lines_;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};

}  // namespace ulko::test
