// A fresh system root, HKCU folder and runtime folder for a test, removed afterwards.
#pragma once

#include <source_location>
#include <string>

namespace ulko::test {

class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& base() const { return base_; }  // the temporary folder that holds all three
    std::string root() const { return base_ + "/root"; }

private:
    std::string base_;
    std::string saved_[4];
};

// Writes a file (Linux path), creating its folders.
void WriteFile(const std::string& linuxPath, const std::string& bytes);
std::string ReadFile(const std::string& linuxPath);

// The Linux path of a Windows path in the current root; fails the test when it does not map.
std::string Mapped(const std::string& windowsPath, std::source_location where = std::source_location::current());

}  // namespace ulko::test
