// A recurring appointment's series (PidLidAppointmentRecur, mapi/recurrence.h) as iCalendar
// says it to other clients: RRULE and EXDATE on the series' VEVENT, and one VEVENT with a
// RECURRENCE-ID for each changed occurrence; and the series of another client's event back.
//
// The value counts wall-clock minutes of this machine's zone (as desk writes it), so the
// series goes out with DTSTART in that zone (TZID and its VTIMEZONE) when libical knows the
// zone by name, so that other clients repeat it at the same local time across clock changes.
//
// Only what the value can hold is read: daily, weekly on days, monthly on a day or the nth
// weekday, yearly; COUNT, UNTIL or no end; EXDATEs of instances; overrides of instances with
// their times, subject, location, busy status, label and reminder. Anything else (BYHOUR, several
// months, RDATE, an override of a whole range, ...) is refused, and the caller keeps the lines as
// they came.
//
// Pure functions on libical components; any thread.
#pragma once

#include <libical/ical.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mapi/recurrence.h"

namespace mapi::ical_series {

// Local minutes since 1601 (this machine's zone) of a FILETIME, and back.
std::int64_t LocalMinutesOf(std::int64_t ticks);
std::int64_t TicksOfLocalMinutes(std::int64_t minutes);

// A zone of libical's and the name its times' TZID parameters give; `owned` holds a zone
// made here (SeriesZone), which libical does not keep.
struct Zone {
    icaltimezone* zone = nullptr;
    std::string name;
    std::shared_ptr<icaltimezone> owned;
};
// The zone this machine's wall clock is in, when libical knows it by name (TZ, else
// /etc/localtime); no zone otherwise (times then go out in UTC).
Zone MachineZone();
// The zone a series' times go out in: this machine's (MachineZone), else, where libical knows
// it by no name, one fixed offset, the one the series' first instance has here (UTC when 0).
// A rule's days (of the week, of the month) are then this machine's days, whoever reads it.
Zone SeriesZone(const recur::AppointmentRecurrence& series);
// A wall-clock time of `zone` for a FILETIME, without a zone of its own (the TZID parameter
// names it): libical's conversion leaves the time marked as UTC.
icaltimetype WallClock(std::int64_t ticks, icaltimezone* zone);

// ---- busy status, label, reminder ----------------------------------------------------------

// What an event and each changed occurrence of a series say alike: the busy status (TRANSP
// with X-MICROSOFT-CDO-BUSYSTATUS), the label (COLOR with the exact X-PLENARA-LABEL) and the
// reminder (a VALARM whose TRIGGER is the minutes before the start).
struct Marks {
    std::optional<std::int32_t> busy;           // PidLidBusyStatus
    std::optional<std::int32_t> label;          // PidLidAppointmentColor
    bool reminderSet = false;                   // PidLidReminderSet
    std::optional<std::int32_t> reminderDelta;  // PidLidReminderDelta (15 when missing)

    friend bool operator==(const Marks&, const Marks&) = default;
};
// Adds the lines of `marks` to `event`. False when the busy status is none of the five
// iCalendar names (TRANSP alone says it then, roughly).
bool WriteMarks(const Marks& marks, icalcomponent* event);
// The marks `event` states; what it does not state stays empty (no reminder: not set). The
// exact busy name wins over TRANSP, X-PLENARA-LABEL over a COLOR that is one of the labels'.
// `*exactBusy` (may be null) tells whether the busy status came from its exact name.
Marks ReadMarks(icalcomponent* event, bool* exactBusy = nullptr);

// What an occurrence shows unless it has its own.
struct SeriesText {
    std::u16string subject;
    std::u16string location;
    Marks marks;
};

// Adds RRULE and EXDATE to `event` (whose DTSTART/DTEND are the first instance) and an override
// VEVENT for each exception to `calendar`. `zone` is the zone the times are written in (none
// for UTC); `allDay` writes dates. False, and nothing added, for a series iCalendar cannot
// say (the Hijri forms).
bool WriteSeries(const recur::AppointmentRecurrence& series, const SeriesText& text,
                 const Zone& zone, bool allDay, const std::string& uid, icaltimetype stamp,
                 icalcomponent* calendar, icalcomponent* event);

// Whether WriteSeries can say the series (false for the Hijri forms). It depends on the series
// alone: a reader decides with it whether the rule lines it got stand for the series, so the
// writer's zone and the reader's must not change the answer.
bool CanWrite(const recur::AppointmentRecurrence& series);

// ---- times -------------------------------------------------------------------------------

// The FILETIME of a time; one without a zone (not UTC), and a date, is this machine's wall
// clock. False for a time outside the years a stored time can name.
bool TicksOfTime(icaltimetype time, std::int64_t* ticks);
// A date or time property's value in the zone its TZID names: the calendar's own VTIMEZONE of
// that id, else libical's zone of that name ("Europe/Berlin"), else none (a local time).
icaltimetype TimeOf(icalcomponent* calendar, icalproperty* p);
// The start and end of an event: DTEND, else DTSTART plus DURATION, else (RFC 5545) the whole
// day of a date, or no time at all. False for a time no stored value can name.
bool ReadSpan(icalcomponent* calendar, icalcomponent* event, icalproperty* dtstart,
              std::int64_t* from, std::int64_t* to);

// ---- series ------------------------------------------------------------------------------

// The series of `event` (its RRULE and EXDATEs) with the changed occurrences of `overrides`.
// `start`/`end` are the event's first instance (FILETIME), `text` the event's subject and
// location. False when the event has no RRULE or one the value cannot hold.
bool ReadSeries(icalcomponent* calendar, icalcomponent* event,
                const std::vector<icalcomponent*>& overrides, std::int64_t start, std::int64_t end,
                const SeriesText& text, recur::AppointmentRecurrence* series);

// Whether two series of an event whose own values are `text` say the same to iCalendar
// (pattern, range, removed instances and the exceptions' times, subject, location, busy status,
// label and reminder as they show); the rest of the value (reserved blocks, versions, the
// values of exceptions iCalendar does not carry) may differ.
bool SameForIcal(const recur::AppointmentRecurrence& a, const recur::AppointmentRecurrence& b,
                 const SeriesText& text);

}  // namespace mapi::ical_series
