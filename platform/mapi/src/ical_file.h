// Calendar files (.ics) of several items, and the UID an item has in them.
//
// A file from another program holds any number of VEVENTs: a series and its changed
// occurrences share a UID. The items are split out as one whole VCALENDAR each (what
// IcalToAppointment reads), with the file's VTIMEZONEs its events name; several items'
// calendars join into one file, each zone once.
//
// The UID of an appointment comes from its global object id (PidLidGlobalObjectId) as Outlook
// forms it: another program's UID wrapped in the id ("vCal-Uid") comes back as it was, any
// other id as its hexadecimal text, which reads back as the same id.
#pragma once

#include <string>
#include <vector>

#include "mapi/store_file.h"

namespace mapi {

// One VCALENDAR text per UID of `ics`, in the order of the file; an event without a UID gets
// a new one. MAPI_E_CORRUPT_DATA with the reason in `why` when the text is no calendar, has
// no event, or is larger or has more parts than a sane one, or when its items would be far
// larger than the file (one large zone that many events name).
HRESULT SplitCalendar(const std::string& ics, std::vector<std::string>* items, std::string* why);
// The items' calendars (each a whole VCALENDAR, as AppointmentToIcal writes them) as one.
HRESULT JoinCalendars(const std::vector<std::string>& items, std::string* ics);

std::string UidOfGlobalObjectId(const Binary& id);
Binary GlobalObjectIdOfUid(const std::string& uid);

}  // namespace mapi
