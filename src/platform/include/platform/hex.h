// The one hex encoder of the program and its layer: bytes to hex digits and back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Hex of bytes, lower-case unless told otherwise, and back (lower-case digits only; false for anything else).
enum class HexCase { Lower, Upper };
std::string Hex(const void* bytes, std::size_t size, HexCase letters = HexCase::Lower);
inline std::string Hex(std::string_view bytes, HexCase letters = HexCase::Lower) {
    return Hex(bytes.data(), bytes.size(), letters);
}
bool Unhex(std::string_view text, std::vector<unsigned char>* out);

}  // namespace platform
