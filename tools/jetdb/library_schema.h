// The sharing library's database as it is first put in place: the four tables of the
// library (tblItem still without Version, which the library adds at its first logon), empty.
// The installation keeps one such "korrel.mdb"; the host copies it next to its own database.
#pragma once

#include <string>

#include "db/jet.h"

namespace jetdb {

// Creates the file (it must not exist) with the tables; Jet's error on failure.
db::jet::Error CreateLibraryDatabase(const std::string& path);

}  // namespace jetdb
