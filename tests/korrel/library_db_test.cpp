// The library's database: opening it from the client's path, and the upgrade at logon.
#include "library_db.h"

#include <gtest/gtest.h>

#include <fstream>

#include "library_schema.h"
#include "temp_root.h"
#include "trace_log.h"
#include "win/guid.h"

namespace {

using com::HRESULT;
using com::S_OK;

// Each test builds its database file under root_.path(), so the tests share no file and every test
// starts from an empty tblItem.
class LibraryDatabaseTest : public testing_support::RootTest {
  protected:
    // Every Version value of tblItem as text ("null" for none).
    std::vector<std::string> Versions(const korrel::LibraryDatabase& database) {
        korrel::LibraryStatement select(database, "Test::Versions");
        std::unique_ptr<db::oledb::Rowset> rows;
        std::vector<std::string> versions;
        EXPECT_EQ(select.Prepare("SELECT Version FROM tblItem"), S_OK);
        EXPECT_EQ(select.Execute(nullptr, &rows), S_OK);
        // Rows are read until MoveNext stops returning S_OK. std::to_string prints six decimals,
        // so a Version of 2 becomes "2.000000"; the tests compare against std::to_string(2.0) for
        // that reason.
        while (rows->MoveNext() == S_OK) {
            double version = 0;
            bool isNull = false;
            rows->GetDouble(0, &version, &isNull);
            versions.push_back(isNull ? "null" : std::to_string(version));
        }
        return versions;
    }
    // ImportItem's insert of one row.
    static HRESULT Import(const korrel::LibraryDatabase& database, const std::string& id) {
        korrel::LibraryStatement insert(database, "Test::Import");
        HRESULT hr = insert.Prepare(
            "INSERT INTO tblItem (ID,EntryID,StoreID, LastModified) VALUES (?,?,?,Now())");
        if (com::FAILED(hr)) return hr;
        // Parameters bind by 1-based position to the three placeholders, with the library's column
        // sizes as limits. An ID longer than kItemIdSize makes the insert return E_INVALIDARG
        // without writing a row.
        insert.command().SetString(1, id, korrel::kItemIdSize);
        insert.command().SetString(2, "E", korrel::kEntryIdSize);
        insert.command().SetString(3, "S", korrel::kStoreIdSize);
        return insert.Execute();
    }
};

TEST_F(LibraryDatabaseTest, TheUpgradeAddsVersionOnceAndMarksTheRowsItFound) {
    std::string path = (root_.path() / "korrel.mdb").string();
    // CreateLibraryDatabase reports success as a number of 0.
    ASSERT_EQ(jetdb::CreateLibraryDatabase(path).number, 0);
    korrel::LibraryDatabase database;
    // Upgrade needs an open data source; before Open it returns kNoDataSource.
    EXPECT_EQ(database.Upgrade(), korrel::kNoDataSource);  // nothing open yet
    // A failed Open on a missing file leaves the object usable for the Open that follows.
    EXPECT_FALSE(com::SUCCEEDED(database.Open((root_.path() / "missing.mdb").string())));
    ASSERT_EQ(database.Open(path), S_OK);
    ASSERT_EQ(Import(database, "{A}"), S_OK);
    // The first upgrade adds the Version column and sets every row already present, here the one
    // imported row, to 2.
    EXPECT_EQ(database.Upgrade(), S_OK);
    EXPECT_EQ(Versions(database), std::vector<std::string>{std::to_string(2.0)});
    // The row keeps its Version of 2, so a repeated upgrade does not mark rows again.
    EXPECT_EQ(database.Upgrade(), S_OK);  // the ALTER fails; nothing changes
    EXPECT_EQ(Versions(database), std::vector<std::string>{std::to_string(2.0)});
}

// What clients judge late packages by: the upgrade adds it once; a deletion record is kept
// for the configured number of days, one per ID.
TEST_F(LibraryDatabaseTest, DeletionRecordsAreKeptPerItemAndPrunedByAge) {
    std::string path = (root_.path() / "korrel.mdb").string();
    ASSERT_EQ(jetdb::CreateLibraryDatabase(path).number, 0);
    korrel::LibraryDatabase database;
    ASSERT_EQ(database.Open(path), S_OK);
    ASSERT_EQ(database.Upgrade(), S_OK);
    ASSERT_EQ(database.Upgrade(), S_OK);  // everything there: nothing changes
    std::unique_ptr<db::oledb::Session> session;
    ASSERT_EQ(database.OpenSession(&session), S_OK);
    // The ages of 0, 2 and 90 days fall on both sides of the default retention and of the 1-day
    // limit used below.
    const struct {
        std::string id;
        double age;  // days
    } records[] = {{win::GuidToString(win::NewGuid()), 0},
                   {win::GuidToString(win::NewGuid()), 2},
                   {win::GuidToString(win::NewGuid()), 90}};
    for (const auto& record : records) {
        ASSERT_EQ(korrel::RecordDeletion(session.get(), record.id), S_OK);
        // A second record for the same ID still returns S_OK and leaves one row, as the three IDs
        // listed by kept() show.
        ASSERT_EQ(korrel::RecordDeletion(session.get(), record.id), S_OK);  // kept once
        korrel::LibraryStatement age(database, "Test::Age");
        // The Deleted time is moved back by the record's age in days, so pruning sees it as that
        // old.
        ASSERT_EQ(age.Prepare("UPDATE tblDeletedItem SET Deleted=Deleted-? WHERE ID=?"), S_OK);
        age.command().SetDouble(1, record.age);
        age.command().SetString(2, record.id, korrel::kItemIdSize);
        ASSERT_EQ(age.Execute(), S_OK);
    }
    auto kept = [&] {
        korrel::LibraryStatement select(database, "Test::Kept");
        std::unique_ptr<db::oledb::Rowset> rows;
        std::vector<std::string> ids;
        // Newest first, so the expected order is records 0, 1, 2: ages 0, 2, 90.
        EXPECT_EQ(select.Prepare("SELECT ID FROM tblDeletedItem ORDER BY Deleted DESC"), S_OK);
        EXPECT_EQ(select.Execute(nullptr, &rows), S_OK);
        while (rows->MoveNext() == S_OK) {
            std::string id;
            bool isNull = false;
            rows->GetString(0, korrel::kItemIdSize + 1, &id, &isNull);
            ids.push_back(id);
        }
        return ids;
    };
    EXPECT_EQ(kept(), (std::vector<std::string>{records[0].id, records[1].id, records[2].id}));
    // The default retention drops the 90-day record and keeps the 2-day one, so it lies between
    // those ages.
    ASSERT_EQ(database.PruneDeletedItems(korrel::kDefaultDeletedItemDays), S_OK);
    EXPECT_EQ(kept(), (std::vector<std::string>{records[0].id, records[1].id}));
    // With a 1-day limit the 2-day record goes as well, and only the fresh record remains.
    ASSERT_EQ(database.PruneDeletedItems(1), S_OK);
    EXPECT_EQ(kept(), std::vector<std::string>{records[0].id});
}

TEST_F(LibraryDatabaseTest, AStatementRefusesValuesBeyondTheLibrarysSizesAndTracesFailures) {
    std::string path = (root_.path() / "korrel.mdb").string();
    std::string trace = (root_.path() / "trace.log").string();
    ASSERT_EQ(jetdb::CreateLibraryDatabase(path).number, 0);
    // Tracing is turned on before any statement runs, so each failure below is written to the
    // file.
    korrel::TraceLog::Process().Initialize(korrel::kTraceToFile, &trace);
    korrel::LibraryDatabase database;
    ASSERT_EQ(database.Open(path), S_OK);
    ASSERT_EQ(database.Upgrade(), S_OK);

    EXPECT_EQ(Import(database, std::string(korrel::kItemIdSize + 1, 'x')), com::E_INVALIDARG);
    // The rejected insert left tblItem empty.
    EXPECT_TRUE(Versions(database).empty());  // nothing written
    korrel::LibraryStatement bad(database, "Test::Bad");
    // A bad query may fail at Prepare or at Execute, and either failure is accepted here.
    EXPECT_TRUE(com::FAILED(bad.Prepare("SELECT Nothing FROM tblNowhere")) ||
                com::FAILED(bad.Execute()));
    // The log is closed before its file is read.
    korrel::TraceLog::Process().Close();

    std::ifstream in(trace, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file is read in binary mode, so the CRLF ending is kept. 0x80070057 is E_INVALIDARG, and
    // the line begins with the statement's name.
    EXPECT_NE(text.find("Test::Import(3) 0x80070057\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Test::Bad("), std::string::npos) << text;
}

}  // namespace
