// The merge database: where it is made, its tables before and after the upgrade, the
// statement table of the Jet tests run against it, the typed operations against the rows
// they leave, and values with apostrophes in every statement.
#include "merge/database.h"

#include <gtest/gtest.h>

#include "app/settings.h"
#include "host_fixture.h"
#include "merge/merge_sql.h"
#include "merge_statements.h"

namespace {

using namespace plenara;
using Table = std::vector<std::vector<std::string>>;

// Each test starts from a host with an error logger and a CDatabase for the "Outlook" profile,
// already upgraded once, so every check sees the upgraded tables.
class DatabaseTest : public plenara_test::HostTest {
  protected:
    void SetUp() override {
        // The base set-up runs first; every line after it uses host_.
        HostTestOn::SetUp();
        // The logger is set before the database is made, so construction and the upgrade already
        // report through it.
        host_->logger = std::make_unique<CErrorLogger>(*host_);
        // The profile name becomes part of the file name, as the path check in
        // IsMadePerUserAndProfileAndUpgradedOnce shows.
        database_ = std::make_unique<CDatabase>(*host_, "Outlook");
        // Without this run a fresh file has no ID fields: Groups has four fields, not five.
        database_->UpgradeDB();
    }

    // Reads each row of the query as strings through FieldText, one vector per row in field order.
    // A recordset that fails to open is reported as a test failure and gives an empty table, so
    // the caller's comparison fails with its SQL instead of crashing.
    Table Rows(const std::string& sql) {
        auto records = database_->OpenRecordset(sql);
        EXPECT_TRUE(records) << sql;
        Table rows;
        for (; records && !records->eof(); records->MoveNext()) {
            std::vector<std::string> row;
            for (int i = 0; i < records->FieldCount(); ++i)
                row.push_back(FieldText(*records, i));
            rows.push_back(std::move(row));
        }
        return rows;
    }

    // Reads the field names through a second db::dao connection, so they come from the file as
    // stored rather than through CDatabase. If the open or the table lookup fails, the list is
    // empty and the comparison shows every field as missing.
    std::vector<std::string> FieldNames(const char* table) {
        std::unique_ptr<db::dao::Database> reader;
        db::jet::Error error;
        EXPECT_EQ(db::dao::Database::Open(database_->path(), &reader, &error), com::S_OK);
        db::dao::TableDef definition;
        std::vector<std::string> names;
        if (reader && reader->GetTableDef(table, &definition, &error) == com::S_OK)
            for (const auto& field : definition.fields())
                names.push_back(field.name);
        return names;
    }

    // Looks for the "CDatabase_" prefix, which the failed Execute at the end of
    // TypedOperationsLeaveTheirRows shows on its log line.
    bool NothingLogged() { return LibraryLog().find("CDatabase_") == std::string::npos; }

    std::unique_ptr<CDatabase> database_;
};

TEST_F(DatabaseTest, IsMadePerUserAndProfileAndUpgradedOnce) {
    // The host's folder, the registry's MyDir value and the database path must all agree on this
    // one folder.
    std::string myDir = GetSpecialFolder(26) + "/Velmora/Plenara/";
    EXPECT_EQ(host_->myDir, myDir);
    EXPECT_EQ(database_->path(), myDir + GetWindowsUserName() + "Outlook" + kMergeDatabaseName);
    EXPECT_TRUE(std::filesystem::is_regular_file(database_->path()));
    EXPECT_EQ(ValueText(host_->registry.GetValue(kPlenaraKey, "MyDir", std::string())), myDir);
    // The Logs setting is written under the Korrel settings key and points into the same folder.
    EXPECT_EQ(ValueText(host_->registry.GetValue(kKorrelSettingsKey, "Logs", std::string())),
              myDir + "Korrel.log");

    // These are compared as vectors, so the field order after the upgrade is checked too, not just
    // which fields exist.
    const std::pair<const char*, std::vector<std::string>> upgraded[] = {
        {"Groups", {"GroupID", "StoreID", "color", "Blank", "ID"}},
        {"Users",
         {"username", "folderID", "fStoreID", "gStoreID", "GroupID", "color", "type", "ID"}},
        {"Items",
         {"fItemID", "gItemID", "fItemModified", "gItemModified", "folderID", "fStoreID",
          "gStoreID", "GroupID", "ID"}},
        {"Temp", {"ItemID", "folderID", "ID"}},
    };
    for (const auto& [table, fields] : upgraded)
        EXPECT_EQ(FieldNames(table), fields) << table;
    database_->UpgradeDB();  // a second run changes nothing and reports nothing
    for (const auto& [table, fields] : upgraded)
        EXPECT_EQ(FieldNames(table), fields) << table;
    EXPECT_TRUE(NothingLogged()) << LibraryLog();

    // A fresh database has no ID fields until the upgrade; another profile has its own file.
    CDatabase other(*host_, "Second");
    // The profile name is part of the file name, so "Second" and "Outlook" never share a file.
    EXPECT_NE(other.path(), database_->path());
    std::unique_ptr<db::dao::Database> reader;
    db::jet::Error error;
    // The other profile's database is read directly, because `other` never ran UpgradeDB.
    ASSERT_EQ(db::dao::Database::Open(other.path(), &reader, &error), com::S_OK);
    db::dao::TableDef groups;
    ASSERT_EQ(reader->GetTableDef("Groups", &groups, &error), com::S_OK);
    // Upgraded Groups has GroupID, StoreID, color, Blank and ID; without the upgrade the ID field
    // is absent, leaving 4.
    EXPECT_EQ(groups.fields().size(), 4u);
}

TEST_F(DatabaseTest, TheMergeStatementsGiveTheirRows) {
    // Steps run in table order, so each query sees the writes of the steps before it. A step
    // counts as a query when its text contains SELECT anywhere.
    for (const auto& step : testing_support::kMergeSteps) {
        if (step.sql.find("SELECT") != std::string::npos)
            EXPECT_EQ(Rows(step.sql), step.rows) << step.sql;
        else
            database_->Execute(step.sql);
    }
    EXPECT_TRUE(NothingLogged()) << LibraryLog();
}

TEST_F(DatabaseTest, TypedOperationsLeaveTheirRows) {
    // The freshly upgraded file has no group rows yet.
    EXPECT_FALSE(database_->IsGroups());
    database_->AddGroup("", "S1", 2);  // no GroupID: nothing
    database_->AddGroup("G1", "S1", 2);
    database_->AddGroup("G1", "S2", 3);  // an existing GroupID is left as it is
    EXPECT_TRUE(database_->IsGroups());
    Table groups = Rows("SELECT GroupID,StoreID,color,Blank FROM Groups");
    // Blank starts at 0. The store and colour are the first AddGroup's, since the second call left
    // the row alone.
    EXPECT_EQ(groups, (Table{{"G1", "S1", "2", "0"}}));
    // AddGroup gives the row an ID of its own; only its length is fixed, so only the length is
    // checked.
    EXPECT_EQ(Rows("SELECT ID FROM Groups")[0][0].size(), 38u);
    EXPECT_TRUE(database_->IsGroupFolder("G1", "S1"));
    // A lookup needs both GroupID and StoreID to match, and G1 with S2 was never stored.
    EXPECT_FALSE(database_->IsGroupFolder("G1", "S2"));
    EXPECT_FALSE(database_->IsGroupFolder("G2", "S1"));
    EXPECT_EQ(database_->GetColorSchema("G1", "S1"), 2);
    // An unknown group gives colour 0 rather than a failure.
    EXPECT_EQ(database_->GetColorSchema("G9", "S1"), 0);

    // The apostrophe in the name checks AddUser's quoting.
    CUser user{"O'Brien", "F1", "FS", "S1", "G1", 4, 2};
    database_->AddUser(user);
    database_->AddUser(CUser{"Other", "F1", "FS", "S1", "G1", 1, 1});  // same membership: nothing
    // An empty CUser adds no row, as the single row below shows.
    database_->AddUser(CUser{});
    EXPECT_EQ(Rows("SELECT username,folderID,fStoreID,gStoreID,GroupID,color,type FROM Users"),
              (Table{{"O'Brien", "F1", "FS", "S1", "G1", "4", "2"}}));
    // A membership is looked up by source folder and group, without either store.
    std::optional<CUser> found = database_->GetUser("F1", "G1");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->UserName, "O'Brien");
    EXPECT_EQ(found->fStoreID, "FS");
    EXPECT_EQ(found->gStoreID, "S1");
    EXPECT_EQ(found->FolderID, "F1");
    EXPECT_EQ(found->GroupID, "G1");
    EXPECT_EQ(found->Color, 4);
    EXPECT_EQ(found->UserType, 2);
    EXPECT_FALSE(database_->GetUser("F1", "G2"));
    EXPECT_TRUE(database_->IsFolder("F1", "FS"));
    // IsFolder matches the folder against fStoreID, the source store; S1 is the group's store, so
    // no match.
    EXPECT_FALSE(database_->IsFolder("F1", "S1"));

    win::DATE source = 46371.4375, copy = 46371.5;  // 15 Dec 2026 10:30 and 12:00
    CItem item;
    item.ID = "{X}";
    item.fItemID = "I1";
    item.gItemID = "C1";
    item.FolderID = "F1";
    item.GroupID = "G1";
    item.fStoreID = "FS";
    item.gStoreID = "S1";
    item.fItemModified = source;
    item.gItemModified = copy;
    database_->AddItem(item);
    database_->AddItem(item);  // the same pairing again: one row
    // An empty CItem adds nothing, so the count stays at 1.
    database_->AddItem(CItem{});
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM Items"), (Table{{"1"}}));
    // A row is found when fItemID equals the first argument or gItemID equals the second.
    // "I1"/"I1" matches on fItemID, "C1"/"C1" on gItemID, ""/"C1" on the copy alone. ""/"I1" finds
    // nothing, since I1 is only a source.
    for (const auto& [f, g, found_] : {std::tuple{"I1", "I1", true}, std::tuple{"C1", "C1", true},
                                       std::tuple{"", "C1", true}, std::tuple{"", "I1", false}}) {
        std::optional<CItem> pairing = database_->GetItem(f, g);
        ASSERT_EQ(pairing.has_value(), found_) << f << "/" << g;
        if (!pairing) continue;
        EXPECT_EQ(pairing->fItemID, "I1");
        EXPECT_EQ(pairing->gItemID, "C1");
        EXPECT_EQ(pairing->ID, "{X}");
        EXPECT_EQ(pairing->FolderID, "F1");
        EXPECT_EQ(pairing->GroupID, "G1");
        EXPECT_EQ(pairing->fStoreID, "FS");
        EXPECT_EQ(pairing->gStoreID, "S1");
        // Times come back as doubles from the file, so they are compared within a tolerance.
        EXPECT_NEAR(*pairing->fItemModified, source, 1e-6);
        EXPECT_NEAR(*pairing->gItemModified, copy, 1e-6);
    }
    item.fItemModified = source + 1;
    item.gItemModified = std::nullopt;
    // Both times are written: the source's moves on a day, and the copy's becomes null because it
    // is unset.
    database_->ChangeModifiedTime(item);
    std::optional<CItem> changed = database_->GetItem("I1", "I1");
    ASSERT_TRUE(changed);
    EXPECT_NEAR(*changed->fItemModified, source + 1, 1e-6);
    EXPECT_FALSE(changed->gItemModified);
    EXPECT_TRUE(NothingLogged()) << LibraryLog();

    // A statement that fails is logged with its text and changes nothing.
    database_->Execute("INSERT INTO Nowhere (x) VALUES (1)");
    // The failing statement does not stop the test; it shows up as a log line with its full text.
    EXPECT_NE(
        LibraryLog().find("CDatabase_Execute() SQL = INSERT INTO Nowhere (x) VALUES (1) (line 20)"),
        std::string::npos)
        << LibraryLog();
}

// The pairing a copy makes fails as a statement (an identifier longer than its field): logged
// with the statement as its values make it, the missing date as NULL.
TEST_F(DatabaseTest, APairingThatFailsIsLoggedWithItsValues) {
    CItem item;
    item.ID = "{X}";
    // 256 characters is one more than the 255 that the widened Items text fields have in the store
    // test.
    item.fItemID = std::string(256, 'A');
    // The apostrophe must appear doubled, as C''1, in the logged statement.
    item.gItemID = "C'1";
    item.FolderID = "F1";
    item.GroupID = "G1";
    item.fStoreID = "FS";
    item.gStoreID = "S1";
    item.fItemModified = 46371.4375;  // 15 Dec 2026 10:30
    // gItemModified is unset, so the statement carries NULL for it, and the source time is written
    // as a text literal.
    database_->AddItem(item);
    EXPECT_NE(LibraryLog().find("CDatabase_Execute() SQL = INSERT INTO Items (fItemID,gItemID,"
                                "fItemModified,gItemModified,folderID,GroupID,ID,fStoreID,gStoreID)"
                                " VALUES ('" +
                                item.fItemID +
                                "','C''1','2026-12-15 10:30:00',NULL,'F1','G1','{X}','FS','S1') "
                                "(line 20)"),
              std::string::npos)
        << LibraryLog();
    // The failed insert leaves no row behind.
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM Items"), (Table{{"0"}}));
}

// The pairing lookup has its index: in a new file, and in a file made before it, once the
// upgrade ran.
TEST_F(DatabaseTest, PairingsAreIndexedInNewAndUpgradedFiles) {
    const std::string indexes =
        "SELECT name FROM sqlite_master WHERE type = 'index' AND "
        "tbl_name = 'Items' AND sql IS NOT NULL";
    EXPECT_EQ(Rows(indexes), (Table{{"ItemPairing"}}));
    // Dropping the index makes the file look like one made before the index existed.
    database_->Execute("DROP INDEX ItemPairing");
    ASSERT_EQ(Rows(indexes), Table{});
    // The upgrade notices the missing index and makes it again without logging.
    database_->UpgradeDB();
    EXPECT_EQ(Rows(indexes), (Table{{"ItemPairing"}}));
    EXPECT_TRUE(NothingLogged()) << LibraryLog();
}

// A write batch: its rows reach other readers of the file at each Commit and when it ends,
// not before; a batch inside another commits nothing of its own.
TEST_F(DatabaseTest, AWriteBatchCommitsAtItsCommitsAndItsEnd) {
    std::unique_ptr<db::dao::Database> reader;
    db::jet::Error error;
    // A second connection to the file sees only committed rows, which is how the batch's effect is
    // observed.
    ASSERT_EQ(db::dao::Database::Open(database_->path(), &reader, &error), com::S_OK);
    auto seen = [&] {
        std::unique_ptr<db::dao::Recordset> rows;
        EXPECT_EQ(reader->OpenRecordset("SELECT COUNT(*) FROM Temp", &rows, &error), com::S_OK);
        com::Variant count;
        if (rows) rows->Value(0, &count);
        // The count is converted to VT_I4 so lVal can be read whatever variant type the driver
        // returned.
        count.ChangeType(com::VT_I4);
        return count.get().lVal;
    };
    auto reserve = [&](const std::string& item) {
        // Each reservation goes into Temp for folder F1, with the item's name in braces as its ID.
        database_->Execute(sql::InsertReservation(item, "F1", "{" + item + "}"));
    };
    {
        // Writes inside the batch are held until Commit or the end of its scope.
        CDatabase::WriteBatch batch(*database_);
        reserve("I1");
        {
            CDatabase::WriteBatch inner(*database_);
            reserve("I2");
            // This commit is inside the outer batch, so it publishes nothing, and the reader still
            // counts 0 below.
            inner.Commit();
        }
        EXPECT_EQ(seen(), 0);
        // The writing connection already sees its own two held rows.
        EXPECT_EQ(Rows("SELECT COUNT(*) FROM Temp"), (Table{{"2"}}));  // the writer sees them
        batch.Commit();
        // The outer Commit publishes I1 and I2 together.
        EXPECT_EQ(seen(), 2);
        reserve("I3");
        // The batch stays open after Commit, so I3 is held again.
        EXPECT_EQ(seen(), 2);
    }
    // Leaving the scope commits I3.
    EXPECT_EQ(seen(), 3);
    reserve("I4");  // without a batch: at once
    EXPECT_EQ(seen(), 4);
    EXPECT_TRUE(NothingLogged()) << LibraryLog();
}

// Apostrophes in every kind of value: each statement runs, and the values come back as typed.
TEST_F(DatabaseTest, ApostrophesNeverBreakAStatement) {
    // Every kind of value carries an apostrophe, the braced ID included.
    const std::string g = "G'1", s = "S'1", f = "F'1", fs = "F'S", i = "I'1", c = "C'1", id = "{'}";
    database_->AddGroup(g, s, 3);
    database_->AddUser(CUser{"Ann's room", f, fs, s, g, 2, 2});
    CItem item;
    item.ID = id;
    item.fItemID = i;
    item.gItemID = c;
    item.FolderID = f;
    item.GroupID = g;
    item.fStoreID = fs;
    item.gStoreID = s;
    database_->AddItem(item);
    // Both modified times are unset, so this runs with no dates at all.
    database_->ChangeModifiedTime(item);
    EXPECT_TRUE(database_->IsGroupFolder(g, s));
    EXPECT_EQ(database_->GetColorSchema(g, s), 3);
    EXPECT_TRUE(database_->IsFolder(f, fs));
    ASSERT_TRUE(database_->GetUser(f, g));
    EXPECT_EQ(database_->GetUser(f, g)->UserName, "Ann's room");
    ASSERT_TRUE(database_->GetItem(i, i));
    // An empty source identifier still finds the pairing by its copy.
    EXPECT_EQ(database_->GetItem("", c)->ID, id);

    // The reservation is needed by SelectReservation below and by DeleteReservation among the
    // changes.
    database_->Execute(sql::InsertReservation(i, f, id));
    const std::pair<std::string, Table> queries[] = {
        {sql::SelectReservation(i, f), {{id}}},
        {sql::SelectMembershipsOfSource(f, fs), {{"Ann's room", s, g, "2", "2"}}},
        {sql::SelectMembersOfGroup(g, s), {{"Ann's room", f, fs, "2", "2"}}},
        {sql::SelectMemberFolders(g, s), {{f, fs}}},
        {sql::SelectMemberSettings(f, g), {{"Ann's room", "2", "2"}}},
        {sql::SelectCopyOfSource(i, g), {{c, id}}},
        {sql::CountCopiesWithIdentity(g, id), {{"1"}}},
        {sql::SelectCopiesWithIdentity(g, id), {{c}}},
        {sql::SelectCopiesOfSourceItem(i), {{c, s}}},
        {sql::SelectIdentityOfItem(c), {{id}}},
        {sql::SelectCopiesOfMember(f, g), {{c}}},
        {sql::SelectBlank(g, s), {{"0"}}},
        {sql::kSelectGroups, {{g, s}}},
    };
    for (const auto& [query, rows] : queries)
        EXPECT_EQ(Rows(query), rows) << query;

    // Changes, each checked by the query after it.
    const std::pair<std::string, std::pair<std::string, Table>> changes[] = {
        {sql::UpdateCopyOfSource("C'2", i, g), {"SELECT gItemID FROM Items", {{"C'2"}}}},
        {sql::UpdateCopy("C'3", "C'2", g), {"SELECT gItemID FROM Items", {{"C'3"}}}},
        {sql::UpdateSourceItem("I'2", i), {"SELECT fItemID FROM Items", {{"I'2"}}}},
        {sql::UpdateUserIdentity("{U'}", f), {"SELECT ID FROM Users", {{"{U'}"}}}},
        {sql::UpdateGroupIdentity("{G'}", g), {"SELECT ID FROM Groups", {{"{G'}"}}}},
        {sql::SetBlank(g, s), {"SELECT Blank FROM Groups", {{"1"}}}},
        {sql::UpdateColorSchema(1, g, s), {"SELECT color FROM Groups", {{"1"}}}},
        {sql::DeleteReservation(i), {"SELECT COUNT(*) FROM Temp", {{"0"}}}},
        {sql::DeleteCopyInStore("C'3", s), {"SELECT COUNT(*) FROM Items", {{"0"}}}},
        {sql::DeleteMembership(f, g), {"SELECT COUNT(*) FROM Users", {{"0"}}}},
        {sql::DeleteGroup(g, s), {"SELECT COUNT(*) FROM Groups", {{"0"}}}},
    };
    // Order matters: each change works on what the one before left. UpdateCopy finds C'2, written
    // by UpdateCopyOfSource, and DeleteCopyInStore removes C'3.
    for (const auto& [change, check] : changes) {
        database_->Execute(change);
        EXPECT_EQ(Rows(check.first), check.second) << change;
    }
    // By now every table is empty: the deletes only have to run without logging, and the identity
    // queries must return no rows.
    for (const std::string& statement :
         {sql::DeleteMembershipsOfSource(f, fs), sql::DeletePairingsOfSource(f, fs),
          sql::DeleteReservationsOfFolder(f), sql::DeleteMembersOfGroup(g, s),
          sql::DeletePairingsOfGroup(g, s), std::string(sql::kSelectUserIdentities),
          std::string(sql::kSelectGroupIdentities)})
        EXPECT_TRUE(statement.starts_with("SELECT") ? Rows(statement).empty()
                                                    : (database_->Execute(statement), true));
    // This check also covers the deletes above, whose own expectation is always true.
    EXPECT_TRUE(NothingLogged()) << LibraryLog();
}

// Without apostrophes the statements are the ones of the statement table, letter for letter.
TEST(MergeSql, StatementsReadAsTheirTable) {
    // Expected texts are compared letter for letter, spacing included, such as "GroupID ='G1'" in
    // SelectMembersOfGroup.
    const std::pair<std::string, std::string> cases[] = {
        {sql::SelectBlank("G1", "S1"),
         "SELECT Blank FROM Groups WHERE GroupID = 'G1' AND StoreID = 'S1'"},
        {sql::SetBlank("G1", "S1"),
         "UPDATE Groups SET Blank = 1 WHERE GroupID = 'G1' AND StoreID = 'S1'"},
        {sql::SelectCopyOfSource("I1", "G1"),
         "SELECT gItemID,ID FROM Items WHERE fItemID = 'I1' AND GroupID = 'G1'"},
        {sql::UpdateCopyOfSource("C2", "I1", "G1"),
         "UPDATE Items SET gItemID = 'C2' WHERE fItemID = 'I1' AND GroupID = 'G1'"},
        {sql::SelectIdentityOfItem("C2"),
         "SELECT ID FROM Items WHERE fItemID = 'C2' OR gItemID = 'C2'"},
        {sql::InsertReservation("I9", "F1", "{Y}"),
         "INSERT INTO Temp (ItemID,folderID,ID) VALUES ('I9','F1','{Y}')"},
        {sql::SelectReservation("I9", "F1"),
         "SELECT ID FROM Temp WHERE ItemID = 'I9' AND folderID = 'F1'"},
        {sql::DeleteReservation("I9"), "DELETE FROM Temp WHERE ItemID = 'I9'"},
        {sql::CountCopiesWithIdentity("G1", "{X}"),
         "SELECT COUNT(gItemID) FROM Items WHERE GroupID = 'G1' AND ID = '{X}'"},
        {sql::SelectMembersOfGroup("G1", "S1"),
         "SELECT username,folderID,fStoreID,color,type FROM Users WHERE GroupID ='G1' AND gStoreID "
         "= 'S1'"},
        {sql::SelectCopiesOfSourceItem("I1"), "SELECT gItemID,gStoreID FROM Items WHERE fItemID = 'I1'"},
        {sql::UpdateColorSchema(3, "G1", "S1"),
         "UPDATE Groups SET color = 3 WHERE GroupID = 'G1' AND StoreID = 'S1'"},
        {sql::Quote("O'Brien"), "'O''Brien'"},
        {sql::DateLiteral(std::nullopt), "NULL"},
    };
    // Quote wraps a value in single quotes and doubles each apostrophe inside it, and a missing
    // date becomes the bare word NULL.
    for (const auto& [built, expected] : cases)
        EXPECT_EQ(built, expected);
}

}  // namespace
