// Windows time types and their conversions: FILETIME (100 ns since 1601-01-01 UTC),
// SYSTEMTIME (broken-down calendar time) and OLE automation dates (days since 1899-12-30,
// the fraction giving the time of day), plus the locale's date and time pictures.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "win/types.h"

namespace win {

struct FILETIME {
    DWORD dwLowDateTime = 0;
    DWORD dwHighDateTime = 0;
};

struct SYSTEMTIME {
    WORD wYear = 0;
    WORD wMonth = 0;      // 1..12
    WORD wDayOfWeek = 0;  // 0 = Sunday
    WORD wDay = 0;
    WORD wHour = 0;
    WORD wMinute = 0;
    WORD wSecond = 0;
    WORD wMilliseconds = 0;
};

using DATE = double;
using LCID = DWORD;

inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
inline constexpr DWORD LOCALE_NOUSEROVERRIDE = 0x80000000;

inline constexpr DWORD DATE_SHORTDATE = 0x1;
inline constexpr DWORD DATE_LONGDATE = 0x2;
inline constexpr DWORD TIME_NOMINUTESORSECONDS = 0x1;
inline constexpr DWORD TIME_NOSECONDS = 0x2;
inline constexpr DWORD TIME_NOTIMEMARKER = 0x4;
inline constexpr DWORD TIME_FORCE24HOURFORMAT = 0x8;

constexpr std::uint64_t FileTimeToUInt64(FILETIME ft) {
    return (std::uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
}
constexpr FILETIME UInt64ToFileTime(std::uint64_t ticks) {
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// The current time, UTC and local.
void GetSystemTime(SYSTEMTIME* st);
void GetLocalTime(SYSTEMTIME* st);
void GetSystemTimeAsFileTime(FILETIME* ft);

// Conversions; FALSE for out-of-range or invalid input (the output is then untouched).
BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft);
BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st);
BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local);
BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc);
// Dates from year 100 to 9999. Milliseconds are ignored going in; coming out the time is
// rounded to the nearest second.
BOOL SystemTimeToVariantTime(const SYSTEMTIME* st, DATE* date);
BOOL VariantTimeToSystemTime(DATE date, SYSTEMTIME* st);

// Formats a date or time with `picture`, or with the locale's own picture when `picture` is
// null (DATE_SHORTDATE / DATE_LONGDATE; TIME_* flags trim the time picture). Returns the
// characters written including the terminating NUL, or with `size` 0 the size needed; 0 on
// failure (GetLastError: ERROR_INSUFFICIENT_BUFFER or ERROR_INVALID_PARAMETER).
// The locale is en-US; the user's overrides under HKCU\Control Panel\International
// (sShortDate, sLongDate, sTimeFormat, s1159, s2359) apply unless LOCALE_NOUSEROVERRIDE.
int GetDateFormat(LCID locale, DWORD flags, const SYSTEMTIME* date, const char* picture,
                  char* buffer, int size);
int GetTimeFormat(LCID locale, DWORD flags, const SYSTEMTIME* time, const char* picture,
                  char* buffer, int size);

// The same as text; empty on failure.
std::string FormatDate(DWORD flags, const SYSTEMTIME& date, const char* picture = nullptr);
std::string FormatTime(DWORD flags, const SYSTEMTIME& time, const char* picture = nullptr);

}  // namespace win
