// The ledger of the package files a library database made and has not let go:
// "krdata/<database base name>/packages" beside the database, one line per file,
// "<path>\t<recipients>\n" (UTF-8).
//
// A file is noted before it is made and forgotten before its row of tblStorageFiles goes, so
// a package file of this database that lost its row (a process killed between making the
// file and inserting the row, an insert that failed) is still known: the next logon records
// it again. A file the client took over (its row removed) is never claimed back, and files
// of other databases in the same temporary folder are none of this database's business.
//
// Threads and processes: every change reads, edits and replaces the file (written beside
// it, synced, renamed over it) under an exclusive flock of "packages.lock", so any thread of
// any process may call it.
#pragma once

#include <string>
#include <vector>

#include "com/hresult.h"

namespace korrel {

class PackageLedger {
  public:
    struct Entry {
        std::string path;        // the package file, in the temporary folder
        std::string recipients;  // its key in the collection
    };

    explicit PackageLedger(const std::string& databasePath);

    // The file `path` for `recipients` is about to be made.
    com::HRESULT Note(const std::string& path, const std::string& recipients) const;
    // The file `path` is no longer this database's (its row goes, or it was never made).
    com::HRESULT Forget(const std::string& path) const;
    // The noted files. Lines that do not read as an entry of a package file in the
    // temporary folder ("KRL….krl", no folder of its own) are left out: the ledger never
    // makes the library record a file elsewhere.
    com::HRESULT Read(std::vector<Entry>* entries) const;

  private:
    const std::string directory_;
};

}  // namespace korrel
