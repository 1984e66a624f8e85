#include "library_schema.h"

#include <filesystem>

namespace jetdb {

using db::jet::Error;
using db::jet::FieldDef;
using db::jet::FieldType;

Error CreateLibraryDatabase(const std::string& path) {
    std::error_code ignored;
    if (std::filesystem::exists(path, ignored))
        return db::jet::MakeError(3204, "Database already exists.");
    db::Connection connection;
    int rc = db::jet::OpenJet(path, db::Connection::Mode::kCreate, &connection);
    if (rc != SQLITE_OK) return db::jet::ErrorFor(rc, connection);
    auto text = [](const char* name, int size) {
        return FieldDef{name, FieldType::kText, size, false, std::nullopt};
    };
    auto of = [](const char* name, FieldType type) {
        return FieldDef{name, type, 0, false, std::nullopt};
    };
    // Sizes are the library's limits on the values (50: identities, 255: entry ids and
    // paths); store ids and recipient lists are longer, so Memo.
    const std::pair<const char*, std::vector<FieldDef>> tables[] = {
        {"tblItem",
         {text("ID", 50), text("EntryID", 255), of("StoreID", FieldType::kMemo),
          of("LastModified", FieldType::kDate)}},
        {"tblStorageFiles",
         {of("Recipients", FieldType::kMemo), text("Path", 255), of("Status", FieldType::kByte)}},
        {"tblUnfinishedReceiveJob", {text("Path", 255), text("Tag", 255)}},
        {"tblUnfinishedResendJob",
         {text("JobID", 50), text("FolderID", 50), of("Recipients", FieldType::kMemo)}},
    };
    for (const auto& [name, fields] : tables) {
        Error error = db::jet::CreateTable(connection, name, fields);
        if (error.number) return error;
    }
    // Items are looked up by ID (every received item) and by EntryID (every reported change):
    // indexed, a look-up does not read the whole table.
    rc = connection.Execute(
        "CREATE INDEX tblItem_ID ON tblItem(ID); CREATE INDEX tblItem_EntryID ON tblItem(EntryID);");
    return rc == SQLITE_OK ? Error() : db::jet::ErrorFor(rc, connection);
}

}  // namespace jetdb
