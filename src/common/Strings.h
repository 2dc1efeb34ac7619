// Text, string and time helpers. Texts are 8-bit code page 1251 unless said otherwise.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32.h"

std::string BoolToString(bool value);  // "1" or "0"

// Strict 32-bit unsigned decimal parse as strtoul does it (leading blanks and a sign accepted): false
// when anything follows the number, on overflow, or for a NULL out. An empty text gives true and 0.
bool ParseDecimal(const char* text, int* out);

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

// Puts folder at the front of this process's PATH unless already listed (any letter case).
bool Path_To_Process(const std::string& folder, std::string* err);

// Local time to UTC by the current time zone: 0, or a step code (2 to 4) with *err set.
int LocalToUTC(SYSTEMTIME* local, SYSTEMTIME* utc, std::string* err);
// The FILETIME road of the same (the one for a kernel32 without TzSpecificLocalTimeToSystemTime): 0, or 2
// to 4 for the failed SystemTimeToFileTime, LocalFileTimeToFileTime, FileTimeToSystemTime (err set).
int LocalToUTCByFileTime(SYSTEMTIME* local, SYSTEMTIME* utc, std::string* err);

// The FILETIME as it is (no zone shift) formatted by a date picture.
std::string FileTimeToDateString(FILETIME ft, const char* picture);

// "dd MMMM yyyy г. HH:mm:ss".
std::string SystemTimeToString(const SYSTEMTIME* st);

// Reads "Mmm d yyyy" as the compiler's __DATE__ gives it; month 0 for an unknown abbreviation.
void ParseBuildDate(const char* text, int* day, int* month, int* year);

std::int64_t FileTimeDiff100ms(FILETIME a, FILETIME b);               // (a - b) in tenths of a second
std::int64_t FileTimeDiffDays(FILETIME a, FILETIME b, bool absolute);  // (b - a) in whole days
std::int64_t FileTimeDiffHours(FILETIME a, FILETIME b);               // |b - a| in whole hours
std::uint64_t FileTimeToUInt64(const FILETIME* ft);                   // 100 ns units
