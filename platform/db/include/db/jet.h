// The Jet dialect over SQLite: what both access styles (DAO for the host, OLE DB for the
// library) share. A database file is a SQLite file; what Jet knows of a column and SQLite
// does not (DAO type, size, Required, default) is kept in the file's table "jet_fields".
//
// Columns are declared so that SQLite enforces Jet's rules: Text and Memo compare without
// regard to case (Jet's general sort order), Text holds at most its size, Integer and Byte
// stay in their ranges, Required is NOT NULL. Date columns hold OLE automation dates (days
// since 1899-12-30 as REAL, local time); a date given as text is turned into one when the
// row is written. Connections from OpenJet also know Jet's Now().
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

namespace db::jet {

// DAO's field type codes.
enum class FieldType : int {
    kBoolean = 1,
    kByte = 2,
    kInteger = 3,
    kLong = 4,
    kDouble = 7,
    kDate = 8,
    kText = 10,
    kMemo = 12,
};

// Text fields without a size get Jet's default.
inline constexpr int kDefaultTextSize = 50;

struct FieldDef {
    std::string name;
    FieldType type = FieldType::kText;
    int size = 0;  // Text: characters (0: the default); other types: ignored
    bool required = false;
    std::optional<std::string> defaultValue;  // as DAO's DefaultValue text: "" or 0 or "x"
};

// A failure as Jet reports it: its error number and text (0 and "" for none).
struct Error {
    long number = 0;
    std::string description;
};

// Opens (or with kCreate creates) a database with Jet's functions. A file that is missing
// (or, for kCreate, present) is SQLITE_CANTOPEN. The column table is made on create.
int OpenJet(const std::string& path, Connection::Mode mode, Connection* connection);

// Jet SQL as SQLite runs it: whitespace and a final ";" around the statement go, "DELETE *
// FROM" becomes "DELETE FROM", Now() Jet's clock, a date literal (#12/15/2026 10:00#, month
// first as Jet reads it) its OLE automation date; text in apostrophes is left alone.
std::string Translate(std::string_view sql);
// Translates and prepares one Jet statement. Jet runs one statement at a time: an empty
// statement is error 3129, text after the statement's end 3142 (nothing of it runs).
Error PrepareStatement(Connection& connection, std::string_view sql, Statement* statement);
// "ALTER TABLE t ADD COLUMN c TYPE" (Jet's way to add a field): the table and the field.
bool ParseAddColumn(std::string_view sql, std::string* table, FieldDef* field);
// "ALTER TABLE t ALTER COLUMN c TYPE" or "... c TEXT(255)" (Jet's way to change a field's
// type or size): the table and the field as it is to be.
bool ParseAlterColumn(std::string_view sql, std::string* table, FieldDef* field);
// "CREATE TABLE t (c TYPE, d TEXT(50), ...)" (Jet's way to make a table): the table and its
// fields.
bool ParseCreateTable(std::string_view sql, std::string* table, std::vector<FieldDef>* fields);
bool IsCreateTable(std::string_view sql);  // one that may not parse

// Jet's error for a SQLite failure of `connection` (its last message).
Error ErrorFor(int rc, const Connection& connection);
Error MakeError(long number, std::string description);
// 3078: the table (or query) `table` is not there.
Error TableNotFound(const std::string& table);

// Schema operations; Jet's error on failure (3010 table exists, 3191 field exists, ...).
Error CreateTable(Connection& connection, const std::string& table,
                  const std::vector<FieldDef>& fields);
Error AddField(Connection& connection, const std::string& table, const FieldDef& field);
// Gives an existing field the type and size of `field` (its name, Required and default stay);
// the rows keep their values, and a value the field can no longer hold fails the change
// (3163 for text too long), leaving the table as it was. 3265 when there is no such field.
Error AlterField(Connection& connection, const std::string& table, const FieldDef& field);
// The fields of `table` in their order; false when there is no such table.
bool FieldsOf(Connection& connection, const std::string& table, std::vector<FieldDef>* fields);

// Whether two table or field names are the same name (Jet compares them without case).
bool SameName(std::string_view a, std::string_view b);

// OLE automation dates (local time) for now and from date text ("12/15/2026 10:00:00 AM",
// "12/15/2026", "2026-12-15 10:00:00", "10:00 AM"); false for text that is not a date.
double Now();
bool ParseDate(std::string_view text, double* date);

}  // namespace db::jet
