// Recurring appointments in desk: a series saved with its recurrence value and what is
// derived from it, shown as its occurrences, and one occurrence changed or deleted through
// the editor and the explorer.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QTimer>

#include "core/appointment_props.h"
#include "core/occurrences.h"
#include "desk_fixture.h"
#include "mapi/memory.h"
#include "mapi/util.h"
#include "ui/appointment_editor.h"
#include "ui/desk_app.h"
#include "ui/explorer_window.h"
#include "ui/recurrence_dialog.h"

namespace {

using namespace desk;
namespace recur = mapi::recur;
using com::S_OK;
using desk_test::DeskFixture;

class RecurrenceTest : public DeskFixture {
  protected:
    // "Weekly meeting" on Mondays and Wednesdays 10:00-11:00 from 2026-12-14, 6 occurrences.
    Appointment PutSeries() {
        Appointment a;
        a.subject = QStringLiteral("Weekly meeting");
        a.location = QStringLiteral("Room 4.12");
        a.start = Local(2026, 12, 14, 10);
        a.end = Local(2026, 12, 14, 11);
        recur::Choice weekly{.frequency = recur::Frequency::kWeekly,
                             .dayMask = recur::day::kMonday | recur::day::kWednesday,
                             .end = recur::EndType::kEndAfterCount,
                             .count = 6};
        EXPECT_TRUE(SetRecurrence(&a, &weekly));
        EXPECT_EQ(session_->SaveAppointment(*calendar_, &a), S_OK);
        return a;
    }
    static QDateTime Local(int y, int m, int d, int hour, int minute = 0) {
        return QDateTime(QDate(y, m, d), QTime(hour, minute)).toUTC();
    }
    // The calendar's appointments in December 2026 as the views get them: "12-14 10:00 Subject".
    QStringList December(DeskSession* session = nullptr) {
        std::vector<Appointment> items;
        for (const ItemRow& row : Rows(calendar_->entryId, session))
            items.push_back(row.appointment);
        QStringList shown;
        for (const Appointment& a : ExpandAll(items, Local(2026, 12, 1, 0), Local(2027, 1, 1, 0)))
            shown << a.start.toLocalTime().toString(QStringLiteral("MM-dd HH:mm ")) + a.subject;
        shown.sort();
        return shown;
    }
    Appointment OccurrenceAt(const Appointment& series, const QDateTime& originalStart) {
        Appointment o;
        if (!desk::OccurrenceAt(series, originalStart, &o))
            ADD_FAILURE() << "no occurrence at " << originalStart.toString().toStdString();
        return o;
    }
    // The stored message of `entryId`, for what other programs write into it.
    com::ComPtr<mapi::IMessage> Message(QByteArray entryId) {
        com::ULONG type = 0;
        com::ComPtr<com::IUnknown> object;
        EXPECT_EQ(Ann().store->OpenEntry(static_cast<com::ULONG>(entryId.size()),
                                         reinterpret_cast<mapi::ENTRYID*>(entryId.data()),
                                         nullptr, mapi::MAPI_MODIFY, &type, object.Put()),
                  S_OK);
        return com::QueryTo<mapi::IMessage>(object.Get());
    }
    // The tag of the recurrence value in Ann's store.
    mapi::ULONG RecurrenceTag() {
        mapi::GUID set = mapi::PSETID_Appointment;
        mapi::MAPINAMEID name{&set, mapi::MNID_ID, {}};
        name.Kind.lID = mapi::PidLidAppointmentRecur;
        mapi::MAPINAMEID* names[1] = {&name};
        mapi::SPropTagArray* tags = nullptr;
        EXPECT_EQ(Ann().store->GetIDsFromNames(1, names, 0, &tags), S_OK);
        const mapi::ULONG tag = mapi::CHANGE_PROP_TYPE(tags->aulPropTag[0], mapi::PT_BINARY);
        mapi::MAPIFreeBuffer(tags);
        return tag;
    }
};

const QStringList kAllSix = {"12-14 10:00 Weekly meeting", "12-16 10:00 Weekly meeting",
                             "12-21 10:00 Weekly meeting", "12-23 10:00 Weekly meeting",
                             "12-28 10:00 Weekly meeting", "12-30 10:00 Weekly meeting"};

TEST_F(RecurrenceTest, ASeriesIsStoredWithWhatOutlookDerivesAndShownAsItsOccurrences) {
    Appointment series = PutSeries();
    std::vector<ItemRow> rows = Rows(calendar_->entryId);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].appointment.recurrence, series.recurrence);
    EXPECT_EQ(December(), kAllSix);

    // The derived properties, as other clients read them.
    com::ComPtr<mapi::IMsgStore> store = Ann().store;
    mapi::MAPINAMEID names[5];
    mapi::MAPINAMEID* pointers[5];
    const mapi::LONG ids[5] = {mapi::PidLidRecurring, mapi::PidLidRecurrenceType,
                               mapi::PidLidRecurrencePattern, mapi::PidLidClipStart,
                               mapi::PidLidClipEnd};
    mapi::GUID set = mapi::PSETID_Appointment;
    for (int i = 0; i < 5; ++i) {
        names[i] = {&set, mapi::MNID_ID, {}};
        names[i].Kind.lID = ids[i];
        pointers[i] = &names[i];
    }
    mapi::SPropTagArray* tags = nullptr;
    ASSERT_EQ(store->GetIDsFromNames(5, pointers, 0, &tags), S_OK);
    const mapi::ULONG types[5] = {mapi::PT_BOOLEAN, mapi::PT_LONG, mapi::PT_UNICODE,
                                  mapi::PT_SYSTIME, mapi::PT_SYSTIME};
    for (int i = 0; i < 5; ++i)
        tags->aulPropTag[i] = mapi::CHANGE_PROP_TYPE(tags->aulPropTag[i], types[i]);
    com::ULONG type = 0;
    com::ComPtr<com::IUnknown> object;
    ASSERT_EQ(store->OpenEntry(static_cast<com::ULONG>(series.entryId.size()),
                               reinterpret_cast<mapi::ENTRYID*>(series.entryId.data()), nullptr, 0,
                               &type, object.Put()),
              S_OK);
    com::ComPtr<mapi::IMessage> message = com::QueryTo<mapi::IMessage>(object.Get());
    ASSERT_TRUE(message);
    com::ULONG count = 0;
    mapi::SPropValue* values = nullptr;
    ASSERT_EQ(message->GetProps(tags, 0, &count, &values), S_OK);
    ASSERT_EQ(count, 5u);
    EXPECT_EQ(values[0].Value.b, 1);
    EXPECT_EQ(values[1].Value.l, 2);  // weekly
    EXPECT_EQ(
        QString::fromUtf16(values[2].Value.lpszW),
        "every Monday and Wednesday effective 2026-12-14 until 2026-12-30 from 10:00 to 11:00");
    EXPECT_EQ(DateTimeFromFileTime(values[3].Value.ft), Local(2026, 12, 14, 0));
    EXPECT_EQ(DateTimeFromFileTime(values[4].Value.ft), Local(2026, 12, 30, 0));
    mapi::MAPIFreeBuffer(values);
    mapi::MAPIFreeBuffer(tags);
}

TEST_F(RecurrenceTest, EditingOneOccurrenceWritesAnExceptionAndDeletingOneADeletedInstance) {
    Appointment series = PutSeries();
    // Moved to 14:00 on Thursday, with a subject and room of its own.
    auto* editor = new AppointmentEditor(*session_, *calendar_,
                                         OccurrenceAt(series, Local(2026, 12, 16, 10)), false);
    EXPECT_TRUE(editor->isOccurrence());
    EXPECT_FALSE(editor->setRecurrence(nullptr));
    // What an occurrence cannot keep of its own is shown, not edited.
    EXPECT_TRUE(editor->attendeesField()->isReadOnly());
    EXPECT_TRUE(editor->categoriesField()->isReadOnly());
    EXPECT_FALSE(editor->allDayField()->isEnabled());
    editor->subjectField()->setText(QStringLiteral("Weekly meeting (moved)"));
    editor->locationField()->setText(QStringLiteral("Room 2.01"));
    Appointment moved = editor->Edited();
    moved.start = Local(2026, 12, 17, 14);
    moved.end = Local(2026, 12, 17, 15);
    ASSERT_EQ(session_->SaveAppointment(*calendar_, &moved), S_OK);
    delete editor;

    editor = new AppointmentEditor(*session_, *calendar_,
                                   OccurrenceAt(series, Local(2026, 12, 28, 10)), false);
    ASSERT_TRUE(editor->DeleteItem());

    EXPECT_EQ(December(),
              (QStringList{"12-14 10:00 Weekly meeting", "12-17 14:00 Weekly meeting (moved)",
                           "12-21 10:00 Weekly meeting", "12-23 10:00 Weekly meeting",
                           "12-30 10:00 Weekly meeting"}));
    // Still one item, whose value has the exception with both texts and the deleted date.
    std::vector<ItemRow> rows = Rows(calendar_->entryId);
    ASSERT_EQ(rows.size(), 1u);
    recur::AppointmentRecurrence stored;
    ASSERT_TRUE(SeriesOf(rows[0].appointment, &stored));
    ASSERT_EQ(stored.exceptions.size(), 1u);
    EXPECT_EQ(stored.exceptions[0].subject, u"Weekly meeting (moved)");
    EXPECT_EQ(stored.exceptions[0].subject8, "Weekly meeting (moved)");
    EXPECT_EQ(stored.exceptions[0].location, u"Room 2.01");
    EXPECT_EQ(stored.pattern.deletedDates.size(), 2u);
    EXPECT_EQ(
        stored.pattern.modifiedDates,
        std::vector<std::uint32_t>{static_cast<std::uint32_t>(recur::MinutesOf({2026, 12, 17}))});
    // An occurrence the pattern does not have is refused.
    EXPECT_EQ(session_->DeleteOccurrence(*calendar_, series.entryId, Local(2026, 12, 15, 10)),
              mapi::MAPI_E_NOT_FOUND);
}

TEST_F(RecurrenceTest, TheEditorMakesChangesAndRemovesTheRecurrence) {
    Appointment fresh;
    fresh.subject = QStringLiteral("Stand-up");
    fresh.start = Local(2026, 12, 2, 9);  // a Wednesday
    fresh.end = Local(2026, 12, 2, 9, 15);
    auto* editor = new AppointmentEditor(*session_, *calendar_, fresh, false);
    recur::Choice weekdays{.frequency = recur::Frequency::kDaily,
                           .dayMask = 0x3E,
                           .end = recur::EndType::kEndByDate,
                           .endDate = recur::MinutesOf({2026, 12, 8})};
    ASSERT_TRUE(editor->setRecurrence(&weekdays));
    EXPECT_TRUE(editor->isModified());
    QByteArray saved;
    QObject::connect(editor, &AppointmentEditor::saved, [&](const QByteArray& id) { saved = id; });
    ASSERT_TRUE(editor->SaveAndClose());
    EXPECT_EQ(December(),
              (QStringList{"12-02 09:00 Stand-up", "12-03 09:00 Stand-up", "12-04 09:00 Stand-up",
                           "12-07 09:00 Stand-up", "12-08 09:00 Stand-up"}));

    // The series opened again: a new time moves every occurrence; then no recurrence at all.
    Appointment read;
    ASSERT_EQ(session_->ReadAppointment(*calendar_, saved, &read), S_OK);
    editor = new AppointmentEditor(*session_, *calendar_, read, false);
    EXPECT_FALSE(editor->isModified());
    recur::Choice everyMonday{.frequency = recur::Frequency::kWeekly,
                              .dayMask = recur::day::kMonday,
                              .end = recur::EndType::kEndAfterCount,
                              .count = 2};
    ASSERT_TRUE(editor->setRecurrence(&everyMonday));
    ASSERT_TRUE(editor->SaveAndClose());
    EXPECT_EQ(December(), (QStringList{"12-07 09:00 Stand-up", "12-14 09:00 Stand-up"}));

    ASSERT_EQ(session_->ReadAppointment(*calendar_, saved, &read), S_OK);
    editor = new AppointmentEditor(*session_, *calendar_, read, false);
    ASSERT_TRUE(editor->setRecurrence(nullptr));
    ASSERT_TRUE(editor->SaveAndClose());
    EXPECT_EQ(December(), QStringList{"12-07 09:00 Stand-up"});
    ASSERT_EQ(session_->ReadAppointment(*calendar_, saved, &read), S_OK);
    EXPECT_TRUE(read.recurrence.isEmpty());
}

TEST_F(RecurrenceTest, TheRecurrenceWindowGivesWhatItsFieldsSay) {
    const QDate start(2026, 12, 14);
    RecurrenceDialog dialog(recur::Choice{}, start, false);
    // Weekly by default on the start's day.
    EXPECT_EQ(dialog.choice().frequency, recur::Frequency::kWeekly);
    EXPECT_EQ(dialog.choice().dayMask, recur::day::kMonday);
    dialog.dayField(5)->setChecked(true);
    EXPECT_EQ(dialog.choice().dayMask, recur::day::kMonday | recur::day::kFriday);
    // The last Friday of every second month, ending after 5.
    dialog.frequencyField()->setCurrentIndex(2);
    dialog.intervalField()->setValue(2);
    dialog.nthField()->setCurrentIndex(5);
    dialog.endAfterField()->setChecked(true);
    dialog.countField()->setValue(5);
    recur::Choice c = dialog.choice();
    EXPECT_EQ(c.frequency, recur::Frequency::kMonthly);
    EXPECT_EQ(c.interval, 2u);
    EXPECT_EQ(c.nth, 5u);
    EXPECT_EQ(c.dayMask, recur::day::kMonday);  // the start's weekday until another is chosen
    EXPECT_EQ(c.end, recur::EndType::kEndAfterCount);
    EXPECT_EQ(c.count, 5u);
    // Yearly on a day of a month, ending by a date.
    dialog.frequencyField()->setCurrentIndex(3);
    dialog.nthField()->setCurrentIndex(0);
    dialog.dayOfMonthField()->setValue(29);
    dialog.monthField()->setCurrentIndex(1);
    dialog.endByField()->setChecked(true);
    dialog.endDateField()->setDate(QDate(2032, 3, 1));
    c = dialog.choice();
    EXPECT_EQ(c.frequency, recur::Frequency::kYearly);
    EXPECT_EQ(c.dayOfMonth, 29u);
    EXPECT_EQ(c.month, 2u);
    EXPECT_EQ(c.end, recur::EndType::kEndByDate);
    EXPECT_EQ(c.endDate, recur::MinutesOf({2032, 3, 1}));

    // A stored choice fills the fields back.
    RecurrenceDialog again(c, start, true);
    const recur::Choice back = again.choice();
    EXPECT_EQ(back.frequency, c.frequency);
    EXPECT_EQ(back.dayOfMonth, c.dayOfMonth);
    EXPECT_EQ(back.month, c.month);
    EXPECT_EQ(back.end, c.end);
    EXPECT_EQ(back.endDate, c.endDate);
}

// Answers the next message box with `answer`; `asked` gets its button texts.
void AnswerNextQuestion(QMessageBox::StandardButton answer, QStringList* asked) {
    QTimer::singleShot(0, [answer, asked] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        for (QAbstractButton* b : box->buttons())
            *asked << b->text();
        box->button(answer)->click();
    });
}

TEST_F(RecurrenceTest, TheExplorerAsksWhetherTheOccurrenceOrTheSeriesIsMeant) {
    Appointment series = PutSeries();
    DeskApp app(std::move(session_), 11);
    ExplorerWindow* explorer = app.NewExplorer();
    explorer->GoToDate(QDate(2026, 12, 16));
    EXPECT_EQ(explorer->appointments().items().size(), 6u);  // the month around the week shown

    explorer->calendar()->selectOccurrence(series.entryId, Local(2026, 12, 21, 10));
    QStringList asked;
    AnswerNextQuestion(QMessageBox::Yes, &asked);
    AppointmentEditor* editor = explorer->OpenItem(series.entryId);
    EXPECT_TRUE(asked.contains("Open this &occurrence"));
    EXPECT_TRUE(asked.contains("Open the &series"));
    ASSERT_NE(editor, nullptr);
    EXPECT_TRUE(editor->isOccurrence());
    EXPECT_EQ(editor->Edited().start, Local(2026, 12, 21, 10));
    editor->CloseWithoutSaving();

    AnswerNextQuestion(QMessageBox::No, &asked);
    editor = explorer->OpenItem(series.entryId);
    ASSERT_NE(editor, nullptr);
    EXPECT_FALSE(editor->isOccurrence());
    editor->CloseWithoutSaving();

    // Delete: this occurrence only.
    asked.clear();
    AnswerNextQuestion(QMessageBox::Yes, &asked);
    explorer->DeleteItem(series.entryId);
    EXPECT_TRUE(asked.contains("Delete this &occurrence"));
    QStringList left = kAllSix;
    left.removeAll("12-21 10:00 Weekly meeting");
    EXPECT_EQ(December(&app.session()), left);
}

}  // namespace

namespace {

// A save changes only what it was asked to change in a series: an editor of the series that
// was open while an occurrence was moved keeps the move, a value this program cannot read is
// kept through a label change, and a moved occurrence is found wherever it lies now.
TEST_F(RecurrenceTest, SavesOfASeriesKeepWhatTheyDidNotChange) {
    Appointment series = PutSeries();
    auto* seriesEditor = new AppointmentEditor(*session_, *calendar_, series, false);
    Appointment moved = OccurrenceAt(series, Local(2026, 12, 16, 10));
    moved.start = Local(2026, 12, 18, 9);  // two days later
    moved.end = Local(2026, 12, 18, 10);
    ASSERT_EQ(session_->SaveAppointment(*calendar_, &moved), S_OK);
    Appointment stored;
    ASSERT_EQ(session_->ReadAppointment(*calendar_, series.entryId, &stored), S_OK);
    EXPECT_EQ(OccurrenceAt(stored, Local(2026, 12, 16, 10)).start, Local(2026, 12, 18, 9));

    seriesEditor->locationField()->setText(QStringLiteral("Room 5.01"));
    Appointment edited = seriesEditor->Edited();
    ASSERT_EQ(session_->SaveAppointment(*calendar_, &edited), S_OK);
    delete seriesEditor;
    QStringList shown = kAllSix;
    shown.replace(1, QStringLiteral("12-18 09:00 Weekly meeting"));
    shown.sort();
    EXPECT_EQ(December(), shown);

    const mapi::ULONG tag = RecurrenceTag();
    const QByteArray unreadable("\x04\x30\x04\x30\x0B\x20", 6);  // cut short after its type
    com::ComPtr<mapi::IMessage> message = Message(series.entryId);
    ASSERT_TRUE(message);
    mapi::SPropValue value{};
    value.ulPropTag = tag;
    value.Value.bin = {static_cast<mapi::ULONG>(unreadable.size()),
                       reinterpret_cast<mapi::BYTE*>(const_cast<char*>(unreadable.data()))};
    ASSERT_EQ(message->SetProps(1, &value, nullptr), S_OK);
    ASSERT_EQ(message->SaveChanges(0), S_OK);
    ASSERT_EQ(session_->ReadAppointment(*calendar_, series.entryId, &stored), S_OK);
    stored.label = 3;
    ASSERT_EQ(session_->SaveAppointment(*calendar_, &stored), S_OK);
    mapi::SPropValue* kept = nullptr;
    ASSERT_EQ(mapi::HrGetOneProp(Message(series.entryId).Get(), tag, &kept), S_OK);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(kept->Value.bin.lpb),
                         static_cast<qsizetype>(kept->Value.bin.cb)),
              unreadable);
    mapi::MAPIFreeBuffer(kept);
}

// File > Export Calendar File writes the series as other programs read it (its rule), and
// File > Import Calendar File brings a file's events in as appointments, the series whole; a
// file with an event that does not read imports nothing and says so.
TEST_F(RecurrenceTest, CalendarFilesCarryASeriesOutAndBackIn) {
    PutSeries();
    DeskApp app(std::move(session_), 11);
    ExplorerWindow* explorer = app.NewExplorer();
    const QString path = QString::fromStdString((root_.path() / "calendar.ics").string());
    ASSERT_TRUE(explorer->ExportCalendar(path));
    QFile written(path);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const QByteArray text = written.readAll().replace("\r\n ", "");
    written.close();
    EXPECT_TRUE(text.contains("RRULE:FREQ=WEEKLY;COUNT=6;BYDAY=MO,WE")) << text.toStdString();
    EXPECT_TRUE(text.contains("SUMMARY:Weekly meeting")) << text.toStdString();

    // In again: a second series with the same six occurrences.
    ASSERT_TRUE(explorer->ImportCalendar(path));
    QStringList twice = kAllSix + kAllSix;
    twice.sort();
    EXPECT_EQ(December(&app.session()), twice);

    // A file whose second event names a year no stored time can: nothing of it comes in.
    QByteArray bad = text;
    bad.replace("END:VCALENDAR",
                "BEGIN:VEVENT\r\nUID:bad-year@example.org\r\nDTSTAMP:20261201T000000Z\r\n"
                "DTSTART:15001214T100000Z\r\nSUMMARY:Too early\r\nEND:VEVENT\r\nEND:VCALENDAR");
    QFile badFile(path);
    ASSERT_TRUE(badFile.open(QIODevice::WriteOnly | QIODevice::Truncate));
    badFile.write(bad);
    badFile.close();
    EXPECT_FALSE(explorer->ImportCalendar(path));
    EXPECT_TRUE(
        explorer->statusBar()->currentMessage().contains(QStringLiteral("was not imported")))
        << explorer->statusBar()->currentMessage().toStdString();
    EXPECT_EQ(December(&app.session()), twice);
}

}  // namespace
