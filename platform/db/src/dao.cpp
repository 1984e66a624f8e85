/*
 * Implements the DAO layer on a jet connection. Database::Execute sends Jet's ADD COLUMN and ALTER
 * COLUMN to jet's schema functions and runs other statements with one step. OpenRecordset reads
 * every row into a Recordset before returning, so moving through it never touches the connection
 * again. Parameter queries go through PrepareBound on the connection's statement cache. A
 * TableDef's stored_ flag decides whether AppendField changes the file at once. Every failure
 * passes through Fail, which gives DaoError of Jet's number and hands the jet::Error to the
 * caller.
 */
#include "db/dao.h"

#include <filesystem>

#include "com/bstr.h"

namespace db::dao {

namespace {

// The HRESULT is taken before `value` is moved out. A null `error` gets only the HRESULT, e.g.
// number 3021 gives 0x800A0BCD.
HRESULT Fail(jet::Error value, jet::Error* error) {
    HRESULT hr = DaoError(value.number);
    if (error) *error = std::move(value);
    return hr;
}

// A column's value as DAO gives it: by the field's DAO type (from its declared type), else
// by what SQLite holds.
com::Variant CellValue(sqlite3_stmt* statement, int column) {
    // NULL is checked before the declared type, so an empty typed column gives Null rather than 0
    // or false. Types match by prefix, and the first match wins. A column with no declared type,
    // such as an expression, falls back to its storage class: integers become LONG, reals double,
    // everything else text.
    int kind = sqlite3_column_type(statement, column);
    if (kind == SQLITE_NULL) return com::Variant::Null();
    const char* declared = sqlite3_column_decltype(statement, column);
    std::string type = declared ? declared : "";
    auto is = [&type](const char* name) { return type.rfind(name, 0) == 0; };
    if (is("JET_DATE")) return com::Variant::Date(sqlite3_column_double(statement, column));
    if (is("JET_DOUBLE")) return com::Variant(sqlite3_column_double(statement, column));
    if (is("JET_INTEGER"))
        return com::Variant(static_cast<SHORT>(sqlite3_column_int(statement, column)));
    if (is("JET_BYTE"))
        return com::Variant(static_cast<BYTE>(sqlite3_column_int(statement, column)));
    if (is("JET_BOOLEAN")) return com::Variant(sqlite3_column_int(statement, column) != 0);
    if (is("JET_LONG"))
        return com::Variant(static_cast<LONG>(sqlite3_column_int64(statement, column)));
    if (kind == SQLITE_INTEGER)
        return com::Variant(static_cast<LONG>(sqlite3_column_int64(statement, column)));
    if (kind == SQLITE_FLOAT) return com::Variant(sqlite3_column_double(statement, column));
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return com::Variant(text ? text : "");
}

// Reads every row of `statement` into `recordset`; the last step's result.
int ReadRows(Statement& statement, Recordset::Rows* rows, std::vector<std::string>* names) {
    sqlite3_stmt* raw = statement.handle();
    const int columns = sqlite3_column_count(raw);
    for (int c = 0; c < columns; ++c)
        names->push_back(sqlite3_column_name(raw, c));
    int rc = SQLITE_OK;
    while ((rc = statement.Step()) == SQLITE_ROW) {
        std::vector<com::Variant> row;
        for (int c = 0; c < columns; ++c)
            row.push_back(CellValue(raw, c));
        rows->push_back(std::move(row));
    }
    return rc;
}

// Binds one parameter as Jet passes it to the engine; false for a type it does not take.
bool BindParameter(Statement& statement, int index, const com::Variant& value) {
    // VT_EMPTY binds as null, like VT_NULL. BSTR text is bound as UTF-8. True binds as -1, Jet's
    // value for it, and a date binds as its OLE automation double.
    const com::VARIANT& v = value.get();
    switch (v.vt) {
        case com::VT_EMPTY:
        case com::VT_NULL:
            return statement.BindNull(index) == SQLITE_OK;
        case com::VT_BSTR:
            return statement.Bind(index, com::Utf16ToUtf8(com::BstrView(v.bstrVal))) == SQLITE_OK;
        case com::VT_I2:
            return statement.Bind(index, std::int64_t{v.iVal}) == SQLITE_OK;
        case com::VT_I4:
            return statement.Bind(index, std::int64_t{v.lVal}) == SQLITE_OK;
        case com::VT_UI1:
            return statement.Bind(index, std::int64_t{v.bVal}) == SQLITE_OK;
        case com::VT_BOOL:
            return statement.Bind(index, std::int64_t{v.boolVal != 0 ? -1 : 0}) == SQLITE_OK;
        case com::VT_R8:
            return statement.Bind(index, v.dblVal) == SQLITE_OK;
        case com::VT_DATE:
            return statement.Bind(index, v.date) == SQLITE_OK;
        default:
            return false;
    }
}

}  // namespace

// An empty recordset has no first row, so this gives 3021.
HRESULT Recordset::MoveFirst() {
    if (rows_.empty()) return DaoError(3021);
    current_ = 0;
    return S_OK;
}

// After the last row, current_ equals rows_.size() and eof() holds, so a further MoveNext gives
// 3021. Two rows: MoveNext, MoveNext leaves current_ at 2.
HRESULT Recordset::MoveNext() {
    if (eof()) return DaoError(3021);
    ++current_;
    return S_OK;
}

// The index is checked before the current row, so a bad index gives 3265 even at EOF.
HRESULT Recordset::Value(int index, com::Variant* value) const {
    if (index < 0 || index >= FieldCount()) return DaoError(3265);
    if (eof()) return DaoError(3021);
    *value = rows_[current_][static_cast<size_t>(index)];
    return S_OK;
}

// Field names are compared without case, and the first field of a matching name wins.
HRESULT Recordset::Value(std::string_view name, com::Variant* value) const {
    for (int i = 0; i < FieldCount(); ++i)
        if (jet::SameName(names_[static_cast<size_t>(i)], name)) return Value(i, value);
    return DaoError(3265);
}

HRESULT Database::Create(const std::string& path, const std::string&,
                         std::unique_ptr<Database>* database, jet::Error* error) {
    // The locale text is not used. If `exists` fails it answers false, and OpenJet's kCreate still
    // refuses a file that is present.
    std::error_code ignored;
    if (std::filesystem::exists(path, ignored))
        return Fail(jet::MakeError(3204, "Database already exists."), error);
    // A connection that failed to open is dropped with `created`; `*database` changes only on
    // success.
    auto created = std::make_unique<Database>();
    int rc = jet::OpenJet(path, Connection::Mode::kCreate, &created->connection_);
    if (rc != SQLITE_OK) return Fail(jet::ErrorFor(rc, created->connection_), error);
    *database = std::move(created);
    return S_OK;
}

HRESULT Database::Open(const std::string& path, std::unique_ptr<Database>* database,
                       jet::Error* error) {
    auto opened = std::make_unique<Database>();
    // Any failure other than a missing file, whatever its cause, is reported as 3343.
    int rc = jet::OpenJet(path, Connection::Mode::kReadWrite, &opened->connection_);
    if (rc == SQLITE_CANTOPEN)
        return Fail(jet::MakeError(3024, "Could not find file '" + path + "'."), error);
    if (rc != SQLITE_OK)
        return Fail(jet::MakeError(3343, "Unrecognized database format '" + path + "'."), error);
    *database = std::move(opened);
    return S_OK;
}

HRESULT Database::Execute(std::string_view sql, jet::Error* error) {
    std::string table;
    jet::FieldDef field;
    // Adding or changing a column goes through jet's schema functions, which keep jet_fields in
    // step with the table, instead of running as SQL.
    if (jet::ParseAddColumn(sql, &table, &field)) {
        jet::Error failure = jet::AddField(connection_, table, field);
        return failure.number ? Fail(std::move(failure), error) : S_OK;
    }
    if (jet::ParseAlterColumn(sql, &table, &field)) {
        jet::Error failure = jet::AlterField(connection_, table, field);
        return failure.number ? Fail(std::move(failure), error) : S_OK;
    }
    Statement statement;
    jet::Error refused = jet::PrepareStatement(connection_, sql, &statement);
    if (refused.number) return Fail(std::move(refused), error);
    // Only one step is taken: a statement that yields rows counts as success after its first row.
    int rc = statement.Step();
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? S_OK
                                                 : Fail(jet::ErrorFor(rc, connection_), error);
}

HRESULT Database::OpenRecordset(std::string_view sql, std::unique_ptr<Recordset>* recordset,
                                jet::Error* error) {
    Statement statement;
    jet::Error refused = jet::PrepareStatement(connection_, sql, &statement);
    if (refused.number) return Fail(std::move(refused), error);
    auto result = std::make_unique<Recordset>();
    int rc = ReadRows(statement, &result->rows_, &result->names_);
    if (rc != SQLITE_DONE) return Fail(jet::ErrorFor(rc, connection_), error);
    *recordset = std::move(result);
    return S_OK;
}

HRESULT Database::PrepareBound(std::string_view sql, const std::vector<com::Variant>& parameters,
                               CachedStatement* statement, jet::Error* error) {
    // Translate drops whitespace and a final ";", so text such as " ; " comes back empty and is
    // refused as 3129 before anything is prepared.
    const std::string translated = jet::Translate(sql);
    if (translated.empty())
        return Fail(jet::MakeError(3129,
                                   "Invalid SQL statement; expected 'DELETE', 'INSERT', "
                                   "'PROCEDURE', 'SELECT', or 'UPDATE'."),
                    error);
    int rc = connection_.PrepareCached(translated, statement);
    if (rc != SQLITE_OK) return Fail(jet::ErrorFor(rc, connection_), error);
    // As for a plain statement, text after the statement's end is refused, not ignored.
    const std::string_view prepared = sqlite3_sql((*statement)->handle());
    // sqlite3_sql covers only the first statement, so any text after it other than blanks and ";"
    // means a second statement. It is refused before anything runs.
    if (translated.find_first_not_of(" \t\r\n;", prepared.size()) != std::string::npos)
        return Fail(jet::MakeError(3142, "Characters found after end of SQL statement."), error);
    // SQLite counts the "?" marks. Two marks with one parameter gives 3061 "Expected 2", and the
    // same text is used when there are too many parameters.
    const int expected = sqlite3_bind_parameter_count((*statement)->handle());
    if (expected != static_cast<int>(parameters.size()))
        return Fail(
            jet::MakeError(3061, "Too few parameters. Expected " + std::to_string(expected) + "."),
            error);
    // Bind indices start at 1. On a refused type the return releases the CachedStatement, which
    // clears the bindings already made.
    for (size_t i = 0; i < parameters.size(); ++i)
        if (!BindParameter(**statement, static_cast<int>(i + 1), parameters[i]))
            return Fail(jet::MakeError(3464, "Data type mismatch in criteria expression."), error);
    return S_OK;
}

HRESULT Database::Execute(std::string_view sql, const std::vector<com::Variant>& parameters,
                          jet::Error* error) {
    // The kept statement is reset when `statement` goes out of scope at return, so a repeated
    // Execute of the same text reuses it without preparing again.
    CachedStatement statement;
    HRESULT hr = PrepareBound(sql, parameters, &statement, error);
    if (com::FAILED(hr)) return hr;
    int rc = statement->Step();
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? S_OK
                                                 : Fail(jet::ErrorFor(rc, connection_), error);
}

HRESULT Database::OpenRecordset(std::string_view sql, const std::vector<com::Variant>& parameters,
                                std::unique_ptr<Recordset>* recordset, jet::Error* error) {
    CachedStatement statement;
    HRESULT hr = PrepareBound(sql, parameters, &statement, error);
    if (com::FAILED(hr)) return hr;
    auto result = std::make_unique<Recordset>();
    // Every row is read while the cached statement is held; it is released only after the
    // recordset is full.
    int rc = ReadRows(*statement, &result->rows_, &result->names_);
    if (rc != SQLITE_DONE) return Fail(jet::ErrorFor(rc, connection_), error);
    *recordset = std::move(result);
    return S_OK;
}

// Nothing touches the file here; the definition stays new (stored_ false) until AppendTableDef.
TableDef Database::CreateTableDef(const std::string& name) const {
    TableDef table;
    table.name_ = name;
    return table;
}

// FieldsOf answering false means no such table, which gives 3265. On success the name, fields and
// stored mark are all replaced.
HRESULT Database::GetTableDef(const std::string& name, TableDef* table, jet::Error* error) {
    std::vector<jet::FieldDef> fields;
    if (!jet::FieldsOf(connection_, name, &fields))
        return Fail(jet::MakeError(3265, "Item not found in this collection."), error);
    table->name_ = name;
    table->fields_ = std::move(fields);
    table->stored_ = true;
    return S_OK;
}

HRESULT Database::AppendField(TableDef* table, jet::FieldDef field, jet::Error* error) {
    // Duplicates are caught without case against the definition's own fields before the file is
    // touched. A stored definition holds the table's fields from GetTableDef.
    for (const jet::FieldDef& existing : table->fields_)
        if (jet::SameName(existing.name, field.name))
            return Fail(jet::MakeError(3191, "Cannot define field more than once."), error);
    if (table->stored_) {
        jet::Error failure = jet::AddField(connection_, table->name_, field);
        if (failure.number) return Fail(std::move(failure), error);
    }
    // The field joins the definition only after a stored table accepted it, so the definition
    // matches the table.
    table->fields_.push_back(std::move(field));
    return S_OK;
}

HRESULT Database::AppendTableDef(TableDef* table, jet::Error* error) {
    // A stored definition is refused. After a successful append stored_ is set, so appending the
    // same definition again gives 3367.
    if (table->stored_)
        return Fail(jet::MakeError(3367,
                                   "Cannot append. An object with that name already "
                                   "exists in the collection."),
                    error);
    jet::Error failure = jet::CreateTable(connection_, table->name_, table->fields_);
    if (failure.number) return Fail(std::move(failure), error);
    table->stored_ = true;
    return S_OK;
}

}  // namespace db::dao
