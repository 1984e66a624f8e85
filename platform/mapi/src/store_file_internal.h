// What the parts of the store file (store_file.cpp: schema, opening and the store's own
// properties; store_file_objects.cpp: folders and messages; store_file_tables.cpp: the reads
// contents and hierarchy tables are built from; store_file_journal.cpp: the change journal)
// share: result mapping, times, keys, the storage form of recipient and attachment rows, and
// commits whose sync is left to a later one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "mapi/property.h"

namespace mapi::storefile {

// Store notification events, as fnevObject* of the store's Advise.
inline constexpr int kObjectCreated = 0x4;
inline constexpr int kObjectDeleted = 0x8;
inline constexpr int kObjectModified = 0x10;
inline constexpr int kObjectMoved = 0x20;

// The HRESULT for a SQLite result code.
HRESULT FromSqlite(int rc);
// The current time as a FILETIME count.
std::int64_t Now();
// A key as the 8 bytes of PR_INSTANCE_KEY.
Binary KeyBytes(std::uint64_t key);
std::string Utf8(const std::u16string& text);

// Rows of property lists: a 32-bit row count, then per row its 32-bit length and its list.
Binary EncodeRows(const std::vector<std::vector<Property>>& rows);
HRESULT DecodeRows(const Binary& bytes, std::vector<std::vector<Property>>* rows);

// Commits made on a connection while it lives go to the log without a sync of their own
// (SetSyncEveryCommit(false)); the next commit that syncs makes them durable with it. The log
// keeps commits in their order, so a power loss takes the newest of them, never one from
// between. SQLite refuses the change (either way) inside a transaction: make it before the
// transaction and let it end after, under the lock that keeps the connection to one thread.
// Should the connection refuse the first change, its commits stay synced.
class UnsyncedCommits {
  public:
    explicit UnsyncedCommits(db::Connection& connection) : connection_(connection) {
        connection_.SetSyncEveryCommit(false);
    }
    // Reading the schema again (another process changed it) can make the pragma fail once;
    // a second try then finds it read.
    ~UnsyncedCommits() {
        if (connection_.SetSyncEveryCommit(true) != SQLITE_OK) connection_.SetSyncEveryCommit(true);
    }
    UnsyncedCommits(const UnsyncedCommits&) = delete;
    UnsyncedCommits& operator=(const UnsyncedCommits&) = delete;

  private:
    db::Connection& connection_;
};

}  // namespace mapi::storefile
