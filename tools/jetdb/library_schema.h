// The sharing library's database as it is first put in place: the four tables of the
// library, empty. The library adds the rest at its first logon: tblItem's Version, Received
// and Written, and tblDeletedItem (see korrel/core/library_db.h).
// The installation keeps one such "korrel.mdb"; the host copies it next to its own database.
#pragma once

#include <string>

#include "db/jet.h"

namespace jetdb {

// Creates the file (it must not exist) with the tables; Jet's error on failure.
db::jet::Error CreateLibraryDatabase(const std::string& path);

}  // namespace jetdb
