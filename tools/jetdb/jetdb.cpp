// jetdb: Jet databases of the platform from the command line.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "com/bstr.h"
#include "db/dao.h"
#include "library_schema.h"

using com::FAILED;

namespace {

// Printed to stdout for --help or -h, and to stderr, with exit code 2, whenever the command or its
// argument count does not match one of the three forms.
constexpr const char* kUsage =
    R"(jetdb: Jet databases (SQLite files with Jet's rules) from the command line.

  jetdb create-library FILE   an empty library database ("korrel.mdb": tblItem,
                              tblStorageFiles, tblUnfinishedReceiveJob, tblUnfinishedResendJob)
  jetdb fields FILE TABLE     the fields of a table with their DAO type, size, Required and
                              default
  jetdb sql FILE STATEMENT    runs one Jet SQL statement (dates as #12/01/2026#); a SELECT
                              prints its rows, tab-separated

Exit code 0 on success, 1 on a failure (with Jet's error number and text), 2 for bad
arguments.
)";

// Reports a Jet failure as its number and description on stderr and returns 1, the failure exit
// code, so callers can return its result directly.
int Fail(const db::jet::Error& error) {
    std::fprintf(stderr, "jetdb: error %ld: %s\n", error.number, error.description.c_str());
    return 1;
}

// Renders one field for a tab-separated row: Null prints as "Null", a value that cannot become a
// BSTR prints as "?", and a null BSTR prints as empty text. The conversion works on a copy, so the
// caller's variant keeps its type.
std::string Text(const com::Variant& value) {
    if (value.type() == com::VT_NULL) return "Null";
    com::Variant text = value;
    if (FAILED(text.ChangeType(com::VT_BSTR))) return "?";
    return com::Utf16ToUtf8(text.get().bstrVal ? text.get().bstrVal : u"");
}

int Fields(const std::string& path, const std::string& table) {
    std::unique_ptr<db::dao::Database> database;
    db::jet::Error error;
    db::dao::TableDef definition;
    // The || short-circuits, so GetTableDef runs only after Open succeeded; either failure fills
    // the same `error` that Fail reports.
    if (FAILED(db::dao::Database::Open(path, &database, &error)) ||
        FAILED(database->GetTableDef(table, &definition, &error)))
        return Fail(error);
    // One line per field; a field with no default prints "-" in the last column.
    for (const db::jet::FieldDef& field : definition.fields())
        std::printf("%s\ttype %d\tsize %d\t%s\tdefault %s\n", field.name.c_str(),
                    static_cast<int>(field.type), field.size,
                    field.required ? "required" : "optional",
                    field.defaultValue ? field.defaultValue->c_str() : "-");
    return 0;
}

int Sql(const std::string& path, const std::string& statement) {
    std::unique_ptr<db::dao::Database> database;
    db::jet::Error error;
    if (FAILED(db::dao::Database::Open(path, &database, &error))) return Fail(error);
    // Only a statement whose first non-blank text starts with SELECT in any case opens a
    // recordset. For example, "  select ID from tblItem" prints rows, while an all-blank statement
    // or an UPDATE goes to Execute and prints nothing.
    size_t start = statement.find_first_not_of(" \t\r\n");
    bool query = start != std::string::npos &&
                 strncasecmp(statement.c_str() + start, "SELECT", 6) == 0;
    if (!query) return FAILED(database->Execute(statement, &error)) ? Fail(error) : 0;
    std::unique_ptr<db::dao::Recordset> rows;
    if (FAILED(database->OpenRecordset(statement, &rows, &error))) return Fail(error);
    // A header line of field names comes before the rows, in the same tab-separated layout.
    for (int i = 0; i < rows->FieldCount(); ++i)
        std::printf("%s%s", i ? "\t" : "", rows->FieldName(i).c_str());
    std::printf("\n");
    for (; !rows->eof(); rows->MoveNext()) {
        for (int i = 0; i < rows->FieldCount(); ++i) {
            com::Variant value;
            rows->Value(i, &value);
            std::printf("%s%s", i ? "\t" : "", Text(value).c_str());
        }
        std::printf("\n");
    }
    return 0;
}

}  // namespace

// Each command must have exactly its own argument count (3 for create-library, 4 for fields and
// sql); any other combination falls through to the usage text on stderr and exit code 2.
int main(int argc, char** argv) {
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "--help" || command == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (command == "create-library" && argc == 3) {
        db::jet::Error error = jetdb::CreateLibraryDatabase(argv[2]);
        // A non-zero Jet error number is a failure.
        return error.number ? Fail(error) : 0;
    }
    if (command == "fields" && argc == 4) return Fields(argv[2], argv[3]);
    if (command == "sql" && argc == 4) return Sql(argv[2], argv[3]);
    std::fputs(kUsage, stderr);
    return 2;
}
