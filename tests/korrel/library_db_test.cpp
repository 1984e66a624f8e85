// The library's database: opening it from the client's path, and the upgrade at logon.
#include "library_db.h"

#include <gtest/gtest.h>

#include "library_schema.h"
#include "temp_root.h"

namespace {

using com::S_OK;

class LibraryDatabaseTest : public testing_support::RootTest {
  protected:
    // Every Version value of tblItem as text ("null" for none).
    std::vector<std::string> Versions(const korrel::LibraryDatabase& database) {
        std::unique_ptr<db::oledb::Session> session;
        std::unique_ptr<db::oledb::Command> command;
        std::unique_ptr<db::oledb::Rowset> rows;
        long ignored = 0;
        std::vector<std::string> versions;
        EXPECT_EQ(database.OpenSession(&session), S_OK);
        EXPECT_EQ(session->Prepare("SELECT Version FROM tblItem", &command), S_OK);
        EXPECT_EQ(command->Execute(&ignored, &rows), S_OK);
        while (rows->MoveNext() == S_OK) {
            double version = 0;
            bool isNull = false;
            rows->GetDouble(0, &version, &isNull);
            versions.push_back(isNull ? "null" : std::to_string(version));
        }
        return versions;
    }
};

TEST_F(LibraryDatabaseTest, TheUpgradeAddsVersionOnceAndMarksTheRowsItFound) {
    std::string path = (root_.path() / "korrel.mdb").string();
    ASSERT_EQ(jetdb::CreateLibraryDatabase(path).number, 0);
    korrel::LibraryDatabase database;
    EXPECT_EQ(database.Upgrade(), korrel::kNoDataSource);  // nothing open yet
    EXPECT_FALSE(com::SUCCEEDED(database.Open((root_.path() / "missing.mdb").string())));
    ASSERT_EQ(database.Open(path), S_OK);
    {
        std::unique_ptr<db::oledb::Session> session;
        std::unique_ptr<db::oledb::Command> insert;
        long changed = 0;
        ASSERT_EQ(database.OpenSession(&session), S_OK);
        ASSERT_EQ(session->Prepare(
                      "INSERT INTO tblItem (ID,EntryID,StoreID, LastModified) VALUES (?,?,?,Now())",
                      &insert),
                  S_OK);
        insert->SetString(1, "{A}", korrel::kItemIdSize);
        insert->SetString(2, "E", korrel::kEntryIdSize);
        insert->SetString(3, "S", korrel::kStoreIdSize);
        ASSERT_EQ(insert->Execute(&changed), S_OK);
    }
    EXPECT_EQ(database.Upgrade(), S_OK);
    EXPECT_EQ(Versions(database), std::vector<std::string>{std::to_string(2.0)});
    EXPECT_EQ(database.Upgrade(), S_OK);  // the ALTER fails; nothing changes
    EXPECT_EQ(Versions(database), std::vector<std::string>{std::to_string(2.0)});
}

}  // namespace
