/*
 * Drives the appointment editor and the explorer window against the fixture's mailbox, then reads
 * back through the session to see what was stored. Editor tests build an AppointmentEditor on an
 * Appointment read from the calendar, work its fields or close it, and check the item with
 * ReadAppointment or the fixture's Rows. The closing tests answer the editor's save question from
 * a zero-delay timer, which fires inside the message box's own event loop. Explorer tests hand the
 * fixture's session to a DeskApp, which empties session_, so their reads pass app.session() to
 * Rows while calendar_ stays in use.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QToolButton>

#include "desk_fixture.h"
#include "mapi/util.h"
#include "ui/appointment_editor.h"
#include "ui/desk_app.h"
#include "ui/explorer_window.h"

namespace {

using namespace desk;
using desk_test::DeskFixture;
using com::S_OK;

class EditorTest : public DeskFixture {};

// Label index 5 comes back as label 5, and the comma list of categories returns as two trimmed
// names. Exactly one row shows that the save made a single item.
TEST_F(EditorTest, ANewAppointmentIsSavedWithEveryField) {
    Appointment fresh;
    fresh.start = QDateTime(QDate(2026, 12, 15), QTime(9, 0)).toUTC();
    fresh.end = QDateTime(QDate(2026, 12, 15), QTime(9, 30)).toUTC();
    auto* editor = new AppointmentEditor(*session_, *calendar_, fresh, /*withCategories=*/true);
    editor->subjectField()->setText(QStringLiteral("Quarterly review"));
    editor->locationField()->setText(QStringLiteral("Board room"));
    editor->labelField()->setCurrentIndex(5);
    editor->categoriesField()->setText(QStringLiteral("Finance, Team"));
    QByteArray saved;
    QObject::connect(editor, &AppointmentEditor::saved, [&](const QByteArray& id) { saved = id; });
    ASSERT_TRUE(editor->SaveAndClose());
    ASSERT_FALSE(saved.isEmpty());

    Appointment read;
    ASSERT_EQ(session_->ReadAppointment(*calendar_, saved, &read), S_OK);
    EXPECT_EQ(read.subject, "Quarterly review");
    EXPECT_EQ(read.location, "Board room");
    EXPECT_EQ(read.label, 5);
    EXPECT_EQ(read.start, fresh.start);
    EXPECT_EQ(read.end, fresh.end);
    EXPECT_EQ(read.categories, (QStringList{"Finance", "Team"}));
    EXPECT_EQ(Rows(calendar_->entryId).size(), 1u);
}

// Ticking all-day stretches the 09:00 to 10:00 item from today's local midnight to the next
// midnight, both stored in UTC. The entry id stays the same, so the item was changed in place
// rather than saved anew.
TEST_F(EditorTest, EditingKeepsTheItemAndAllDayStoresWholeDays) {
    Appointment stored = Put(QStringLiteral("Planning"), 9, 10, 2);
    Appointment read;
    ASSERT_EQ(session_->ReadAppointment(*calendar_, stored.entryId, &read), S_OK);
    auto* editor = new AppointmentEditor(*session_, *calendar_, read, false);
    EXPECT_FALSE(editor->categoriesField()->isVisibleTo(editor));  // Outlook 2003 has none
    editor->allDayField()->setChecked(true);
    editor->labelField()->setCurrentIndex(8);
    ASSERT_TRUE(editor->SaveAndClose());

    std::vector<ItemRow> rows = Rows(calendar_->entryId);
    ASSERT_EQ(rows.size(), 1u);
    const Appointment& a = rows[0].appointment;
    EXPECT_EQ(a.entryId, stored.entryId);
    EXPECT_TRUE(a.allDay);
    EXPECT_EQ(a.label, 8);
    EXPECT_EQ(a.start, QDateTime(QDate::currentDate(), QTime(0, 0)).toUTC());
    EXPECT_EQ(a.end, QDateTime(QDate::currentDate().addDays(1), QTime(0, 0)).toUTC());
}

// With the end an hour before the start, SaveAndClose returns false, explains why in the
// information text and stores nothing. The editor is still there, so the test deletes it itself.
TEST_F(EditorTest, AnEndBeforeTheStartIsRefusedWithoutSaving) {
    Appointment fresh;
    fresh.start = QDateTime(QDate(2026, 12, 15), QTime(9, 0)).toUTC();
    fresh.end = fresh.start.addSecs(-3600);
    auto* editor = new AppointmentEditor(*session_, *calendar_, fresh, false);
    EXPECT_FALSE(editor->SaveAndClose());
    EXPECT_TRUE(editor->informationText().contains(QStringLiteral("before the start")));
    EXPECT_TRUE(Rows(calendar_->entryId).empty());
    delete editor;
}

// A second item stays behind to show that only the chosen item left the calendar; in Deleted Items
// the moved item keeps its label.
TEST_F(EditorTest, DeleteMovesTheItemToDeletedItemsAndDeletingThereRemovesIt) {
    Appointment stored = Put(QStringLiteral("Obsolete"), 14, 15, 1);
    Put(QStringLiteral("Stays"), 16, 17);
    Appointment read;
    ASSERT_EQ(session_->ReadAppointment(*calendar_, stored.entryId, &read), S_OK);
    auto* editor = new AppointmentEditor(*session_, *calendar_, read, false);
    ASSERT_TRUE(editor->DeleteItem());

    std::vector<ItemRow> left = Rows(calendar_->entryId);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].appointment.subject, "Stays");
    std::vector<ItemRow> deleted = Rows(Ann().deletedItemsId);
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0].appointment.subject, "Obsolete");
    EXPECT_EQ(deleted[0].appointment.label, 1);

    // From Deleted Items an item goes for good.
    const FolderInfo* bin = session_->FindFolder(Ann().deletedItemsId);
    // Deleting through the session while the item is in Deleted Items removes it outright instead
    // of moving it again.
    ASSERT_EQ(session_->DeleteItem(*bin, deleted[0].appointment.entryId), S_OK);
    EXPECT_TRUE(Rows(Ann().deletedItemsId).empty());
}

// Compares the whole text, mnemonic ampersand included, and returns nullptr when no tool button
// matches.
QToolButton* Button(QWidget* window, const QString& text) {
    for (QToolButton* button : window->findChildren<QToolButton*>())
        if (button->text() == text) return button;
    return nullptr;
}

// The ways a person closes the editor.
enum class Way { kEscape, kWindowClose, kCancelButton };

// Escape goes as a key event straight to the editor and a window close goes through close(). The
// third way clicks the Cancel tool button, which must exist.
void CloseBy(AppointmentEditor* editor, Way way) {
    switch (way) {
        case Way::kEscape: {
            QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(editor, &escape);
            break;
        }
        case Way::kWindowClose:
            editor->close();
            break;
        case Way::kCancelButton:
            Button(editor, QStringLiteral("Cancel"))->click();
            break;
    }
}

// Answers the next message box with `answer` from inside its own event loop; `asked` gets the
// question's text (empty when no box came before the editor's fate was decided).
void AnswerNextQuestion(QMessageBox::StandardButton answer, QString* asked) {
    // A zero-delay timer runs the first time events are processed, which is inside the box's modal
    // loop when a box is shown. If no modal message box is up at that moment, it does nothing and
    // `asked` keeps its value.
    QTimer::singleShot(0, [answer, asked] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) return;
        *asked = box->text();
        box->button(answer)->click();
    });
}

TEST_F(EditorTest, EveryWayOfClosingAsksToSaveChangesAndFollowsTheAnswer) {
    struct Case {
        Way way;
        QMessageBox::StandardButton answer;
        bool closed, saved;
    };
    const Case cases[] = {
        {Way::kEscape, QMessageBox::Yes, true, true},
        {Way::kEscape, QMessageBox::No, true, false},
        {Way::kEscape, QMessageBox::Cancel, false, false},
        {Way::kWindowClose, QMessageBox::Yes, true, true},
        {Way::kWindowClose, QMessageBox::No, true, false},
        {Way::kWindowClose, QMessageBox::Cancel, false, false},
        {Way::kCancelButton, QMessageBox::Yes, true, true},
        {Way::kCancelButton, QMessageBox::No, true, false},
        {Way::kCancelButton, QMessageBox::Cancel, false, false},
    };
    // One item serves every case. After a Yes the stored subject already ends in " (moved)", so
    // each case reads it afresh and compares against that read.
    Appointment stored = Put(QStringLiteral("Planning"), 9, 10, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "way " << static_cast<int>(c.way) << ", answer " << c.answer);
        Appointment read;
        ASSERT_EQ(session_->ReadAppointment(*calendar_, stored.entryId, &read), S_OK);
        // QPointer goes null if the editor is destroyed on closing, so `editor &&
        // editor->isVisible()` tells open from closed either way, and deleting a null pointer does
        // nothing.
        QPointer<AppointmentEditor> editor =
            new AppointmentEditor(*session_, *calendar_, read, false);
        editor->show();
        editor->subjectField()->setText(read.subject + QStringLiteral(" (moved)"));
        QString asked;
        AnswerNextQuestion(c.answer, &asked);
        CloseBy(editor, c.way);
        EXPECT_EQ(asked, "Do you want to save changes?");
        EXPECT_EQ(editor && editor->isVisible(), !c.closed);
        Appointment after;
        ASSERT_EQ(session_->ReadAppointment(*calendar_, stored.entryId, &after), S_OK);
        EXPECT_EQ(after.subject, c.saved ? read.subject + " (moved)" : read.subject);
        delete editor.data();
    }
}

TEST_F(EditorTest, AnUnchangedItemClosesUnaskedAndANewOneCannotBeDeleted) {
    Appointment stored = Put(QStringLiteral("Standing"), 9, 10);
    Appointment read;
    ASSERT_EQ(session_->ReadAppointment(*calendar_, stored.entryId, &read), S_OK);
    // No field changes here, so every way of closing must close without a question.
    for (Way way : {Way::kEscape, Way::kWindowClose, Way::kCancelButton}) {
        QPointer<AppointmentEditor> editor =
            new AppointmentEditor(*session_, *calendar_, read, false);
        editor->show();
        EXPECT_TRUE(Button(editor, QStringLiteral("&Delete"))->isEnabled());
        QString asked;
        AnswerNextQuestion(QMessageBox::Cancel, &asked);
        CloseBy(editor, way);
        // Without this the unused timer would still be pending when the next question comes up,
        // and it would answer that question with Cancel.
        QApplication::processEvents();  // lets the answering timer go by unused
        EXPECT_TRUE(asked.isEmpty());
        EXPECT_FALSE(editor && editor->isVisible());
        delete editor.data();
    }

    // A new item: Delete stays off until the first save; a failed save on Yes keeps it open.
    Appointment fresh;
    fresh.start = QDateTime(QDate(2026, 12, 15), QTime(9, 0)).toUTC();
    fresh.end = fresh.start.addSecs(1800);
    QPointer<AppointmentEditor> editor = new AppointmentEditor(*session_, *calendar_, fresh, false);
    editor->show();
    QToolButton* remove = Button(editor, QStringLiteral("&Delete"));
    EXPECT_FALSE(remove->isEnabled());
    editor->subjectField()->setText(QStringLiteral("Kick-off"));
    // An attendee named "Nobody Known" makes the save on Yes fail. The editor stays open and names
    // that attendee, and the calendar still holds just the earlier "Standing" item.
    editor->attendeesField()->setText(QStringLiteral("Nobody Known"));
    QString asked;
    AnswerNextQuestion(QMessageBox::Yes, &asked);
    CloseBy(editor, Way::kWindowClose);
    EXPECT_EQ(asked, "Do you want to save changes?");
    ASSERT_TRUE(editor && editor->isVisible());
    EXPECT_TRUE(editor->informationText().contains(QStringLiteral("Nobody Known")));
    EXPECT_EQ(Rows(calendar_->entryId).size(), 1u);
    // With the attendee cleared, Yes on Escape saves and closes the editor, which adds the second
    // row.
    editor->attendeesField()->clear();
    AnswerNextQuestion(QMessageBox::Yes, &asked);
    CloseBy(editor, Way::kEscape);
    EXPECT_FALSE(editor && editor->isVisible());
    EXPECT_EQ(Rows(calendar_->entryId).size(), 2u);
    delete editor.data();
}

TEST_F(EditorTest, ALabelWrittenAs16BitsIsShownAndSavedBackAs32Bits) {
    Appointment stored = Put(QStringLiteral("Host copy"), 9, 10);
    // The host writes the label as a 16-bit integer.
    mapi::ULONG tag = mapi::CHANGE_PROP_TYPE(session_->TagsOf(0).label, mapi::PT_I2);
    {
        // The message is opened for writing by its entry id inside the calendar folder, so the
        // change goes around the session's own save.
        com::ComPtr<mapi::IMAPIFolder> folder;
        ASSERT_EQ(session_->OpenFolder(*calendar_, &folder), S_OK);
        mapi::ULONG type = 0;
        com::ComPtr<mapi::IUnknown> object;
        ASSERT_EQ(folder->OpenEntry(static_cast<mapi::ULONG>(stored.entryId.size()),
                                    reinterpret_cast<mapi::ENTRYID*>(stored.entryId.data()), nullptr,
                                    mapi::MAPI_MODIFY, &type, object.Put()),
                  S_OK);
        auto message = com::QueryTo<mapi::IMessage>(object.Get());
        // Removes the 32-bit label so that the message holds only the 16-bit one, set next to 6.
        mapi::SizedSPropTagArray<1> old{1, {mapi::CHANGE_PROP_TYPE(tag, mapi::PT_LONG)}};
        ASSERT_EQ(message->DeleteProps(old.get(), nullptr), S_OK);
        mapi::SPropValue v{};
        v.ulPropTag = tag;
        v.Value.i = 6;
        ASSERT_EQ(message->SetProps(1, &v, nullptr), S_OK);
        ASSERT_EQ(message->SaveChanges(0), S_OK);
    }
    std::vector<ItemRow> rows = Rows(calendar_->entryId);
    ASSERT_EQ(rows.size(), 1u);
    // Both Rows and the editor read the 16-bit value: 6 shows as index 6, and saving index 9 reads
    // back as label 9.
    EXPECT_EQ(rows[0].appointment.label, 6);

    Appointment read;
    ASSERT_EQ(session_->ReadAppointment(*calendar_, stored.entryId, &read), S_OK);
    auto* editor = new AppointmentEditor(*session_, *calendar_, read, false);
    EXPECT_EQ(editor->labelField()->currentIndex(), 6);
    editor->labelField()->setCurrentIndex(9);
    ASSERT_TRUE(editor->SaveAndClose());
    EXPECT_EQ(Rows(calendar_->entryId)[0].appointment.label, 9);
}

}  // namespace

namespace {

using namespace desk;

class ExplorerTest : public desk_test::DeskFixture {};

// Collects the top-level menu titles in bar order, mnemonic ampersands included.
QStringList MenuTitles(QMenuBar* bar) {
    QStringList titles;
    for (QAction* action : bar->actions()) titles << action->text();
    return titles;
}

TEST_F(ExplorerTest, TheMenuBarIsDrawnFromItsCommandBarAndFollowsChanges) {
    // The session moves into the app, which leaves the fixture's session_ empty.
    DeskApp app(std::move(session_), 11);
    ExplorerWindow* explorer = app.NewExplorer();
    QMenuBar* bar = explorer->menuBar();
    EXPECT_EQ(MenuTitles(bar), (QStringList{"&File", "&Edit", "&View", "&Go", "&Tools", "&Actions", "&Help"}));

    CommandBar& model = explorer->menuBarModel();
    // The new popup lands among the titles ahead of Help, and its one button becomes the menu's
    // only action. Triggering that action runs the click handler once.
    CommandBarControl& popup = model.Controls().Add(ControlType::kPopup, 1, {}, 7, true);
    popup.setCaption(QStringLiteral("&Plenara"));
    int clicks = 0;
    CommandBarControl& button = popup.controls()->Add(ControlType::kButton);
    button.setCaption(QStringLiteral("&Settings"));
    button.AddClickHandler([&](CommandBarControl&, bool&) { ++clicks; });
    EXPECT_EQ(MenuTitles(bar).indexOf("&Plenara"), 6);  // before Help
    QMenu* menu = bar->actions()[6]->menu();
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 1);
    menu->actions()[0]->trigger();
    EXPECT_EQ(clicks, 1);

    // Deleting the popup takes its menu off the bar at once.
    popup.Delete();
    EXPECT_FALSE(MenuTitles(bar).contains("&Plenara"));
}

TEST_F(ExplorerTest, DeletingFromTheExplorerMovesToDeletedItemsAndNewWindowOpensAnother) {
    Appointment a = Put(QStringLiteral("Going"), 9, 10, 4);
    DeskApp app(std::move(session_), 12);
    ExplorerWindow* explorer = app.NewExplorer();
    ASSERT_EQ(explorer->appointments().items().size(), 1u);
    explorer->calendar()->select(a.entryId);
    // Controls are looked up by id in the menu bar model. Clicking Delete acts on the selected
    // appointment and moves it from the calendar to Deleted Items.
    CommandBarControl* remove = explorer->menuBarModel().FindControl(1, 478, {}, false, true);  // Delete
    ASSERT_NE(remove, nullptr);
    remove->Click();
    EXPECT_TRUE(Rows(calendar_->entryId, &app.session()).empty());
    ASSERT_EQ(Rows(app.session().stores()[0].deletedItemsId, &app.session()).size(), 1u);

    CommandBarControl* newWindow = explorer->menuBarModel().FindControl(1, 1108, {}, false, true);
    ASSERT_NE(newWindow, nullptr);
    // The second explorer opens on the same calendar folder as the first.
    newWindow->Click();
    ASSERT_EQ(app.Explorers().size(), 2u);
    EXPECT_EQ(app.Explorers()[1]->currentFolder().entryId, calendar_->entryId);
}

}  // namespace
