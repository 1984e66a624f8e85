/*
 * Tests the time conversions against fixed values: FILETIME counts 100-nanosecond ticks from 1601,
 * and DATE counts days from 1899-12-30 with the time of day as a fraction. Both must round-trip
 * through SYSTEMTIME, and local/UTC conversion must be reversible. Date and time formatting must
 * follow the default locale's pictures until a user override in the registry replaces the short
 * date.
 */
#include "win/time.h"

#include <gtest/gtest.h>

#include "temp_root.h"
#include "win/registry.h"

namespace {

using namespace win;

// Builds a SYSTEMTIME from its parts and leaves wDayOfWeek unset, so callers compare with
// SameMoment, which ignores that field.
SYSTEMTIME At(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0) {
    SYSTEMTIME st;
    st.wYear = y;
    st.wMonth = mo;
    st.wDay = d;
    st.wHour = h;
    st.wMinute = mi;
    st.wSecond = s;
    st.wMilliseconds = ms;
    return st;
}

bool SameMoment(const SYSTEMTIME& a, const SYSTEMTIME& b) {
    return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay && a.wHour == b.wHour &&
           a.wMinute == b.wMinute && a.wSecond == b.wSecond && a.wMilliseconds == b.wMilliseconds;
}

TEST(TimeTest, KnownValues) {
    FILETIME ft;
    // 2023-02-29 does not exist because 2023 is not a leap year, so its conversion at the end must
    // fail.
    SYSTEMTIME start = At(1601, 1, 1), unixEpoch = At(1970, 1, 1), leapless = At(2023, 2, 29);
    ASSERT_TRUE(SystemTimeToFileTime(&start, &ft));
    EXPECT_EQ(FileTimeToUInt64(ft), 0u);
    ASSERT_TRUE(SystemTimeToFileTime(&unixEpoch, &ft));
    EXPECT_EQ(FileTimeToUInt64(ft), 116444736000000000u);

    struct Case {
        DATE date;
        SYSTEMTIME time;
        WORD dayOfWeek;
    };
    // For -1.25 the whole days count back from the epoch and the fraction counts forward: day -1
    // is 1899-12-29, and 0.25 adds 6 hours. Day of week counts from Sunday as 0, so 6 is Saturday.
    const Case cases[] = {
        {0.0, At(1899, 12, 30), 6},       {2.5, At(1900, 1, 1, 12), 1},
        {-1.25, At(1899, 12, 29, 6), 5},  {36526.75, At(2000, 1, 1, 18), 6},
        {2958465.0, At(9999, 12, 31), 5},
    };
    for (const Case& c : cases) {
        SYSTEMTIME st;
        ASSERT_TRUE(VariantTimeToSystemTime(c.date, &st)) << c.date;
        EXPECT_TRUE(SameMoment(st, c.time)) << c.date;
        EXPECT_EQ(st.wDayOfWeek, c.dayOfWeek) << c.date;
        DATE back = 0;
        ASSERT_TRUE(SystemTimeToVariantTime(&c.time, &back));
        EXPECT_DOUBLE_EQ(back, c.date);
    }
    SYSTEMTIME st;
    // 3000000.0 lies past 2958465.0, which is 9999-12-31, the last day, so it has no SYSTEMTIME.
    EXPECT_FALSE(VariantTimeToSystemTime(3000000.0, &st));
    EXPECT_FALSE(SystemTimeToFileTime(&leapless, &ft));
}

TEST(TimeTest, RoundTripsToTheSecondFrom1900To2100) {
    for (WORD year = 1900; year <= 2100; year += 7) {
        for (WORD month = 1; month <= 12; month += 5) {
            // Day 28 exists in every month. The hour runs 0..23 from year % 24, and the minute is
            // 4, 24 or 44 for months 1, 6 and 11.
            SYSTEMTIME original =
                At(year, month, 28, static_cast<WORD>(year % 24), static_cast<WORD>(month * 4), 59);
            DATE date = 0;
            FILETIME ft;
            SYSTEMTIME viaDate, viaFileTime;
            ASSERT_TRUE(SystemTimeToVariantTime(&original, &date));
            ASSERT_TRUE(VariantTimeToSystemTime(date, &viaDate));
            ASSERT_TRUE(SystemTimeToFileTime(&original, &ft));
            ASSERT_TRUE(FileTimeToSystemTime(&ft, &viaFileTime));
            EXPECT_TRUE(SameMoment(viaDate, original)) << year << "-" << month;
            EXPECT_TRUE(SameMoment(viaFileTime, original)) << year << "-" << month;
        }
    }
}

TEST(TimeTest, LocalAndUtcConvertBothWays) {
    FILETIME utc, local, back;
    GetSystemTimeAsFileTime(&utc);
    ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
    ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
    EXPECT_EQ(FileTimeToUInt64(back), FileTimeToUInt64(utc));
}

class TimeFormatTest : public testing_support::RootTest {};

TEST_F(TimeFormatTest, LocalePicturesAndUserOverrides) {
    SYSTEMTIME st = At(2008, 10, 22, 14, 5, 9);
    EXPECT_EQ(FormatDate(DATE_SHORTDATE, st), "10/22/2008");
    EXPECT_EQ(FormatDate(DATE_LONGDATE, st), "Wednesday, October 22, 2008");
    EXPECT_EQ(FormatTime(0, st), "2:05:09 PM");
    EXPECT_EQ(FormatTime(TIME_NOSECONDS, st), "2:05 PM");
    EXPECT_EQ(FormatTime(TIME_NOSECONDS | TIME_FORCE24HOURFORMAT | TIME_NOTIMEMARKER, st), "14:05");
    EXPECT_EQ(FormatDate(0, st, "dd'.'MM'.'yy ddd MMM"), "22.10.08 Wed Oct");
    // hh is the 12-hour clock, so hour 0 shows as 12.
    EXPECT_EQ(FormatTime(0, At(2008, 1, 1, 0, 7), "hh:mm tt"), "12:07 AM");

    char buffer[8];
    // With no buffer the call returns the size needed, 11: the ten characters of "10/22/2008" plus
    // the terminator. That is why 8 bytes are then too few.
    EXPECT_EQ(GetDateFormat(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &st, nullptr, nullptr, 0), 11);
    EXPECT_EQ(
        GetDateFormat(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &st, nullptr, buffer, sizeof buffer), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

    RegKey international;
    ASSERT_EQ(international.Create(HKEY_CURRENT_USER, "Control Panel\\International"),
              ERROR_SUCCESS);
    auto picture = RegStringBytes("yyyy-MM-dd");
    ASSERT_EQ(RegSetValueEx(international.get(), "sShortDate", REG_SZ, picture.data(),
                            static_cast<DWORD>(picture.size())),
              ERROR_SUCCESS);
    // The sShortDate override now decides the short date, while LOCALE_NOUSEROVERRIDE goes back to
    // the locale's own picture.
    EXPECT_EQ(FormatDate(DATE_SHORTDATE, st), "2008-10-22");
    EXPECT_EQ(FormatDate(DATE_SHORTDATE | LOCALE_NOUSEROVERRIDE, st), "10/22/2008");
}

}  // namespace
