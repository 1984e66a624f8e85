// The named properties of an appointment that desk reads and writes. Only the few desk needs;
// they are given by property set and number, and each store maps them to its own tags.
#pragma once

#include "com/guid.h"
#include "mapi/mapidefs.h"

namespace desk {

inline constexpr mapi::GUID kPsetidAppointment = com::MakeGuid("00062002-0000-0000-C000-000000000046");
inline constexpr mapi::GUID kPsetidCommon = com::MakeGuid("00062008-0000-0000-C000-000000000046");
inline constexpr mapi::GUID kPsPublicStrings = com::MakeGuid("00020329-0000-0000-C000-000000000046");

// A named property by set, number (or name) and the type desk reads it as. PT_UNSPECIFIED
// reads the value in whatever type it was written (the label comes as 16 or 32 bits).
struct NamedProp {
    const mapi::GUID* set;
    mapi::LONG id;             // 0 for a property named by text
    const char16_t* name;      // nullptr for a numbered property
    mapi::ULONG type;
};

inline constexpr NamedProp kApptBusyStatus{&kPsetidAppointment, 0x8205, nullptr, mapi::PT_LONG};
inline constexpr NamedProp kApptLocation{&kPsetidAppointment, 0x8208, nullptr, mapi::PT_UNICODE};
inline constexpr NamedProp kApptStart{&kPsetidAppointment, 0x820D, nullptr, mapi::PT_SYSTIME};
inline constexpr NamedProp kApptEnd{&kPsetidAppointment, 0x820E, nullptr, mapi::PT_SYSTIME};
inline constexpr NamedProp kApptLabel{&kPsetidAppointment, 0x8214, nullptr, mapi::PT_UNSPECIFIED};
inline constexpr NamedProp kApptAllDay{&kPsetidAppointment, 0x8215, nullptr, mapi::PT_BOOLEAN};
inline constexpr NamedProp kReminderMinutes{&kPsetidCommon, 0x8501, nullptr, mapi::PT_LONG};
inline constexpr NamedProp kReminderSet{&kPsetidCommon, 0x8503, nullptr, mapi::PT_BOOLEAN};
inline constexpr NamedProp kCategories{&kPsPublicStrings, 0, u"Keywords", mapi::PT_MV_UNICODE};

// Plain tags desk uses beside the platform's list.
inline constexpr mapi::ULONG PR_BODY_W = mapi::PROP_TAG(mapi::PT_UNICODE, 0x1000);
inline constexpr mapi::ULONG PR_START_DATE = mapi::PROP_TAG(mapi::PT_SYSTIME, 0x0060);
inline constexpr mapi::ULONG PR_END_DATE = mapi::PROP_TAG(mapi::PT_SYSTIME, 0x0061);
inline constexpr mapi::ULONG PR_SENDER_NAME_W = mapi::PROP_TAG(mapi::PT_UNICODE, 0x0C1A);
inline constexpr mapi::ULONG PR_MESSAGE_DELIVERY_TIME = mapi::PROP_TAG(mapi::PT_SYSTIME, 0x0E06);

}  // namespace desk
