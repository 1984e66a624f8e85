// The management panel on a profile of three stores: the tree of calendars, a Plenara folder's
// members as stored (also those whose calendars cannot be opened), the questions, saving the
// member list, and deleting the Plenara folder. The library is not logged on here: copies and
// re-marking are the process test's (panel_process_test.cpp).
#include <gtest/gtest.h>

#include <QFont>
#include <QPushButton>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include "app/language.h"
#include "mapi/mapi.h"
#include "merge/m_plenara.h"
#include "merge/merge_context.h"
#include "profile_fixture.h"
#include "ui/dialogs.h"
#include "ui/frm_management_panel.h"
#include "ui/image_lists.h"

namespace {

using namespace plenara;
using com::ComPtr;

// Each test starts from the Plenara folder Team in Ann's mailbox, stored with kSchemaMyColors,
// with members Carol (user, colour 3) and Room 2 (resource, colour 7) in the Archive store.
class PanelTest : public plenara_test::ProfileTest {
  protected:
    void SetUp() override {
        ProfileTest::SetUp();
        // The scripted colour dialog answers with kSchemaNoColors.
        dialogs_.schema = kSchemaNoColors;
        // A Plenara folder in the mailbox with two members in the personal store; the public
        // folders have no calendar.
        team_ = AddFolder(u"\\\\Mailbox - Ann\\Calendar", u"Team");
        carol_ = AddFolder(u"\\\\Archive\\Calendar", u"Carol");
        room_ = AddFolder(u"\\\\Archive\\Calendar", u"Room 2");
        // Deleting its calendar leaves the public store with no calendar, which keeps it out of
        // the tree.
        ASSERT_EQ(Folder(u"\\\\Public Folders\\Calendar")->Delete(), com::S_OK);
        database_->AddGroup(EntryId(team_), StoreId(team_), kSchemaMyColors);
        Member("Carol", kMemberUser, 3, carol_);
        Member("Room 2", kMemberResource, 7, room_);
    }
    void TearDown() override {
        // The panel is released first, since it was built over the host and context of the base
        // fixture.
        panel_.reset();
        ProfileTest::TearDown();
    }
    static std::string EntryId(const ComPtr<rdo::IRDOFolder>& f) { return Id(f.Get(), &rdo::IRDOFolder::get_EntryID); }
    static std::string StoreId(const ComPtr<rdo::IRDOFolder>& f) { return Id(f.Get(), &rdo::IRDOFolder::get_StoreID); }
    void Member(const std::string& name, short type, short color, const ComPtr<rdo::IRDOFolder>& source,
                const std::string& storeId = "") {
        CUser user;
        user.UserName = name;
        user.UserType = type;
        user.Color = color;
        user.FolderID = EntryId(source);
        user.fStoreID = storeId.empty() ? StoreId(source) : storeId;
        user.GroupID = EntryId(team_);
        user.gStoreID = StoreId(team_);
        database_->AddUser(user);
    }
    FrmManagementPanel& Panel() {
        // Each call builds a fresh panel and replaces any earlier one; the last service records
        // each folder id the panel reports as detached.
        panel_ = std::make_unique<FrmManagementPanel>(PanelServices{*host_, *context_, {}, [this](const std::string& id) {
                                                                         detached_.push_back(id);
                                                                     }});
        panel_->Init();
        return *panel_;
    }
    std::vector<std::string> Members() {
        std::vector<std::string> members;
        // One string per row: name, type text and picture number, joined by slashes.
        for (const PanelRow& row : panel_->Rows()) members.push_back(row.userName + "/" + row.typeText + "/" + std::to_string(row.picture));
        return members;
    }
    // A new logon on the profile as it is now.
    void Relogon() {
        // Ids are taken first and the folder pointers released before logoff; each folder is then
        // reopened by id in the new session, and one that fails to reopen stays empty.
        ComPtr<rdo::IRDOFolder>* folders[] = {&team_, &carol_, &room_};
        std::vector<std::pair<std::string, std::string>> ids;
        for (auto* f : folders) ids.emplace_back(EntryId(*f), StoreId(*f));
        for (auto* f : folders) f->Reset();
        session_->Logoff();
        com::Variant missing = com::Variant::Missing();
        const com::VARIANT& m = missing.get();
        ASSERT_EQ(session_->Logon(m, m, m, m, m, m), com::S_OK);
        for (size_t i = 0; i < ids.size(); ++i)
            session_->GetFolderFromID(com::Bstr(ids[i].first).get(), com::Variant(ids[i].second.c_str()).get(),
                                      folders[i]->Put());
    }
    // atol gives 0 for text that does not start with a number.
    long Count(const std::string& sql) { return std::atol(FirstFieldText(*database_, sql).c_str()); }
    std::string Text(const char* key) { return GetString(*host_, "frmManagementPanel", key); }

    std::unique_ptr<FrmManagementPanel> panel_;
    ComPtr<rdo::IRDOFolder> team_, carol_, room_;
    std::vector<std::string> detached_;
};

TEST_F(PanelTest, TheTreeShowsOnlyCalendarsAndSelectsTheFirstPlenaraFolder) {
    FrmManagementPanel& panel = Panel();
    std::vector<std::string> nodes;
    for (QTreeWidgetItemIterator it(panel.tree()); *it; ++it) {
        std::string text = (*it)->text(0).toStdString();
        // Only Team, the Plenara folder, shows bold here.
        if ((*it)->font(0).bold()) text += " (bold)";
        // Indentation gives depth: none for a store, two spaces for a child, four for anything
        // deeper.
        nodes.push_back(std::string((*it)->parent() ? (*it)->parent()->parent() ? "    " : "  " : "") + text);
    }
    // No Public Folders (no calendar), no mail folders.
    EXPECT_EQ(nodes, (std::vector<std::string>{"Mailbox - Ann", "  Calendar", "    Team (bold)", "Archive",
                                               "  Calendar", "    Carol", "    Room 2"}));
    EXPECT_EQ(panel.currentFolder(), EntryId(team_));
    // The picture here is the stored colour plus one: Carol's 3 gives 4, and Room 2's 7 gives 8.
    EXPECT_EQ(Members(), (std::vector<std::string>{"Carol/User/4", "Room 2/Resource/8"}));
    EXPECT_EQ(panel.colorSchema(), kSchemaMyColors);
    // Loading the stored members does not count as an edit.
    EXPECT_FALSE(panel.dirty());
}

TEST_F(PanelTest, AMemberThatCannotBeOpenedIsListedGreyAndKeptAndOneThatIsGoneLeavesOnSave) {
    // Dave's calendar is in a store that has left the profile; Dora's calendar is deleted.
    AddStore("dave.store", u"Mailbox - Dave", mapi::kStoreKindMailbox);
    // The new store is logged on to before its calendar is looked up.
    Relogon();
    ComPtr<rdo::IRDOFolder> dave = Folder(u"\\\\Mailbox - Dave\\Calendar");
    ComPtr<rdo::IRDOFolder> dora = AddFolder(u"\\\\Archive\\Calendar", u"Dora");
    Member("Dave", kMemberUser, 1, dave);
    Member("Dora", kMemberUser, 2, dora);
    ASSERT_EQ(dora->Delete(), com::S_OK);
    // The folder from Dave's store is released before that store leaves the profile.
    dave.Reset();
    ASSERT_EQ(mapi::RemoveProfileStore("Outlook", "Mailbox - Dave"), com::S_OK);
    Relogon();
    FrmManagementPanel& panel = Panel();
    std::vector<PanelRow> rows = panel.Rows();
    // Rows for Carol, Room 2, Dave and Dora: Dave's store has left the profile and Dora's folder
    // was deleted.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[2].state, PanelRow::State::kUnavailable);
    EXPECT_EQ(rows[3].state, PanelRow::State::kGone);
    // Dave's row, the third top-level item of the member list, carries the unavailable text as its
    // tooltip.
    const QTreeWidgetItem* grey = panel.findChild<QTreeWidget*>("lvFolders")->topLevelItem(2);
    EXPECT_EQ(grey->toolTip(0).toStdString(), Text("unavailable"));

    // An unrelated change: Dave stays, Dora goes.
    panel.ClickRow(1);
    panel.SetRowColor(5);
    panel.Save();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Users WHERE username = 'Dave'"), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Users WHERE username = 'Dora'"), 0);
    // Save keeps the unavailable Dave and drops the gone Dora, which leaves three rows.
    EXPECT_EQ(panel.Rows().size(), 3u);
}

TEST_F(PanelTest, AddedMembersAreStoredBySaveAndRemovedOnesLoseTheirRows) {
    ComPtr<rdo::IRDOFolder> dave = AddFolder(u"\\\\Archive\\Calendar", u"Dave Calendar");
    FrmManagementPanel& panel = Panel();
    // The Inbox is not a calendar and Team is itself a Plenara folder, so each is refused with a
    // question. Carol is already listed and is skipped without one. Only Dave's calendar is added.
    dialogs_.folders = std::vector<ComPtr<rdo::IRDOFolder>>{Folder(u"\\\\Mailbox - Ann\\Inbox"), team_, carol_, dave};
    panel.Add();
    EXPECT_EQ(prompt_.asked.size(), 2u);  // not a calendar; a Plenara folder; Carol is listed already
    EXPECT_EQ(prompt_.asked[0].text, Text("msgbox1"));
    EXPECT_EQ(prompt_.asked[1].text, Text("msgbox2"));
    ASSERT_EQ(panel.Rows().size(), 3u);
    EXPECT_TRUE(panel.Rows()[2].isNew);
    // The folder name "Dave Calendar" yields the row name "Dave ", trailing space included.
    EXPECT_EQ(panel.Rows()[2].userName, "Dave ");
    EXPECT_TRUE(panel.dirty());

    panel.ClickRow(1);
    panel.Remove();
    panel.Save();
    EXPECT_FALSE(panel.dirty());
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Users WHERE username = 'Carol'"), 0);
    // The new member is saved as type 1 with colour 0.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Users WHERE username = 'Dave ' AND type = 1 AND color = 0"), 1);
    // Dave's picture 1 is colour 0 plus one; Carol's removal leaves him second.
    EXPECT_EQ(Members(), (std::vector<std::string>{"Room 2/Resource/8", "Dave /User/1"}));
    EXPECT_FALSE(panel.Rows()[1].isNew);
}

TEST_F(PanelTest, LeavingAFolderWithUnsavedEditsAsksAndNoDropsThem) {
    FrmManagementPanel& panel = Panel();
    panel.ClickRow(1);
    EXPECT_FALSE(panel.dirty()) << "filling a row's settings is no edit";
    panel.SetRowName("Carol Smith");
    ASSERT_TRUE(panel.dirty());
    prompt_.answers = {PromptAnswer::kNo};
    // No to the unsaved-edits question drops the rename, but the switch still happens, so
    // returning to Team shows the stored names.
    ASSERT_TRUE(panel.SelectFolder(EntryId(carol_)));
    ASSERT_EQ(prompt_.asked.size(), 1u);
    EXPECT_EQ(prompt_.asked[0].text, Text("msgbox4"));
    panel.SelectFolder(EntryId(team_));
    EXPECT_EQ(Members(), (std::vector<std::string>{"Carol/User/4", "Room 2/Resource/8"}));

    // The colours button asks with the stored schema; its answer is saved with the folder.
    panel.Colours();
    // The dialog is asked with the stored schema; when Close asks about the change, Yes saves the
    // scripted answer.
    EXPECT_EQ(dialogs_.schemaAsked, std::vector<short>{kSchemaMyColors});
    prompt_.answers = {PromptAnswer::kYes};
    panel.Close();
    EXPECT_EQ(database_->GetColorSchema(EntryId(team_), StoreId(team_)), kSchemaNoColors);
}

TEST_F(PanelTest, DeletingThePlenaraFolderMovesItIntoDeletedItemsWithoutItsRows) {
    // Another Plenara folder in the personal store, and an earlier "Team" in Deleted Items.
    ComPtr<rdo::IRDOFolder> other = AddFolder(u"\\\\Archive\\Calendar", u"Leads");
    // A "Team" already in Deleted Items makes the moved folder "Team (2)".
    AddFolder(u"\\\\Mailbox - Ann\\Deleted Items", u"Team");
    database_->AddGroup(EntryId(other), StoreId(other), kSchemaMyColors);
    CUser shared;  // Room 2 is a member of both
    shared.UserName = "Room 2";
    shared.UserType = kMemberResource;
    shared.FolderID = EntryId(room_);
    shared.fStoreID = StoreId(room_);
    shared.GroupID = EntryId(other);
    shared.gStoreID = StoreId(other);
    // Room 2 also belongs to Leads, so deleting Team must keep that row.
    database_->AddUser(shared);
    FrmManagementPanel& panel = Panel();
    ASSERT_TRUE(panel.SelectFolder(EntryId(team_)));
    prompt_.answers = {PromptAnswer::kNo};
    panel.Delete();
    // The question puts the quoted folder name where the language text has "#folder#", so both are
    // found at the same offset.
    EXPECT_EQ(prompt_.asked.back().text.find("\"Team\""), Text("msgbox5").find("\"#folder#\""));
    // No keeps both groups.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Groups"), 2);

    prompt_.answers = {PromptAnswer::kYes};
    panel.Delete();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Groups"), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Users WHERE GroupID = '" + EntryId(team_) + "'"), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Users"), 1) << "Leads keeps Room 2";
    // The detach service is told once, with Team's id.
    EXPECT_EQ(detached_, std::vector<std::string>{EntryId(team_)});
    ComPtr<rdo::IRDOFolder> moved;
    EXPECT_EQ(session_->GetFolderFromPath(com::Bstr("\\\\Mailbox - Ann\\Deleted Items\\Team (2)").get(), moved.Put()),
              com::S_OK);
    // The tree shows the default calendar now.
    ComPtr<rdo::IRDOFolder> calendar;
    session_->GetDefaultFolder(rdo::olFolderCalendar, calendar.Put());
    EXPECT_EQ(panel.currentFolder(), EntryId(calendar));

    // A Plenara folder of another store goes into the default store's Deleted Items too.
    ASSERT_TRUE(panel.SelectFolder(EntryId(other)));
    prompt_.answers = {PromptAnswer::kYes};
    panel.Delete();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Groups"), 0);
    EXPECT_EQ(session_->GetFolderFromPath(com::Bstr("\\\\Mailbox - Ann\\Deleted Items\\Leads").get(), moved.Put()),
              com::S_OK);

    panel.StartWizard();
    // The wizard request is recorded as true in the scripted dialogs.
    EXPECT_EQ(dialogs_.wizard, std::vector<bool>{true});
}

}  // namespace
