// The named properties of appointments, tasks, contacts and the common set that Outlook
// items carry: property set, id, the type Outlook keeps them in, and the canonical name.
// One table for the item layer, the store tool and the desk client.
#pragma once

#include <vector>

#include "mapi/name_map.h"

namespace mapi {

inline constexpr GUID PSETID_Appointment = MakeGuid("00062002-0000-0000-C000-000000000046");
inline constexpr GUID PSETID_Task = MakeGuid("00062003-0000-0000-C000-000000000046");
inline constexpr GUID PSETID_Address = MakeGuid("00062004-0000-0000-C000-000000000046");
inline constexpr GUID PSETID_Common = MakeGuid("00062008-0000-0000-C000-000000000046");
inline constexpr GUID PSETID_Meeting = MakeGuid("6ED8DA90-450B-101B-98DA-00AA003F1305");
inline constexpr GUID PS_PUBLIC_STRINGS = MakeGuid("00020329-0000-0000-C000-000000000046");
inline constexpr GUID PS_INTERNET_HEADERS = MakeGuid("00020386-0000-0000-C000-000000000046");
inline constexpr GUID PS_MAPI = MakeGuid("00020328-0000-0000-C000-000000000046");

// Numeric ids of the properties the item layer reads and writes.
inline constexpr LONG PidLidBusyStatus = 0x8205;
inline constexpr LONG PidLidLocation = 0x8208;
inline constexpr LONG PidLidAppointmentStartWhole = 0x820D;
inline constexpr LONG PidLidAppointmentEndWhole = 0x820E;
inline constexpr LONG PidLidAppointmentDuration = 0x8213;
inline constexpr LONG PidLidAppointmentColor = 0x8214;       // the label, 0..10
inline constexpr LONG PidLidAppointmentSubType = 0x8215;     // all-day event
inline constexpr LONG PidLidAppointmentStateFlags = 0x8217;  // meeting status
inline constexpr LONG PidLidAppointmentRecur = 0x8216;  // the series (mapi/recurrence.h)
inline constexpr LONG PidLidResponseStatus = 0x8218;
// What Outlook derives from a series and sets beside it.
inline constexpr LONG PidLidRecurring = 0x8223;
inline constexpr LONG PidLidRecurrenceType = 0x8231;
inline constexpr LONG PidLidRecurrencePattern = 0x8232;  // the series as text
inline constexpr LONG PidLidClipStart = 0x8235;          // the first instance's date
inline constexpr LONG PidLidClipEnd = 0x8236;            // the last one's, or 4500
// PSETID_Meeting: the meeting's identity, shared by the organiser's appointment, its
// requests and the attendees' copies (the clean one without an occurrence's date).
inline constexpr LONG PidLidGlobalObjectId = 0x0003;
inline constexpr LONG PidLidCleanGlobalObjectId = 0x0023;
inline constexpr LONG PidLidReminderDelta = 0x8501;  // minutes before the start
inline constexpr LONG PidLidReminderSet = 0x8503;
inline constexpr LONG PidLidCommonStart = 0x8516;
inline constexpr LONG PidLidCommonEnd = 0x8517;
// The categories: PS_PUBLIC_STRINGS, named "Keywords", multi-valued text.
inline constexpr const char16_t* kKeywordsName = u"Keywords";

struct NamedPropertyInfo {
    GUID set;
    LONG id;
    ULONG type;        // PT_*
    const char* name;  // "PidLidAppointmentColor"
};

// Every property of the table, grouped by set.
const std::vector<NamedPropertyInfo>& KnownNamedProperties();
// The entry of a numeric named property, or null.
const NamedPropertyInfo* FindNamedProperty(const GUID& set, LONG id);
// "PSETID_Appointment" and the like, or null for a set the table does not know.
const char* PropertySetName(const GUID& set);

}  // namespace mapi
