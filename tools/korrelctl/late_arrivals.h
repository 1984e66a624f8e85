// Packages travel by mail, so they may come late, out of order or twice. Before a received
// item is written, korrelctl asks whether it is older than what this mailbox has: older than
// the local copy, or written before this mailbox deleted the item. Such an item is declined
// (the library then leaves the store alone) and listed with the reason. A received deletion
// is always applied.
//
// The judgement reads what the library keeps for it in the library database (tblItem's
// Received and Written, tblDeletedItem; see korrel/core/library_db.h) through a connection
// of korrelctl's own, and the local message through the session.
//
// Threads: used on korrelctl's thread, where the library's callbacks arrive.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "db/oledb.h"
#include "korrel/dispatch_tables.h"

namespace korrelctl {

class LateArrivals {
  public:
    // `session` must outlive this object.
    static com::HRESULT Open(korrel3::ISession2* session, const std::string& databasePath,
                             std::unique_ptr<LateArrivals>* opened);
    // Why `item` must not be written ("older than the local copy", "deleted here on ..."),
    // or nothing when it may (also when it cannot be told: the received state then wins).
    std::optional<std::string> Judge(korrel3::IItem* item) const;

  private:
    struct Versions {
        std::optional<double> received, written;
    };
    // The first row `sql` selects for the item `id` (its one parameter), or none.
    std::unique_ptr<db::oledb::Rowset> RowFor(const char* sql, const std::string& id) const;
    std::optional<double> DeletedAt(const std::string& id) const;
    Versions RecordedVersions(const std::string& id) const;
    std::optional<double> LocalVersion(const std::string& id) const;

    korrel3::ISession2* session_ = nullptr;
    std::shared_ptr<db::oledb::DataSource> source_;
    std::unique_ptr<db::oledb::Session> database_;
};

// A connection of korrelctl's own to the library database at `path`.
com::HRESULT OpenLibraryDatabase(const std::string& path,
                                 std::shared_ptr<db::oledb::DataSource>* source,
                                 std::unique_ptr<db::oledb::Session>* session);

// An OLE automation date (UTC) as "2026-12-14 09:00:00 UTC".
std::string UtcText(double date);

}  // namespace korrelctl
