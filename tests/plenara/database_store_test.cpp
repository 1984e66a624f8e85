// The merge database with the identifiers real stores give: entry identifiers of folders and
// appointments of two stores (the source calendar in the mailbox, the Plenara folder in the
// personal store) through every table, the upgrade of a file whose Items identifier fields
// have the default size, and CItem's objects loaded from the session.
#include <gtest/gtest.h>

#include "app/settings.h"
#include "com/bstr.h"
#include "host_fixture.h"
#include "merge/database.h"
#include "merge/merge_sql.h"
#include "rdo_fixture.h"

namespace {

using namespace plenara;
using com::ComPtr;
using Table = std::vector<std::vector<std::string>>;

class DatabaseStoreTest : public plenara_test::HostTestOn<rdo_test::RdoFixture> {
  protected:
    void SetUp() override {
        HostTestOn::SetUp();
        host_->logger = std::make_unique<CErrorLogger>(*host_);
        myDir_ = root_.path().string() + "/data/";
        host_->registry.SetValue(kPlenaraKey, "MyDir", myDir_);

        // The source calendar (mailbox) and a Plenara folder in the personal store, with an
        // appointment and its copy.
        ComPtr<rdo::IRDOFolder> calendar = Calendar();
        ComPtr<rdo::IRDOFolder> archive, group;
        ASSERT_EQ(session_->GetFolderFromPath(com::Bstr(u"\\\\Archive").get(), archive.Put()),
                  com::S_OK);
        ComPtr<rdo::IRDOFolders> folders;
        ASSERT_EQ(archive->get_Folders(folders.Put()), com::S_OK);
        ASSERT_EQ(folders->Add(com::Bstr(u"Team calendar").get(), group.Put()), com::S_OK);
        ComPtr<rdo::IRDOMail> source = SaveAppointment(calendar.Get(), u"Review");
        ComPtr<rdo::IRDOMail> copy = SaveAppointment(group.Get(), u"[Ann] Review");
        item_.FolderID = Id(calendar.Get(), &rdo::IRDOFolder::get_EntryID);
        item_.fStoreID = Id(calendar.Get(), &rdo::IRDOFolder::get_StoreID);
        item_.GroupID = Id(group.Get(), &rdo::IRDOFolder::get_EntryID);
        item_.gStoreID = Id(group.Get(), &rdo::IRDOFolder::get_StoreID);
        item_.fItemID = Id(source.Get(), &rdo::IRDOMail::get_EntryID);
        item_.gItemID = Id(copy.Get(), &rdo::IRDOMail::get_EntryID);
        item_.ID = NewGUID();
        item_.fItemModified = 46371.4375;
        item_.gItemModified = 46371.5;
        // Longer than the default text size of 50, as every entry identifier is.
        for (const std::string* id :
             {&item_.FolderID, &item_.GroupID, &item_.fItemID, &item_.gItemID})
            ASSERT_GT(id->size(), 50u) << *id;
        ASSERT_NE(item_.fStoreID, item_.gStoreID);
    }

    std::string DatabasePath() const {
        return myDir_ + GetWindowsUserName() + "Outlook" + kMergeDatabaseName;
    }

    Table Rows(CDatabase& database, const std::string& sql) {
        auto records = database.OpenRecordset(sql);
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

    // An identifier as the host keeps it (the object model's text).
    template <class Object, class Getter>
    static std::string Id(Object* object, Getter getter) {
        return com::Utf16ToUtf8(Text(object, getter));
    }

    bool NothingLogged() { return LibraryLog().find("CDatabase_") == std::string::npos; }

    std::string myDir_;
    CItem item_;
};

// Every table holds and finds the identifiers: the typed operations, then the merge engine's
// statements that write and read each table.
TEST_F(DatabaseStoreTest, EveryTableHoldsRealIdentifiers) {
    CDatabase database(*host_, "Outlook");
    database.UpgradeDB();
    const CItem& i = item_;
    database.AddGroup(i.GroupID, i.gStoreID, 2);
    database.AddUser(CUser{"Ann", i.FolderID, i.fStoreID, i.gStoreID, i.GroupID, 4, 1});
    database.AddItem(i);
    database.Execute(sql::InsertReservation(i.fItemID, i.FolderID, i.ID));
    EXPECT_TRUE(NothingLogged()) << LibraryLog();

    EXPECT_TRUE(database.IsGroupFolder(i.GroupID, i.gStoreID));
    EXPECT_EQ(database.GetColorSchema(i.GroupID, i.gStoreID), 2);
    EXPECT_TRUE(database.IsFolder(i.FolderID, i.fStoreID));
    ASSERT_TRUE(database.GetUser(i.FolderID, i.GroupID));
    for (const std::string& side : {i.fItemID, i.gItemID}) {
        std::optional<CItem> found = database.GetItem(side, side);
        ASSERT_TRUE(found) << side;
        EXPECT_EQ(
            std::tie(found->fItemID, found->gItemID, found->FolderID, found->GroupID,
                     found->fStoreID, found->gStoreID, found->ID),
            std::tie(i.fItemID, i.gItemID, i.FolderID, i.GroupID, i.fStoreID, i.gStoreID, i.ID));
    }
    const std::pair<std::string, Table> queries[] = {
        {sql::SelectReservation(i.fItemID, i.FolderID), {{i.ID}}},
        {sql::SelectMembershipsOfSource(i.FolderID, i.fStoreID),
         {{"Ann", i.gStoreID, i.GroupID, "4", "1"}}},
        {sql::SelectMembersOfGroup(i.GroupID, i.gStoreID),
         {{"Ann", i.FolderID, i.fStoreID, "4", "1"}}},
        {sql::SelectCopyOfSource(i.fItemID, i.GroupID), {{i.gItemID, i.ID}}},
        {sql::SelectCopiesOfMember(i.FolderID, i.GroupID), {{i.gItemID}}},
        {sql::SelectCopiesOfSourceItem(i.fItemID), {{i.gItemID, i.gStoreID}}},
        {sql::kSelectGroups, {{i.GroupID, i.gStoreID}}},
    };
    for (const auto& [query, rows] : queries)
        EXPECT_EQ(Rows(database, query), rows) << query;

    // A copy written again gets a new entry identifier; the pairing follows it.
    std::string newCopy = i.gItemID;
    newCopy.back() = newCopy.back() == '0' ? '1' : '0';
    database.Execute(sql::UpdateCopyOfSource(newCopy, i.fItemID, i.GroupID));
    EXPECT_EQ(Rows(database, sql::SelectIdentityOfItem(newCopy)), (Table{{i.ID}}));
    for (const std::string& statement :
         {sql::DeleteReservation(i.fItemID), sql::DeletePairingsOfGroup(i.GroupID, i.gStoreID),
          sql::DeleteMembersOfGroup(i.GroupID, i.gStoreID),
          sql::DeleteGroup(i.GroupID, i.gStoreID)})
        database.Execute(statement);
    for (const char* table : {"Groups", "Users", "Items", "Temp"})
        EXPECT_EQ(Rows(database, std::string("SELECT COUNT(*) FROM ") + table), (Table{{"0"}}))
            << table;
    EXPECT_TRUE(NothingLogged()) << LibraryLog();
}

// A file made with Items.folderID and Items.GroupID at the default size (every AddItem failed
// with 3163) is widened when it is opened; its rows stay, and a pairing then goes in.
TEST_F(DatabaseStoreTest, AnEarlierFileIsWidenedWhenOpened) {
    std::filesystem::create_directories(myDir_);
    {
        std::unique_ptr<db::dao::Database> earlier;
        db::jet::Error error;
        ASSERT_EQ(db::dao::Database::Create(DatabasePath(), ";LANGID=0x0409;CP=1252;COUNTRY=0",
                                            &earlier, &error),
                  com::S_OK);
        // Items as it was made (the other tables never had the fault).
        using db::jet::FieldDef;
        using db::jet::FieldType;
        auto text = [](const char* name, int size) {
            return FieldDef{name, FieldType::kText, size, false, std::nullopt};
        };
        auto memo = [](const char* name) {
            return FieldDef{name, FieldType::kMemo, 65535, true, std::string("\"\"")};
        };
        auto date = [](const char* name) {
            return FieldDef{name, FieldType::kDate, 0, false, std::nullopt};
        };
        db::dao::TableDef items = earlier->CreateTableDef("Items");
        for (const FieldDef& field :
             {text("fItemID", 255), text("gItemID", 255), date("fItemModified"),
              date("gItemModified"), text("folderID", 0), memo("fStoreID"), memo("gStoreID"),
              text("GroupID", 0), text("ID", 255)})
            ASSERT_EQ(earlier->AppendField(&items, field, &error), com::S_OK);
        ASSERT_EQ(earlier->AppendTableDef(&items, &error), com::S_OK);
        ASSERT_EQ(earlier->Execute("INSERT INTO Items (fItemID,gItemID,folderID,GroupID,ID) VALUES "
                                   "('I0','C0','F0','G0','{0}')",
                                   &error),
                  com::S_OK);
        ASSERT_EQ(
            earlier->Execute("INSERT INTO Items (fItemID,gItemID,folderID) VALUES ('I1','C1','" +
                                 item_.FolderID + "')",
                             &error),
            db::dao::DaoError(3163));
    }
    CDatabase database(*host_, "Outlook");
    ASSERT_EQ(database.path(), DatabasePath());
    database.UpgradeDB();
    database.UpgradeDB();  // nothing left to widen
    database.AddItem(item_);
    EXPECT_TRUE(NothingLogged()) << LibraryLog();
    EXPECT_EQ(Rows(database, "SELECT fItemID,folderID,GroupID FROM Items ORDER BY fItemID"),
              (Table{{item_.fItemID, item_.FolderID, item_.GroupID}, {"I0", "F0", "G0"}}));
    db::dao::TableDef items;
    std::unique_ptr<db::dao::Database> reader;
    db::jet::Error error;
    ASSERT_EQ(db::dao::Database::Open(DatabasePath(), &reader, &error), com::S_OK);
    ASSERT_EQ(reader->GetTableDef("Items", &items, &error), com::S_OK);
    for (const auto& field : items.fields())
        EXPECT_TRUE(field.type != db::jet::FieldType::kText || field.size == 255) << field.name;
}

// GetItems and GetFolders load each pair that is complete and opens; the rest stay empty.
TEST_F(DatabaseStoreTest, ItemRecordsLoadTheirItemsAndFolders) {
    CItem loaded = item_;
    loaded.GetItems(session_.Get());
    loaded.GetFolders(session_.Get());
    ASSERT_TRUE(loaded.fItem && loaded.gItem && loaded.Folder && loaded.Group);
    EXPECT_EQ(Id(loaded.fItem.Get(), &rdo::IRDOMail::get_EntryID), item_.fItemID);
    EXPECT_EQ(Id(loaded.gItem.Get(), &rdo::IRDOMail::get_EntryID), item_.gItemID);
    EXPECT_EQ(Id(loaded.Folder.Get(), &rdo::IRDOFolder::get_EntryID), item_.FolderID);
    EXPECT_EQ(Id(loaded.Group.Get(), &rdo::IRDOFolder::get_EntryID), item_.GroupID);

    // The copy deleted, the source's store unknown: those slots stay empty, unreported.
    ASSERT_EQ(loaded.gItem->Delete(com::Variant::Missing().get()), com::S_OK);
    CItem partial = item_;
    partial.fStoreID.clear();
    partial.GetItems(session_.Get());
    partial.GetFolders(session_.Get());
    EXPECT_FALSE(partial.fItem);
    EXPECT_FALSE(partial.gItem);
    EXPECT_FALSE(partial.Folder);
    EXPECT_TRUE(partial.Group);
    partial.GetItems(nullptr);  // no session: nothing
    EXPECT_TRUE(NothingLogged()) << LibraryLog();
}

}  // namespace
