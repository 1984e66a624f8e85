// The named properties of an appointment that desk reads and writes, from the platform's table
// of sets and ids, with the type desk reads each as; each store maps them to its own tags.
#pragma once

#include "mapi/mapidefs.h"
#include "mapi/named_props.h"

namespace desk {

// A named property by set, number (or name) and the type desk reads it as. PT_UNSPECIFIED
// reads the value in whatever type it was written (the label comes as 16 or 32 bits).
struct NamedProp {
    const mapi::GUID* set;
    mapi::LONG id;             // 0 for a property named by text
    const char16_t* name;      // nullptr for a numbered property
    mapi::ULONG type;
};

inline constexpr NamedProp kApptBusyStatus{&mapi::PSETID_Appointment, mapi::PidLidBusyStatus, nullptr, mapi::PT_LONG};
inline constexpr NamedProp kApptLocation{&mapi::PSETID_Appointment, mapi::PidLidLocation, nullptr, mapi::PT_UNICODE};
inline constexpr NamedProp kApptStart{&mapi::PSETID_Appointment, mapi::PidLidAppointmentStartWhole, nullptr,
                                      mapi::PT_SYSTIME};
inline constexpr NamedProp kApptEnd{&mapi::PSETID_Appointment, mapi::PidLidAppointmentEndWhole, nullptr,
                                    mapi::PT_SYSTIME};
inline constexpr NamedProp kApptLabel{&mapi::PSETID_Appointment, mapi::PidLidAppointmentColor, nullptr,
                                      mapi::PT_UNSPECIFIED};
inline constexpr NamedProp kApptAllDay{&mapi::PSETID_Appointment, mapi::PidLidAppointmentSubType, nullptr,
                                       mapi::PT_BOOLEAN};
inline constexpr NamedProp kApptStateFlags{&mapi::PSETID_Appointment, mapi::PidLidAppointmentStateFlags, nullptr,
                                           mapi::PT_LONG};
inline constexpr NamedProp kApptRecur{&mapi::PSETID_Appointment, mapi::PidLidAppointmentRecur, nullptr,
                                       mapi::PT_BINARY};
inline constexpr NamedProp kRecurring{&mapi::PSETID_Appointment, mapi::PidLidRecurring, nullptr, mapi::PT_BOOLEAN};
inline constexpr NamedProp kRecurrenceType{&mapi::PSETID_Appointment, mapi::PidLidRecurrenceType, nullptr,
                                           mapi::PT_LONG};
inline constexpr NamedProp kRecurrencePattern{&mapi::PSETID_Appointment, mapi::PidLidRecurrencePattern, nullptr,
                                              mapi::PT_UNICODE};
inline constexpr NamedProp kClipStart{&mapi::PSETID_Appointment, mapi::PidLidClipStart, nullptr, mapi::PT_SYSTIME};
inline constexpr NamedProp kClipEnd{&mapi::PSETID_Appointment, mapi::PidLidClipEnd, nullptr, mapi::PT_SYSTIME};
inline constexpr NamedProp kReminderMinutes{&mapi::PSETID_Common, mapi::PidLidReminderDelta, nullptr, mapi::PT_LONG};
inline constexpr NamedProp kReminderSet{&mapi::PSETID_Common, mapi::PidLidReminderSet, nullptr, mapi::PT_BOOLEAN};
// The meeting's identity, and the UID of the item in calendar files.
inline constexpr NamedProp kGlobalObjectId{&mapi::PSETID_Meeting, mapi::PidLidGlobalObjectId, nullptr,
                                           mapi::PT_BINARY};
inline constexpr NamedProp kCategories{&mapi::PS_PUBLIC_STRINGS, 0, mapi::kKeywordsName, mapi::PT_MV_UNICODE};

// Plain tags desk uses beside the platform's list.
inline constexpr mapi::ULONG PR_BODY_W = mapi::PROP_TAG(mapi::PT_UNICODE, 0x1000);
inline constexpr mapi::ULONG PR_START_DATE = mapi::PROP_TAG(mapi::PT_SYSTIME, 0x0060);
inline constexpr mapi::ULONG PR_END_DATE = mapi::PROP_TAG(mapi::PT_SYSTIME, 0x0061);
inline constexpr mapi::ULONG PR_SENDER_NAME_W = mapi::PROP_TAG(mapi::PT_UNICODE, 0x0C1A);
inline constexpr mapi::ULONG PR_MESSAGE_DELIVERY_TIME = mapi::PROP_TAG(mapi::PT_SYSTIME, 0x0E06);

}  // namespace desk
