// Recurring appointments in desk: the occurrences of a series for the views, and the changes
// of one occurrence written into its series (a changed occurrence becomes an exception, a
// deleted one a deleted instance), as Outlook keeps them in the series' recurrence value.
//
// The value counts local wall-clock minutes; desk's appointments are in UTC, converted here
// with the system's time zone. Pure functions; any thread.
#pragma once

#include <QDateTime>
#include <vector>

#include "appointment.h"
#include "mapi/recurrence.h"

namespace desk {

// Local minutes since 1601 of a UTC time, and back.
std::int64_t LocalMinutes(const QDateTime& utc);
QDateTime FromLocalMinutes(std::int64_t minutes);

// The series of an appointment; false for a single appointment or a value that does not read.
bool SeriesOf(const Appointment& appointment, mapi::recur::AppointmentRecurrence* series);

// The occurrences of `series` that overlap [from, to) (UTC), each a copy of the series with
// its own times, `originalStart` set, an instance key of its own (the series' key and the
// original start) and the values a changed occurrence has of its own. A single appointment
// comes back as it is when it overlaps; a series whose value does not expand, too.
std::vector<Appointment> Occurrences(const Appointment& series, const QDateTime& from,
                                     const QDateTime& to);

// Every appointment of `items` for the views of [from, to): single ones as they are, series
// as their occurrences there.
// The occurrence of `series` that the pattern puts at `originalStart` (UTC), wherever it was
// moved to; false when the series has no such occurrence.
bool OccurrenceAt(const Appointment& series, const QDateTime& originalStart, Appointment* occurrence);

std::vector<Appointment> ExpandAll(const std::vector<Appointment>& items, const QDateTime& from,
                                   const QDateTime& to);

// Writes `occurrence` (an occurrence of `series`, edited) into the series as an exception:
// the values that differ from the series' are its own. False when the series does not read
// or has no instance at the occurrence's original start.
bool WriteException(Appointment* series, const Appointment& occurrence);
// Removes the occurrence that starts at `originalStart` (UTC) from the series.
bool WriteDeletedInstance(Appointment* series, const QDateTime& originalStart);

// Makes `appointment` a series by `choice`, starting at its start: the recurrence value is
// written and its start and end moved to the first instance. Without a choice, the
// appointment becomes a single one again. False for a choice that has no instance.
bool SetRecurrence(Appointment* appointment, const mapi::recur::Choice* choice);

}  // namespace desk
