// Tables and fields with Jet's rules, and what SQLite does not keep of them (jet_fields).
#include <algorithm>
#include <string>

#include "db/jet.h"

namespace db::jet {

namespace {

// Doubles each embedded double quote, so any table or field name can be spliced into SQL: a"b
// becomes "a""b".
std::string Quoted(const std::string& name) {
    std::string out = "\"";
    for (char c : name)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// Declared types name the DAO type and give SQLite the affinity that fits it.
const char* DeclaredType(FieldType type) {
    switch (type) {
        case FieldType::kBoolean:
            return "JET_BOOLEAN_INT";
        case FieldType::kByte:
            return "JET_BYTE_INT";
        case FieldType::kInteger:
            return "JET_INTEGER_INT";
        case FieldType::kLong:
            return "JET_LONG_INT";
        case FieldType::kDouble:
            return "JET_DOUBLE";
        case FieldType::kDate:
            return "JET_DATE_REAL";
        case FieldType::kMemo:
            return "JET_MEMO_TEXT";
        case FieldType::kText:
        default:
            return "JET_TEXT";
    }
}

// DAO's DefaultValue text as SQL: "x" (with quotes) is text, anything else stands as it is.
std::string DefaultSql(const std::string& value) {
    // "it's" in double quotes becomes 'it''s'. Values such as 0 are used as written, and an empty
    // value becomes ''.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        std::string text = "'";
        for (char c : value.substr(1, value.size() - 2))
            text += c == '\'' ? std::string("''") : std::string(1, c);
        return text + "'";
    }
    return value.empty() ? "''" : value;
}

// The column as SQLite declares it. Required becomes NOT NULL only on creation: a column
// added later is required through triggers, as Jet lets the rows it already has stay empty.
std::string ColumnSql(const FieldDef& field, bool notNull) {
    std::string name = Quoted(field.name);
    std::string sql = name + " " + DeclaredType(field.type);
    if (field.type == FieldType::kText || field.type == FieldType::kMemo) sql += " COLLATE NOCASE";
    if (notNull && field.required) sql += " NOT NULL";
    if (field.defaultValue) sql += " DEFAULT " + DefaultSql(*field.defaultValue);
    // A size of 0 or less falls back to kDefaultTextSize, which only TEXT uses.
    int size = field.size > 0 ? field.size : kDefaultTextSize;
    if (field.type == FieldType::kText)
        sql += " CONSTRAINT jet_size CHECK(length(" + name + ") <= " + std::to_string(size) + ")";
    // Ranges by type: a kByte column given 300 fails jet_range, and kInteger allows -32768 to
    // 32767.
    const char* range = field.type == FieldType::kInteger ? "-32768 AND 32767"
                        : field.type == FieldType::kByte  ? "0 AND 255"
                        : field.type == FieldType::kLong  ? "-2147483648 AND 2147483647"
                                                          : nullptr;
    if (range) sql += " CONSTRAINT jet_range CHECK(" + name + " BETWEEN " + range + ")";
    return sql;
}

// Date text becomes a date when a row is written; text that is no date fails the statement.
std::string DateTriggers(const std::string& table, const FieldDef& field) {
    std::string t = Quoted(table), c = Quoted(field.name);
    std::string sql;
    for (const char* when : {"INSERT", "UPDATE"}) {
        std::string trigger = Quoted("jet_date " + table + "." + field.name + " " + when);
        sql += std::string("CREATE TRIGGER ") + trigger + " AFTER " + when +
               (std::string(when) == "UPDATE" ? " OF " + c : "") + " ON " + t +
               " WHEN typeof(NEW." + c + ") = 'text' BEGIN SELECT RAISE(ABORT, 'jet_date: not " +
               "a date') WHERE jet_date(NEW." + c + ") IS NULL; UPDATE " + t + " SET " + c +
               " = jet_date(" + c + ") WHERE rowid = NEW.rowid; END;";
    }
    return sql;
}

// Fires before the write. Its RAISE text has the same wording as SQLite's own NOT NULL failure, so
// ErrorFor maps both to the same error.
std::string RequiredTriggers(const std::string& table, const FieldDef& field) {
    std::string t = Quoted(table), c = Quoted(field.name);
    std::string sql;
    for (const char* when : {"INSERT", "UPDATE"}) {
        std::string trigger = Quoted("jet_required " + table + "." + field.name + " " + when);
        sql += std::string("CREATE TRIGGER ") + trigger + " BEFORE " + when + " ON " + t +
               " WHEN NEW." + c + " IS NULL BEGIN SELECT RAISE(ABORT, 'NOT NULL constraint " +
               "failed: " + table + "." + field.name + "'); END;";
    }
    return sql;
}

int RecordField(Connection& connection, const std::string& table, int position,
                const FieldDef& field) {
    Statement insert;
    int rc = connection.Prepare(
        "INSERT INTO jet_fields(tbl, position, name, type, size, required, default_value) "
        "VALUES(?, ?, ?, ?, ?, ?, ?)",
        &insert);
    if (rc != SQLITE_OK) return rc;
    insert.Bind(1, table);
    insert.Bind(2, std::int64_t{position});
    insert.Bind(3, field.name);
    insert.Bind(4, std::int64_t{static_cast<int>(field.type)});
    // Unsized text is recorded with kDefaultTextSize, the same size ColumnSql enforces.
    insert.Bind(5, std::int64_t{field.type == FieldType::kText && field.size == 0 ? kDefaultTextSize
                                                                                  : field.size});
    insert.Bind(6, std::int64_t{field.required ? 1 : 0});
    if (field.defaultValue)
        insert.Bind(7, *field.defaultValue);
    else
        insert.BindNull(7);
    rc = insert.Step();
    // A finished insert reports SQLITE_DONE, which becomes SQLITE_OK so callers can chain on it. A
    // field already recorded for the table fails here on the primary key.
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// A change of the schema as one unit, also inside a transaction the caller holds.
class SchemaChange {
  public:
    explicit SchemaChange(Connection& connection)
        : connection_(connection), status_(connection.Execute("SAVEPOINT jet_schema")) {}
    ~SchemaChange() {
        if (status_ == SQLITE_OK && !done_)
            connection_.Execute("ROLLBACK TO jet_schema; RELEASE jet_schema");
    }
    SchemaChange(const SchemaChange&) = delete;
    SchemaChange& operator=(const SchemaChange&) = delete;
    int status() const { return status_; }
    int Commit() {
        int rc = connection_.Execute("RELEASE jet_schema");
        // done_ is set only when RELEASE succeeds; otherwise the destructor still rolls back.
        done_ = rc == SQLITE_OK;
        return rc;
    }

  private:
    Connection& connection_;
    int status_;
    bool done_ = false;
};

bool TableExists(Connection& connection, const std::string& table) {
    Statement select;
    // The name matches without case, and only tables count, not views or indexes.
    if (connection.Prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ? "
                           "COLLATE NOCASE",
                           &select) != SQLITE_OK)
        return false;
    select.Bind(1, table);
    return select.Step() == SQLITE_ROW;
}

// The columns SQLite declared NOT NULL (fields required from the table's creation on).
std::vector<std::string> NotNullColumns(Connection& connection, const std::string& table) {
    std::vector<std::string> names;
    Statement info;
    if (connection.Prepare("SELECT name FROM pragma_table_info(?) WHERE \"notnull\"", &info) !=
        SQLITE_OK)
        return names;
    info.Bind(1, table);
    while (info.Step() == SQLITE_ROW)
        names.push_back(info.Text(0));
    return names;
}

// The statements that make the table's indexes again after it was rebuilt.
std::string IndexSql(Connection& connection, const std::string& table) {
    std::string sql;
    Statement select;
    // Indexes SQLite makes on its own have NULL sql and are skipped. DROP TABLE removes the
    // others, so their statements are read here beforehand.
    if (connection.Prepare("SELECT sql FROM sqlite_master WHERE type = 'index' AND tbl_name = ? "
                           "AND sql IS NOT NULL",
                           &select) != SQLITE_OK)
        return sql;
    select.Bind(1, table);
    while (select.Step() == SQLITE_ROW)
        sql += select.Text(0) + ";";
    return sql;
}

}  // namespace

Error CreateTable(Connection& connection, const std::string& table,
                  const std::vector<FieldDef>& fields) {
    // This check comes first, so a name differing only in case is refused with this error.
    if (TableExists(connection, table))
        return MakeError(3010, "Table '" + table + "' already exists.");
    if (fields.empty())
        return MakeError(3264, "No field defined--cannot append TableDef or Index.");
    std::string sql = "CREATE TABLE " + Quoted(table) + "(";
    std::string triggers;
    for (size_t i = 0; i < fields.size(); ++i) {
        // Required fields get NOT NULL here, since a new table has no rows to leave empty.
        sql += (i ? ", " : "") + ColumnSql(fields[i], true);
        if (fields[i].type == FieldType::kDate) triggers += DateTriggers(table, fields[i]);
    }
    sql += ");";
    SchemaChange change(connection);
    int rc = change.status();
    // The table and its date triggers run as one batch inside the savepoint.
    if (rc == SQLITE_OK) rc = connection.Execute(sql + triggers);
    // Positions 0 to n-1 keep FieldsOf's ORDER BY in declaration order.
    for (size_t i = 0; i < fields.size() && rc == SQLITE_OK; ++i)
        rc = RecordField(connection, table, static_cast<int>(i), fields[i]);
    if (rc == SQLITE_OK) rc = change.Commit();
    return rc == SQLITE_OK ? Error() : ErrorFor(rc, connection);
}

Error AddField(Connection& connection, const std::string& table, const FieldDef& field) {
    std::vector<FieldDef> fields;
    // FieldsOf returns false only when the table does not exist.
    if (!FieldsOf(connection, table, &fields))
        return TableNotFound(table);
    for (const FieldDef& existing : fields) {
        if (SameName(existing.name, field.name))
            return MakeError(3191, "Cannot define field more than once.");
    }
    // NOT NULL is not declared here; a required added field is enforced by RequiredTriggers
    // instead.
    std::string sql =
        "ALTER TABLE " + Quoted(table) + " ADD COLUMN " + ColumnSql(field, false) + ";";
    if (field.type == FieldType::kDate) sql += DateTriggers(table, field);
    if (field.required) sql += RequiredTriggers(table, field);
    SchemaChange change(connection);
    int rc = change.status();
    if (rc == SQLITE_OK) rc = connection.Execute(sql);
    if (rc == SQLITE_OK)
        rc = RecordField(connection, table, static_cast<int>(fields.size()), field);
    if (rc == SQLITE_OK) rc = change.Commit();
    return rc == SQLITE_OK ? Error() : ErrorFor(rc, connection);
}

// SQLite cannot change a column's declaration, so the table is made again under a passing
// name with the changed column, the rows copied with their row ids, the old table dropped and
// the new one renamed; its triggers and indexes are made again as they were.
Error AlterField(Connection& connection, const std::string& table, const FieldDef& field) {
    std::vector<FieldDef> fields;
    if (!FieldsOf(connection, table, &fields))
        return TableNotFound(table);
    auto changed = std::find_if(fields.begin(), fields.end(),
                                [&](const FieldDef& f) { return SameName(f.name, field.name); });
    if (changed == fields.end()) return MakeError(3265, "Item not found in this collection.");
    // Only type and size change; name, required and default stay as recorded.
    changed->type = field.type;
    changed->size =
        field.type == FieldType::kText && field.size == 0 ? kDefaultTextSize : field.size;
    // Read before the rebuild, because DROP TABLE removes this information.
    const std::vector<std::string> notNull = NotNullColumns(connection, table);
    const std::string indexes = IndexSql(connection, table);
    const std::string rebuilt = "jet_rebuild " + table;
    std::string columns, create = "CREATE TABLE " + Quoted(rebuilt) + "(", triggers;
    for (const FieldDef& f : fields) {
        // A column keeps NOT NULL only if it had it; a field required later keeps relying on
        // triggers.
        bool declaredNotNull = std::any_of(notNull.begin(), notNull.end(),
                                           [&](const std::string& n) { return n == f.name; });
        create += (columns.empty() ? "" : ", ") + ColumnSql(f, declaredNotNull);
        columns += (columns.empty() ? "" : ", ") + Quoted(f.name);
        // Triggers are dropped along with the old table. They are created after the rename, so
        // they attach to the final name.
        if (f.type == FieldType::kDate) triggers += DateTriggers(table, f);
        if (f.required && !declaredNotNull) triggers += RequiredTriggers(table, f);
    }
    // rowid is copied explicitly so rows keep their ids across the rebuild.
    std::string sql = create + ");INSERT INTO " + Quoted(rebuilt) + "(rowid, " + columns +
                      ") SELECT rowid, " + columns + " FROM " + Quoted(table) + ";DROP TABLE " +
                      Quoted(table) + ";ALTER TABLE " + Quoted(rebuilt) + " RENAME TO " +
                      Quoted(table) + ";" + triggers + indexes;
    SchemaChange change(connection);
    int rc = change.status();
    if (rc == SQLITE_OK) rc = connection.Execute(sql);
    Statement record;
    if (rc == SQLITE_OK)
        rc = connection.Prepare(
            "UPDATE jet_fields SET type = ?, size = ? WHERE tbl = ? AND name = ?", &record);
    if (rc == SQLITE_OK) {
        record.Bind(1, std::int64_t{static_cast<int>(changed->type)});
        record.Bind(2, std::int64_t{changed->size});
        record.Bind(3, table);
        record.Bind(4, changed->name);
        // An UPDATE that matches no row still ends with SQLITE_DONE and counts as success.
        rc = record.Step() == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
    }
    if (rc == SQLITE_OK) rc = change.Commit();
    return rc == SQLITE_OK ? Error() : ErrorFor(rc, connection);
}

bool FieldsOf(Connection& connection, const std::string& table, std::vector<FieldDef>* fields) {
    fields->clear();
    // Returns false only for a missing table; if jet_fields cannot be read, the table counts as
    // found with no fields.
    if (!TableExists(connection, table)) return false;
    Statement select;
    if (connection.Prepare("SELECT name, type, size, required, default_value FROM jet_fields "
                           "WHERE tbl = ? ORDER BY position",
                           &select) != SQLITE_OK)
        return true;
    select.Bind(1, table);
    while (select.Step() == SQLITE_ROW) {
        FieldDef field;
        field.name = select.Text(0);
        // The type is stored as the enum's integer value by RecordField and cast back here.
        field.type = static_cast<FieldType>(select.Int(1));
        field.size = static_cast<int>(select.Int(2));
        field.required = select.Int(3) != 0;
        if (!select.IsNull(4)) field.defaultValue = select.Text(4);
        fields->push_back(std::move(field));
    }
    return true;
}

}  // namespace db::jet
