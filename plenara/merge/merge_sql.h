// The statements of the merge database, built with every text value quoted (apostrophes
// doubled inside the literal). EntryIDs, StoreIDs and identities are texts like any other.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "win/time.h"

namespace plenara::sql {

// 'text' with every apostrophe doubled.
std::string Quote(std::string_view text);
// The statement `pattern` with every "?" replaced by the next of `values`, quoted.
std::string Bind(std::string_view pattern, std::initializer_list<std::string_view> values);
// The same with a value that may be missing: NULL in its place.
std::string BindOptional(std::string_view pattern,
                         std::initializer_list<std::optional<std::string>> values);
// A date-time as text that Jet reads back as the same date-time (none for none), and as a
// quoted literal (NULL for none).
std::optional<std::string> DateText(std::optional<win::DATE> date);
std::string DateLiteral(std::optional<win::DATE> date);

// Identity reservations (Temp).
std::string SelectReservation(std::string_view itemId, std::string_view folderId);
std::string DeleteReservation(std::string_view itemId);
std::string InsertReservation(std::string_view itemId, std::string_view folderId,
                              std::string_view id);

// Memberships (Users).
std::string SelectMembershipsOfSource(std::string_view folderId, std::string_view storeId);
std::string SelectMembersOfGroup(std::string_view groupId, std::string_view storeId);
std::string SelectMemberFolders(std::string_view groupId, std::string_view storeId);
std::string SelectMemberSettings(std::string_view folderId, std::string_view groupId);
std::string DeleteMembership(std::string_view folderId, std::string_view groupId);

// Pairings (Items).
std::string SelectCopyOfSource(std::string_view itemId, std::string_view groupId);
std::string UpdateCopyOfSource(std::string_view newId, std::string_view itemId,
                               std::string_view groupId);
std::string UpdateSourceItem(std::string_view newId, std::string_view oldId);
std::string CountCopiesWithIdentity(std::string_view groupId, std::string_view id);
std::string SelectCopiesWithIdentity(std::string_view groupId, std::string_view id);
std::string UpdateCopy(std::string_view newId, std::string_view oldId, std::string_view groupId);
std::string SelectCopiesOfSourceItem(std::string_view sourceId);
std::string DeleteCopyInStore(std::string_view copyId, std::string_view storeId);
std::string SelectIdentityOfItem(std::string_view entryId);
std::string SelectCopiesOfMember(std::string_view folderId, std::string_view groupId);
std::string DeletePairingsOfMember(std::string_view folderId, std::string_view groupId);

// Removing a source folder everywhere, and a Plenara folder.
std::string DeleteMembershipsOfSource(std::string_view folderId, std::string_view storeId);
std::string DeletePairingsOfSource(std::string_view folderId, std::string_view storeId);
std::string DeleteReservationsOfFolder(std::string_view folderId);
std::string DeleteGroup(std::string_view groupId, std::string_view storeId);
std::string DeleteMembersOfGroup(std::string_view groupId, std::string_view storeId);
std::string DeletePairingsOfGroup(std::string_view groupId, std::string_view storeId);

// Registering folders with the sharing library.
inline constexpr char kSelectUserIdentities[] = "SELECT folderID,fStoreID, ID FROM Users";
inline constexpr char kSelectGroupIdentities[] = "SELECT GroupID,StoreID, ID FROM Groups";
std::string UpdateUserIdentity(std::string_view guid, std::string_view folderId);
std::string UpdateGroupIdentity(std::string_view guid, std::string_view groupId);

// Plenara folders (Groups): the tray menu, the no-members question, the colour schema.
inline constexpr char kSelectGroups[] = "SELECT GroupID,StoreID FROM Groups";
std::string SelectBlank(std::string_view groupId, std::string_view storeId);
std::string SetBlank(std::string_view groupId, std::string_view storeId);
std::string UpdateColorSchema(short schema, std::string_view groupId, std::string_view storeId);

}  // namespace plenara::sql
