// Numbers to and from text, and the small number helpers.
#include "common/Numbers.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

std::string BoolToString(bool value) { return value ? "1" : "0"; }

bool ParseDecimal(const char* text, int* out) {
    if (!text || !out) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(text, &end, 10);
    bool overflow = errno == ERANGE;
    if (*end != '\0') return false;
    // unsigned long is 64-bit here; the value must fit the 32 bits it has on Windows.
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    unsigned long magnitude = *p == '-' ? 0UL - value : value;
    if (overflow || magnitude > 0xFFFFFFFFUL) return false;
    *out = static_cast<int>(static_cast<std::uint32_t>(value));
    return true;
}

float MinFloat(float a, float b) { return a < b ? a : b; }

float MaxFloat(float a, float b) { return a > b ? a : b; }
