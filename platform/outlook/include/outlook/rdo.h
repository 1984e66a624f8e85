// The Redemption-style objects (RDO) on the message store: the session, its stores, folders,
// items and recipients, the store events, and the safe appointment wrapper. Every interface
// is dual: the slots below follow IDispatch, and the same members are reached by name.
//
// Creatable classes: "Redemption.RDOSession" and "Redemption.SafeAppointmentItem" (each also
// with ".1"), apartment-threaded: an object is used on the thread that created it, and its
// store events arrive there, through the apartment's call queue.
#pragma once

#include "com/automation.h"

namespace rdo {

using com::BSTR;
using com::DATE;
using com::HRESULT;
using com::IDispatch;
using com::IUnknown;
using com::LONG;
using com::VARIANT;
using com::VARIANT_BOOL;

// GetDefaultFolder numbers, as Outlook names them.
enum rdoDefaultFolders : LONG {
    olFolderDeletedItems = 3,
    olFolderOutbox = 4,
    olFolderSentMail = 5,
    olFolderInbox = 6,
    olFolderCalendar = 9,
    olFolderContacts = 10,
    olFolderJournal = 11,
    olFolderNotes = 12,
    olFolderTasks = 13,
    olFolderDrafts = 16
};

// Folder.DefaultItemType and Items.Add types.
enum rdoItemType : LONG {
    olMailItem = 0,
    olAppointmentItem = 1,
    olContactItem = 2,
    olTaskItem = 3,
    olJournalItem = 4,
    olNoteItem = 5
};

// Item.MeetingStatus (the appointment's state flags).
enum rdoMeetingStatus : LONG {
    olNonMeeting = 0,
    olMeeting = 1,
    olMeetingReceived = 3,
    olMeetingCanceled = 5
};

// Store.StoreKind.
inline constexpr LONG skPrimaryExchangeMailbox = 3;
inline constexpr LONG skPublicFolders = 5;

// Where the installed Outlook's version text is (HKEY_LOCAL_MACHINE, a string value such as
// "11.0.8312"); the desk client's registration writes it. Without it the session's
// OutlookVersion is "0".
inline constexpr const char* kOutlookVersionKey = "Software\\Microsoft\\Office\\Outlook";
inline constexpr const char* kOutlookVersionValue = "Version";

struct IRDOFolder;
struct IRDOStore;
struct IRDOMail;

struct IRDORecipient : IDispatch {
    static constexpr com::IID kIid = com::MakeGuid("588FA24B-584E-4ED0-B724-07C80BE5BDE8");
    using Base = IDispatch;
    virtual HRESULT get_Name(BSTR* name) = 0;
    virtual HRESULT get_Address(BSTR* address) = 0;
    virtual HRESULT get_Type(LONG* type) = 0;  // 1 to, 2 cc, 3 bcc

  protected:
    ~IRDORecipient() = default;
};

struct IRDORecipients : IDispatch {
    static constexpr com::IID kIid = com::MakeGuid("6E3F29E8-5AE0-442C-BFDF-4BDD32CFA79A");
    using Base = IDispatch;
    virtual HRESULT get_Count(LONG* count) = 0;
    virtual HRESULT Item(LONG index, IRDORecipient** recipient) = 0;  // 1-based
    // A "to" recipient; the address is the name unless the name holds "<address>".
    virtual HRESULT Add(BSTR name, IRDORecipient** recipient) = 0;
    virtual HRESULT get__NewEnum(IUnknown** enumerator) = 0;

  protected:
    ~IRDORecipients() = default;
};

struct IRDOMail : IDispatch {
    static constexpr com::IID kIid = com::MakeGuid("FB014056-516A-4B36-91BB-3CD63B5AAF9E");
    using Base = IDispatch;
    virtual HRESULT get_EntryID(BSTR* entryId) = 0;  // "" until first saved
    virtual HRESULT get_StoreID(BSTR* storeId) = 0;
    virtual HRESULT get_Subject(BSTR* subject) = 0;
    virtual HRESULT put_Subject(BSTR subject) = 0;
    virtual HRESULT get_Body(BSTR* body) = 0;
    virtual HRESULT put_Body(BSTR body) = 0;
    virtual HRESULT get_MessageClass(BSTR* messageClass) = 0;
    virtual HRESULT put_MessageClass(BSTR messageClass) = 0;
    // The keywords, joined with ", "; written text is split at commas and semicolons.
    virtual HRESULT get_Categories(BSTR* categories) = 0;
    virtual HRESULT put_Categories(BSTR categories) = 0;
    virtual HRESULT get_LastModificationTime(DATE* time) = 0;  // local time
    virtual HRESULT get_ReminderSet(VARIANT_BOOL* set) = 0;
    virtual HRESULT put_ReminderSet(VARIANT_BOOL set) = 0;
    virtual HRESULT get_UnRead(VARIANT_BOOL* unread) = 0;
    virtual HRESULT put_UnRead(VARIANT_BOOL unread) = 0;
    virtual HRESULT get_Importance(LONG* importance) = 0;
    virtual HRESULT put_Importance(LONG importance) = 0;
    virtual HRESULT get_MeetingStatus(LONG* status) = 0;
    virtual HRESULT put_MeetingStatus(LONG status) = 0;
    virtual HRESULT get_Start(DATE* start) = 0;  // local time
    virtual HRESULT put_Start(DATE start) = 0;
    virtual HRESULT get_End(DATE* end) = 0;
    virtual HRESULT put_End(DATE end) = 0;
    virtual HRESULT get_AllDayEvent(VARIANT_BOOL* allDay) = 0;
    virtual HRESULT put_AllDayEvent(VARIANT_BOOL allDay) = 0;
    virtual HRESULT get_Location(BSTR* location) = 0;
    virtual HRESULT put_Location(BSTR location) = 0;
    virtual HRESULT get_BusyStatus(LONG* status) = 0;
    virtual HRESULT put_BusyStatus(LONG status) = 0;
    virtual HRESULT get_Recipients(IRDORecipients** recipients) = 0;
    virtual HRESULT get_Parent(IRDOFolder** folder) = 0;
    // The tag of a named property: `set` is a braced GUID text, `id` a number or a name.
    // The type is the one the item holds, else the one the named-property table gives.
    virtual HRESULT GetIDsFromNames(BSTR set, VARIANT id, LONG* tag) = 0;
    // Any property by tag. A tag without a type takes the type the item holds, else the
    // table's; integers are widened or narrowed to the type the property is kept in.
    virtual HRESULT get_Fields(LONG tag, VARIANT* value) = 0;
    virtual HRESULT put_Fields(LONG tag, VARIANT value) = 0;
    // Keeps the item open for further changes.
    virtual HRESULT Save() = 0;
    // Removes the item for good (nothing goes to Deleted Items).
    virtual HRESULT Delete(VARIANT flags) = 0;
    // A mail is submitted; a meeting sends a request (or cancellation) to its recipients.
    virtual HRESULT Send() = 0;
    // The IMessage behind the item.
    virtual HRESULT get_MAPIOBJECT(IUnknown** message) = 0;

  protected:
    ~IRDOMail() = default;
};

struct IRDOItems : IDispatch {
    static constexpr com::IID kIid = com::MakeGuid("53E8597C-1352-4B83-B8C5-7A19BF7CD4B9");
    using Base = IDispatch;
    virtual HRESULT get_Count(LONG* count) = 0;
    // 1-based; DISP_E_BADINDEX past the end. Walking 1..Count reads the table once.
    virtual HRESULT Item(LONG index, IRDOMail** item) = 0;
    // A new, unsaved item of the type (rdoItemType; the folder's own type when omitted).
    virtual HRESULT Add(VARIANT type, IRDOMail** item) = 0;

  protected:
    ~IRDOItems() = default;
};

struct IRDOFolders : IDispatch {
    static constexpr com::IID kIid = com::MakeGuid("8B3AC5D4-7FD4-49C7-9D6B-5E8CD4680AB6");
    using Base = IDispatch;
    virtual HRESULT get_Count(LONG* count) = 0;
    // By 1-based position or by name (without regard to case).
    virtual HRESULT Item(VARIANT index, IRDOFolder** folder) = 0;
    // A new subfolder; it holds the same kind of items as its parent.
    virtual HRESULT Add(BSTR name, IRDOFolder** folder) = 0;
    virtual HRESULT get__NewEnum(IUnknown** enumerator) = 0;

  protected:
    ~IRDOFolders() = default;
};

struct IRDOFolder : IDispatch {
    static constexpr com::IID kIid = com::MakeGuid("D19CE177-FF2F-4503-85CD-797146B49C1B");
    using Base = IDispatch;
    virtual HRESULT get_EntryID(BSTR* entryId) = 0;
    virtual HRESULT get_StoreID(BSTR* storeId) = 0;
    virtual HRESULT get_Name(BSTR* name) = 0;
    virtual HRESULT put_Name(BSTR name) = 0;
    // The folder above; MAPI_E_NOT_FOUND for the store's root folder.
    virtual HRESULT get_Parent(IRDOFolder** parent) = 0;
    virtual HRESULT get_Store(IRDOStore** store) = 0;
    virtual HRESULT get_DefaultItemType(LONG* type) = 0;
    // "\\Store name\Folder\Sub"; the root folder's is "\\Store name".
    virtual HRESULT get_FolderPath(BSTR* path) = 0;
    virtual HRESULT get_Folders(IRDOFolders** folders) = 0;
    virtual HRESULT get_Items(IRDOItems** items) = 0;
    // Moves the folder (with everything in it) into `destination`. Within the store its
    // EntryID stays; into another store it is copied there first and deleted once the copy
    // is complete (a copy that fails is removed, the folder stays), and this object is then
    // the folder in its new place, with the other store's identifiers.
    virtual HRESULT MoveTo(IRDOFolder* destination) = 0;
    // Removes the folder with its contents, for good.
    virtual HRESULT Delete() = 0;
    // A copy of the folder with its items and subfolders in `destination` (of any store);
    // MAPI_E_COLLISION when that has a folder of the same name.
    virtual HRESULT CopyTo(IRDOFolder* destination, IRDOFolder** copy) = 0;

  protected:
    ~IRDOFolder() = default;
};

struct IRDOStore : IDispatch {
    static constexpr com::IID kIid = com::MakeGuid("812E3A31-5913-41DC-B530-6330A5539E67");
    using Base = IDispatch;
    virtual HRESULT get_Name(BSTR* name) = 0;
    virtual HRESULT get_StoreKind(LONG* kind) = 0;
    virtual HRESULT get_EntryID(BSTR* entryId) = 0;
    virtual HRESULT get_RootFolder(IRDOFolder** folder) = 0;
    virtual HRESULT GetDefaultFolder(LONG kind, IRDOFolder** folder) = 0;

  protected:
    ~IRDOStore() = default;
};

// The store's events (a dispatch interface its subscribers implement): one call per message
// created or modified in the store, by this process or another, from the subscription on.
struct IRDOStoreEvents : IDispatch {
    static constexpr com::IID kIid = com::MakeGuid("3B8C20A5-0F1A-4E7A-A142-3A02979EDDB8");
    using Base = IDispatch;
    static constexpr com::DISPID kOnMessageCreated = 1;
    static constexpr com::DISPID kOnMessageModified = 2;

  protected:
    ~IRDOStoreEvents() = default;
};

struct IRDOStores : IDispatch {
    static constexpr com::IID kIid = com::MakeGuid("EB92D450-43C7-44E1-AE17-148BFA82F459");
    using Base = IDispatch;
    virtual HRESULT get_Count(LONG* count) = 0;
    // By 1-based position or by name.
    virtual HRESULT Item(VARIANT index, IRDOStore** store) = 0;
    virtual HRESULT get__NewEnum(IUnknown** enumerator) = 0;
    virtual HRESULT get_DefaultStore(IRDOStore** store) = 0;

  protected:
    ~IRDOStores() = default;
};

struct IRDOSession : IDispatch {
    static constexpr com::IID kIid = com::MakeGuid("EDF2B4D7-00D5-4137-903F-0F2547BE7926");
    using Base = IDispatch;
    // Every argument is optional; without a profile name the default profile is used.
    virtual HRESULT Logon(VARIANT profileName, VARIANT password, VARIANT showDialog,
                          VARIANT newSession, VARIANT parentWindow, VARIANT noMailbox) = 0;
    virtual HRESULT Logoff() = 0;
    virtual HRESULT get_LoggedOn(VARIANT_BOOL* loggedOn) = 0;
    virtual HRESULT GetMessageFromID(BSTR entryId, VARIANT storeId, IRDOMail** item) = 0;
    virtual HRESULT GetFolderFromID(BSTR entryId, VARIANT storeId, IRDOFolder** folder) = 0;
    // From the default store (the first of the profile).
    virtual HRESULT GetDefaultFolder(LONG kind, IRDOFolder** folder) = 0;
    // "\\Store name\Folder\Sub"; MAPI_E_NOT_FOUND when there is no such folder.
    virtual HRESULT GetFolderFromPath(BSTR path, IRDOFolder** folder) = 0;
    virtual HRESULT get_Stores(IRDOStores** stores) = 0;
    virtual HRESULT get_OutlookVersion(BSTR* version) = 0;
    virtual HRESULT get_ProfileName(BSTR* name) = 0;

  protected:
    ~IRDOSession() = default;
};

// Copies an appointment onto another (unsaved) one: every property, named properties by
// their names, recipients and attachments.
struct ISafeAppointmentItem : IDispatch {
    static constexpr com::IID kIid = com::MakeGuid("FFAFAD43-E857-4F5A-B622-DBDF79782D0B");
    using Base = IDispatch;
    virtual HRESULT get_Item(IDispatch** item) = 0;
    virtual HRESULT put_Item(IDispatch* item) = 0;
    virtual HRESULT CopyTo(IDispatch* target) = 0;

  protected:
    ~ISafeAppointmentItem() = default;
};

inline constexpr com::CLSID CLSID_RDOSession =
    com::MakeGuid("E3A00879-2580-460B-9972-D497DCB599CA");
inline constexpr com::CLSID CLSID_SafeAppointmentItem =
    com::MakeGuid("556C0586-CC65-493D-ABD2-341FB50ABB19");
inline constexpr com::GUID LIBID_Redemption = com::MakeGuid("E4D9E34F-22ED-48DB-8DFC-2AF8B0BA2C4E");

}  // namespace rdo
