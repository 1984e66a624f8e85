/*
 * Keeps the merge database of one login name and profile. CDatabase connects at construction and,
 * on first use, creates the folder and the file with its tables and pairing index. Its record,
 * execute and count helpers reconnect when the connection is gone, and the Add, Get and Is methods
 * build on them. WriteBatch scopes nest into a single transaction held in batch_, committed when
 * the outermost one ends or calls Commit. The field readers turn Null or unconvertible values into
 * "", 0 or nullopt.
 */
#include "merge/database.h"

#include <filesystem>
#include <utility>
#include <vector>

#include "app/host.h"
#include "app/settings.h"
#include "app/system.h"
#include "com/bstr.h"
#include "merge/m_plenara.h"
#include "merge/merge_sql.h"

namespace plenara {
namespace {

using db::jet::FieldDef;
using db::jet::FieldType;
using sql::Bind;

// The locale string given to Database::Create when the file is first made.
constexpr char kLocale[] = ";LANGID=0x0409;CP=1252;COUNTRY=0";

FieldDef Text(const char* name, int size, bool required) {
    return FieldDef{name, FieldType::kText, size, required, std::nullopt};
}
// Memo fields are required and default to an empty quoted string.
FieldDef Memo(const char* name) {
    return FieldDef{name, FieldType::kMemo, 65535, true, std::string("\"\"")};
}
// Integer fields are never required; a default is set only when one is passed, as for
// Groups.Blank.
FieldDef Integer(const char* name, std::optional<std::string> defaultValue = std::nullopt) {
    return FieldDef{name, FieldType::kInteger, 0, false, std::move(defaultValue)};
}
FieldDef Date(const char* name) {
    return FieldDef{name, FieldType::kDate, 0, false, std::nullopt};
}

// The tables in the order they are created, their fields in order. The ID fields of Groups
// and Users come with the upgrade. Entry identifiers are hex text of any length up to 255
// characters (64 for a folder of the local stores, longer elsewhere).
const std::vector<std::pair<const char*, std::vector<FieldDef>>>& MergeTables() {
    // Built once, on the first call; C++ makes that initialisation thread-safe.
    static const std::vector<std::pair<const char*, std::vector<FieldDef>>> tables = {
        {"Groups",
         {Text("GroupID", 255, true), Memo("StoreID"), Integer("color"), Integer("Blank", "0")}},
        {"Items",
         {Text("fItemID", 255, true), Text("gItemID", 255, true), Date("fItemModified"),
          Date("gItemModified"), Text("folderID", 255, false), Memo("fStoreID"), Memo("gStoreID"),
          Text("GroupID", 255, false), Text("ID", 255, false)}},
        {"Users",
         {Text("username", 255, false), Text("folderID", 255, true), Memo("fStoreID"),
          Memo("gStoreID"), Text("GroupID", 255, true), Integer("color"), Integer("type")}},
        {"Temp",
         {Text("ItemID", 255, false), Text("folderID", 255, false), Text("ID", 255, false)}},
    };
    return tables;
}

// The index of the pairing lookup (AddItem's count, ChangeModifiedTime's updates): without
// it each of them reads the whole Items table, so a bulk copy grew with the square of the
// pairings. Jet keeps an index apart from the fields; a file that has it already refuses a
// second one, harmlessly.
constexpr char kPairingIndex[] = "CREATE INDEX ItemPairing ON Items (fItemID, gItemID)";

[[noreturn]] void RaiseDao(const db::jet::Error& error) {
    throw HostError(ErrorInfo{error.number, error.description, "DAO.Database", 0});
}

// Widens each text field of `table` that is smaller than `wanted` makes it; errors ignored.
void WidenTextFields(db::dao::Database& database, const char* name,
                     const std::vector<FieldDef>& wanted) {
    db::jet::Error error;
    db::dao::TableDef table;
    // A table that cannot be read is skipped without notice.
    if (com::FAILED(database.GetTableDef(name, &table, &error))) return;
    for (const FieldDef& field : wanted) {
        if (field.type != FieldType::kText) continue;
        // Only an existing text field narrower than the wanted size is altered, e.g. a GroupID of
        // TEXT(50) becomes TEXT(255). Failures of the ALTER land in `error` and are dropped.
        for (const FieldDef& existing : table.fields())
            if (db::jet::SameName(existing.name, field.name) && existing.type == FieldType::kText &&
                existing.size < field.size)
                database.Execute(std::string("ALTER TABLE ") + name + " ALTER COLUMN " +
                                     field.name + " TEXT(" + std::to_string(field.size) + ")",
                                 &error);
    }
}

// An object of the session by (EntryID, StoreID), through `open` (get-message- or
// get-folder-by-ID); left empty when either text is empty or it does not open.
template <typename Object, typename Open>
void LoadById(rdo::IRDOSession* session, Open open, const std::string& entryId,
              const std::string& storeId, com::ComPtr<Object>* slot) {
    // An early return leaves *slot as it was, so a previously loaded object stays.
    if (session == nullptr || entryId.empty() || storeId.empty()) return;
    com::Variant store(storeId.c_str());
    com::ComPtr<Object> opened;
    // The slot is replaced only when the open succeeds.
    if (com::SUCCEEDED((session->*open)(com::Bstr(entryId).get(), store.get(), opened.Put())))
        *slot = std::move(opened);
}

// A profile name becomes part of a file name: separators must not lead elsewhere.
std::string FileNamePart(std::string text) {
    // Example: "a/b" becomes "a_b".
    for (char& c : text)
        if (c == '/' || c == '\0') c = '_';
    return text;
}

}  // namespace

std::string UserProfileFile(const std::string& myDir, const std::string& profileName,
                            const char* fileName) {
    // Example: login "ann" and profile "Work" give myDir + "annWork" + fileName; the two names are
    // joined with no separator, and both pass through FileNamePart.
    return myDir + FileNamePart(GetWindowsUserName() + profileName) + fileName;
}

std::string FirstFieldText(CDatabase& database, std::string_view sql) {
    auto rows = database.OpenRecordset(sql);
    // The first column of the first row; "" when the query failed or returned no rows.
    return rows && !rows->eof() ? FieldText(*rows, 0) : std::string();
}

std::string FieldText(const db::dao::Recordset& records, int index) {
    com::Variant value;
    if (com::FAILED(records.Value(index, &value)) || value.type() == com::VT_NULL) return "";
    // Text is read through a BSTR and returned as UTF-8; a Null or unconvertible value gives "".
    if (com::FAILED(value.ChangeType(com::VT_BSTR)) || value.get().bstrVal == nullptr) return "";
    return com::Utf16ToUtf8(value.get().bstrVal);
}

short FieldShort(const db::dao::Recordset& records, int index) {
    com::Variant value;
    if (com::FAILED(records.Value(index, &value)) || value.type() == com::VT_NULL) return 0;
    // A value that does not fit a 16-bit integer fails the conversion and reads as 0.
    if (com::FAILED(value.ChangeType(com::VT_I2))) return 0;
    return value.get().iVal;
}

std::optional<win::DATE> FieldDate(const db::dao::Recordset& records, int index) {
    com::Variant value;
    if (com::FAILED(records.Value(index, &value)) || value.type() == com::VT_NULL)
        return std::nullopt;
    // Null or unconvertible gives nullopt, not a zero date.
    if (com::FAILED(value.ChangeType(com::VT_DATE))) return std::nullopt;
    return value.get().date;
}

CDatabase::CDatabase(Host& host, std::string profileName)
    : host_(host), profileName_(std::move(profileName)) {
    // A failed Connect is logged and leaves database_ empty; every helper then retries it.
    Connect();
}

CDatabase::~CDatabase() {
    // The pending batch is committed first, because its transaction belongs to the connection
    // closed next.
    CommitBatch();
    if (database_) database_->Close();
}

CDatabase::WriteBatch::WriteBatch(CDatabase& database)
    : database_(database), outermost_(database.batchDepth_++ == 0) {
    if (outermost_) database_.BeginBatch();
}

CDatabase::WriteBatch::~WriteBatch() {
    --database_.batchDepth_;
    if (outermost_) database_.CommitBatch();
}

void CDatabase::WriteBatch::Commit() {
    // Inside a nested scope this does nothing; the outermost commits the work so far and opens a
    // fresh transaction for the rest.
    if (!outermost_) return;
    database_.CommitBatch();
    database_.BeginBatch();
}

void CDatabase::BeginBatch() {
    // Without a connection no batch opens, and the writes that follow run outside any batch.
    if (!database_ && !Connect()) return;
    auto transaction = std::make_unique<db::Transaction>(database_->connection());
    // A transaction that could not begin is dropped, so batch_ stays empty and CommitBatch has
    // nothing to do.
    if (transaction->status() == SQLITE_OK) batch_ = std::move(transaction);
}

void CDatabase::CommitBatch() {
    if (!batch_) return;
    const int rc = batch_->Commit();
    if (rc != SQLITE_OK) {
        const db::jet::Error error = db::jet::ErrorFor(rc, database_->connection());
        host_.Log(ErrorInfo{error.number, error.description, "DAO.Database", 0},
                  "CDatabase_CommitTrans()", 10, LineComment(10));
    }
    batch_.reset();  // rolled back when the commit failed
}

void CDatabase::LogFailure(const std::exception& error, const char* operation, long line) {
    // The log names the operation as CDatabase_ plus the name, e.g. "CDatabase_Connect()".
    host_.LogException(error, std::string("CDatabase_") + operation + "()", line,
                       LineComment(line));
}

bool CDatabase::Connect() {
    // `line` follows the steps, so the log says where it stopped: 10 registry, 20 folder, 30
    // myDir, 40 log location, 50 file, 60 opening.
    long line = 10;
    try {
        host_.registry.Init(win::HKEY_CURRENT_USER);
        std::string myDir = ReadMyDir(host_.registry);
        line = 20;
        // An empty file name with a folder makes FileExists a folder test.
        if (!FileExists("", myDir)) std::filesystem::create_directories(myDir);
        line = 30;
        host_.myDir = myDir;
        line = 40;
        WriteKorrelLogLocation(host_.registry, myDir);
        line = 50;
        path_ = UserProfileFile(myDir, profileName_, kMergeDatabaseName);
        if (!FileExists(path_)) {
            // createDB logs its own errors and does not throw, so a failed creation shows up as a
            // failure to open at step 60.
            createDB();
            CheckKorrelDB(host_, profileName_);  // the library's database beside it
        }
        line = 60;
        CommitBatch();  // the batch's transaction belongs to the connection closed here
        if (database_) database_->Close();
        database_.reset();
        db::jet::Error error;
        // A failure to open is thrown and caught below, so Connect never returns true without
        // database_.
        if (com::FAILED(db::dao::Database::Open(path_, &database_, &error))) RaiseDao(error);
        return true;
    } catch (const std::exception& error) {
        // Cleared so the next helper call tries Connect again.
        database_.reset();
        LogFailure(error, "Connect", line);
        return false;
    }
}

void CDatabase::createDB() {
    // Labels: 10 creating the file, then 20, 30, 40 and 50 for Groups, Items, Users and Temp in
    // that order, and 60 for the index.
    long line = 10;
    try {
        db::jet::Error error;
        std::unique_ptr<db::dao::Database> created;
        if (com::FAILED(db::dao::Database::Create(path_, kLocale, &created, &error)))
            RaiseDao(error);
        for (const auto& [name, fields] : MergeTables()) {
            line += 10;
            db::dao::TableDef table = created->CreateTableDef(name);
            for (const FieldDef& field : fields)
                created->AppendField(&table, field, &error);
            if (com::FAILED(created->AppendTableDef(&table, &error))) RaiseDao(error);
        }
        line = 60;
        if (com::FAILED(created->Execute(kPairingIndex, &error))) RaiseDao(error);
        // Closed here; Connect opens the file again afterwards.
        created->Close();
    } catch (const std::exception& error) {
        LogFailure(error, "createDB", line);
    }
}

void CDatabase::UpgradeDB() {
    // Each step below ignores its errors, so running it on a file already upgraded changes
    // nothing.
    if (!database_ && !Connect()) return;
    for (const char* name : {"Groups", "Users"}) {
        db::jet::Error error;
        db::dao::TableDef table;
        if (com::FAILED(database_->GetTableDef(name, &table, &error))) continue;
        // Adds the required ID text field to Groups and Users; its error is not checked.
        database_->AppendField(&table, Text("ID", 255, true), &error);
        database_->AppendTableDef(&table, &error);  // an existing table: always refused, harmless
    }
    // Widens the text fields of all four tables to the sizes in MergeTables.
    for (const auto& [name, fields] : MergeTables())
        WidenTextFields(*database_, name, fields);
    db::jet::Error error;
    database_->Execute(kPairingIndex, &error);  // a file that has it: refused, harmless
}

void CItem::GetItems(rdo::IRDOSession* session) {
    LoadById(session, &rdo::IRDOSession::GetMessageFromID, fItemID, fStoreID, &fItem);
    LoadById(session, &rdo::IRDOSession::GetMessageFromID, gItemID, gStoreID, &gItem);
}

void CItem::GetFolders(rdo::IRDOSession* session) {
    LoadById(session, &rdo::IRDOSession::GetFolderFromID, FolderID, fStoreID, &Folder);
    LoadById(session, &rdo::IRDOSession::GetFolderFromID, GroupID, gStoreID, &Group);
}

std::unique_ptr<db::dao::Recordset> CDatabase::OpenRecordset(std::string_view sql, bool) {
    if (!database_ && !Connect()) return nullptr;
    std::unique_ptr<db::dao::Recordset> records;
    db::jet::Error error;
    // The error details are dropped; callers see only a null recordset.
    if (com::FAILED(database_->OpenRecordset(sql, &records, &error))) return nullptr;
    return records;
}

void CDatabase::Execute(std::string_view sql) {
    if (!database_ && !Connect()) return;  // line 10
    db::jet::Error error;
    // A failure is logged with the statement's text appended.
    if (com::FAILED(database_->Execute(sql, &error)))  // line 20
        host_.Log(ErrorInfo{error.number, error.description, "DAO.Database", 0},
                  "CDatabase_Execute()", 20, " SQL = " + std::string(sql));
}

void CDatabase::ExecuteQuery(std::string_view pattern,
                             std::initializer_list<std::optional<std::string>> values) {
    if (!database_ && !Connect()) return;  // line 10
    std::vector<com::Variant> parameters;
    for (const auto& value : values)
        parameters.push_back(value ? com::Variant(value->c_str()) : com::Variant::Null());
    db::jet::Error error;
    if (com::FAILED(database_->Execute(pattern, parameters, &error)))  // line 20
        host_.Log(ErrorInfo{error.number, error.description, "DAO.Database", 0},
                  "CDatabase_Execute()", 20, " SQL = " + sql::BindOptional(pattern, values));
}

long CDatabase::Count(std::string_view sql, const std::vector<com::Variant>& parameters) {
    std::unique_ptr<db::dao::Recordset> records;
    db::jet::Error error;
    // When connecting or the query fails, records stays null and CountOf throws error 3021.
    if (database_ || Connect()) database_->OpenRecordset(sql, parameters, &records, &error);
    return CountOf(records.get());
}

long CDatabase::Count(std::string_view sql) {
    return CountOf(OpenRecordset(sql).get());
}

long CDatabase::CountOf(const db::dao::Recordset* records) {
    // A failed query throws instead of counting as 0; callers catch it, and IsGroups and
    // IsGroupFolder then answer false.
    if (!records || records->eof())
        throw HostError(ErrorInfo{3021, "No current record.", "DAO", 0});
    com::Variant value;
    if (com::FAILED(records->Value(0, &value)) || com::FAILED(value.ChangeType(com::VT_I4)))
        throw HostError(ErrorInfo{13, "Type mismatch", "Plenara", 0});
    return value.get().lVal;
}

void CDatabase::AddGroup(const std::string& groupId, const std::string& storeId, short color) {
    // An empty group ID adds nothing.
    if (groupId.empty()) return;
    long line = 10;
    try {
        // An existing group is kept as it is: its store and color are not updated.
        if (Count(Bind("SELECT COUNT(GroupID) FROM Groups WHERE GroupID = ?", {groupId})) != 0)
            return;
        line = 20;
        // The color goes in as literal number text; the ID is a fresh GUID, or "" when none could
        // be made.
        Execute(Bind("INSERT INTO Groups (GroupID,StoreID,color,ID) VALUES (?,?," +
                         std::to_string(color) + ",?)",
                     {groupId, storeId, NewGUID()}));
    } catch (const std::exception& error) {
        LogFailure(error, "AddGroup", line);
    }
}

void CDatabase::AddUser(const CUser& user) {
    if (user.empty()) return;
    try {
        // Users are unique by the pair of folderID and GroupID.
        if (Count(Bind("SELECT COUNT(username) FROM Users WHERE folderID =? AND GroupID =?",
                       {user.FolderID, user.GroupID})) != 0)
            return;
        Execute(Bind(
            "INSERT INTO Users (username,folderID,fStoreID,gStoreID,GroupID,color,type,ID) "
            "VALUES (?,?,?,?,?," +
                std::to_string(user.Color) + "," + std::to_string(user.UserType) + ",?)",
            {user.UserName, user.FolderID, user.fStoreID, user.gStoreID, user.GroupID, NewGUID()}));
    } catch (...) {
        // AddUser reports nothing
    }
}

// A bulk copy adds a pairing per item: both statements are parameter queries, parsed once.
// The dates go in as the same text a literal would hold; a failure is logged with the
// statement as it would read with its values in.
void CDatabase::AddItem(const CItem& item) {
    if (item.empty()) return;
    long line = 10;
    try {
        // This lookup and ChangeModifiedTime's updates use the ItemPairing index on the same two
        // fields.
        if (Count("SELECT COUNT(fItemID) FROM Items WHERE fItemID = ? AND gItemID = ?",
                  {com::Variant(item.fItemID.c_str()), com::Variant(item.gItemID.c_str())}) != 0)
            return;
        line = 20;
        ExecuteQuery(
            "INSERT INTO Items (fItemID,gItemID,fItemModified,gItemModified,folderID,GroupID,ID,"
            "fStoreID,gStoreID) VALUES (?,?,?,?,?,?,?,?,?)",
            {item.fItemID, item.gItemID, sql::DateText(item.fItemModified),
             sql::DateText(item.gItemModified), item.FolderID, item.GroupID, item.ID, item.fStoreID,
             item.gStoreID});
    } catch (const std::exception& error) {
        LogFailure(error, "AddItem", line);
    }
}

void CDatabase::ChangeModifiedTime(const CItem& item) {
    if (item.empty()) return;
    try {
        std::string where =
            Bind(" WHERE fItemID = ? AND gItemID = ?", {item.fItemID, item.gItemID});
        Execute("UPDATE Items SET fItemModified = " + sql::DateLiteral(item.fItemModified) + where);
        Execute("UPDATE Items SET gItemModified = " + sql::DateLiteral(item.gItemModified) + where);
    } catch (const std::exception& error) {
        // Logged under "ChangeItem", not under the method's own name.
        LogFailure(error, "ChangeItem", 10);
    }
}

std::optional<CItem> CDatabase::GetItem(const std::string& fItemId, const std::string& gItemId) {
    try {
        auto records = OpenRecordset(
            Bind("SELECT fItemID,gItemID,fItemModified,gItemModified,folderID,GroupID,ID,fStoreID,"
                 "gStoreID FROM Items WHERE fItemID = ? OR gItemID = ?",
                 {fItemId, gItemId}));
        // A row whose first ID is empty counts as no item.
        if (!records || records->eof() || FieldText(*records, 0).empty()) return std::nullopt;
        CItem item;
        item.fItemID = FieldText(*records, 0);
        item.gItemID = FieldText(*records, 1);
        item.fItemModified = FieldDate(*records, 2);
        item.gItemModified = FieldDate(*records, 3);
        item.FolderID = FieldText(*records, 4);
        item.GroupID = FieldText(*records, 5);
        item.ID = FieldText(*records, 6);
        item.fStoreID = FieldText(*records, 7);
        item.gStoreID = FieldText(*records, 8);
        return item;
    } catch (const std::exception& error) {
        LogFailure(error, "GetItem", 10);
        return std::nullopt;
    }
}

std::optional<CUser> CDatabase::GetUser(const std::string& folderId, const std::string& groupId) {
    try {
        auto records = OpenRecordset(
            Bind("SELECT username,gStoreID,fStoreID,color,type FROM Users WHERE folderID = ? AND "
                 "GroupID = ?",
                 {folderId, groupId}));
        if (!records || records->eof()) return std::nullopt;
        CUser user;
        user.UserName = FieldText(*records, 0);
        user.gStoreID = FieldText(*records, 1);
        user.fStoreID = FieldText(*records, 2);
        user.Color = FieldShort(*records, 3);
        user.UserType = FieldShort(*records, 4);
        // These two come from the arguments, not from the row.
        user.FolderID = folderId;
        user.GroupID = groupId;
        return user;
    } catch (const std::exception& error) {
        LogFailure(error, "GetUser", 10);
        return std::nullopt;
    }
}

bool CDatabase::IsGroupFolder(const std::string& entryId, const std::string& storeId) {
    try {
        // A failed query throws in Count and answers false.
        return Count(Bind(" SELECT COUNT(GroupID) FROM Groups WHERE GroupID = ? AND StoreID = ?",
                          {entryId, storeId})) != 0;
    } catch (...) {
        return false;
    }
}

short CDatabase::GetColorSchema(const std::string& groupId, const std::string& storeId) {
    auto records = OpenRecordset(
        Bind("SELECT color FROM Groups WHERE GroupID = ? AND StoreID = ?", {groupId, storeId}));
    // Without a row, or with a Null color, the answer is 0.
    return records && !records->eof() ? FieldShort(*records, 0) : 0;
}

bool CDatabase::IsFolder(const std::string& folderId, const std::string& storeId) {
    auto records = OpenRecordset(Bind(
        "SELECT username FROM Users WHERE folderID = ? AND fStoreID = ?", {folderId, storeId}));
    // Matches on fStoreID; a row whose username is empty answers false.
    return records && !records->eof() && !FieldText(*records, 0).empty();
}

bool CDatabase::IsGroups() {
    try {
        // The count throws when the query fails, and the catch turns that into false.
        return Count("SELECT COUNT(GroupID) FROM Groups") != 0;
    } catch (...) {
        return false;
    }
}

}  // namespace plenara
