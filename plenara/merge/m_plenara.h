// mPlenara: the merge helpers that the engines, the start-up and the dialogs share: owner
// markers and TrimSub, copying an item into a Plenara folder and marking the copy, deletion
// by identifiers, the own-change suppression, the removal of every row of a source folder or
// a Plenara folder, and the first copy of the sharing library's database.
// User-interface thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "korrel/korrel3.h"
#include "merge/database.h"
#include "merge/own_writes.h"
#include "outlook/rdo.h"
#include "win/time.h"

namespace plenara {

struct Host;
class CDatabase;
struct MergeContext;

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

// Member types and colour schemas.
inline constexpr short kMemberUser = 1;
inline constexpr short kMemberResource = 2;
inline constexpr short kSchemaNoColors = 1;
inline constexpr short kSchemaUserColors = 2;
inline constexpr short kSchemaMyColors = 3;

// The owner marker in front of a copy's subject. A first copy marks a resource "[@ Name] "
// (and every type but a user so); a source copied again after a change and a bulk copy mark
// it "[@Name] "; re-marking after the member's settings changed uses "[@ Name] ". In the
// last three, a type other than user or resource gets no marker.
enum class MarkerForm { kFirstCopy, kCopiedAgain, kRemarked };
std::string OwnerMarker(const std::string& userName, short userType, MarkerForm form);

// A subject whose marker has an empty name ("[ ]", "[]", "[@ ]", "[@  ]" anywhere) loses
// every "[@", "[" and "]" and is trimmed; any other subject is returned as it is.
std::string TrimSub(const std::string& subject);

// A new unsaved appointment in `folder` with every property of `item` (the safe appointment
// wrapper's CopyTo); null when either is missing or the copy fails (logged). A bulk copy
// passes one `wrapper` for all its items; without one a wrapper is made for the call.
com::ComPtr<rdo::IRDOMail> CopyItemTo(MergeContext& context, rdo::IRDOMail* item,
                                      rdo::IRDOFolder* folder,
                                      rdo::ISafeAppointmentItem* wrapper = nullptr);

// How a copy is marked: its marker, the Plenara folder's schema and the member's colour, and
// whether UnRead is cleared (a source copied again after a change leaves it).
struct CopyMarking {
    std::string marker;
    short schema = 0;
    short memberColor = 0;
    bool clearUnread = true;
    // Whether the session's Outlook is 2007 (its categories are cleared); read from the
    // session at each MarkCopy when unset. A bulk copy reads it once.
    std::optional<bool> outlook2007 = std::nullopt;
};
// Marks and saves a copy: the subject behind its marker, the colour by the schema, no
// reminder, (read,) no meeting. Throws HostError when a step fails.
void MarkCopy(MergeContext& context, rdo::IRDOMail* copy, const CopyMarking& marking);

// The item-by-item part of a first copy of a member's folder (CopyItems, the creation wizard):
// each source item is copied into the Plenara folder and marked, source and copy get new records
// in the sharing library, and their pairing goes into the merge database.
// The library's records of the copy are written in one bulk of the library (IKorrelBulk), begun
// here: they are durable once Finish succeeded, not each on its own (the store's saves of the
// copies are synced one by one as ever). Without a library, or one that offers no bulk, each
// record is durable as it is written and Finish has nothing to do.
class BulkCopy {
  public:
    BulkCopy(MergeContext& context, rdo::IRDOFolder* group, const CUser& member, CopyMarking marking);
    ~BulkCopy();  // ends a bulk still open, errors ignored
    BulkCopy(const BulkCopy&) = delete;
    BulkCopy& operator=(const BulkCopy&) = delete;
    // Copies one item and returns its pairing. `line` follows the steps for the caller's log
    // (40 marking, 50 recording). Throws HostError when the copy or its marking fails.
    CItem CopyOne(rdo::IRDOMail* item, long& line);
    // Ends the library's bulk, so that the records of every copy made are durable; throws
    // HostError (source "korrel", the line label `line`) when the library fails. Later calls
    // have nothing to end.
    void Finish(long line);

  private:
    MergeContext& context_;
    com::ComPtr<rdo::IRDOFolder> group_;
    const CUser& member_;
    CopyMarking marking_;
    com::ComPtr<rdo::ISafeAppointmentItem> wrapper_;
    com::ComPtr<korrel3::IKorrelBulk> libraryBulk_;  // while a bulk of the library is open

    com::HRESULT EndBulk();
};

// Copies every item of the member's source folder, marked, into its Plenara folder and
// records the pairings (and the library's records of source and copy). The library stops
// watching the Plenara folder meanwhile. Nothing happens when a folder or the library's
// record of the Plenara folder is missing.
void CopyItems(MergeContext& context, const struct CUser& user);
// Re-marks and re-colours every copy of a member after its name, colour or type changed,
// and stores the member's row (also when it has no copies yet).
void ChangeItems(MergeContext& context, const CUser& user);

// The pairing of `source` and its `copy` for `member` under the identity `id`, with both
// items' modification times.
struct CItem PairingOf(const std::string& id, rdo::IRDOMail* source, rdo::IRDOMail* copy,
                       const CUser& member);

// Throws HostError (source "Redemption", the line label `line`) when a call on a
// Redemption-style object failed.
void CheckRedemption(com::HRESULT hr, const char* what, long line);

// The appointment label of an item (none when it cannot be read), and setting it (throws
// HostError with `line` when it fails).
std::optional<short> LabelOf(rdo::IRDOMail* item);
void SetLabel(rdo::IRDOMail* item, short label, long line);

// The sharing library's records, errors ignored: the record of an item is deleted (so that
// its removal is not reported back), and an item is imported under a new identity (so that
// the engine's own write is not reported as new).
void ForgetLibraryRecord(MergeContext& context, const std::string& entryId, const std::string& storeId);
// The sharing library's object of a registered folder (null when it has none), and the end of
// a folder's registration (errors ignored).
com::ComPtr<korrel3::IFolder> LibraryFolder(MergeContext& context, const std::string& entryId,
                                            const std::string& storeId);
void RemoveLibraryFolder(MergeContext& context, const std::string& entryId);
void ImportIntoLibrary(MergeContext& context, const std::string& entryId, const std::string& storeId);

// Where an item lies: its EntryID and its folder's EntryID and StoreID ("" when unread).
struct ItemPlace {
    std::string entryId, folderId, storeId;
};
ItemPlace PlaceOf(rdo::IRDOMail* item);
// Whether an item's message class begins with "IPM.Appointment" (in any letter case).
bool IsAppointment(rdo::IRDOMail* item);
// An item's MeetingStatus; 0 when it cannot be read.
long MeetingStatusOf(rdo::IRDOMail* item);

// Opens the item and deletes it, twice, every error ignored.
void DeleteItemByID(MergeContext& context, const std::string& entryId, const std::string& storeId);

// The engine's own-change suppression. On: the first level lets every engine go of its
// events and holds the merge timers. Off: the last level registers every folder again and
// gives the timers their state back. Levels nest, so a dispatch inside another's message
// pump never lifts the outer one's suppression.
void IgnoreChangesON(MergeContext& context, bool on);

// Whether the session's Outlook is version 12 (2007).
bool IsOutlook2007(MergeContext& context);

// The subject behind the owner marker: the part after the first `end`, trimmed; a subject
// without it is returned whole.
std::string SubjectBehindMarker(const std::string& subject, const char* end = "]");

// Texts of RDO objects ("" when they cannot be read).
std::string ItemText(rdo::IRDOMail* item, com::HRESULT (rdo::IRDOMail::*get)(com::BSTR*));
std::string FolderText(rdo::IRDOFolder* folder, com::HRESULT (rdo::IRDOFolder::*get)(com::BSTR*));
// Whether a folder's default item type is the appointment (a calendar).
bool HoldsAppointments(rdo::IRDOFolder* folder);
// Opening by identifiers with errors ignored: null when it fails.
com::ComPtr<rdo::IRDOMail> OpenItem(MergeContext& context, const std::string& entryId,
                                    const std::string& storeId);
com::ComPtr<rdo::IRDOFolder> OpenFolder(MergeContext& context, const std::string& entryId,
                                        const std::string& storeId);
com::ComPtr<rdo::IRDOFolder> ParentOf(rdo::IRDOMail* item);
// Whether the profile has the store `storeId` (its EntryID as hex text).
bool StoreInProfile(rdo::IRDOSession* session, const std::string& storeId);
// Whether a folder is really gone: its store is in the profile and answers "not found". A
// store that is merely unavailable (not in the profile now, locked, any other error) is not
// taken as the folder's end, so nothing is forgotten for it.
bool FolderIsGone(MergeContext& context, const std::string& entryId, const std::string& storeId);
// An item's last-modification time; none when it cannot be read.
std::optional<win::DATE> ModifiedTime(rdo::IRDOMail* item);
// The folder an item lies in and its exact modification time (100 ns units: whole seconds
// could not tell an edit from the write it follows), as OwnWrites keeps them; none when either
// cannot be read.
std::optional<OwnWrites::State> WrittenStateOf(rdo::IRDOMail* item);

}  // namespace plenara
