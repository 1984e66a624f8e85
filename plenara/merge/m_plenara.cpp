#include "merge/m_plenara.h"

#include <filesystem>

#include "app/host.h"
#include "app/system.h"
#include "merge/database.h"
#include "merge/merge_sql.h"

namespace plenara {

std::string KorrelDatabasePath(const Host& host, const std::string& profileName) {
    return UserProfileFile(host.myDir, profileName, kKorrelDatabaseName);
}

void CheckKorrelDB(Host& host, const std::string& profileName) {
    long line = 10;
    try {
        const std::string target = KorrelDatabasePath(host, profileName);
        if (FileExists(target)) return;
        line = 20;
        const std::string source = host.instDir + kKorrelDatabaseName;
        if (!FileExists(source)) return;
        line = 30;
        std::filesystem::copy_file(source, target);
    } catch (const std::exception& error) {
        host.LogException(error, "mPlenara_CheckKorrelDB()", " Line = " + std::to_string(line));
    }
}

void RemoveUserFolder(CDatabase& database, const std::string& folderId,
                      const std::string& storeId) {
    database.Execute(sql::DeleteMembershipsOfSource(folderId, storeId));
    database.Execute(sql::DeletePairingsOfSource(folderId, storeId));
    database.Execute(sql::DeleteReservationsOfFolder(folderId));
}

void RemovePlenaraFolder(CDatabase& database, const std::string& groupId,
                         const std::string& storeId) {
    database.Execute(sql::DeleteGroup(groupId, storeId));
    database.Execute(sql::DeleteMembersOfGroup(groupId, storeId));
    database.Execute(sql::DeletePairingsOfGroup(groupId, storeId));
    database.Execute(sql::DeleteReservationsOfFolder(groupId));
}

}  // namespace plenara
