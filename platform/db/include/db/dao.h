// DAO-style access to a Jet database, as the host uses it: create and open a database,
// Execute, OpenRecordset (EOF/BOF, MoveFirst/MoveNext, RecordCount, Fields by index and
// name as VARIANTs of the fields' DAO types), and table definitions with fields. Failures
// are DAO's: an HRESULT 0x800A0000 | number and the error's number and text in `error`.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "com/variant.h"
#include "db/jet.h"

namespace db::dao {

using com::BYTE;
using com::HRESULT;
using com::LONG;
using com::S_OK;
using com::SHORT;

// The HRESULT DAO raises for error `number`.
constexpr HRESULT DaoError(long number) {
    return static_cast<HRESULT>(0x800A0000u | static_cast<unsigned>(number & 0xFFFF));
}

// The rows of a query, read when it opened. Used by one thread at a time.
class Recordset {
  public:
    bool eof() const { return rows_.empty() || current_ >= rows_.size(); }
    bool bof() const { return rows_.empty(); }  // MovePrevious is not offered
    // DAO's RecordCount of a fresh recordset: zero exactly when it is empty.
    long RecordCount() const { return static_cast<long>(rows_.empty() ? 0 : current_ + 1); }
    HRESULT MoveFirst();
    HRESULT MoveNext();
    int FieldCount() const { return static_cast<int>(names_.size()); }
    const std::string& FieldName(int index) const { return names_[static_cast<size_t>(index)]; }
    // The field's value in the current row; DAO error 3021 without a current row, 3265 for a
    // field the recordset does not have.
    HRESULT Value(int index, com::Variant* value) const;
    HRESULT Value(std::string_view name, com::Variant* value) const;

    using Rows = std::vector<std::vector<com::Variant>>;

  private:
    friend class Database;
    std::vector<std::string> names_;
    Rows rows_;
    size_t current_ = 0;
};

// A table definition: new (fields collect until it is appended to the database) or one
// the database has (a field appended to it adds the column at once).
class TableDef {
  public:
    const std::string& name() const { return name_; }
    const std::vector<jet::FieldDef>& fields() const { return fields_; }

  private:
    friend class Database;
    std::string name_;
    std::vector<jet::FieldDef> fields_;
    bool stored_ = false;
};

// An open database. Used by one thread at a time (the host's user-interface thread).
class Database {
  public:
    // `locale` is DAO's locale text (";LANGID=0x0409;CP=1252;COUNTRY=0", the general sort
    // order, is the one this layer offers). DAO 3204 when the file exists.
    static HRESULT Create(const std::string& path, const std::string& locale,
                          std::unique_ptr<Database>* database, jet::Error* error);
    // DAO 3024 when there is no such file, 3343 when it is not a database.
    static HRESULT Open(const std::string& path, std::unique_ptr<Database>* database,
                        jet::Error* error);

    HRESULT Execute(std::string_view sql, jet::Error* error);
    HRESULT OpenRecordset(std::string_view sql, std::unique_ptr<Recordset>* recordset,
                          jet::Error* error);
    // A parameter query: one statement with a "?" for each of `parameters`, given in order
    // (a text, a number, a date, or null). The statement is prepared at its first run and
    // kept for the next, so a statement run once per row of a bulk change is parsed once.
    // Jet's 3061 when the count of parameters differs, 3464 for a value of another type.
    HRESULT Execute(std::string_view sql, const std::vector<com::Variant>& parameters,
                    jet::Error* error);
    HRESULT OpenRecordset(std::string_view sql, const std::vector<com::Variant>& parameters,
                          std::unique_ptr<Recordset>* recordset, jet::Error* error);

    TableDef CreateTableDef(const std::string& name) const;
    // The definition of an existing table; DAO 3265 when there is none.
    HRESULT GetTableDef(const std::string& name, TableDef* table, jet::Error* error);
    // Adds a field: to a new definition (kept until it is appended) or to the table of a
    // stored one (DAO 3191 when it has the field).
    HRESULT AppendField(TableDef* table, jet::FieldDef field, jet::Error* error);
    // Creates the table of a new definition; DAO 3010 when it exists, 3367 for a stored one.
    HRESULT AppendTableDef(TableDef* table, jet::Error* error);

    void Close() { connection_.Close(); }
    Connection& connection() { return connection_; }

  private:
    // The kept statement of a parameter query with its parameters bound.
    HRESULT PrepareBound(std::string_view sql, const std::vector<com::Variant>& parameters,
                         CachedStatement* statement, jet::Error* error);

    Connection connection_;
};

}  // namespace db::dao
