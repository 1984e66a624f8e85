/*
 * Places and seeds the sharing library's database, deletes a folder's rows from the merge
 * database, wraps Redemption calls that open items and folders and read or write subjects, labels
 * and flags, and copies a member's source items into a Plenara folder, storing each pairing in the
 * merge database and registering it with the sharing library. CopyItems and ChangeItems switch the
 * library's events off on the Plenara folder around their writes. IgnoreChangesON holds the merge
 * timers and store events off during a nested run. CheckRedemption turns Redemption failures into
 * HostError for the caller's catch to log.
 */
#include "merge/m_plenara.h"

#include <QString>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "app/automation.h"
#include "app/event_pump.h"
#include "app/host.h"
#include "app/host_error.h"
#include "app/system.h"
#include "app/vb_timer.h"
#include "com/bstr.h"
#include "korrel/korrel3.h"
#include "mapi/util.h"
#include "merge/database.h"
#include "merge/merge_claims.h"
#include "merge/merge_context.h"
#include "merge/merge_sql.h"

namespace plenara {

// The library's database follows the same user-and-profile naming as the merge database.
std::string KorrelDatabasePath(const Host& host, const std::string& profileName) {
    return UserProfileFile(host.myDir, profileName, kKorrelDatabaseName);
}

void CheckKorrelDB(Host& host, const std::string& profileName) {
    // line records the step reached, so the log tells which step failed: 10 building the path, 20
    // finding the installed file, 30 copying it.
    long line = 10;
    try {
        const std::string target = KorrelDatabasePath(host, profileName);
        // An existing file is kept as it is, so the installed copy never replaces the user's
        // records.
        if (FileExists(target)) return;
        line = 20;
        const std::string source = host.instDir + kKorrelDatabaseName;
        // Without an installed file nothing is created and nothing is logged.
        if (!FileExists(source)) return;
        line = 30;
        std::filesystem::copy_file(source, target);
    } catch (const std::exception& error) {
        host.LogException(error, "mPlenara_CheckKorrelDB()", line, LineComment(line));
    }
}

// Each of the three statements runs on its own and logs its own failure, so one that fails does
// not stop the others; reservations are matched by folder EntryID alone.
void RemoveUserFolder(CDatabase& database, const std::string& folderId,
                      const std::string& storeId) {
    database.Execute(sql::DeleteMembershipsOfSource(folderId, storeId));
    database.Execute(sql::DeletePairingsOfSource(folderId, storeId));
    database.Execute(sql::DeleteReservationsOfFolder(folderId));
}

// Four separate statements, each logging its own failure; the group row goes first, then its
// members, pairings and reservations.
void RemovePlenaraFolder(CDatabase& database, const std::string& groupId,
                         const std::string& storeId) {
    database.Execute(sql::DeleteGroup(groupId, storeId));
    database.Execute(sql::DeleteMembersOfGroup(groupId, storeId));
    database.Execute(sql::DeletePairingsOfGroup(groupId, storeId));
    database.Execute(sql::DeleteReservationsOfFolder(groupId));
}

namespace {

// The appointment label: a named property of the appointment set.
constexpr char16_t kLabelSet[] = u"{00062002-0000-0000-C000-000000000046}";
constexpr com::LONG kLabelId = 0x8214;

// Erases every occurrence; the search resumes at the same position because the rest of the text
// shifts left. For example, erasing "[" from "[[x]" gives "[x]" and then "x]".
void ReplaceAll(std::string& text, const std::string& what) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at))
        text.erase(at, what.size());
}


}  // namespace

// Turns a failed HRESULT into a HostError carrying the code, the text and the caller's line, so
// that a single catch in the caller can log any step.
void CheckRedemption(com::HRESULT hr, const char* what, long line) {
    if (com::FAILED(hr))
        throw HostError(ErrorInfo{static_cast<long>(hr), what, "Redemption", line});
}

// Resolves the label's property tag from its named-property identity, then writes the label;
// either failure throws. The item is not saved here (MarkCopy saves).
void SetLabel(rdo::IRDOMail* copy, short label, long line) {
    com::LONG tag = 0;
    CheckRedemption(copy->GetIDsFromNames(com::Bstr(kLabelSet).get(), com::Variant(kLabelId).get(), &tag),
          "The label property cannot be named", line);
    com::Variant value;
    // The variant is filled by hand so that the field is written as VT_I2, holding the short as
    // given.
    value.ptr()->vt = com::VT_I2;
    value.ptr()->iVal = label;
    CheckRedemption(copy->put_Fields(tag, value.get()), "The label cannot be set", line);
}

// Gives nothing, rather than 0, for a null item, an unresolved tag, an unreadable field or a value
// that does not convert to VT_I2.
std::optional<short> LabelOf(rdo::IRDOMail* item) {
    com::LONG tag = 0;
    com::Variant label;
    if (item == nullptr ||
        com::FAILED(item->GetIDsFromNames(com::Bstr(kLabelSet).get(), com::Variant(kLabelId).get(), &tag)) ||
        com::FAILED(item->get_Fields(tag, label.Put())) || com::FAILED(label.ChangeType(com::VT_I2)))
        return std::nullopt;
    return label.get().iVal;
}

// Builds the prefix put before a copy's subject. A kMemberUser always gets "[name] ". Any other
// type gets "[@ name] " for a first copy. Apart from first copies, a resource gets "[@name] " when
// copied again and "[@ name] " otherwise, and any other type gets "". For example, resource "Room"
// copied again gives "[@Room] ".
std::string OwnerMarker(const std::string& userName, short userType, MarkerForm form) {
    if (userType == kMemberUser) return "[" + userName + "] ";
    if (form == MarkerForm::kFirstCopy) return "[@ " + userName + "] ";
    if (userType != kMemberResource) return "";
    return (form == MarkerForm::kCopiedAgain ? "[@" : "[@ ") + userName + "] ";
}

// Only a subject holding one of the four nameless markers is changed. Then every "[@", "[" and "]"
// anywhere in it is removed and the spaces at both ends are trimmed; for example, "[@ ] Lunch"
// becomes "Lunch".
std::string TrimSub(const std::string& subject) {
    static const char* const kEmptyMarkers[] = {"[ ]", "[]", "[@ ]", "[@  ]"};
    const bool empty = std::any_of(std::begin(kEmptyMarkers), std::end(kEmptyMarkers),
                                   [&](const char* m) { return subject.find(m) != std::string::npos; });
    if (!empty) return subject;
    std::string text = subject;
    // "[@" must go before "[": erasing "[" first would leave a stray "@".
    ReplaceAll(text, "[@");
    ReplaceAll(text, "[");
    ReplaceAll(text, "]");
    const size_t first = text.find_first_not_of(' ');
    // A subject of nothing but markers and spaces becomes empty.
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The subject behind the owner marker: the part after the first "]", trimmed; a subject
// without "]" stays whole.
std::string SubjectBehindMarker(const std::string& subject, const char* end) {
    const size_t at = subject.find(end);
    if (at == std::string::npos) return subject;
    // QString trimming removes any whitespace, not only spaces; for example, "[Ann]  Lunch" with
    // end "] " gives "Lunch".
    return QString::fromStdString(subject.substr(at + std::string(end).size())).trimmed().toStdString();
}

// Reads one BSTR property chosen by member pointer. A null item or a failed read gives "", so the
// caller cannot tell an empty text from a failure.
std::string ItemText(rdo::IRDOMail* item, com::HRESULT (rdo::IRDOMail::*get)(com::BSTR*)) {
    com::Bstr text;
    if (item == nullptr || com::FAILED((item->*get)(text.Put()))) return "";
    return text.utf8();
}

// The folder counterpart of ItemText, with the same "" on null or failure.
std::string FolderText(rdo::IRDOFolder* folder, com::HRESULT (rdo::IRDOFolder::*get)(com::BSTR*)) {
    com::Bstr text;
    if (folder == nullptr || com::FAILED((folder->*get)(text.Put()))) return "";
    return text.utf8();
}

// An empty EntryID or a failed open gives a null pointer, which callers test; context.session must
// be set.
com::ComPtr<rdo::IRDOMail> OpenItem(MergeContext& context, const std::string& entryId,
                                    const std::string& storeId) {
    com::ComPtr<rdo::IRDOMail> item;
    if (entryId.empty() || com::FAILED(context.session->GetMessageFromID(
                               com::Bstr(entryId).get(), com::Variant(storeId.c_str()).get(),
                               item.Put())))
        return {};
    return item;
}

// Like OpenItem: an empty EntryID or a failed open gives null.
com::ComPtr<rdo::IRDOFolder> OpenFolder(MergeContext& context, const std::string& entryId,
                                        const std::string& storeId) {
    com::ComPtr<rdo::IRDOFolder> folder;
    if (entryId.empty() || com::FAILED(context.session->GetFolderFromID(
                               com::Bstr(entryId).get(), com::Variant(storeId.c_str()).get(),
                               folder.Put())))
        return {};
    return folder;
}

// A null item or an unreadable parent gives null, and the text readers then give "".
com::ComPtr<rdo::IRDOFolder> ParentOf(rdo::IRDOMail* item) {
    com::ComPtr<rdo::IRDOFolder> folder;
    if (item == nullptr || com::FAILED(item->get_Parent(folder.Put()))) return {};
    return folder;
}

// The first two characters of the version text are parsed as a number. A text starting "12" gives
// true, one starting "16" gives false, and a failed read gives false.
bool IsOutlook2007(MergeContext& context) {
    com::Bstr version;
    if (com::FAILED(context.session->get_OutlookVersion(version.Put()))) return false;
    return std::atoi(version.utf8().substr(0, 2).c_str()) == 12;
}

namespace {

// The result may be null; CopyItemTo checks for that and raises error 13.
com::ComPtr<rdo::ISafeAppointmentItem> NewSafeAppointment() {
    return com::QueryTo<rdo::ISafeAppointmentItem>(
        CreateObject(u"Redemption.SafeAppointmentItem").Get());
}

}  // namespace

// Adds a new item to the folder (Items.Add with 1) and lets a SafeAppointmentItem copy the source
// into it. A wrapper that is passed in is reused; otherwise one is made for this call. Any failure
// is logged here with its step (10 adding, 20 wrapping, 30 copying) and gives null.
com::ComPtr<rdo::IRDOMail> CopyItemTo(MergeContext& context, rdo::IRDOMail* item,
                                      rdo::IRDOFolder* folder, rdo::ISafeAppointmentItem* wrapper) {
    if (item == nullptr || folder == nullptr) return {};
    long line = 10;
    try {
        com::ComPtr<rdo::IRDOItems> items;
        com::ComPtr<rdo::IRDOMail> copy;
        CheckRedemption(folder->get_Items(items.Put()), "The folder's items cannot be read", line);
        CheckRedemption(items->Add(com::Variant(com::LONG{1}).get(), copy.Put()),
              "No appointment can be added to the folder", line);
        line = 20;
        com::ComPtr<rdo::ISafeAppointmentItem> safe(wrapper);
        if (!safe) safe = NewSafeAppointment();
        if (!safe) throw HostError(ErrorInfo{13, "Type mismatch", "Plenara", line});
        CheckRedemption(safe->put_Item(item), "The safe appointment cannot take the item", line);
        line = 30;
        CheckRedemption(safe->CopyTo(copy.Get()), "The item cannot be copied", line);
        return copy;
    } catch (const std::exception& error) {
        context.host.LogException(error, "mPlenara_CopyItemTo()", line, "Line = " + std::to_string(line));
        return {};
    }
}

// Each step that fails throws with its own line (10 to 60) for the caller to log; a throw before
// Save leaves the changes made so far unsaved.
void MarkCopy(MergeContext& context, rdo::IRDOMail* copy, const CopyMarking& marking) {
    const std::string subject = ItemText(copy, &rdo::IRDOMail::get_Subject);
    // The marker goes before the current subject, and TrimSub strips it again if it came out
    // nameless.
    CheckRedemption(copy->put_Subject(com::Bstr(TrimSub(marking.marker + subject)).get()),
          "The subject cannot be set", 10);
    if (marking.schema == kSchemaNoColors || marking.schema == kSchemaMyColors) {
        // A check set in advance, as BulkCopy sets once per run, saves asking the session for
        // every copy.
        if (marking.outlook2007 ? *marking.outlook2007 : IsOutlook2007(context))
            CheckRedemption(copy->put_Categories(com::Bstr("").get()), "The categories cannot be set", 20);
        // With kSchemaMyColors the copy takes the member's colour; with kSchemaNoColors its label
        // is set to 0.
        SetLabel(copy, marking.schema == kSchemaMyColors ? marking.memberColor : short{0}, 20);
    }
    CheckRedemption(copy->put_ReminderSet(com::VARIANT_FALSE), "The reminder cannot be cleared", 30);
    if (marking.clearUnread)
        CheckRedemption(copy->put_UnRead(com::VARIANT_FALSE), "The copy cannot be marked read", 40);
    // The meeting status is written as 0, whatever the source had.
    CheckRedemption(copy->put_MeetingStatus(0), "The meeting state cannot be cleared", 50);
    CheckRedemption(copy->Save(), "The copy cannot be saved", 60);
}

// No library session or any failed lookup gives null. CopyItems and ChangeItems then do nothing,
// since they need this folder to switch the library's events off.
com::ComPtr<korrel3::IFolder> LibraryFolder(MergeContext& context, const std::string& entryId,
                                            const std::string& storeId) {
    com::ComPtr<korrel3::IFolders> folders;
    com::ComPtr<korrel3::IFolder> folder;
    if (context.korrelSession == nullptr ||
        com::FAILED(context.korrelSession->get_Folders(folders.Put())) ||
        com::FAILED(folders->Find(com::Variant::Missing().get(), com::Variant(entryId.c_str()).get(),
                                  com::Variant(storeId.c_str()).get(), folder.Put())))
        return {};
    return folder;
}

// Removal is by EntryID alone. A missing session or an unreadable folder list changes nothing, and
// the result of Remove is not checked.
void RemoveLibraryFolder(MergeContext& context, const std::string& entryId) {
    com::ComPtr<korrel3::IFolders> folders;
    if (context.korrelSession != nullptr && com::SUCCEEDED(context.korrelSession->get_Folders(folders.Put())))
        folders->Remove(com::Variant(entryId.c_str()).get());
}

namespace {

// The library's records of a copy and its source, new each time; errors ignored.
void RegisterWithLibrary(MergeContext& context, const std::string& copyId,
                         const std::string& copyStore, const std::string& sourceId,
                         const std::string& sourceStore) {
    // Only the copy's old record is dropped before importing; the source is imported without that
    // step.
    ForgetLibraryRecord(context, copyId, copyStore);
    ImportIntoLibrary(context, copyId, copyStore);
    ImportIntoLibrary(context, sourceId, sourceStore);
}

}  // namespace

// The record is deleted by its own ID, not by the EntryID. A missing session, a record not found
// or an unreadable ID leaves everything as it was, unreported.
void ForgetLibraryRecord(MergeContext& context, const std::string& entryId,
                         const std::string& storeId) {
    korrel3::ISession2* library = context.korrelSession;
    if (library == nullptr) return;
    com::ComPtr<korrel3::IItem> record;
    if (com::SUCCEEDED(library->GetItemFromID(com::Variant::Missing().get(),
                                              com::Variant(entryId.c_str()).get(),
                                              com::Variant(storeId.c_str()).get(), record.Put())) &&
        record) {
        com::Bstr id;
        if (com::SUCCEEDED(record->get_ID(id.Put()))) library->DeleteItem(id.get());
    }
}

// Each import gets a freshly generated GUID, and ImportItem's result is not checked.
void ImportIntoLibrary(MergeContext& context, const std::string& entryId, const std::string& storeId) {
    if (context.korrelSession == nullptr) return;
    context.korrelSession->ImportItem(com::Bstr(NewGUID()).get(), com::Bstr(entryId).get(),
                                      com::Bstr(storeId).get());
}

// Each of the three texts is "" when it cannot be read.
ItemPlace PlaceOf(rdo::IRDOMail* item) {
    auto folder = ParentOf(item);
    return {ItemText(item, &rdo::IRDOMail::get_EntryID),
            FolderText(folder.Get(), &rdo::IRDOFolder::get_EntryID),
            FolderText(folder.Get(), &rdo::IRDOFolder::get_StoreID)};
}

// False for a null folder or an unreadable default item type.
bool HoldsAppointments(rdo::IRDOFolder* folder) {
    com::LONG type = 0;
    return folder != nullptr && com::SUCCEEDED(folder->get_DefaultItemType(&type)) &&
           type == rdo::olAppointmentItem;
}

// Compares the first 15 characters of the message class case-insensitively, so "ipm.appointment"
// and longer classes beginning with it count too; an empty or unreadable class does not.
bool IsAppointment(rdo::IRDOMail* item) {
    const QString type = QString::fromStdString(ItemText(item, &rdo::IRDOMail::get_MessageClass));
    return type.left(15).compare(QStringLiteral("IPM.Appointment"), Qt::CaseInsensitive) == 0;
}

// 0 for a null item or a failed read.
long MeetingStatusOf(rdo::IRDOMail* item) {
    com::LONG status = 0;
    if (item == nullptr || com::FAILED(item->get_MeetingStatus(&status))) return 0;
    return status;
}

// Whether the profile has the store `storeId` (its EntryID as hex text).
bool StoreInProfile(rdo::IRDOSession* session, const std::string& storeId) {
    com::ComPtr<rdo::IRDOStores> stores;
    com::LONG count = 0;
    if (com::FAILED(session->get_Stores(stores.Put())) || com::FAILED(stores->get_Count(&count)))
        return false;
    // Stores are indexed from 1, and a store that cannot be read is skipped. The comparison
    // ignores case, so hex text in upper and lower case matches.
    for (com::LONG i = 1; i <= count; ++i) {
        com::ComPtr<rdo::IRDOStore> store;
        com::Bstr entryId;
        if (com::FAILED(stores->Item(com::Variant(i).get(), store.Put())) || !store ||
            com::FAILED(store->get_EntryID(entryId.Put())))
            continue;
        if (QString::fromStdString(entryId.utf8())
                .compare(QString::fromStdString(storeId), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// True only when the session answers MAPI_E_NOT_FOUND and the store is still in the profile. Any
// other failure, or a store gone from the profile, gives false, so a removed store never makes its
// folders look deleted.
bool FolderIsGone(MergeContext& context, const std::string& entryId, const std::string& storeId) {
    com::ComPtr<rdo::IRDOFolder> folder;
    const com::HRESULT hr = context.session->GetFolderFromID(
        com::Bstr(entryId).get(), com::Variant(storeId.c_str()).get(), folder.Put());
    return hr == com::MAPI_E_NOT_FOUND && StoreInProfile(context.session, storeId);
}

std::optional<win::DATE> ModifiedTime(rdo::IRDOMail* item) {
    com::DATE time = 0;
    // Whole seconds only; a null item or a failed read gives nothing.
    if (item == nullptr || com::FAILED(item->get_LastModificationTime(&time))) return std::nullopt;
    return time;
}

namespace {

// The exact modification time (100 ns units, UTC): LastModificationTime has whole seconds,
// too coarse to tell an edit from the write it follows within the same second.
std::optional<std::int64_t> ModifiedTicks(rdo::IRDOMail* item) {
    // The item's MAPI object is asked for PR_LAST_MODIFICATION_TIME directly. No MAPI object, no
    // IMAPIProp or a failed read gives nothing.
    com::ComPtr<com::IUnknown> raw;
    if (item == nullptr || com::FAILED(item->get_MAPIOBJECT(raw.Put()))) return std::nullopt;
    auto message = com::QueryTo<mapi::IMAPIProp>(raw.Get());
    mapi::Property time;
    if (!message || com::FAILED(mapi::GetProperty(message.Get(), mapi::PR_LAST_MODIFICATION_TIME, &time)))
        return std::nullopt;
    return std::get<std::int64_t>(time.value);
}

}  // namespace

// The state OwnWrites compares is the parent folder's EntryID plus the exact ticks. If either
// cannot be read, there is no state.
std::optional<OwnWrites::State> WrittenStateOf(rdo::IRDOMail* item) {
    const auto modified = ModifiedTicks(item);
    if (!modified) return std::nullopt;
    auto folder = ParentOf(item);
    std::string folderId = FolderText(folder.Get(), &rdo::IRDOFolder::get_EntryID);
    if (folderId.empty()) return std::nullopt;
    return OwnWrites::State{std::move(folderId), *modified};
}

// The source side (f) comes from the source item with the member's FolderID and fStoreID, and the
// copy side (g) from the copy with GroupID and gStoreID. Unreadable EntryIDs come out as "", and
// unreadable times as nothing.
CItem PairingOf(const std::string& id, rdo::IRDOMail* source, rdo::IRDOMail* copy,
                const CUser& member) {
    CItem pairing;
    pairing.ID = id;
    pairing.fItemID = ItemText(source, &rdo::IRDOMail::get_EntryID);
    pairing.fItemModified = ModifiedTime(source);
    pairing.FolderID = member.FolderID;
    pairing.fStoreID = member.fStoreID;
    pairing.gItemID = ItemText(copy, &rdo::IRDOMail::get_EntryID);
    pairing.gItemModified = ModifiedTime(copy);
    pairing.GroupID = member.GroupID;
    pairing.gStoreID = member.gStoreID;
    return pairing;
}

namespace {

// The library's bulk scope, begun; null when there is no library or it offers none (or the
// bulk cannot begin): its records are then each durable on their own.
com::ComPtr<korrel3::IKorrelBulk> BeginLibraryBulk(korrel3::ISession2* library) {
    auto bulk = com::QueryTo<korrel3::IKorrelBulk>(library);
    if (!bulk || com::FAILED(bulk->BeginBulk())) return {};
    return bulk;
}

}  // namespace

// One run into one Plenara folder: a single SafeAppointmentItem for all copies, the library's bulk
// scope begun, and the Outlook check done once when the marking lacks it.
BulkCopy::BulkCopy(MergeContext& context, rdo::IRDOFolder* group, const CUser& member,
                   CopyMarking marking)
    : context_(context),
      group_(group),
      member_(member),
      marking_(std::move(marking)),
      wrapper_(NewSafeAppointment()),  // one for the run; CopyItemTo reports its lack
      libraryBulk_(BeginLibraryBulk(context.korrelSession)) {
    if (!marking_.outlook2007) marking_.outlook2007 = IsOutlook2007(context_);
}

// Ends the bulk scope if Finish did not; the result is dropped here, so only Finish reports a
// failure.
BulkCopy::~BulkCopy() {
    EndBulk();
}

com::HRESULT BulkCopy::EndBulk() {
    if (!libraryBulk_) return com::S_OK;
    // Moving the scope out first means a second call, such as the destructor after Finish, finds
    // none and returns S_OK.
    auto bulk = std::move(libraryBulk_);
    return bulk->EndBulk();
}

void BulkCopy::Finish(long line) {
    const com::HRESULT finished = EndBulk();
    if (com::FAILED(finished))
        throw HostError(ErrorInfo{static_cast<long>(finished),
                                  "The library's records of the copies could not be stored", "korrel", line});
}

// Copies, marks and saves one item, then records it: library records first, then the OwnWrites
// note, then the Items row. line is advanced to 40 and then 50, so the caller's log names the step
// that threw.
CItem BulkCopy::CopyOne(rdo::IRDOMail* item, long& line) {
    auto copy = CopyItemTo(context_, item, group_.Get(), wrapper_.Get());
    if (!copy) throw HostError(ErrorInfo{91, "The item could not be copied", "Plenara", line});
    line = 40;
    MarkCopy(context_, copy.Get(), marking_);
    DoEvents();
    line = 50;
    CItem pairing = PairingOf(NewGUID(), item, copy.Get(), member_);
    RegisterWithLibrary(context_, pairing.gItemID, member_.gStoreID, pairing.fItemID, member_.fStoreID);
    // Noted so that a resend report of this copy, while the copy still matches this state, is
    // skipped by the library-driven engine as no change.
    context_.ownWrites.Note(pairing.gItemID, WrittenStateOf(copy.Get()));
    context_.database.AddItem(pairing);
    return pairing;
}

namespace {

// A Plenara folder on a calendar server that another installation merges into is left to it
// (MergeClaims): nothing is copied into it or changed there from here.
bool MayMergeInto(MergeContext& context, const CUser& user) {
    return context.claims == nullptr || context.claims->MayMergeInto(user.GroupID, user.gStoreID);
}

}  // namespace

// Nothing happens unless the source folder, the Plenara folder and the library's folder all open
// and this installation may merge into it. The first item that fails ends the run, and the copies
// and pairings made before it stay.
void CopyItems(MergeContext& context, const CUser& user) {
    if (user.empty()) return;
    auto source = OpenFolder(context, user.FolderID, user.fStoreID);
    auto group = OpenFolder(context, user.GroupID, user.gStoreID);
    auto watched = LibraryFolder(context, user.GroupID, user.gStoreID);
    if (!source || !group || !watched || !MayMergeInto(context, user)) return;
    // The pairings are committed a hundred at a time, not one by one: the lock on the merge
    // database stays short for the other programs that write it, and the pairings of copies
    // already made are visible to them well within the store-event engine's quiet period.
    constexpr com::LONG kPairingsPerCommit = 100;
    // Declared before the try, so the pairings written before a failure are still committed when
    // the function returns.
    CDatabase::WriteBatch pairings(context.database);
    long line = 10;
    try {
        const std::string marker = OwnerMarker(user.UserName, user.UserType, MarkerForm::kCopiedAgain);
        const short schema = context.database.GetColorSchema(user.GroupID, user.gStoreID);
        line = 20;
        // Library events on the Plenara folder stay off for the whole run, so the copies written
        // now are not reported to this program as changes.
        watched->put_IgnoreEvents(com::VARIANT_TRUE);
        com::ComPtr<rdo::IRDOItems> items;
        com::LONG count = 0;
        CheckRedemption(source->get_Items(items.Put()), "The source folder's items cannot be read", line);
        CheckRedemption(items->get_Count(&count), "The source folder's items cannot be counted", line);
        BulkCopy bulk(context, group.Get(), user, {marker, schema, user.Color});
        // Items are indexed from 1 to Count. Commits follow items 100, 200 and so on, and a last
        // partial block, such as items 201 to 250, is committed when the batch goes.
        for (com::LONG i = 1; i <= count; ++i) {
            line = 30;
            com::ComPtr<rdo::IRDOMail> item;
            CheckRedemption(items->Item(i, item.Put()), "A source item cannot be read", line);
            bulk.CopyOne(item.Get(), line);
            if (i % kPairingsPerCommit == 0) pairings.Commit();
        }
        line = 60;
        bulk.Finish(line);
    } catch (const std::exception& error) {
        context.host.LogException(error, "mPlenara_CopyItems()", line, LineComment(line));
    }
    // Reached after a logged failure too, so the library's events are switched back on either way.
    watched->put_IgnoreEvents(com::VARIANT_FALSE);
}

// The member's row is stored in every case: a member without copies keeps its new name and
// colour too.
void ChangeItems(MergeContext& context, const CUser& user) {
    if (user.empty()) return;
    auto group = OpenFolder(context, user.GroupID, user.gStoreID);
    auto watched = LibraryFolder(context, user.GroupID, user.gStoreID);
    if (!group || !watched) return;
    // When another installation merges into this folder, no copy is touched, but the member's row
    // is still replaced below.
    const bool merge = MayMergeInto(context, user);
    long line = 20;
    try {
        std::vector<std::string> copies;
        // All identifiers are read before any copy changes; each row gives one identifier in field
        // 0.
        auto rows = context.database.OpenRecordset(sql::SelectCopiesOfMember(user.FolderID, user.GroupID));
        for (; rows && !rows->eof(); rows->MoveNext())
            copies.push_back(FieldText(*rows, 0));
        if (!merge) copies.clear();  // the copies there are the other installation's to mark
        const std::string marker = OwnerMarker(user.UserName, user.UserType, MarkerForm::kRemarked);
        const short schema = context.database.GetColorSchema(user.GroupID, user.gStoreID);
        line = 40;
        watched->put_IgnoreEvents(com::VARIANT_TRUE);
        DoEvents();
        for (const std::string& copyId : copies) {
            line = 50;
            std::optional<CItem> record = context.database.GetItem(copyId, copyId);
            // Rows no longer found, and copies or sources that no longer open, are skipped without
            // a log entry.
            if (!record) continue;
            auto copy = OpenItem(context, record->gItemID, record->gStoreID);
            auto source = OpenItem(context, record->fItemID, record->fStoreID);
            if (!copy || !source) continue;
            // The old marker is cut at the first "] " and the rest trimmed; for example, "[Ann]
            // Lunch" becomes "Lunch" before MarkCopy adds the new marker.
            const std::string rest = SubjectBehindMarker(ItemText(copy.Get(), &rdo::IRDOMail::get_Subject), "] ");
            const QString trimmed = QString::fromStdString(rest).trimmed();  // also a subject without marker
            CheckRedemption(copy->put_Subject(com::Bstr(trimmed.toStdString()).get()), "The subject cannot be set", line);
            // With kSchemaUserColors the copy takes the source's current label; if that label
            // cannot be read, the copy's label is left as it is.
            if (schema == kSchemaUserColors)
                if (auto label = LabelOf(source.Get())) SetLabel(copy.Get(), *label, line);
            MarkCopy(context, copy.Get(), {marker, schema, user.Color});
            DoEvents();
            // The copy's time after this save is stored, so the pairing's g side matches the copy
            // as now written.
            record->gItemModified = ModifiedTime(copy.Get());
            context.database.ChangeModifiedTime(*record);
        }
    } catch (const std::exception& error) {
        context.host.LogException(error, "mPlenara_ChangeItems()", line, LineComment(line));
    }
    watched->put_IgnoreEvents(com::VARIANT_FALSE);
    // The membership is deleted and added again rather than updated, after the events are back on
    // and whatever happened in the loop.
    context.database.Execute(sql::DeleteMembership(user.FolderID, user.GroupID));
    DoEvents();
    context.database.AddUser(user);
}

// Up to two attempts, each reopening the item. The second one deletes again only if the item still
// opens after the first Delete, and neither Delete result is checked.
void DeleteItemByID(MergeContext& context, const std::string& entryId, const std::string& storeId) {
    for (int attempt = 0; attempt < 2; ++attempt)
        if (auto item = OpenItem(context, entryId, storeId))
            item->Delete(com::Variant::Missing().get());
}

// Nestable suppression. The first ON remembers each merge timer's Enabled state, disables the
// timers and stops the store events, and later ONs only count. Only the last OFF re-registers the
// folders and re-enables the timers that were on. For example, ON, ON, OFF leaves everything held,
// and the second OFF restores it.
void IgnoreChangesON(MergeContext& context, bool on) {
    try {
        if (on) {
            if (context.ignoreChanges++ > 0) return;
            context.heldTimers.clear();
            for (VbTimer* timer : context.mergeTimers) {
                context.heldTimers.push_back(timer->Enabled());
                timer->SetEnabled(false);
            }
            if (context.stopEvents) context.stopEvents();
            return;
        }
        // The count never goes below 0, so an extra OFF cannot upset a later ON.
        if (context.ignoreChanges == 0 || --context.ignoreChanges > 0) return;
        if (context.registerFolders) context.registerFolders();
        // Each timer is paired by index with the state held at the first ON; only timers covered
        // by both lists are restored.
        for (size_t i = 0; i < context.mergeTimers.size() && i < context.heldTimers.size(); ++i)
            if (context.heldTimers[i]) context.mergeTimers[i]->SetEnabled(true);
    } catch (const std::exception& error) {
        context.host.LogException(error, "mPlenara_IgnoreChangesON()", 10, "Line = 10");
    }
}

}  // namespace plenara
