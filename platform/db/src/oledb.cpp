/*
 * Serves a provider-style database interface over SQLite files through the `jet` helpers.
 * `DataSource::Open` checks the file named in the initialisation string, and `OpenSession` gives
 * each session its own read-write connection. `Session::Prepare` builds Commands and reuses idle
 * prepared statements keyed by SQL text; ADD COLUMN and CREATE TABLE go to `jet` helpers instead
 * of SQLite. `Command::Execute` binds the staged parameters, steps to completion and copies every
 * row into a `Rowset`, which callers walk with `MoveNext` and typed getters. A Command's
 * destructor hands its statement back to its session, so the session must outlive its commands.
 */
#include "db/oledb.h"

#include <filesystem>

namespace db::oledb {

namespace {

// The value of "Data Source=" in an initialisation string, without its quotes.
std::string DataSourcePath(std::string_view init) {
    // The key comparison includes the `=`. Each `=` is tried with the text back to the previous
    // `;`, leading spaces trimmed. In `Provider=X; Data Source="a.mdb";` the second `=` yields
    // `Data Source=`, and the quoted value gives `a.mdb`.
    std::string_view key = "Data Source=";
    size_t at = 0;
    while ((at = init.find('=', at)) != std::string_view::npos) {
        size_t start = init.rfind(';', at);
        start = start == std::string_view::npos ? 0 : start + 1;
        std::string_view name = init.substr(start, at + 1 - start);
        while (!name.empty() && name.front() == ' ')
            name.remove_prefix(1);
        if (jet::SameName(name, key)) break;
        ++at;
    }
    // No matching key leaves `at` at npos, giving an empty path, which `Open` rejects.
    if (at == std::string_view::npos) return "";
    std::string_view value = init.substr(at + 1);
    if (!value.empty() && value.front() == '"') {
        size_t close = value.find('"', 1);
        return std::string(
            value.substr(1, close == std::string_view::npos ? value.npos : close - 1));
    }
    return std::string(value.substr(0, value.find(';')));
}

// Jet's error as the provider reports it.
HRESULT ProviderError(const jet::Error& error) {
    // Only the listed jet numbers get their own codes; every other error number becomes
    // `DB_E_ERRORSINCOMMAND`.
    switch (error.number) {
        case 3078:
            return DB_E_NOTABLE;
        case 3022:
        case 3163:
        case 3314:
        case 3349:
        case 3464:
            return DB_E_INTEGRITYVIOLATION;
        default:
            return DB_E_ERRORSINCOMMAND;
    }
}

}  // namespace

HRESULT DataSource::Open(std::string_view init, std::shared_ptr<DataSource>* source,
                         std::string* description) {
    std::string path = DataSourcePath(init);
    std::error_code ignored;
    // The error_code overload keeps the filesystem check from throwing. A missing file, a
    // directory or an empty path all fail here, and `*source` is left as it was.
    if (path.empty() || !std::filesystem::is_regular_file(path, ignored)) {
        if (description) *description = "Could not find file '" + path + "'.";
        return com::E_FAIL;
    }
    auto opened = std::make_shared<DataSource>();
    opened->path_ = path;
    *source = std::move(opened);
    return com::S_OK;
}

HRESULT DataSource::OpenSession(std::unique_ptr<Session>* session) const {
    auto opened = std::make_unique<Session>();
    // The connection's result code is not passed on: any failure is `E_FAIL`, and `*session` stays
    // unchanged.
    int rc = jet::OpenJet(path_, Connection::Mode::kReadWrite, &opened->connection_);
    if (rc != SQLITE_OK) return com::E_FAIL;
    *session = std::move(opened);
    return com::S_OK;
}

Command::~Command() {
    // Commands for ADD COLUMN or CREATE TABLE never hold a statement. A kept statement is reset
    // first, which also clears its bindings, so it returns to the pool idle.
    if (session_ != nullptr && statement_.handle() != nullptr && !addColumn_ && !createTable_) {
        statement_.Reset();
        session_->KeepIdle(sql_, std::move(statement_));
    }
}

// Each SQL text keeps at most `kIdlePerText` statements, and at most `kIdleTexts` texts are kept.
void Session::KeepIdle(const std::string& sql, Statement statement) {
    auto found = idle_.find(sql);
    if (found == idle_.end()) {
        if (idle_.size() >= kIdleTexts) return;  // finalised here
        found = idle_.emplace(sql, std::vector<Statement>()).first;
    }
    // A statement over the per-text limit is also dropped when this function returns.
    if (found->second.size() < kIdlePerText) found->second.push_back(std::move(statement));
}

HRESULT Session::Prepare(std::string_view sql, std::unique_ptr<Command>* command) {
    auto prepared = std::make_unique<Command>();
    prepared->session_ = this;
    prepared->sql_ = std::string(sql);
    auto idle = idle_.find(sql);
    // A reused statement was prepared from the same text, so its parameter count is read from it
    // again.
    if (idle != idle_.end() && !idle->second.empty()) {
        prepared->statement_ = std::move(idle->second.back());
        idle->second.pop_back();
        prepared->parameters_.resize(
            static_cast<size_t>(sqlite3_bind_parameter_count(prepared->statement_.handle())));
        *command = std::move(prepared);
        return com::S_OK;
    }
    // The parameters the statement has, to check the indices given.
    std::string table;
    jet::FieldDef field;
    std::vector<jet::FieldDef> fields;
    // ADD COLUMN is tried first. Either parse only sets a flag here; `Execute` parses `sql_`
    // again.
    prepared->addColumn_ = jet::ParseAddColumn(sql, &table, &field);
    prepared->createTable_ = !prepared->addColumn_ && jet::ParseCreateTable(sql, &table, &fields);
    // Text recognised as CREATE TABLE that the parser cannot read is refused before SQLite sees
    // it.
    if (!prepared->createTable_ && jet::IsCreateTable(sql))
        return ProviderError(jet::MakeError(3290, "Syntax error in CREATE TABLE statement."));
    if (!prepared->addColumn_ && !prepared->createTable_) {
        jet::Error refused = jet::PrepareStatement(connection_, sql, &prepared->statement_);
        if (refused.number) return ProviderError(refused);
        // Sizing `parameters_` to the statement's count is what lets `Set` check indices.
        prepared->parameters_.resize(
            static_cast<size_t>(sqlite3_bind_parameter_count(prepared->statement_.handle())));
    }
    *command = std::move(prepared);
    return com::S_OK;
}

HRESULT Session::StartTransaction(unsigned long isolation) {
    // Only read-committed isolation is accepted, and an open transaction is not nested. BEGIN
    // IMMEDIATE takes the write lock at the start.
    if (isolation != ISOLATIONLEVEL_READCOMMITTED) return static_cast<HRESULT>(0x8004D008);
    if (inTransaction_) return static_cast<HRESULT>(0x8004D013);  // XACT_E_XTIONEXISTS
    if (connection_.Execute("BEGIN IMMEDIATE") != SQLITE_OK) return com::E_FAIL;
    inTransaction_ = true;
    return com::S_OK;
}

HRESULT Session::Commit() {
    if (!inTransaction_) return XACT_E_NOTRANSACTION;
    // A failed COMMIT leaves `inTransaction_` set, so the caller can still call `Abort`.
    if (connection_.Execute("COMMIT") != SQLITE_OK) return com::E_FAIL;
    inTransaction_ = false;
    return com::S_OK;
}

HRESULT Session::Abort() {
    if (!inTransaction_) return XACT_E_NOTRANSACTION;
    // ROLLBACK's result is ignored; the session counts as out of a transaction either way.
    connection_.Execute("ROLLBACK");
    inTransaction_ = false;
    return com::S_OK;
}

HRESULT Command::Set(int index, Value value) {
    // Indices are 1-based: with two parameters, `Set(2, v)` fills `parameters_[1]`, while 0 or 3
    // gives `E_INVALIDARG`.
    if (index < 1 || static_cast<size_t>(index) > parameters_.size()) return com::E_INVALIDARG;
    parameters_[static_cast<size_t>(index - 1)] = std::move(value);
    return com::S_OK;
}

HRESULT Command::SetString(int index, std::string_view value, size_t maxLength) {
    if (value.size() > maxLength) {
        // Once `refused_` is set, every later `Execute` of this command fails with `E_INVALIDARG`.
        refused_ = true;
        return com::E_INVALIDARG;
    }
    return Set(index, std::string(value));
}

HRESULT Command::SetDouble(int index, double value) {
    return Set(index, value);
}

HRESULT Command::SetShort(int index, short value) {
    // Small integers are widened to `long long` so they bind as 64-bit integers.
    return Set(index, static_cast<long long>(value));
}

HRESULT Command::SetByte(int index, unsigned char value) {
    return Set(index, static_cast<long long>(value));
}

HRESULT Command::SetBool(int index, bool value) {
    return Set(index, value ? -1LL : 0LL);  // Jet's True
}

HRESULT Command::SetNull(int index) {
    return Set(index, std::monostate());
}

HRESULT Command::Execute(long* rowsAffected, std::unique_ptr<Rowset>* rowset) {
    // Failures report zero rows affected.
    if (rowsAffected) *rowsAffected = 0;
    if (refused_) return com::E_INVALIDARG;
    Connection& connection = session_->connection();
    error_ = jet::Error();
    if (addColumn_) {
        std::string table;
        jet::FieldDef field;
        jet::ParseAddColumn(sql_, &table, &field);
        error_ = jet::AddField(connection, table, field);
        return error_.number ? ProviderError(error_) : com::S_OK;
    }
    if (createTable_) {
        std::string table;
        std::vector<jet::FieldDef> fields;
        jet::ParseCreateTable(sql_, &table, &fields);
        error_ = jet::CreateTable(connection, table, fields);
        return error_.number ? ProviderError(error_) : com::S_OK;
    }
    Statement& statement = statement_;
    statement.Reset();  // its result is the last run's, told then
    int rc = SQLITE_OK;
    // Binding stops at the first failure. Unset parameters are still `monostate` and bind as NULL.
    for (size_t i = 0; i < parameters_.size() && rc == SQLITE_OK; ++i) {
        int at = static_cast<int>(i + 1);
        const Value& value = parameters_[i];
        if (const auto* text = std::get_if<std::string>(&value))
            rc = statement.Bind(at, std::string_view(*text));
        else if (const auto* number = std::get_if<double>(&value))
            rc = statement.Bind(at, *number);
        else if (const auto* integer = std::get_if<long long>(&value))
            rc = statement.Bind(at, static_cast<std::int64_t>(*integer));
        else
            rc = statement.BindNull(at);
    }
    auto rows = std::make_unique<Rowset>();
    sqlite3_stmt* raw = statement.handle();
    if (rc == SQLITE_OK) {
        // Statements that return no rows have zero columns.
        rows->columns_ = static_cast<size_t>(sqlite3_column_count(raw));
        // Every row is copied out before returning, so the `Rowset` does not depend on the
        // statement.
        while ((rc = statement.Step()) == SQLITE_ROW) {
            std::vector<Rowset::Cell> row;
            for (int c = 0; c < static_cast<int>(rows->columns_); ++c) {
                switch (sqlite3_column_type(raw, c)) {
                    case SQLITE_NULL:
                        row.emplace_back(std::monostate());
                        break;
                    case SQLITE_INTEGER:
                        row.emplace_back(static_cast<long long>(sqlite3_column_int64(raw, c)));
                        break;
                    case SQLITE_FLOAT:
                        row.emplace_back(sqlite3_column_double(raw, c));
                        break;
                    default:
                        // Text and blob columns are both read as text.
                        row.emplace_back(statement.Text(c));
                }
            }
            rows->rows_.push_back(std::move(row));
        }
        if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    statement.Reset();  // no read stays open between runs
    if (rc != SQLITE_OK) {
        // The SQLite code is turned into a jet error, kept in `error_` and then mapped to a
        // provider code.
        error_ = jet::ErrorFor(rc, connection);
        return ProviderError(error_);
    }
    // A statement with result columns reports -1 even when it returns no rows; others report the
    // connection's change count, e.g. 3 for an UPDATE of three rows.
    if (rowsAffected) *rowsAffected = rows->columns_ ? -1 : connection.Changes();
    if (rowset) *rowset = std::move(rows);
    return com::S_OK;
}

// `next_` is the 1-based current row and 0 before the first call. With two rows, calls give 1, 2,
// then end of rowset with `next_` at 3; further calls keep returning end.
HRESULT Rowset::MoveNext() {
    if (next_ >= rows_.size()) {
        next_ = rows_.size() + 1;
        return DB_S_ENDOFROWSET;
    }
    ++next_;
    return com::S_OK;
}

const Rowset::Cell* Rowset::At(int column) const {
    // There is no cell before the first `MoveNext`, past the end, or for a column outside
    // 0..columns-1.
    if (next_ == 0 || next_ > rows_.size() || column < 0 || static_cast<size_t>(column) >= columns_)
        return nullptr;
    return &rows_[next_ - 1][static_cast<size_t>(column)];
}

HRESULT Rowset::GetString(int column, size_t bufferSize, std::string* value, bool* isNull) const {
    const Cell* cell = At(column);
    // `bufferSize` counts a terminator: size 4 keeps `hel` of `hello`. Numbers are formatted
    // first, so 2.5 becomes `2.500000` before truncation. A NULL gives an empty string.
    if (cell == nullptr || bufferSize == 0) return com::E_INVALIDARG;
    *isNull = std::holds_alternative<std::monostate>(*cell);
    if (const auto* text = std::get_if<std::string>(cell))
        *value = text->substr(0, bufferSize - 1);
    else if (const auto* number = std::get_if<double>(cell))
        *value = std::to_string(*number).substr(0, bufferSize - 1);
    else if (const auto* integer = std::get_if<long long>(cell))
        *value = std::to_string(*integer).substr(0, bufferSize - 1);
    else
        value->clear();
    return com::S_OK;
}

HRESULT Rowset::GetDouble(int column, double* value, bool* isNull) const {
    const Cell* cell = At(column);
    if (cell == nullptr) return com::E_INVALIDARG;
    *isNull = std::holds_alternative<std::monostate>(*cell);
    // Text cells are parsed as dates; failing that, the fixed error code is returned and `*value`
    // is left unset. A NULL gives 0.
    if (const auto* number = std::get_if<double>(cell))
        *value = *number;
    else if (const auto* integer = std::get_if<long long>(cell))
        *value = static_cast<double>(*integer);
    else if (const auto* text = std::get_if<std::string>(cell))
        return jet::ParseDate(*text, value) ? com::S_OK : static_cast<HRESULT>(0x80040E21);
    else
        *value = 0;
    return com::S_OK;
}

HRESULT Rowset::GetByte(int column, unsigned char* value, bool* isNull) const {
    double number = 0;
    HRESULT hr = GetDouble(column, &number, isNull);
    // The fraction is dropped, e.g. 3.9 becomes 3. On failure `*value` is left unchanged.
    if (com::SUCCEEDED(hr)) *value = static_cast<unsigned char>(number);
    return hr;
}

HRESULT Rowset::GetShort(int column, short* value, bool* isNull) const {
    double number = 0;
    HRESULT hr = GetDouble(column, &number, isNull);
    if (com::SUCCEEDED(hr)) *value = static_cast<short>(number);
    return hr;
}

}  // namespace db::oledb
