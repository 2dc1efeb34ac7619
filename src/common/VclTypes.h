// The class library's string names: 8-bit text in the ANSI code page and UTF-16 text.
#pragma once

#include <string>

using AnsiString = std::string;
using UnicodeString = std::u16string;
