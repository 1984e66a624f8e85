/*
 * Holds a fixed table of known named properties and answers lookups over it; each entry is a
 * property set GUID, an identifier, a property type and a display name. KnownNamedProperties
 * builds the table once, as a function-local static. FindNamedProperty scans it for a set and id
 * pair and returns a pointer into it. PropertySetName maps a handful of set GUIDs to their names.
 * Nothing changes the table after it is built, so returned pointers stay valid for the rest of the
 * program.
 */
#include "mapi/named_props.h"

namespace mapi {

const std::vector<NamedPropertyInfo>& KnownNamedProperties() {
    // Some entries give their identifier as a named constant and others as a literal;
    // FindNamedProperty compares both the same way. The static is initialised once, even when
    // first calls run at the same time.
    static const std::vector<NamedPropertyInfo> table = {
        {PSETID_Appointment, PidLidBusyStatus, PT_LONG, "PidLidBusyStatus"},
        {PSETID_Appointment, PidLidLocation, PT_UNICODE, "PidLidLocation"},
        {PSETID_Appointment, PidLidAppointmentStartWhole, PT_SYSTIME,
         "PidLidAppointmentStartWhole"},
        {PSETID_Appointment, PidLidAppointmentEndWhole, PT_SYSTIME, "PidLidAppointmentEndWhole"},
        {PSETID_Appointment, PidLidAppointmentDuration, PT_LONG, "PidLidAppointmentDuration"},
        {PSETID_Appointment, PidLidAppointmentColor, PT_LONG, "PidLidAppointmentColor"},
        {PSETID_Appointment, PidLidAppointmentSubType, PT_BOOLEAN, "PidLidAppointmentSubType"},
        {PSETID_Appointment, PidLidAppointmentRecur, PT_BINARY, "PidLidAppointmentRecur"},
        {PSETID_Appointment, PidLidAppointmentStateFlags, PT_LONG, "PidLidAppointmentStateFlags"},
        {PSETID_Appointment, 0x8218, PT_LONG, "PidLidResponseStatus"},
        {PSETID_Appointment, PidLidRecurring, PT_BOOLEAN, "PidLidRecurring"},
        {PSETID_Appointment, PidLidRecurrenceType, PT_LONG, "PidLidRecurrenceType"},
        {PSETID_Appointment, PidLidRecurrencePattern, PT_UNICODE, "PidLidRecurrencePattern"},
        {PSETID_Appointment, 0x8234, PT_UNICODE, "PidLidTimeZoneDescription"},
        {PSETID_Appointment, PidLidClipStart, PT_SYSTIME, "PidLidClipStart"},
        {PSETID_Appointment, PidLidClipEnd, PT_SYSTIME, "PidLidClipEnd"},
        {PSETID_Task, 0x8101, PT_LONG, "PidLidTaskStatus"},
        {PSETID_Task, 0x8102, PT_DOUBLE, "PidLidPercentComplete"},
        {PSETID_Task, 0x8104, PT_SYSTIME, "PidLidTaskStartDate"},
        {PSETID_Task, 0x8105, PT_SYSTIME, "PidLidTaskDueDate"},
        {PSETID_Task, 0x810F, PT_SYSTIME, "PidLidTaskDateCompleted"},
        {PSETID_Task, 0x811C, PT_BOOLEAN, "PidLidTaskComplete"},
        {PSETID_Common, 0x8501, PT_LONG, "PidLidReminderDelta"},
        {PSETID_Common, 0x8502, PT_SYSTIME, "PidLidReminderTime"},
        {PSETID_Common, PidLidReminderSet, PT_BOOLEAN, "PidLidReminderSet"},
        {PSETID_Common, 0x8506, PT_BOOLEAN, "PidLidPrivate"},
        {PSETID_Common, PidLidCommonStart, PT_SYSTIME, "PidLidCommonStart"},
        {PSETID_Common, PidLidCommonEnd, PT_SYSTIME, "PidLidCommonEnd"},
        {PSETID_Common, 0x8560, PT_SYSTIME, "PidLidReminderSignalTime"},
        {PSETID_Meeting, 0x0003, PT_BINARY, "PidLidGlobalObjectId"},
        {PSETID_Meeting, 0x0023, PT_BINARY, "PidLidCleanGlobalObjectId"},
        {PSETID_Address, 0x8005, PT_UNICODE, "PidLidFileUnder"},
    };
    return table;
}

const NamedPropertyInfo* FindNamedProperty(const GUID& set, LONG id) {
    for (const NamedPropertyInfo& entry : KnownNamedProperties())
        if (entry.set == set && entry.id == id) return &entry;
    // Null for a pair not in the table, so callers must check before using the result.
    return nullptr;
}

const char* PropertySetName(const GUID& set) {
    struct SetName {
        GUID set;
        const char* name;
    };
    // The names are string literals in a static array, so the returned pointer stays valid after
    // the call.
    static const SetName names[] = {
        {PSETID_Appointment, "PSETID_Appointment"},   {PSETID_Common, "PSETID_Common"},
        {PSETID_Meeting, "PSETID_Meeting"},           {PSETID_Task, "PSETID_Task"},
        {PSETID_Address, "PSETID_Address"},           {PS_PUBLIC_STRINGS, "PS_PUBLIC_STRINGS"},
        {PS_INTERNET_HEADERS, "PS_INTERNET_HEADERS"}, {PS_MAPI, "PS_MAPI"},
    };
    for (const SetName& entry : names)
        if (entry.set == set) return entry.name;
    // Null for any set GUID not listed above.
    return nullptr;
}

}  // namespace mapi
