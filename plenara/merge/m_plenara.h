// mPlenara: the merge helpers that the engines, the start-up and the dialogs share. Here so
// far: the first copy of the sharing library's database and the removal of every row of a
// source folder or a Plenara folder. User-interface thread only.
#pragma once

#include <string>

namespace plenara {

struct Host;
class CDatabase;

// The sharing library's database of this user and profile: MyDir + user name + profile name
// + "korrel.mdb", beside the merge database.
inline constexpr char kKorrelDatabaseName[] = "korrel.mdb";
std::string KorrelDatabasePath(const Host& host, const std::string& profileName);

// Puts the empty library database that the installation brought ("korrel.mdb" in InstDir)
// where the library looks for it, unless a database is there already. Errors are logged.
void CheckKorrelDB(Host& host, const std::string& profileName);

// Every row of a source folder (Users, Items, Temp) and of a Plenara folder (Groups, Users,
// Items, Temp); failures are logged by the database and the next statement runs.
void RemoveUserFolder(CDatabase& database, const std::string& folderId,
                      const std::string& storeId);
void RemovePlenaraFolder(CDatabase& database, const std::string& groupId,
                         const std::string& storeId);

}  // namespace plenara
