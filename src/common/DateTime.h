// Date and time conversions and formats. Texts are 8-bit code page 1251.
#pragma once
#include <cstdint>
#include <string>

#include "platform/win32.h"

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
