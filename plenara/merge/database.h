// CDatabase: the merge database "GR.mdb" (one per user and profile in the user's data
// folder) with its four tables Groups, Users, Items and Temp, its typed operations, and the
// two general entry points through which the merge engine and the dialogs run the
// statements of merge_sql.h. Every text value in a statement is quoted, so an apostrophe
// can never break one. Used on the user-interface thread only.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/dao.h"
#include "db/sqlite.h"
#include "outlook/rdo.h"
#include "win/time.h"

namespace plenara {

struct Host;

// One Users row: a source folder shown in one Plenara folder.
struct CUser {
    std::string UserName;
    std::string FolderID;
    std::string fStoreID;
    std::string gStoreID;
    std::string GroupID;
    short Color = 0;
    short UserType = 0;  // 1 user, 2 resource

    bool empty() const { return FolderID.empty() && GroupID.empty() && UserName.empty(); }
};

// One Items row: a source item paired with one copy of it, and the source item, the copy and
// their two folders once loaded from the session (empty until then; released with the record).
struct CItem {
    std::string ID;
    std::string fItemID;
    std::string gItemID;
    std::string FolderID;
    std::string GroupID;
    std::string fStoreID;
    std::string gStoreID;
    std::optional<win::DATE> fItemModified;
    std::optional<win::DATE> gItemModified;

    com::ComPtr<rdo::IRDOMail> fItem;     // the source item
    com::ComPtr<rdo::IRDOMail> gItem;     // the copy
    com::ComPtr<rdo::IRDOFolder> Folder;  // the source folder
    com::ComPtr<rdo::IRDOFolder> Group;   // the Plenara folder

    bool empty() const { return fItemID.empty() && gItemID.empty(); }
    // Loads fItem from (fItemID, fStoreID) and gItem from (gItemID, gStoreID); GetFolders loads
    // Folder from (FolderID, fStoreID) and Group from (GroupID, gStoreID). A pair with an empty
    // text is not loaded; one that does not open leaves its slot empty, unreported.
    void GetItems(rdo::IRDOSession* session);
    void GetFolders(rdo::IRDOSession* session);
};

inline constexpr char kMergeDatabaseName[] = "GR.mdb";

// The file of one user and profile in `myDir`: myDir + Windows user name + profile name +
// `fileName` (the merge database and the sharing library's database are named so).
std::string UserProfileFile(const std::string& myDir, const std::string& profileName,
                            const char* fileName);

class CDatabase {
  public:
    // Connects at once; a failed connection is tried again by the next statement.
    CDatabase(Host& host, std::string profileName);
    ~CDatabase();
    CDatabase(const CDatabase&) = delete;
    CDatabase& operator=(const CDatabase&) = delete;

    // Finds MyDir (creating the folder), writes the sharing library's log location, creates
    // the database when it is missing, and opens it. False when it could not be opened.
    bool Connect();
    void createDB();
    // Adds the ID fields of Groups and Users and widens text fields that a file made earlier
    // has smaller than createDB makes them (the identifier fields of Items had the default
    // size, too small for an entry identifier); a second run changes nothing.
    void UpgradeDB();

    bool isOpen() const { return database_ != nullptr; }
    // MyDir + user name + profile name + "GR.mdb".
    const std::string& path() const { return path_; }

    // The rows of a query, or null on any error (nothing is logged).
    std::unique_ptr<db::dao::Recordset> OpenRecordset(std::string_view sql, bool needCount = false);
    // Runs a statement; a failure is logged with the statement and not passed on.
    void Execute(std::string_view sql);

    void AddGroup(const std::string& groupId, const std::string& storeId, short color);
    void AddUser(const CUser& user);
    void AddItem(const CItem& item);
    void ChangeModifiedTime(const CItem& item);
    std::optional<CItem> GetItem(const std::string& fItemId, const std::string& gItemId);
    std::optional<CUser> GetUser(const std::string& folderId, const std::string& groupId);
    bool IsGroupFolder(const std::string& entryId, const std::string& storeId);
    short GetColorSchema(const std::string& groupId, const std::string& storeId);
    bool IsFolder(const std::string& folderId, const std::string& storeId);
    bool IsGroups();

    // Holds the statements of a bulk run in transactions of the merge database: each
    // Commit() ends one (one synced commit for the run's rows instead of one per statement)
    // and begins the next; the last one is committed when the batch goes. Batches nest: only
    // the outermost one commits. When a transaction cannot begin (the file is locked by
    // another writer), each statement commits on its own as without a batch. What a crash
    // loses is only the rows written since the last commit.
    class WriteBatch {
      public:
        explicit WriteBatch(CDatabase& database);
        ~WriteBatch();
        WriteBatch(const WriteBatch&) = delete;
        WriteBatch& operator=(const WriteBatch&) = delete;
        void Commit();

      private:
        CDatabase& database_;
        bool outermost_;
    };

  private:
    // The number in the first field of a COUNT query (plain, or a parameter query); throws
    // when there is none.
    long Count(std::string_view sql);
    long Count(std::string_view sql, const std::vector<com::Variant>& parameters);
    static long CountOf(const db::dao::Recordset* records);
    // Execute for a parameter query: each "?" of `pattern` takes the next value (none: null).
    // A failure is logged as Execute logs it, with the statement as its values make it.
    void ExecuteQuery(std::string_view pattern,
                      std::initializer_list<std::optional<std::string>> values);
    void LogFailure(const std::exception& error, const char* operation, long line);
    // The batch's transaction: begun (when it can be) and committed (a failure logged).
    void BeginBatch();
    void CommitBatch();

    Host& host_;
    std::string profileName_;
    std::string path_;
    std::unique_ptr<db::dao::Database> database_;
    // The open WriteBatch's transaction on database_'s connection, and the batches' depth.
    std::unique_ptr<db::Transaction> batch_;
    int batchDepth_ = 0;
};

// Values of the current row of a recordset as the merge code reads them ("" / 0 / nothing
// for null or a field that cannot be read).
std::string FieldText(const db::dao::Recordset& records, int index);
// The first field of a query's first row; "" when there is none or the query fails.
std::string FirstFieldText(CDatabase& database, std::string_view sql);
short FieldShort(const db::dao::Recordset& records, int index);
std::optional<win::DATE> FieldDate(const db::dao::Recordset& records, int index);

}  // namespace plenara
