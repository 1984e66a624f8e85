// The calendar options of Tools > Options: the working day, the first day of the week and
// the reminder a new appointment gets. They are REG_DWORD values under the user's Outlook
// options key (kCalendarOptionsKey), read at start and written when the user confirms the
// dialog; a missing value takes its default (the first day of the week from the locale).
#pragma once

#include <Qt>

#include "win/types.h"

namespace desk {

inline constexpr const char* kCalendarOptionsKey =
    "Software\\Microsoft\\Office\\Outlook\\Options\\Calendar";

struct CalendarOptions {
    int workStart = 8 * 60;  // minutes after midnight
    int workEnd = 17 * 60;   // exclusive, after workStart
    Qt::DayOfWeek firstDayOfWeek = Qt::Monday;
    bool reminder = true;      // whether a new appointment has a reminder
    int reminderMinutes = 15;  // before its start
    friend bool operator==(const CalendarOptions&, const CalendarOptions&) = default;
};

// The stored options; values that are missing or out of range take their defaults.
CalendarOptions ReadCalendarOptions();
win::LONG WriteCalendarOptions(const CalendarOptions& options);

}  // namespace desk
