// desk's view of the message store: the stores of the default profile with their folder
// trees (followed through the stores' folder notifications), the rows of a folder's contents
// table (followed live through its notifications, also of changes made by other processes),
// and saving and deleting appointments.
//
// Everything here runs on the thread that logged on (desk's user-interface thread), except
// the change callbacks of a FolderWatch and a HierarchyWatch, which the stores' notification
// threads call, and the sync passes of calendar-server stores, which their agents run on
// threads of their own (the server's changes reach the views as notifications like any other).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "appointment.h"
#include "mapi/mapiinterfaces.h"
#include "mapi/replica_agent.h"

namespace desk {

using mapi::HRESULT;
using com::FAILED;
using com::SUCCEEDED;

// What a folder holds, from its container class.
enum class FolderKind { kMail, kCalendar, kContacts, kTasks, kJournal, kNotes, kDeleted, kOther };

struct FolderInfo {
    QByteArray entryId;
    QString name;
    FolderKind kind = FolderKind::kMail;
    int itemCount = 0;
    int unreadCount = 0;  // counted for mail folders only
    size_t store = 0;     // index into DeskSession::stores()
    std::vector<FolderInfo> children;
};

struct StoreInfo {
    QString name;
    QByteArray entryId;  // the store's entry identifier (an object model's StoreID)
    com::ComPtr<mapi::IMsgStore> store;
    QByteArray calendarId;      // the default calendar folder
    QByteArray deletedItemsId;  // "Deleted Items"
    QString ownerName;          // a mailbox's owner and the address it receives mail at
    QString ownerAddress;
    std::vector<FolderInfo> folders;  // the top of the information store's folders
};

// A contents-table row as the views use it: the appointment fields, and the list columns.
struct ItemRow {
    Appointment appointment;
    QString messageClass;
    QString from;  // sender, or the organiser of an appointment
    QDateTime received;  // delivery time, or the last change for items never delivered
    qint64 size = 0;
    bool unread = false;
};

// The tags of the named properties desk uses, as one store maps them.
struct NamedTags {
    mapi::ULONG busyStatus = 0, location = 0, start = 0, end = 0, label = 0, allDay = 0,
                reminderMinutes = 0, reminderSet = 0, categories = 0, meetingStatus = 0;
    // A series and what is derived from it.
    mapi::ULONG recurrence = 0, recurring = 0, recurrenceType = 0, recurrencePattern = 0, clipStart = 0,
                clipEnd = 0;
    mapi::ULONG globalObjectId = 0;
};

class DeskSession {
  public:
    // Logs on to the default profile and opens its stores (MAPI must be initialised on this
    // thread). MAPI_E_LOGON_FAILED when there is no default profile.
    static HRESULT Logon(std::unique_ptr<DeskSession>* session);
    ~DeskSession();
    DeskSession(const DeskSession&) = delete;
    DeskSession& operator=(const DeskSession&) = delete;

    const std::vector<StoreInfo>& stores() const { return stores_; }
    // Reads every store's folder tree again (names, kinds, counts).
    HRESULT RefreshFolders();
    const FolderInfo* FindFolder(const QByteArray& entryId) const;
    // A folder by Outlook's path text "\\Store name\Folder\Sub" (case-insensitive names).
    const FolderInfo* FindFolderByPath(const QString& path) const;
    // The folder shown first: the default calendar of the first store that has one.
    const FolderInfo* DefaultCalendar() const;
    // A default folder of store `store` by Outlook's number (OlDefaultFolders: 3 Deleted
    // Items, 4 Outbox, 5 Sent Items, 6 Inbox, 9 Calendar, 10 Contacts, 11 Journal, 12 Notes,
    // 13 Tasks, 16 Drafts). E_INVALIDARG for another number, MAPI_E_NOT_FOUND when the store
    // has no such folder.
    HRESULT DefaultFolder(size_t store, long kind, const FolderInfo** folder) const;

    HRESULT OpenFolder(const FolderInfo& folder, com::ComPtr<mapi::IMAPIFolder>* opened) const;
    const NamedTags& TagsOf(size_t store) const { return tags_[store]; }

    // Every row of a folder's contents table.
    HRESULT ReadRows(const FolderInfo& folder, std::vector<ItemRow>* rows) const;
    // Saves an appointment into `folder`: a new message when its entry identifier is empty
    // (the identifier is filled in), otherwise the existing one is changed. The recipients
    // are written only when the attendees differ from the stored ones, so change an existing
    // item as ReadAppointment gave it (table rows carry no attendees).
    // A series is saved with its recurrence value and the properties derived from it; an
    // appointment whose value is empty loses a series it had. An occurrence (originalStart
    // valid, the entry identifier its series') is written into its series as an exception.
    HRESULT SaveAppointment(const FolderInfo& folder, Appointment* appointment) const;
    // Removes the occurrence of series `entryId` that starts at `originalStart` (UTC) from the
    // series. MAPI_E_NOT_FOUND when the series has no such occurrence.
    HRESULT DeleteOccurrence(const FolderInfo& folder, const QByteArray& entryId, const QDateTime& originalStart) const;
    // Sends the stored meeting `entryId` of `folder` to its attendees: the request, or the
    // cancellation once its status has meeting::kCanceled (mapi::SendMeetingMessage).
    // MAPI_E_NO_SUPPORT when the item is no meeting, or an attendee's copy.
    HRESULT SendMeeting(const FolderInfo& folder, const QByteArray& entryId) const;
    // An attendee from what a person typed: "Name <address>", or the name, address or store
    // name of a mailbox of the profile (people and rooms), or any address with "@" as it is.
    // False for a name that matches no mailbox.
    bool ResolveAttendee(const QString& text, Attendee* attendee) const;
    // Moves an item to the store's "Deleted Items"; an item already there is deleted for good.
    HRESULT DeleteItem(const FolderInfo& folder, const QByteArray& entryId) const;
    // Moves (`move`) or copies (with its subfolders) `folder` into `destination`, a folder of
    // any store; `newEntryId` is the folder in its place: the same identifier for a move
    // within a store, a new one otherwise. A move into another store deletes the source only
    // once the copy is complete there. MAPI_E_COLLISION when `destination` has a folder of
    // that name. The trees are not read again here (RefreshFolders).
    HRESULT CopyFolder(const FolderInfo& folder, const FolderInfo& destination, bool move,
                       QByteArray* newEntryId) const;
    // Reads an appointment with the fields the contents table leaves out (body, categories,
    // attendees).
    HRESULT ReadAppointment(const FolderInfo& folder, const QByteArray& entryId,
                            Appointment* appointment) const;
    // The folder that holds a stored item (from the item's parent identifier).
    // MAPI_E_NOT_FOUND when the item does not open or its folder is not in the tree.
    HRESULT ItemFolder(const QByteArray& entryId, const FolderInfo** folder) const;

    // The contents-table columns and the conversion of a row, for a watch on `store`.
    std::vector<mapi::ULONG> ContentsColumns(size_t store) const;
    ItemRow RowFromProps(size_t store, const mapi::SPropValue* props, mapi::ULONG count) const;

  private:
    DeskSession() = default;
    HRESULT OpenStores();
    // A stored message by its entry identifier (MAPI_E_NOT_FOUND when it is not a message).
    HRESULT OpenMessage(const QByteArray& entryId, mapi::ULONG flags, com::ComPtr<mapi::IMessage>* message) const;
    HRESULT ReadFolderLevel(size_t store, mapi::IMAPIFolder* parent, int depth,
                            std::vector<FolderInfo>* folders) const;
    com::ComPtr<mapi::IMAPISession> session_;
    std::vector<StoreInfo> stores_;
    std::vector<NamedTags> tags_;  // per store
    // An agent per calendar-server store of the profile, started at logon and stopped (its
    // thread joined, on this thread) before the session logs off.
    std::vector<std::unique_ptr<mapi::ReplicaAgent>> agents_;
};

// A change of a watched folder, already converted; a reload means "read all rows again".
struct FolderChange {
    enum class Kind { kAdded, kModified, kDeleted, kReload } kind = Kind::kReload;
    QByteArray instanceKey;  // of the row deleted
    ItemRow row;             // of the row added or modified
};

// Follows a folder's contents table. `onChange` runs on the store's notification thread;
// it must hand the changes over to the thread that owns the views. Destroying the watch
// waits for a delivery in progress, so no call comes after it.
class FolderWatch {
  public:
    using Callback = std::function<void(std::vector<FolderChange>)>;
    static HRESULT Start(const DeskSession& session, const FolderInfo& folder, Callback onChange,
                         std::unique_ptr<FolderWatch>* watch);
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

  private:
    FolderWatch() = default;
    com::ComPtr<mapi::IMAPITable> table_;
    mapi::ULONG connection_ = 0;
};

// Follows the folder trees of a session's stores: `onChange` runs on a store's notification
// thread after a folder was created, changed (renamed), moved, copied or deleted, by this
// process or another; it may run on several stores' threads at once and must hand over to
// the thread that owns the session, which reads the trees again (RefreshFolders). Destroying
// the watch waits for a delivery in progress, so no call comes after it.
class HierarchyWatch {
  public:
    using Callback = std::function<void()>;
    static HRESULT Start(const DeskSession& session, Callback onChange,
                         std::unique_ptr<HierarchyWatch>* watch);
    ~HierarchyWatch();
    HierarchyWatch(const HierarchyWatch&) = delete;
    HierarchyWatch& operator=(const HierarchyWatch&) = delete;

  private:
    HierarchyWatch() = default;
    struct Advised {
        com::ComPtr<mapi::IMsgStore> store;
        mapi::ULONG connection = 0;
    };
    std::vector<Advised> advised_;
};

// A stored time (FILETIME ticks, UTC) as a QDateTime and back.
QDateTime DateTimeFromTicks(qint64 ticks);
qint64 TicksFromDateTime(const QDateTime& time);
QDateTime DateTimeFromFileTime(const mapi::FILETIME& ft);
mapi::FILETIME FileTimeFromDateTime(const QDateTime& time);

}  // namespace desk
