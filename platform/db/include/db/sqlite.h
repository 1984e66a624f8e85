// A thin owner of SQLite connections and statements, shared by the message stores and the
// database layer. Errors come back as SQLite result codes with the connection's message.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace db {

class Statement;
class CachedStatement;

// One connection. Files open in WAL mode with a busy timeout, so several connections (and
// processes) can read while one writes; a writer syncs the log at every commit
// (synchronous=FULL), so a commit that returned survives a power loss.
class Connection {
  public:
    enum class Mode { kReadWrite, kCreate, kReadOnly };

    Connection() = default;
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // SQLITE_CANTOPEN when the file does not exist (unless kCreate), SQLITE_NOTADB for
    // something that is not a database.
    int Open(const std::string& path, Mode mode, int busyTimeoutMs = 5000);
    void Close();
    bool is_open() const { return db_ != nullptr; }

    int Execute(std::string_view sql);
    // Prepares the first statement of `sql`; `rest` (if given) receives the text after it.
    int Prepare(std::string_view sql, Statement* statement, std::string_view* rest = nullptr);
    // The statement for `sql`, prepared on first use and kept for the next: for statements a
    // connection runs again and again. While one use holds it another gets a fresh one.
    int PrepareCached(std::string_view sql, CachedStatement* statement);
    // Runs a statement without results through PrepareCached.
    int ExecuteCached(std::string_view sql);
    // Whether a commit syncs the log (the default, synchronous=FULL). Off (synchronous=NORMAL),
    // commits are written to the log and seen by every reader at once but reach the disk only
    // at the next sync: a power loss may lose them, never the file's consistency. SyncFiles
    // makes them durable.
    int SetSyncEveryCommit(bool on);
    // Syncs the log and the database file, so every commit made so far on the file (by any
    // connection) survives a power loss.
    int SyncFiles();
    std::int64_t LastInsertRowId() const;
    int Changes() const;
    std::string LastError() const;
    sqlite3* handle() const { return db_; }

  private:
    friend class Transaction;
    void RestartLogIfLong();

    struct Cached;
    sqlite3* db_ = nullptr;
    int walFrames_ = 0;  // the log's length after this connection's last commit
    std::map<std::string, std::unique_ptr<Cached>, std::less<>> cache_;
};

// One prepared statement; bind indices start at 1, column indices at 0.
class Statement {
  public:
    Statement() = default;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    int BindNull(int index);
    int Bind(int index, std::int64_t value);
    int Bind(int index, double value);
    int Bind(int index, std::string_view text);
    int BindBlob(int index, const void* data, size_t size);

    // SQLITE_ROW, SQLITE_DONE or an error.
    int Step();
    int Reset();  // also clears the bindings

    bool IsNull(int column) const;
    std::int64_t Int(int column) const;
    double Double(int column) const;
    std::string Text(int column) const;
    std::vector<std::uint8_t> Blob(int column) const;
    sqlite3_stmt* handle() const { return stmt_; }

  private:
    friend class Connection;
    sqlite3_stmt* stmt_ = nullptr;
};

// A kept statement and whether a use holds it.
struct Connection::Cached {
    Statement statement;
    bool inUse = false;
};

// A use of a kept statement (Connection::PrepareCached). When it goes, the statement is
// reset and its bindings cleared, so that it holds no read open and keeps no caller's data.
class CachedStatement {
  public:
    CachedStatement() = default;
    CachedStatement(const CachedStatement&) = delete;
    CachedStatement& operator=(const CachedStatement&) = delete;
    ~CachedStatement();
    Statement* operator->() { return statement_; }
    Statement& operator*() { return *statement_; }

  private:
    friend class Connection;
    void Release();

    Statement* statement_ = nullptr;
    bool* inUse_ = nullptr;  // the kept statement's mark, when this use holds it
    Statement own_;          // a fresh statement while the kept one is in use elsewhere
};

// BEGIN IMMEDIATE on construction; rolls back unless Commit succeeded.
class Transaction {
  public:
    explicit Transaction(Connection& connection);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();
    int status() const { return status_; }  // SQLITE_OK when the transaction began
    int Commit();

  private:
    Connection& connection_;
    int status_;
    bool done_ = false;
};

}  // namespace db
