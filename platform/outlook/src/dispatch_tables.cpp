// The members of each RDO interface by name, for IDispatch callers (scripts, comcall).
#include "rdo_objects.h"

namespace rdo {

namespace {

using com::MemberKind;
using com::ParamDir;
using com::ParamInfo;
// Short names for the member kinds, so each row below stays on one line: a call, a property read
// and a property write.
constexpr auto kMethod = MemberKind::kMethod;
constexpr auto kGet = MemberKind::kGet;
constexpr auto kPut = MemberKind::kPut;

// An in-parameter with its third field set, used for every argument a caller may leave out;
// Items.Add shows how an omitted one arrives, as a VARIANT of type VT_ERROR or VT_EMPTY.
ParamInfo Optional(const char* name) {
    return {name, ParamDir::kIn, true};
}
// A required in-parameter that also carries VT_DATE; used for Start and End, whose setters take a
// DATE rather than a VARIANT.
ParamInfo Date(const char* name) {
    return {name, ParamDir::kIn, false, com::VT_DATE};
}

}  // namespace

// Each table is a function-local static, built on the first call and returned by reference after
// that. The DISPIDs given here are what callers that bind by number use, so they must stay fixed
// once published. Parameter names are listed in the order of the C++ method's arguments.
const com::DispatchTable<IRDOSession>& SessionTable() {
    using I = IRDOSession;
    // Logon's six arguments are all optional, matching the interface, so a bare Logon() uses the
    // default profile.
    static const auto table =
        com::DispatchTable<I>()
            .Add("Logon", 1, kMethod, &I::Logon,
                 {Optional("ProfileName"), Optional("Password"), Optional("ShowDialog"),
                  Optional("NewSession"), Optional("ParentWindowHandle"), Optional("NoMailbox")})
            .Add("Logoff", 2, kMethod, &I::Logoff)
            .Add("LoggedOn", 3, kGet, &I::get_LoggedOn)
            .Add("GetMessageFromID", 4, kMethod, &I::GetMessageFromID,
                 {{"EntryID"}, Optional("StoreID")})
            .Add("GetFolderFromID", 5, kMethod, &I::GetFolderFromID,
                 {{"EntryID"}, Optional("StoreID")})
            .Add("GetDefaultFolder", 6, kMethod, &I::GetDefaultFolder, {{"FolderType"}})
            .Add("GetFolderFromPath", 7, kMethod, &I::GetFolderFromPath, {{"FolderPath"}})
            .Add("Stores", 8, kGet, &I::get_Stores)
            .Add("OutlookVersion", 9, kGet, &I::get_OutlookVersion)
            .Add("ProfileName", 10, kGet, &I::get_ProfileName);
    return table;
}

// Item takes DISPID_VALUE, which makes it the collection's default member (stores(1) and
// stores("name") reach it), and _NewEnum takes DISPID_NEWENUM, the id that For Each loops ask for.
const com::DispatchTable<IRDOStores>& StoresTable() {
    using I = IRDOStores;
    static const auto table = com::DispatchTable<I>()
                                  .Add("Count", 1, kGet, &I::get_Count)
                                  .Add("Item", com::DISPID_VALUE, kMethod, &I::Item, {{"Index"}})
                                  .Add("_NewEnum", com::DISPID_NEWENUM, kGet, &I::get__NewEnum)
                                  .Add("DefaultStore", 2, kGet, &I::get_DefaultStore);
    return table;
}

// GetDefaultFolder takes an rdoDefaultFolders number, the same as the session's method of that
// name.
const com::DispatchTable<IRDOStore>& StoreTable() {
    using I = IRDOStore;
    static const auto table =
        com::DispatchTable<I>()
            .Add("Name", 1, kGet, &I::get_Name)
            .Add("StoreKind", 2, kGet, &I::get_StoreKind)
            .Add("EntryID", 3, kGet, &I::get_EntryID)
            .Add("RootFolder", 4, kGet, &I::get_RootFolder)
            .Add("GetDefaultFolder", 5, kMethod, &I::GetDefaultFolder, {{"FolderType"}});
    return table;
}

// The same layout as the stores table, with Add under DISPID 2 to create a subfolder by name.
const com::DispatchTable<IRDOFolders>& FoldersTable() {
    using I = IRDOFolders;
    static const auto table = com::DispatchTable<I>()
                                  .Add("Count", 1, kGet, &I::get_Count)
                                  .Add("Item", com::DISPID_VALUE, kMethod, &I::Item, {{"Index"}})
                                  .Add("Add", 2, kMethod, &I::Add, {{"Name"}})
                                  .Add("_NewEnum", com::DISPID_NEWENUM, kGet, &I::get__NewEnum);
    return table;
}

// A read-write property such as Name has two rows under one DISPID, a kGet and a kPut, which
// differ only in their kind and in the parameter the put takes.
const com::DispatchTable<IRDOFolder>& FolderTable() {
    using I = IRDOFolder;
    static const auto table = com::DispatchTable<I>()
                                  .Add("EntryID", 1, kGet, &I::get_EntryID)
                                  .Add("StoreID", 2, kGet, &I::get_StoreID)
                                  .Add("Name", 3, kGet, &I::get_Name)
                                  .Add("Name", 3, kPut, &I::put_Name, {{"Name"}})
                                  .Add("Parent", 4, kGet, &I::get_Parent)
                                  .Add("Store", 5, kGet, &I::get_Store)
                                  .Add("DefaultItemType", 6, kGet, &I::get_DefaultItemType)
                                  .Add("FolderPath", 7, kGet, &I::get_FolderPath)
                                  .Add("Folders", 8, kGet, &I::get_Folders)
                                  .Add("Items", 9, kGet, &I::get_Items)
                                  .Add("MoveTo", 10, kMethod, &I::MoveTo, {{"DestinationFolder"}})
                                  .Add("Delete", 11, kMethod, &I::Delete)
                                  .Add("CopyTo", 12, kMethod, &I::CopyTo, {{"DestinationFolder"}});
    return table;
}

// Add's Type is optional; when it is omitted, RDOItems::Add falls back to the folder's own item
// type.
const com::DispatchTable<IRDOItems>& ItemsTable() {
    using I = IRDOItems;
    static const auto table = com::DispatchTable<I>()
                                  .Add("Count", 1, kGet, &I::get_Count)
                                  .Add("Item", com::DISPID_VALUE, kMethod, &I::Item, {{"Index"}})
                                  .Add("Add", 2, kMethod, &I::Add, {Optional("Type")});
    return table;
}

// The ids run from 1 to 24 in the order of IRDOMail's slots. Each read-write property gets a get
// row and a put row under the same id. Fields takes the PropTag on both sides, and its put adds
// the Value after it.
const com::DispatchTable<IRDOMail>& MailTable() {
    using I = IRDOMail;
    static const auto table =
        com::DispatchTable<I>()
            .Add("EntryID", 1, kGet, &I::get_EntryID)
            .Add("StoreID", 2, kGet, &I::get_StoreID)
            .Add("Subject", 3, kGet, &I::get_Subject)
            .Add("Subject", 3, kPut, &I::put_Subject, {{"Subject"}})
            .Add("Body", 4, kGet, &I::get_Body)
            .Add("Body", 4, kPut, &I::put_Body, {{"Body"}})
            .Add("MessageClass", 5, kGet, &I::get_MessageClass)
            .Add("MessageClass", 5, kPut, &I::put_MessageClass, {{"MessageClass"}})
            .Add("Categories", 6, kGet, &I::get_Categories)
            .Add("Categories", 6, kPut, &I::put_Categories, {{"Categories"}})
            .Add("LastModificationTime", 7, kGet, &I::get_LastModificationTime)
            .Add("ReminderSet", 8, kGet, &I::get_ReminderSet)
            .Add("ReminderSet", 8, kPut, &I::put_ReminderSet, {{"ReminderSet"}})
            .Add("UnRead", 9, kGet, &I::get_UnRead)
            .Add("UnRead", 9, kPut, &I::put_UnRead, {{"UnRead"}})
            .Add("Importance", 10, kGet, &I::get_Importance)
            .Add("Importance", 10, kPut, &I::put_Importance, {{"Importance"}})
            .Add("MeetingStatus", 11, kGet, &I::get_MeetingStatus)
            .Add("MeetingStatus", 11, kPut, &I::put_MeetingStatus, {{"MeetingStatus"}})
            .Add("Start", 12, kGet, &I::get_Start)
            .Add("Start", 12, kPut, &I::put_Start, {Date("Start")})
            .Add("End", 13, kGet, &I::get_End)
            .Add("End", 13, kPut, &I::put_End, {Date("End")})
            .Add("AllDayEvent", 14, kGet, &I::get_AllDayEvent)
            .Add("AllDayEvent", 14, kPut, &I::put_AllDayEvent, {{"AllDayEvent"}})
            .Add("Location", 15, kGet, &I::get_Location)
            .Add("Location", 15, kPut, &I::put_Location, {{"Location"}})
            .Add("BusyStatus", 16, kGet, &I::get_BusyStatus)
            .Add("BusyStatus", 16, kPut, &I::put_BusyStatus, {{"BusyStatus"}})
            .Add("Recipients", 17, kGet, &I::get_Recipients)
            .Add("Parent", 18, kGet, &I::get_Parent)
            .Add("GetIDsFromNames", 19, kMethod, &I::GetIDsFromNames, {{"GUID"}, {"ID"}})
            .Add("Fields", 20, kGet, &I::get_Fields, {{"PropTag"}})
            .Add("Fields", 20, kPut, &I::put_Fields, {{"PropTag"}, {"Value"}})
            .Add("Save", 21, kMethod, &I::Save)
            .Add("Delete", 22, kMethod, &I::Delete, {Optional("DeleteFlags")})
            .Add("Send", 23, kMethod, &I::Send)
            .Add("MAPIOBJECT", 24, kGet, &I::get_MAPIOBJECT);
    return table;
}

// Recipients follows the collection pattern: Count, then Item as the default member, then Add and
// _NewEnum.
const com::DispatchTable<IRDORecipients>& RecipientsTable() {
    using I = IRDORecipients;
    static const auto table = com::DispatchTable<I>()
                                  .Add("Count", 1, kGet, &I::get_Count)
                                  .Add("Item", com::DISPID_VALUE, kMethod, &I::Item, {{"Index"}})
                                  .Add("Add", 2, kMethod, &I::Add, {{"Name"}})
                                  .Add("_NewEnum", com::DISPID_NEWENUM, kGet, &I::get__NewEnum);
    return table;
}

// All three recipient members are read-only; Type is 1, 2 or 3 for to, cc and bcc.
const com::DispatchTable<IRDORecipient>& RecipientTable() {
    using I = IRDORecipient;
    static const auto table = com::DispatchTable<I>()
                                  .Add("Name", 1, kGet, &I::get_Name)
                                  .Add("Address", 2, kGet, &I::get_Address)
                                  .Add("Type", 3, kGet, &I::get_Type);
    return table;
}

// Item here is an ordinary read-write property under id 1, not the DISPID_VALUE default member it
// is in the collections, so obj(…) does not reach it.
const com::DispatchTable<ISafeAppointmentItem>& SafeAppointmentTable() {
    using I = ISafeAppointmentItem;
    static const auto table = com::DispatchTable<I>()
                                  .Add("Item", 1, kGet, &I::get_Item)
                                  .Add("Item", 1, kPut, &I::put_Item, {{"Item"}})
                                  .Add("CopyTo", 2, kMethod, &I::CopyTo, {{"Target"}});
    return table;
}

}  // namespace rdo
