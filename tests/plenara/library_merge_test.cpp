// The library-driven merge through real processes: members' calendars and Plenara folders in
// mailboxes (store kind 3), whose changes the sharing library finds on each synchronisation
// pass; another process writes into them.
#include <gtest/gtest.h>

#include "app/system.h"
#include "merge/library_engine.h"
#include "merge/merge_context.h"
#include "merge_fixture.h"
#include "ui/dialogs.h"

namespace plenara_test {
namespace {

class LibraryMergeTest : public StoreEventMergeTest {
  protected:
    void SetUp() override {
        StoreEventMergeTest::SetUp();
        for (const char* path : {"\\\\Mailbox - Bob\\Calendar\\Standups", "\\\\Mailbox - Ann\\Calendar\\Team"})
            ASSERT_EQ(RunChild(STORE_TOOL, {"mkfolder", path}), 0) << path;
        bob = Folder("\\\\Mailbox - Bob\\Calendar\\Standups");
        team = Folder("\\\\Mailbox - Ann\\Calendar\\Team");
        personal = Folder("\\\\Personal Folders\\Calendar\\Team");
        Appl().database()->AddGroup(team.entryId, team.storeId, plenara::kSchemaMyColors);
        Appl().database()->AddGroup(personal.entryId, personal.storeId, plenara::kSchemaMyColors);
        Member("Bob", plenara::kMemberUser, 5, bob, team);
        Member("Bob", plenara::kMemberUser, 5, bob, personal);
        form_->TimerSync.SetInterval(1000);  // a pass every second
        ASSERT_TRUE(Appl().AddFoldersToKorrel());
        ASSERT_TRUE(Appl().plenaraExEngine());
    }
    long Count(const std::string& sql) {
        auto rows = Appl().database()->OpenRecordset(sql);
        return rows && !rows->eof() ? std::atol(plenara::FieldText(*rows, 0).c_str()) : -1;
    }
    // The same subjects in both Plenara folders.
    bool BothShow(const std::vector<std::string>& subjects) {
        return Subjects(Items(team)) == subjects && Subjects(Items(personal)) == subjects;
    }

    FolderIds bob, team, personal;
};

TEST_F(LibraryMergeTest, MailboxChangesReachThePlenaraFoldersOnTheNextPassAndTheEnginesWritesStayQuiet) {
    EXPECT_TRUE(form_->TimerSync.Enabled());
    EXPECT_EQ(Appl().plenaraExEngine()->folders().size(), 2u);  // Bob's calendar and Ann's Team

    const std::string standup = Put(bob.path, "Standup", "2");
    ASSERT_TRUE(Eventually([&] { return BothShow({"[Bob] Standup"}); }, 30))
        << ::testing::PrintToString(Subjects(Items(team)));
    EXPECT_EQ(Items(team)[0].label, 5);

    ASSERT_EQ(RunChild(STORE_TOOL, {"set", standup, "--subject", "Standup v2"}), 0);
    ASSERT_TRUE(Eventually([&] { return BothShow({"[Bob] Standup v2"}); }, 30))
        << ::testing::PrintToString(Subjects(Items(team)));

    // A few passes later nothing came back: no copies of copies, one pairing per folder.
    const int passes = 3;
    for (int i = 0; i < passes; ++i) {
        const size_t queued = Appl().plenaraExEngine()->queued();
        Appl().plenaraExEngine()->Synchronize();
        plenara::DoEvents();
        EXPECT_EQ(Appl().plenaraExEngine()->queued(), queued);
    }
    EXPECT_TRUE(BothShow({"[Bob] Standup v2"}));
    EXPECT_EQ(Items(bob).size(), 1u);

    // The last appointment of the mailbox calendar goes: a resend of the now empty folder
    // carries the deletion across.
    ASSERT_EQ(RunChild(STORE_TOOL, {"rm", standup}), 0);
    ASSERT_TRUE(Eventually([&] { return Items(team).empty() && Items(personal).empty(); }, 30))
        << ::testing::PrintToString(Subjects(Items(team)));
}

// A copy the engine has just written and the user edits before the next pass is still
// carried back to its source: the library's record describes the copy as written.
TEST_F(LibraryMergeTest, AnEditOfAFreshCopyInAMailboxGoesBackToItsSource) {
    Put(bob.path, "Review", "2");
    ASSERT_TRUE(Eventually([&] { return BothShow({"[Bob] Review"}); }, 30));
    ASSERT_EQ(RunChild(STORE_TOOL, {"set", Items(team)[0].entryId, "--subject", "[Bob] Review at ten"}), 0);
    ASSERT_TRUE(Eventually([&] { return Subjects(Items(bob)) == std::vector<std::string>{"Review at ten"}; }, 30))
        << ::testing::PrintToString(Subjects(Items(bob)));
    ASSERT_TRUE(Eventually([&] { return BothShow({"[Bob] Review at ten"}); }, 30))
        << ::testing::PrintToString(Subjects(Items(team))) << ::testing::PrintToString(Subjects(Items(personal)));
    EXPECT_TRUE(prompt_.asked.empty());
}

// A resend that read the Plenara folders between the engine's save of a copy and the copy's
// registration with the library reports the copy after the engine's batch: still as written,
// it is no edit, and nothing is written back over its source. An edit of it right afterwards
// (as a rule within the second the copy was written) still goes back.
TEST_F(LibraryMergeTest, ACopyReportedAsTheEngineWroteItIsNoEdit) {
    form_->TimerSync.SetInterval(0);  // the reports here are the test's alone
    const std::string source = Put(bob.path, "Standup", "2");
    plenara::CPlenaraEx& engine = *Appl().plenaraExEngine();
    auto report = [&](const std::string& entryId, const std::string& storeId) {
        ComPtr<korrel3::IItem> record;
        ASSERT_EQ(Appl().korrelSession()->GetItemFromID(com::Variant::Missing().get(),
                                                        com::Variant(entryId.c_str()).get(),
                                                        com::Variant(storeId.c_str()).get(), record.Put()),
                  com::S_OK)
            << entryId;
        engine.ModifiedItem(record.Get());
    };
    Appl().korrelSession()->ImportItem(Bstr(plenara::NewGUID()).get(), Bstr(source).get(), Bstr(bob.storeId).get());
    report(source, bob.storeId);
    engine.ManageItems();
    ASSERT_TRUE(BothShow({"[Bob] Standup"})) << ::testing::PrintToString(Subjects(Items(team)));
    const std::string copy = Items(team)[0].entryId;

    report(copy, team.storeId);
    report(Items(personal)[0].entryId, personal.storeId);
    engine.ManageItems();
    EXPECT_EQ(engine.queued(), 0u);
    ASSERT_EQ(Items(bob).size(), 1u);
    EXPECT_EQ(Items(bob)[0].entryId, source);  // a write-back makes a new source item
    EXPECT_EQ(Items(team)[0].entryId, copy);

    ComPtr<rdo::IRDOMail> edited;
    ASSERT_EQ(Appl().session()->GetMessageFromID(Bstr(copy).get(), com::Variant(team.storeId.c_str()).get(),
                                                 edited.Put()),
              com::S_OK);
    ASSERT_EQ(edited->put_Subject(Bstr("[Bob] Standup at ten").get()), com::S_OK);
    ASSERT_EQ(edited->Save(), com::S_OK);
    report(copy, team.storeId);
    engine.ManageItems();
    EXPECT_EQ(Subjects(Items(bob)), std::vector<std::string>{"Standup at ten"});
    EXPECT_TRUE(BothShow({"[Bob] Standup at ten"})) << ::testing::PrintToString(Subjects(Items(team)));
}

// An appointment made in a mailbox's Plenara folder goes to every member without a question.
TEST_F(LibraryMergeTest, AnAppointmentMadeInAMailboxPlenaraFolderGoesToEveryMember) {
    Put(team.path, "Planning", "0");
    ASSERT_TRUE(Eventually([&] { return Subjects(Items(bob)) == std::vector<std::string>{"Planning"}; }, 30))
        << ::testing::PrintToString(Subjects(Items(bob)));
    ASSERT_TRUE(Eventually([&] { return BothShow({"[Bob] Planning"}); }, 30))
        << ::testing::PrintToString(Subjects(Items(team)));
    EXPECT_TRUE(prompt_.asked.empty());
}

// A member whose calendar was deleted loses its rows the next time an appointment is made in
// its Plenara folder; the other members still get theirs.
TEST_F(LibraryMergeTest, AMemberWhoseCalendarIsGoneIsForgottenAtTheNextAddition) {
    ASSERT_EQ(RunChild(STORE_TOOL, {"mkfolder", "\\\\Mailbox - Ann\\Calendar\\Gone"}), 0);
    const FolderIds gone = Folder("\\\\Mailbox - Ann\\Calendar\\Gone");
    Member("Gone", plenara::kMemberUser, 4, gone, team);
    ASSERT_TRUE(Appl().AddFoldersToKorrel());
    ASSERT_EQ(RunChild(STORE_TOOL, {"rmfolder", gone.path}), 0);
    Put(team.path, "Retro", "0");
    ASSERT_TRUE(Eventually([&] { return Subjects(Items(bob)) == std::vector<std::string>{"Retro"}; }, 30));
    EXPECT_EQ(Count("SELECT COUNT(username) FROM Users WHERE username = 'Gone'"), 0);
    EXPECT_EQ(Count("SELECT COUNT(username) FROM Users WHERE username = 'Bob'"), 2);
}

// SyncTime 0 keeps synchronisation off: the timer is enabled by the first folder but never
// fires at interval 0.
TEST_F(LibraryMergeTest, SyncTimeZeroLeavesSynchronisationOff) {
    form_->TimerSync.SetInterval(0);
    form_->TimerSync.SetEnabled(false);
    ASSERT_TRUE(Appl().AddFoldersToKorrel());
    EXPECT_TRUE(form_->TimerSync.Enabled());
    EXPECT_FALSE(form_->TimerSync.Armed());
}

// The member list of an appointment made in a store-event Plenara folder is open while a
// synchronisation pass comes due: the pass waits (the merge timers are held while the
// dispatch runs), one made anyway finds nothing of the engine's own, and no copy is copied.
class AskingDuringAPass : public plenara::Dialogs {
  public:
    explicit AskingDuringAPass(std::function<void()> whileOpen) : whileOpen_(std::move(whileOpen)) {}
    plenara::PickedFolders SelectFolder(bool) override { return std::nullopt; }
    short GetColorSchema(short current) override { return current; }
    void GetUsers(std::vector<plenara::CUser>&, rdo::IRDOMail*) override { whileOpen_(); }
    bool CreateBlankAppointment(const std::string&, const std::string&) override { return true; }
    std::unique_ptr<plenara::ProgressWindow> ShowProgress(const std::string&) override { return {}; }
    void ShowWizardModal(bool) override {}

  private:
    std::function<void()> whileOpen_;
};

TEST_F(LibraryMergeTest, APassWhileAQuestionIsOpenLeavesNoCopiesOfCopies) {
    bool timersHeld = false;
    AskingDuringAPass dialogs([&] {
        timersHeld = !form_->TimerSync.Enabled() && !form_->TimerManageItemsEX.Enabled();
        Appl().plenaraExEngine()->Synchronize();
        for (int i = 0; i < 50; ++i) plenara::DoEvents();
    });
    Appl().mergeContext()->dialogs = &dialogs;
    Put(personal.path, "Workshop", "0");
    ASSERT_TRUE(Eventually([&] { return BothShow({"[Bob] Workshop"}); }, 30))
        << ::testing::PrintToString(Subjects(Items(team))) << ::testing::PrintToString(Subjects(Items(personal)));
    EXPECT_TRUE(timersHeld);
    for (int pass = 0; pass < 3; ++pass) {
        Appl().plenaraExEngine()->Synchronize();
        ASSERT_TRUE(Eventually([&] { return Appl().plenaraExEngine()->queued() == 0; }, 30));
        for (int i = 0; i < 50; ++i) plenara::DoEvents();
    }
    EXPECT_TRUE(BothShow({"[Bob] Workshop"}));
    EXPECT_EQ(Subjects(Items(bob)), std::vector<std::string>{"Workshop"});
    EXPECT_EQ(Count("SELECT COUNT(gItemID) FROM Items"), 2);
}

}  // namespace
}  // namespace plenara_test
