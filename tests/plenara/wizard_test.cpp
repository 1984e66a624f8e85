// The creation wizard on a profile of three stores (the mailbox "Mailbox - Ann" with the default
// calendar, public folders, the personal store "Archive"): each step's checks and messages, the
// rows and their colours, the proposed and the chosen target, the copy with its rows, and a copy
// that is cancelled or fails undone. The forms the wizard opens are fakes; its own controls run
// on Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <algorithm>

#include "app/debug_log.h"
#include "app/language.h"
#include "com/bstr.h"
#include "merge/database.h"
#include "merge/m_plenara.h"
#include "merge/merge_context.h"
#include "merge/merge_sql.h"
#include "profile_fixture.h"
#include "ui/dialogs.h"
#include "ui/frm_wizard.h"

namespace {

using namespace plenara;
using com::ComPtr;

// Adds two source calendars to ProfileTest's profile, builds wizards on demand and records what
// the wizard's two callbacks were given, so a test can check registration and showing after the
// wizard has run.
class WizardTest : public plenara_test::ProfileTest {
  protected:
    // carol_ lies in the Archive store and room_ in the public folders, so every test starts with
    // two sources, neither of them in the mailbox.
    void SetUp() override {
        ProfileTest::SetUp();
        carol_ = AddFolder(u"\\\\Archive\\Calendar", u"Carol");
        room_ = AddFolder(u"\\\\Public Folders\\Calendar", u"Room 2 Calendar");
    }
    void TearDown() override {
        // The wizard goes first, so it is destroyed while the host and context it was built on
        // still exist.
        wizard_.reset();
        ProfileTest::TearDown();
    }

    FrmWizard& Wizard() {
        // Each call replaces wizard_ and destroys the previous wizard, so a reference from an
        // earlier call must not be used afterwards. The registration callback counts its calls in
        // registered_ and answers registers_. The show callback keeps the entry ID in shown_.
        WizardServices services{*host_, *context_, [this] {
                                    ++registered_;
                                    return registers_;
                                },
                                [this](const std::string& entryId, const std::string&) { shown_ = entryId; },
                                {}};
        wizard_ = std::make_unique<FrmWizard>(std::move(services));
        return *wizard_;
    }
    // Entry and store ID of a folder as text, the form in which the database rows and the row tags
    // hold them.
    static std::string Id(rdo::IRDOFolder* folder) { return FolderText(folder, &rdo::IRDOFolder::get_EntryID); }
    static std::string Store(rdo::IRDOFolder* folder) { return FolderText(folder, &rdo::IRDOFolder::get_StoreID); }
    // Sets what the folder picker returns on its next use; the list may hold nullptr, as the
    // adding test does.
    void Pick(std::vector<ComPtr<rdo::IRDOFolder>> folders) { dialogs_.folders = std::move(folders); }
    // Messages come from the frmWizard section of the language strings, so expectations follow the
    // strings rather than fixed text.
    std::string Text(const char* key) { return GetString(*host_, "frmWizard", key); }
    // The texts of the boxes shown since the last call, with their titles.
    std::vector<std::pair<std::string, std::string>> Told() {
        std::vector<std::pair<std::string, std::string>> told;
        for (const PromptRequest& request : prompt_.asked) told.emplace_back(request.text, request.title);
        // Clearing means each call returns only the boxes shown since the one before.
        prompt_.asked.clear();
        return told;
    }
    QPushButton* Button(const char* name) { return wizard_->findChild<QPushButton*>(name); }
    // Reads the first field of the query's result as a number; atol turns text that is not a
    // number into 0.
    long Count(const std::string& sql) { return std::atol(FirstFieldText(*database_, sql).c_str()); }
    // Lists each item's subject with its label, sorted so the order in which items come back does
    // not matter. An item without a label counts as -1, and a folder whose items cannot be listed
    // gives an empty list.
    static std::vector<std::pair<std::string, short>> Contents(rdo::IRDOFolder* folder) {
        std::vector<std::pair<std::string, short>> contents;
        ComPtr<rdo::IRDOItems> items;
        com::LONG count = 0;
        if (com::FAILED(folder->get_Items(items.Put())) || com::FAILED(items->get_Count(&count))) return contents;
        // Items are numbered from 1 to count.
        for (com::LONG i = 1; i <= count; ++i) {
            ComPtr<rdo::IRDOMail> item;
            items->Item(i, item.Put());
            contents.emplace_back(ItemText(item.Get(), &rdo::IRDOMail::get_Subject), LabelOf(item.Get()).value_or(-1));
        }
        std::sort(contents.begin(), contents.end());
        return contents;
    }
    // Steps 1 and 2 with Carol (a user) and the meeting room (a resource) listed.
    void ListCarolAndRoom(FrmWizard& wizard) {
        wizard.Next();
        Pick({carol_, room_});
        wizard.Add();
        // Rows count from 1, so row 2 is room_. SetRowType(false) moves it from the default user
        // type to a resource, which the copy later writes as the "[@ Room 2] " marker and type 2.
        wizard.ClickRow(2);
        wizard.SetRowType(false);
    }

    std::unique_ptr<FrmWizard> wizard_;
    ComPtr<rdo::IRDOFolder> carol_, room_;
    int registered_ = 0;
    bool registers_ = true;  // what AddFoldersToKorrel answers
    // The entry ID given to the show callback; it stays empty when Finish shows nothing.
    std::string shown_;
};

TEST_F(WizardTest, BackNextAndCancelMoveThroughTheFirstThreeSteps) {
    FrmWizard& wizard = Wizard();
    EXPECT_EQ(wizard.windowTitle().toStdString(), "Plenara" + Text("Caption"));
    // On step 1 there is nothing to go back to.
    EXPECT_FALSE(Button("cmdBack")->isEnabled());
    wizard.Next();
    EXPECT_EQ(wizard.step(), 2);
    EXPECT_FALSE(Button("cmdNext")->isEnabled()) << "no source folder yet";
    Pick({carol_});
    wizard.Add();
    EXPECT_TRUE(Button("cmdNext")->isEnabled());
    wizard.Next();
    EXPECT_EQ(wizard.step(), 3);
    wizard.Back();
    wizard.Back();
    EXPECT_EQ(wizard.step(), 1);
    // The wizard is shown first, so the cancel can be seen hiding it.
    wizard.show();
    Button("cmdCancel")->click();
    EXPECT_FALSE(wizard.isVisible());
    EXPECT_EQ(wizard.result(), QDialog::Rejected);
    // Cancelling before the copy writes no member rows.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Users"), 0);
}

TEST_F(WizardTest, AddingRefusesWhatCannotBeASourceAndNamesTheRowsAfterTheirFolders) {
    ComPtr<rdo::IRDOFolder> group = AddFolder(u"\\\\Mailbox - Ann\\Calendar", u"Team");
    database_->AddGroup(Id(group.Get()), Store(group.Get()), kSchemaMyColors);
    FrmWizard& wizard = Wizard();
    wizard.Next();
    // Six picks go in at once. Inbox is refused with msgbox1, group because the database already
    // holds it as a group, and the second carol_ as a duplicate of the first. The null pick shows
    // no box, and the first carol_ and room_ are listed. Each box is titled with its folder's
    // name.
    Pick({Folder(u"\\\\Mailbox - Ann\\Inbox"), group, carol_, nullptr, room_, carol_});
    wizard.Add();
    EXPECT_EQ(Told(), (std::vector<std::pair<std::string, std::string>>{
                          {Text("msgbox1"), "Inbox"},
                          {Text("msgbox2a") + "Team" + Text("msgbox2b"), "Team"},
                          {Text("msgbox3"), "Carol"}}));
    Pick({room_});
    wizard.Add();
    // Adding a folder that is already listed is refused with the same message, msgbox3.
    EXPECT_EQ(Told(), (std::vector<std::pair<std::string, std::string>>{{Text("msgbox3"), "Room 2 Calendar"}}));
    const std::vector<WizardRow> rows = wizard.Rows();
    ASSERT_EQ(rows.size(), 2u);
    // The default calendar's name ("Calendar") leaves the proposed name.
    EXPECT_EQ(rows[1].text, "Room 2 Calendar");
    // The space before the removed word stays; MemberOfRow trims it when the member is made (see
    // TheMarkerAndTypeComeFromTheRow).
    EXPECT_EQ(rows[1].userName, "Room 2 ");
    EXPECT_EQ(rows[1].typeText, Text("tpUser"));
    EXPECT_EQ(rows[1].tag, Store(room_.Get()));
    EXPECT_EQ(rows[1].picture, kNoColorPicture);
    // Each of the two Add calls opened the picker with multiple selection allowed.
    EXPECT_EQ(dialogs_.multi, (std::vector<bool>{true, true}));

    // Removing every row disables Next again.
    wizard.ClickRow(1);
    // Removing row 1 moves the former row 2 into place 1, so row 1 is clicked again.
    wizard.Remove();
    wizard.ClickRow(1);
    wizard.Remove();
    EXPECT_FALSE(Button("cmdNext")->isEnabled());
}

TEST_F(WizardTest, MyColoursGiveTheFirstRowsLabelsInTurn) {
    std::vector<ComPtr<rdo::IRDOFolder>> calendars;
    // Eleven calendars, one more than the second run hands labels to.
    for (int i = 1; i <= 11; ++i)
        calendars.push_back(AddFolder(u"\\\\Archive\\Calendar", com::Utf8ToUtf16("Person " + std::to_string(i)).c_str()));
    // Each row's picture, in row order. The last block shows that picture = label + 1: label 4
    // gives picture 5.
    auto pictures = [](const FrmWizard& wizard) {
        std::vector<int> numbers;
        for (const WizardRow& row : wizard.Rows()) numbers.push_back(row.picture);
        return numbers;
    };
    {  // The schema chosen before adding: rows 1..9 get labels 1..9, later rows none.
        FrmWizard& wizard = Wizard();
        wizard.Next();
        wizard.ColorFocus();
        wizard.ColorFocus();  // asked once per run
        // schemaAsked records each time the schema question was put.
        EXPECT_EQ(dialogs_.schemaAsked.size(), 1u);
        Pick(calendars);
        wizard.Add();
        // With the schema chosen first, the first nine rows get pictures 2 to 10, and the tenth
        // and eleventh stay at picture 1.
        EXPECT_EQ(pictures(wizard), (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9, 10, 1, 1}));
    }
    {  // Chosen with the rows listed: rows 1..10 get labels 1..10.
        // This second call replaces the first wizard, which is why each block keeps its reference
        // in its own scope.
        FrmWizard& wizard = Wizard();
        wizard.Next();
        Pick(calendars);
        wizard.Add();
        wizard.ColorFocus();
        // Choosing with the rows already listed reaches one row further: rows 1 to 10 get pictures
        // 2 to 11, and only the eleventh stays at 1.
        EXPECT_EQ(pictures(wizard), (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 1}));
        wizard.ClickRow(11);
        wizard.SetRowColor(4);  // "Grey", label 4
        // Row 11 is index 10 in Rows(); colour 4 shows as picture 5.
        EXPECT_EQ(wizard.Rows()[10].picture, 5);
    }
}

TEST_F(WizardTest, TheMarkerAndTypeComeFromTheRow) {
    struct Case {
        const char* name;
        const char* type;
        std::string marker;
        short memberType;
        std::string memberName;
    } cases[] = {
        {" Carol ", "User", "[Carol] ", kMemberUser, "Carol"},
        {"Room 2", "Resource", "[@ Room 2] ", kMemberResource, "Room 2"},
        {"Carol", "user", "[@ Carol] ", kMemberResource, "Carol"},  // the type text is compared exactly
        {"  ", "User", " ", kMemberUser, " "},
    };
    for (const Case& c : cases) {
        // The row carries 4 in its last field, and every case expects colour 3. A name is trimmed
        // (" Carol " gives "Carol"). A user is marked "[name] " and anything else "[@ name] ". A
        // blank name gives a single space for both marker and name.
        const RowMember member = MemberOfRow({"id", "folder", c.name, c.type, "store", 4}, "User");
        EXPECT_EQ(member.marker, c.marker) << c.name;
        EXPECT_EQ(member.type, c.memberType) << c.name;
        EXPECT_EQ(member.name, c.memberName) << c.name;
        EXPECT_EQ(member.color, 3) << c.name;
    }
}

TEST_F(WizardTest, TheTargetIsProposedUnderTheDefaultCalendarOrChosenWhenItQualifies) {
    // Group and Group1 already exist under the default calendar, so the proposed target is the
    // first free name, Group2.
    AddFolder(u"\\\\Mailbox - Ann\\Calendar", u"Group");
    AddFolder(u"\\\\Mailbox - Ann\\Calendar", u"Group1");
    ComPtr<rdo::IRDOFolder> group = AddFolder(u"\\\\Archive\\Calendar", u"Team");
    database_->AddGroup(Id(group.Get()), Store(group.Get()), kSchemaMyColors);
    ComPtr<rdo::IRDOFolder> otherSource = AddFolder(u"\\\\Archive\\Calendar", u"Dora");
    // otherSource becomes the source of a member of the existing group Team, which is why it is
    // refused as a target with msgbox5.
    CUser member;
    member.UserName = "Dora";
    member.FolderID = Id(otherSource.Get());
    member.fStoreID = Store(otherSource.Get());
    member.GroupID = Id(group.Get());
    member.gStoreID = Store(group.Get());
    database_->AddUser(member);
    ComPtr<rdo::IRDOFolder> full = AddFolder(u"\\\\Archive\\Calendar", u"Holidays");
    // One appointment makes full a folder that is not empty, so the wizard asks (msgbox6) before
    // taking it.
    SaveAppointment(full.Get(), u"New Year");

    FrmWizard& wizard = Wizard();
    ListCarolAndRoom(wizard);
    wizard.Next();
    auto* path = wizard.findChild<QLineEdit*>("txtPath");
    // A path in the default store is shown without its store: "\Calendar\Group2".
    EXPECT_EQ(path->text().toStdString(), "\\Calendar\\Group2");
    // The proposal can be changed only through Browse, not by typing.
    EXPECT_TRUE(path->isReadOnly());

    struct Case {
        ComPtr<rdo::IRDOFolder> folder;
        std::string message;  // "" when the folder is taken
        PromptAnswer answer = PromptAnswer::kNo;
    } cases[] = {
        {Folder(u"\\\\Mailbox - Ann\\Inbox"), Text("msgbox1")},
        {group, Text("msgbox2a") + "Team" + Text("msgbox2b")},
        {carol_, Text("msgbox4")},
        {otherSource, Text("msgbox5")},
        {full, Text("msgbox6"), PromptAnswer::kNo},
        {full, Text("msgbox6"), PromptAnswer::kYes},
    };
    for (const Case& c : cases) {
        // The answer matters only for the msgbox6 question; the other cases are refusals.
        prompt_.answers = {c.answer};
        Pick({c.folder});
        wizard.Browse();
        auto told = Told();
        ASSERT_EQ(told.size(), 1u);
        // Every box on this step, refusal or question, is titled "Plenara", unlike the adding
        // step, which uses folder names.
        EXPECT_EQ(told[0], std::make_pair(c.message, std::string("Plenara")));
    }
    // Only the last answer took the folder; one in another store shows its whole path.
    EXPECT_EQ(wizard.target().entryId, Id(full.Get()));
    // A chosen folder is not created by the wizard, so a cancelled copy leaves it in place (see
    // the cancel test).
    EXPECT_FALSE(wizard.target().createdByWizard);
    EXPECT_EQ(path->text().toStdString(), "\\\\Archive\\Calendar\\Holidays");

    // The chosen target cannot become a source afterwards either.
    wizard.Back();
    Pick({full});
    wizard.Add();
    // The chosen target is refused as a source with msgbox4, the message for a source chosen as
    // target, and the rows stay at two.
    EXPECT_EQ(Told(), (std::vector<std::pair<std::string, std::string>>{{Text("msgbox4"), "Holidays"}}));
    EXPECT_EQ(wizard.Rows().size(), 2u);
}

TEST_F(WizardTest, TheCopyMarksEveryAppointmentAndWritesTheRows) {
    ComPtr<rdo::IRDOMail> visit = SaveAppointment(carol_.Get(), u"Visit");
    SaveAppointment(carol_.Get(), u"Review");
    SaveAppointment(room_.Get(), u"Board meeting");
    ComPtr<rdo::IRDOMail> task = SaveAppointment(room_.Get(), u"Not an appointment");
    // With this message class the item counts in the progress but is left out of the copy.
    ASSERT_EQ(task->put_MessageClass(com::Bstr("IPM.Appointment.Draft").get()), com::S_OK);
    ASSERT_EQ(task->Save(), com::S_OK);
    FrmWizard& wizard = Wizard();
    ListCarolAndRoom(wizard);
    wizard.ColorFocus();  // my colours
    wizard.ClickRow(1);
    // The row name is trimmed when copied, so the marker and the Users row both read "Carol
    // Smith".
    wizard.SetRowName("  Carol Smith ");
    std::vector<std::pair<int, int>> progress;
    // The observer receives (done, total); only its last call is checked below.
    wizard.setCopyObserver([&](int done, int total) { progress.emplace_back(done, total); });
    wizard.Next();
    wizard.Next();  // the copy

    // Step 5 is reached only after the copy has run inside the second Next.
    EXPECT_EQ(wizard.step(), 5);
    EXPECT_EQ(wizard.outcome(), WizardCopy::Outcome::kDone);
    EXPECT_EQ(progress.back(), std::make_pair(4, 4)) << "the item that is not copied counts too";
    // Either check passes, since a wizard that was never shown reports its buttons as not visible
    // even when they are not hidden.
    EXPECT_TRUE(Button("cmdFinish")->isVisible() || !Button("cmdFinish")->isHidden());
    EXPECT_TRUE(Button("cmdCancel")->isHidden());
    const WizardTarget target = wizard.target();
    EXPECT_TRUE(target.createdByWizard);
    // No folder named Group existed in this test, so the wizard creates its first proposal, Group,
    // under the default calendar.
    EXPECT_EQ(FolderText(target.folder.Get(), &rdo::IRDOFolder::get_FolderPath), "\\\\Mailbox - Ann\\Calendar\\Group");
    // Each subject carries its row's marker, and each item its row's label: 1 for the first row
    // and 2 for room_.
    EXPECT_EQ(Contents(target.folder.Get()), (std::vector<std::pair<std::string, short>>{
                                                 {"[@ Room 2] Board meeting", 2},
                                                 {"[Carol Smith] Review", 1},
                                                 {"[Carol Smith] Visit", 1}}));
    EXPECT_EQ(database_->GetColorSchema(target.entryId, target.storeId), kSchemaMyColors);
    // There is one Items row per copied appointment: three, not four.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Items WHERE GroupID = '" + target.entryId + "'"), 3);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Users WHERE UserName = 'Carol Smith' AND type = 1 AND color = 1"), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Users WHERE UserName = 'Room 2' AND type = 2 AND color = 2"), 1);
    // Registration is asked for once, after the copy.
    EXPECT_EQ(registered_, 1);

    wizard.Finish();
    // Finish passes the new folder's entry ID to the show callback.
    EXPECT_EQ(shown_, target.entryId);
}

// A folder that is made but whose registration failed is there: it is shown as made, with a
// note, and can be opened (the next start registers it).
TEST_F(WizardTest, AFolderMadeButNotYetRegisteredIsShownAsMade) {
    SaveAppointment(carol_.Get(), u"Visit");
    // The registration callback now answers false.
    registers_ = false;
    FrmWizard& wizard = Wizard();
    ListCarolAndRoom(wizard);
    wizard.Next();
    wizard.Next();
    EXPECT_EQ(wizard.outcome(), WizardCopy::Outcome::kNotRegistered);
    EXPECT_NE(wizard.findChild<QLabel*>("lblFolder")->text().toStdString().find(Text("notregistered")),
              std::string::npos);
    EXPECT_FALSE(wizard.findChild<QCheckBox*>("chkOpen")->isHidden());
    // The group's row is written even though registration failed.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Groups"), 1);
    const std::string made = wizard.target().entryId;
    wizard.Finish();
    EXPECT_EQ(shown_, made);
}

TEST_F(WizardTest, ACancelledCopyRemovesWhatItMadeAndLeavesAChosenFolderAsItWas) {
    // Five items, so a cancel at the third leaves the copy partly done.
    for (int i = 0; i < 5; ++i) SaveAppointment(carol_.Get(), u"Stand-up");
    ComPtr<rdo::IRDOFolder> chosen = AddFolder(u"\\\\Archive\\Calendar", u"Overview");
    SaveAppointment(chosen.Get(), u"Kept");
    // The same steps run once with a target the wizard creates and once with a chosen one.
    // registered_ and shown_ are not reset between the passes, so the second pass relies on the
    // first leaving them untouched.
    for (bool choose : {false, true}) {
        SCOPED_TRACE(choose ? "a chosen folder" : "a folder the wizard creates");
        FrmWizard& wizard = Wizard();
        ListCarolAndRoom(wizard);
        wizard.Next();
        if (choose) {
            // Yes answers the msgbox6 question, since chosen already holds an item.
            prompt_.answers = {PromptAnswer::kYes};
            Pick({chosen});
            wizard.Browse();
            // Discards that question, so later calls of Told see no leftovers.
            Told();
        }
        wizard.setCopyObserver([&](int done, int) {
            // Clicking Cancel from inside the observer, once the third item is done, cancels the
            // copy that is running.
            if (done == 3) Button("cmdCancel")->click();
        });
        wizard.Next();
        EXPECT_EQ(wizard.outcome(), WizardCopy::Outcome::kCancelled);
        EXPECT_EQ(wizard.findChild<QLabel*>("Label9")->text().toStdString(),
                  Text("cancelled") + "\n\n" + Text("undone"));
        EXPECT_TRUE(wizard.findChild<QCheckBox*>("chkOpen")->isHidden());
        // Nothing the copy wrote stays in the database.
        EXPECT_EQ(Count("SELECT COUNT(*) FROM Items"), 0);
        EXPECT_EQ(Count("SELECT COUNT(*) FROM Users"), 0);
        EXPECT_EQ(Count("SELECT COUNT(*) FROM Groups"), 0);
        ComPtr<rdo::IRDOFolder> gone;
        // In both passes no Group folder remains under the default calendar.
        EXPECT_EQ(session_->GetFolderFromPath(com::Bstr("\\\\Mailbox - Ann\\Calendar\\Group").get(), gone.Put()),
                  com::MAPI_E_NOT_FOUND);
        // The chosen folder keeps its own item and loses the ones copied into it.
        EXPECT_EQ(Contents(chosen.Get()), (std::vector<std::pair<std::string, short>>{{"Kept", 0}}));
        // The source keeps all five of its items.
        EXPECT_EQ(Contents(carol_.Get()).size(), 5u);
        EXPECT_EQ(registered_, 0);
        wizard.Finish();
        // After a cancel, Finish shows no folder.
        EXPECT_TRUE(shown_.empty());
    }
}

TEST_F(WizardTest, ASourceGoneBeforeTheCopyFailsItAndNothingIsLeft) {
    SaveAppointment(carol_.Get(), u"Visit");
    FrmWizard& wizard = Wizard();
    ListCarolAndRoom(wizard);
    // room_ is deleted after it was listed, so the wizard meets the missing source only when the
    // copy runs.
    ASSERT_EQ(room_->Delete(), com::S_OK);
    wizard.Next();
    wizard.Next();
    // The failure ends as kUndone, with the "faild" and "undone" texts joined by a blank line.
    EXPECT_EQ(wizard.outcome(), WizardCopy::Outcome::kUndone);
    EXPECT_EQ(wizard.findChild<QLabel*>("Label9")->text().toStdString(), Text("faild") + "\n\n" + Text("undone"));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Items"), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Users"), 0);
    ComPtr<rdo::IRDOFolder> gone;
    EXPECT_EQ(session_->GetFolderFromPath(com::Bstr("\\\\Mailbox - Ann\\Calendar\\Group").get(), gone.Put()),
              com::MAPI_E_NOT_FOUND);
}

}  // namespace
