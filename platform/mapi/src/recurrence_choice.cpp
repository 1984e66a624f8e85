// A series from what a person chose, the choice back from a series, and the values Outlook
// derives from a series (its type and its text).
#include <algorithm>
#include <string>

#include "mapi/recurrence.h"

namespace mapi::recur {

namespace {

// Rounds toward minus infinity, unlike plain division: for minutes = -1 the quotient is 0 and the
// remainder -1 is negative, so day becomes -1 and the result is -kMinutesPerDay, the start of the
// previous day rather than zero.
std::int64_t DateFloor(std::int64_t minutes) {
    const std::int64_t day = minutes / kMinutesPerDay - (minutes % kMinutesPerDay < 0);
    return day * kMinutesPerDay;
}

// Counts months from January 1601, with that month as 0. For example, March 1602 gives 1 * 12 + 2
// = 14.
std::int64_t MonthIndexOf(const CivilDate& d) {
    return static_cast<std::int64_t>(d.year - 1601) * 12 + (d.month - 1);
}

// FirstDateTime: where the pattern's cycle starts, counted from 1601 and taken modulo one
// period, as Outlook computes it for each kind.
std::uint32_t FirstDateTime(const Pattern& p) {
    switch (p.type) {
        case PatternType::kDay:
            // A day pattern's period is already in minutes (ShapePattern multiplies it by
            // kMinutesPerDay), so the remainder is itself a minute offset.
            return static_cast<std::uint32_t>(p.startDate % p.period);
        case PatternType::kWeek: {
            // Steps the start back to the first day of its week. With firstDayOfWeek 1 and a start
            // whose DayOfWeek is 0, (0 - 1 + 7) % 7 = 6 days are subtracted before the remainder
            // of the week period is taken.
            const std::int64_t week =
                p.startDate -
                ((DayOfWeek(p.startDate) - static_cast<int>(p.firstDayOfWeek) + 7) % 7) *
                    kMinutesPerDay;
            return static_cast<std::uint32_t>(week % (p.period * kMinutesPerWeek));
        }
        default: {
            // For the month kinds the remainder is taken in months and then turned back into a
            // date. With period 12 and a start in March 1602, 14 % 12 = 2, which gives March 1,
            // 1601.
            const std::int64_t months = MonthIndexOf(DateOf(p.startDate)) % p.period;
            return static_cast<std::uint32_t>(MinutesOf(
                {static_cast<int>(1601 + months / 12), static_cast<unsigned>(months % 12 + 1), 1}));
        }
    }
}

// The type and the values of the pattern, before its start is known.
bool ShapePattern(const Choice& c, const CivilDate& startDay, Pattern* p) {
    // Outlook's own bounds: 1..999 days, 1..99 weeks, months or years.
    const std::uint32_t interval =
        std::clamp<std::uint32_t>(c.interval, 1, c.frequency == Frequency::kDaily ? 999 : 99);
    // The bit of the start date's weekday. It becomes the day set whenever the choice names no
    // days.
    const std::uint32_t startBit = 1u << DayOfWeek(MinutesOf(startDay));
    p->frequency = c.frequency;
    switch (c.frequency) {
        case Frequency::kDaily:
            // A nonzero mask turns a daily choice into a weekly pattern of period 1 on the masked
            // days. Only the low seven bits are kept.
            if (c.dayMask != 0) {  // every weekday: a weekly form of a daily series
                p->type = PatternType::kWeek;
                p->period = 1;
                p->dayMask = c.dayMask & 0x7F;
            } else {
                p->type = PatternType::kDay;
                // A daily period is stored in minutes, so an interval of 2 gives 2 *
                // kMinutesPerDay.
                p->period = interval * static_cast<std::uint32_t>(kMinutesPerDay);
            }
            return true;
        case Frequency::kWeekly:
            p->type = PatternType::kWeek;
            p->period = interval;
            p->dayMask = c.dayMask != 0 ? c.dayMask & 0x7F : startBit;
            return true;
        case Frequency::kMonthly:
        case Frequency::kYearly:
            // A yearly series is stored as a month pattern whose period is 12 times the interval,
            // so an interval of 2 gives 24.
            p->period = c.frequency == Frequency::kYearly ? 12 * interval : interval;
            if (c.nth != 0) {
                p->type = PatternType::kMonthNth;
                // nth is capped at 5, which Rule prints as "last".
                p->nth = std::min<std::uint32_t>(c.nth, 5);
                p->dayMask = c.dayMask != 0 ? c.dayMask & 0x7F : startBit;
            } else {
                p->type = PatternType::kMonth;
                // The day is capped at 31. A zero falls back to the day of the appointment's date.
                p->dayOfMonth =
                    c.dayOfMonth != 0 ? std::min<std::uint32_t>(c.dayOfMonth, 31) : startDay.day;
            }
            return true;
    }
    // Reached only for a frequency outside the four cases above, which makes MakeRecurrence fail.
    return false;
}

// The date the search for the first instance starts at: the appointment's date, or for a
// yearly series in a chosen month, the first of that month if it comes later.
std::int64_t SearchStart(const Choice& c, const CivilDate& startDay) {
    const std::int64_t date = MinutesOf(startDay);
    // With a start in October and month 3 chosen, 3 < 10, so the search starts on March 1 of the
    // next year. A month outside 1..12, or equal to the start's month, keeps the appointment's
    // date.
    if (c.frequency != Frequency::kYearly || c.month < 1 || c.month > 12 ||
        c.month == startDay.month)
        return date;
    const int year = c.month > startDay.month ? startDay.year : startDay.year + 1;
    return MinutesOf({year, c.month, 1});
}

const char* const kDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};
const char* const kMonthNames[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};
const char* const kOrdinals[] = {"first", "second", "third", "fourth", "last"};

std::string DayList(std::uint32_t mask) {
    // Bit d stands for kDayNames[d]. An exact set that has a single word is named by that word,
    // checked on the low seven bits only.
    if ((mask & 0x7F) == 0x3E) return "weekday";
    if ((mask & 0x7F) == 0x41) return "weekend day";
    if ((mask & 0x7F) == 0x7F) return "day";
    std::vector<std::string> names;
    for (int d = 0; d < 7; ++d)
        if (mask >> d & 1) names.emplace_back(kDayNames[d]);
    std::string text;
    // Commas go between the names and " and " before the last one, as in "Monday, Wednesday and
    // Friday". One name stands alone.
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
        text += names[i];
    }
    return text;
}

std::string Clock(std::uint32_t minutes) {
    char text[8];
    // Hours wrap modulo 24, so an end offset past midnight such as 1530 minutes prints as 01:30.
    std::snprintf(text, sizeof text, "%02u:%02u", minutes / 60 % 24, minutes % 60);
    return text;
}

std::string Every(std::uint32_t count, const char* one, const char* many) {
    // A count of 0 or 1 gives the singular form, "every day", while 3 gives "every 3 days".
    return count <= 1 ? std::string("every ") + one : "every " + std::to_string(count) + " " + many;
}

std::string Rule(const Pattern& p) {
    const CivilDate start = DateOf(p.startDate);
    // The month name comes from the pattern's start date, which MakeRecurrence sets to the first
    // instance. A yearly series therefore names the month it falls in.
    const std::string month = kMonthNames[(start.month - 1) % 12];
    // Clamping nth into 1..5 keeps kOrdinals in range even for patterns whose nth is 0.
    const std::string nth = kOrdinals[std::clamp<std::uint32_t>(p.nth, 1, 5) - 1];
    const bool yearly = p.frequency == Frequency::kYearly;
    switch (p.type) {
        case PatternType::kDay:
            return Every(p.period / kMinutesPerDay, "day", "days");
        case PatternType::kWeek:
            // A daily series stored weekly and a weekly series of period 1 both read "every" plus
            // the day list, with no week count.
            if (p.frequency == Frequency::kDaily) return "every " + DayList(p.dayMask);
            return p.period <= 1 ? "every " + DayList(p.dayMask)
                                 : Every(p.period, "week", "weeks") + " on " + DayList(p.dayMask);
        case PatternType::kMonth:
            return yearly ? "every " + month + " " + std::to_string(p.dayOfMonth)
                          : "day " + std::to_string(p.dayOfMonth) + " of " +
                                Every(p.period, "month", "months");
        case PatternType::kMonthEnd:
            return "the last day of " + (yearly ? month : Every(p.period, "month", "months"));
        case PatternType::kMonthNth:
            return "the " + nth + " " + DayList(p.dayMask) + " of " +
                   (yearly ? month : Every(p.period, "month", "months"));
        default:
            return "every " + std::to_string(p.period) + " (calendar " +
                   std::to_string(p.calendarType) + ")";
    }
}

}  // namespace

bool MakeRecurrence(const Choice& choice, std::int64_t start, std::int64_t duration,
                    AppointmentRecurrence* recurrence) {
    // Midnight of the appointment's day. The time of day is kept separately as the offsets set at
    // the end.
    const std::int64_t startDay = DateFloor(start);
    AppointmentRecurrence r;
    Pattern& p = r.pattern;
    // Brought into 0..6 before FirstDateTime uses it in its week arithmetic.
    p.firstDayOfWeek = choice.firstDayOfWeek % 7;
    if (!ShapePattern(choice, DateOf(startDay), &p)) return false;
    // The first instance on or after the search start is the series' start date.
    p.startDate = static_cast<std::uint32_t>(SearchStart(choice, DateOf(startDay)));
    // The search for the first instance runs as a never-ending series. The chosen end type is
    // stored only after the start is fixed.
    p.endType = static_cast<std::uint32_t>(EndType::kNeverEnd);
    std::vector<std::int64_t> dates;
    // Asks for a single date with a limit just past kNoEndDate. A failed or empty search fails the
    // whole call and leaves *recurrence unwritten.
    if (!InstanceDates(p, std::int64_t{kNoEndDate} + 1, 1, &dates) || dates.empty()) return false;
    p.startDate = static_cast<std::uint32_t>(dates.front());
    // FirstDateTime reads startDate, so it must run after the start moves to the first instance.
    p.firstDateTime = FirstDateTime(p);
    p.endType = static_cast<std::uint32_t>(choice.end);
    switch (choice.end) {
        case EndType::kEndAfterCount:
            // The count is clamped to 1..999, and the last of that many dates becomes the end
            // date.
            p.occurrenceCount =
                std::max<std::uint32_t>(1, std::min<std::uint32_t>(choice.count, 999));
            InstanceDates(p, std::int64_t{kNoEndDate} + 1, p.occurrenceCount, &dates);
            p.endDate = static_cast<std::uint32_t>(dates.back());
            break;
        case EndType::kEndByDate:
            // An end before the first instance fails. Otherwise the end is floored to midnight,
            // and the instances before one minute past it are counted.
            if (choice.endDate < p.startDate) return false;
            p.endDate = static_cast<std::uint32_t>(DateFloor(choice.endDate));
            InstanceDates(p, std::int64_t{p.endDate} + 1, 999999, &dates);
            p.occurrenceCount = static_cast<std::uint32_t>(dates.size());
            break;
        case EndType::kNeverEnd:
            p.occurrenceCount = kDefaultOccurrenceCount;
            p.endDate = kNoEndDate;
            break;
    }
    // Both offsets are minutes from midnight of the start day, and a negative duration counts as
    // zero. A 9:30 start lasting 60 minutes gives 570 and 630.
    r.startTimeOffset = static_cast<std::uint32_t>(start - startDay);
    r.endTimeOffset =
        static_cast<std::uint32_t>(start - startDay + std::max<std::int64_t>(0, duration));
    *recurrence = std::move(r);
    return true;
}

Choice ChoiceOf(const AppointmentRecurrence& r) {
    const Pattern& p = r.pattern;
    Choice c;
    c.frequency = p.frequency;
    c.firstDayOfWeek = p.firstDayOfWeek % 7;
    switch (p.type) {
        case PatternType::kDay:
            // Turns the period back from minutes into days, with a floor of 1.
            c.interval = std::max<std::uint32_t>(1, p.period / kMinutesPerDay);
            break;
        case PatternType::kWeek:
            // A daily series stored weekly reports interval 1 together with its day mask.
            c.interval = p.frequency == Frequency::kDaily ? 1 : p.period;
            c.dayMask = p.dayMask & 0x7F;
            break;
        default:
            // A yearly period of 24 months reads back as interval 2.
            c.interval = p.frequency == Frequency::kYearly
                             ? std::max<std::uint32_t>(1, p.period / 12)
                             : p.period;
            c.nth = p.type == PatternType::kMonthNth ? p.nth : 0;
            c.dayMask = p.type == PatternType::kMonthNth ? p.dayMask & 0x7F : 0;
            // A month-end pattern is reported as day 31.
            c.dayOfMonth = p.type == PatternType::kMonthEnd ? 31 : p.dayOfMonth;
            // The month comes from the first instance's date, which SearchStart reads for yearly
            // choices.
            c.month = DateOf(p.startDate).month;
            break;
    }
    // Any end type that is not by date or by count reads as never-ending.
    switch (p.endType) {
        case static_cast<std::uint32_t>(EndType::kEndByDate):
            c.end = EndType::kEndByDate;
            break;
        case static_cast<std::uint32_t>(EndType::kEndAfterCount):
            c.end = EndType::kEndAfterCount;
            break;
        default:
            c.end = EndType::kNeverEnd;
            break;
    }
    c.count = p.occurrenceCount;
    c.endDate = p.endDate;
    return c;
}

// Maps the frequency to 1..4. Any other value gives 0.
std::int32_t RecurrenceType(const Pattern& p) {
    switch (p.frequency) {
        case Frequency::kDaily:
            return 1;
        case Frequency::kWeekly:
            return 2;
        case Frequency::kMonthly:
            return 3;
        case Frequency::kYearly:
            return 4;
    }
    return 0;
}

std::u16string Describe(const AppointmentRecurrence& r) {
    std::string text = Rule(r.pattern);
    const CivilDate from = DateOf(r.pattern.startDate);
    // The date prints as YYYY-MM-DD, with month and day padded to two digits by hand.
    text += " effective " + std::to_string(from.year) + "-" + (from.month < 10 ? "0" : "") +
            std::to_string(from.month) + "-" + (from.day < 10 ? "0" : "") +
            std::to_string(from.day);
    // A never-ending series gets no "until" part.
    if (r.pattern.endType == static_cast<std::uint32_t>(EndType::kEndByDate) ||
        r.pattern.endType == static_cast<std::uint32_t>(EndType::kEndAfterCount)) {
        const CivilDate until = DateOf(r.pattern.endDate);
        text += " until " + std::to_string(until.year) + "-" + (until.month < 10 ? "0" : "") +
                std::to_string(until.month) + "-" + (until.day < 10 ? "0" : "") +
                std::to_string(until.day);
    }
    text += " from " + Clock(r.startTimeOffset) + " to " + Clock(r.endTimeOffset);
    // Every name and number in the text is ASCII, so widening each byte to one char16_t keeps the
    // text intact.
    return {text.begin(), text.end()};
}

}  // namespace mapi::recur
