// Text helpers. Texts are 8-bit code page 1251 unless said otherwise.
#pragma once
#include <string>
#include <vector>

// Pieces of text between separators; empty pieces only with keepEmpty (an empty text then gives one).
std::vector<std::string> SplitString(const std::string& separator, const std::string& text, bool keepEmpty);

// Every occurrence of from replaced, left to right; an empty from leaves the text unchanged.
std::string ReplaceAll(const std::string& text, const std::string& from, const std::string& to);

// Removes the characters of set from both ends in place.
void TrimChars(std::string& text, const std::string& set);

// TrimChars with set, then every run of characters of set becomes replacement.
std::string CollapseCharRuns(const std::string& text, const std::string& replacement, const std::string& set);

// Upper case under code page 1251, Cyrillic included.
std::string ToUpperRussian(const std::string& text);

// What CleanupText keeps besides blanks, and what it does with blanks.
enum class CleanupChars { Text, DigitsOnly };
enum class CleanupBlanks { Collapse, Drop };

// Drops "/" and control characters (DigitsOnly: everything but digits), collapses blank runs to one
// blank, drops leading and trailing blanks (Drop: every blank). A run of more than 5 blanks ends the
// input, in Text and DigitsOnly mode; with Drop no blank is counted.
std::string CleanupText(const char* text, CleanupChars chars, CleanupBlanks blanks);

// "Surname I.P." from "Surname Name Patronymic"; "" for a single word.
std::string GetSurnameWithInitials(const std::string& fullName);

// Copies at most size - 1 characters and a NUL; nothing for a NULL buffer or size <= 0.
void CopyStringToBuffer(char* buffer, int size, const std::string& text);
