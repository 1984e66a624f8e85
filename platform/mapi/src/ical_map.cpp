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
#include "mapi/meeting.h"
#include "mapi/named_props.h"
#include "store_file_internal.h"
#include "win/guid.h"

namespace mapi {

namespace {

using storefile::DecodeRows;
using storefile::EncodeRows;

// Bounds for a calendar object from a server (the server is not trusted).
constexpr size_t kMaxIcalBytes = 16u << 20;
constexpr int kMaxProperties = 10'000;
// Named properties one item may add to the store's map through its carrier lines (what our
// own items carry is a few: the library's and the host's names).
constexpr int kMaxNewNames = 32;
// The longest event read (a DURATION of more is no appointment).
constexpr std::int64_t kMaxSpanDays = 100 * 366;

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
    kFieldCount
};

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
};

// The label colours as CSS names (RFC 7986 COLOR), label 1..10.
constexpr const char* kLabelColors[] = {
    "lightcoral",    "cornflowerblue", "darkseagreen", "lightgray",        "sandybrown",
    "paleturquoise", "darkkhaki",      "plum",         "mediumaquamarine", "khaki"};

constexpr const char* kBusyNames[] = {"FREE", "TENTATIVE", "BUSY", "OOF", "WORKINGELSEWHERE"};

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

std::int64_t TicksOf(time_t seconds) {
    return static_cast<std::int64_t>(seconds) * kTicksPerSecond + kUnixEpochTicks;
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

// The seconds of a wall-clock time in this machine's zone (a floating time or a date: the
// calendar shows it as written, wherever it is read).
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

// False for a time outside the years a FILETIME of a stored appointment can name (a server's
// text may say any year, and the ticks of some would overflow). A time without a zone (and
// not in UTC) is a local one.
bool TicksOfTime(icaltimetype time, std::int64_t* ticks) {
    // The parser takes fields out of range as they are (month 65), and they carry over.
    if (time.year < 1601 || time.year > 9999 || time.month < 1 || time.month > 12 || time.day < 1 ||
        time.day > 31)
        return false;
    time_t seconds = icaltime_is_date(time) || time.zone == nullptr
                         ? LocalSeconds(time)
                         : icaltime_as_timet_with_zone(time, time.zone);
    constexpr time_t kFirst = -11'644'473'600;  // 1601-01-01
    constexpr time_t kLast = 253'402'300'799;   // 9999-12-31 23:59:59
    if (seconds < kFirst || seconds > kLast) return false;
    *ticks = TicksOf(seconds);
    return true;
}

// The zone a TZID parameter names: the calendar's own VTIMEZONE of that id, else libical's
// zone of that name ("Europe/Berlin"), else none (the time is read as a local one).
icaltimezone* ZoneOfTzid(icalcomponent* calendar, icalproperty* p) {
    icalparameter* parameter = icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER);
    const char* tzid = parameter != nullptr ? icalparameter_get_tzid(parameter) : nullptr;
    if (tzid == nullptr || *tzid == 0) return nullptr;
    if (icaltimezone* zone = icalcomponent_get_timezone(calendar, tzid)) return zone;
    if (icaltimezone* zone = icaltimezone_get_builtin_timezone(tzid)) return zone;
    return icaltimezone_get_builtin_timezone_from_tzid(tzid);
}

// A date or time property's value with the zone its TZID names; a UTC time stays UTC.
icaltimetype TimeOf(icalcomponent* calendar, icalproperty* p) {
    icaltimetype time = icalvalue_get_datetime(icalproperty_get_value(p));
    if (icaltime_is_date(time) || icaltime_is_utc(time)) return time;
    if (icaltimezone* zone = ZoneOfTzid(calendar, p)) time = icaltime_set_timezone(&time, zone);
    return time;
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

// `newNames` counts the names this item added to the store's map; past kMaxNewNames a name the
// map lacks is refused, so that a server cannot fill the map (its ids are few and never
// given back) with names of its own making.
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
        if (*newNames >= kMaxNewNames) return MAPI_E_CORRUPT_DATA;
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
    if (const auto* start = ValueOf<std::int64_t>(props, tags[kStart]))
        icalcomponent_add_property(
            event, icalproperty_new_dtstart(dates ? LocalDate(*start) : UtcTime(*start)));
    if (const auto* end = ValueOf<std::int64_t>(props, tags[kEnd]))
        icalcomponent_add_property(event,
                                   icalproperty_new_dtend(dates ? LocalDate(*end) : UtcTime(*end)));

    if (const auto* busy = ValueOf<std::int32_t>(props, tags[kBusy])) {
        icalcomponent_add_property(
            event,
            icalproperty_new_transp(*busy == 0 ? ICAL_TRANSP_TRANSPARENT : ICAL_TRANSP_OPAQUE));
        if (*busy >= 0 && *busy < 5)
            icalcomponent_add_property(event,
                                       XProperty("X-MICROSOFT-CDO-BUSYSTATUS", kBusyNames[*busy]));
        else
            written.erase(tags[kBusy]);  // an unknown value travels exactly in the carrier
    }
    if (const auto* label = ValueOf<std::int32_t>(props, tags[kLabel])) {
        if (*label >= 1 && *label <= 10)
            icalcomponent_add_property(event, icalproperty_new_color(kLabelColors[*label - 1]));
        icalcomponent_add_property(event, XProperty("X-PLENARA-LABEL", std::to_string(*label)));
    }
    const auto* reminder = ValueOf<bool>(props, tags[kReminderSet]);
    const auto* delta = ValueOf<std::int32_t>(props, tags[kReminderDelta]);
    if (reminder != nullptr && *reminder) {
        icalcomponent* alarm = icalcomponent_new(ICAL_VALARM_COMPONENT);
        icalcomponent_add_property(alarm, icalproperty_new_action(ICAL_ACTION_DISPLAY));
        icalcomponent_add_property(alarm, icalproperty_new_description("Reminder"));
        icaltriggertype trigger = icaltriggertype_from_int(0);
        trigger.duration = icaldurationtype_from_int(-(delta ? *delta : 15) * 60);
        icalcomponent_add_property(alarm, icalproperty_new_trigger(trigger));
        icalcomponent_add_component(event, alarm);
        if (delta != nullptr) written.insert(tags[kReminderDelta]);
    }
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

// The start and end of an event: DTEND, else DTSTART plus DURATION, else (RFC 5545) the
// whole day of a date or no time at all. False for a time no stored value can name.
bool ReadSpan(icalcomponent* calendar, icalcomponent* event, icalproperty* dtstart,
              std::int64_t* from, std::int64_t* to) {
    icaltimetype start = TimeOf(calendar, dtstart);
    if (!TicksOfTime(start, from)) return false;
    if (icalproperty* dtend = icalcomponent_get_first_property(event, ICAL_DTEND_PROPERTY)) {
        if (!TicksOfTime(TimeOf(calendar, dtend), to)) return false;
    } else if (icalproperty* p = icalcomponent_get_first_property(event, ICAL_DURATION_PROPERTY)) {
        icaldurationtype d = icalproperty_get_duration(p);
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

}  // namespace

HRESULT IcalToAppointment(const std::string& ics, NameMap* names, const MessageContent* cached,
                          MessageContent* content, std::string* uid) {
    QuietErrors();
    if (ics.size() > kMaxIcalBytes) return MAPI_E_CORRUPT_DATA;
    Component calendar(icalparser_parse_string(ics.c_str()));
    if (!calendar) return MAPI_E_CORRUPT_DATA;
    icalcomponent* event =
        icalcomponent_isa(calendar.get()) == ICAL_VEVENT_COMPONENT
            ? calendar.get()
            : icalcomponent_get_first_component(calendar.get(), ICAL_VEVENT_COMPONENT);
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
    bool haveRecipients = false, haveAttachments = false;
    int newNames = 0;
    std::vector<icalproperty*> attendees;
    icalproperty* organizer = nullptr;
    std::vector<std::u16string> categories;
    std::string color, label;
    for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_ANY_PROPERTY); p != nullptr;
         p = icalcomponent_get_next_property(event, ICAL_ANY_PROPERTY)) {
        icalproperty_kind kind = icalproperty_isa(p);
        if (kind == ICAL_ATTENDEE_PROPERTY) attendees.push_back(p);
        if (kind == ICAL_ORGANIZER_PROPERTY) organizer = p;
        if (kind == ICAL_CATEGORIES_PROPERTY && icalproperty_get_categories(p) != nullptr)
            categories.push_back(Utf8ToUtf16(icalproperty_get_categories(p)));
        if (kind == ICAL_COLOR_PROPERTY && icalproperty_get_color(p) != nullptr)
            color = icalproperty_get_color(p);
        if (kind != ICAL_X_PROPERTY) continue;
        std::string name = icalproperty_get_x_name(p) ? icalproperty_get_x_name(p) : "";
        const char* value = icalproperty_get_x(p);
        Binary bytes;
        if (value == nullptr) continue;
        if (name == "X-PLENARA-LABEL") label = value;
        if (name == "X-PLENARA-MAPI" && FromBase64(value, &bytes)) {
            ULONG type =
                static_cast<ULONG>(std::strtoul(XParameter(p, "X-TYPE").c_str(), nullptr, 16));
            ULONG tag = 0;
            Property decoded;
            if (SUCCEEDED(TagOfCarrierId(XParameter(p, "X-PROP"), type, names, &newNames, &tag)) &&
                SUCCEEDED(Property::Decode(tag, bytes.data(), bytes.size(), &decoded)))
                SetProperty(&props, std::move(decoded));
        } else if (name == "X-PLENARA-RECIPIENTS" && FromBase64(value, &bytes)) {
            haveRecipients = SUCCEEDED(DecodeRows(bytes, &content->recipients));
        } else if (name == "X-PLENARA-ATTACHMENTS" && FromBase64(value, &bytes)) {
            haveAttachments = SUCCEEDED(DecodeRows(bytes, &content->attachments));
        } else if (name == "X-MICROSOFT-CDO-BUSYSTATUS") {
            for (std::int32_t i = 0; i < 5; ++i)
                if (std::string(value) == kBusyNames[i]) SetProperty(&props, {tags[kBusy], i});
        }
    }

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
    if (icalproperty* transp = icalcomponent_get_first_property(event, ICAL_TRANSP_PROPERTY)) {
        // X-MICROSOFT-CDO-BUSYSTATUS, more exact, was read above.
        if (FindProperty(props, tags[kBusy]) == nullptr)
            SetProperty(
                &props,
                {tags[kBusy],
                 std::int32_t{icalproperty_get_transp(transp) == ICAL_TRANSP_TRANSPARENT ? 0 : 2}});
    }
    // The exact label wins; else the colour another client chose, when it is one of ours.
    if (!label.empty()) {
        SetProperty(&props, {tags[kLabel], static_cast<std::int32_t>(std::atoi(label.c_str()))});
    } else if (!color.empty()) {
        for (std::int32_t i = 0; i < 10; ++i)
            if (strcasecmp(color.c_str(), kLabelColors[i]) == 0)
                SetProperty(&props, {tags[kLabel], i + 1});
    }
    icalcomponent* alarm = icalcomponent_get_first_component(event, ICAL_VALARM_COMPONENT);
    icalproperty* trigger =
        alarm ? icalcomponent_get_first_property(alarm, ICAL_TRIGGER_PROPERTY) : nullptr;
    SetProperty(&props, {tags[kReminderSet], trigger != nullptr});
    if (trigger != nullptr) {
        int seconds = icaldurationtype_as_int(icalproperty_get_trigger(trigger).duration);
        SetProperty(&props, {tags[kReminderDelta], static_cast<std::int32_t>(-seconds / 60)});
    }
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

    // What iCalendar cannot say and the server's copy lost comes from the replica's copy.
    if (cached != nullptr) {
        std::set<ULONG> expressible = {PR_SUBJECT_W, PR_BODY_W};
        for (ULONG tag : tags.tag)
            if (tag != 0 && tag != tags[kStateFlags]) expressible.insert(tag);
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
    return S_OK;
}

}  // namespace mapi
