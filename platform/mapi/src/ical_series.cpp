#include "ical_series.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <tuple>

#include "com/bstr.h"

namespace mapi::ical_series {

namespace {

using com::Utf16ToUtf8;
using com::Utf8ToUtf16;

using recur::AppointmentRecurrence;
using recur::Choice;
using recur::EndType;
using recur::Frequency;
using recur::kMinutesPerDay;
using recur::Pattern;
using recur::PatternType;

constexpr std::int64_t kUnixEpochTicks = 116444736000000000;  // 1970-01-01 as FILETIME
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kTicksPerMinute = 60 * kTicksPerSecond;
// The longest event read (a DURATION of more is no appointment).
constexpr std::int64_t kMaxSpanDays = 100 * 366;
// What the value can hold (Outlook's own bounds).
constexpr int kMaxCount = 999;
constexpr int kMaxDailyInterval = 999;
constexpr int kMaxInterval = 99;
// Changed occurrences read from one calendar object.
constexpr size_t kMaxOverrides = 1000;

time_t SecondsOf(std::int64_t ticks) {
    return static_cast<time_t>((ticks - kUnixEpochTicks) / kTicksPerSecond);
}
std::int64_t TicksOf(time_t seconds) {
    return static_cast<std::int64_t>(seconds) * kTicksPerSecond + kUnixEpochTicks;
}

// The seconds of a wall-clock time of this machine (a floating time or a date: the calendar
// shows it as written, wherever it is read).
time_t LocalSeconds(icaltimetype time) {
    std::tm local{};
    local.tm_year = time.year - 1900;
    local.tm_mon = time.month - 1;
    local.tm_mday = time.day;
    if (!icaltime_is_date(time)) {
        local.tm_hour = time.hour;
        local.tm_min = time.minute;
        local.tm_sec = time.second;
    }
    local.tm_isdst = -1;
    return mktime(&local);
}

std::int64_t DateFloor(std::int64_t minutes) {
    const std::int64_t day = minutes / kMinutesPerDay - (minutes % kMinutesPerDay < 0);
    return day * kMinutesPerDay;
}

// ---- writing ------------------------------------------------------------------------------

// Local minutes as a time of `zone` (UTC when none), or as a date.
icaltimetype TimeIn(std::int64_t minutes, const Zone& zone, bool date) {
    if (date) {
        const recur::CivilDate d = recur::DateOf(minutes);
        icaltimetype t = icaltime_null_date();
        t.year = d.year;
        t.month = static_cast<int>(d.month);
        t.day = static_cast<int>(d.day);
        return t;
    }
    const std::int64_t ticks = TicksOfLocalMinutes(minutes);
    if (zone.zone != nullptr) return WallClock(ticks, zone.zone);
    return icaltime_from_timet_with_zone(SecondsOf(ticks), 0, icaltimezone_get_utc_timezone());
}

// A DTSTART-like property at `minutes`, with its TZID.
icalproperty* TimeProperty(icalproperty* p, std::int64_t minutes, const Zone& zone, bool date) {
    icalvalue* value = date ? icalvalue_new_date(TimeIn(minutes, zone, true))
                            : icalvalue_new_datetime(TimeIn(minutes, zone, false));
    icalproperty_set_value(p, value);
    if (!date && zone.zone != nullptr)
        icalproperty_add_parameter(p, icalparameter_new_tzid(zone.name.c_str()));
    return p;
}

// Day `day` of the week (0 Sunday) `shift` days later (earlier when negative).
int ShiftedDay(int day, int shift) {
    return ((day + shift) % 7 + 7) % 7;
}

// `mask` (bit 0 Sunday) with each day `shift` days later (earlier when negative).
std::uint32_t ShiftedDays(std::uint32_t mask, int shift) {
    std::uint32_t shifted = 0;
    for (int day = 0; day < 7; ++day)
        if (mask & (1u << day)) shifted |= 1u << ShiftedDay(day, shift);
    return shifted;
}

// Days from the date of a series' first instance here to its date in UTC, when its times go
// out in UTC (no zone libical knows this machine's by): the rule's days of the week are then
// UTC days. 0 for dates and for times written in a zone.
int UtcShift(const AppointmentRecurrence& r, bool allDay, const Zone& zone) {
    if (allDay || zone.zone != nullptr) return 0;
    const std::int64_t first = std::int64_t{r.pattern.startDate} + r.startTimeOffset;
    const time_t seconds = SecondsOf(TicksOfLocalMinutes(first));
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    const std::int64_t date =
        recur::MinutesOf({utc.tm_year + 1900, static_cast<unsigned>(utc.tm_mon + 1),
                          static_cast<unsigned>(utc.tm_mday)});
    return static_cast<int>((date - std::int64_t{r.pattern.startDate}) / kMinutesPerDay);
}

short EncodeDay(int weekday, int position) {
    const int code = std::abs(position) * 8 + weekday;
    return static_cast<short>(position < 0 ? -code : code);
}

// The BYDAY list of a day mask (bit 0 Sunday), each at `position` (0 every).
void AddDays(std::uint32_t mask, int position, icalrecurrencetype* rule) {
    int n = 0;
    for (int day = 0; day < 7; ++day)
        if (mask & (1u << day)) rule->by_day[n++] = EncodeDay(day + 1, position);
    rule->by_day[n] = ICAL_RECURRENCE_ARRAY_MAX;
}

int SingleDay(std::uint32_t mask) {
    for (int day = 0; day < 7; ++day)
        if (mask == (1u << day)) return day;
    return -1;
}

// A day of the month: Outlook's "day 30" is the month's last day in a shorter month.
void AddMonthDay(std::uint32_t day, icalrecurrencetype* rule) {
    if (day >= 31) {
        rule->by_month_day[0] = -1;
        rule->by_month_day[1] = ICAL_RECURRENCE_ARRAY_MAX;
    } else if (day >= 29) {
        int n = 0;
        for (std::uint32_t d = 28; d <= day; ++d)
            rule->by_month_day[n++] = static_cast<short>(d);
        rule->by_month_day[n] = ICAL_RECURRENCE_ARRAY_MAX;
        rule->by_set_pos[0] = -1;
        rule->by_set_pos[1] = ICAL_RECURRENCE_ARRAY_MAX;
    } else {
        rule->by_month_day[0] = static_cast<short>(day);
        rule->by_month_day[1] = ICAL_RECURRENCE_ARRAY_MAX;
    }
}

// The rule of a series whose first instance goes out `shift` days from its date here
// (UtcShift): days of the week (and the week's first day) move with it. A monthly or yearly
// rule keeps its local days of the month: whether a series goes out as rule lines depends on
// the series alone, never on the zone of whoever writes or reads it (see CanWrite).
bool RuleOf(const AppointmentRecurrence& r, bool allDay, int shift, icalrecurrencetype* rule) {
    const Pattern& p = r.pattern;
    icalrecurrencetype_clear(rule);
    rule->week_start = static_cast<icalrecurrencetype_weekday>(
        ShiftedDay(static_cast<int>(p.firstDayOfWeek % 7), shift) + 1);
    switch (p.type) {
        case PatternType::kDay:
            if (p.period < kMinutesPerDay) return false;
            rule->freq = ICAL_DAILY_RECURRENCE;
            rule->interval = static_cast<short>(p.period / kMinutesPerDay);
            break;
        case PatternType::kWeek:
            if ((p.dayMask & 0x7F) == 0 || p.period == 0) return false;
            // A daily series on some days (every weekday) says so.
            rule->freq =
                p.frequency == Frequency::kDaily ? ICAL_DAILY_RECURRENCE : ICAL_WEEKLY_RECURRENCE;
            rule->interval = static_cast<short>(p.period);
            AddDays(ShiftedDays(p.dayMask & 0x7F, shift), 0, rule);
            break;
        case PatternType::kMonth:
        case PatternType::kMonthNth:
        case PatternType::kMonthEnd: {
            if (p.period == 0) return false;
            const bool yearly = p.period % 12 == 0;
            rule->freq = yearly ? ICAL_YEARLY_RECURRENCE : ICAL_MONTHLY_RECURRENCE;
            rule->interval = static_cast<short>(yearly ? p.period / 12 : p.period);
            if (yearly) {
                rule->by_month[0] = static_cast<short>(recur::DateOf(p.startDate).month);
                rule->by_month[1] = ICAL_RECURRENCE_ARRAY_MAX;
            }
            if (p.type == PatternType::kMonthNth) {
                if ((p.dayMask & 0x7F) == 0 || p.nth < 1 || p.nth > 5) return false;
                const int position = p.nth == 5 ? -1 : static_cast<int>(p.nth);
                const int day = SingleDay(p.dayMask & 0x7F);
                if (day >= 0) {
                    rule->by_day[0] = EncodeDay(day + 1, position);
                    rule->by_day[1] = ICAL_RECURRENCE_ARRAY_MAX;
                } else {
                    AddDays(p.dayMask & 0x7F, 0, rule);
                    rule->by_set_pos[0] = static_cast<short>(position);
                    rule->by_set_pos[1] = ICAL_RECURRENCE_ARRAY_MAX;
                }
            } else {
                AddMonthDay(p.type == PatternType::kMonthEnd ? 31 : p.dayOfMonth, rule);
            }
            break;
        }
        default:
            return false;  // the Hijri forms
    }
    if (p.endType == static_cast<std::uint32_t>(EndType::kEndAfterCount)) {
        rule->count = static_cast<int>(p.occurrenceCount);
    } else if (p.endType == static_cast<std::uint32_t>(EndType::kEndByDate)) {
        // The last instance's start, in UTC as RFC 5545 wants it with a zoned DTSTART.
        rule->until = allDay ? TimeIn(p.endDate, {}, true)
                             : TimeIn(std::int64_t{p.endDate} + r.startTimeOffset, {}, false);
    }
    return true;
}

icalproperty* TextProperty(icalproperty* (*make)(const char*), const std::u16string& text) {
    return make(Utf16ToUtf8(text).c_str());
}

}  // namespace

// ---- times --------------------------------------------------------------------------------

std::int64_t LocalMinutesOf(std::int64_t ticks) {
    const time_t seconds = SecondsOf(ticks);
    std::tm local{};
    localtime_r(&seconds, &local);
    return recur::MinutesOf({local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                             static_cast<unsigned>(local.tm_mday)}) +
           local.tm_hour * 60 + local.tm_min;
}

std::int64_t TicksOfLocalMinutes(std::int64_t minutes) {
    const std::int64_t date = DateFloor(minutes);
    const recur::CivilDate d = recur::DateOf(date);
    std::tm local{};
    local.tm_year = d.year - 1900;
    local.tm_mon = static_cast<int>(d.month) - 1;
    local.tm_mday = static_cast<int>(d.day);
    local.tm_min = static_cast<int>(minutes - date);
    local.tm_isdst = -1;
    return TicksOf(mktime(&local));
}

Zone MachineZone() {
    std::string name;
    if (const char* tz = std::getenv("TZ")) {
        name = tz[0] == ':' ? tz + 1 : tz;
    } else {
        char target[512];
        const ssize_t n = readlink("/etc/localtime", target, sizeof target - 1);
        if (n > 0) name.assign(target, static_cast<size_t>(n));
    }
    if (const size_t at = name.find("zoneinfo/"); at != std::string::npos) name.erase(0, at + 9);
    if (name.empty() || name == "UTC" || name == "Etc/UTC" || name == "GMT") return {};
    icaltimezone* zone = icaltimezone_get_builtin_timezone(name.c_str());
    if (zone == nullptr) return {};
    return {zone, name, nullptr};
}

Zone SeriesZone(const AppointmentRecurrence& series) {
    Zone machine = MachineZone();
    if (machine.zone != nullptr) return machine;
    const time_t seconds = SecondsOf(
        TicksOfLocalMinutes(std::int64_t{series.pattern.startDate} + series.startTimeOffset));
    std::tm local{};
    localtime_r(&seconds, &local);
    const long offset = local.tm_gmtoff;
    if (offset == 0) return {};
    const int magnitude = static_cast<int>(std::min(offset < 0 ? -offset : offset, 86399L));
    char text[16];
    std::snprintf(text, sizeof text, "%c%02d%02d", offset < 0 ? '-' : '+', magnitude / 3600,
                  magnitude / 60 % 60);
    std::string at = text;
    if (magnitude % 60 != 0) {
        std::snprintf(text, sizeof text, "%02d", magnitude % 60);
        at += text;
    }
    const std::string name = "UTC" + at;
    const std::string vtimezone =
        "BEGIN:VTIMEZONE\r\nTZID:" + name +
        "\r\nBEGIN:STANDARD\r\nDTSTART:16010101T000000\r\nTZOFFSETFROM:" + at +
        "\r\nTZOFFSETTO:" + at + "\r\nTZNAME:" + name + "\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
    icalcomponent* component = icalparser_parse_string(vtimezone.c_str());
    if (component == nullptr) return {};
    std::shared_ptr<icaltimezone> zone(icaltimezone_new(),
                                       [](icaltimezone* z) { icaltimezone_free(z, 1); });
    if (!icaltimezone_set_component(zone.get(), component)) {
        icalcomponent_free(component);
        return {};
    }
    return {zone.get(), name, zone};
}

icaltimetype WallClock(std::int64_t ticks, icaltimezone* zone) {
    icaltimetype time = icaltime_from_timet_with_zone(SecondsOf(ticks), 0, zone);
    time.zone = nullptr;
    return time;
}

bool TicksOfTime(icaltimetype time, std::int64_t* ticks) {
    // The parser takes fields out of range as they are (month 65), and they carry over.
    if (time.year < 1601 || time.year > 9999 || time.month < 1 || time.month > 12 || time.day < 1 ||
        time.day > 31)
        return false;
    const time_t seconds = icaltime_is_date(time) || time.zone == nullptr
                               ? LocalSeconds(time)
                               : icaltime_as_timet_with_zone(time, time.zone);
    constexpr time_t kFirst = -11'644'473'600;  // 1601-01-01
    constexpr time_t kLast = 253'402'300'799;   // 9999-12-31 23:59:59
    if (seconds < kFirst || seconds > kLast) return false;
    *ticks = TicksOf(seconds);
    return true;
}

namespace {

// Observances and their dates a zone of a server's or a file's text may have.
constexpr int kMaxZoneParts = 1000;

// Whether libical can use a zone of a calendar's text without a runaway: it expands every
// observance's RRULE from its start up to the year it converts, so a rule repeating by the
// second (or thousands of parts) would take hours. Real zones change yearly.
bool SaneZone(icaltimezone* zone) {
    icalcomponent* c = icaltimezone_get_component(zone);
    if (c == nullptr) return false;
    int parts = 0;
    for (icalcomponent* o = icalcomponent_get_first_component(c, ICAL_ANY_COMPONENT); o != nullptr;
         o = icalcomponent_get_next_component(c, ICAL_ANY_COMPONENT)) {
        for (icalproperty* p = icalcomponent_get_first_property(o, ICAL_ANY_PROPERTY); p != nullptr;
             p = icalcomponent_get_next_property(o, ICAL_ANY_PROPERTY)) {
            if (++parts > kMaxZoneParts) return false;
            if (icalproperty_isa(p) != ICAL_RRULE_PROPERTY) continue;
            // Yearly, on days of months (no hours, minutes or seconds multiplying it).
            const icalrecurrencetype rule = icalproperty_get_rrule(p);
            if (rule.freq != ICAL_YEARLY_RECURRENCE ||
                rule.by_second[0] != ICAL_RECURRENCE_ARRAY_MAX ||
                rule.by_minute[0] != ICAL_RECURRENCE_ARRAY_MAX ||
                rule.by_hour[0] != ICAL_RECURRENCE_ARRAY_MAX ||
                rule.by_year_day[0] != ICAL_RECURRENCE_ARRAY_MAX ||
                rule.by_week_no[0] != ICAL_RECURRENCE_ARRAY_MAX)
                return false;
        }
    }
    return true;
}

}  // namespace

icaltimetype TimeOf(icalcomponent* calendar, icalproperty* p) {
    icaltimetype time = icalvalue_get_datetime(icalproperty_get_value(p));
    if (icaltime_is_date(time) || icaltime_is_utc(time)) return time;
    icalparameter* parameter = icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER);
    const char* tzid = parameter != nullptr ? icalparameter_get_tzid(parameter) : nullptr;
    if (tzid == nullptr || *tzid == 0) return time;
    icaltimezone* zone = icalcomponent_get_timezone(calendar, tzid);
    if (zone != nullptr && !SaneZone(zone)) zone = nullptr;
    if (zone == nullptr) zone = icaltimezone_get_builtin_timezone(tzid);
    if (zone == nullptr) zone = icaltimezone_get_builtin_timezone_from_tzid(tzid);
    if (zone != nullptr) time = icaltime_set_timezone(&time, zone);
    return time;
}

bool ReadSpan(icalcomponent* calendar, icalcomponent* event, icalproperty* dtstart,
              std::int64_t* from, std::int64_t* to) {
    const icaltimetype start = TimeOf(calendar, dtstart);
    if (!TicksOfTime(start, from)) return false;
    if (icalproperty* dtend = icalcomponent_get_first_property(event, ICAL_DTEND_PROPERTY)) {
        if (!TicksOfTime(TimeOf(calendar, dtend), to)) return false;
    } else if (icalproperty* p = icalcomponent_get_first_property(event, ICAL_DURATION_PROPERTY)) {
        const icaldurationtype d = icalproperty_get_duration(p);
        // In 64 bits: a server's text may give any number of weeks.
        std::int64_t days = std::int64_t{d.weeks} * 7 + d.days;
        std::int64_t seconds =
            std::int64_t{d.hours} * 3600 + std::int64_t{d.minutes} * 60 + d.seconds;
        if (d.is_neg || icaldurationtype_is_bad_duration(d)) days = seconds = 0;
        if (days > kMaxSpanDays || seconds > kMaxSpanDays * 86400) return false;
        if (icaltime_is_date(start)) {
            // Days of a date-valued event are calendar days (a day across a clock change
            // still ends at midnight).
            icaltimetype end = start;
            icaltime_adjust(&end, static_cast<int>(days), 0, 0, 0);
            if (!TicksOfTime(end, to)) return false;
        } else {
            *to = *from + (days * 86400 + seconds) * kTicksPerSecond;
        }
    } else if (icaltime_is_date(start)) {
        icaltimetype next = start;
        icaltime_adjust(&next, 1, 0, 0, 0);
        if (!TicksOfTime(next, to)) return false;
    } else {
        *to = *from;
    }
    if (*to < *from) *to = *from;
    return true;
}

// ---- series -------------------------------------------------------------------------------

namespace {

// The label colours as CSS names (RFC 7986 COLOR), label 1..10.
constexpr const char* kLabelColors[] = {
    "lightcoral",    "cornflowerblue", "darkseagreen", "lightgray",        "sandybrown",
    "paleturquoise", "darkkhaki",      "plum",         "mediumaquamarine", "khaki"};

constexpr const char* kBusyNames[] = {"FREE", "TENTATIVE", "BUSY", "OOF", "WORKINGELSEWHERE"};

constexpr std::int32_t kDefaultReminder = 15;

icalproperty* XLine(const char* name, const std::string& value) {
    icalproperty* p = icalproperty_new_x(value.c_str());
    icalproperty_set_x_name(p, name);
    return p;
}

// The marks an exception shows: its own where it has them, else the series'.
Marks Shown(const recur::Exception& e, const Marks& series) {
    namespace flag = recur::override_flag;
    Marks shown = series;
    if (e.overrideFlags & flag::kBusyStatus) shown.busy = static_cast<std::int32_t>(e.busyStatus);
    if (e.overrideFlags & flag::kAppointmentColor)
        shown.label = static_cast<std::int32_t>(e.appointmentColor);
    if (e.overrideFlags & flag::kReminder) shown.reminderSet = e.reminderSet != 0;
    if (e.overrideFlags & flag::kReminderDelta)
        shown.reminderDelta = static_cast<std::int32_t>(e.reminderDelta);
    if (!shown.reminderSet) shown.reminderDelta.reset();  // no alarm: its time says nothing
    return shown;
}

// The values of `own` (an override's lines) that differ from the series' become the
// exception's own.
void TakeOwnMarks(const Marks& own, const Marks& series, recur::Exception* e) {
    namespace flag = recur::override_flag;
    if (own.busy && own.busy != series.busy) {
        e->overrideFlags |= flag::kBusyStatus;
        e->busyStatus = static_cast<std::uint32_t>(*own.busy);
    }
    if (own.label && own.label != series.label) {
        e->overrideFlags |= flag::kAppointmentColor;
        e->appointmentColor = static_cast<std::uint32_t>(*own.label);
    }
    if (own.reminderSet != series.reminderSet) {
        e->overrideFlags |= flag::kReminder;
        e->reminderSet = own.reminderSet ? 1 : 0;
    }
    if (own.reminderSet && own.reminderDelta.value_or(kDefaultReminder) !=
                               series.reminderDelta.value_or(kDefaultReminder)) {
        e->overrideFlags |= flag::kReminderDelta;
        e->reminderDelta = static_cast<std::uint32_t>(own.reminderDelta.value_or(kDefaultReminder));
    }
}

}  // namespace

bool WriteMarks(const Marks& marks, icalcomponent* event) {
    bool exact = true;
    if (marks.busy) {
        const std::int32_t busy = *marks.busy;
        icalcomponent_add_property(
            event,
            icalproperty_new_transp(busy == 0 ? ICAL_TRANSP_TRANSPARENT : ICAL_TRANSP_OPAQUE));
        exact = busy >= 0 && busy < 5;
        if (exact)
            icalcomponent_add_property(event,
                                       XLine("X-MICROSOFT-CDO-BUSYSTATUS", kBusyNames[busy]));
    }
    if (marks.label) {
        if (*marks.label >= 1 && *marks.label <= 10)
            icalcomponent_add_property(event,
                                       icalproperty_new_color(kLabelColors[*marks.label - 1]));
        icalcomponent_add_property(event, XLine("X-PLENARA-LABEL", std::to_string(*marks.label)));
    }
    if (marks.reminderSet) {
        icalcomponent* alarm = icalcomponent_new(ICAL_VALARM_COMPONENT);
        icalcomponent_add_property(alarm, icalproperty_new_action(ICAL_ACTION_DISPLAY));
        icalcomponent_add_property(alarm, icalproperty_new_description("Reminder"));
        // Minutes before the start as seconds after it. An imported item may carry a delta
        // whose seconds no int holds: the trigger then says the furthest time it can (libical
        // negates the value, so the bound is INT_MAX either way).
        const std::int64_t seconds =
            -std::int64_t{marks.reminderDelta.value_or(kDefaultReminder)} * 60;
        icaltriggertype trigger = icaltriggertype_from_int(0);
        trigger.duration = icaldurationtype_from_int(
            static_cast<int>(std::clamp<std::int64_t>(seconds, -INT_MAX, INT_MAX)));
        icalcomponent_add_property(alarm, icalproperty_new_trigger(trigger));
        icalcomponent_add_component(event, alarm);
    }
    return exact;
}

Marks ReadMarks(icalcomponent* event, bool* exactBusy) {
    Marks marks;
    std::string color, label;
    bool exact = false;
    for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_ANY_PROPERTY); p != nullptr;
         p = icalcomponent_get_next_property(event, ICAL_ANY_PROPERTY)) {
        const icalproperty_kind kind = icalproperty_isa(p);
        if (kind == ICAL_COLOR_PROPERTY && icalproperty_get_color(p) != nullptr)
            color = icalproperty_get_color(p);
        if (kind == ICAL_TRANSP_PROPERTY && !exact)
            marks.busy = icalproperty_get_transp(p) == ICAL_TRANSP_TRANSPARENT ? 0 : 2;
        if (kind != ICAL_X_PROPERTY || icalproperty_get_x_name(p) == nullptr ||
            icalproperty_get_x(p) == nullptr)
            continue;
        const std::string name = icalproperty_get_x_name(p);
        const std::string value = icalproperty_get_x(p);
        if (name == "X-PLENARA-LABEL") label = value;
        if (name == "X-MICROSOFT-CDO-BUSYSTATUS")
            for (std::int32_t i = 0; i < 5; ++i)
                if (value == kBusyNames[i]) marks.busy = i, exact = true;
    }
    if (exactBusy != nullptr) *exactBusy = exact;
    if (!label.empty()) {
        marks.label = static_cast<std::int32_t>(std::atoi(label.c_str()));
    } else if (!color.empty()) {
        for (std::int32_t i = 0; i < 10; ++i)
            if (strcasecmp(color.c_str(), kLabelColors[i]) == 0) marks.label = i + 1;
    }
    icalcomponent* alarm = icalcomponent_get_first_component(event, ICAL_VALARM_COMPONENT);
    icalproperty* trigger =
        alarm ? icalcomponent_get_first_property(alarm, ICAL_TRIGGER_PROPERTY) : nullptr;
    marks.reminderSet = trigger != nullptr;
    if (trigger != nullptr)
        marks.reminderDelta = static_cast<std::int32_t>(
            -icaldurationtype_as_int(icalproperty_get_trigger(trigger).duration) / 60);
    return marks;
}

bool CanWrite(const AppointmentRecurrence& series) {
    icalrecurrencetype rule;
    return RuleOf(series, false, 0, &rule);
}

bool WriteSeries(const AppointmentRecurrence& series, const SeriesText& text, const Zone& zone,
                 bool allDay, const std::string& uid, icaltimetype stamp, icalcomponent* calendar,
                 icalcomponent* event) {
    icalrecurrencetype rule;
    if (!RuleOf(series, allDay, UtcShift(series, allDay, zone), &rule)) return false;
    icalcomponent_add_property(event, icalproperty_new_rrule(rule));
    // Removed instances that were not moved elsewhere are deleted ones.
    std::set<std::uint32_t> moved;
    for (const recur::Exception& e : series.exceptions)
        moved.insert(static_cast<std::uint32_t>(DateFloor(e.originalStart)));
    for (std::uint32_t date : series.pattern.deletedDates) {
        if (moved.count(date)) continue;
        icalproperty* p = icalproperty_new(ICAL_EXDATE_PROPERTY);
        icalcomponent_add_property(
            event, TimeProperty(p, std::int64_t{date} + series.startTimeOffset, zone, allDay));
    }
    namespace flag = recur::override_flag;
    for (const recur::Exception& e : series.exceptions) {
        icalcomponent* o = icalcomponent_new(ICAL_VEVENT_COMPONENT);
        icalcomponent_add_property(o, icalproperty_new_uid(uid.c_str()));
        icalcomponent_add_property(o, icalproperty_new_dtstamp(stamp));
        icalcomponent_add_property(o, TimeProperty(icalproperty_new(ICAL_RECURRENCEID_PROPERTY),
                                                   e.originalStart, zone, allDay));
        icalcomponent_add_property(
            o, TimeProperty(icalproperty_new(ICAL_DTSTART_PROPERTY), e.start, zone, allDay));
        icalcomponent_add_property(
            o, TimeProperty(icalproperty_new(ICAL_DTEND_PROPERTY), e.end, zone, allDay));
        const bool ownSubject = (e.overrideFlags & flag::kSubject) != 0;
        const bool ownLocation = (e.overrideFlags & flag::kLocation) != 0;
        const std::u16string subject = !ownSubject ? text.subject
                                       : e.hasExtended
                                           ? e.subject
                                           : std::u16string(e.subject8.begin(), e.subject8.end());
        const std::u16string location =
            !ownLocation    ? text.location
            : e.hasExtended ? e.location
                            : std::u16string(e.location8.begin(), e.location8.end());
        icalcomponent_add_property(o, TextProperty(icalproperty_new_summary, subject));
        if (!location.empty())
            icalcomponent_add_property(o, TextProperty(icalproperty_new_location, location));
        WriteMarks(Shown(e, text.marks), o);
        icalcomponent_add_component(calendar, o);
    }
    return true;
}

namespace {

// ---- reading ------------------------------------------------------------------------------

size_t Count(const short* list, size_t size) {
    size_t n = 0;
    while (n < size && list[n] != ICAL_RECURRENCE_ARRAY_MAX)
        ++n;
    return n;
}

// Days from the date DTSTART has in its own zone, where the rule's days of the week are meant,
// to the date `firstDate` (local minutes) of the first instance here: a series made far away
// can start on another day here. 0 for dates and floating times (this machine's wall clock).
int DaysAway(icalcomponent* calendar, icalproperty* dtstart, std::int64_t firstDate) {
    if (dtstart == nullptr) return 0;
    const icaltimetype there = TimeOf(calendar, dtstart);
    if (icaltime_is_date(there) || there.zone == nullptr) return 0;
    const std::int64_t date = recur::MinutesOf(
        {there.year, static_cast<unsigned>(there.month), static_cast<unsigned>(there.day)});
    return static_cast<int>((firstDate - date) / kMinutesPerDay);
}

// The choice a rule says, for a series whose first instance is on `startDay`, `shift` days
// from its date where the rule was made (DaysAway); false for a rule the value cannot hold.
// Days of the week (and the week's first day) move with the date; a monthly or yearly rule on
// days of the week cannot follow them (the Monday before a second Tuesday is not always a
// second Monday), and is refused when they move.
bool ChoiceOfRule(const icalrecurrencetype& rule, const recur::CivilDate& startDay,
                  std::int64_t startTimeOffset, bool allDay, int shift, Choice* c) {
    if (Count(rule.by_second, ICAL_BY_SECOND_SIZE) || Count(rule.by_minute, ICAL_BY_MINUTE_SIZE) ||
        Count(rule.by_hour, ICAL_BY_HOUR_SIZE) || Count(rule.by_year_day, ICAL_BY_YEARDAY_SIZE) ||
        Count(rule.by_week_no, ICAL_BY_WEEKNO_SIZE) || rule.rscale != nullptr)
        return false;
    const size_t days = Count(rule.by_day, ICAL_BY_DAY_SIZE);
    const size_t monthDays = Count(rule.by_month_day, ICAL_BY_MONTHDAY_SIZE);
    const size_t months = Count(rule.by_month, ICAL_BY_MONTH_SIZE);
    const size_t setPos = Count(rule.by_set_pos, ICAL_BY_SETPOS_SIZE);
    if (rule.interval < 1) return false;
    c->interval = static_cast<std::uint32_t>(rule.interval);
    const int weekStart = rule.week_start >= ICAL_SUNDAY_WEEKDAY && rule.week_start <= 7
                              ? static_cast<int>(rule.week_start) - 1
                              : 1;
    c->firstDayOfWeek = static_cast<std::uint32_t>(ShiftedDay(weekStart, shift));
    // The days of BYDAY, all at one position.
    std::uint32_t mask = 0;
    int position = 0;
    for (size_t i = 0; i < days; ++i) {
        const int day = icalrecurrencetype_day_day_of_week(rule.by_day[i]);
        const int at = icalrecurrencetype_day_position(rule.by_day[i]);
        if (day < 1 || day > 7 || (i > 0 && at != position)) return false;
        position = at;
        mask |= 1u << (day - 1);
    }
    if (shift != 0 && days != 0 && rule.freq != ICAL_DAILY_RECURRENCE &&
        rule.freq != ICAL_WEEKLY_RECURRENCE)
        return false;
    mask = ShiftedDays(mask, shift);
    switch (rule.freq) {
        case ICAL_DAILY_RECURRENCE:
            if (monthDays || months || setPos || position != 0) return false;
            if (rule.interval > kMaxDailyInterval) return false;
            c->frequency = Frequency::kDaily;
            if (mask != 0) {  // on some days only: the weekly form (every weekday)
                if (rule.interval != 1) return false;
                c->dayMask = mask;
            }
            break;
        case ICAL_WEEKLY_RECURRENCE:
            if (monthDays || months || setPos || position != 0) return false;
            if (rule.interval > kMaxInterval) return false;
            c->frequency = Frequency::kWeekly;
            c->dayMask = mask;
            break;
        case ICAL_MONTHLY_RECURRENCE:
        case ICAL_YEARLY_RECURRENCE: {
            const bool yearly = rule.freq == ICAL_YEARLY_RECURRENCE;
            if (rule.interval > kMaxInterval) return false;
            if (yearly) {
                if (months > 1) return false;
                c->month =
                    months == 1 ? static_cast<std::uint32_t>(rule.by_month[0]) : startDay.month;
                if (c->month < 1 || c->month > 12) return false;
            } else if (months != 0) {
                return false;
            }
            c->frequency = yearly ? Frequency::kYearly : Frequency::kMonthly;
            if (days != 0) {  // the nth weekday
                if (monthDays != 0) return false;
                if (setPos == 1 && position == 0)
                    position = rule.by_set_pos[0];
                else if (setPos != 0)
                    return false;
                if (position == -1) position = 5;
                if (position < 1 || position > 5) return false;
                c->nth = static_cast<std::uint32_t>(position);
                c->dayMask = mask;
            } else if (monthDays == 1 && setPos == 0) {
                const int day = rule.by_month_day[0];
                if (day == -1)
                    c->dayOfMonth = 31;
                else if (day >= 1 && day <= 28)
                    c->dayOfMonth = static_cast<std::uint32_t>(day);
                else
                    return false;  // 29..31 skip shorter months, the value does not
            } else if (monthDays > 1 && setPos == 1 && rule.by_set_pos[0] == -1) {
                // 28..d, the last of them: day d or the month's last day (as written above).
                for (size_t i = 0; i < monthDays; ++i)
                    if (rule.by_month_day[i] != static_cast<short>(28 + i)) return false;
                c->dayOfMonth = static_cast<std::uint32_t>(27 + monthDays);
                if (c->dayOfMonth > 30) return false;
            } else if (monthDays == 0 && setPos == 0) {
                if (startDay.day > 28) return false;
                c->dayOfMonth = startDay.day;
            } else {
                return false;
            }
            break;
        }
        default:
            return false;
    }
    if (rule.count > 0) {
        if (rule.count > kMaxCount) return false;
        c->end = EndType::kEndAfterCount;
        c->count = static_cast<std::uint32_t>(rule.count);
    } else if (!icaltime_is_null_time(rule.until)) {
        std::int64_t ticks = 0;
        if (!TicksOfTime(rule.until, &ticks)) return false;
        // The last instance starts on or before UNTIL.
        const std::int64_t until = icaltime_is_date(rule.until)
                                       ? LocalMinutesOf(ticks)
                                       : LocalMinutesOf(ticks) - (allDay ? 0 : startTimeOffset);
        c->end = EndType::kEndByDate;
        c->endDate = DateFloor(until);
        if (c->endDate > recur::kNoEndDate) return false;
    }
    return true;
}

// Whether the pattern of `bare` (a series without removed instances, of no length) has an
// instance at `start` (local minutes). Expanding one minute around it, not walking from the
// series' start: a server's text may name a date centuries after a daily series began.
bool HasInstance(const AppointmentRecurrence& bare, std::int64_t start) {
    if (start - DateFloor(start) != bare.startTimeOffset) return false;
    std::vector<recur::Occurrence> found;
    if (!recur::Expand(bare, start, start + 1, &found)) return false;
    return std::any_of(found.begin(), found.end(),
                       [&](const recur::Occurrence& o) { return o.originalStart == start; });
}

void InsertDate(std::vector<std::uint32_t>* dates, std::uint32_t date) {
    if (!std::binary_search(dates->begin(), dates->end(), date))
        dates->insert(std::upper_bound(dates->begin(), dates->end(), date), date);
}

std::string Latin1(const std::u16string& text) {
    std::string out;
    for (char16_t c : text)
        out += c < 0x100 ? static_cast<char>(c) : '?';
    return out;
}

std::u16string TextOf(icalcomponent* c, icalproperty_kind kind,
                      const char* (*get)(const icalproperty*)) {
    icalproperty* p = icalcomponent_get_first_property(c, kind);
    const char* value = p != nullptr ? get(p) : nullptr;
    return value != nullptr ? Utf8ToUtf16(value) : std::u16string();
}

// The changed occurrence `o` as an exception of `r`; false when it names no instance or a
// range of them.
bool AddOverride(icalcomponent* calendar, icalcomponent* o, const SeriesText& text,
                 const AppointmentRecurrence& bare, AppointmentRecurrence* r) {
    icalproperty* id = icalcomponent_get_first_property(o, ICAL_RECURRENCEID_PROPERTY);
    if (id == nullptr) return false;
    icalparameter* range = icalproperty_get_first_parameter(id, ICAL_RANGE_PARAMETER);
    if (range != nullptr && icalparameter_get_range(range) == ICAL_RANGE_THISANDFUTURE)
        return false;
    std::int64_t ticks = 0;
    if (!TicksOfTime(TimeOf(calendar, id), &ticks)) return false;
    const std::int64_t original = LocalMinutesOf(ticks);
    if (!HasInstance(bare, original)) return false;
    const auto date = static_cast<std::uint32_t>(DateFloor(original));
    InsertDate(&r->pattern.deletedDates, date);
    if (icalcomponent_get_status(o) == ICAL_STATUS_CANCELLED) return true;  // a deleted one

    std::int64_t from = 0, to = 0;
    icalproperty* dtstart = icalcomponent_get_first_property(o, ICAL_DTSTART_PROPERTY);
    if (dtstart == nullptr) {
        from = ticks;
        to = ticks + (std::int64_t{r->endTimeOffset} - r->startTimeOffset) * kTicksPerMinute;
    } else if (!ReadSpan(calendar, o, dtstart, &from, &to)) {
        return false;
    }
    namespace flag = recur::override_flag;
    recur::Exception e;
    e.start = static_cast<std::uint32_t>(LocalMinutesOf(from));
    e.end = static_cast<std::uint32_t>(LocalMinutesOf(to));
    e.originalStart = static_cast<std::uint32_t>(original);
    const std::u16string subject = TextOf(o, ICAL_SUMMARY_PROPERTY, icalproperty_get_summary);
    const std::u16string location = TextOf(o, ICAL_LOCATION_PROPERTY, icalproperty_get_location);
    if (subject != text.subject) {
        e.overrideFlags |= flag::kSubject;
        e.subject = subject;
        e.subject8 = Latin1(subject);
    }
    if (location != text.location) {
        e.overrideFlags |= flag::kLocation;
        e.location = location;
        e.location8 = Latin1(location);
    }
    TakeOwnMarks(ReadMarks(o), text.marks, &e);
    std::erase_if(r->exceptions,
                  [&](const recur::Exception& x) { return x.originalStart == e.originalStart; });
    r->exceptions.push_back(std::move(e));
    return true;
}

}  // namespace

bool ReadSeries(icalcomponent* calendar, icalcomponent* event,
                const std::vector<icalcomponent*>& overrides, std::int64_t start, std::int64_t end,
                const SeriesText& text, AppointmentRecurrence* series) {
    icalproperty* rrule = icalcomponent_get_first_property(event, ICAL_RRULE_PROPERTY);
    if (rrule == nullptr ||
        icalcomponent_get_next_property(event, ICAL_RRULE_PROPERTY) != nullptr ||
        icalcomponent_get_first_property(event, ICAL_RDATE_PROPERTY) != nullptr ||
        icalcomponent_get_first_property(event, ICAL_EXRULE_PROPERTY) != nullptr ||
        overrides.size() > kMaxOverrides)
        return false;
    icalproperty* dtstart = icalcomponent_get_first_property(event, ICAL_DTSTART_PROPERTY);
    const bool allDay = dtstart != nullptr && icaltime_is_date(TimeOf(calendar, dtstart));
    const std::int64_t first = LocalMinutesOf(start);
    const std::int64_t duration = std::max<std::int64_t>(0, (end - start) / kTicksPerMinute);
    const std::int64_t firstDate = DateFloor(first);
    Choice choice;
    if (!ChoiceOfRule(icalproperty_get_rrule(rrule), recur::DateOf(firstDate), first - firstDate,
                      allDay, DaysAway(calendar, dtstart, firstDate), &choice))
        return false;
    AppointmentRecurrence r;
    if (!recur::MakeRecurrence(choice, first, duration, &r)) return false;
    // DTSTART is the first instance; a rule that puts the first one elsewhere says more than
    // the value can.
    if (r.pattern.startDate != firstDate) return false;
    AppointmentRecurrence bare = r;
    bare.endTimeOffset = bare.startTimeOffset;
    size_t removed = 0;
    for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_EXDATE_PROPERTY);
         p != nullptr; p = icalcomponent_get_next_property(event, ICAL_EXDATE_PROPERTY)) {
        std::int64_t ticks = 0;
        const icaltimetype time = TimeOf(calendar, p);
        if (!TicksOfTime(time, &ticks)) continue;
        std::int64_t at = LocalMinutesOf(ticks);
        if (icaltime_is_date(time)) at = DateFloor(at) + r.startTimeOffset;
        if (++removed > kMaxOverrides) return false;
        if (HasInstance(bare, at))
            InsertDate(&r.pattern.deletedDates, static_cast<std::uint32_t>(DateFloor(at)));
    }
    for (icalcomponent* o : overrides)
        if (!AddOverride(calendar, o, text, bare, &r)) return false;
    std::sort(
        r.exceptions.begin(), r.exceptions.end(),
        [](const recur::Exception& a, const recur::Exception& b) { return a.start < b.start; });
    r.pattern.modifiedDates.clear();
    for (const recur::Exception& e : r.exceptions)
        r.pattern.modifiedDates.push_back(static_cast<std::uint32_t>(DateFloor(e.start)));
    *series = std::move(r);
    return true;
}

bool SameForIcal(const AppointmentRecurrence& a, const AppointmentRecurrence& b,
                 const SeriesText& text) {
    const Pattern& p = a.pattern;
    const Pattern& q = b.pattern;
    auto shape = [](const Pattern& x) {
        return std::make_tuple(x.frequency, x.type, x.period, x.dayMask & 0x7F, x.dayOfMonth, x.nth,
                               x.endType == static_cast<std::uint32_t>(EndType::kNeverEnd) ||
                                       x.endType == recur::kNeverEndOld
                                   ? static_cast<std::uint32_t>(EndType::kNeverEnd)
                                   : x.endType,
                               x.startDate, x.deletedDates, x.modifiedDates);
    };
    if (shape(p) != shape(q) || a.startTimeOffset != b.startTimeOffset ||
        a.endTimeOffset != b.endTimeOffset || a.exceptions.size() != b.exceptions.size())
        return false;
    if (p.endType != static_cast<std::uint32_t>(EndType::kNeverEnd) &&
        p.endType != recur::kNeverEndOld &&
        (p.endDate != q.endDate ||
         (p.endType == static_cast<std::uint32_t>(EndType::kEndAfterCount) &&
          p.occurrenceCount != q.occurrenceCount)))
        return false;
    namespace flag = recur::override_flag;
    for (size_t i = 0; i < a.exceptions.size(); ++i) {
        const recur::Exception& x = a.exceptions[i];
        const recur::Exception& y = b.exceptions[i];
        const auto mask = flag::kSubject | flag::kLocation;
        if (x.start != y.start || x.end != y.end || x.originalStart != y.originalStart ||
            (x.overrideFlags & mask) != (y.overrideFlags & mask))
            return false;
        if ((x.overrideFlags & flag::kSubject) && x.subject != y.subject) return false;
        if ((x.overrideFlags & flag::kLocation) && x.location != y.location) return false;
        if (Shown(x, text.marks) != Shown(y, text.marks)) return false;
    }
    return true;
}

}  // namespace mapi::ical_series
