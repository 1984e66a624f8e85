// Meetings sent from Ann's mailbox reach Bob's and a meeting room's mailboxes on this machine
// through local delivery, and are processed into their calendars.
#include "mapi/meeting.h"

#include <gtest/gtest.h>

#include "com/bstr.h"
#include "mapi/named_props.h"
#include "mapi/util.h"
#include "message_helpers.h"

namespace {

using namespace mapi;
using namespace mapi_test;

// Exercises SendMeetingMessage from Ann's calendar and checks the outcome by opening each
// mailbox's store file directly, not through the session. SetUp adds two attendee mailboxes, Bob's
// to Ann's default profile and the room's to a second profile, and records an owner name and
// address for all three. NewMeeting and Reschedule build and move an appointment through named
// properties, and Items reads a default folder back into plain Item records. kHour is one hour in
// the 100-nanosecond ticks of PT_SYSTIME, the unit that kMonday and every start time use.
constexpr std::int64_t kHour = 36'000'000'000LL;
constexpr std::int64_t kMonday = 133'800'000'000'000'000LL;  // a day in 2025, in ticks

// An attendee mailbox: its store file name under the test root, its owner's display name and its
// address.
struct Mailbox {
    const char* file;
    const char16_t* name;
    const char16_t* address;
};
// Bob's file name starts with 'b', which SetUp uses to put his store into the default profile; the
// room's store goes into "Rooms".
const Mailbox kAttendees[] = {{"bob.store", u"Bob", u"bob@example.com"},
                              {"room.store", u"Meeting Room 1", u"room1@example.com"}};

// What a mailbox's folder holds, read from its file as another process would.
struct Item {
    std::u16string messageClass;
    std::int64_t start = 0;
    // busy starts at -1 so an item without a busy status is told apart from one whose status is 0.
    LONG state = 0, busy = -1;
    Binary globalId;
};

class MeetingTest : public MapiFixture {
  protected:
    void SetUp() override {
        MapiFixture::SetUp();
        SetOwner(ann_, u"Ann", u"ann@example.com");
        ASSERT_EQ(CreateProfile("Rooms"), S_OK);
        for (const Mailbox& m : kAttendees) {
            std::string path = (root_.path() / m.file).string();
            ASSERT_EQ(CreateStore(path, u"Mailbox - " + std::u16string(m.name), kStoreKindMailbox),
                      S_OK);
            // Mailboxes of another profile on the machine are delivered to as well.
            ASSERT_EQ(
                AddProfileStore(m.file[0] == 'b' ? "Outlook" : "Rooms",
                                {path, com::Utf16ToUtf8(u"Mailbox - " + std::u16string(m.name)),
                                 kStoreKindMailbox}),
                S_OK);
            SetOwner(path, m.name, m.address);
        }
        // Ann's store was added to "Outlook" first, so OpenFirstStore still opens hers after Bob's
        // store joins that profile.
        store_ = OpenFirstStore();
        calendar_ = OpenCalendar();
    }
    // Writes the owner name and address straight into the store file, not through the session.
    static void SetOwner(const std::string& path, const char16_t* name, const char16_t* address) {
        std::shared_ptr<StoreFile> file;
        ASSERT_EQ(StoreFile::Open(path, &file), S_OK);
        ASSERT_EQ(file->SetOwner({name, address}), S_OK);
    }
    // Resolves a named property to its tag on object; on failure the test records an error and the
    // returned tag is 0.
    ULONG Tag(IMAPIProp* object, const GUID& set, LONG id, ULONG type) {
        ULONG tag = 0;
        EXPECT_EQ(NamedTag(object, set, id, type, &tag), S_OK);
        return tag;
    }
    // A meeting of Ann's calendar, saved, with `addresses` as its attendees.
    ComPtr<IMessage> NewMeeting(std::vector<const char16_t*> addresses,
                                LONG status = kMeetingFlag) {
        // Each address serves as both display name and e-mail address and is added as a separate
        // To recipient; the default status marks the item as the organiser's meeting.
        ComPtr<IMessage> m;
        EXPECT_EQ(calendar_->CreateMessage(nullptr, 0, m.Put()), S_OK);
        SetText(m.Get(), PR_MESSAGE_CLASS_W, u"IPM.Appointment");
        SetText(m.Get(), PR_SUBJECT_W, u"Planning");
        Reschedule(m.Get(), kMonday + 9 * kHour, status);
        for (const char16_t* address : addresses) {
            SPropValue values[3] = {};
            values[0].ulPropTag = PR_DISPLAY_NAME_W;
            values[0].Value.lpszW = const_cast<char16_t*>(address);
            values[1].ulPropTag = PR_EMAIL_ADDRESS_W;
            values[1].Value.lpszW = const_cast<char16_t*>(address);
            values[2].ulPropTag = PR_RECIPIENT_TYPE;
            values[2].Value.l = MAPI_TO;
            // One ADRLIST entry holding the three values, added by ModifyRecipients with
            // MODRECIP_ADD.
            ADRLIST list{1, {{0, 3, values}}};
            EXPECT_EQ(m->ModifyRecipients(MODRECIP_ADD, &list), S_OK);
        }
        // Saved and kept open read-write, so Reschedule and later sends can change the same
        // message again.
        EXPECT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        return m;
    }
    // Sets the start, an end one hour later and the state flags; for example, a start of kMonday +
    // 14 * kHour gives an end of kMonday + 15 * kHour.
    void Reschedule(IMessage* m, std::int64_t start, LONG status) {
        ASSERT_EQ(
            SetProperty(
                m, {Tag(m, PSETID_Appointment, PidLidAppointmentStartWhole, PT_SYSTIME), start}),
            S_OK);
        ASSERT_EQ(SetProperty(m, {Tag(m, PSETID_Appointment, PidLidAppointmentEndWhole, PT_SYSTIME),
                                  start + kHour}),
                  S_OK);
        ASSERT_EQ(SetProperty(m, {Tag(m, PSETID_Appointment, PidLidAppointmentStateFlags, PT_LONG),
                                  std::int32_t{status}}),
                  S_OK);
    }
    // The items of a default folder of the store at `path`.
    std::vector<Item> Items(const std::string& path, DefaultFolder which) {
        std::shared_ptr<StoreFile> file;
        EXPECT_EQ(StoreFile::Open(path, &file), S_OK);
        if (!file) return {};
        // Asks with create set to true, so each name gets an identifier even in a store where no
        // item uses it yet; the result code is not checked, and a failed lookup leaves found at 0.
        auto id = [&](const GUID& set, LONG number, ULONG type) {
            ULONG found = 0;
            file->IdFromName({set, MNID_ID, number, {}}, true, &found);
            return PROP_TAG(type, found);
        };
        const ULONG start = id(PSETID_Appointment, PidLidAppointmentStartWhole, PT_SYSTIME);
        const ULONG state = id(PSETID_Appointment, PidLidAppointmentStateFlags, PT_LONG);
        const ULONG busy = id(PSETID_Appointment, PidLidBusyStatus, PT_LONG);
        const ULONG globalId = id(PSETID_Meeting, PidLidGlobalObjectId, PT_BINARY);
        std::vector<std::pair<StoreFile::Key, std::vector<Property>>> rows;
        EXPECT_EQ(file->FolderMessages(file->DefaultFolderKey(which), &rows), S_OK);
        std::vector<Item> items;
        for (const auto& [key, props] : rows) {
            Item item;
            // The message class is read unconditionally; the other fields keep their defaults when
            // a property is absent.
            item.messageClass =
                std::get<std::u16string>(FindProperty(props, PR_MESSAGE_CLASS_W)->value);
            if (const Property* p = FindProperty(props, start))
                item.start = std::get<std::int64_t>(p->value);
            if (const Property* p = FindProperty(props, state))
                item.state = std::get<std::int32_t>(p->value);
            if (const Property* p = FindProperty(props, busy))
                item.busy = std::get<std::int32_t>(p->value);
            if (const Property* p = FindProperty(props, globalId))
                item.globalId = std::get<Binary>(p->value);
            items.push_back(std::move(item));
        }
        return items;
    }
    std::string PathOf(const Mailbox& m) { return (root_.path() / m.file).string(); }

    ComPtr<IMsgStore> store_;
    ComPtr<IMAPIFolder> calendar_;
};

TEST_F(MeetingTest,
       AnInvitationIsPutIntoEachAttendeesCalendarMovedByAnUpdateAndRemovedByACancellation) {
    // ROOM1 in upper case must still reach the room mailbox, whose address is in lower case.
    ComPtr<IMessage> meeting =
        NewMeeting({kAttendees[0].address, u"ROOM1@example.com"});  // addresses by any case
    struct Step {
        const char* what;
        std::int64_t start;
        LONG status;
        const char16_t* inboxClass;  // of the newest item in each attendee's Inbox
        size_t inCalendar;
    };
    // Each send adds one item to every attendee's Inbox, so after step n there are n + 1; the
    // update moves the single calendar item to 14 hours and the cancellation removes it.
    const Step steps[] = {
        {"invitation", kMonday + 9 * kHour, kMeetingFlag, kMeetingRequestClass, 1},
        {"update", kMonday + 14 * kHour, kMeetingFlag, kMeetingRequestClass, 1},
        {"cancellation", kMonday + 14 * kHour, kMeetingFlag | kCanceledFlag, kMeetingCanceledClass,
         0},
    };
    // Resolved once on the organiser's message and reused for every step.
    const ULONG globalIdTag = Tag(meeting.Get(), PSETID_Meeting, PidLidGlobalObjectId, PT_BINARY);
    for (size_t n = 0; n < std::size(steps); ++n) {
        const Step& step = steps[n];
        SCOPED_TRACE(step.what);
        // The same message is rescheduled and resent, so each step changes one meeting.
        Reschedule(meeting.Get(), step.start, step.status);
        ASSERT_EQ(SendMeetingMessage(store_.Get(), meeting.Get()), S_OK);
        Property globalId;  // the organiser's appointment was given the meeting's identity
        ASSERT_EQ(GetProperty(meeting.Get(), globalIdTag, &globalId), S_OK);
        for (const Mailbox& attendee : kAttendees) {
            SCOPED_TRACE(com::Utf16ToUtf8(attendee.name));
            std::vector<Item> inbox = Items(PathOf(attendee), DefaultFolder::kInbox);
            // The newest item is expected to be the last one in the folder's order.
            ASSERT_EQ(inbox.size(), n + 1);
            EXPECT_EQ(inbox.back().messageClass, step.inboxClass);
            std::vector<Item> calendar = Items(PathOf(attendee), DefaultFolder::kCalendar);
            ASSERT_EQ(calendar.size(), step.inCalendar);
            if (step.inCalendar == 0) continue;
            EXPECT_EQ(calendar[0].messageClass, u"IPM.Appointment");
            EXPECT_EQ(calendar[0].start, step.start);
            // An attendee's copy carries the received flag beside the meeting flag, unlike the
            // organiser's.
            EXPECT_EQ(calendar[0].state, kMeetingFlag | kReceivedFlag);
            EXPECT_EQ(calendar[0].busy, 1);  // tentative
            // Each attendee's copy must hold the same global object identifier that the
            // organiser's message carries after this send.
            EXPECT_EQ(calendar[0].globalId, std::get<Binary>(globalId.value));
        }
    }
    // Ann's own appointment stays, and nothing came back to her.
    EXPECT_EQ(Items(ann_, DefaultFolder::kCalendar).size(), 1u);
    EXPECT_EQ(Items(ann_, DefaultFolder::kInbox).size(), 0u);
    // One sent item per step: the invitation, the update and the cancellation.
    EXPECT_EQ(Items(ann_, DefaultFolder::kSentItems).size(), std::size(steps));
}

TEST_F(MeetingTest, RecipientsWithoutAMailboxHereAreReportedToTheSender) {
    // No store here is owned by the first address, Bob's store is, and the third address is Ann's
    // own.
    ComPtr<IMessage> meeting =
        NewMeeting({u"carol@elsewhere.example", kAttendees[0].address, u"ann@example.com"});
    ASSERT_EQ(SendMeetingMessage(store_.Get(), meeting.Get()), S_OK);
    EXPECT_EQ(Items(PathOf(kAttendees[0]), DefaultFolder::kCalendar).size(), 1u);
    // The organiser among the attendees gets the request, but her appointment stays hers.
    std::vector<Item> calendar = Items(ann_, DefaultFolder::kCalendar);
    ASSERT_EQ(calendar.size(), 1u);
    // Still only the meeting flag: the request delivered to Ann did not turn her appointment into
    // a received copy.
    EXPECT_EQ(calendar[0].state, kMeetingFlag);
    std::shared_ptr<StoreFile> ann;
    ASSERT_EQ(StoreFile::Open(ann_, &ann), S_OK);
    std::vector<std::pair<StoreFile::Key, std::vector<Property>>> inbox;
    ASSERT_EQ(ann->FolderMessages(ann->DefaultFolderKey(DefaultFolder::kInbox), &inbox), S_OK);
    // The request delivered to Ann herself comes first, then the non-delivery report.
    ASSERT_EQ(inbox.size(), 2u);
    auto classOf = [](const std::vector<Property>& props) {
        return std::get<std::u16string>(FindProperty(props, PR_MESSAGE_CLASS_W)->value);
    };
    EXPECT_EQ(classOf(inbox[0].second), kMeetingRequestClass);
    EXPECT_EQ(classOf(inbox[1].second), u"REPORT.IPM.Schedule.Meeting.Request.NDR");
    EXPECT_EQ(std::get<std::u16string>(FindProperty(inbox[1].second, PR_SUBJECT_W)->value),
              u"Undeliverable: Planning");
    MessageContent report;
    // The report's recipient list names only the address that could not be delivered.
    ASSERT_EQ(ann->MessageContentOf(inbox[1].first, &report), S_OK);
    ASSERT_EQ(report.recipients.size(), 1u);
    EXPECT_EQ(
        std::get<std::u16string>(FindProperty(report.recipients[0], PR_EMAIL_ADDRESS_W)->value),
        u"carol@elsewhere.example");
}

// Neither an appointment without meeting state nor an attendee's copy is sent anywhere.
TEST_F(MeetingTest, OnlyTheOrganisersMeetingIsSent) {
    // 0 lacks the meeting flag, and the second value is how an attendee's copy is marked.
    const LONG statuses[] = {0, kMeetingFlag | kReceivedFlag};
    for (LONG status : statuses) {
        SCOPED_TRACE(status);
        ComPtr<IMessage> item = NewMeeting({kAttendees[0].address}, status);
        // NewMeeting still saves each item in Ann's calendar; only sending it is refused.
        EXPECT_EQ(SendMeetingMessage(store_.Get(), item.Get()), MAPI_E_NO_SUPPORT);
    }
    // A refused send leaves nothing queued, sent or delivered.
    EXPECT_EQ(Items(ann_, DefaultFolder::kOutbox).size(), 0u);
    EXPECT_EQ(Items(ann_, DefaultFolder::kSentItems).size(), 0u);
    EXPECT_EQ(Items(PathOf(kAttendees[0]), DefaultFolder::kInbox).size(), 0u);
}

}  // namespace
