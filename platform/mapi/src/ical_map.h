// An appointment as an iCalendar object (one VEVENT in a VCALENDAR) and back, the form in
// which a calendar server keeps it.
//
// What iCalendar can say is written as other clients read it: SUMMARY, DESCRIPTION,
// LOCATION, DTSTART/DTEND (UTC; dates for an all-day event, in the local zone; a series in
// this machine's zone with RRULE, EXDATE and a VEVENT with RECURRENCE-ID for each changed
// occurrence, see ical_series.h), TRANSP with X-MICROSOFT-CDO-BUSYSTATUS, a VALARM for the
// reminder, COLOR with X-PLENARA-LABEL for the label, CATEGORIES, CLASS, LAST-MODIFIED and
// CREATED. A meeting names its organizer and
// attendees, always with SCHEDULE-AGENT=CLIENT so that no server sends invitations on its
// own; an appointment that is no meeting names none, even when it has recipients (copies).
// Every other property, the recipient rows and the attachments travel in X-PLENARA-
// properties, so that a round trip loses nothing.
#pragma once

#include <string>

#include "mapi/store_file.h"

namespace mapi {

// `names` gives the named properties' ids (the store's map). `uid` is the item's UID.
HRESULT AppointmentToIcal(const MessageContent& content, NameMap* names, const std::string& uid,
                          std::string* ics);

// The appointment of `ics`: its series' VEVENT (the one without RECURRENCE-ID) with the
// changed occurrences of its UID, else its first VEVENT. Times with a TZID are read in the
// zone it names (the text's VTIMEZONE, else libical's zone of that name), floating ones and
// dates in this machine's zone; DURATION stands in for a missing DTEND. A RRULE becomes the
// recurrence value (and what Outlook derives from it) when the value can hold it, else the
// lines are kept and written back. Without a global object id, one is made from the UID.
// Named properties get ids from `names`; carrier lines add at most a few names the map lacks.
// With `cached` (the version the replica holds), what iCalendar cannot say and another
// client dropped from the server's copy is taken from it. MAPI_E_CORRUPT_DATA when `ics` is
// not a calendar with an event, or is larger or has more parts than a sane one.
HRESULT IcalToAppointment(const std::string& ics, NameMap* names, const MessageContent* cached,
                          MessageContent* content, std::string* uid);

}  // namespace mapi
