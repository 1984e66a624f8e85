/*
 * Emulates the Win32 time conversions on a POSIX clock. FILETIME counts 100-nanosecond ticks since
 * 1601-01-01 UTC, SYSTEMTIME holds calendar fields, and DATE counts days from 1899-12-30 with the
 * time of day as a fraction. Every conversion passes through a day number relative to 1970-01-01:
 * DaysFromCivil produces it and CivilFromDays turns it back into a date, so the two must stay
 * exact inverses. Local time uses the offset that localtime_r reports for the instant in question,
 * so the C library's time-zone rules apply.
 */
#include "win/time.h"

#include <cmath>
#include <ctime>

namespace win {

namespace {

// A tick is 100 ns, so a second is 10^7 ticks and a millisecond 10^4; a day of 86,400 s is
// 864,000,000,000 ticks.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kTicksPerMs = 10'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kTicksPerDay = kSecondsPerDay * kTicksPerSecond;
// FILETIME ticks between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kUnixEpochTicks = 116'444'736'000'000'000;
// The largest signed 64-bit value, so an accepted tick count can be read as int64 without turning
// negative.
constexpr std::uint64_t kMaxFileTime = 0x7FFFFFFFFFFFFFFFull;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the previous year, which puts any leap day last:
    // 2000-02-29 becomes day 365 (0-based) of March-based 1999.
    y -= m <= 2;
    // An era is 400 years of 146097 days; subtracting 399 from a negative year makes the division
    // round toward minus infinity.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the distance from 0000-03-01 to 1970-01-01, so 1970-01-01 yields 0: era 4 and day
    // of era 135080 give 584388 + 135080 - 719468.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Inverse of DaysFromCivil. For z = 0, z becomes 719468, era 4 and doe 135080, which give year
// 1970, month 1, day 1.
constexpr Civil CivilFromDays(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Year of the era (0–399), corrected for leap days every 4 years, none in century years, and
    // one again in the 400th year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// These are -134774 and -25569. Adding kDaysTo1601 to a count of days since 1601 gives days since
// 1970; 134774 days equal kUnixEpochTicks.
constexpr std::int64_t kDaysTo1601 = DaysFromCivil(1601, 1, 1);
constexpr std::int64_t kDaysTo1899 = DaysFromCivil(1899, 12, 30);

bool IsLeap(std::int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned DaysInMonth(std::int64_t y, unsigned m) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1–12. ValidCalendarDate checks the month before it calls this.
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

bool ValidTimeOfDay(const SYSTEMTIME& st) {
    return st.wHour < 24 && st.wMinute < 60 && st.wSecond < 60 && st.wMilliseconds < 1000;
}

bool ValidCalendarDate(const SYSTEMTIME& st) {
    return st.wMonth >= 1 && st.wMonth <= 12 && st.wDay >= 1 &&
           st.wDay <= DaysInMonth(st.wYear, st.wMonth);
}

// Fills the calendar fields of `st` from a day number (days since 1970) and the
// milliseconds within that day.
void FillSystemTime(std::int64_t days, std::int64_t msOfDay, SYSTEMTIME* st) {
    Civil civil = CivilFromDays(days);
    st->wYear = static_cast<WORD>(civil.year);
    st->wMonth = static_cast<WORD>(civil.month);
    st->wDay = static_cast<WORD>(civil.day);
    // For negative days, days % 7 lies between -6 and 0. Adding 11 (Thursday's 4 plus 7) keeps the
    // value positive, so day 0 gives 4 and day -1 gives 3 (Wednesday), with Sunday as 0.
    st->wDayOfWeek = static_cast<WORD>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    // msOfDay is 0 to 86,399,999, so the hour is 0–23.
    st->wHour = static_cast<WORD>(msOfDay / 3'600'000);
    st->wMinute = static_cast<WORD>(msOfDay / 60'000 % 60);
    st->wSecond = static_cast<WORD>(msOfDay / 1000 % 60);
    st->wMilliseconds = static_cast<WORD>(msOfDay % 1000);
}

std::int64_t NowTicks() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return kUnixEpochTicks + ts.tv_sec * kTicksPerSecond + ts.tv_nsec / 100;
}

// Offset of local time from UTC, in seconds, at the given UTC instant.
std::int64_t LocalOffsetAt(time_t utc) {
    tm local{};
    localtime_r(&utc, &local);
    // tm_gmtoff is seconds east of UTC, with daylight saving included when it applies at that
    // instant.
    return local.tm_gmtoff;
}

}  // namespace

void GetSystemTimeAsFileTime(FILETIME* ft) {
    *ft = UInt64ToFileTime(static_cast<std::uint64_t>(NowTicks()));
}

void GetSystemTime(SYSTEMTIME* st) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    FileTimeToSystemTime(&now, st);
}

void GetLocalTime(SYSTEMTIME* st) {
    FILETIME now, local;
    GetSystemTimeAsFileTime(&now);
    FileTimeToLocalFileTime(&now, &local);
    FileTimeToSystemTime(&local, st);
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
    if (st == nullptr || ft == nullptr) return FALSE;
    // 1601 is the FILETIME epoch. 30827 is the last year whose ticks still fit in a signed 64-bit
    // value.
    if (st->wYear < 1601 || st->wYear > 30827 || !ValidCalendarDate(*st) || !ValidTimeOfDay(*st))
        return FALSE;
    std::int64_t days = DaysFromCivil(st->wYear, st->wMonth, st->wDay) - kDaysTo1601;
    // 12:30:15.250 gives 45,015 s, which is 45,015,250 ms.
    std::int64_t ms =
        ((st->wHour * 60 + st->wMinute) * 60 + st->wSecond) * 1000LL + st->wMilliseconds;
    *ft = UInt64ToFileTime(static_cast<std::uint64_t>(days * kTicksPerDay + ms * kTicksPerMs));
    return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) {
    if (ft == nullptr || st == nullptr) return FALSE;
    std::uint64_t ticks = FileTimeToUInt64(*ft);
    if (ticks > kMaxFileTime) return FALSE;
    auto signedTicks = static_cast<std::int64_t>(ticks);
    // Whole days since 1601 move to the 1970 base. The remainder becomes milliseconds, and ticks
    // below a millisecond are dropped.
    FillSystemTime(signedTicks / kTicksPerDay + kDaysTo1601,
                   signedTicks % kTicksPerDay / kTicksPerMs, st);
    return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local) {
    if (utc == nullptr || local == nullptr) return FALSE;
    auto ticks = static_cast<std::int64_t>(FileTimeToUInt64(*utc));
    auto unixSeconds = static_cast<time_t>((ticks - kUnixEpochTicks) / kTicksPerSecond);
    std::int64_t shifted = ticks + LocalOffsetAt(unixSeconds) * kTicksPerSecond;
    // A shift that lands before 1601 is refused.
    if (shifted < 0) return FALSE;
    *local = UInt64ToFileTime(static_cast<std::uint64_t>(shifted));
    return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc) {
    if (local == nullptr || utc == nullptr) return FALSE;
    auto ticks = static_cast<std::int64_t>(FileTimeToUInt64(*local));
    auto guess = static_cast<time_t>((ticks - kUnixEpochTicks) / kTicksPerSecond);
    // The offset at the local reading taken as UTC is right except within an hour of a
    // daylight-saving change; one correction step settles it.
    std::int64_t offset = LocalOffsetAt(guess);
    // guess - offset estimates the true UTC instant, and the offset found there is the one
    // applied.
    offset = LocalOffsetAt(static_cast<time_t>(guess - offset));
    std::int64_t shifted = ticks - offset * kTicksPerSecond;
    if (shifted < 0) return FALSE;
    *utc = UInt64ToFileTime(static_cast<std::uint64_t>(shifted));
    return TRUE;
}

BOOL SystemTimeToVariantTime(const SYSTEMTIME* st, DATE* date) {
    if (st == nullptr || date == nullptr) return FALSE;
    if (st->wYear < 100 || st->wYear > 9999 || !ValidCalendarDate(*st) || !ValidTimeOfDay(*st))
        return FALSE;
    // 1900-01-01 gives 2, and 1899-12-29 gives -1.
    auto days = static_cast<double>(DaysFromCivil(st->wYear, st->wMonth, st->wDay) - kDaysTo1899);
    // Milliseconds are not part of the fraction: 06:00 gives 0.25.
    double fraction = ((st->wHour * 60 + st->wMinute) * 60 + st->wSecond) / double(kSecondsPerDay);
    // Before 1899-12-30 the whole part counts backwards but the fraction still runs forward
    // from midnight: -1.25 is 1899-12-29 06:00.
    *date = days >= 0 ? days + fraction : days - fraction;
    return TRUE;
}

BOOL VariantTimeToSystemTime(DATE date, SYSTEMTIME* st) {
    if (st == nullptr || !std::isfinite(date)) return FALSE;
    constexpr double kMinDate = -657434.0;  // 0100-01-01
    constexpr double kMaxDate = 2958466.0;  // 10000-01-01
    // The lower bound allows values down to just above -657435. The whole part truncates toward
    // zero, so -657434.5 still lands on 0100-01-01.
    if (date <= kMinDate - 1 || date >= kMaxDate) return FALSE;
    double whole = std::trunc(date);
    // The fraction is taken as positive, to match SystemTimeToVariantTime: -1.25 gives day -1 at
    // 06:00.
    double fraction = std::fabs(date - whole);
    auto days = static_cast<std::int64_t>(whole);
    // Rounding to whole seconds means wMilliseconds always comes out 0.
    auto seconds = static_cast<std::int64_t>(std::llround(fraction * kSecondsPerDay));
    // A value within half a second of midnight rounds to 86400 and carries into the next day:
    // 1.999999999 becomes day 2 at 00:00:00.
    if (seconds >= kSecondsPerDay) {
        seconds -= kSecondsPerDay;
        days += 1;
    }
    std::int64_t unixDays = days + kDaysTo1899;
    // The range is checked again after the carry.
    if (unixDays < DaysFromCivil(100, 1, 1) || unixDays > DaysFromCivil(9999, 12, 31)) return FALSE;
    FillSystemTime(unixDays, seconds * 1000, st);
    return TRUE;
}

}  // namespace win
