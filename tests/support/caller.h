// Failures inside a test helper name the line that called it.
#pragma once

#include <gtest/gtest.h>

#include <source_location>

namespace ulko::test {

// A helper that asserts takes `std::source_location where = std::source_location::current()` as its
// last argument and opens `CallerTrace trace(where);` first: every failure it reports while the trace
// lives carries the caller's file and line.
class CallerTrace {
public:
    explicit CallerTrace(const std::source_location& where)
        : trace_(where.file_name(), static_cast<int>(where.line()), "called from here") {}

private:
    testing::ScopedTrace trace_;
};

}  // namespace ulko::test
