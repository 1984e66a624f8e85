// The store-event merge through real processes: another process writes appointments into
// members' calendars in personal stores; the program in this process copies them, marked
// and coloured, into the Plenara folders, replaces copies when the source changes, and
// removes source and copies when either side is deleted (deletions come from the sharing
// library).
#include <gtest/gtest.h>

#include <thread>

#include "app/automation.h"
#include "app/settings.h"
#include "merge/database.h"
#include "merge/m_plenara.h"
#include "merge/merge_context.h"
#include "merge/merge_sql.h"
#include "merge/store_event_engine.h"
#include "mapi/recurrence.h"
#include "merge_fixture.h"

namespace plenara_test {
namespace {

namespace fs = std::filesystem;

TEST_F(StoreEventMergeTest, SourceAppointmentsAppearMarkedAndColouredFollowChangesAndGoWithTheirSource) {
    const FolderIds team = Folder("\\\\Personal Folders\\Calendar\\Team");
    const FolderIds leads = Folder("\\\\Personal Folders\\Calendar\\Leads");
    const FolderIds carol = Folder("\\\\Personal Folders\\Calendar\\Carol");
    const FolderIds room = Folder("\\\\Personal Folders\\Calendar\\Room 2");
    const FolderIds dora = Folder("\\\\Team Calendars\\Dora");
    Appl().database()->AddGroup(team.entryId, team.storeId, plenara::kSchemaMyColors);
    Appl().database()->AddGroup(leads.entryId, leads.storeId, plenara::kSchemaNoColors);
    Member("Carol", plenara::kMemberUser, 3, carol, team);
    Member("Carol", plenara::kMemberUser, 5, carol, leads);  // a member of two Plenara folders
    Member("Room 2", plenara::kMemberResource, 7, room, team);
    Member("Dora", plenara::kMemberUser, 2, dora, team);  // in a second personal store
    ASSERT_TRUE(Appl().AddFoldersToKorrel());
    auto* engine = Appl().plenaraEngine();
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->eventSources(), 2u);  // both personal stores

    const std::string review = Put(carol.path, "Review");
    Put(room.path, "Visit");
    Put(dora.path, "Budget");
    const std::vector<std::string> expected = {"[@ Room 2] Visit", "[Carol] Review", "[Dora] Budget"};
    ASSERT_TRUE(Eventually([&] { return Subjects(Items(team)) == expected; }, 30))
        << ::testing::PrintToString(Subjects(Items(team)));
    for (const Copy& copy : Items(team)) {
        const short colour = copy.subject[1] == 'C' ? 3 : copy.subject[1] == '@' ? 7 : 2;
        EXPECT_EQ(copy.label, colour) << copy.subject;
    }
    ASSERT_TRUE(Eventually([&] { return Subjects(Items(leads)) == std::vector<std::string>{"[Carol] Review"}; }));
    EXPECT_EQ(Items(leads)[0].label, 0);

    // A change of the source replaces its copies; nothing else gets a second copy.
    ASSERT_EQ(RunChild(STORE_TOOL, {"set", review, "--subject", "Review v2"}), 0);
    const std::vector<std::string> changed = {"[@ Room 2] Visit", "[Carol] Review v2", "[Dora] Budget"};
    ASSERT_TRUE(Eventually([&] { return Subjects(Items(team)) == changed; }, 30))
        << ::testing::PrintToString(Subjects(Items(team)));
    ASSERT_TRUE(Eventually([&] { return Subjects(Items(leads)) == std::vector<std::string>{"[Carol] Review v2"}; }));

    // Deleting the source removes its copies (the library reports the deletion).
    ASSERT_EQ(RunChild(STORE_TOOL, {"rm", review}), 0);
    ASSERT_TRUE(Eventually([&] { return Items(leads).empty() && Items(team).size() == 2; }, 30))
        << ::testing::PrintToString(Subjects(Items(team)));

    // Deleting a copy removes its source and every copy of it.
    std::string visitCopy;
    for (const Copy& copy : Items(team))
        if (copy.subject == "[@ Room 2] Visit") visitCopy = copy.entryId;
    ASSERT_EQ(RunChild(STORE_TOOL, {"rm", visitCopy}), 0);
    ASSERT_TRUE(Eventually([&] { return Items(room).empty(); }, 30));
    EXPECT_EQ(Subjects(Items(team)), std::vector<std::string>{"[Dora] Budget"});
    EXPECT_EQ(Items(carol).size(), 0u);
}

TEST_F(StoreEventMergeTest, CopyItemsMarksEveryItemAndChangeItemsRemarksCopiesAndStoresTheMember) {
    const FolderIds team = Folder("\\\\Personal Folders\\Calendar\\Team");
    const FolderIds room = Folder("\\\\Personal Folders\\Calendar\\Room 2");
    const FolderIds carol = Folder("\\\\Personal Folders\\Calendar\\Carol");
    Put(room.path, "Visit", "5");
    Put(room.path, "Setup", "2");
    Appl().database()->AddGroup(team.entryId, team.storeId, plenara::kSchemaUserColors);
    Member("Room 2", plenara::kMemberResource, 7, room, team);
    Member("Carol", plenara::kMemberUser, 3, carol, team);
    ASSERT_TRUE(Appl().AddFoldersToKorrel());

    plenara::MergeContext& context = *Appl().mergeContext();
    plenara::CUser member = *Appl().database()->GetUser(room.entryId, team.entryId);
    member.FolderID = room.entryId;
    member.GroupID = team.entryId;
    plenara::CopyItems(context, member);
    auto copies = Items(team);
    EXPECT_EQ(Subjects(copies), (std::vector<std::string>{"[@Room 2] Setup", "[@Room 2] Visit"}));
    for (const Copy& copy : copies) EXPECT_EQ(copy.label, copy.subject.ends_with("Visit") ? 5 : 2);
    auto pairings = Appl().database()->OpenRecordset("SELECT COUNT(ID) FROM Items");
    EXPECT_EQ(plenara::FieldText(*pairings, 0), "2");

    // Renamed to a user: every copy re-marked, the labels still the source's.
    member.UserName = "Ann";
    member.UserType = plenara::kMemberUser;
    plenara::ChangeItems(context, member);
    copies = Items(team);
    EXPECT_EQ(Subjects(copies), (std::vector<std::string>{"[Ann] Setup", "[Ann] Visit"}));
    for (const Copy& copy : copies) EXPECT_EQ(copy.label, copy.subject.ends_with("Visit") ? 5 : 2);

    // A member without copies keeps the user's edit.
    plenara::CUser quiet = *Appl().database()->GetUser(carol.entryId, team.entryId);
    quiet.FolderID = carol.entryId;
    quiet.GroupID = team.entryId;
    quiet.UserName = "Carol B.";
    quiet.Color = 9;
    plenara::ChangeItems(context, quiet);
    auto stored = Appl().database()->GetUser(carol.entryId, team.entryId);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->UserName, "Carol B.");
    EXPECT_EQ(stored->Color, 9);
}

TEST_F(StoreEventMergeTest, ABurstIsMergedOnceWithoutCopiesOfCopies) {
    const FolderIds team = Folder("\\\\Personal Folders\\Calendar\\Team");
    const FolderIds carol = Folder("\\\\Personal Folders\\Calendar\\Carol");
    Appl().database()->AddGroup(team.entryId, team.storeId, plenara::kSchemaNoColors);
    Member("Carol", plenara::kMemberUser, 3, carol, team);
    ASSERT_TRUE(Appl().AddFoldersToKorrel());
    const std::string item = Put(carol.path, "Draft 0");
    for (int i = 1; i <= 50; ++i)
        ASSERT_EQ(RunChild(STORE_TOOL, {"set", item, "--subject", "Draft " + std::to_string(i)}), 0);
    ASSERT_TRUE(Eventually([&] {
        return Subjects(Items(team)) == std::vector<std::string>{"[Carol] Draft 50"};
    }, 30)) << ::testing::PrintToString(Subjects(Items(team)));
    // Quiet again: one pairing, nothing queued, the copy not copied back anywhere.
    ASSERT_TRUE(Eventually([&] { return !form_->TimerManageItems.Armed(); }));
    auto* engine = Appl().plenaraEngine();
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->queued(), 0u);
    EXPECT_EQ(Items(carol).size(), 1u);
    EXPECT_EQ(Items(team).size(), 1u);
    auto pairings = Appl().database()->OpenRecordset("SELECT COUNT(ID) FROM Items");
    EXPECT_EQ(plenara::FieldText(*pairings, 0), "1");
}

// A known source item that changes while one of its memberships has no pairing yet: the copy
// is added there, under the item's identity, unless the item is a meeting.
TEST_F(StoreEventMergeTest, AChangedItemWithoutAPairingIsCopiedUnlessItIsAMeeting) {
    const FolderIds team = Folder("\\\\Personal Folders\\Calendar\\Team");
    const FolderIds leads = Folder("\\\\Personal Folders\\Calendar\\Leads");
    const FolderIds carol = Folder("\\\\Personal Folders\\Calendar\\Carol");
    Appl().database()->AddGroup(team.entryId, team.storeId, plenara::kSchemaNoColors);
    Appl().database()->AddGroup(leads.entryId, leads.storeId, plenara::kSchemaNoColors);
    Member("Carol", plenara::kMemberUser, 3, carol, team);
    ASSERT_TRUE(Appl().AddFoldersToKorrel());
    ComPtr<rdo::IRDOFolder> folder;
    ComPtr<rdo::IRDOItems> items;
    ASSERT_EQ(Appl().session()->GetFolderFromPath(Bstr(carol.path).get(), folder.Put()), com::S_OK);
    ASSERT_EQ(folder->get_Items(items.Put()), com::S_OK);
    std::vector<std::string> ids;
    for (const auto& [subject, meeting] : {std::pair{"Standup", 1}, std::pair{"Review", 0}}) {
        ComPtr<rdo::IRDOMail> item;
        ASSERT_EQ(items->Add(com::Variant(com::LONG{1}).get(), item.Put()), com::S_OK);
        item->put_Subject(Bstr(subject).get());
        item->put_Start(46370.375);
        item->put_End(46370.4);
        item->put_MeetingStatus(meeting);
        ASSERT_EQ(item->Save(), com::S_OK);
        ids.push_back(plenara::ItemText(item.Get(), &rdo::IRDOMail::get_EntryID));
    }
    ASSERT_TRUE(Eventually([&] {
        return Subjects(Items(team)) == std::vector<std::string>{"[Carol] Review", "[Carol] Standup"};
    }, 30)) << ::testing::PrintToString(Subjects(Items(team)));

    Member("Carol", plenara::kMemberUser, 5, carol, leads);  // a second membership, no pairings
    ASSERT_TRUE(Appl().AddFoldersToKorrel());
    ASSERT_EQ(RunChild(STORE_TOOL, {"set", ids[0], "--subject", "Standup v2"}), 0);
    ASSERT_EQ(RunChild(STORE_TOOL, {"set", ids[1], "--subject", "Review v2"}), 0);
    ASSERT_TRUE(Eventually([&] {
        return Subjects(Items(team)) == std::vector<std::string>{"[Carol] Review v2", "[Carol] Standup v2"};
    }, 30)) << ::testing::PrintToString(Subjects(Items(team)));
    ASSERT_TRUE(Eventually([&] { return !Items(leads).empty(); }));
    EXPECT_EQ(Subjects(Items(leads)), std::vector<std::string>{"[Carol] Review v2"});
    auto identities = Appl().database()->OpenRecordset(
        plenara::sql::Bind("SELECT COUNT(ID) FROM Items WHERE fItemID = ?", {ids[1]}));
    EXPECT_EQ(plenara::FieldText(*identities, 0), "2");
    auto shared = Appl().database()->OpenRecordset(
        plenara::sql::Bind("SELECT ID FROM Items WHERE fItemID = ?", {ids[1]}));
    const std::string first = plenara::FieldText(*shared, 0);
    shared->MoveNext();
    EXPECT_EQ(plenara::FieldText(*shared, 0), first);  // one identity for both copies
}

// 500 appointments saved into a member's calendar while the program's thread does not serve
// its loop (here it waits for the writer to finish): nothing hangs, and once the thread
// serves again every one is merged.
TEST_F(StoreEventMergeTest, ABurstWhileTheProgramDoesNotServeItsLoopIsMergedWithoutAHang) {
    const FolderIds team = Folder("\\\\Personal Folders\\Calendar\\Team");
    const FolderIds carol = Folder("\\\\Personal Folders\\Calendar\\Carol");
    Appl().database()->AddGroup(team.entryId, team.storeId, plenara::kSchemaNoColors);
    Member("Carol", plenara::kMemberUser, 3, carol, team);
    ASSERT_TRUE(Appl().AddFoldersToKorrel());
    constexpr int kBurst = 500;
    std::thread writer([&] {
        com::CoInitializeEx(nullptr, com::COINIT_MULTITHREADED);
        {
            ComPtr<rdo::IRDOSession> session = com::QueryTo<rdo::IRDOSession>(
                plenara::CreateObject(u"Redemption.RDOSession").Get());
            com::Variant missing = com::Variant::Missing();
            const com::VARIANT& m = missing.get();
            ComPtr<rdo::IRDOFolder> folder;
            ComPtr<rdo::IRDOItems> items;
            if (session && com::SUCCEEDED(session->Logon(m, m, m, m, m, m)) &&
                com::SUCCEEDED(session->GetFolderFromPath(Bstr(carol.path).get(), folder.Put())) &&
                com::SUCCEEDED(folder->get_Items(items.Put())))
                for (int i = 0; i < kBurst; ++i) {
                    ComPtr<rdo::IRDOMail> item;
                    if (com::FAILED(items->Add(com::Variant(com::LONG{1}).get(), item.Put()))) break;
                    item->put_Subject(Bstr("Slot " + std::to_string(i)).get());
                    item->put_Start(46370.375 + i / 48.0);
                    item->put_End(46370.375 + (i + 1) / 48.0);
                    item->Save();
                }
            if (session) session->Logoff();
        }
        com::CoUninitialize();
    });
    writer.join();  // the program's thread serves nothing meanwhile
    ASSERT_TRUE(Eventually([&] { return Items(team).size() == kBurst; }, 180))
        << Items(team).size() << " of " << kBurst;
    EXPECT_EQ(Items(carol).size(), static_cast<size_t>(kBurst));
}

// plenaractl writes what the wizard writes and makes the first copies; the program merges the
// folder from its next registration on.
TEST_F(StoreEventMergeTest, APlenaraFolderMadeByPlenaractlIsMergedByTheProgram) {
    const std::string team = "\\\\Personal Folders\\Calendar\\Team";
    const std::string carol = "\\\\Team Calendars\\Calendar\\Carol";
    auto made = testing_support::RunTool(PLENARACTL, {"create", team, "--member", carol + "=Carol:4"});
    ASSERT_EQ(made.code, 0) << made.out << made.err;
    const FolderIds group = Folder(team);
    const size_t sources = Items(Folder(carol)).size();
    ASSERT_GT(sources, 0u);  // the demo fills colleagues' calendars
    auto copies = Items(group);
    ASSERT_EQ(copies.size(), sources);
    for (const Copy& copy : copies) {
        EXPECT_EQ(copy.subject.rfind("[Carol] ", 0), 0u) << copy.subject;
        EXPECT_EQ(copy.label, 4) << copy.subject;
    }
    auto listed = testing_support::RunTool(PLENARACTL, {"list"});
    EXPECT_NE(listed.out.find("Carol  colour 4"), std::string::npos) << listed.out;

    ASSERT_TRUE(Appl().AddFoldersToKorrel());
    Put(carol, "Fresh");
    ASSERT_TRUE(Eventually([&] { return Items(group).size() == sources + 1; }, 30));
    EXPECT_EQ(testing_support::RunTool(PLENARACTL, {"create", team, "--member", "x"}).code, 2);
    auto removed = testing_support::RunTool(PLENARACTL, {"remove", team});
    EXPECT_EQ(removed.code, 0) << removed.out << removed.err;
    EXPECT_FALSE(Appl().database()->IsGroups());
}

// A deletion in the client moves the item into Deleted Items. The copies and the source
// that the merge deletes go; the item the user moved there stays there.
TEST_F(StoreEventMergeTest, AnItemMovedIntoDeletedItemsIsNotDeletedAgain) {
    const FolderIds team = Folder("\\\\Personal Folders\\Calendar\\Team");
    const FolderIds leads = Folder("\\\\Personal Folders\\Calendar\\Leads");
    const FolderIds carol = Folder("\\\\Personal Folders\\Calendar\\Carol");
    const FolderIds room = Folder("\\\\Personal Folders\\Calendar\\Room 2");
    const FolderIds deleted = Folder("\\\\Personal Folders\\Deleted Items");
    Appl().database()->AddGroup(team.entryId, team.storeId, plenara::kSchemaMyColors);
    Appl().database()->AddGroup(leads.entryId, leads.storeId, plenara::kSchemaMyColors);
    Member("Carol", plenara::kMemberUser, 3, carol, team);
    Member("Carol", plenara::kMemberUser, 3, carol, leads);
    Member("Room 2", plenara::kMemberResource, 7, room, team);
    ASSERT_TRUE(Appl().AddFoldersToKorrel());
    Put(carol.path, "Review");
    const std::string visit = Put(room.path, "Visit");
    ASSERT_TRUE(Eventually([&] { return Items(team).size() == 2 && Items(leads).size() == 1; }, 30));

    // A copy moved there: its source and its other copy go, the copy stays in Deleted Items.
    std::string reviewCopy;
    for (const Copy& copy : Items(team))
        if (copy.subject == "[Carol] Review") reviewCopy = copy.entryId;
    ASSERT_EQ(RunChild(STORE_TOOL, {"mv", reviewCopy, deleted.path}), 0);
    ASSERT_TRUE(Eventually([&] { return Items(carol).empty() && Items(leads).empty(); }, 30));
    EXPECT_EQ(Subjects(Items(deleted)), std::vector<std::string>{"[Carol] Review"});

    // A source moved there: its copy goes, the source stays in Deleted Items.
    ASSERT_EQ(RunChild(STORE_TOOL, {"mv", visit, deleted.path}), 0);
    ASSERT_TRUE(Eventually([&] { return Items(team).empty(); }, 30))
        << ::testing::PrintToString(Subjects(Items(team)));
    EXPECT_EQ(Subjects(Items(deleted)), (std::vector<std::string>{"Visit", "[Carol] Review"}));
}

// A series in a member's calendar: its copy in the Plenara folder keeps the recurrence value
// byte for byte and what is derived from it (the merge copies every property of the item).
TEST_F(StoreEventMergeTest, ACopyKeepsTheRecurrenceOfItsSeries) {
    const FolderIds team = Folder("\\\\Personal Folders\\Calendar\\Team");
    const FolderIds carol = Folder("\\\\Personal Folders\\Calendar\\Carol");
    Appl().database()->AddGroup(team.entryId, team.storeId, plenara::kSchemaMyColors);
    Member("Carol", plenara::kMemberUser, 3, carol, team);
    ASSERT_TRUE(Appl().AddFoldersToKorrel());
    const std::string weekly = Put(carol.path, "Weekly sync");
    ASSERT_TRUE(Eventually([&] { return Subjects(Items(team)) == std::vector<std::string>{"[Carol] Weekly sync"}; }, 30));

    // The series' properties, under the store's tags for their names (both folders are in
    // one store), written by another process as another client would.
    namespace recur = mapi::recur;
    recur::AppointmentRecurrence series;
    recur::Choice choice{.frequency = recur::Frequency::kWeekly, .dayMask = recur::day::kMonday};
    ASSERT_TRUE(recur::MakeRecurrence(choice, recur::MinutesOf({2026, 12, 14}) + 9 * 60, 60, &series));
    std::string hex;
    for (auto b : recur::Write(series)) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", b);
        hex += two;
    }
    ComPtr<rdo::IRDOMail> source;
    ASSERT_EQ(Appl().session()->GetMessageFromID(Bstr(weekly).get(), com::Variant(carol.storeId.c_str()).get(),
                                                 source.Put()),
              com::S_OK);
    auto tagOf = [&](com::LONG id, unsigned type) {
        com::LONG tag = 0;
        EXPECT_EQ(source->GetIDsFromNames(Bstr(u"{00062002-0000-0000-C000-000000000046}").get(),
                                          com::Variant(id).get(), &tag),
                  com::S_OK);
        char text[16];
        std::snprintf(text, sizeof text, "0x%04X%04X", static_cast<unsigned>(tag) >> 16, type);
        return std::string(text);
    };
    const std::vector<std::string> set = {"set",   weekly, "--set", tagOf(0x8216, 0x0102) + "=" + hex,
                                          "--set", tagOf(0x8223, 0x000B) + "=true",
                                          "--set", tagOf(0x8231, 0x0003) + "=2"};
    source.Reset();
    ASSERT_EQ(RunChild(STORE_TOOL, set), 0);

    // The copy is made again from the changed source and carries the series.
    auto copyShows = [&] {
        const std::vector<Copy> copies = Items(team);
        if (copies.size() != 1) return std::string();
        return testing_support::RunTool(STORE_TOOL, {"show", copies[0].entryId, "--json"}).out;
    };
    ASSERT_TRUE(Eventually([&] { return copyShows().find("PidLidAppointmentRecur\":\"" + hex + "\"") != std::string::npos; },
                           30))
        << copyShows();
    const std::string shown = copyShows();
    EXPECT_NE(shown.find("PidLidRecurring\":\"true\""), std::string::npos) << shown;
    EXPECT_NE(shown.find("PidLidRecurrenceType\":\"2\""), std::string::npos) << shown;
}

}  // namespace
}  // namespace plenara_test
