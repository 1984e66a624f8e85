// The Plenara-folder side of the merge through real processes: another process creates an
// appointment in a Plenara folder or edits a copy there; the program in this process puts it
// into the members' calendars the user picks and writes edits back to their owners.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "merge/merge_context.h"
#include "merge_fixture.h"
#include "ui/dialogs.h"
#include "win/registry.h"

namespace plenara_test {
namespace {

// The member list answers with the members named here; the other forms are not used.
class PickingDialogs : public plenara::Dialogs {
  public:
    plenara::PickedFolders SelectFolder(bool) override { return std::nullopt; }
    short GetColorSchema(short current) override { return current; }
    void GetUsers(std::vector<plenara::CUser>& members, rdo::IRDOMail* item) override {
        ++asked;
        offered.clear();
        for (const auto& member : members) offered.push_back(member.UserName);
        subject = plenara::ItemText(item, &rdo::IRDOMail::get_Subject);
        std::erase_if(members, [&](const plenara::CUser& m) { return pick.count(m.UserName) == 0; });
        if (whilePicking) whilePicking();
    }
    bool CreateBlankAppointment(const std::string&, const std::string&) override { return true; }
    std::unique_ptr<plenara::ProgressWindow> ShowProgress(const std::string&) override { return {}; }
    void ShowWizardModal(bool) override {}

    std::set<std::string> pick;
    std::function<void()> whilePicking;  // runs before the member list answers
    int asked = 0;
    std::vector<std::string> offered;
    std::string subject;
};

class PlenaraFolderSideTest : public StoreEventMergeTest {
  protected:
    void SetUp() override {
        StoreEventMergeTest::SetUp();
        team = Folder("\\\\Personal Folders\\Calendar\\Team");
        carol = Folder("\\\\Personal Folders\\Calendar\\Carol");
        room = Folder("\\\\Personal Folders\\Calendar\\Room 2");
        dora = Folder("\\\\Team Calendars\\Dora");
        Appl().database()->AddGroup(team.entryId, team.storeId, plenara::kSchemaMyColors);
        Member("Carol", plenara::kMemberUser, 3, carol, team);
        Member("Room 2", plenara::kMemberResource, 7, room, team);
        Member("Dora", plenara::kMemberUser, 2, dora, team);
        Appl().mergeContext()->dialogs = &dialogs_;
        ASSERT_TRUE(Appl().AddFoldersToKorrel());
    }
    long Count(const std::string& sql) {
        auto rows = Appl().database()->OpenRecordset(sql);
        return rows && !rows->eof() ? std::atol(plenara::FieldText(*rows, 0).c_str()) : -1;
    }
    std::string CopyNamed(const std::string& subject) {
        for (const Copy& copy : Items(team))
            if (copy.subject == subject) return copy.entryId;
        return "";
    }
    // An appointment made in the Plenara folder for Carol and Room 2: two source items, two
    // marked copies of one identity.
    void MakeVisitForCarolAndRoom() {
        dialogs_.pick = {"Carol", "Room 2"};
        Put(team.path, "Visit", "4");
        const std::vector<std::string> merged = {"[@ Room 2] Visit", "[Carol] Visit"};
        ASSERT_TRUE(Eventually([&] { return Subjects(Items(team)) == merged; }, 30))
            << ::testing::PrintToString(Subjects(Items(team)));
    }

    PickingDialogs dialogs_;
    FolderIds team, carol, room, dora;
};

TEST_F(PlenaraFolderSideTest, AnAppointmentMadeInAPlenaraFolderGoesToThePickedMembersAndComesBackMarked) {
    MakeVisitForCarolAndRoom();
    EXPECT_EQ(dialogs_.asked, 1);
    EXPECT_EQ(dialogs_.subject, "Visit");
    EXPECT_EQ(dialogs_.offered, (std::vector<std::string>{"Carol", "Room 2", "Dora"}));
    EXPECT_EQ(Subjects(Items(carol)), std::vector<std::string>{"Visit"});
    EXPECT_EQ(Subjects(Items(room)), std::vector<std::string>{"Visit"});
    EXPECT_TRUE(Items(dora).empty());
    for (const Copy& copy : Items(team)) EXPECT_EQ(copy.label, copy.subject[1] == 'C' ? 3 : 7);
    EXPECT_EQ(Count("SELECT COUNT(gItemID) FROM Items"), 2);
    EXPECT_EQ(Count("SELECT COUNT(ItemID) FROM Temp"), 0);
    auto identities = Appl().database()->OpenRecordset("SELECT DISTINCT ID FROM Items");
    ASSERT_TRUE(identities && !identities->eof());
    identities->MoveNext();
    EXPECT_TRUE(identities->eof()) << "one identity for both copies";
    // Nothing came back as a copy of a copy.
    plenara::DoEvents();
    EXPECT_EQ(Items(team).size(), 2u);
    EXPECT_EQ(Items(carol).size(), 1u);
}

TEST_F(PlenaraFolderSideTest, WithNoMemberPickedTheAppointmentStaysAsItIs) {
    dialogs_.pick = {};
    Put(team.path, "Just here", "4");
    ASSERT_TRUE(Eventually([&] { return dialogs_.asked == 1; }, 30));
    plenara::DoEvents();
    EXPECT_EQ(Subjects(Items(team)), std::vector<std::string>{"Just here"});
    EXPECT_EQ(Count("SELECT COUNT(gItemID) FROM Items"), 0);
    EXPECT_TRUE(Items(carol).empty());
}

TEST_F(PlenaraFolderSideTest, AnEditedCopyWithoutSiblingsIsWrittenToItsSourceWithoutAQuestion) {
    dialogs_.pick = {"Carol"};
    Put(team.path, "Visit", "4");
    ASSERT_TRUE(Eventually([&] { return Subjects(Items(team)) == std::vector<std::string>{"[Carol] Visit"}; }, 30));
    ASSERT_EQ(RunChild(STORE_TOOL, {"set", CopyNamed("[Carol] Visit"), "--subject", "[Carol] Visit at nine"}), 0);
    ASSERT_TRUE(Eventually([&] { return Subjects(Items(carol)) == std::vector<std::string>{"Visit at nine"}; }, 30))
        << ::testing::PrintToString(Subjects(Items(carol)));
    ASSERT_TRUE(Eventually([&] { return Subjects(Items(team)) == std::vector<std::string>{"[Carol] Visit at nine"}; }, 30))
        << ::testing::PrintToString(Subjects(Items(team)));
    EXPECT_TRUE(prompt_.asked.empty());
    EXPECT_EQ(Items(team)[0].label, 3);
    EXPECT_EQ(Items(carol)[0].label, 0);  // the member's colour stays in the Plenara folder
    EXPECT_EQ(Count("SELECT COUNT(gItemID) FROM Items"), 1);
}

// Editing one of two siblings: No changes only that member's source; Yes changes both, each
// copy keeping its own owner's marker and colour.
TEST_F(PlenaraFolderSideTest, AnEditedSiblingChangesTheOtherMembersSourcesOnlyWhenTheUserSaysSo) {
    MakeVisitForCarolAndRoom();
    prompt_.answers = {plenara::PromptAnswer::kNo};
    ASSERT_EQ(RunChild(STORE_TOOL, {"set", CopyNamed("[Carol] Visit"), "--subject", "[Carol] Visit at nine"}), 0);
    ASSERT_TRUE(Eventually([&] { return Subjects(Items(carol)) == std::vector<std::string>{"Visit at nine"}; }, 30));
    ASSERT_TRUE(Eventually([&] {
        return Subjects(Items(team)) == std::vector<std::string>{"[@ Room 2] Visit", "[Carol] Visit at nine"};
    }, 30)) << ::testing::PrintToString(Subjects(Items(team)));
    ASSERT_EQ(prompt_.asked.size(), 1u);
    EXPECT_EQ(prompt_.asked[0].buttons, plenara::PromptButtons::kYesNo);
    EXPECT_EQ(Subjects(Items(room)), std::vector<std::string>{"Visit"});

    prompt_.answers = {plenara::PromptAnswer::kYes};
    ASSERT_EQ(RunChild(STORE_TOOL, {"set", CopyNamed("[@ Room 2] Visit"), "--subject", "[@ Room 2] Visit at ten"}), 0);
    ASSERT_TRUE(Eventually([&] {
        return Subjects(Items(carol)) == std::vector<std::string>{"Visit at ten"} &&
               Subjects(Items(room)) == std::vector<std::string>{"Visit at ten"};
    }, 30)) << ::testing::PrintToString(Subjects(Items(carol)));
    // A source copied again marks a resource "[@Name]".
    const std::vector<std::string> both = {"[@Room 2] Visit at ten", "[Carol] Visit at ten"};
    ASSERT_TRUE(Eventually([&] { return Subjects(Items(team)) == both; }, 30))
        << ::testing::PrintToString(Subjects(Items(team)));
    for (const Copy& copy : Items(team)) EXPECT_EQ(copy.label, copy.subject[1] == 'C' ? 3 : 7) << copy.subject;
    EXPECT_EQ(Count("SELECT COUNT(gItemID) FROM Items"), 2);
    EXPECT_EQ(prompt_.asked.size(), 2u);
}

// The picked member's calendar is gone by the time the appointment is copied: nothing
// reached a calendar, so the user's appointment stays and the user is told.
TEST_F(PlenaraFolderSideTest, WhenNoPickedCalendarTakesTheAppointmentItStaysAndTheUserIsTold) {
    dialogs_.pick = {"Dora"};
    dialogs_.whilePicking = [&] {
        ASSERT_EQ(RunChild(STORE_TOOL, {"rmfolder", dora.path}), 0);
    };
    Put(team.path, "Visit", "4");
    ASSERT_TRUE(Eventually([&] { return !prompt_.asked.empty(); }, 30));
    EXPECT_EQ(prompt_.asked[0].buttons, plenara::PromptButtons::kOk);
    EXPECT_NE(prompt_.asked[0].text.find("stays in this Plenara folder"), std::string::npos);
    EXPECT_EQ(Subjects(Items(team)), std::vector<std::string>{"Visit"});
    EXPECT_EQ(Count("SELECT COUNT(gItemID) FROM Items"), 0);
}

// An edit whose copy into the owner's calendar fails loses nothing: the source item is only
// deleted once its replacement is saved.
TEST_F(PlenaraFolderSideTest, AnEditThatCannotBeWrittenBackLeavesTheSourceItemInPlace) {
    dialogs_.pick = {"Carol"};
    Put(team.path, "Visit", "4");
    ASSERT_TRUE(Eventually([&] { return Subjects(Items(team)) == std::vector<std::string>{"[Carol] Visit"}; }, 30));
    // Without the safe appointment class no item can be copied.
    ASSERT_EQ(win::RegDeleteTree(win::HKEY_CLASSES_ROOT, "Redemption.SafeAppointmentItem"), 0);
    ASSERT_EQ(RunChild(STORE_TOOL, {"set", CopyNamed("[Carol] Visit"), "--subject", "[Carol] Visit at nine"}), 0);
    ASSERT_TRUE(Eventually([&] { return LibraryLog().find("CPlenara_OnChangedInGroup()") != std::string::npos; }, 30));
    EXPECT_EQ(Subjects(Items(carol)), std::vector<std::string>{"Visit"});
    EXPECT_EQ(Subjects(Items(team)), std::vector<std::string>{"[Carol] Visit at nine"});
    EXPECT_EQ(Count("SELECT COUNT(gItemID) FROM Items"), 1);
}

}  // namespace
}  // namespace plenara_test
