// The calendar options kept in the registry, in a fresh platform root.
#include <gtest/gtest.h>

#include <QLocale>
#include <cstring>

#include "core/calendar_options.h"
#include "temp_root.h"
#include "win/registry.h"

namespace {

using namespace desk;

// Put stores a raw REG_DWORD under kCalendarOptionsKey, bypassing WriteCalendarOptions, so a test
// can lay down any value for ReadCalendarOptions to judge; its ASSERTs end only Put, not the
// calling test.
class CalendarOptionsTest : public testing_support::RootTest {
  protected:
    static void Put(const char* name, win::DWORD value) {
        win::RegKey key;
        ASSERT_EQ(key.Create(win::HKEY_CURRENT_USER, kCalendarOptionsKey), win::ERROR_SUCCESS);
        // The DWORD's bytes are copied in host order, which is the byte layout RegSetValueEx takes
        // for REG_DWORD.
        win::BYTE bytes[sizeof value];
        std::memcpy(bytes, &value, sizeof value);
        ASSERT_EQ(win::RegSetValueEx(key.get(), name, win::REG_DWORD, bytes, sizeof bytes),
                  win::ERROR_SUCCESS);
    }
};

// Nothing has been written yet, so times are minutes after midnight: 480 is 8:00 and 1020 is
// 17:00.
TEST_F(CalendarOptionsTest, MissingValuesTakeDefaultsAndTheLocalesFirstDay) {
    CalendarOptions read = ReadCalendarOptions();
    EXPECT_EQ(read.workStart, 8 * 60);
    EXPECT_EQ(read.workEnd, 17 * 60);
    EXPECT_EQ(read.firstDayOfWeek, QLocale().firstDayOfWeek());
    EXPECT_TRUE(read.reminder);
    EXPECT_EQ(read.reminderMinutes, 15);
}

TEST_F(CalendarOptionsTest, WhatIsWrittenIsReadBack) {
    // 7 * 60 + 30 = 450 minutes, 7:30; the workday ends at 960, 16:00.
    CalendarOptions options{7 * 60 + 30, 16 * 60, Qt::Sunday, false, 60};
    ASSERT_EQ(WriteCalendarOptions(options), win::ERROR_SUCCESS);
    EXPECT_EQ(ReadCalendarOptions(), options);
}

TEST_F(CalendarOptionsTest, ValuesOutOfRangeAreNotTaken) {
    Put("WorkDayStart", 18 * 60);  // after the end
    Put("WorkDayEnd", 9 * 60);
    Put("FirstDayOfWeek", 9);
    // 0xFFFFFFFF is 4294967295 minutes; like the other three values, it must fall back to its
    // default.
    Put("ReminderMinutes", 0xFFFFFFFF);
    CalendarOptions read = ReadCalendarOptions();
    EXPECT_EQ(read.workStart, 8 * 60);
    EXPECT_EQ(read.workEnd, 17 * 60);
    EXPECT_EQ(read.firstDayOfWeek, QLocale().firstDayOfWeek());
    EXPECT_EQ(read.reminderMinutes, 15);
}

}  // namespace
