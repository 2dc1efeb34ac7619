// System and local time, time zones from the machine's tzdata, date and time pictures.
#pragma once
#include "platform/types.h"

// Biases are in minutes. Each name holds at most 31 UTF-16 units and a terminator.
struct TIME_ZONE_INFORMATION {
    LONG Bias;
    WCHAR StandardName[32];
    SYSTEMTIME StandardDate;
    LONG StandardBias;
    WCHAR DaylightName[32];
    SYSTEMTIME DaylightDate;
    LONG DaylightBias;
};
using LPTIME_ZONE_INFORMATION = TIME_ZONE_INFORMATION*;

// TIME_ZONE_ID_INVALID, all bits of a DWORD set, is the failure result of GetTimeZoneInformation.
#define TIME_ZONE_ID_UNKNOWN 0
#define TIME_ZONE_ID_STANDARD 1
#define TIME_ZONE_ID_DAYLIGHT 2
#define TIME_ZONE_ID_INVALID 0xFFFFFFFFu

// These are LCIDs built as in message.h: MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT) is (2 <<
// 10) | 0 = 0x0800, and SUBLANG_DEFAULT gives 0x0400.
#define LOCALE_SYSTEM_DEFAULT 0x0800
#define LOCALE_USER_DEFAULT 0x0400
#define LOCALE_NEUTRAL 0x0000

// DATE_ and TIME_ bits reuse the same values (DATE_LONGDATE and TIME_NOSECONDS are both 2), so
// pass each set only to its own function.
#define DATE_SHORTDATE 0x00000001
#define DATE_LONGDATE 0x00000002
#define TIME_NOSECONDS 0x00000002
#define TIME_NOMINUTESORSECONDS 0x00000001
#define TIME_NOTIMEMARKER 0x00000004
#define TIME_FORCE24HOURFORMAT 0x00000008

void WINAPI GetSystemTime(LPSYSTEMTIME st);
void WINAPI GetLocalTime(LPSYSTEMTIME st);
void WINAPI GetSystemTimeAsFileTime(LPFILETIME ft);
BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft);
BOOL WINAPI FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st);
BOOL WINAPI FileTimeToLocalFileTime(const FILETIME* ft, LPFILETIME local);
BOOL WINAPI LocalFileTimeToFileTime(const FILETIME* local, LPFILETIME ft);
LONG WINAPI CompareFileTime(const FILETIME* a, const FILETIME* b);
DWORD WINAPI GetTimeZoneInformation(LPTIME_ZONE_INFORMATION tzi);
BOOL WINAPI SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* tzi, const SYSTEMTIME* utc,
                                            LPSYSTEMTIME local);
BOOL WINAPI TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* tzi, const SYSTEMTIME* local,
                                            LPSYSTEMTIME utc);

int WINAPI GetDateFormatA(LCID locale, DWORD flags, const SYSTEMTIME* date, LPCSTR picture, LPSTR out, int size);
int WINAPI GetTimeFormatA(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCSTR picture, LPSTR out, int size);

#ifndef INFINITE
// The guard keeps an earlier definition, so no redefinition clash arises.
#define INFINITE 0xFFFFFFFFu
#endif

// A 32-bit millisecond count wraps after 4294967295 ms, about 49.7 days; GetTickCount64 is the one
// to use across that span.
DWORD WINAPI GetTickCount();
ULONGLONG WINAPI GetTickCount64();
void WINAPI Sleep(DWORD milliseconds);
