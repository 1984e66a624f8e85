#include "ical_map.h"

#include <libical/ical.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "com/bstr.h"
#include "ical_file.h"
#include "ical_series.h"
#include "mapi/meeting.h"
#include "mapi/named_props.h"
#include "mapi/recurrence.h"
#include "store_file_internal.h"
#include "win/guid.h"

namespace mapi {

namespace {

using ical_series::ReadSpan;
using ical_series::TicksOfTime;
using ical_series::TimeOf;
using storefile::DecodeRows;
using storefile::EncodeRows;

// Bounds for a calendar object from a server (the server is not trusted).
constexpr size_t kMaxIcalBytes = 16u << 20;
constexpr int kMaxProperties = 10'000;
// Named properties one item may add to the store's map through its carrier lines (what our
// own items carry is a few: the library's and the host's names).
constexpr int kMaxNewNames = 32;
// And none once the map has given out half its ids (stores give them out in order from
// 0x8000): what servers send over many items cannot take the ids the store's own clients need.
constexpr ULONG kCarrierNamesEnd = 0xC000;
// The sharing library's property set (its receive stamp, origin and the like).
constexpr GUID kLibraryPropertySet = MakeGuid("A3D8F1C2-7E54-4B19-9C6D-2F08E5B7D431");
// The sets whose names carrier lines may add to the map: Outlook's item sets, public strings
// and the library's. A name of any other set is never added (a server can make up any number
// of sets); its line is kept whole in the item and goes out again as it came.
constexpr GUID kCarrierNameSets[] = {PS_PUBLIC_STRINGS,  PSETID_Appointment, PSETID_Common,
                                     PSETID_Meeting,     PSETID_Address,     PSETID_Task,
                                     kLibraryPropertySet};

// Recipient properties a meeting's attendee lines come from.
constexpr ULONG PR_RECIPIENT_FLAGS = PROP_TAG(PT_LONG, 0x5FFD);
constexpr ULONG PR_RECIPIENT_TRACKSTATUS = PROP_TAG(PT_LONG, 0x5FFF);
constexpr LONG kRecipOrganizer = 0x2;
constexpr ULONG PR_BODY_W = PROP_TAG(PT_UNICODE, 0x1000);
constexpr LONG PidLidPrivate = 0x8506;

constexpr std::int64_t kUnixEpochTicks = 116444736000000000;  // 1970-01-01 as FILETIME
constexpr std::int64_t kTicksPerSecond = 10'000'000;

// The named properties the mapping writes as iCalendar.
enum Field {
    kLocation,
    kStart,
    kEnd,
    kAllDay,
    kBusy,
    kLabel,
    kStateFlags,
    kReminderDelta,
    kReminderSet,
    kPrivate,
    kCommonStart,
    kCommonEnd,
    kDuration,
    kKeywords,
    kCarrierLines,
    kGlobalObjectId,
    kCleanGlobalObjectId,
    kRecur,
    kRecurring,
    kRecurrenceType,
    kRecurrencePattern,
    kClipStart,
    kClipEnd,
    kSeriesLines,
    kFieldCount
};

// Another client's series that the recurrence value cannot hold: its rule lines, changed
// occurrences and zones as a calendar text, written back as they came.
constexpr const char16_t* kSeriesLinesName = u"x-plenara-ical-series";
// Carrier lines whose names the store has no id for and does not add: kept as they came.
constexpr const char16_t* kCarrierLinesName = u"x-plenara-ical-carrier";

struct FieldName {
    GUID set;
    LONG id;  // or 0 with a name
    const char16_t* name;
    ULONG type;
};

const FieldName kFields[kFieldCount] = {
    {PSETID_Appointment, PidLidLocation, nullptr, PT_UNICODE},
    {PSETID_Appointment, PidLidAppointmentStartWhole, nullptr, PT_SYSTIME},
    {PSETID_Appointment, PidLidAppointmentEndWhole, nullptr, PT_SYSTIME},
    {PSETID_Appointment, PidLidAppointmentSubType, nullptr, PT_BOOLEAN},
    {PSETID_Appointment, PidLidBusyStatus, nullptr, PT_LONG},
    {PSETID_Appointment, PidLidAppointmentColor, nullptr, PT_LONG},
    {PSETID_Appointment, PidLidAppointmentStateFlags, nullptr, PT_LONG},
    {PSETID_Common, PidLidReminderDelta, nullptr, PT_LONG},
    {PSETID_Common, PidLidReminderSet, nullptr, PT_BOOLEAN},
    {PSETID_Common, PidLidPrivate, nullptr, PT_BOOLEAN},
    {PSETID_Common, PidLidCommonStart, nullptr, PT_SYSTIME},
    {PSETID_Common, PidLidCommonEnd, nullptr, PT_SYSTIME},
    {PSETID_Appointment, PidLidAppointmentDuration, nullptr, PT_LONG},
    {PS_PUBLIC_STRINGS, 0, kKeywordsName, PT_MV_UNICODE},
    {PS_PUBLIC_STRINGS, 0, kCarrierLinesName, PT_UNICODE},
    {PSETID_Meeting, PidLidGlobalObjectId, nullptr, PT_BINARY},
    {PSETID_Meeting, PidLidCleanGlobalObjectId, nullptr, PT_BINARY},
    {PSETID_Appointment, PidLidAppointmentRecur, nullptr, PT_BINARY},
    {PSETID_Appointment, PidLidRecurring, nullptr, PT_BOOLEAN},
    {PSETID_Appointment, PidLidRecurrenceType, nullptr, PT_LONG},
    {PSETID_Appointment, PidLidRecurrencePattern, nullptr, PT_UNICODE},
    {PSETID_Appointment, PidLidClipStart, nullptr, PT_SYSTIME},
    {PSETID_Appointment, PidLidClipEnd, nullptr, PT_SYSTIME},
    {PS_PUBLIC_STRINGS, 0, kSeriesLinesName, PT_UNICODE},
};

PropertyName NameOf(const FieldName& field) {
    PropertyName name;
    name.set = field.set;
    if (field.name != nullptr) {
        name.kind = MNID_STRING;
        name.name = field.name;
    } else {
        name.kind = MNID_ID;
        name.id = field.id;
    }
    return name;
}

// The tags of the fields in this store (0 for a field the store has no id for yet).
struct FieldTags {
    ULONG tag[kFieldCount] = {};
    ULONG operator[](Field f) const { return tag[f]; }
};

HRESULT ResolveFields(NameMap* names, bool create, FieldTags* tags) {
    for (int f = 0; f < kFieldCount; ++f) {
        ULONG id = 0;
        HRESULT hr = names->IdFromName(NameOf(kFields[f]), create, &id);
        if (hr == MAPI_E_NOT_FOUND && !create) continue;
        if (FAILED(hr)) return hr;
        tags->tag[f] = PROP_TAG(kFields[f].type, id);
    }
    return S_OK;
}

struct IcalFree {
    void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using Component = std::unique_ptr<icalcomponent, IcalFree>;

void QuietErrors() {
    static std::once_flag once;
    std::call_once(once, [] { icalerror_set_errors_are_fatal(0); });
}

std::string Base64(const Binary& bytes) {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        size_t n = std::min<size_t>(3, bytes.size() - i);
        std::uint32_t chunk = static_cast<std::uint32_t>(bytes[i]) << 16;
        if (n > 1) chunk |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
        if (n > 2) chunk |= bytes[i + 2];
        out += kDigits[(chunk >> 18) & 63];
        out += kDigits[(chunk >> 12) & 63];
        out += n > 1 ? kDigits[(chunk >> 6) & 63] : '=';
        out += n > 2 ? kDigits[chunk & 63] : '=';
    }
    return out;
}

bool FromBase64(const std::string& text, Binary* bytes) {
    bytes->clear();
    std::uint32_t chunk = 0;
    int bits = 0;
    for (char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z')
            value = c - 'A';
        else if (c >= 'a' && c <= 'z')
            value = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            value = c - '0' + 52;
        else if (c == '+')
            value = 62;
        else if (c == '/')
            value = 63;
        else if (c == '=')
            break;
        else
            return false;
        chunk = (chunk << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes->push_back(static_cast<BYTE>((chunk >> bits) & 0xFF));
        }
    }
    return true;
}

time_t SecondsOf(std::int64_t ticks) {
    return static_cast<time_t>((ticks - kUnixEpochTicks) / kTicksPerSecond);
}

icaltimetype UtcTime(std::int64_t ticks) {
    return icaltime_from_timet_with_zone(SecondsOf(ticks), 0, icaltimezone_get_utc_timezone());
}

// An all-day event's day: the local date of its start (as the calendar shows it).
icaltimetype LocalDate(std::int64_t ticks) {
    time_t seconds = SecondsOf(ticks);
    std::tm local{};
    localtime_r(&seconds, &local);
    icaltimetype date = icaltime_null_date();
    date.year = local.tm_year + 1900;
    date.month = local.tm_mon + 1;
    date.day = local.tm_mday;
    return date;
}

std::string Utf8(const std::u16string& text) {
    return Utf16ToUtf8(text);
}

template <typename T>
const T* ValueOf(const std::vector<Property>& props, ULONG tag) {
    if (tag == 0) return nullptr;
    const Property* p = FindProperty(props, tag);
    return p != nullptr ? std::get_if<T>(&p->value) : nullptr;
}

// The busy status, label and reminder of an appointment (or a series' own, which its changed
// occurrences show unless they have theirs).
ical_series::Marks MarksOf(const std::vector<Property>& props, const FieldTags& tags) {
    ical_series::Marks marks;
    if (const auto* busy = ValueOf<std::int32_t>(props, tags[kBusy])) marks.busy = *busy;
    if (const auto* label = ValueOf<std::int32_t>(props, tags[kLabel])) marks.label = *label;
    const auto* reminder = ValueOf<bool>(props, tags[kReminderSet]);
    marks.reminderSet = reminder != nullptr && *reminder;
    if (const auto* delta = ValueOf<std::int32_t>(props, tags[kReminderDelta]))
        marks.reminderDelta = *delta;
    return marks;
}

// What a series' occurrences show unless they have their own.
ical_series::SeriesText SeriesTextOf(const std::vector<Property>& props, const FieldTags& tags) {
    ical_series::SeriesText text;
    if (const auto* subject = ValueOf<std::u16string>(props, PR_SUBJECT_W)) text.subject = *subject;
    if (const auto* location = ValueOf<std::u16string>(props, tags[kLocation]))
        text.location = *location;
    text.marks = MarksOf(props, tags);
    return text;
}

icalproperty* XProperty(const char* name, const std::string& value) {
    icalproperty* p = icalproperty_new_x(value.c_str());
    icalproperty_set_x_name(p, name);
    return p;
}

void AddXParameter(icalproperty* p, const char* name, const std::string& value) {
    icalparameter* parameter = icalparameter_new_x(value.c_str());
    icalparameter_set_xname(parameter, name);
    icalproperty_add_parameter(p, parameter);
}

std::string XParameter(icalproperty* p, const char* name) {
    for (icalparameter* parameter = icalproperty_get_first_parameter(p, ICAL_X_PARAMETER);
         parameter != nullptr; parameter = icalproperty_get_next_parameter(p, ICAL_X_PARAMETER)) {
        const char* xname = icalparameter_get_xname(parameter);
        const char* value = icalparameter_get_xvalue(parameter);
        if (xname != nullptr && value != nullptr && std::string(xname) == name) return value;
    }
    return {};
}

// "0x0E07" for a standard property, "{set}/0x8214" or "{set}/s:Keywords" for a named one.
HRESULT CarrierId(ULONG tag, NameMap* names, std::string* id) {
    char number[8];
    if (PROP_ID(tag) < 0x8000) {
        std::snprintf(number, sizeof number, "0x%04X", static_cast<unsigned>(PROP_ID(tag)));
        *id = number;
        return S_OK;
    }
    PropertyName name;
    HRESULT hr = names->NameFromId(PROP_ID(tag), &name);
    if (FAILED(hr)) return hr;
    std::snprintf(number, sizeof number, "0x%04X", static_cast<unsigned>(name.id & 0xFFFF));
    *id = win::GuidToString(name.set) + "/" +
          (name.kind == MNID_STRING ? "s:" + Utf8(name.name) : std::string(number));
    return S_OK;
}

// "0x" and one to four hexadecimal digits.
bool ParseNumber(const std::string& text, ULONG* number) {
    if (text.size() < 3 || text.size() > 6 || text.rfind("0x", 0) != 0) return false;
    *number = 0;
    for (size_t i = 2; i < text.size(); ++i) {
        char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return false;
        *number = *number * 16 + static_cast<ULONG>(digit);
    }
    return true;
}

// `newNames` counts the names this item added to the store's map. A name the map lacks is
// added only when its set is one of kCarrierNameSets, for at most kMaxNewNames names an item
// and while the map is less than half full, so that a server cannot fill the map (its ids are
// few and never given back) with names of its own making; else MAPI_E_NOT_FOUND, and the
// caller keeps the line. MAPI_E_CORRUPT_DATA for an id that is no property's.
HRESULT TagOfCarrierId(const std::string& id, ULONG type, NameMap* names, int* newNames,
                       ULONG* tag) {
    // A type wider than 16 bits would fold into the property's number.
    if (type > 0xFFFF) return MAPI_E_CORRUPT_DATA;
    ULONG number = 0;
    if (id.rfind("0x", 0) == 0) {
        if (!ParseNumber(id, &number) || number >= 0x8000) return MAPI_E_CORRUPT_DATA;
        *tag = PROP_TAG(type, number);
        return S_OK;
    }
    size_t slash = id.find('/');
    if (slash == std::string::npos) return MAPI_E_CORRUPT_DATA;
    std::optional<GUID> set = win::GuidFromString(id.substr(0, slash));
    if (!set) return MAPI_E_CORRUPT_DATA;
    PropertyName name;
    name.set = *set;
    std::string rest = id.substr(slash + 1);
    if (rest.rfind("s:", 0) == 0) {
        name.kind = MNID_STRING;
        name.name = Utf8ToUtf16(rest.substr(2));
    } else if (ParseNumber(rest, &number)) {
        name.id = static_cast<LONG>(number);
    } else {
        return MAPI_E_CORRUPT_DATA;
    }
    HRESULT hr = names->IdFromName(name, false, &number);
    if (hr == MAPI_E_NOT_FOUND) {
        PropertyName last;
        const bool namedSet = std::find(std::begin(kCarrierNameSets), std::end(kCarrierNameSets),
                                        name.set) != std::end(kCarrierNameSets);
        if (!namedSet || *newNames >= kMaxNewNames ||
            SUCCEEDED(names->NameFromId(kCarrierNamesEnd, &last)))
            return MAPI_E_NOT_FOUND;
        ++*newNames;
        hr = names->IdFromName(name, true, &number);
    }
    if (SUCCEEDED(hr)) *tag = PROP_TAG(type, number);
    return hr;
}

// ---- writing ------------------------------------------------------------------------------

void AddAttendees(const MessageContent& content, icalcomponent* event) {
    for (const auto& row : content.recipients) {
        const auto* address = ValueOf<std::u16string>(row, PR_EMAIL_ADDRESS_W);
        if (address == nullptr || address->empty()) continue;
        const auto* name = ValueOf<std::u16string>(row, PR_DISPLAY_NAME_W);
        const auto* flags = ValueOf<std::int32_t>(row, PR_RECIPIENT_FLAGS);
        const auto* type = ValueOf<std::int32_t>(row, PR_RECIPIENT_TYPE);
        const auto* track = ValueOf<std::int32_t>(row, PR_RECIPIENT_TRACKSTATUS);
        std::string mailto = "mailto:" + Utf8(*address);
        bool organizer = flags != nullptr && (*flags & kRecipOrganizer) != 0;
        icalproperty* p = organizer ? icalproperty_new_organizer(mailto.c_str())
                                    : icalproperty_new_attendee(mailto.c_str());
        if (name != nullptr && !name->empty())
            icalproperty_add_parameter(p, icalparameter_new_cn(Utf8(*name).c_str()));
        if (!organizer) {
            LONG kind = type != nullptr ? *type : MAPI_TO;
            icalproperty_add_parameter(
                p, icalparameter_new_role(kind == MAPI_CC    ? ICAL_ROLE_OPTPARTICIPANT
                                          : kind == MAPI_BCC ? ICAL_ROLE_NONPARTICIPANT
                                                             : ICAL_ROLE_REQPARTICIPANT));
            if (kind == MAPI_BCC)
                icalproperty_add_parameter(p, icalparameter_new_cutype(ICAL_CUTYPE_RESOURCE));
            LONG status = track != nullptr ? *track : 0;
            icalproperty_add_parameter(
                p, icalparameter_new_partstat(status == 2   ? ICAL_PARTSTAT_TENTATIVE
                                              : status == 3 ? ICAL_PARTSTAT_ACCEPTED
                                              : status == 4 ? ICAL_PARTSTAT_DECLINED
                                                            : ICAL_PARTSTAT_NEEDSACTION));
        }
        // Invitations are the business of the clients, never of the server.
        icalproperty_add_parameter(p, icalparameter_new_scheduleagent(ICAL_SCHEDULEAGENT_CLIENT));
        icalcomponent_add_property(event, p);
    }
}

// The zone's VTIMEZONE, its TZID the zone's name (as the times' TZID parameters say it).
void AddZone(const ical_series::Zone& zone, icalcomponent* calendar) {
    icalcomponent* source = icaltimezone_get_component(zone.zone);
    if (source == nullptr) return;
    icalcomponent* copy = icalcomponent_new_clone(source);
    if (icalproperty* tzid = icalcomponent_get_first_property(copy, ICAL_TZID_PROPERTY))
        icalproperty_set_tzid(tzid, zone.name.c_str());
    icalcomponent_add_component(calendar, copy);
}

// Another client's series as a calendar text: a VEVENT with its rule lines, its changed
// occurrences and the zones the file has.
std::string SeriesLines(icalcomponent* calendar, icalcomponent* event,
                        const std::vector<icalcomponent*>& overrides) {
    Component kept(icalcomponent_new(ICAL_VCALENDAR_COMPONENT));
    icalcomponent* rules = icalcomponent_new(ICAL_VEVENT_COMPONENT);
    icalcomponent_add_component(kept.get(), rules);
    for (icalproperty_kind kind :
         {ICAL_RRULE_PROPERTY, ICAL_RDATE_PROPERTY, ICAL_EXDATE_PROPERTY, ICAL_EXRULE_PROPERTY})
        for (icalproperty* p = icalcomponent_get_first_property(event, kind); p != nullptr;
             p = icalcomponent_get_next_property(event, kind))
            icalcomponent_add_property(rules, icalproperty_new_clone(p));
    for (icalcomponent* o : overrides)
        icalcomponent_add_component(kept.get(), icalcomponent_new_clone(o));
    if (calendar != event)
        for (icalcomponent* z =
                 icalcomponent_get_first_component(calendar, ICAL_VTIMEZONE_COMPONENT);
             z != nullptr; z = icalcomponent_get_next_component(calendar, ICAL_VTIMEZONE_COMPONENT))
            icalcomponent_add_component(kept.get(), icalcomponent_new_clone(z));
    char* text = icalcomponent_as_ical_string_r(kept.get());
    std::string out = text != nullptr ? text : "";
    icalmemory_free_buffer(text);
    return out;
}

// Carrier lines kept as they came (names the store had no id for) back onto `event`.
void AddKeptCarrierLines(const std::string& text, icalcomponent* event) {
    const std::string wrapped = "BEGIN:VEVENT\r\n" + text + "END:VEVENT\r\n";
    Component kept(icalparser_parse_string(wrapped.c_str()));
    if (!kept || icalcomponent_isa(kept.get()) != ICAL_VEVENT_COMPONENT) return;
    for (icalproperty* p = icalcomponent_get_first_property(kept.get(), ICAL_X_PROPERTY);
         p != nullptr; p = icalcomponent_get_next_property(kept.get(), ICAL_X_PROPERTY)) {
        const char* name = icalproperty_get_x_name(p);
        if (name != nullptr && std::strcmp(name, "X-PLENARA-MAPI") == 0)
            icalcomponent_add_property(event, icalproperty_new_clone(p));
    }
}

// Another client's series, kept as it came: the rule lines onto `event`, the changed
// occurrences and zones into `calendar`.
void AddSeriesLines(const std::string& text, icalcomponent* calendar, icalcomponent* event) {
    Component kept(icalparser_parse_string(text.c_str()));
    if (!kept || icalcomponent_isa(kept.get()) != ICAL_VCALENDAR_COMPONENT) return;
    std::vector<icalcomponent*> parts;
    for (icalcomponent* c = icalcomponent_get_first_component(kept.get(), ICAL_ANY_COMPONENT);
         c != nullptr; c = icalcomponent_get_next_component(kept.get(), ICAL_ANY_COMPONENT))
        parts.push_back(c);
    bool first = true;
    for (icalcomponent* c : parts) {
        icalcomponent_remove_component(kept.get(), c);
        if (first && icalcomponent_isa(c) == ICAL_VEVENT_COMPONENT) {
            first = false;
            for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_ANY_PROPERTY);
                 p != nullptr; p = icalcomponent_get_next_property(c, ICAL_ANY_PROPERTY))
                icalcomponent_add_property(event, icalproperty_new_clone(p));
            icalcomponent_free(c);
            continue;
        }
        icalcomponent_add_component(calendar, c);
    }
}

}  // namespace

HRESULT AppointmentToIcal(const MessageContent& content, NameMap* names, const std::string& uid,
                          std::string* ics) {
    QuietErrors();
    FieldTags tags;
    HRESULT hr = ResolveFields(names, false, &tags);
    if (FAILED(hr)) return hr;
    const auto& props = content.props;
    std::set<ULONG> written = {
        PR_SUBJECT_W,       PR_BODY_W,        tags[kLocation], tags[kStart],       tags[kEnd],
        tags[kAllDay],      tags[kBusy],      tags[kLabel],    tags[kReminderSet], tags[kPrivate],
        tags[kCommonStart], tags[kCommonEnd], tags[kDuration], tags[kKeywords]};
    Component calendar(icalcomponent_new(ICAL_VCALENDAR_COMPONENT));
    icalcomponent_add_property(calendar.get(), icalproperty_new_version("2.0"));
    icalcomponent_add_property(calendar.get(),
                               icalproperty_new_prodid("-//Plenara//Calendar store//EN"));
    icalcomponent* event = icalcomponent_new(ICAL_VEVENT_COMPONENT);
    icalcomponent_add_component(calendar.get(), event);
    icalcomponent_add_property(event, icalproperty_new_uid(uid.c_str()));
    auto text = [&](ULONG tag, icalproperty* (*make)(const char*)) {
        if (const auto* value = ValueOf<std::u16string>(props, tag))
            icalcomponent_add_property(event, make(Utf8(*value).c_str()));
    };
    text(PR_SUBJECT_W, icalproperty_new_summary);
    text(PR_BODY_W, icalproperty_new_description);
    text(tags[kLocation], icalproperty_new_location);

    const auto* modified = ValueOf<std::int64_t>(props, PR_LAST_MODIFICATION_TIME);
    const auto* created = ValueOf<std::int64_t>(props, PR_CREATION_TIME);
    icalcomponent_add_property(
        event, icalproperty_new_dtstamp(
                   modified ? UtcTime(*modified)
                            : icaltime_current_time_with_zone(icaltimezone_get_utc_timezone())));
    if (modified)
        icalcomponent_add_property(event, icalproperty_new_lastmodified(UtcTime(*modified)));
    if (created) icalcomponent_add_property(event, icalproperty_new_created(UtcTime(*created)));

    const auto* allDay = ValueOf<bool>(props, tags[kAllDay]);
    bool dates = allDay != nullptr && *allDay;
    // A series repeats at its local time: its times go out in this machine's zone (one of its
    // first instance's offset where libical knows the machine's by no name, see SeriesZone).
    recur::AppointmentRecurrence series;
    const auto* recurrence = ValueOf<Binary>(props, tags[kRecur]);
    const bool haveSeries = recurrence != nullptr && recur::Parse(*recurrence, &series);
    const ical_series::Zone zone =
        haveSeries && !dates ? ical_series::SeriesZone(series) : ical_series::Zone{};
    auto time = [&](icalproperty* p, std::int64_t ticks) {
        if (dates) {
            icalproperty_set_value(p, icalvalue_new_date(LocalDate(ticks)));
        } else if (zone.zone != nullptr) {
            icalproperty_set_value(
                p, icalvalue_new_datetime(ical_series::WallClock(ticks, zone.zone)));
            icalproperty_add_parameter(p, icalparameter_new_tzid(zone.name.c_str()));
        } else {
            icalproperty_set_value(p, icalvalue_new_datetime(UtcTime(ticks)));
        }
        icalcomponent_add_property(event, p);
    };
    if (const auto* start = ValueOf<std::int64_t>(props, tags[kStart]))
        time(icalproperty_new(ICAL_DTSTART_PROPERTY), *start);
    if (const auto* end = ValueOf<std::int64_t>(props, tags[kEnd]))
        time(icalproperty_new(ICAL_DTEND_PROPERTY), *end);
    if (haveSeries) {
        const ical_series::SeriesText seriesText = SeriesTextOf(props, tags);
        const icaltimetype stamp = icalproperty_get_dtstamp(
            icalcomponent_get_first_property(event, ICAL_DTSTAMP_PROPERTY));
        if (ical_series::WriteSeries(series, seriesText, zone, dates, uid, stamp, calendar.get(),
                                     event)) {
            if (zone.zone != nullptr) AddZone(zone, calendar.get());
        }
    } else if (const auto* lines = ValueOf<std::u16string>(props, tags[kSeriesLines])) {
        AddSeriesLines(Utf8(*lines), calendar.get(), event);
        written.insert(tags[kSeriesLines]);
    }

    const ical_series::Marks marks = MarksOf(props, tags);
    if (!ical_series::WriteMarks(marks, event))
        written.erase(tags[kBusy]);  // an unknown value travels exactly in the carrier
    if (marks.reminderSet && marks.reminderDelta) written.insert(tags[kReminderDelta]);
    if (const auto* keywords = ValueOf<std::vector<std::u16string>>(props, tags[kKeywords])) {
        for (const auto& keyword : *keywords)
            icalcomponent_add_property(event, icalproperty_new_categories(Utf8(keyword).c_str()));
    }
    if (const auto* isPrivate = ValueOf<bool>(props, tags[kPrivate]))
        icalcomponent_add_property(
            event, icalproperty_new_class(*isPrivate ? ICAL_CLASS_PRIVATE : ICAL_CLASS_PUBLIC));

    // Only a meeting names people: a copy that has recipients but is no meeting must not
    // make any server send invitations.
    const auto* state = ValueOf<std::int32_t>(props, tags[kStateFlags]);
    if (state != nullptr && (*state & kMeetingFlag) != 0) AddAttendees(content, event);

    // Everything else, exactly.
    if (const auto* kept = ValueOf<std::u16string>(props, tags[kCarrierLines])) {
        AddKeptCarrierLines(Utf8(*kept), event);
        written.insert(tags[kCarrierLines]);
    }
    written.erase(0);
    for (const Property& p : props) {
        if (written.count(p.tag) || IsMaintainedProperty(p.tag)) continue;
        std::string id;
        hr = CarrierId(p.tag, names, &id);
        if (FAILED(hr)) return hr;
        icalproperty* carrier = XProperty("X-PLENARA-MAPI", Base64(p.Encode()));
        AddXParameter(carrier, "X-PROP", id);
        char type[8];
        std::snprintf(type, sizeof type, "%04X", static_cast<unsigned>(PROP_TYPE(p.tag)));
        AddXParameter(carrier, "X-TYPE", type);
        icalcomponent_add_property(event, carrier);
    }
    if (!content.recipients.empty())
        icalcomponent_add_property(
            event, XProperty("X-PLENARA-RECIPIENTS", Base64(EncodeRows(content.recipients))));
    if (!content.attachments.empty())
        icalcomponent_add_property(
            event, XProperty("X-PLENARA-ATTACHMENTS", Base64(EncodeRows(content.attachments))));

    char* serialized = icalcomponent_as_ical_string_r(calendar.get());
    if (serialized == nullptr) return MAPI_E_CALL_FAILED;
    ics->assign(serialized);
    icalmemory_free_buffer(serialized);
    return S_OK;
}

namespace {

// ---- reading ------------------------------------------------------------------------------

void SetProperty(std::vector<Property>* props, Property p) {
    for (Property& existing : *props) {
        if (existing.tag == p.tag) {
            existing = std::move(p);
            return;
        }
    }
    props->push_back(std::move(p));
}

std::vector<Property> AttendeeRow(icalproperty* p, bool organizer, LONG row) {
    const char* value = organizer ? icalproperty_get_organizer(p) : icalproperty_get_attendee(p);
    std::string address = value != nullptr ? value : "";
    if (address.size() >= 7 && strncasecmp(address.c_str(), "mailto:", 7) == 0) address.erase(0, 7);
    std::vector<Property> props = {{PR_ROWID, std::int32_t{row}},
                                   {PR_EMAIL_ADDRESS_W, Utf8ToUtf16(address)},
                                   {PR_ADDRTYPE_W, std::u16string(u"SMTP")}};
    icalparameter* cn = icalproperty_get_first_parameter(p, ICAL_CN_PARAMETER);
    props.push_back({PR_DISPLAY_NAME_W, Utf8ToUtf16(cn ? icalparameter_get_cn(cn) : address)});
    LONG type = MAPI_TO, track = 0;
    if (organizer) {
        props.push_back({PR_RECIPIENT_FLAGS, std::int32_t{kRecipOrganizer | 1}});
    } else {
        if (icalparameter* role = icalproperty_get_first_parameter(p, ICAL_ROLE_PARAMETER)) {
            icalparameter_role r = icalparameter_get_role(role);
            type = r == ICAL_ROLE_OPTPARTICIPANT   ? MAPI_CC
                   : r == ICAL_ROLE_NONPARTICIPANT ? MAPI_BCC
                                                   : MAPI_TO;
        }
        if (icalparameter* status = icalproperty_get_first_parameter(p, ICAL_PARTSTAT_PARAMETER)) {
            icalparameter_partstat s = icalparameter_get_partstat(status);
            track = s == ICAL_PARTSTAT_TENTATIVE  ? 2
                    : s == ICAL_PARTSTAT_ACCEPTED ? 3
                    : s == ICAL_PARTSTAT_DECLINED ? 4
                                                  : 0;
        }
        props.push_back({PR_RECIPIENT_FLAGS, std::int32_t{1}});
    }
    props.push_back({PR_RECIPIENT_TYPE, std::int32_t{type}});
    props.push_back({PR_RECIPIENT_TRACKSTATUS, std::int32_t{track}});
    return props;
}

// The event a calendar object is about: the series' VEVENT (the first one without
// RECURRENCE-ID), and in `overrides` the other VEVENTs of its UID: its changed occurrences,
// and further events without RECURRENCE-ID, which no series value holds (so the whole is kept
// as lines rather than losing them). A lone changed occurrence is the event itself.
icalcomponent* SeriesEvent(icalcomponent* calendar, std::vector<icalcomponent*>* overrides) {
    if (icalcomponent_isa(calendar) == ICAL_VEVENT_COMPONENT) return calendar;
    icalcomponent* first = nullptr;
    icalcomponent* master = nullptr;
    std::vector<icalcomponent*> changed;
    for (icalcomponent* c = icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT);
         c != nullptr; c = icalcomponent_get_next_component(calendar, ICAL_VEVENT_COMPONENT)) {
        if (first == nullptr) first = c;
        if (master == nullptr &&
            icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY) == nullptr)
            master = c;
        else
            changed.push_back(c);
    }
    if (master == nullptr) return first;
    const char* uid = icalcomponent_get_uid(master);
    for (icalcomponent* c : changed) {
        const char* id = icalcomponent_get_uid(c);
        if (uid != nullptr && id != nullptr && std::strcmp(uid, id) == 0) overrides->push_back(c);
    }
    return master;
}

void RemoveProperty(std::vector<Property>* props, ULONG tag) {
    std::erase_if(*props, [&](const Property& p) { return p.tag == tag; });
}

// Whether the event is a series: rule lines, or other VEVENTs of its UID.
bool IsSeries(icalcomponent* event, const std::vector<icalcomponent*>& overrides) {
    for (icalproperty_kind kind : {ICAL_RRULE_PROPERTY, ICAL_RDATE_PROPERTY, ICAL_EXRULE_PROPERTY})
        if (icalcomponent_get_first_property(event, kind) != nullptr) return true;
    return !overrides.empty();
}

// A value iCalendar cannot say (the Hijri forms) goes out in the carrier alone, without rule
// lines; any other series goes out as lines, so that their absence means a single event.
bool UnsayableSeries(const Binary* value) {
    recur::AppointmentRecurrence series;
    return value != nullptr && recur::Parse(*value, &series) && !ical_series::CanWrite(series);
}

// The series of an event with rule lines or changed occurrences: the recurrence value and
// what Outlook derives from it. The value that came in the carrier stays when the lines say
// the same (it holds what iCalendar cannot: reserved blocks, the exceptions' other values). A
// series the value cannot hold (RDATE, EXRULE, an occurrence or event it has no place for) is
// kept as lines.
void ReadRule(icalcomponent* calendar, icalcomponent* event,
              const std::vector<icalcomponent*>& overrides, const FieldTags& tags,
              std::vector<Property>* props) {
    const auto* start = ValueOf<std::int64_t>(*props, tags[kStart]);
    const auto* end = ValueOf<std::int64_t>(*props, tags[kEnd]);
    const ical_series::SeriesText text = SeriesTextOf(*props, tags);
    recur::AppointmentRecurrence series;
    if (start == nullptr || end == nullptr ||
        !ical_series::ReadSeries(calendar, event, overrides, *start, *end, text, &series)) {
        for (int f = kRecur; f < kFieldCount; ++f)
            RemoveProperty(props, tags.tag[f]);
        SetProperty(props,
                    {tags[kSeriesLines], Utf8ToUtf16(SeriesLines(calendar, event, overrides))});
        return;
    }
    RemoveProperty(props, tags[kSeriesLines]);
    recur::AppointmentRecurrence carried;
    const auto* value = ValueOf<Binary>(*props, tags[kRecur]);
    if (value != nullptr && recur::Parse(*value, &carried) &&
        ical_series::SameForIcal(carried, series, text))
        return;
    SetProperty(props, {tags[kRecur], recur::Write(series)});
    SetProperty(props, {tags[kRecurring], true});
    SetProperty(props, {tags[kRecurrenceType], recur::RecurrenceType(series.pattern)});
    SetProperty(props, {tags[kRecurrencePattern], recur::Describe(series)});
    SetProperty(props,
                {tags[kClipStart], ical_series::TicksOfLocalMinutes(series.pattern.startDate)});
    SetProperty(props, {tags[kClipEnd], ical_series::TicksOfLocalMinutes(series.pattern.endDate)});
}

}  // namespace

HRESULT IcalToAppointment(const std::string& ics, NameMap* names, const MessageContent* cached,
                          MessageContent* content, std::string* uid) {
    QuietErrors();
    if (ics.size() > kMaxIcalBytes) return MAPI_E_CORRUPT_DATA;
    Component calendar(icalparser_parse_string(ics.c_str()));
    if (!calendar) return MAPI_E_CORRUPT_DATA;
    std::vector<icalcomponent*> overrides;
    icalcomponent* event = SeriesEvent(calendar.get(), &overrides);
    if (event == nullptr || icalcomponent_get_uid(event) == nullptr) return MAPI_E_CORRUPT_DATA;
    if (icalcomponent_count_properties(event, ICAL_ANY_PROPERTY) > kMaxProperties)
        return MAPI_E_CORRUPT_DATA;
    FieldTags tags;
    HRESULT hr = ResolveFields(names, true, &tags);
    if (FAILED(hr)) return hr;
    *content = {};
    *uid = icalcomponent_get_uid(event);
    auto& props = content->props;

    // The carrier first: what the standard lines say below wins over it.
    bool haveRecipients = false, haveAttachments = false, haveCarrier = false;
    int newNames = 0;
    std::string keptLines;
    std::vector<icalproperty*> attendees;
    icalproperty* organizer = nullptr;
    std::vector<std::u16string> categories;
    for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_ANY_PROPERTY); p != nullptr;
         p = icalcomponent_get_next_property(event, ICAL_ANY_PROPERTY)) {
        icalproperty_kind kind = icalproperty_isa(p);
        if (kind == ICAL_ATTENDEE_PROPERTY) attendees.push_back(p);
        if (kind == ICAL_ORGANIZER_PROPERTY) organizer = p;
        if (kind == ICAL_CATEGORIES_PROPERTY && icalproperty_get_categories(p) != nullptr)
            categories.push_back(Utf8ToUtf16(icalproperty_get_categories(p)));
        if (kind != ICAL_X_PROPERTY) continue;
        std::string name = icalproperty_get_x_name(p) ? icalproperty_get_x_name(p) : "";
        const char* value = icalproperty_get_x(p);
        Binary bytes;
        if (value == nullptr) continue;
        if (name == "X-PLENARA-MAPI" && FromBase64(value, &bytes)) {
            ULONG type =
                static_cast<ULONG>(std::strtoul(XParameter(p, "X-TYPE").c_str(), nullptr, 16));
            ULONG tag = 0;
            Property decoded;
            haveCarrier = true;
            const HRESULT named =
                TagOfCarrierId(XParameter(p, "X-PROP"), type, names, &newNames, &tag);
            if (named == MAPI_E_NOT_FOUND) {
                char* line = icalproperty_as_ical_string_r(p);
                if (line != nullptr) keptLines += line;
                icalmemory_free_buffer(line);
            } else if (SUCCEEDED(named) &&
                       SUCCEEDED(Property::Decode(tag, bytes.data(), bytes.size(), &decoded))) {
                SetProperty(&props, std::move(decoded));
            }
        } else if (name == "X-PLENARA-RECIPIENTS" && FromBase64(value, &bytes)) {
            haveRecipients = SUCCEEDED(DecodeRows(bytes, &content->recipients));
        } else if (name == "X-PLENARA-ATTACHMENTS" && FromBase64(value, &bytes)) {
            haveAttachments = SUCCEEDED(DecodeRows(bytes, &content->attachments));
        }
    }

    if (!keptLines.empty()) SetProperty(&props, {tags[kCarrierLines], Utf8ToUtf16(keptLines)});

    auto text = [&](icalproperty_kind kind, const char* (*get)(const icalproperty*), ULONG tag) {
        if (icalproperty* p = icalcomponent_get_first_property(event, kind))
            if (const char* value = get(p)) SetProperty(&props, {tag, Utf8ToUtf16(value)});
    };
    text(ICAL_SUMMARY_PROPERTY, icalproperty_get_summary, PR_SUBJECT_W);
    text(ICAL_DESCRIPTION_PROPERTY, icalproperty_get_description, PR_BODY_W);
    text(ICAL_LOCATION_PROPERTY, icalproperty_get_location, tags[kLocation]);
    if (icalproperty* dtstart = icalcomponent_get_first_property(event, ICAL_DTSTART_PROPERTY)) {
        std::int64_t from = 0, to = 0;
        if (!ReadSpan(calendar.get(), event, dtstart, &from, &to)) return MAPI_E_CORRUPT_DATA;
        SetProperty(&props, {tags[kStart], from});
        SetProperty(&props, {tags[kEnd], to});
        SetProperty(&props, {tags[kCommonStart], from});
        SetProperty(&props, {tags[kCommonEnd], to});
        SetProperty(&props,
                    {tags[kDuration], static_cast<std::int32_t>((to - from) / 600'000'000)});
        SetProperty(&props,
                    {tags[kAllDay], icaltime_is_date(TimeOf(calendar.get(), dtstart)) != 0});
    }
    // The exact busy name wins over the carrier, TRANSP does not; the exact label wins over
    // the colour.
    bool exactBusy = false;
    const ical_series::Marks marks = ical_series::ReadMarks(event, &exactBusy);
    if (marks.busy && (exactBusy || FindProperty(props, tags[kBusy]) == nullptr))
        SetProperty(&props, {tags[kBusy], *marks.busy});
    if (marks.label) SetProperty(&props, {tags[kLabel], *marks.label});
    SetProperty(&props, {tags[kReminderSet], marks.reminderSet});
    if (marks.reminderDelta) SetProperty(&props, {tags[kReminderDelta], *marks.reminderDelta});
    if (!categories.empty()) {
        // A line may list several, separated by commas.
        std::vector<std::u16string> keywords;
        for (const auto& line : categories) {
            size_t start = 0;
            for (size_t comma; (comma = line.find(u',', start)) != std::u16string::npos;
                 start = comma + 1)
                keywords.push_back(line.substr(start, comma - start));
            keywords.push_back(line.substr(start));
        }
        SetProperty(&props, {tags[kKeywords], keywords});
    }
    if (icalproperty* klass = icalcomponent_get_first_property(event, ICAL_CLASS_PROPERTY)) {
        icalproperty_class c = icalproperty_get_class(klass);
        SetProperty(&props,
                    {tags[kPrivate], c == ICAL_CLASS_PRIVATE || c == ICAL_CLASS_CONFIDENTIAL});
    }
    // Stamps with a year no stored time can name are left out.
    std::int64_t stamp = 0;
    if (icalproperty* p = icalcomponent_get_first_property(event, ICAL_LASTMODIFIED_PROPERTY);
        p != nullptr && TicksOfTime(icalproperty_get_lastmodified(p), &stamp))
        SetProperty(&props, {PR_LAST_MODIFICATION_TIME, stamp});
    if (icalproperty* p = icalcomponent_get_first_property(event, ICAL_CREATED_PROPERTY);
        p != nullptr && TicksOfTime(icalproperty_get_created(p), &stamp))
        SetProperty(&props, {PR_CREATION_TIME, stamp});

    // People: the exact rows when they travelled along, else the lines another client wrote.
    if (!haveRecipients) {
        LONG row = 0;
        if (organizer != nullptr)
            content->recipients.push_back(AttendeeRow(organizer, true, row++));
        for (icalproperty* p : attendees)
            content->recipients.push_back(AttendeeRow(p, false, row++));
    }

    // Another program's event is identified by its UID, as the id of a meeting.
    if (FindProperty(props, tags[kGlobalObjectId]) == nullptr) {
        Binary id = GlobalObjectIdOfUid(*uid);
        SetProperty(&props, {tags[kCleanGlobalObjectId], id});
        SetProperty(&props, {tags[kGlobalObjectId], std::move(id)});
    }
    // The text states the series, or that there is none: the recurrence fields that came in
    // the carrier, or that the replica's copy has, do not bring back a series another client
    // turned into a single event. Only a series the lines cannot say stays as it was carried.
    const bool series = IsSeries(event, overrides);
    bool seriesFromText = true;
    if (!series) {
        const auto* carried = ValueOf<Binary>(props, tags[kRecur]);
        if (carried == nullptr && cached != nullptr)
            carried = ValueOf<Binary>(cached->props, tags[kRecur]);
        seriesFromText = !UnsayableSeries(carried);
    }
    if (series) {
        ReadRule(calendar.get(), event, overrides, tags, &props);
    } else if (seriesFromText) {
        for (int f = kRecur; f < kFieldCount; ++f)
            RemoveProperty(&props, tags.tag[f]);
    }

    // What iCalendar cannot say and the server's copy lost comes from the replica's copy.
    if (cached != nullptr) {
        std::set<ULONG> expressible = {PR_SUBJECT_W, PR_BODY_W};
        for (int f = 0; f < kFieldCount; ++f)
            if (tags.tag[f] != 0 && f != kStateFlags && (seriesFromText || f < kRecur) &&
                (haveCarrier || f != kCarrierLines))
                expressible.insert(tags.tag[f]);
        for (const Property& p : cached->props) {
            if (IsMaintainedProperty(p.tag) || expressible.count(p.tag) ||
                FindProperty(props, p.tag) != nullptr)
                continue;
            props.push_back(p);
        }
        if (!haveRecipients && content->recipients.empty())
            content->recipients = cached->recipients;
        if (!haveAttachments) content->attachments = cached->attachments;
    }
    // Another client's event carries no message class (ours travels in the carrier); without
    // one, programs that act on appointments only (the merge engines) would pass it by.
    if (FindProperty(props, PR_MESSAGE_CLASS_W) == nullptr)
        SetProperty(&props, {PR_MESSAGE_CLASS_W, std::u16string(u"IPM.Appointment")});
    return S_OK;
}

}  // namespace mapi
