// Meetings in desk's editor: attendees typed in "To" are resolved against the profile's
// mailboxes, Send puts the invitation (and later its update) into their calendars, and
// Cancel Meeting takes it out again.
#include <gtest/gtest.h>

#include <QLineEdit>

#include "desk_fixture.h"
#include "mapi/store_file.h"
#include "ui/appointment_editor.h"

namespace {

using namespace desk;
using com::S_OK;

// One profile mailbox per person: the store file under the fixture's root, the store's display
// name used in folder paths, and the owner name and address written into the store so attendees
// can be matched against them.
struct Mailbox {
    const char* file;
    const char* store;
    const char16_t* owner;
    const char16_t* address;
};
// Tests pick mailboxes by position: index 0 is Ann's (the fixture's), 1 is Bob's, 2 is the room's.
const Mailbox kMailboxes[] = {
    {"ann.store", "Mailbox - Ann", u"Ann", u"ann@example.com"},
    {"bob.store", "Mailbox - Bob", u"Bob", u"bob@example.com"},
    {"room.store", "Mailbox - Meeting Room 1", u"Meeting Room 1", u"room1@example.com"},
};

// Ann's mailbox (the fixture's) with Bob's and a meeting room's beside it, each with its
// owner's address; the session logs on again to see them.
class MeetingTest : public desk_test::DeskFixture {
  protected:
    void SetUp() override {
        DeskFixture::SetUp();
        for (const Mailbox& m : kMailboxes) {
            std::string path = (root_.path() / m.file).string();
            // Ann's store and its profile entry already exist, so only the other two are created
            // and added; all three still get their owner set below.
            if (m.file != std::string("ann.store")) {
                ASSERT_EQ(mapi::CreateStore(path, QString::fromUtf8(m.store).toStdU16String(),
                                            mapi::kStoreKindMailbox),
                          S_OK);
                ASSERT_EQ(
                    mapi::AddProfileStore("Outlook", {path, m.store, mapi::kStoreKindMailbox}),
                    S_OK);
            }
            std::shared_ptr<mapi::StoreFile> file;
            ASSERT_EQ(mapi::StoreFile::Open(path, &file), S_OK);
            ASSERT_EQ(file->SetOwner({m.owner, m.address}), S_OK);
        }
        // The session opened by the fixture predates the added stores, so it is dropped and logged
        // on again; the size check confirms it now sees all three mailboxes.
        session_.reset();
        ASSERT_EQ(DeskSession::Logon(&session_), S_OK);
        ASSERT_EQ(session_->stores().size(), 3u);
        calendar_ = session_->DefaultCalendar();
    }
    const FolderInfo* Folder(const Mailbox& m, const char* name) {
        // Builds a path such as \\Mailbox - Bob\Inbox from the store's display name and the folder
        // name.
        return session_->FindFolderByPath(QStringLiteral("\\\\%1\\%2").arg(m.store, name));
    }
    std::vector<ItemRow> Items(const Mailbox& m, const char* folder) {
        const FolderInfo* f = Folder(m, folder);
        // An absent folder counts as empty, so a size check of zero passes both when the folder is
        // missing and when it holds no items.
        return f ? Rows(f->entryId) : std::vector<ItemRow>{};
    }
    AppointmentEditor* Open(const FolderInfo& folder, const QByteArray& entryId) {
        Appointment a;
        // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
        // returning void; the caller owns and deletes the returned editor.
        EXPECT_EQ(session_->ReadAppointment(folder, entryId, &a), S_OK);
        return new AppointmentEditor(*session_, folder, a, false);
    }
};

TEST_F(MeetingTest, AttendeesAreFoundByOwnerStoreOrAddressAndAnyAddressIsTakenAsIs) {
    struct Case {
        const char* typed;
        bool found;
        const char* name;
        const char* address;
    };
    // " bob " finds Bob despite the spaces and the lower case, and the upper-case address still
    // finds the room. "Carol <…>" is split into a name and an address, and a bare unknown address
    // becomes both name and address. A bare unknown name is the only case not found.
    const Case cases[] = {
        {" bob ", true, "Bob", "bob@example.com"},
        {"Mailbox - Meeting Room 1", true, "Meeting Room 1", "room1@example.com"},
        {"ROOM1@example.com", true, "Meeting Room 1", "room1@example.com"},
        {"Carol <carol@elsewhere.example>", true, "Carol", "carol@elsewhere.example"},
        {"dave@elsewhere.example", true, "dave@elsewhere.example", "dave@elsewhere.example"},
        {"Dave", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        Attendee attendee;
        ASSERT_EQ(session_->ResolveAttendee(QString::fromUtf8(c.typed), &attendee), c.found);
        if (c.found) {
            EXPECT_EQ(attendee, (Attendee{c.name, c.address}));
        }
    }
    // The editor names an attendee it cannot find and saves nothing.
    Appointment fresh = Put(QStringLiteral("Planning"), 9, 10);
    AppointmentEditor* editor = Open(*calendar_, fresh.entryId);
    // One unresolvable name among valid ones makes Send fail outright: Bob's empty Inbox shows
    // nothing was sent to him either.
    editor->attendeesField()->setText(QStringLiteral("Bob; Dave"));
    EXPECT_FALSE(editor->Send());
    EXPECT_TRUE(editor->informationText().contains(QStringLiteral("\"Dave\"")));
    EXPECT_TRUE(Items(kMailboxes[1], "Inbox").empty());
    delete editor;
}

TEST_F(MeetingTest, SendInvitesUpdatesAndCancelMeetingRemovesInEveryAttendeesCalendar) {
    Appointment planned = Put(QStringLiteral("Planning"), 9, 10);
    AppointmentEditor* editor = Open(*calendar_, planned.entryId);
    editor->attendeesField()->setText(QStringLiteral("Bob; Meeting Room 1"));
    ASSERT_TRUE(editor->Send()) << editor->informationText().toStdString();

    // Midnight today in local time. Each step adds its hour and converts to UTC, so step 14
    // expects 14:00 local expressed in UTC.
    const QDateTime today(QDate::currentDate(), QTime(0, 0));
    struct Step {
        const char* what;
        int hour;  // the new start, local, today
        bool cancel;
        size_t inCalendar;  // copies of the meeting in each attendee's calendar
        size_t inInbox;     // requests and cancellations that reached the attendee
    };
    // Counts are cumulative. Each step delivers one more message to each attendee's Inbox (1, 2,
    // 3). The update replaces the single calendar copy rather than adding one, and the
    // cancellation removes it.
    const Step steps[] = {
        {"invitation", 9, false, 1, 1},
        {"update", 14, false, 1, 2},
        {"cancellation", 14, true, 0, 3},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // The invitation step checks the Send already done above; only the update and the
        // cancellation reopen the editor.
        if (step.hour != 9 || step.cancel) {
            editor = Open(*calendar_, planned.entryId);
            EXPECT_FALSE(editor->meetingStateText().isEmpty());
            if (step.cancel) {
                ASSERT_TRUE(editor->CancelMeeting()) << editor->informationText().toStdString();
            } else {
                Appointment moved = editor->Edited();
                moved.start = today.addSecs(step.hour * 3600).toUTC();
                moved.end = moved.start.addSecs(3600);
                // The moved times are saved first and the editor is then reopened, so Send works
                // from the stored appointment rather than the stale editor.
                ASSERT_EQ(session_->SaveAppointment(*calendar_, &moved), S_OK);
                delete editor;
                editor = Open(*calendar_, planned.entryId);
                ASSERT_TRUE(editor->Send()) << editor->informationText().toStdString();
            }
        }
        for (const Mailbox& attendee : {kMailboxes[1], kMailboxes[2]}) {
            SCOPED_TRACE(attendee.store);
            EXPECT_EQ(Items(attendee, "Inbox").size(), step.inInbox);
            std::vector<ItemRow> calendar = Items(attendee, "Calendar");
            ASSERT_EQ(calendar.size(), step.inCalendar);
            if (step.inCalendar == 0) continue;
            const Appointment& copy = calendar[0].appointment;
            EXPECT_EQ(copy.subject, "Planning");
            EXPECT_EQ(copy.start, today.addSecs(step.hour * 3600).toUTC());
            // Attendee copies carry both the meeting and the received flags and show as tentative
            // until answered.
            EXPECT_EQ(copy.meetingStatus, meeting::kMeeting | meeting::kReceived);
            EXPECT_EQ(copy.busyStatus, BusyStatus::kTentative);
            // The attendee's copy shows that it was received and cannot be sent on.
            AppointmentEditor* received = Open(*Folder(attendee, "Calendar"), copy.entryId);
            EXPECT_TRUE(received->attendeesField()->isReadOnly());
            EXPECT_TRUE(received->meetingStateText().contains(QStringLiteral("invited")));
            delete received;
        }
    }
    // The organiser's cancelled meeting went to Deleted Items; no report came back to her.
    EXPECT_TRUE(Rows(calendar_->entryId).empty());
    EXPECT_EQ(Rows(Ann().deletedItemsId).size(), 1u);
    EXPECT_TRUE(Items(kMailboxes[0], "Inbox").empty());
}

}  // namespace
