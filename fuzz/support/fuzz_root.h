// The fuzz targets' shared set-up: a system root of the process's own, as every test process has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ulko::fuzz {

// Makes a fresh root, HKCU and runtime folder under the temporary folder, once per process, and
// removes them when the process ends. Later calls give the same folder.
const std::string& FreshRoot();

// FreshRoot, and COM started on the calling thread once; false when COM could not start.
bool FreshRootWithCom();

// Writes bytes to a Linux path, creating its folders; false when it cannot.
bool WriteFile(const std::string& linuxPath, const std::uint8_t* data, std::size_t size);

}  // namespace ulko::fuzz
