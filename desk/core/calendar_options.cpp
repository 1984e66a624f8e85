/*
 * Reads and writes the calendar options as REG_DWORD values under kCalendarOptionsKey in
 * HKEY_CURRENT_USER. ReadCalendarOptions starts from the struct's defaults, with the first day of
 * the week taken from the current locale, and replaces each option only with a stored value of the
 * right type, size and range. WriteCalendarOptions creates the key, writes the five values in a
 * fixed order, and stops at the first failure, returning its code.
 */
#include "calendar_options.h"

#include <QLocale>
#include <cstring>
#include <optional>
#include <vector>

#include "win/registry.h"

namespace desk {

using namespace win;

namespace {

constexpr const char* kWorkStartValue = "WorkDayStart";
constexpr const char* kWorkEndValue = "WorkDayEnd";
constexpr const char* kFirstDayValue = "FirstDayOfWeek";
constexpr const char* kReminderValue = "ReminderDefault";
constexpr const char* kReminderMinutesValue = "ReminderMinutes";

// A value that is missing, not REG_DWORD, or not exactly four bytes yields nullopt, so the caller
// keeps its default.
std::optional<DWORD> ReadDword(const RegKey& key, const char* name) {
    DWORD type = 0;
    std::vector<BYTE> data;
    if (key.QueryValue(name, &type, &data) != ERROR_SUCCESS || type != REG_DWORD ||
        data.size() != sizeof(DWORD))
        return std::nullopt;
    DWORD value = 0;
    std::memcpy(&value, data.data(), sizeof value);
    return value;
}

LONG WriteDword(const RegKey& key, const char* name, DWORD value) {
    BYTE bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    return RegSetValueEx(key.get(), name, REG_DWORD, bytes, sizeof bytes);
}

}  // namespace

CalendarOptions ReadCalendarOptions() {
    CalendarOptions options;
    options.firstDayOfWeek = QLocale().firstDayOfWeek();
    RegKey key;
    if (key.Open(HKEY_CURRENT_USER, kCalendarOptionsKey) != ERROR_SUCCESS) return options;
    // The working day is taken only as a pair: both values present, start before end, and end at
    // most 1440 (midnight). For example, 480 and 1020 give 8:00 to 17:00, while 1020 and 480 keep
    // both defaults.
    auto start = ReadDword(key, kWorkStartValue), end = ReadDword(key, kWorkEndValue);
    if (start && end && *start < *end && *end <= 24 * 60) {
        options.workStart = static_cast<int>(*start);
        options.workEnd = static_cast<int>(*end);
    }
    // The values 1 to 7 are Qt::DayOfWeek's Monday (1) to Sunday (7).
    if (auto day = ReadDword(key, kFirstDayValue); day && *day >= 1 && *day <= 7)
        options.firstDayOfWeek = static_cast<Qt::DayOfWeek>(*day);
    if (auto on = ReadDword(key, kReminderValue)) options.reminder = *on != 0;
    // The reminder is capped at 14 days, which is 20160 minutes.
    if (auto minutes = ReadDword(key, kReminderMinutesValue); minutes && *minutes <= 14 * 24 * 60)
        options.reminderMinutes = static_cast<int>(*minutes);
    return options;
}

LONG WriteCalendarOptions(const CalendarOptions& o) {
    RegKey key;
    // If the key cannot be created, rc is already an error, so the loop writes nothing and that
    // code is returned.
    LONG rc = key.Create(HKEY_CURRENT_USER, kCalendarOptionsKey);
    const std::pair<const char*, DWORD> values[] = {
        {kWorkStartValue, static_cast<DWORD>(o.workStart)},
        {kWorkEndValue, static_cast<DWORD>(o.workEnd)},
        {kFirstDayValue, static_cast<DWORD>(o.firstDayOfWeek)},
        {kReminderValue, o.reminder ? 1u : 0u},
        {kReminderMinutesValue, static_cast<DWORD>(o.reminderMinutes)},
    };
    for (const auto& [name, value] : values)
        if (rc == ERROR_SUCCESS) rc = WriteDword(key, name, value);
    return rc;
}

}  // namespace desk
