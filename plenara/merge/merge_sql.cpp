#include "merge/merge_sql.h"

#include <cstdio>

#include "app/system.h"

namespace plenara::sql {
namespace {

using Text = std::string_view;

}  // namespace

std::string Quote(Text text) {
    return "'" + SqlQuote(text) + "'";
}

std::string DateLiteral(std::optional<win::DATE> date) {
    win::SYSTEMTIME st{};
    if (!date || !win::VariantTimeToSystemTime(*date, &st)) return "NULL";
    char text[64];
    std::snprintf(text, sizeof text, "'%04u-%02u-%02u %02u:%02u:%02u'", st.wYear, st.wMonth,
                  st.wDay, st.wHour, st.wMinute, st.wSecond);
    return text;
}

std::string SelectReservation(Text itemId, Text folderId) {
    return "SELECT ID FROM Temp WHERE ItemID = " + Quote(itemId) +
           " AND folderID = " + Quote(folderId);
}
std::string DeleteReservation(Text itemId) {
    return "DELETE FROM Temp WHERE ItemID = " + Quote(itemId);
}
std::string InsertReservation(Text itemId, Text folderId, Text id) {
    return "INSERT INTO Temp (ItemID,folderID,ID) VALUES (" + Quote(itemId) + "," +
           Quote(folderId) + "," + Quote(id) + ")";
}

std::string SelectMembershipsOfSource(Text folderId, Text storeId) {
    return "SELECT username,gStoreID,GroupID,color,type FROM Users WHERE folderID = " +
           Quote(folderId) + " AND fStoreID =" + Quote(storeId);
}
std::string SelectMembersOfGroup(Text groupId, Text storeId) {
    return "SELECT username,folderID,fStoreID,color,type FROM Users WHERE GroupID =" +
           Quote(groupId) + " AND gStoreID = " + Quote(storeId);
}
std::string SelectMemberFolders(Text groupId, Text storeId) {
    return "SELECT folderID, fStoreID FROM Users WHERE GroupID = " + Quote(groupId) +
           " AND gStoreID = " + Quote(storeId);
}
std::string SelectMemberSettings(Text folderId, Text groupId) {
    return "SELECT username,color,type FROM Users WHERE folderID = " + Quote(folderId) +
           " AND GroupID = " + Quote(groupId);
}
std::string DeleteMembership(Text folderId, Text groupId) {
    return "DELETE FROM Users WHERE folderID = " + Quote(folderId) +
           " AND GroupID = " + Quote(groupId);
}

std::string SelectCopyOfSource(Text itemId, Text groupId) {
    return "SELECT gItemID,ID FROM Items WHERE fItemID = " + Quote(itemId) +
           " AND GroupID = " + Quote(groupId);
}
std::string UpdateCopyOfSource(Text newId, Text itemId, Text groupId) {
    return "UPDATE Items SET gItemID = " + Quote(newId) + " WHERE fItemID = " + Quote(itemId) +
           " AND GroupID = " + Quote(groupId);
}
std::string UpdateSourceItem(Text newId, Text oldId) {
    return "UPDATE Items SET fItemID = " + Quote(newId) + " WHERE fItemID = " + Quote(oldId);
}
std::string CountCopiesWithIdentity(Text groupId, Text id) {
    return "SELECT COUNT(gItemID) FROM Items WHERE GroupID = " + Quote(groupId) +
           " AND ID = " + Quote(id);
}
std::string SelectCopiesWithIdentity(Text groupId, Text id) {
    return "SELECT gItemID FROM Items WHERE GroupID = " + Quote(groupId) + " AND ID = " + Quote(id);
}
std::string UpdateCopy(Text newId, Text oldId, Text groupId) {
    return "UPDATE Items SET gItemID = " + Quote(newId) + " WHERE gItemID = " + Quote(oldId) +
           " AND GroupID = " + Quote(groupId);
}
std::string SelectCopiesInStore(Text sourceId, Text storeId) {
    return "SELECT gItemID,gStoreID FROM Items WHERE fItemID =" + Quote(sourceId) +
           " AND gStoreID = " + Quote(storeId);
}
std::string DeleteCopyInStore(Text copyId, Text storeId) {
    return "DELETE FROM Items WHERE gItemID = " + Quote(copyId) +
           " AND gStoreID = " + Quote(storeId);
}
std::string SelectIdentityOfItem(Text entryId) {
    return "SELECT ID FROM Items WHERE fItemID = " + Quote(entryId) +
           " OR gItemID = " + Quote(entryId);
}
std::string SelectCopiesOfMember(Text folderId, Text groupId) {
    return "SELECT gItemID FROM Items WHERE folderID = " + Quote(folderId) +
           " AND GroupID = " + Quote(groupId);
}

std::string DeleteMembershipsOfSource(Text folderId, Text storeId) {
    return "DELETE FROM Users WHERE folderID = " + Quote(folderId) +
           " AND fStoreID = " + Quote(storeId);
}
std::string DeletePairingsOfSource(Text folderId, Text storeId) {
    return "DELETE FROM Items WHERE folderID = " + Quote(folderId) +
           " AND fStoreID = " + Quote(storeId);
}
std::string DeleteReservationsOfFolder(Text folderId) {
    return "DELETE FROM Temp WHERE folderID = " + Quote(folderId);
}
std::string DeleteGroup(Text groupId, Text storeId) {
    return "DELETE FROM Groups WHERE GroupID = " + Quote(groupId) +
           " AND StoreID = " + Quote(storeId);
}
std::string DeleteMembersOfGroup(Text groupId, Text storeId) {
    return "DELETE FROM Users WHERE GroupID = " + Quote(groupId) +
           " AND gStoreID = " + Quote(storeId);
}
std::string DeletePairingsOfGroup(Text groupId, Text storeId) {
    return "DELETE FROM Items WHERE GroupID = " + Quote(groupId) +
           " AND gStoreID = " + Quote(storeId);
}

std::string UpdateUserIdentity(Text guid, Text folderId) {
    return "UPDATE Users SET ID = " + Quote(guid) + " WHERE folderID = " + Quote(folderId);
}
std::string UpdateGroupIdentity(Text guid, Text groupId) {
    return "UPDATE Groups SET ID = " + Quote(guid) + " WHERE GroupID = " + Quote(groupId);
}

std::string SelectBlank(Text groupId, Text storeId) {
    return "SELECT Blank FROM Groups WHERE GroupID = " + Quote(groupId) +
           " AND StoreID = " + Quote(storeId);
}
std::string SetBlank(Text groupId, Text storeId) {
    return "UPDATE Groups SET Blank = 1 WHERE GroupID = " + Quote(groupId) +
           " AND StoreID = " + Quote(storeId);
}
std::string UpdateColorSchema(short schema, Text groupId, Text storeId) {
    return "UPDATE Groups SET color = " + std::to_string(schema) +
           " WHERE GroupID = " + Quote(groupId) + " AND StoreID = " + Quote(storeId);
}

}  // namespace plenara::sql
