// Appointments as iCalendar objects and back: one table of round trips, what other clients
// read from the text, what is kept when another client drops lines, and text that is no
// event.
#include "ical_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <regex>

#include "com/bstr.h"
#include "ical_file.h"
#include "ical_series.h"
#include "mapi/meeting.h"
#include "mapi/named_props.h"
#include "mapi/recurrence.h"
#include "temp_root.h"
#include "win/guid.h"

namespace mapi {
namespace {

constexpr std::int64_t kMinute = 600'000'000LL;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kNoon = 133'802'064'000'000'000LL;  // 2025-01-01 12:00 UTC, in ticks
constexpr ULONG PR_BODY_W = PROP_TAG(PT_UNICODE, 0x1000);
constexpr ULONG PR_RECIPIENT_FLAGS = PROP_TAG(PT_LONG, 0x5FFD);
constexpr ULONG PR_RECIPIENT_TRACKSTATUS = PROP_TAG(PT_LONG, 0x5FFF);
// Local midnight of a day in January 2025, in ticks: all-day events begin there.
std::int64_t LocalMidnight(int day) {
    std::tm local{};
    local.tm_year = 125;
    local.tm_mday = day;
    local.tm_isdst = -1;
    return (static_cast<std::int64_t>(mktime(&local)) + 11'644'473'600LL) * 10'000'000LL;
}

constexpr GUID kLibraryPropertySet = MakeGuid("A3D8F1C2-7E54-4B19-9C6D-2F08E5B7D431");

class IcalMapTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(
            StoreFile::Create((root_.path() / "ann.store").string(), u"Mailbox - Ann", 3, &store_),
            S_OK);
    }

    ULONG Tag(const GUID& set, LONG id, ULONG type) {
        PropertyName name;
        name.set = set;
        name.id = id;
        ULONG number = 0;
        EXPECT_EQ(store_->IdFromName(name, true, &number), S_OK);
        return PROP_TAG(type, number);
    }
    ULONG Tag(const GUID& set, const char16_t* text, ULONG type) {
        PropertyName name;
        name.set = set;
        name.kind = MNID_STRING;
        name.name = text;
        ULONG number = 0;
        EXPECT_EQ(store_->IdFromName(name, true, &number), S_OK);
        return PROP_TAG(type, number);
    }
    void Set(MessageContent* content, ULONG tag, Property::Value value) {
        for (Property& p : content->props)
            if (p.tag == tag) {
                p.value = std::move(value);
                return;
            }
        content->props.push_back({tag, std::move(value)});
    }

    // An appointment as desk saves one: an hour on Monday, busy, a 15-minute reminder, with
    // the creation and modification times the store keeps.
    MessageContent Appointment() {
        MessageContent c;
        c.props = {
            {PR_MESSAGE_CLASS_W, std::u16string(u"IPM.Appointment")},
            {PR_SUBJECT_W, std::u16string(u"Quarterly planning, room 4; bring notes")},
            {PR_BODY_W, std::u16string(u"Agenda:\n1. Budget\n2. Hiring \u00e4\u00f6\u00fc")},
            {Tag(PSETID_Appointment, PidLidLocation, PT_UNICODE), std::u16string(u"Room 4")},
            {Tag(PSETID_Appointment, PidLidAppointmentStartWhole, PT_SYSTIME), kNoon},
            {Tag(PSETID_Appointment, PidLidAppointmentEndWhole, PT_SYSTIME), kNoon + kHour},
            {Tag(PSETID_Common, PidLidCommonStart, PT_SYSTIME), kNoon},
            {Tag(PSETID_Common, PidLidCommonEnd, PT_SYSTIME), kNoon + kHour},
            {Tag(PSETID_Appointment, PidLidAppointmentDuration, PT_LONG), std::int32_t{60}},
            {Tag(PSETID_Appointment, PidLidAppointmentSubType, PT_BOOLEAN), false},
            {Tag(PSETID_Appointment, PidLidBusyStatus, PT_LONG), std::int32_t{2}},
            {Tag(PSETID_Appointment, PidLidAppointmentColor, PT_LONG), std::int32_t{0}},
            {Tag(PSETID_Appointment, PidLidAppointmentStateFlags, PT_LONG), std::int32_t{0}},
            {Tag(PSETID_Common, PidLidReminderSet, PT_BOOLEAN), true},
            {Tag(PSETID_Common, PidLidReminderDelta, PT_LONG), std::int32_t{15}},
            {Tag(PSETID_Common, 0x8506, PT_BOOLEAN), false},
            {Tag(PSETID_Meeting, PidLidGlobalObjectId, PT_BINARY), NewGlobalObjectId()},
            {PR_CREATION_TIME, kNoon - 48 * kHour},
            {PR_LAST_MODIFICATION_TIME, kNoon - 24 * kHour},
        };
        return c;
    }

    static std::vector<std::vector<Property>> Sorted(std::vector<std::vector<Property>> rows) {
        for (auto& row : rows)
            std::sort(row.begin(), row.end(),
                      [](const Property& a, const Property& b) { return a.tag < b.tag; });
        return rows;
    }
    // The properties a store keeps for the message (not the ones it computes), by tag.
    static std::vector<Property> Kept(const std::vector<Property>& props) {
        std::vector<Property> kept;
        for (const Property& p : props)
            if (!IsMaintainedProperty(p.tag)) kept.push_back(p);
        return Sorted({kept})[0];
    }

    std::string ToIcal(const MessageContent& content) {
        std::string ics;
        EXPECT_EQ(
            AppointmentToIcal(content, store_.get(), "040000008200E00074C5B7101A82E008", &ics),
            S_OK);
        return ics;
    }

    testing_support::TempRoot root_;
    std::shared_ptr<StoreFile> store_;
};

TEST_F(IcalMapTest, RoundTripsKeepEveryProperty) {
    auto recipient = [](const char16_t* name, const char16_t* address, LONG type, LONG flags,
                        LONG track, LONG row) {
        return std::vector<Property>{{PR_ROWID, std::int32_t{row}},
                                     {PR_DISPLAY_NAME_W, std::u16string(name)},
                                     {PR_EMAIL_ADDRESS_W, std::u16string(address)},
                                     {PR_ADDRTYPE_W, std::u16string(u"SMTP")},
                                     {PR_RECIPIENT_TYPE, std::int32_t{type}},
                                     {PR_RECIPIENT_FLAGS, std::int32_t{flags}},
                                     {PR_RECIPIENT_TRACKSTATUS, std::int32_t{track}}};
    };
    const ULONG label = Tag(PSETID_Appointment, PidLidAppointmentColor, PT_LONG);
    const ULONG allDay = Tag(PSETID_Appointment, PidLidAppointmentSubType, PT_BOOLEAN);
    const ULONG start = Tag(PSETID_Appointment, PidLidAppointmentStartWhole, PT_SYSTIME);
    const ULONG end = Tag(PSETID_Appointment, PidLidAppointmentEndWhole, PT_SYSTIME);
    const ULONG state = Tag(PSETID_Appointment, PidLidAppointmentStateFlags, PT_LONG);
    const ULONG busy = Tag(PSETID_Appointment, PidLidBusyStatus, PT_LONG);
    const ULONG reminder = Tag(PSETID_Common, PidLidReminderSet, PT_BOOLEAN);

    struct Case {
        const char* what;
        std::function<void(MessageContent*)> change;
        std::vector<const char*> lines;   // in the text, as other clients read them
        std::vector<const char*> absent;  // not in the text
    };
    const std::vector<Case> cases = {
        {"a plain appointment",
         [](MessageContent*) {},
         {"SUMMARY:Quarterly planning\\, room 4\\; bring notes", "LOCATION:Room 4",
          "DTSTART:20250101T120000Z", "DTEND:20250101T130000Z", "TRANSP:OPAQUE",
          "X-MICROSOFT-CDO-BUSYSTATUS:BUSY", "TRIGGER:-PT15M", "CLASS:PUBLIC",
          "LAST-MODIFIED:20241231T120000Z", "X-PLENARA-MAPI;X-PROP="},
         {"COLOR:", "ORGANIZER", "ATTENDEE"}},
        {"a label",
         [&](MessageContent* c) { Set(c, label, std::int32_t{8}); },
         {"COLOR:plum", "X-PLENARA-LABEL:8"},
         {}},
        {"a label value no colour names",
         [&](MessageContent* c) { Set(c, label, std::int32_t{23}); },
         {"X-PLENARA-LABEL:23"},
         {"COLOR:"}},
        {"free time, no reminder, private, categories",
         [&](MessageContent* c) {
             Set(c, busy, std::int32_t{0});
             Set(c, reminder, false);
             Set(c, Tag(PSETID_Common, 0x8506, PT_BOOLEAN), true);
             Set(c, Tag(PS_PUBLIC_STRINGS, kKeywordsName, PT_MV_UNICODE),
                 std::vector<std::u16string>{u"Team", u"Budget"});
         },
         {"TRANSP:TRANSPARENT", "X-MICROSOFT-CDO-BUSYSTATUS:FREE", "CLASS:PRIVATE",
          "CATEGORIES:Team", "CATEGORIES:Budget"},
         {"BEGIN:VALARM"}},
        {"an all-day event",
         [&](MessageContent* c) {
             Set(c, allDay, true);
             Set(c, start, LocalMidnight(1));
             Set(c, end, LocalMidnight(2));
             Set(c, Tag(PSETID_Common, PidLidCommonStart, PT_SYSTIME), LocalMidnight(1));
             Set(c, Tag(PSETID_Common, PidLidCommonEnd, PT_SYSTIME), LocalMidnight(2));
             Set(c, Tag(PSETID_Appointment, PidLidAppointmentDuration, PT_LONG),
                 std::int32_t{1440});
         },
         {"DTSTART;VALUE=DATE:20250101", "DTEND;VALUE=DATE:20250102"},
         {}},
        {"a meeting with an organizer, attendees and a room",
         [&](MessageContent* c) {
             Set(c, state, std::int32_t{kMeetingFlag});
             c->recipients = {
                 recipient(u"Ann", u"ann@example.com", MAPI_TO, 3, 0, 0),
                 recipient(u"Bob", u"bob@example.com", MAPI_TO, 1, 3, 1),
                 recipient(u"Carol", u"carol@example.com", MAPI_CC, 1, 2, 2),
                 recipient(u"Meeting Room 1", u"room1@example.com", MAPI_BCC, 1, 0, 3)};
         },
         {"ORGANIZER;CN=Ann;SCHEDULE-AGENT=CLIENT:mailto:ann@example.com",
          "ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED;SCHEDULE-AGENT=CLIENT:mailto:bob@example.com",
          "ROLE=OPT-PARTICIPANT;PARTSTAT=TENTATIVE", "CUTYPE=RESOURCE", "X-PLENARA-RECIPIENTS:"},
         {}},
        {"a copy that has recipients but is no meeting",
         [&](MessageContent* c) {
             c->recipients = {recipient(u"Bob", u"bob@example.com", MAPI_TO, 1, 0, 0)};
         },
         {"X-PLENARA-RECIPIENTS:"},
         {"ORGANIZER", "ATTENDEE"}},
        {"the library's receive stamp and an attachment",
         [&](MessageContent* c) {
             Set(c, Tag(kLibraryPropertySet, u"ItemID", PT_UNICODE),
                 std::u16string(u"00000000A3D8F1C27E544B19:7"));
             c->attachments = {{{PR_ATTACH_NUM, std::int32_t{0}},
                                {PR_ATTACH_METHOD, std::int32_t{ATTACH_BY_VALUE}},
                                {PR_ATTACH_LONG_FILENAME_W, std::u16string(u"agenda.txt")},
                                {PR_ATTACH_DATA_BIN, Binary{'1', '.', ' ', 'B', 0, 0xFF}}}};
         },
         {"X-PLENARA-ATTACHMENTS:"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MessageContent before = Appointment();
        c.change(&before);
        std::string ics = ToIcal(before);
        // Lines are folded at 75 octets; unfolded for looking at them.
        std::string unfolded = std::regex_replace(ics, std::regex("\r\n "), "");
        for (const char* line : c.lines)
            EXPECT_NE(unfolded.find(line), std::string::npos) << line << "\n" << unfolded;
        for (const char* line : c.absent)
            EXPECT_EQ(unfolded.find(line), std::string::npos) << line << "\n" << unfolded;

        MessageContent after;
        std::string uid;
        ASSERT_EQ(IcalToAppointment(ics, store_.get(), nullptr, &after, &uid), S_OK);
        EXPECT_EQ(uid, "040000008200E00074C5B7101A82E008");
        EXPECT_EQ(Kept(after.props), Kept(before.props));
        EXPECT_EQ(Sorted(after.recipients), Sorted(before.recipients));
        EXPECT_EQ(after.attachments, before.attachments);
        EXPECT_EQ(FindProperty(after.props, PR_LAST_MODIFICATION_TIME)->value,
                  FindProperty(before.props, PR_LAST_MODIFICATION_TIME)->value);
    }
}

// A reminder delta in minutes whose seconds no int holds (an imported item may carry one)
// goes out as the furthest trigger iCalendar text here can say, on the same side of the
// start, and reads back as that; one within range is exact.
TEST_F(IcalMapTest, AReminderTooFarAheadForATriggerGoesAsTheFurthestOne) {
    const ULONG delta = Tag(PSETID_Common, PidLidReminderDelta, PT_LONG);
    constexpr std::int32_t kFurthest = 35'791'394;  // INT_MAX seconds, in whole minutes
    const struct {
        std::int32_t minutes;
        const char* trigger;
        std::int32_t readBack;
    } cases[] = {
        {kFurthest, "TRIGGER:-P24855DT3H14M", kFurthest},
        {40'000'000, "TRIGGER:-P24855DT3H14M7S", kFurthest},
        {INT32_MAX, "TRIGGER:-P24855DT3H14M7S", kFurthest},
        {-40'000'000, "TRIGGER:P24855DT3H14M7S", -kFurthest},
        {INT32_MIN, "TRIGGER:P24855DT3H14M7S", -kFurthest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.minutes);
        MessageContent before = Appointment();
        Set(&before, delta, c.minutes);
        std::string ics = ToIcal(before);
        EXPECT_NE(ics.find(std::string(c.trigger) + "\r\n"), std::string::npos) << ics;
        MessageContent after;
        std::string uid;
        ASSERT_EQ(IcalToAppointment(ics, store_.get(), nullptr, &after, &uid), S_OK);
        const Property* read = FindProperty(after.props, delta);
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(std::get<std::int32_t>(read->value), c.readBack);
    }
}

TEST_F(IcalMapTest, AnotherClientsEventReadsAsAnAppointment) {
    // As a phone writes it: no X-PLENARA lines, a colour, an alarm, attendees.
    const std::string ics =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Apple Inc.//iOS 17.2//EN\r\n"
        "BEGIN:VEVENT\r\nUID:6E1F0C7A-59A4-4B4B-9D0E-8E1E4C2D7A11\r\n"
        "DTSTAMP:20250101T080000Z\r\nDTSTART:20250101T120000Z\r\nDTEND:20250101T123000Z\r\n"
        "SUMMARY:Dentist\\, again\r\nTRANSP:TRANSPARENT\r\nCOLOR:PLUM\r\n"
        "CATEGORIES:Personal,Health\r\n"
        "ORGANIZER;CN=Ann:mailto:ann@example.com\r\n"
        "ATTENDEE;CN=Bob;ROLE=OPT-PARTICIPANT;PARTSTAT=DECLINED:mailto:bob@example.com\r\n"
        "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:x\r\nTRIGGER:-PT1H\r\nEND:VALARM\r\n"
        "END:VEVENT\r\nEND:VCALENDAR\r\n";
    MessageContent content;
    std::string uid;
    ASSERT_EQ(IcalToAppointment(ics, store_.get(), nullptr, &content, &uid), S_OK);
    EXPECT_EQ(uid, "6E1F0C7A-59A4-4B4B-9D0E-8E1E4C2D7A11");
    // An appointment by its class too: programs that act on appointments only see it as one.
    ASSERT_NE(FindProperty(content.props, PR_MESSAGE_CLASS_W), nullptr);
    auto value = [&](ULONG tag) { return FindProperty(content.props, tag)->value; };
    EXPECT_EQ(value(PR_MESSAGE_CLASS_W), Property::Value(std::u16string(u"IPM.Appointment")));
    EXPECT_EQ(value(PR_SUBJECT_W), Property::Value(std::u16string(u"Dentist, again")));
    EXPECT_EQ(value(Tag(PSETID_Appointment, PidLidBusyStatus, PT_LONG)),
              Property::Value(std::int32_t{0}));
    EXPECT_EQ(value(Tag(PSETID_Appointment, PidLidAppointmentColor, PT_LONG)),
              Property::Value(std::int32_t{8}));
    EXPECT_EQ(value(Tag(PSETID_Common, PidLidReminderDelta, PT_LONG)),
              Property::Value(std::int32_t{60}));
    EXPECT_EQ(value(Tag(PSETID_Appointment, PidLidAppointmentDuration, PT_LONG)),
              Property::Value(std::int32_t{30}));
    EXPECT_EQ(value(Tag(PS_PUBLIC_STRINGS, kKeywordsName, PT_MV_UNICODE)),
              Property::Value(std::vector<std::u16string>{u"Personal", u"Health"}));
    ASSERT_EQ(content.recipients.size(), 2u);
    EXPECT_EQ(FindProperty(content.recipients[0], PR_RECIPIENT_FLAGS)->value,
              Property::Value(std::int32_t{3}));
    EXPECT_EQ(FindProperty(content.recipients[1], PR_RECIPIENT_TYPE)->value,
              Property::Value(std::int32_t{MAPI_CC}));
    EXPECT_EQ(FindProperty(content.recipients[1], PR_RECIPIENT_TRACKSTATUS)->value,
              Property::Value(std::int32_t{4}));
}

TEST_F(IcalMapTest, WhatAnotherClientDroppedIsKeptFromTheReplica) {
    MessageContent cached = Appointment();
    const ULONG stamp = Tag(kLibraryPropertySet, u"ItemID", PT_UNICODE);
    Set(&cached, stamp, std::u16string(u"00000000A3D8F1C27E544B19:7"));
    cached.recipients = {
        {{PR_ROWID, std::int32_t{0}}, {PR_EMAIL_ADDRESS_W, std::u16string(u"bob@example.com")}}};
    std::string ics = ToIcal(cached);
    // The other client keeps the standard lines, changes the summary and drops every X- line.
    std::string edited = std::regex_replace(std::regex_replace(ics, std::regex("\r\n "), ""),
                                            std::regex("X-[^\r]*\r\n"), "");
    edited = std::regex_replace(edited, std::regex("SUMMARY:[^\r]*"), "SUMMARY:Moved");
    ASSERT_EQ(edited.find("X-PLENARA"), std::string::npos);

    MessageContent pulled;
    std::string uid;
    ASSERT_EQ(IcalToAppointment(edited, store_.get(), &cached, &pulled, &uid), S_OK);
    EXPECT_EQ(FindProperty(pulled.props, PR_SUBJECT_W)->value,
              Property::Value(std::u16string(u"Moved")));
    ASSERT_NE(FindProperty(pulled.props, stamp), nullptr);
    EXPECT_EQ(FindProperty(pulled.props, stamp)->value, FindProperty(cached.props, stamp)->value);
    EXPECT_NE(FindProperty(pulled.props, Tag(PSETID_Meeting, PidLidGlobalObjectId, PT_BINARY)),
              nullptr);
    EXPECT_EQ(pulled.recipients, cached.recipients);
    // Without the replica's copy they are gone: the keeping is what brings them back.
    ASSERT_EQ(IcalToAppointment(edited, store_.get(), nullptr, &pulled, &uid), S_OK);
    EXPECT_EQ(FindProperty(pulled.props, stamp), nullptr);
}

// A carrier line whose type is wider than 16 bits would fold into the property's number and
// write a named property's slot past the check on plain numbers: it is left out.
TEST_F(IcalMapTest, ACarrierTypeWiderThanATypeIsLeftOut) {
    MessageContent content = Appointment();
    Set(&content, PROP_TAG(PT_UNICODE, 0x6700), std::u16string(u"kept"));
    std::string ics = std::regex_replace(ToIcal(content), std::regex("\r\n "), "");
    ASSERT_NE(ics.find("X-PROP=0x6700;X-TYPE=001F"), std::string::npos);
    ics = std::regex_replace(ics, std::regex("X-PROP=0x6700;X-TYPE=001F"),
                             "X-PROP=0x0000;X-TYPE=8001001F");
    MessageContent pulled;
    std::string uid;
    ASSERT_EQ(IcalToAppointment(ics, store_.get(), nullptr, &pulled, &uid), S_OK);
    EXPECT_EQ(FindProperty(pulled.props, 0x8001001F), nullptr);
    EXPECT_EQ(FindProperty(pulled.props, PROP_TAG(PT_UNICODE, 0x6700)), nullptr);
}

// The machine's zone for a test's span: local and floating times are read in it.
class LocalZone {
  public:
    explicit LocalZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~LocalZone() {
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    std::optional<std::string> old_;
};

// Ticks of a wall-clock time in the machine's zone.
std::int64_t LocalTicks(int year, int month, int day, int hour, int minute) {
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_isdst = -1;
    return (static_cast<std::int64_t>(mktime(&local)) + 11'644'473'600LL) * 10'000'000LL;
}

// Start and end as other programs write them: in a zone of the file's own VTIMEZONE (how
// Outlook and phones export), in a zone named only by its id, floating, with DURATION instead
// of DTEND, and dates without an end.
TEST_F(IcalMapTest, TimesInZonesFloatingAndByDurationReadAsTheyAreMeant) {
    LocalZone zone("Asia/Tokyo");  // no clock changes, nine hours off UTC
    const std::string windowsZone =
        "BEGIN:VTIMEZONE\r\nTZID:W. Europe Standard Time\r\n"
        "BEGIN:STANDARD\r\nDTSTART:16010101T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
        "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\nEND:STANDARD\r\n"
        "BEGIN:DAYLIGHT\r\nDTSTART:16010101T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
        "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
    // 2025-07-01 07:00 UTC, in ticks.
    constexpr std::int64_t kJulySeven = 133'958'268'000'000'000LL;
    struct Case {
        const char* what;
        std::string zones;
        std::string lines;
        std::int64_t start, end;
        bool allDay;
    };
    const Case cases[] = {
        {"the file's own zone, in summer time", windowsZone,
         "DTSTART;TZID=W. Europe Standard Time:20250701T090000\r\n"
         "DTEND;TZID=W. Europe Standard Time:20250701T100000\r\n",
         kJulySeven, kJulySeven + kHour, false},
        // libical would expand the rule second by second up to the time (hours): such a zone
        // is not used, and the time is read in the zone its id names.
        {"a zone of the file whose rule repeats by the second",
         "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nDTSTART:16010101T000000\r\n"
         "RRULE:FREQ=SECONDLY\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\n"
         "END:VTIMEZONE\r\n",
         "DTSTART;TZID=Europe/Berlin:20250701T090000\r\n"
         "DTEND;TZID=Europe/Berlin:20250701T100000\r\n",
         kJulySeven, kJulySeven + kHour, false},
        {"a zone named only by its id", "",
         "DTSTART;TZID=Europe/Berlin:20250701T090000\r\n"
         "DTEND;TZID=America/New_York:20250701T040000\r\n",
         kJulySeven, kJulySeven + kHour, false},
        {"floating times are this machine's", "",
         "DTSTART:20250701T090000\r\nDTEND:20250701T100000\r\n", LocalTicks(2025, 7, 1, 9, 0),
         LocalTicks(2025, 7, 1, 10, 0), false},
        {"a duration instead of an end", "", "DTSTART:20250701T070000Z\r\nDURATION:PT1H30M\r\n",
         kJulySeven, kJulySeven + 90 * kMinute, false},
        {"a duration of weeks", "", "DTSTART:20250701T070000Z\r\nDURATION:P2W\r\n", kJulySeven,
         kJulySeven + 14 * 24 * kHour, false},
        {"a date with a duration of days", "", "DTSTART;VALUE=DATE:20250701\r\nDURATION:P2D\r\n",
         LocalTicks(2025, 7, 1, 0, 0), LocalTicks(2025, 7, 3, 0, 0), true},
        {"a date without an end is that day", "", "DTSTART;VALUE=DATE:20250701\r\n",
         LocalTicks(2025, 7, 1, 0, 0), LocalTicks(2025, 7, 2, 0, 0), true},
    };
    const ULONG start = Tag(PSETID_Appointment, PidLidAppointmentStartWhole, PT_SYSTIME);
    const ULONG end = Tag(PSETID_Appointment, PidLidAppointmentEndWhole, PT_SYSTIME);
    const ULONG allDay = Tag(PSETID_Appointment, PidLidAppointmentSubType, PT_BOOLEAN);
    const ULONG duration = Tag(PSETID_Appointment, PidLidAppointmentDuration, PT_LONG);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string ics = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//EN\r\n" +
                                c.zones +
                                "BEGIN:VEVENT\r\nUID:7f3c9a2e-4d1b-4c8e-9f0a-1b2c3d4e5f60\r\n" +
                                "DTSTAMP:20250601T080000Z\r\n" + c.lines +
                                "SUMMARY:Review\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
        MessageContent content;
        std::string uid;
        ASSERT_EQ(IcalToAppointment(ics, store_.get(), nullptr, &content, &uid), S_OK);
        EXPECT_EQ(FindProperty(content.props, start)->value, Property::Value(c.start));
        EXPECT_EQ(FindProperty(content.props, end)->value, Property::Value(c.end));
        EXPECT_EQ(FindProperty(content.props, allDay)->value, Property::Value(c.allDay));
        EXPECT_EQ(FindProperty(content.props, duration)->value,
                  Property::Value(static_cast<std::int32_t>((c.end - c.start) / kMinute)));
    }
}

// Carrier lines name properties; a server could send any number of names and fill the
// store's map of names, whose ids are never given back. Names the store knows are taken
// from every item; of new ones (of a set whose names may be added), an item brings a few, and
// the lines of the others are kept and go out again.
TEST_F(IcalMapTest, CarrierLinesAddOnlyAFewNewNamesAnItem) {
    MessageContent content = Appointment();
    const ULONG known = Tag(kLibraryPropertySet, u"ItemID", PT_UNICODE);
    Set(&content, known, std::u16string(u"00000000A3D8F1C27E544B19:7"));
    std::string ics = std::regex_replace(ToIcal(content), std::regex("\r\n "), "");
    std::string flood;
    for (int i = 0; i < 200; ++i)
        flood += "X-PLENARA-MAPI;X-PROP=\"{00020329-0000-0000-C000-000000000046}/s:Flood" +
                 std::to_string(i) + "\"" + ";X-TYPE=0003:AQAAAA==\r\n";
    // Before the known name's line, so that the known one comes after the allowance is spent.
    size_t at = ics.find("X-PLENARA-MAPI");
    ASSERT_NE(at, std::string::npos);
    ics.insert(at, flood);

    MessageContent pulled;
    std::string uid;
    ASSERT_EQ(IcalToAppointment(ics, store_.get(), nullptr, &pulled, &uid), S_OK);
    int added = 0;
    for (int i = 0; i < 200; ++i) {
        PropertyName name;
        name.set = PS_PUBLIC_STRINGS;
        name.kind = MNID_STRING;
        name.name = Utf8ToUtf16("Flood" + std::to_string(i));
        ULONG id = 0;
        if (store_->IdFromName(name, false, &id) == S_OK) ++added;
    }
    EXPECT_GT(added, 0);
    EXPECT_LE(added, 32);
    const std::string out = std::regex_replace(ToIcal(pulled), std::regex("\r\n "), "");
    for (int i = 0; i < 200; ++i)
        EXPECT_NE(out.find("s:Flood" + std::to_string(i) + "\""), std::string::npos) << i;
    ASSERT_NE(FindProperty(pulled.props, known), nullptr);
    EXPECT_EQ(FindProperty(pulled.props, known)->value,
              Property::Value(std::u16string(u"00000000A3D8F1C27E544B19:7")));
}

// Over many items a server could still fill the map: once half its ids are given out, carrier
// lines add no name, and names the map has are still taken.
TEST_F(IcalMapTest, CarrierLinesAddNoNamesToAHalfFullMap) {
    MessageContent content = Appointment();
    const ULONG stamp = Tag(kLibraryPropertySet, u"ItemID", PT_UNICODE);
    Set(&content, stamp, std::u16string(u"00000000A3D8F1C27E544B19:7"));
    Set(&content, Tag(kLibraryPropertySet, u"Origin", PT_UNICODE), std::u16string(u"Bob"));
    const std::string ics = ToIcal(content);

    MemoryNameMap names;
    PropertyName stampName;
    stampName.set = kLibraryPropertySet;
    stampName.kind = MNID_STRING;
    stampName.name = u"ItemID";
    ASSERT_EQ(names.Append(stampName), S_OK);
    for (int i = 1; i <= 0x4000; ++i) {  // ids up to 0xC000 given out
        PropertyName filler;
        filler.set = PS_PUBLIC_STRINGS;
        filler.kind = MNID_STRING;
        filler.name = Utf8ToUtf16("Filler" + std::to_string(i));
        ASSERT_EQ(names.Append(filler), S_OK);
    }
    const size_t before = names.names().size();
    MessageContent pulled;
    std::string uid;
    ASSERT_EQ(IcalToAppointment(ics, &names, nullptr, &pulled, &uid), S_OK);
    // The mapping's own fields are named; of the carrier's names only the known one is used.
    size_t added = names.names().size() - before;
    PropertyName origin = stampName;
    origin.name = u"Origin";
    ULONG id = 0;
    EXPECT_EQ(names.IdFromName(origin, false, &id), MAPI_E_NOT_FOUND);
    EXPECT_LE(added, 30u);
    ASSERT_EQ(names.IdFromName(stampName, false, &id), S_OK);
    EXPECT_EQ(FindProperty(pulled.props, PROP_TAG(PT_UNICODE, id))->value,
              Property::Value(std::u16string(u"00000000A3D8F1C27E544B19:7")));
    // The name the map could not add is not lost: its line goes out again.
    std::string out;
    ASSERT_EQ(AppointmentToIcal(pulled, &names, uid, &out), S_OK);
    const std::string originLine = R"(X-PROP="{A3D8F1C2-7E54-4B19-9C6D-2F08E5B7D431}/s:Origin")";
    EXPECT_NE(std::regex_replace(out, std::regex("\r\n "), "").find(originLine), std::string::npos)
        << out;
}

// Names of sets no item of ours uses are never added, however many items bring them; their
// lines stay with each item, go out again as they came, and do not pile up over round trips.
TEST_F(IcalMapTest, CarrierLinesOfOtherSetsAddNoNames) {
    const std::string ics = std::regex_replace(ToIcal(Appointment()), std::regex("\r\n "), "");
    const size_t at = ics.find("X-PLENARA-MAPI");
    ASSERT_NE(at, std::string::npos);
    MemoryNameMap names;
    MessageContent pulled;
    std::string uid;
    ASSERT_EQ(IcalToAppointment(ics, &names, nullptr, &pulled, &uid), S_OK);
    const size_t before = names.names().size();
    for (int item = 0; item < 100; ++item) {
        std::string hostile = ics;
        std::string lines;
        for (int i = 0; i < 40; ++i) {
            char set[40];
            std::snprintf(set, sizeof set, "{%08X-1C3E-4D5A-8E7F-90A1B2C3D4E5}", item * 40 + i);
            lines += std::string("X-PLENARA-MAPI;X-PROP=\"") + set +
                     "/s:Flood\";X-TYPE=0003:" + "AQAAAA==\r\n";
        }
        hostile.insert(at, lines);
        SCOPED_TRACE(item);
        ASSERT_EQ(IcalToAppointment(hostile, &names, nullptr, &pulled, &uid), S_OK);
        if (item == 99) {
            std::string out;
            for (int round = 0; round < 2; ++round) {
                ASSERT_EQ(AppointmentToIcal(pulled, &names, uid, &out), S_OK);
                const MessageContent cached = pulled;
                ASSERT_EQ(IcalToAppointment(out, &names, &cached, &pulled, &uid), S_OK);
            }
            out = std::regex_replace(out, std::regex("\r\n "), "");
            EXPECT_NE(out.find(lines.substr(0, lines.find('\r'))), std::string::npos) << out;
            size_t count = 0;
            for (size_t p = 0; (p = out.find("/s:Flood\"", p)) != std::string::npos; ++p)
                ++count;
            EXPECT_EQ(count, 40u);
        }
    }
    EXPECT_EQ(names.names().size(), before);
}

// A series as desk saves one: the value from a choice, the first instance's times, and what
// Outlook derives (recurring flag, type, text, first and last date).
void MakeSeries(MessageContent* c, const recur::AppointmentRecurrence& r,
                const std::function<ULONG(LONG, ULONG)>& tag, ULONG commonStart, ULONG commonEnd) {
    using ical_series::TicksOfLocalMinutes;
    const std::int64_t first = std::int64_t{r.pattern.startDate} + r.startTimeOffset;
    const std::int64_t last = std::int64_t{r.pattern.startDate} + r.endTimeOffset;
    auto set = [&](ULONG t, Property::Value v) {
        std::erase_if(c->props, [&](const Property& p) { return p.tag == t; });
        c->props.push_back({t, std::move(v)});
    };
    set(tag(PidLidAppointmentStartWhole, PT_SYSTIME), TicksOfLocalMinutes(first));
    set(tag(PidLidAppointmentEndWhole, PT_SYSTIME), TicksOfLocalMinutes(last));
    set(commonStart, TicksOfLocalMinutes(first));
    set(commonEnd, TicksOfLocalMinutes(last));
    set(tag(PidLidAppointmentDuration, PT_LONG), static_cast<std::int32_t>(last - first));
    set(tag(PidLidAppointmentRecur, PT_BINARY), recur::Write(r));
    set(tag(PidLidRecurring, PT_BOOLEAN), true);
    set(tag(PidLidRecurrenceType, PT_LONG), recur::RecurrenceType(r.pattern));
    set(tag(PidLidRecurrencePattern, PT_UNICODE), recur::Describe(r));
    set(tag(PidLidClipStart, PT_SYSTIME), TicksOfLocalMinutes(r.pattern.startDate));
    set(tag(PidLidClipEnd, PT_SYSTIME), TicksOfLocalMinutes(r.pattern.endDate));
}

// An occurrence deleted and one moved by an hour with a subject and a location of its own, as
// desk writes them into the value.
void DeleteAndMove(recur::AppointmentRecurrence* r, const std::u16string& subject,
                   const std::u16string& location) {
    std::vector<std::int64_t> dates;
    ASSERT_TRUE(recur::InstanceDates(r->pattern, std::int64_t{recur::kNoEndDate} + 1, 4, &dates));
    ASSERT_EQ(dates.size(), 4u);
    r->pattern.deletedDates = {static_cast<std::uint32_t>(dates[1]),
                               static_cast<std::uint32_t>(dates[3])};
    recur::Exception e;
    e.originalStart = static_cast<std::uint32_t>(dates[3] + r->startTimeOffset);
    e.start = e.originalStart + 60;
    e.end = static_cast<std::uint32_t>(dates[3] + r->endTimeOffset + 60);
    e.overrideFlags = recur::override_flag::kSubject | recur::override_flag::kLocation;
    e.subject = subject;
    e.subject8 = "Moved review";
    e.location = location;
    e.location8 = "Room 7";
    r->exceptions = {e};
    r->pattern.modifiedDates = {static_cast<std::uint32_t>(dates[3])};
}

// The moved occurrence of DeleteAndMove free, with label 3 and its reminder 30 minutes ahead
// (the series of Appointment() is busy, without label, reminded 15 minutes ahead).
void MarkMoved(recur::AppointmentRecurrence* r) {
    namespace flag = recur::override_flag;
    recur::Exception& e = r->exceptions.at(0);
    e.overrideFlags |= flag::kBusyStatus | flag::kAppointmentColor | flag::kReminderDelta;
    e.busyStatus = 0;
    e.appointmentColor = 3;
    e.reminderDelta = 30;
}

// Our series go out as RRULE, EXDATE and override VEVENTs in this machine's zone, so other
// clients see the same occurrences; read back without our X- lines (as another client leaves
// them), the same series comes back; read back with them, the exact value.
TEST_F(IcalMapTest, SeriesGoOutAsRulesThatOtherClientsReadAndComeBack) {
    LocalZone zone("Europe/Berlin");
    auto tag = [&](LONG id, ULONG type) { return Tag(PSETID_Appointment, id, type); };
    using recur::EndType;
    using recur::Frequency;
    namespace day = recur::day;
    const std::int64_t start = recur::MinutesOf({2025, 1, 6}) + 9 * 60;  // Monday 09:00
    struct Case {
        const char* what;
        recur::Choice choice;
        std::vector<const char*> lines;
        bool changed = false;
        bool marked = false;  // the moved occurrence has its own busy status, label, reminder
    };
    auto choice = [](Frequency f, std::uint32_t interval, std::uint32_t mask, std::uint32_t nth,
                     std::uint32_t dayOfMonth, std::uint32_t month, EndType end,
                     std::uint32_t count, std::int64_t endDate) {
        recur::Choice c;
        c.frequency = f;
        c.interval = interval;
        c.dayMask = mask;
        c.nth = nth;
        c.dayOfMonth = dayOfMonth;
        c.month = month;
        c.end = end;
        c.count = count;
        c.endDate = endDate;
        return c;
    };
    const std::uint32_t weekdays =
        day::kMonday | day::kTuesday | day::kWednesday | day::kThursday | day::kFriday;
    const std::vector<Case> cases = {
        {"every other day, ten times",
         choice(Frequency::kDaily, 2, 0, 0, 0, 0, EndType::kEndAfterCount, 10, 0),
         {"RRULE:FREQ=DAILY;COUNT=10;INTERVAL=2", "DTSTART;TZID=Europe/Berlin:20250106T090000",
          "BEGIN:VTIMEZONE", "TZID:Europe/Berlin"}},
        {"every weekday, no end",
         choice(Frequency::kDaily, 1, weekdays, 0, 0, 0, EndType::kNeverEnd, 10, 0),
         {"RRULE:FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR"}},
        {"every other week on Monday and Thursday, until a date (in UTC)",
         choice(Frequency::kWeekly, 2, day::kMonday | day::kThursday, 0, 0, 0, EndType::kEndByDate,
                0, recur::MinutesOf({2025, 3, 31})),
         {"RRULE:FREQ=WEEKLY;UNTIL=20250331T070000Z;INTERVAL=2;BYDAY=MO,TH"}},
        {"monthly on the 31st: the month's last day",
         choice(Frequency::kMonthly, 1, 0, 0, 31, 0, EndType::kNeverEnd, 10, 0),
         {"RRULE:FREQ=MONTHLY;BYMONTHDAY=-1"}},
        {"monthly on the 30th: February's last day too",
         choice(Frequency::kMonthly, 1, 0, 0, 30, 0, EndType::kEndAfterCount, 12, 0),
         {"RRULE:FREQ=MONTHLY;COUNT=12;BYMONTHDAY=28,29,30;BYSETPOS=-1"}},
        {"every third month on the second Tuesday",
         choice(Frequency::kMonthly, 3, day::kTuesday, 2, 0, 0, EndType::kNeverEnd, 10, 0),
         {"RRULE:FREQ=MONTHLY;INTERVAL=3;BYDAY=2TU"}},
        {"monthly on the last weekday",
         choice(Frequency::kMonthly, 1, weekdays, 5, 0, 0, EndType::kNeverEnd, 10, 0),
         {"RRULE:FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1"}},
        {"yearly on 15 March",
         choice(Frequency::kYearly, 1, 0, 0, 15, 3, EndType::kEndAfterCount, 5, 0),
         {"RRULE:FREQ=YEARLY;COUNT=5;BYMONTHDAY=15;BYMONTH=3"}},
        {"yearly on the fourth Thursday of November",
         choice(Frequency::kYearly, 1, day::kThursday, 4, 0, 11, EndType::kNeverEnd, 10, 0),
         {"RRULE:FREQ=YEARLY;BYDAY=4TH;BYMONTH=11"}},
        {"weekly with a deleted and a moved occurrence",
         choice(Frequency::kWeekly, 1, day::kMonday, 0, 0, 0, EndType::kNeverEnd, 10, 0),
         {"EXDATE;TZID=Europe/Berlin:20250113T090000",
          "RECURRENCE-ID;TZID=Europe/Berlin:20250127T090000",
          "DTSTART;TZID=Europe/Berlin:20250127T100000", "SUMMARY:Moved review", "LOCATION:Room 7"},
         true},
        {"weekly with a moved occurrence free, labelled and reminded of its own",
         choice(Frequency::kWeekly, 1, day::kMonday, 0, 0, 0, EndType::kNeverEnd, 10, 0),
         {"LOCATION:Room 7\r\nTRANSP:TRANSPARENT\r\nX-MICROSOFT-CDO-BUSYSTATUS:FREE\r\n"
          "COLOR:darkseagreen\r\nX-PLENARA-LABEL:3\r\nBEGIN:VALARM",
          "TRIGGER:-PT30M"},
         true,
         true},
    };
    ical_series::SeriesText shown;  // what the occurrences of Appointment() show
    shown.subject = u"Quarterly planning, room 4; bring notes";
    shown.location = u"Room 4";
    shown.marks = {2, 0, true, 15};
    const ULONG recurTag = tag(PidLidAppointmentRecur, PT_BINARY);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        recur::AppointmentRecurrence series;
        ASSERT_TRUE(recur::MakeRecurrence(c.choice, start, 60, &series));
        if (c.changed) DeleteAndMove(&series, u"Moved review", u"Room 7");
        if (c.marked) MarkMoved(&series);
        MessageContent before = Appointment();
        MakeSeries(&before, series, tag, Tag(PSETID_Common, PidLidCommonStart, PT_SYSTIME),
                   Tag(PSETID_Common, PidLidCommonEnd, PT_SYSTIME));
        const std::string ics = std::regex_replace(ToIcal(before), std::regex("\r\n "), "");
        for (const char* line : c.lines)
            EXPECT_NE(ics.find(line), std::string::npos) << line << "\n" << ics;
        if (!c.changed) {
            EXPECT_EQ(ics.find("RECURRENCE-ID"), std::string::npos);
        }

        // With our lines: the exact value and everything derived from it.
        MessageContent after;
        std::string uid;
        ASSERT_EQ(IcalToAppointment(ics, store_.get(), nullptr, &after, &uid), S_OK);
        EXPECT_EQ(Kept(after.props), Kept(before.props));

        // Without them: the series the rule says, and the values derived from it.
        const std::string plain = std::regex_replace(ics, std::regex("X-[^\r]*\r\n"), "");
        ASSERT_EQ(IcalToAppointment(plain, store_.get(), nullptr, &after, &uid), S_OK);
        const Property* value = FindProperty(after.props, recurTag);
        ASSERT_NE(value, nullptr);
        recur::AppointmentRecurrence read;
        ASSERT_TRUE(recur::Parse(std::get<Binary>(value->value), &read));
        EXPECT_TRUE(ical_series::SameForIcal(read, series, shown)) << recur::Describe(read).size();
        if (c.marked) {
            ASSERT_EQ(read.exceptions.size(), 1u);
            EXPECT_EQ(read.exceptions[0].busyStatus, 0u);
            EXPECT_EQ(read.exceptions[0].appointmentColor, 3u);
            EXPECT_EQ(read.exceptions[0].reminderDelta, 30u);
        }
        for (LONG id : {PidLidRecurring, PidLidRecurrenceType, PidLidRecurrencePattern,
                        PidLidClipStart, PidLidClipEnd}) {
            const ULONG t = tag(id, id == PidLidRecurring           ? PT_BOOLEAN
                                    : id == PidLidRecurrenceType    ? PT_LONG
                                    : id == PidLidRecurrencePattern ? PT_UNICODE
                                                                    : PT_SYSTIME);
            ASSERT_NE(FindProperty(after.props, t), nullptr) << id;
            EXPECT_EQ(FindProperty(after.props, t)->value, FindProperty(before.props, t)->value)
                << id;
        }
    }
}

// A weekly series made far away (its rule's BYDAY is in the zone of its DTSTART) and read on a
// machine where its first instance falls on another day: every occurrence comes at the same
// instant as where it was made, with the days of the week moved as the local date moves. Read
// without our X- lines (as another client leaves them) and with them.
TEST_F(IcalMapTest, AWeeklySeriesMadeInAFarZoneKeepsItsInstants) {
    auto tag = [&](LONG id, ULONG type) { return Tag(PSETID_Appointment, id, type); };
    namespace day = recur::day;
    struct Case {
        const char* made;
        const char* read;
        int hour, minute;        // the first instance, on Monday 2026-12-07 where it is made
        std::uint32_t days;      // where it is made
        std::uint32_t readDays;  // where it is read
    } cases[] = {
        {"Pacific/Auckland", "America/Los_Angeles", 9, 0, day::kMonday | day::kWednesday,
         day::kSunday | day::kTuesday},
        {"Pacific/Auckland", "America/Los_Angeles", 23, 30, day::kMonday | day::kWednesday,
         day::kMonday | day::kWednesday},
        {"America/Los_Angeles", "Pacific/Auckland", 23, 30, day::kMonday | day::kSaturday,
         day::kTuesday | day::kSunday},
        {"Asia/Tokyo", "Europe/Berlin", 7, 0, day::kMonday | day::kFriday,
         day::kSunday | day::kThursday},
        {"Pacific/Kiritimati", "Pacific/Pago_Pago", 0, 30, day::kMonday | day::kTuesday,
         day::kSaturday | day::kSunday},
        // A zone libical does not know by name: the times go out in a zone of the first
        // instance's offset.
        {"<+13>-13", "<+13>-13", 9, 0, day::kMonday | day::kWednesday,
         day::kMonday | day::kWednesday},
        {"<+13>-13", "America/Los_Angeles", 9, 0, day::kMonday | day::kWednesday,
         day::kSunday | day::kTuesday},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.made) + " to " + c.read + " at " + std::to_string(c.hour));
        std::vector<std::int64_t> instants;
        std::string ics;
        {
            LocalZone zone(c.made);
            recur::Choice weekly;
            weekly.frequency = recur::Frequency::kWeekly;
            weekly.dayMask = c.days;
            weekly.end = recur::EndType::kEndAfterCount;
            weekly.count = 6;
            recur::AppointmentRecurrence series;
            ASSERT_TRUE(recur::MakeRecurrence(
                weekly, recur::MinutesOf({2026, 12, 7}) + c.hour * 60 + c.minute, 60, &series));
            std::vector<recur::Occurrence> found;
            ASSERT_TRUE(recur::Expand(series, 0, std::int64_t{1} << 40, &found));
            for (const recur::Occurrence& o : found)
                instants.push_back(ical_series::TicksOfLocalMinutes(o.start));
            ASSERT_EQ(instants.size(), 6u);
            MessageContent made = Appointment();
            MakeSeries(&made, series, tag, Tag(PSETID_Common, PidLidCommonStart, PT_SYSTIME),
                       Tag(PSETID_Common, PidLidCommonEnd, PT_SYSTIME));
            ics = std::regex_replace(ToIcal(made), std::regex("\r\n "), "");
        }
        LocalZone zone(c.read);
        const std::string plain = std::regex_replace(ics, std::regex("X-[^\r]*\r\n"), "");
        for (const std::string& text : {plain, ics}) {
            MessageContent read;
            std::string uid;
            ASSERT_EQ(IcalToAppointment(text, store_.get(), nullptr, &read, &uid), S_OK);
            const Property* value =
                FindProperty(read.props, tag(PidLidAppointmentRecur, PT_BINARY));
            ASSERT_NE(value, nullptr) << text;
            recur::AppointmentRecurrence series;
            ASSERT_TRUE(recur::Parse(std::get<Binary>(value->value), &series));
            EXPECT_EQ(series.pattern.dayMask, c.readDays);
            std::vector<recur::Occurrence> found;
            ASSERT_TRUE(recur::Expand(series, 0, std::int64_t{1} << 40, &found));
            std::vector<std::int64_t> seen;
            for (const recur::Occurrence& o : found)
                seen.push_back(ical_series::TicksOfLocalMinutes(o.start));
            EXPECT_EQ(seen, instants);
        }
    }
}

// A monthly or yearly series made where the zone has no name (its first instance falls on
// another date in UTC) goes out as rule lines, its times in a zone of the first instance's
// offset: every reader, whatever its zone, takes the event as a series (the value, or the lines
// kept where its dates differ), and writes it back as one, so the machine that made it still
// has it.
TEST_F(IcalMapTest, AMonthlySeriesMadeWhereTheZoneHasNoNameIsASeriesForEveryReader) {
    auto tag = [&](LONG id, ULONG type) { return Tag(PSETID_Appointment, id, type); };
    const ULONG recurTag = tag(PidLidAppointmentRecur, PT_BINARY);
    recur::Choice monthly;
    monthly.frequency = recur::Frequency::kMonthly;
    monthly.dayOfMonth = 7;
    recur::Choice yearly;
    yearly.frequency = recur::Frequency::kYearly;
    yearly.dayOfMonth = 7;
    yearly.month = 12;
    for (const recur::Choice& choice : {monthly, yearly}) {
        SCOPED_TRACE(choice.frequency == recur::Frequency::kYearly ? "yearly" : "monthly");
        std::string ics;
        {
            LocalZone zone("<+13>-13");
            recur::AppointmentRecurrence series;
            ASSERT_TRUE(recur::MakeRecurrence(choice, recur::MinutesOf({2026, 12, 7}) + 9 * 60, 60,
                                              &series));
            MessageContent ours = Appointment();
            MakeSeries(&ours, series, tag, Tag(PSETID_Common, PidLidCommonStart, PT_SYSTIME),
                       Tag(PSETID_Common, PidLidCommonEnd, PT_SYSTIME));
            ics = std::regex_replace(ToIcal(ours), std::regex("\r\n "), "");
        }
        EXPECT_NE(ics.find("RRULE:"), std::string::npos) << ics;
        // In the offset of the first instance, so that BYMONTHDAY is the day meant.
        EXPECT_NE(ics.find("DTSTART;TZID=UTC+1300:20261207T090000"), std::string::npos) << ics;
        EXPECT_NE(ics.find("TZOFFSETTO:+1300"), std::string::npos) << ics;
        for (const char* reader : {"<+13>-13", "Europe/Berlin", "UTC"}) {
            SCOPED_TRACE(reader);
            LocalZone zone(reader);
            MessageContent after;
            std::string uid;
            ASSERT_EQ(IcalToAppointment(ics, store_.get(), nullptr, &after, &uid), S_OK);
            const std::string back = ToIcal(after);  // written back where it was read
            EXPECT_NE(std::regex_replace(back, std::regex("\r\n "), "").find("RRULE:"),
                      std::string::npos)
                << back;
            LocalZone home("<+13>-13");
            MessageContent again;
            ASSERT_EQ(IcalToAppointment(back, store_.get(), nullptr, &again, &uid), S_OK);
            EXPECT_NE(FindProperty(again.props, recurTag), nullptr);
        }
    }
}

// Another client deletes an occurrence and keeps our X- lines (with the value as it was): the
// lines it changed win over the value they carry.
TEST_F(IcalMapTest, AnotherClientsChangeToOurSeriesWinsOverTheCarriedValue) {
    LocalZone zone("Europe/Berlin");
    auto tag = [&](LONG id, ULONG type) { return Tag(PSETID_Appointment, id, type); };
    recur::Choice weekly;
    weekly.frequency = recur::Frequency::kWeekly;
    weekly.dayMask = recur::day::kMonday;
    weekly.end = recur::EndType::kEndAfterCount;
    weekly.count = 6;
    recur::AppointmentRecurrence series;
    ASSERT_TRUE(
        recur::MakeRecurrence(weekly, recur::MinutesOf({2025, 1, 6}) + 9 * 60, 60, &series));
    MessageContent before = Appointment();
    MakeSeries(&before, series, tag, Tag(PSETID_Common, PidLidCommonStart, PT_SYSTIME),
               Tag(PSETID_Common, PidLidCommonEnd, PT_SYSTIME));
    std::string ics = std::regex_replace(ToIcal(before), std::regex("\r\n "), "");
    const size_t rule = ics.find("RRULE:FREQ=WEEKLY");
    ASSERT_NE(rule, std::string::npos);
    ics.insert(rule, "EXDATE;TZID=Europe/Berlin:20250120T090000\r\n");

    MessageContent after;
    std::string uid;
    ASSERT_EQ(IcalToAppointment(ics, store_.get(), nullptr, &after, &uid), S_OK);
    recur::AppointmentRecurrence read;
    ASSERT_TRUE(recur::Parse(
        std::get<Binary>(FindProperty(after.props, tag(PidLidAppointmentRecur, PT_BINARY))->value),
        &read));
    EXPECT_EQ(
        read.pattern.deletedDates,
        std::vector<std::uint32_t>{static_cast<std::uint32_t>(recur::MinutesOf({2025, 1, 20}))});
    series.pattern.deletedDates = read.pattern.deletedDates;
    ical_series::SeriesText shown;
    shown.marks = {2, 0, true, 15};
    EXPECT_TRUE(ical_series::SameForIcal(read, series, shown));
}

// A series as a phone writes it, in a zone of its own file: the rule, an EXDATE and a changed
// occurrence become the value desk shows.
TEST_F(IcalMapTest, AnotherClientsSeriesReadsAsTheValue) {
    LocalZone zone("America/New_York");
    const std::string ics =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Apple Inc.//iOS 17.2//EN\r\n"
        "BEGIN:VTIMEZONE\r\nTZID:America/New_York\r\n"
        "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:-0500\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\r\n"
        "DTSTART:20070311T020000\r\nTZNAME:EDT\r\nTZOFFSETTO:-0400\r\nEND:DAYLIGHT\r\n"
        "BEGIN:STANDARD\r\nTZOFFSETFROM:-0400\r\nRRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\r\n"
        "DTSTART:20071104T020000\r\nTZNAME:EST\r\nTZOFFSETTO:-0500\r\nEND:STANDARD\r\n"
        "END:VTIMEZONE\r\n"
        "BEGIN:VEVENT\r\nUID:3B1E2F4A-8C7D-4E6F-9A0B-1C2D3E4F5A6B\r\nDTSTAMP:20250101T080000Z\r\n"
        "DTSTART;TZID=America/New_York:20250304T083000\r\n"
        "DTEND;TZID=America/New_York:20250304T090000\r\n"
        "RRULE:FREQ=WEEKLY;UNTIL=20250415T123000Z;BYDAY=TU\r\n"
        "EXDATE;TZID=America/New_York:20250318T083000\r\n"
        "SUMMARY:Stand-up\r\nLOCATION:Room 2\r\nEND:VEVENT\r\n"
        "BEGIN:VEVENT\r\nUID:3B1E2F4A-8C7D-4E6F-9A0B-1C2D3E4F5A6B\r\nDTSTAMP:20250101T080000Z\r\n"
        "RECURRENCE-ID;TZID=America/New_York:20250325T083000\r\n"
        "DTSTART;TZID=America/New_York:20250326T100000\r\n"
        "DTEND;TZID=America/New_York:20250326T103000\r\n"
        "SUMMARY:Stand-up (moved)\r\nLOCATION:Room 2\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    MessageContent content;
    std::string uid;
    ASSERT_EQ(IcalToAppointment(ics, store_.get(), nullptr, &content, &uid), S_OK);
    EXPECT_EQ(FindProperty(content.props, PR_SUBJECT_W)->value,
              Property::Value(std::u16string(u"Stand-up")));
    const Property* value =
        FindProperty(content.props, Tag(PSETID_Appointment, PidLidAppointmentRecur, PT_BINARY));
    ASSERT_NE(value, nullptr);
    recur::AppointmentRecurrence r;
    ASSERT_TRUE(recur::Parse(std::get<Binary>(value->value), &r));
    const auto date = [](unsigned month, unsigned d) {
        return static_cast<std::uint32_t>(recur::MinutesOf({2025, month, d}));
    };
    EXPECT_EQ(r.pattern.type, recur::PatternType::kWeek);
    EXPECT_EQ(r.pattern.dayMask, recur::day::kTuesday);
    EXPECT_EQ(r.pattern.startDate, date(3, 4));
    EXPECT_EQ(r.pattern.endDate, date(4, 15));
    EXPECT_EQ(r.pattern.occurrenceCount, 7u);
    EXPECT_EQ(r.startTimeOffset, 8u * 60 + 30);
    EXPECT_EQ(r.endTimeOffset, 9u * 60);
    EXPECT_EQ(r.pattern.deletedDates, (std::vector<std::uint32_t>{date(3, 18), date(3, 25)}));
    EXPECT_EQ(r.pattern.modifiedDates, (std::vector<std::uint32_t>{date(3, 26)}));
    ASSERT_EQ(r.exceptions.size(), 1u);
    EXPECT_EQ(r.exceptions[0].originalStart, date(3, 25) + 8 * 60 + 30);
    EXPECT_EQ(r.exceptions[0].start, date(3, 26) + 10 * 60);
    EXPECT_EQ(r.exceptions[0].subject, u"Stand-up (moved)");
    EXPECT_EQ(r.exceptions[0].overrideFlags, recur::override_flag::kSubject);
    EXPECT_EQ(
        FindProperty(content.props, Tag(PSETID_Appointment, PidLidRecurring, PT_BOOLEAN))->value,
        Property::Value(true));
}

// Rules the value cannot hold (by the hour, a day that skips short months, an RDATE) are kept
// as they came and go out again, with their changed occurrences.
TEST_F(IcalMapTest, RulesTheValueCannotHoldAreKeptWhole) {
    const char* rules[] = {
        "RRULE:FREQ=HOURLY;COUNT=6;INTERVAL=4\r\n",
        "RRULE:FREQ=MONTHLY;BYMONTHDAY=30\r\n",
        "RRULE:FREQ=WEEKLY;BYDAY=MO\r\nRDATE:20250305T120000Z\r\n",
    };
    for (const char* rule : rules) {
        SCOPED_TRACE(rule);
        const std::string ics =
            std::string(
                "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//EN\r\n"
                "BEGIN:VEVENT\r\nUID:c0ffee00-1234-4cde-8f00-aa55aa55aa55\r\n"
                "DTSTAMP:20250101T080000Z\r\nDTSTART:20250130T120000Z\r\n"
                "DTEND:20250130T130000Z\r\nSUMMARY:Check\r\n") +
            rule +
            "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:c0ffee00-1234-4cde-8f00-aa55aa55aa55\r\n"
            "DTSTAMP:20250101T080000Z\r\nRECURRENCE-ID:20250330T120000Z\r\n"
            "DTSTART:20250330T150000Z\r\nDTEND:20250330T160000Z\r\nSUMMARY:Later\r\n"
            "END:VEVENT\r\nEND:VCALENDAR\r\n";
        MessageContent content;
        std::string uid;
        ASSERT_EQ(IcalToAppointment(ics, store_.get(), nullptr, &content, &uid), S_OK);
        EXPECT_EQ(
            FindProperty(content.props, Tag(PSETID_Appointment, PidLidAppointmentRecur, PT_BINARY)),
            nullptr);
        const std::string out = std::regex_replace(ToIcal(content), std::regex("\r\n "), "");
        std::string firstRule(rule, std::strchr(rule, '\r'));
        EXPECT_NE(out.find(firstRule), std::string::npos) << out;
        EXPECT_NE(out.find("RECURRENCE-ID:20250330T120000Z"), std::string::npos) << out;
        EXPECT_NE(out.find("SUMMARY:Later"), std::string::npos) << out;
        EXPECT_EQ(out.find("x-plenara-ical-series"), std::string::npos) << out;
    }
}

// A series of dates alone (RDATE) is a series too, and so is a second event of the UID: the
// dates, the changed occurrences and the other event are kept whole and go out again.
TEST_F(IcalMapTest, ASeriesOfDatesAloneIsKeptWhole) {
    const std::string head =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//EN\r\n"
        "BEGIN:VEVENT\r\nUID:c0ffee00-1234-4cde-8f00-aa55aa55aa56\r\nDTSTAMP:20250101T080000Z\r\n"
        "DTSTART:20250130T120000Z\r\nDTEND:20250130T130000Z\r\nSUMMARY:Check\r\n";
    const struct {
        const char* rest;
        std::vector<const char*> kept;
    } cases[] = {
        {"RDATE:20250305T120000Z,20250402T120000Z\r\nEND:VEVENT\r\n"
         "BEGIN:VEVENT\r\nUID:c0ffee00-1234-4cde-8f00-aa55aa55aa56\r\n"
         "DTSTAMP:20250101T080000Z\r\nRECURRENCE-ID:20250305T120000Z\r\n"
         "DTSTART:20250305T150000Z\r\nDTEND:20250305T160000Z\r\nSUMMARY:Later\r\nEND:VEVENT\r\n",
         {"RDATE", "RECURRENCE-ID", "SUMMARY:Later"}},
        {"END:VEVENT\r\n"
         "BEGIN:VEVENT\r\nUID:c0ffee00-1234-4cde-8f00-aa55aa55aa56\r\n"
         "DTSTAMP:20250101T080000Z\r\nDTSTART:20250306T150000Z\r\n"
         "DTEND:20250306T160000Z\r\nSUMMARY:Second\r\nEND:VEVENT\r\n",
         {"DTSTART:20250306T150000Z", "SUMMARY:Second"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rest);
        MessageContent content;
        std::string uid;
        ASSERT_EQ(IcalToAppointment(head + c.rest + "END:VCALENDAR\r\n", store_.get(), nullptr,
                                    &content, &uid),
                  S_OK);
        const std::string out = std::regex_replace(ToIcal(content), std::regex("\r\n "), "");
        for (const char* line : c.kept)
            EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
}

// Another client turned a series into a single event: it dropped the rule lines and kept our
// X- lines. The event stays single, whether it was our series or another client's, and
// whether or not the replica still has the series.
TEST_F(IcalMapTest, ASeriesAnotherClientMadeSingleStaysSingle) {
    LocalZone zone("Europe/Berlin");
    auto tag = [&](LONG id, ULONG type) { return Tag(PSETID_Appointment, id, type); };
    const ULONG recurring = tag(PidLidRecurring, PT_BOOLEAN);
    const ULONG recurTag = tag(PidLidAppointmentRecur, PT_BINARY);
    auto singleOf = [](const std::string& ics) {
        std::string out = std::regex_replace(ics, std::regex("\r\n "), "");
        return std::regex_replace(out, std::regex("(RRULE|EXDATE|RDATE)[^\r]*\r\n"), "");
    };
    recur::Choice weekly;
    weekly.frequency = recur::Frequency::kWeekly;
    weekly.interval = 1;
    weekly.dayMask = recur::day::kMonday;
    weekly.end = recur::EndType::kNeverEnd;
    recur::AppointmentRecurrence series;
    ASSERT_TRUE(
        recur::MakeRecurrence(weekly, recur::MinutesOf({2025, 1, 6}) + 9 * 60, 60, &series));
    MessageContent ours = Appointment();
    MakeSeries(&ours, series, tag, Tag(PSETID_Common, PidLidCommonStart, PT_SYSTIME),
               Tag(PSETID_Common, PidLidCommonEnd, PT_SYSTIME));
    MessageContent theirs;
    std::string uid;
    ASSERT_EQ(IcalToAppointment(
                  "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//EN\r\nBEGIN:VEVENT\r\n"
                  "UID:c0ffee00-1234-4cde-8f00-aa55aa55aa55\r\nDTSTAMP:20250101T080000Z\r\n"
                  "DTSTART:20250130T120000Z\r\nDTEND:20250130T130000Z\r\nSUMMARY:Check\r\n"
                  "RRULE:FREQ=HOURLY;COUNT=6;INTERVAL=4\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
                  store_.get(), nullptr, &theirs, &uid),
              S_OK);
    for (const MessageContent* before : {&ours, &theirs})
        for (const MessageContent* cached : {static_cast<const MessageContent*>(nullptr), before}) {
            SCOPED_TRACE(std::string(before == &ours ? "ours" : "theirs") +
                         (cached ? ", cached" : ""));
            const std::string single = singleOf(ToIcal(*before));
            MessageContent after;
            ASSERT_EQ(IcalToAppointment(single, store_.get(), cached, &after, &uid), S_OK);
            const Property* flag = FindProperty(after.props, recurring);
            EXPECT_TRUE(flag == nullptr || flag->value == Property::Value(false));
            EXPECT_EQ(FindProperty(after.props, recurTag), nullptr);
            EXPECT_EQ(std::regex_replace(ToIcal(after), std::regex("\r\n "), "").find("RRULE"),
                      std::string::npos);
        }
}

// An all-day monthly series (a birthday) made where the zone has no name, east of UTC, goes out
// as rule lines; another client that drops them makes it single, and the carried value does
// not bring the series back.
TEST_F(IcalMapTest, AnAllDaySeriesAnotherClientMadeSingleStaysSingleWhereTheZoneHasNoName) {
    auto tag = [&](LONG id, ULONG type) { return Tag(PSETID_Appointment, id, type); };
    LocalZone zone("<+13>-13");
    recur::Choice monthly;
    monthly.frequency = recur::Frequency::kMonthly;
    monthly.dayOfMonth = 7;
    recur::AppointmentRecurrence series;
    ASSERT_TRUE(recur::MakeRecurrence(monthly, recur::MinutesOf({2026, 12, 7}), 1440, &series));
    MessageContent ours = Appointment();
    Set(&ours, tag(PidLidAppointmentSubType, PT_BOOLEAN), true);
    MakeSeries(&ours, series, tag, Tag(PSETID_Common, PidLidCommonStart, PT_SYSTIME),
               Tag(PSETID_Common, PidLidCommonEnd, PT_SYSTIME));
    const std::string ics = std::regex_replace(ToIcal(ours), std::regex("\r\n "), "");
    ASSERT_NE(ics.find("RRULE"), std::string::npos) << ics;
    const std::string single = std::regex_replace(ics, std::regex("RRULE:[^\r]*\r\n"), "");
    MessageContent after;
    std::string uid;
    ASSERT_EQ(IcalToAppointment(single, store_.get(), &ours, &after, &uid), S_OK);
    EXPECT_EQ(FindProperty(after.props, tag(PidLidAppointmentRecur, PT_BINARY)), nullptr);
}

// A series the lines cannot say (a Hijri month) travels in the carrier alone: without rule
// lines it is still the series.
TEST_F(IcalMapTest, ASeriesTheLinesCannotSayStaysAsCarried) {
    LocalZone zone("Europe/Berlin");
    auto tag = [&](LONG id, ULONG type) { return Tag(PSETID_Appointment, id, type); };
    recur::Choice monthly;
    monthly.frequency = recur::Frequency::kMonthly;
    monthly.interval = 1;
    monthly.dayOfMonth = 6;
    monthly.end = recur::EndType::kNeverEnd;
    recur::AppointmentRecurrence series;
    ASSERT_TRUE(
        recur::MakeRecurrence(monthly, recur::MinutesOf({2025, 1, 6}) + 9 * 60, 60, &series));
    series.pattern.type = recur::PatternType::kHjMonth;
    MessageContent ours = Appointment();
    MakeSeries(&ours, series, tag, Tag(PSETID_Common, PidLidCommonStart, PT_SYSTIME),
               Tag(PSETID_Common, PidLidCommonEnd, PT_SYSTIME));
    const std::string ics = ToIcal(ours);
    ASSERT_EQ(std::regex_replace(ics, std::regex("\r\n "), "").find("RRULE"), std::string::npos);
    for (const MessageContent* cached :
         {static_cast<const MessageContent*>(nullptr), static_cast<const MessageContent*>(&ours)}) {
        SCOPED_TRACE(cached ? "cached" : "alone");
        MessageContent after;
        std::string uid;
        ASSERT_EQ(IcalToAppointment(ics, store_.get(), cached, &after, &uid), S_OK);
        ASSERT_NE(FindProperty(after.props, tag(PidLidAppointmentRecur, PT_BINARY)), nullptr);
        EXPECT_EQ(FindProperty(after.props, tag(PidLidAppointmentRecur, PT_BINARY))->value,
                  Property::Value(recur::Write(series)));
        EXPECT_EQ(FindProperty(after.props, tag(PidLidRecurring, PT_BOOLEAN))->value,
                  Property::Value(true));
    }
}

// A file's zones go only into the items whose events name them: a large zone in a file of
// many events is not copied into every item, and a file whose events all name it is refused
// before its items grow far past the file.
TEST_F(IcalMapTest, SplittingAFileDoesNotMultiplyItsZones) {
    std::string zone = "BEGIN:VTIMEZONE\r\nTZID:Big\r\n";
    while (zone.size() < (256u << 10))
        zone += "X-FILLER:" + std::string(70, 'z') + "\r\n";
    zone +=
        "BEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:+0000\r\n"
        "TZOFFSETTO:+0000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "events name the zone" : "events in UTC");
        std::string file = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//EN\r\n" + zone;
        for (int i = 0; i < 2000; ++i)
            file += "BEGIN:VEVENT\r\nUID:e" + std::to_string(i) +
                    "\r\nDTSTAMP:20250101T080000Z\r\n" +
                    (named ? "DTSTART;TZID=Big:20250130T120000" : "DTSTART:20250130T120000Z") +
                    "\r\nEND:VEVENT\r\n";
        file += "END:VCALENDAR\r\n";
        std::vector<std::string> items;
        std::string why;
        const HRESULT hr = SplitCalendar(file, &items, &why);
        size_t total = 0;
        for (const auto& item : items)
            total += item.size();
        EXPECT_LE(total, 8 * file.size())
            << file.size() << " -> " << total << (SUCCEEDED(hr) ? "" : why);
        EXPECT_EQ(hr, named ? MAPI_E_CORRUPT_DATA : S_OK) << why;
        if (!named) {
            EXPECT_EQ(items.size(), 2000u);
        }
    }
}

// The zone an event names goes into its item, with the event's time in it.
TEST_F(IcalMapTest, SplittingAFileGivesEachItemTheZonesItsEventsName) {
    const std::string file =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//EN\r\n"
        "BEGIN:VTIMEZONE\r\nTZID:Tokyo\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
        "TZOFFSETFROM:+0900\r\nTZOFFSETTO:+0900\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
        "BEGIN:VEVENT\r\nUID:c0ffee00-1234-4cde-8f00-aa55aa55aa57\r\nDTSTAMP:20250101T080000Z\r\n"
        "DTSTART;TZID=Tokyo:20250130T210000\r\nDTEND;TZID=Tokyo:20250130T220000\r\n"
        "END:VEVENT\r\n"
        "BEGIN:VEVENT\r\nUID:c0ffee00-1234-4cde-8f00-aa55aa55aa58\r\nDTSTAMP:20250101T080000Z\r\n"
        "DTSTART:20250130T120000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    std::vector<std::string> items;
    std::string why;
    ASSERT_EQ(SplitCalendar(file, &items, &why), S_OK) << why;
    ASSERT_EQ(items.size(), 2u);
    EXPECT_NE(items[0].find("TZID:Tokyo"), std::string::npos) << items[0];
    EXPECT_EQ(items[1].find("VTIMEZONE"), std::string::npos) << items[1];
    MessageContent content;
    std::string uid;
    ASSERT_EQ(IcalToAppointment(items[0], store_.get(), nullptr, &content, &uid), S_OK);
    EXPECT_EQ(FindProperty(content.props,
                           Tag(PSETID_Appointment, PidLidAppointmentStartWhole, PT_SYSTIME))
                  ->value,
              Property::Value(kNoon + 29 * 24 * kHour));
}

// Items that define one TZID differently keep their own definitions in a joined file: each
// event's time reads back as it was.
TEST_F(IcalMapTest, JoiningItemsWithClashingZonesKeepsEachItsOwn) {
    auto item = [](const char* uid, const char* offset) {
        return std::string(
                   "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//EN\r\n"
                   "BEGIN:VTIMEZONE\r\nTZID:Eastern Standard Time\r\nBEGIN:STANDARD\r\n"
                   "DTSTART:19700101T000000\r\nTZOFFSETFROM:") +
               offset + "\r\nTZOFFSETTO:" + offset +
               "\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
               "BEGIN:VEVENT\r\nUID:" +
               uid +
               "\r\nDTSTAMP:20250101T080000Z\r\n"
               "DTSTART;TZID=Eastern Standard Time:20250130T120000\r\n"
               "DTEND;TZID=Eastern Standard Time:20250130T130000\r\nEND:VEVENT\r\n"
               "END:VCALENDAR\r\n";
    };
    const std::vector<std::string> items = {
        item("c0ffee00-1234-4cde-8f00-aa55aa55aa61", "-0500"),
        item("c0ffee00-1234-4cde-8f00-aa55aa55aa62", "+0900"),
        item("c0ffee00-1234-4cde-8f00-aa55aa55aa63", "-0500"),
    };
    const std::int64_t starts[] = {kNoon + 29 * 24 * kHour + 5 * kHour,
                                   kNoon + 29 * 24 * kHour - 9 * kHour,
                                   kNoon + 29 * 24 * kHour + 5 * kHour};
    std::string joined;
    ASSERT_EQ(JoinCalendars(items, &joined), S_OK);
    std::vector<std::string> split;
    std::string why;
    ASSERT_EQ(SplitCalendar(joined, &split, &why), S_OK) << why;
    ASSERT_EQ(split.size(), 3u);
    size_t zones = 0;
    for (size_t at = 0; (at = joined.find("BEGIN:VTIMEZONE", at)) != std::string::npos; ++at)
        ++zones;
    EXPECT_EQ(zones, 2u) << joined;
    const ULONG start = Tag(PSETID_Appointment, PidLidAppointmentStartWhole, PT_SYSTIME);
    for (size_t i = 0; i < split.size(); ++i) {
        SCOPED_TRACE(i);
        MessageContent content;
        std::string uid;
        ASSERT_EQ(IcalToAppointment(split[i], store_.get(), nullptr, &content, &uid), S_OK);
        EXPECT_EQ(FindProperty(content.props, start)->value, Property::Value(starts[i])) << joined;
    }
}

TEST_F(IcalMapTest, TextThatIsNoEventIsRefused) {
    const std::string cases[] = {
        "",
        "not a calendar",
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n",
        "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:x\r\nEND:VTODO\r\nEND:VCALENDAR\r\n",
        "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:no uid\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
        // A year no stored time can name (its ticks overflowed).
        "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:x\r\nDTSTART:20250101T120000Z\r\n"
        "DTEND:1012505T0123000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
        "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:x\r\nDTSTART:15000101T120000Z\r\n"
        "END:VEVENT\r\nEND:VCALENDAR\r\n",
        "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:x\r\nDESCRIPTION:" + std::string(17 << 20, 'a') +
            "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
    };
    for (const std::string& text : cases) {
        MessageContent content;
        std::string uid;
        EXPECT_EQ(IcalToAppointment(text, store_.get(), nullptr, &content, &uid),
                  MAPI_E_CORRUPT_DATA)
            << text.substr(0, 80);
    }
}

}  // namespace
}  // namespace mapi
