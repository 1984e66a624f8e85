// The management panel through real processes: the program in this process opens its panel as
// the tray menu does; the store tool fills the members' calendars from another process.
#include <gtest/gtest.h>

#include "merge/merge_context.h"
#include "fake_dialogs.h"
#include "merge_fixture.h"
#include "ui/dialogs.h"
#include "ui/frm_management_panel.h"
#include "ui/program_windows.h"

namespace plenara_test {
namespace {

using com::ComPtr;


class PanelProcessTest : public StoreEventMergeTest {
  protected:
    void SetUp() override {
        StoreEventMergeTest::SetUp();
        ASSERT_EQ(RunChild(STORE_TOOL, {"mkfolder", "\\\\Mailbox - Ann\\Calendar\\Team"}), 0);
        team = Folder("\\\\Mailbox - Ann\\Calendar\\Team");
        carol = Folder("\\\\Personal Folders\\Calendar\\Carol");
        dora = Folder("\\\\Team Calendars\\Dora");
        Put(carol.path, "Visit", "0");
        Put(dora.path, "Workshop", "0");
        Put(dora.path, "Review", "0");
        form_->TimerSync.SetInterval(1000);
        Appl().database()->AddGroup(team.entryId, team.storeId, plenara::kSchemaMyColors);
        Member("Carol", plenara::kMemberUser, 3, carol, team);
        ASSERT_TRUE(Appl().AddFoldersToKorrel());
        plenara::CUser first;
        first.UserName = "Carol";
        first.UserType = plenara::kMemberUser;
        first.Color = 3;
        first.FolderID = carol.entryId;
        first.fStoreID = carol.storeId;
        first.GroupID = team.entryId;
        first.gStoreID = team.storeId;
        plenara::CopyItems(*Appl().mergeContext(), first);
        dialogs.schema = plenara::kSchemaNoColors;
        Appl().mergeContext()->dialogs = &dialogs;
    }
    long Count(const std::string& sql) { return std::atol(plenara::FirstFieldText(*Appl().database(), sql).c_str()); }
    ComPtr<rdo::IRDOFolder> Open(const FolderIds& ids) {
        ComPtr<rdo::IRDOFolder> folder;
        Appl().session()->GetFolderFromID(com::Bstr(ids.entryId).get(), com::Variant(ids.storeId.c_str()).get(),
                                          folder.Put());
        return folder;
    }

    ScriptedDialogs dialogs;
    FolderIds team, carol, dora;
};

TEST_F(PanelProcessTest, MembersAddedRemovedAndRecolouredInThePanelChangeThePlenaraFolder) {
    ASSERT_EQ(Subjects(Items(team)), std::vector<std::string>{"[Carol] Visit"});
    plenara::ProgramWindows windows(*host_);
    windows.SetApplication([this] { return form_->appl(); });
    windows.ShowManagementPanel();
    plenara::FrmManagementPanel* panel = windows.panel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->currentFolder(), team.entryId);  // the first Plenara folder

    // Dora joins as a resource.
    dialogs.folders = std::vector<ComPtr<rdo::IRDOFolder>>{Open(dora)};
    panel->Add();
    panel->ClickRow(2);
    panel->SetRowType(false);
    panel->Save();
    // (A bulk copy marks a resource "[@Name] ", the merge of a new appointment "[@ Name] ".)
    const std::vector<std::string> both = {"[@Dora] Review", "[@Dora] Workshop", "[Carol] Visit"};
    EXPECT_EQ(Subjects(Items(team)), both);
    // A later appointment of hers follows through the merge.
    Put(dora.path, "Offsite", "0");
    EXPECT_TRUE(Eventually([&] { return Items(team).size() == 4; }, 30)) << ::testing::PrintToString(Subjects(Items(team)));

    // Carol leaves: her copies and rows go.
    panel->ClickRow(1);
    panel->Remove();
    panel->Save();
    EXPECT_EQ(Subjects(Items(team)), (std::vector<std::string>{"[@ Dora] Offsite", "[@Dora] Review", "[@Dora] Workshop"}));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Items WHERE folderID = '" + carol.entryId + "'"), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Users WHERE folderID = '" + carol.entryId + "'"), 0);

    // No colours any more: every copy is re-marked without its label.
    ASSERT_EQ(Items(team)[0].label, 0);  // Dora's colour was none; give her one first
    panel->ClickRow(1);
    panel->SetRowColor(6);
    panel->Save();
    for (const Copy& copy : Items(team)) EXPECT_EQ(copy.label, 6) << copy.subject;
    EXPECT_EQ(Subjects(Items(team)), (std::vector<std::string>{"[@ Dora] Offsite", "[@ Dora] Review", "[@ Dora] Workshop"}))
        << "re-marked";
    panel->Colours();
    panel->Save();
    for (const Copy& copy : Items(team)) EXPECT_EQ(copy.label, 0) << copy.subject;
    EXPECT_EQ(Appl().database()->GetColorSchema(team.entryId, team.storeId), plenara::kSchemaNoColors);

    // Deleting the Plenara folder moves it into Deleted Items; its rows go.
    prompt_.answers = {plenara::PromptAnswer::kYes};
    panel->Delete();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Groups"), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Users"), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Items"), 0);
    EXPECT_EQ(Folder("\\\\Mailbox - Ann\\Deleted Items\\Team").entryId.empty(), false);
    panel->Close();
    EXPECT_TRUE(Eventually([&] { return windows.panel() == nullptr; }));
}

}  // namespace
}  // namespace plenara_test
