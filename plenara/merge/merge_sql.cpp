/*
 * Builds the SQL text for the merge database's statements over the Temp, Users, Items and Groups
 * tables. Each statement function fills a fixed pattern through Bind, which walks the pattern
 * character by character and puts each text value, quoted by Quote, where a "?" stands.
 * BindOptional does the same but writes an unquoted NULL for a missing value, and DateLiteral
 * turns an optional date into a quoted literal or NULL. The results are plain strings; nothing
 * here runs a statement or touches the database.
 */
#include "merge/merge_sql.h"

#include <cstdio>

#include "app/system.h"

namespace plenara::sql {
namespace {

using Text = std::string_view;

}  // namespace

// SqlQuote gives only the escaped inside; the surrounding apostrophes are added here, so O'Neil
// becomes 'O''Neil'.
std::string Quote(Text text) {
    return "'" + SqlQuote(text) + "'";
}

// Values are used by position, one per "?" from left to right: "ItemID = ?" with {"A1"} gives
// "ItemID = 'A1'". A "?" after the values run out is kept as it is, and leftover values are
// dropped. Every "?" in the pattern counts as a placeholder, so a pattern must contain no other
// "?".
std::string Bind(std::string_view pattern, std::initializer_list<Text> values) {
    std::string statement;
    auto value = values.begin();
    for (char c : pattern) {
        if (c == '?' && value != values.end())
            statement += Quote(*value++);
        else
            statement += c;
    }
    return statement;
}

// The value iterator moves on at every placeholder, whether or not the value is present, so
// positions stay aligned: "(?,?)" with {"x", none} gives "('x',NULL)".
std::string BindOptional(std::string_view pattern,
                         std::initializer_list<std::optional<std::string>> values) {
    std::string statement;
    auto value = values.begin();
    for (char c : pattern) {
        if (c == '?' && value != values.end()) {
            statement += *value ? Quote(**value) : std::string("NULL");
            ++value;
        } else {
            statement += c;
        }
    }
    return statement;
}

// A missing date and a failed conversion both give none. The fields are zero-padded, the hour is
// on the 24-hour clock, and anything below a second is dropped.
std::optional<std::string> DateText(std::optional<win::DATE> date) {
    win::SYSTEMTIME st{};
    if (!date || !win::VariantTimeToSystemTime(*date, &st)) return std::nullopt;
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay,
                  st.wHour, st.wMinute, st.wSecond);
    return text;
}

// NULL is written bare, never quoted, so the column gets a real null and not the text "NULL".
std::string DateLiteral(std::optional<win::DATE> date) {
    const std::optional<std::string> text = DateText(date);
    return text ? Quote(*text) : "NULL";
}

// A reservation is found by item and folder together, but DeleteReservation matches the item
// alone, so it removes that item's reservation in every folder.
std::string SelectReservation(Text itemId, Text folderId) {
    return Bind("SELECT ID FROM Temp WHERE ItemID = ? AND folderID = ?", {itemId, folderId});
}
std::string DeleteReservation(Text itemId) {
    return Bind("DELETE FROM Temp WHERE ItemID = ?", {itemId});
}
std::string InsertReservation(Text itemId, Text folderId, Text id) {
    return Bind("INSERT INTO Temp (ItemID,folderID,ID) VALUES (?,?,?)", {itemId, folderId, id});
}

// The column order (username, gStoreID, GroupID, color, type) is the order MembershipsOf reads by
// index 0 to 4; a change to the order here must be made there too.
std::string SelectMembershipsOfSource(Text folderId, Text storeId) {
    return Bind(
        "SELECT username,gStoreID,GroupID,color,type FROM Users WHERE folderID = ? AND fStoreID =?",
        {folderId, storeId});
}
std::string SelectMembersOfGroup(Text groupId, Text storeId) {
    return Bind(
        "SELECT username,folderID,fStoreID,color,type FROM Users WHERE GroupID =? AND gStoreID = ?",
        {groupId, storeId});
}
std::string SelectMemberFolders(Text groupId, Text storeId) {
    return Bind("SELECT folderID, fStoreID FROM Users WHERE GroupID = ? AND gStoreID = ?",
                {groupId, storeId});
}
std::string SelectMemberSettings(Text folderId, Text groupId) {
    return Bind("SELECT username,color,type FROM Users WHERE folderID = ? AND GroupID = ?",
                {folderId, groupId});
}
std::string DeleteMembership(Text folderId, Text groupId) {
    return Bind("DELETE FROM Users WHERE folderID = ? AND GroupID = ?", {folderId, groupId});
}

// Column 0, gItemID, is the copy that OnChangedInFolder passes to ReplaceCopy; ID follows it.
std::string SelectCopyOfSource(Text itemId, Text groupId) {
    return Bind("SELECT gItemID,ID FROM Items WHERE fItemID = ? AND GroupID = ?",
                {itemId, groupId});
}
std::string UpdateCopyOfSource(Text newId, Text itemId, Text groupId) {
    return Bind("UPDATE Items SET gItemID = ? WHERE fItemID = ? AND GroupID = ?",
                {newId, itemId, groupId});
}
// Only the source ID is matched, so every pairing of the old source item, in every Plenara folder,
// moves to the new ID.
std::string UpdateSourceItem(Text newId, Text oldId) {
    return Bind("UPDATE Items SET fItemID = ? WHERE fItemID = ?", {newId, oldId});
}
// COUNT(gItemID) counts only rows whose gItemID is not null.
std::string CountCopiesWithIdentity(Text groupId, Text id) {
    return Bind("SELECT COUNT(gItemID) FROM Items WHERE GroupID = ? AND ID = ?", {groupId, id});
}
std::string SelectCopiesWithIdentity(Text groupId, Text id) {
    return Bind("SELECT gItemID FROM Items WHERE GroupID = ? AND ID = ?", {groupId, id});
}
std::string UpdateCopy(Text newId, Text oldId, Text groupId) {
    return Bind("UPDATE Items SET gItemID = ? WHERE gItemID = ? AND GroupID = ?",
                {newId, oldId, groupId});
}
std::string SelectCopiesOfSourceItem(Text sourceId) {
    return Bind("SELECT gItemID,gStoreID FROM Items WHERE fItemID = ?", {sourceId});
}
std::string DeleteCopyInStore(Text copyId, Text storeId) {
    return Bind("DELETE FROM Items WHERE gItemID = ? AND gStoreID = ?", {copyId, storeId});
}
// The same entry ID fills both placeholders, so the identity is found whether the item is a source
// or a copy.
std::string SelectIdentityOfItem(Text entryId) {
    return Bind("SELECT ID FROM Items WHERE fItemID = ? OR gItemID = ?", {entryId, entryId});
}
std::string SelectCopiesOfMember(Text folderId, Text groupId) {
    return Bind("SELECT gItemID FROM Items WHERE folderID = ? AND GroupID = ?",
                {folderId, groupId});
}
std::string DeletePairingsOfMember(Text folderId, Text groupId) {
    return Bind("DELETE FROM Items WHERE folderID = ? AND GroupID = ?", {folderId, groupId});
}

std::string DeleteMembershipsOfSource(Text folderId, Text storeId) {
    return Bind("DELETE FROM Users WHERE folderID = ? AND fStoreID = ?", {folderId, storeId});
}
std::string DeletePairingsOfSource(Text folderId, Text storeId) {
    return Bind("DELETE FROM Items WHERE folderID = ? AND fStoreID = ?", {folderId, storeId});
}
std::string DeleteReservationsOfFolder(Text folderId) {
    return Bind("DELETE FROM Temp WHERE folderID = ?", {folderId});
}
std::string DeleteGroup(Text groupId, Text storeId) {
    return Bind("DELETE FROM Groups WHERE GroupID = ? AND StoreID = ?", {groupId, storeId});
}
std::string DeleteMembersOfGroup(Text groupId, Text storeId) {
    return Bind("DELETE FROM Users WHERE GroupID = ? AND gStoreID = ?", {groupId, storeId});
}
std::string DeletePairingsOfGroup(Text groupId, Text storeId) {
    return Bind("DELETE FROM Items WHERE GroupID = ? AND gStoreID = ?", {groupId, storeId});
}

std::string UpdateUserIdentity(Text guid, Text folderId) {
    return Bind("UPDATE Users SET ID = ? WHERE folderID = ?", {guid, folderId});
}
std::string UpdateGroupIdentity(Text guid, Text groupId) {
    return Bind("UPDATE Groups SET ID = ? WHERE GroupID = ?", {guid, groupId});
}

std::string SelectBlank(Text groupId, Text storeId) {
    return Bind("SELECT Blank FROM Groups WHERE GroupID = ? AND StoreID = ?", {groupId, storeId});
}
std::string SetBlank(Text groupId, Text storeId) {
    return Bind("UPDATE Groups SET Blank = 1 WHERE GroupID = ? AND StoreID = ?",
                {groupId, storeId});
}
// The schema is a number, so it is written in with to_string and not quoted; the two IDs are
// quoted directly instead of going through Bind.
std::string UpdateColorSchema(short schema, Text groupId, Text storeId) {
    return "UPDATE Groups SET color = " + std::to_string(schema) +
           " WHERE GroupID = " + Quote(groupId) + " AND StoreID = " + Quote(storeId);
}

}  // namespace plenara::sql
