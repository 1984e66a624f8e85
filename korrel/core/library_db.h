// The library's database, reached as the Jet OLE DB provider reaches it: one data source
// per session, opened from the client's database path; a session per operation on any
// thread; the upgrade run at logon. The buffer sizes are the library's limits on the values
// it passes and reads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "db/oledb.h"

namespace korrel {

using com::HRESULT;

// Longest values, in bytes, per column (strings are narrow); reads use one byte more for
// the terminator.
inline constexpr size_t kItemIdSize = 49;        // tblItem.ID
inline constexpr size_t kEntryIdSize = 254;      // tblItem.EntryID
inline constexpr size_t kStoreIdSize = 1023;     // tblItem.StoreID
inline constexpr size_t kRecipientsSize = 1024;  // tblStorageFiles / tblUnfinishedResendJob
inline constexpr size_t kPathSize = 255;         // paths as written
inline constexpr size_t kPathReadSize = 260;     // paths as read and matched
inline constexpr size_t kTagSize = 255;          // tblUnfinishedReceiveJob.Tag
inline constexpr size_t kJobIdSize = 49;         // tblUnfinishedResendJob.JobID, FolderID

// What the upgrade returns when the session has no open data source.
inline constexpr HRESULT kNoDataSource = static_cast<HRESULT>(0x80040605);

// Opened at logon, used by every thread of the session; the data source does not change
// after Open (so sessions may be opened on any thread without a lock).
class LibraryDatabase {
  public:
    // Opens "Provider=Microsoft.Jet.OLEDB.4.0;Data Source="PATH"" without prompting; traced
    // as "CSession2::OpenDataSource" on failure.
    HRESULT Open(const std::string& databasePath);
    bool open() const { return source_ != nullptr; }
    const std::string& path() const { return path_; }
    HRESULT OpenSession(std::unique_ptr<db::oledb::Session>* session) const;
    // Adds tblItem.Version when it is missing and gives the rows it found Version 2.0, in one
    // read-committed transaction; then adds what clients read to judge a late package (the
    // deletion record and tblItem's Received and Written, see below) where it is missing.
    // S_OK whenever a session could be opened.
    HRESULT Upgrade() const;
    // Forgets the deletions recorded more than `days` ago; traced as
    // "CSession2::PruneDeletedItems".
    HRESULT PruneDeletedItems(double days) const;

  private:
    std::string path_;
    std::shared_ptr<db::oledb::DataSource> source_;
};

// What a client reads to tell a package that arrives late (packages travel by mail, so late
// and repeated arrival is normal; the client decides, in onItemReceived):
// - tblDeletedItem (ID, Deleted): the items this mailbox deleted — a local deletion the
//   library reported, or a received deletion it applied — with the time (UTC) it learnt of
//   the deletion; one row per ID, kept for the setting "DeletedItemDays" (default 60 days).
// - tblItem.Received and tblItem.Written, set when a received item is written: the received
//   message's modification time (the sender's) and the local message's right after the
//   write (UTC). While the local message's modification time is still Written, the local
//   copy holds the version of Received; once it differs, the copy was changed here since.
inline constexpr double kDefaultDeletedItemDays = 60;
// The current time as an OLE automation date, UTC (as message times convert).
double UtcNow();
// Records that this mailbox deleted the item `id` just now (replacing an older record).
HRESULT RecordDeletion(db::oledb::Session* session, const std::string& id);
// Keeps the versions of a received item just written (see above) in its tblItem row.
HRESULT RecordReceivedVersion(db::oledb::Session* session, const std::string& id, double received,
                              double written);

// One operation on the library database: a session of its own and one prepared statement,
// used on one thread. Bind the parameters through command() with the sizes above (a longer
// string is refused with E_INVALIDARG and the statement then does not run), then Execute.
// Failures are traced under the issuing operation's name: step 1 opening the session,
// step 2 preparing, step 3 executing.
class LibraryStatement {
  public:
    LibraryStatement(const LibraryDatabase& database, const char* operation)
        : database_(database), operation_(operation) {}

    HRESULT Prepare(std::string_view sql);
    db::oledb::Command& command() { return *command_; }
    // The rows changed, or for a query (when `rows` is given) its rows.
    HRESULT Execute(long* changed = nullptr, std::unique_ptr<db::oledb::Rowset>* rows = nullptr);

  private:
    const LibraryDatabase& database_;
    const char* operation_;
    std::unique_ptr<db::oledb::Session> session_;
    std::unique_ptr<db::oledb::Command> command_;
};

}  // namespace korrel
