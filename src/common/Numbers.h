// Numbers to and from text, and the small number helpers.
#pragma once
#include <string>

std::string BoolToString(bool value);  // "1" or "0"

// Strict 32-bit unsigned decimal parse as strtoul does it (leading blanks and a sign accepted): false
// when anything follows the number, on overflow, or for a NULL out. An empty text gives true and 0.
bool ParseDecimal(const char* text, int* out);

float MinFloat(float a, float b);
float MaxFloat(float a, float b);
