#include "db/sqlite.h"

#include <utility>

namespace db {

namespace {

// SQLite's automatic checkpoint is passive: while readers keep coming (a watcher reads after
// every commit) the log is never started over and grows without bound, slowing every read
// that searches it. Past kRestartFrames a commit is followed by a checkpoint that waits
// (within the busy timeout) for the log's readers to finish and starts it over.
constexpr int kPassiveFrames = 1000;
constexpr int kRestartFrames = 8000;  // about 32 MB of 4 KB pages

// Runs inside COMMIT, where only a passive checkpoint can be made; records the log's length.
int AfterCommit(void* frames, sqlite3* db, const char* name, int logFrames) {
    *static_cast<int*>(frames) = logFrames;
    if (logFrames >= kPassiveFrames)
        sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
}

}  // namespace

Connection::Connection(Connection&& other) noexcept {
    *this = std::move(other);
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        Close();
        db_ = std::exchange(other.db_, nullptr);
        walFrames_ = std::exchange(other.walFrames_, 0);
        cache_ = std::move(other.cache_);
        if (db_ != nullptr) sqlite3_wal_hook(db_, AfterCommit, &walFrames_);  // it points here now
    }
    return *this;
}

Connection::~Connection() {
    Close();
}

void Connection::RestartLogIfLong() {
    if (walFrames_ < kRestartFrames) return;
    int log = 0, done = 0;
    int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_RESTART, &log, &done);
    // A checkpoint that could not finish (readers stayed) is tried again after the next commit.
    if (rc == SQLITE_OK) walFrames_ = 0;
}

void Connection::Close() {
    cache_.clear();  // finalized before the connection goes
    if (db_ != nullptr) sqlite3_close_v2(std::exchange(db_, nullptr));
}

int Connection::PrepareCached(std::string_view sql, CachedStatement* statement) {
    statement->Release();
    auto found = cache_.find(sql);
    if (found == cache_.end()) {
        auto cached = std::make_unique<Cached>();
        int rc = Prepare(sql, &cached->statement);
        if (rc != SQLITE_OK) return rc;
        found = cache_.emplace(std::string(sql), std::move(cached)).first;
    }
    if (found->second->inUse) {
        statement->statement_ = &statement->own_;
        return Prepare(sql, &statement->own_);
    }
    found->second->inUse = true;
    statement->inUse_ = &found->second->inUse;
    statement->statement_ = &found->second->statement;
    return SQLITE_OK;
}

int Connection::ExecuteCached(std::string_view sql) {
    CachedStatement statement;
    int rc = PrepareCached(sql, &statement);
    if (rc != SQLITE_OK) return rc;
    rc = statement->Step();
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
}

CachedStatement::~CachedStatement() {
    Release();
}

void CachedStatement::Release() {
    if (inUse_ != nullptr) {
        statement_->Reset();
        *std::exchange(inUse_, nullptr) = false;
    }
    statement_ = nullptr;
    own_ = Statement();
}

int Connection::Open(const std::string& path, Mode mode, int busyTimeoutMs) {
    Close();
    int flags = SQLITE_OPEN_NOMUTEX;
    flags |= mode == Mode::kReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    if (mode == Mode::kCreate) flags |= SQLITE_OPEN_CREATE;
    int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        Close();
        return rc;
    }
    sqlite3_extended_result_codes(db_, 0);
    sqlite3_busy_timeout(db_, busyTimeoutMs);
    // Reading the schema tells a database from another file before anything is changed.
    rc = Execute("SELECT count(*) FROM sqlite_master");
    if (rc == SQLITE_OK && mode != Mode::kReadOnly) rc = Execute("PRAGMA journal_mode=WAL");
    if (rc == SQLITE_OK && mode != Mode::kReadOnly) rc = Execute("PRAGMA synchronous=FULL");
    // A log started over is also cut back to this size.
    if (rc == SQLITE_OK && mode != Mode::kReadOnly)
        rc = Execute("PRAGMA journal_size_limit=4194304");
    if (rc == SQLITE_OK && mode != Mode::kReadOnly) sqlite3_wal_hook(db_, AfterCommit, &walFrames_);
    if (rc != SQLITE_OK) Close();
    return rc;
}

int Connection::Execute(std::string_view sql) {
    if (db_ == nullptr) return SQLITE_MISUSE;
    return sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, nullptr);
}

int Connection::Prepare(std::string_view sql, Statement* statement, std::string_view* rest) {
    if (db_ == nullptr) return SQLITE_MISUSE;
    sqlite3_stmt* prepared = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &prepared, &tail);
    if (rc != SQLITE_OK) return rc;
    if (rest != nullptr)
        *rest = tail == nullptr ? std::string_view()
                                : sql.substr(static_cast<size_t>(tail - sql.data()));
    *statement = Statement();
    statement->stmt_ = prepared;
    return SQLITE_OK;
}

int Connection::SetSyncEveryCommit(bool on) {
    return Execute(on ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
}

int Connection::SyncFiles() {
    if (db_ == nullptr) return SQLITE_MISUSE;
    // The log first: a checkpoint may have written its pages into the file meanwhile, and it
    // syncs the file itself after that.
    for (int op : {SQLITE_FCNTL_JOURNAL_POINTER, SQLITE_FCNTL_FILE_POINTER}) {
        sqlite3_file* file = nullptr;
        int rc = sqlite3_file_control(db_, "main", op, &file);
        if (rc != SQLITE_OK) return rc;
        if (file == nullptr || file->pMethods == nullptr) continue;  // not open: nothing written
        rc = file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
        if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
}

std::int64_t Connection::LastInsertRowId() const {
    return db_ ? sqlite3_last_insert_rowid(db_) : 0;
}
int Connection::Changes() const {
    return db_ ? sqlite3_changes(db_) : 0;
}
std::string Connection::LastError() const {
    return db_ ? sqlite3_errmsg(db_) : "not open";
}

Statement::Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (stmt_ != nullptr) sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

Statement::~Statement() {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

int Statement::BindNull(int index) {
    return sqlite3_bind_null(stmt_, index);
}
int Statement::Bind(int index, std::int64_t value) {
    return sqlite3_bind_int64(stmt_, index, value);
}
int Statement::Bind(int index, double value) {
    return sqlite3_bind_double(stmt_, index, value);
}
int Statement::Bind(int index, std::string_view text) {
    return sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
}
int Statement::BindBlob(int index, const void* data, size_t size) {
    return sqlite3_bind_blob64(stmt_, index, size == 0 ? "" : data, size, SQLITE_TRANSIENT);
}

int Statement::Step() {
    return stmt_ ? sqlite3_step(stmt_) : SQLITE_MISUSE;
}
int Statement::Reset() {
    if (stmt_ == nullptr) return SQLITE_MISUSE;
    sqlite3_clear_bindings(stmt_);
    return sqlite3_reset(stmt_);
}

bool Statement::IsNull(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}
std::int64_t Statement::Int(int column) const {
    return sqlite3_column_int64(stmt_, column);
}
double Statement::Double(int column) const {
    return sqlite3_column_double(stmt_, column);
}

std::string Statement::Text(int column) const {
    const auto* text = sqlite3_column_text(stmt_, column);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
                : std::string();
}

std::vector<std::uint8_t> Statement::Blob(int column) const {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    auto size = static_cast<size_t>(sqlite3_column_bytes(stmt_, column));
    return data ? std::vector<std::uint8_t>(data, data + size) : std::vector<std::uint8_t>();
}

Transaction::Transaction(Connection& connection)
    : connection_(connection), status_(connection.ExecuteCached("BEGIN IMMEDIATE")) {}

Transaction::~Transaction() {
    if (status_ == SQLITE_OK && !done_) connection_.ExecuteCached("ROLLBACK");
}

int Transaction::Commit() {
    if (status_ != SQLITE_OK) return status_;
    // Statements left on a row (a lookup read once) are finished first: the checkpoint that
    // follows a commit cannot run beside them, and without checkpoints the log only grows.
    for (sqlite3_stmt* open = sqlite3_next_stmt(connection_.db_, nullptr); open != nullptr;
         open = sqlite3_next_stmt(connection_.db_, open)) {
        if (sqlite3_stmt_busy(open)) sqlite3_reset(open);
    }
    int rc = connection_.ExecuteCached("COMMIT");
    if (rc == SQLITE_OK) {
        done_ = true;
        connection_.RestartLogIfLong();
    }
    return rc;
}

}  // namespace db
