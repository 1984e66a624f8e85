// The source-folder side of the merge procedures, and the routing of an item to its
// procedure. The Plenara-folder side is in plenara_folder_side.cpp.
#include "merge/merge_procedures.h"

#include "app/debug_log.h"
#include "app/host.h"
#include "app/host_error.h"
#include "app/system.h"
#include "merge/m_plenara.h"
#include "merge/merge_claims.h"
#include "merge/merge_sql.h"

namespace plenara {

std::string MergeProcedures::Named(const char* procedure) const {
    return libraryDriven() ? std::string("EX_") + procedure : std::string(procedure);
}

// A null item is dropped without any log entry. Only an item in a Plenara folder is checked
// against the claim here. An item in a source folder is always routed, and its copies are checked
// one membership at a time in AddCopy and OnChangedInFolder. The catch below handles errors from
// PlaceOf and IsGroupFolder, and any exception that gets out of the routed procedure.
void MergeProcedures::Route(rdo::IRDOMail* item, bool known, const char* procedure) {
    if (item == nullptr) return;
    try {
        const auto [entryId, folderId, storeId] = PlaceOf(item);
        if (context_.database.IsGroupFolder(folderId, storeId)) {
            // While another installation holds the claim on this server calendar, a new or changed
            // item in it is not merged here at all.
            if (!MayMergeInto(folderId, storeId)) return;
            if (known)
                OnChangedInGroup(item);
            else
                OnAddedInGroup(item);
        } else if (known) {
            OnChangedInFolder(item);
        } else {
            OnAddedInFolder(item);
        }
    } catch (const std::exception& error) {
        context_.host.LogException(error, procedure, 50, "Line = 50");
    }
}

bool MergeProcedures::MayMergeInto(const std::string& groupId, const std::string& storeId) {
    // Because of the short-circuit, MergeClaims is only consulted when it exists.
    return context_.claims == nullptr || context_.claims->MayMergeInto(groupId, storeId);
}

// The old record is forgotten before the import, so the library keeps a single record that
// describes the item as written. The written state is noted last, so a later resend that reports
// the item unchanged can be recognised as the engine's own write.
void MergeProcedures::ReRegister(rdo::IRDOMail* item) {
    const auto [entryId, folderId, storeId] = PlaceOf(item);
    ForgetLibraryRecord(context_, entryId, storeId);
    ImportIntoLibrary(context_, entryId, storeId);
    context_.ownWrites.Note(entryId, WrittenStateOf(item));
}

std::vector<CUser> MergeProcedures::MembershipsOf(const std::string& folderId,
                                                  const std::string& storeId) {
    std::vector<CUser> members;
    // When the recordset does not open, the loop is skipped and the result is empty.
    auto rows = context_.database.OpenRecordset(sql::SelectMembershipsOfSource(folderId, storeId));
    for (; rows && !rows->eof(); rows->MoveNext()) {
        CUser member;
        member.UserName = FieldText(*rows, 0);
        member.gStoreID = FieldText(*rows, 1);
        member.GroupID = FieldText(*rows, 2);
        member.Color = FieldShort(*rows, 3);
        member.UserType = FieldShort(*rows, 4);
        // The source folder and store come from the arguments, because the query is already
        // filtered on them.
        member.FolderID = folderId;
        member.fStoreID = storeId;
        members.push_back(member);
    }
    return members;
}

// A Plenara folder that does not open is passed over: the other memberships still get their
// copies.
void MergeProcedures::AddCopy(rdo::IRDOMail* item, const CUser& member, const std::string& identity) {
    auto group = OpenFolder(context_, member.GroupID, member.gStoreID);
    // The folder is opened before the claim is checked, so a folder that does not open is never
    // looked up in MergeClaims.
    if (!group || !MayMergeInto(member.GroupID, member.gStoreID)) return;
    auto copy = CopyItemTo(context_, item, group.Get());
    // This throw ends the caller's loop. In OnAddedInFolder the remaining members get no copy, and
    // the reservation is not deleted.
    if (!copy) throw HostError(ErrorInfo{91, "The item could not be copied", "Plenara", 40});
    MarkCopy(context_, copy.Get(),
             {OwnerMarker(member.UserName, member.UserType, MarkerForm::kFirstCopy),
              context_.database.GetColorSchema(member.GroupID, member.gStoreID), member.Color});
    // The copy is registered again before the pairing row is written, so the library's record
    // matches the item that the row names.
    if (libraryDriven()) ReRegister(copy.Get());
    context_.database.AddItem(PairingOf(identity, item, copy.Get(), member));
}

void MergeProcedures::OnAddedInFolder(rdo::IRDOMail* item) {
    DebugLog(context_.host, 1, Named("OnAddedInFolder()"));
    // `line` records the step that was reached, so a logged error shows how far the procedure got.
    long line = 10;
    try {
        const auto [entryId, folderId, storeId] = PlaceOf(item);
        // A reserved identity for this item and folder is used first, and a new GUID only when
        // there is none. Every membership's copy is recorded under this same identity.
        std::string identity = FirstFieldText(context_.database, sql::SelectReservation(entryId, folderId));
        if (identity.empty()) identity = NewGUID();
        line = 20;
        const auto members = MembershipsOf(folderId, storeId);
        if (members.empty()) return;
        line = 40;
        for (const CUser& member : members) AddCopy(item, member, identity);
        line = 50;
        // The reservation is deleted only after every copy has been made.
        context_.database.Execute(sql::DeleteReservation(entryId));
    } catch (const std::exception& error) {
        context_.host.LogException(error, "CPlenara_OnAddedInFolder()", line, LineComment(line));
    }
}

// The source wins: every copy is replaced by a fresh copy. A membership without a pairing
// gets its copy under the identity the item already has (the other memberships keep
// theirs: running the whole addition again would give them a second copy).
void MergeProcedures::OnChangedInFolder(rdo::IRDOMail* item) {
    DebugLog(context_.host, 1, Named("OnChangedInFolder()"));
    long line = 10;
    try {
        const auto [entryId, folderId, storeId] = PlaceOf(item);
        for (const CUser& member : MembershipsOf(folderId, storeId)) {
            line = 20;
            auto group = OpenFolder(context_, member.GroupID, member.gStoreID);
            // A Plenara folder that does not open is skipped. Library-driven, it is removed from
            // the database only when FolderIsGone says it no longer exists, not when it merely
            // failed to open.
            if (!group) {
                // Library-driven, a Plenara folder that is really gone is forgotten.
                if (libraryDriven() && FolderIsGone(context_, member.GroupID, member.gStoreID))
                    RemovePlenaraFolder(context_.database, member.GroupID, member.gStoreID);
                continue;
            }
            // The claim is checked for each membership, so only the server calendars held by
            // another installation are skipped; the other memberships are still updated.
            if (!MayMergeInto(member.GroupID, member.gStoreID)) continue;
            auto rows = context_.database.OpenRecordset(sql::SelectCopyOfSource(entryId, member.GroupID));
            if (!rows || rows->eof()) {
                line = 30;
                // A meeting (meeting status not zero) that has no pairing gets no new copy.
                if (MeetingStatusOf(item) != 0) continue;  // a meeting without a pairing stays
                // SelectIdentityOfItem looks the entry up on both the source and the copy side, so
                // the item keeps the identity that its other copies already carry.
                std::string identity = FirstFieldText(context_.database, sql::SelectIdentityOfItem(entryId));
                if (identity.empty()) identity = NewGUID();
                AddCopy(item, member, identity);
                continue;
            }
            ReplaceCopy(item, member, group.Get(), FieldText(*rows, 0), line);
        }
    } catch (const std::exception& error) {
        context_.host.LogException(error, "CPlenara_OnChangedInFolder()", line, LineComment(line));
    }
}

void MergeProcedures::ReplaceCopy(rdo::IRDOMail* item, const CUser& member, rdo::IRDOFolder* group,
                                  const std::string& oldCopy, long& line) {
    // This is the source entry ID. The pairing update and the modified-time record below are keyed
    // by it.
    const std::string entryId = ItemText(item, &rdo::IRDOMail::get_EntryID);
    line = 40;
    // The old copy is deleted only when it still opens; if it is already gone, a new copy is made
    // anyway.
    if (OpenItem(context_, oldCopy, member.gStoreID)) DeleteItemByID(context_, oldCopy, member.gStoreID);
    line = 50;
    auto copy = CopyItemTo(context_, item, group);
    if (!copy) throw HostError(ErrorInfo{91, "The item could not be copied", "Plenara", line});
    line = 60;
    // kCopiedAgain and the trailing false set this marking apart from the first copy made in
    // AddCopy.
    MarkCopy(context_, copy.Get(),
             {OwnerMarker(member.UserName, member.UserType, MarkerForm::kCopiedAgain),
              context_.database.GetColorSchema(member.GroupID, member.gStoreID), member.Color, false});
    if (libraryDriven()) ReRegister(copy.Get());
    line = 70;
    const std::string newCopy = ItemText(copy.Get(), &rdo::IRDOMail::get_EntryID);
    // The pairing row is pointed at the new copy. Without this, the next change would look up the
    // deleted copy.
    context_.database.Execute(sql::UpdateCopyOfSource(newCopy, entryId, member.GroupID));
    CItem times;
    times.fItemID = entryId;
    times.gItemID = newCopy;
    times.fItemModified = ModifiedTime(item);
    // The copy's modified time is read after ReRegister, so it is the time of the copy as it now
    // stands.
    times.gItemModified = ModifiedTime(copy.Get());
    context_.database.ChangeModifiedTime(times);
}

}  // namespace plenara
