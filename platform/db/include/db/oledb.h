// OLE DB-style access to a Jet database, as the library uses it: a data source from an
// initialisation string, sessions that any thread opens and closes on its own (each its own
// connection, so writers on other threads wait instead of failing), commands prepared from
// text with "?" parameters, rowsets read into typed buffers, and a local transaction.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "com/hresult.h"
#include "db/jet.h"

namespace db::oledb {

using com::HRESULT;

inline constexpr HRESULT DB_E_ERRORSINCOMMAND = static_cast<HRESULT>(0x80040E14);
inline constexpr HRESULT DB_E_NOTABLE = static_cast<HRESULT>(0x80040E37);
inline constexpr HRESULT DB_E_INTEGRITYVIOLATION = static_cast<HRESULT>(0x80040E2F);
inline constexpr HRESULT DB_S_ENDOFROWSET = static_cast<HRESULT>(0x00040EC6);
inline constexpr HRESULT XACT_E_NOTRANSACTION = static_cast<HRESULT>(0x8004D00E);
inline constexpr unsigned long ISOLATIONLEVEL_READCOMMITTED = 0x1000;

class Session;
class Rowset;

// An open data source: the database file named by the initialisation string.
class DataSource {
  public:
    // "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=\"PATH\"" (the quotes may be left out).
    // E_FAIL with "Could not find file 'PATH'." in `description` when it does not exist.
    static HRESULT Open(std::string_view init, std::shared_ptr<DataSource>* source,
                        std::string* description);
    const std::string& path() const { return path_; }
    // A session for one operation, on the calling thread.
    HRESULT OpenSession(std::unique_ptr<Session>* session) const;

  private:
    std::string path_;
};

// A prepared statement with its parameters. A string longer than its binding's length is
// refused (E_INVALIDARG) and the command then refuses to run, so nothing changes.
class Command {
  public:
    Command() = default;
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;
    ~Command();  // the statement goes back to its session for the next Prepare of its text
    HRESULT SetString(int index, std::string_view value, size_t maxLength);
    HRESULT SetDouble(int index, double value);
    HRESULT SetShort(int index, short value);
    HRESULT SetByte(int index, unsigned char value);
    HRESULT SetBool(int index, bool value);
    HRESULT SetNull(int index);
    // Runs the statement: the rows it changed, or (for a query, when `rowset` is given) its
    // rows. DB_E_ERRORSINCOMMAND for bad SQL and failed changes, DB_E_NOTABLE for an unknown
    // table, DB_E_INTEGRITYVIOLATION for values the table refuses.
    HRESULT Execute(long* rowsAffected, std::unique_ptr<Rowset>* rowset = nullptr);
    // Jet's own error for the last failure.
    const jet::Error& error() const { return error_; }

  private:
    friend class Session;
    using Value = std::variant<std::monostate, std::string, double, long long>;
    HRESULT Set(int index, Value value);

    Session* session_ = nullptr;  // outlives its commands
    std::string sql_;
    bool addColumn_ = false;    // a field append, done without a statement
    bool createTable_ = false;  // a table definition, done without a statement
    Statement statement_;     // prepared once, run again by each Execute
    std::vector<Value> parameters_;
    bool refused_ = false;
    jet::Error error_;
};

// Rows read when the command ran. MoveNext goes to the first row first; at the end it
// answers DB_S_ENDOFROWSET.
class Rowset {
  public:
    HRESULT MoveNext();
    int ColumnCount() const { return static_cast<int>(columns_); }
    // The value as a narrow string cut to `bufferSize` - 1 bytes, as a double, as an
    // unsigned byte or as a short; `isNull` tells a null value.
    HRESULT GetString(int column, size_t bufferSize, std::string* value, bool* isNull) const;
    HRESULT GetDouble(int column, double* value, bool* isNull) const;
    HRESULT GetByte(int column, unsigned char* value, bool* isNull) const;
    HRESULT GetShort(int column, short* value, bool* isNull) const;

  private:
    friend class Command;
    using Cell = std::variant<std::monostate, std::string, double, long long>;
    const Cell* At(int column) const;

    size_t columns_ = 0;
    std::vector<std::vector<Cell>> rows_;
    size_t next_ = 0;  // the row after the current one
};

// One operation's session: its own connection to the file. Used by one thread at a time.
class Session {
  public:
    HRESULT Prepare(std::string_view sql, std::unique_ptr<Command>* command);
    // A read-committed transaction (the only level offered); Commit or Abort ends it.
    HRESULT StartTransaction(unsigned long isolation);
    HRESULT Commit();
    HRESULT Abort();
    Connection& connection() { return connection_; }

  private:
    friend class DataSource;
    friend class Command;
    // How many prepared statements a session keeps for reuse, of one text and in all.
    static constexpr size_t kIdlePerText = 4;
    static constexpr size_t kIdleTexts = 64;
    void KeepIdle(const std::string& sql, Statement statement);

    Connection connection_;
    bool inTransaction_ = false;
    // Statements of finished commands by their text, reset: a session that runs the same
    // statement again (once per item of a long job) prepares it once. Declared after the
    // connection, so they are finalised before it closes.
    std::map<std::string, std::vector<Statement>, std::less<>> idle_;
};

}  // namespace db::oledb
