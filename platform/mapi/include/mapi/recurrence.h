// Recurring appointments as Outlook stores them: the binary value of PidLidAppointmentRecur
// (PSETID_Appointment 0x8216), read and written byte for byte in Outlook's layout, and the
// expansion of a series into its occurrences.
//
// Every time in the value is a local wall-clock time of the series (no time zone is kept in
// it), counted in minutes since 1 January 1601 00:00; dates are such a value at midnight.
// The callers convert to and from UTC with the series' zone.
//
// Pure data and functions: no store, no Qt; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace mapi::recur {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::int64_t kMinutesPerDay = 1440;
inline constexpr std::int64_t kMinutesPerWeek = 7 * kMinutesPerDay;
// The end date Outlook writes for a series without an end (31 December 4500, 23:59).
inline constexpr std::uint32_t kNoEndDate = 0x5AE980DF;
// The occurrence count Outlook writes for a series that ends by date or never.
inline constexpr std::uint32_t kDefaultOccurrenceCount = 10;

enum class Frequency : std::uint16_t {
    kDaily = 0x200A,
    kWeekly = 0x200B,
    kMonthly = 0x200C,
    kYearly = 0x200D
};

enum class PatternType : std::uint16_t {
    kDay = 0x0000,   // every Period minutes
    kWeek = 0x0001,  // the days of dayMask, every Period weeks
    kMonth =
        0x0002,  // day dayOfMonth (the month's last day when it is shorter), every Period months
    kMonthNth = 0x0003,  // the nth (1..4, 5 = last) day of dayMask in the month
    kMonthEnd = 0x0004,  // the month's last day
    kHjMonth = 0x000A,   // the Hijri forms: read and written, not expanded
    kHjMonthNth = 0x000B,
    kHjMonthEnd = 0x000C,
};

enum class EndType : std::uint32_t {
    kEndByDate = 0x2021,
    kEndAfterCount = 0x2022,
    kNeverEnd = 0x2023
};
// Some writers put this for "never" as well.
inline constexpr std::uint32_t kNeverEndOld = 0xFFFFFFFF;

// Day bits of dayMask.
namespace day {
inline constexpr std::uint32_t kSunday = 0x01, kMonday = 0x02, kTuesday = 0x04, kWednesday = 0x08,
                               kThursday = 0x10, kFriday = 0x20, kSaturday = 0x40;
}

// The pattern and range of a series, with its deleted and moved instances.
struct Pattern {
    std::uint16_t readerVersion = 0x3004;
    std::uint16_t writerVersion = 0x3004;
    Frequency frequency = Frequency::kDaily;
    PatternType type = PatternType::kDay;
    std::uint16_t calendarType = 0;  // 0 Gregorian
    std::uint32_t firstDateTime = 0;
    std::uint32_t period = 0;  // minutes (kDay), weeks (kWeek), months (the month forms)
    std::uint32_t slidingFlag = 0;
    std::uint32_t dayMask = 0;     // kWeek, kMonthNth
    std::uint32_t dayOfMonth = 0;  // kMonth (and the Hijri one)
    std::uint32_t nth = 0;         // kMonthNth: 1..4, 5 the last
    std::uint32_t endType = static_cast<std::uint32_t>(EndType::kNeverEnd);
    std::uint32_t occurrenceCount = kDefaultOccurrenceCount;
    std::uint32_t firstDayOfWeek = 0;  // 0 Sunday .. 6 Saturday
    // The original dates of the instances removed from the pattern (deleted or moved), and
    // the dates the moved ones now start on; both ascending, at midnight.
    std::vector<std::uint32_t> deletedDates;
    std::vector<std::uint32_t> modifiedDates;
    std::uint32_t startDate = 0;  // the first instance's date
    std::uint32_t endDate = kNoEndDate;

    friend bool operator==(const Pattern&, const Pattern&) = default;
};

// Which values an exception changes (ExceptionInfo's OverrideFlags).
namespace override_flag {
inline constexpr std::uint16_t kSubject = 0x0001, kMeetingType = 0x0002, kReminderDelta = 0x0004,
                               kReminder = 0x0008, kLocation = 0x0010, kBusyStatus = 0x0020,
                               kAttachment = 0x0040, kSubType = 0x0080, kAppointmentColor = 0x0100,
                               kExceptionalBody = 0x0200;
}

// A changed occurrence: its times, and the values it has of its own.
struct Exception {
    std::uint32_t start = 0;  // the occurrence's start and end now
    std::uint32_t end = 0;
    std::uint32_t originalStart = 0;  // where the pattern put it (date and time)
    std::uint16_t overrideFlags = 0;
    std::string subject8;  // the 8-bit forms, as written (Windows-1252 for what we write)
    std::string location8;
    std::uint32_t meetingType = 0, reminderDelta = 0, reminderSet = 0, busyStatus = 0,
                  attachment = 0, subType = 0, appointmentColor = 0;
    // The extended record: the Unicode forms and the blocks kept as read.
    bool hasExtended = true;
    std::uint32_t changeHighlight = 0;  // written when the writer version is 0x3009 or later
    Bytes changeHighlightReserved;
    Bytes reservedEE1;
    std::u16string subject;
    std::u16string location;
    Bytes reservedEE2;

    friend bool operator==(const Exception&, const Exception&) = default;
};

struct AppointmentRecurrence {
    Pattern pattern;
    std::uint32_t readerVersion2 = 0x3006;
    std::uint32_t writerVersion2 = 0x3009;
    std::uint32_t startTimeOffset = 0;  // minutes after midnight of each instance
    std::uint32_t endTimeOffset = 0;    // start offset plus the duration
    std::vector<Exception> exceptions;  // ascending by the date of their new start
    Bytes reservedBlock1;
    Bytes reservedBlock2;

    friend bool operator==(const AppointmentRecurrence&, const AppointmentRecurrence&) = default;
};

// Reads a PidLidAppointmentRecur value. Every length and count is checked against what is
// left, so a short or lying value fails (false) without reading past its end.
bool Parse(std::span<const std::uint8_t> bytes, AppointmentRecurrence* recurrence);
// Reads only the pattern (the first part of the value); `used` receives its length.
bool ParsePattern(std::span<const std::uint8_t> bytes, Pattern* pattern, std::size_t* used);
// The value in Outlook's layout.
Bytes Write(const AppointmentRecurrence& recurrence);

// One occurrence of a series.
struct Occurrence {
    std::int64_t start = 0;  // local minutes since 1601
    std::int64_t end = 0;
    std::int64_t originalStart = 0;  // where the pattern puts it; identifies the occurrence
    int exception = -1;              // index into exceptions, or -1
    friend bool operator==(const Occurrence&, const Occurrence&) = default;
};

// The occurrences that overlap [from, to) (an occurrence of no length counts when it starts
// in the window), ascending by start: the pattern's instances without the deleted ones, and
// the changed ones at their times. False, and nothing, for a pattern that cannot be expanded
// (no period, a Hijri calendar, an unknown type).
// At most kMaxOccurrences are given (a daily series over 27 years), whatever the value says.
inline constexpr std::size_t kMaxOccurrences = 10000;
bool Expand(const AppointmentRecurrence& recurrence, std::int64_t from, std::int64_t to,
            std::vector<Occurrence>* occurrences);

// The instance dates of the pattern alone (midnight), from the start until `limit`
// occurrences or the date `until` (exclusive), whichever comes first; deleted dates are kept.
bool InstanceDates(const Pattern& pattern, std::int64_t until, std::size_t limit,
                   std::vector<std::int64_t>* dates);

// What a person chooses in a recurrence dialog.
struct Choice {
    Frequency frequency = Frequency::kWeekly;
    std::uint32_t interval = 1;    // days, weeks, months or years
    std::uint32_t dayMask = 0;     // weekly; monthly/yearly by weekday (with nth)
    std::uint32_t nth = 0;         // 0 by day of month; 1..5 the nth weekday of dayMask
    std::uint32_t dayOfMonth = 0;  // monthly/yearly by day
    std::uint32_t month = 0;       // yearly: 1..12
    EndType end = EndType::kNeverEnd;
    std::uint32_t count = kDefaultOccurrenceCount;  // kEndAfterCount
    std::int64_t endDate = 0;                       // kEndByDate: the last date (midnight)
    std::uint32_t firstDayOfWeek = 0;
};

// A series from a choice for an appointment starting at `start` (local minutes) and lasting
// `duration` minutes: the pattern with the values Outlook derives (FirstDateTime, the start
// date as the first instance on or after `start`'s date, the end date of a counted series,
// the count of one ending by date). False for a choice that has no instance.
bool MakeRecurrence(const Choice& choice, std::int64_t start, std::int64_t duration,
                    AppointmentRecurrence* recurrence);
// The choice a stored series was made from (for the dialog).
Choice ChoiceOf(const AppointmentRecurrence& recurrence);

// PidLidRecurrenceType: 0 none, 1 daily, 2 weekly, 3 monthly, 4 yearly.
std::int32_t RecurrenceType(const Pattern& pattern);
// PidLidRecurrencePattern: "every Monday and Thursday from 10:00 to 10:30", and the like.
std::u16string Describe(const AppointmentRecurrence& recurrence);

// Calendar arithmetic on local minutes since 1601.
struct CivilDate {
    int year = 1601;
    unsigned month = 1;  // 1..12
    unsigned day = 1;
    friend bool operator==(const CivilDate&, const CivilDate&) = default;
};
std::int64_t MinutesOf(const CivilDate& date);
CivilDate DateOf(std::int64_t minutes);
int DayOfWeek(std::int64_t minutes);  // 0 Sunday

}  // namespace mapi::recur
