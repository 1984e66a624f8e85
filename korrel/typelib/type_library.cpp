// The korrel 3.0 type library's content.
#include "korrel/type_library.h"

namespace korrel3::typelib {

namespace {

using com::DISPID;
using com::MemberKind;
using com::ParamDir;

constexpr TypeRef kString{com::VT_BSTR};
constexpr TypeRef kLong{com::VT_I4};
constexpr TypeRef kULong{com::VT_UI4};
constexpr TypeRef kBool{com::VT_BOOL};
constexpr TypeRef kVariant{com::VT_VARIANT};
// OR-ing the flag with VT_VARIANT yields an int, so it is cast back to VARTYPE. TypeName writes
// this type as "SAFEARRAY(VARIANT)".
constexpr TypeRef kVariantArray{static_cast<com::VARTYPE>(com::VT_ARRAY | com::VT_VARIANT)};
constexpr TypeRef kUnknown{com::VT_UNKNOWN};
constexpr TypeRef kDispatch{com::VT_DISPATCH};

// An interface reference is VT_DISPATCH plus a name, and an enum is VT_I4 plus a name. TypeName in
// idl.cpp uses exactly this vt to choose between a pointer and a bare name.
constexpr TypeRef Ref(const char* interfaceName) {
    return {com::VT_DISPATCH, interfaceName};
}
constexpr TypeRef EnumRef(const char* enumName) {
    return {com::VT_I4, enumName};
}

// In and InOut parameters are required and have no default. Optional marks the parameter optional
// and may add a LONG default, so only numeric defaults can be described.
Param In(const char* name, TypeRef type) {
    return {name, type, ParamDir::kIn, false, std::nullopt};
}
Param InOut(const char* name, TypeRef type) {
    return {name, type, ParamDir::kInOut, false, std::nullopt};
}
Param Optional(const char* name, TypeRef type, std::optional<LONG> fallback = std::nullopt) {
    return {name, type, ParamDir::kIn, true, fallback};
}

// The help text is "method <name>". An absent result means no [out, retval] parameter.
Member Method(const char* name, DISPID id, std::vector<Param> params = {},
              std::optional<TypeRef> result = std::nullopt) {
    return {name,   MemberKind::kMethod,          id, std::move(params),
            result, std::string("method ") + name};
}
// Get accepts parameters so that indexed properties such as a collection's Item can be described.
Member Get(const char* name, DISPID id, TypeRef result, std::vector<Param> params = {}) {
    return {name, MemberKind::kGet, id, std::move(params), result, std::string("property ") + name};
}
// A put always takes one parameter named "value". ParamDir::kInOut is used only for
// ExcludedProperties, whose array is passed by reference.
Member Put(const char* name, DISPID id, TypeRef type, ParamDir dir = ParamDir::kIn) {
    return {name,         MemberKind::kPut,
            id,           {Param{"value", type, dir, false, std::nullopt}},
            std::nullopt, std::string("property ") + name};
}

// Every interface built here gets kDual and kOleAutomation. extraFlags adds to them, as
// kClientImplemented does for the callback interfaces. The help text is "<name> Interface", which
// sink below overrides.
Interface Dual(const char* name, const com::IID& iid, std::vector<Member> members,
               unsigned extraFlags = 0) {
    return {name, iid, kDual | kOleAutomation | extraFlags, std::string(name) + " Interface",
            std::move(members)};
}

// _NewEnum, Item and Count of a collection.
std::vector<Member> CollectionMembers() {
    // Count takes DISPID 1, so members a collection adds start at 2, as Add does in IFolders and
    // IStorageFiles.
    return {Get("_NewEnum", com::DISPID_NEWENUM, kUnknown),
            Get("Item", com::DISPID_VALUE, kVariant, {In("Index", kVariant)}),
            Get("Count", 1, kLong)};
}

std::vector<Member> Concat(std::vector<Member> first, std::vector<Member> more) {
    // Both lists are taken by value and the members are moved, so no caller's vector is altered.
    for (Member& m : more)
        first.push_back(std::move(m));
    return first;
}

// The vector order is the order ToIdl writes interfaces in. Each dual interface's member order is
// also the slot order DispatchOf passes to Bound in dispatch_tables.cpp, so members must not be
// reordered on one side only.
std::vector<Interface> Interfaces() {
    std::vector<Interface> list;
    list.push_back(
        Dual("ILibrary", ILibrary::kIid,
             {Method("Logon", 1, {In("Addin", Ref("IKorrelExt"))}, Ref("ISession2")),
              Get("Session", 2, Ref("ISession2")), Method("ForceLogoff", 3), Method("Test", 4)}));
    // DeleteItem is built separately so that its help text can be replaced. It is placed after
    // DBPath (15) even though its DISPID is 13.
    Member deleteItem = Method("DeleteItem", 13, {In("ID", kString)});
    deleteItem.help = "method DeleteItem. Removes information about item from Korrel database";
    list.push_back(
        Dual("ISession2", ISession2::kIid,
             {Get("Folders", 1, Ref("IFolders")), Get("StorageFiles", 2, Ref("IStorageFiles")),
              Method("ProcessStorageFile", 3, {In("Path", kString), In("Tag", kString)}),
              Method("ResumeJobs", 4, {In("Flags", kLong)}),
              Method("LockItem", 5,
                     {In("EntryID", kString), In("StoreID", kString),
                      Optional("AutoUnlock", kBool, com::VARIANT_TRUE)}),
              Method("UnlockItem", 6, {In("ItemID", kString), In("StoreID", kString)}),
              Method("IsItemLocked", 7, {In("EntryID", kString), In("StoreID", kString)}, kBool),
              Method("DropLock", 8, {In("EntryID", kString), In("StoreID", kString)}),
              Method("GetItemFromID", 9,
                     {Optional("ID", kVariant), Optional("EntryID", kVariant),
                      Optional("StoreID", kVariant)},
                     Ref("IItem")),
              Method("ImportItem", 10,
                     {In("ID", kString), In("EntryID", kString), In("StoreID", kString)}),
              Method("CancelResend", 11, {Optional("ID", kVariant)}),
              Get("Options", 12, Ref("IOptions")), Get("DBPath", 15, kString), deleteItem,
              Get("Raw", 14, kUnknown)}));
    list.push_back(
        Dual("IKorrelBulk", IKorrelBulk::kIid, {Method("BeginBulk", 1), Method("EndBulk", 2)}));
    list.push_back(
        Dual("IFolders", IFolders::kIid,
             Concat(CollectionMembers(),
                    {Method("Add", 2,
                            {In("EntryID", kString), In("StoreID", kString),
                             Optional("ID", kVariant), Optional("ProgressBar", kVariant)},
                            Ref("IFolder")),
                     Method("Remove", 3, {In("Index", kVariant)}),
                     Method("Find", 4,
                            {Optional("ID", kVariant), Optional("EntryID", kVariant),
                             Optional("StoreID", kVariant)},
                            Ref("IFolder"))})));
    // Each readable and writable property is a Get and a Put with the same DISPID. Only the kind
    // tells propget and propput apart.
    list.push_back(Dual(
        "IFolder", IFolder::kIid,
        {Get("EntryID", 1, kString),
         Put("EntryID", 1, kString),
         Get("Raw", 2, kUnknown),
         Get("CustomInfo", 3, kString),
         Put("CustomInfo", 3, kString),
         Method("Resend", 4,
                {In("Recipients", kString), Optional("JobID", kVariant),
                 Optional("resendAll", kVariant), Optional("ProgressBar", kVariant)}),
         Get("StoreID", 5, kString),
         Put("StoreID", 5, kString),
         Method("Send", 6, {Optional("Recipients", kVariant)}),
         Get("ID", 7, kString),
         Put("ID", 7, kString),
         Method("Validate", 8),
         Method("CreateItem", 9, {In("Stream", kVariant), Optional("ID", kVariant)}, Ref("IItem")),
         Get("IgnoreEvents", 10, kBool),
         Put("IgnoreEvents", 10, kBool),
         Get("Options", 11, Ref("IOptions")),
         Method("OpenStore", 12, {In("Flags", kULong)}, kUnknown),
         Method("ResendEx", 13,
                {In("Recipients", kString), In("Restriction", Ref("IKorrelRestrict")),
                 Optional("resendAll", kVariant), Optional("JobID", kVariant),
                 Optional("ProgressBar", kVariant)}),
         Get("Restriction", 14, Ref("IKorrelRestrict")),
         Put("Restriction", 14, Ref("IKorrelRestrict"))}));
    list.push_back(Dual("IItem", IItem::kIid,
                        {Get("ID", 1, kString),
                         Put("ID", 1, kString),
                         Get("ExcludedProperties", 2, kVariantArray),
                         Put("ExcludedProperties", 2, kVariantArray, ParamDir::kInOut),
                         Get("Folder", 3, Ref("IFolder")),
                         Get("EntryID", 4, kString),
                         Put("EntryID", 4, kString),
                         Get("Raw", 5, kUnknown),
                         Put("Raw", 5, kUnknown),
                         Method("Send", 6, {In("Recipients", kString)}),
                         Get("CustomInfo", 7, kString),
                         Put("CustomInfo", 7, kString),
                         Get("StoreID", 8, kString),
                         Method("GetProperty", 9, {In("PropTag", kVariant)}, kVariant),
                         Method("Submit", 10),
                         Get("Action", 11, EnumRef("kr_Action")),
                         Put("Action", 11, EnumRef("kr_Action")),
                         Method("DeleteProperty", 12, {In("PropertyTag", kVariant)}),
                         Method("SaveToFile", 13, {In("FileName", kString)}),
                         Get("Stream", 14, kVariant),
                         Put("Stream", 14, kVariant),
                         Method("Display", 15, {In("Modal", kBool), In("Parent", kLong)}),
                         Get("UnRead", 16, kBool),
                         Put("UnRead", 16, kBool)}));
    list.push_back(Dual("IStorageFiles", IStorageFiles::kIid,
                        Concat(CollectionMembers(),
                               {Method("Add", 2, {In("Recipients", kString)}, Ref("IStorageFile")),
                                Method("Remove", 3, {In("Index", kVariant)})})));
    list.push_back(
        Dual("IStorageFile", IStorageFile::kIid,
             {Get("Recipients", 1, kString), Put("Recipients", 1, kString), Get("Path", 2, kString),
              Put("Path", 2, kString), Get("isLocked", 3, kBool), Put("isLocked", 3, kBool),
              Method("OpenFolder", 4, {In("ID", kString)}, kVariant),
              Method("OpenItem", 5, {In("ID", kString)}, kVariant), Method("Delete", 6),
              Method("Unlock", 7), Method("Lock", 8)}));
    list.push_back(Dual("IOptions", IOptions::kIid, CollectionMembers()));
    list.push_back(
        Dual("IOption", IOption::kIid,
             {Get("Name", 1, kString), Get("Value", 2, kVariant), Put("Value", 2, kVariant)}));
    // RawTable is the only member and uses DISPID 90.
    list.push_back(Dual("IItemsCol", IItemsCol::kIid, {Get("RawTable", 90, kUnknown)}));
    list.push_back(
        Dual("IMsgStores", IMsgStores::kIid, {Method("Add", 1, {In("pMsgStore", kUnknown)})}));
    // Dual's help text is replaced after construction, so this interface is described as
    // "IAdviseSink Interface".
    Interface sink = Dual("IMyAdviseSink", IMyAdviseSink::kIid, {});
    sink.help = "IAdviseSink Interface";
    list.push_back(sink);
    list.push_back(Dual("IMDBImport", IMDBImport::kIid, {}));
    // The event interfaces are built directly with kDispatchOnly as their only flag, so ToIdl
    // writes them as dispinterfaces without dual or oleautomation. Coclasses name them as source
    // interfaces.
    list.push_back({"_IFolderEvents",
                    DIID__IFolderEvents,
                    kDispatchOnly,
                    "_IFolderEvents Interface",
                    {Method("ResendComplete", 1)}});
    list.push_back({"_ISession2Events",
                    DIID__ISession2Events,
                    kDispatchOnly,
                    "_ISession2Events Interface",
                    {}});
    list.push_back({"_IMsgStoresEvents",
                    DIID__IMsgStoresEvents,
                    kDispatchOnly,
                    "_IMsgStoresEvents Interface",
                    {}});
    list.push_back(
        Dual("IKorrelExt", IKorrelExt::kIid,
             {Method("onItemResend", 1,
                     {In("Item", Ref("IItem")), In("JobID", kString), InOut("ignoreEvent", kBool)}),
              Method("onFolderReceived", 2, {In("Folder", Ref("IFolder")), In("Tag", kString)}),
              Method("onItemAdded", 3, {In("Item", Ref("IItem")), InOut("ignoreEvent", kBool)}),
              Method("onItemChanged", 4, {In("Item", Ref("IItem")), InOut("ignoreEvent", kBool)}),
              Method("onItemDeleted", 5, {In("Item", Ref("IItem")), InOut("ignoreEvent", kBool)}),
              Method("onItemReceived", 7,
                     {In("Item", Ref("IItem")), In("Tag", kString), InOut("ignoreEvent", kBool)}),
              Method("onPostprocess", 8, {In("ItemID", kString), In("StoreID", kString)}),
              Get("DatabasePath", 9, kString), Get("ProductCode", 10, kString)},
             kClientImplemented));
    list.push_back(Dual("IKorrelRestrict", IKorrelRestrict::kIid,
                        {Method("RestrictTable", 1, {In("Table", kDispatch)})},
                        kClientImplemented));
    list.push_back(Dual("IKorrelProgress", IKorrelProgress::kIid,
                        {Method("SetLimits", 1, {In("Min", kLong), In("Max", kLong)}),
                         Method("Progress", 2, {In("Count", kLong), In("Total", kLong)})},
                        kClientImplemented));
    return list;
}

// The fields the IDL uses are the name, CLSID, default interface, source interface (nullptr for
// none) and the creatable flag. Exactly six classes are creatable: Library, AdviseSink, Options,
// Option, MDBImport and ItemsCol.
std::vector<CoClass> Classes() {
    return {
        {"Library", CLSID_Library, "Apartment", 103, "ILibrary", nullptr, true},
        {"Session2", CLSID_Session2, "Apartment", 106, "ISession2", "_ISession2Events", false},
        {"Folders", CLSID_Folders, "Apartment", 105, "IFolders", nullptr, false},
        {"Folder", CLSID_Folder, "Free", 102, "IFolder", "_IFolderEvents", false},
        {"Item", CLSID_Item, "Apartment", 107, "IItem", nullptr, false},
        {"StorageFiles", CLSID_StorageFiles, "Apartment", 108, "IStorageFiles", nullptr, false},
        {"StorageFile", CLSID_StorageFile, "Apartment", 109, "IStorageFile", nullptr, false},
        {"MsgStores", CLSID_MsgStores, "Free", 110, "IMsgStores", "_IMsgStoresEvents", false},
        {"AdviseSink", CLSID_AdviseSink, "Apartment", 111, "IMyAdviseSink", nullptr, true},
        {"Options", CLSID_Options, "Apartment", 112, "IOptions", nullptr, true},
        {"Option", CLSID_Option, "Apartment", 113, "IOption", nullptr, true},
        {"MDBImport", CLSID_MDBImport, "Apartment", 114, "IMDBImport", nullptr, true},
        {"ItemsCol", CLSID_ItemsCol, "Apartment", 115, "IItemsCol", nullptr, true},
    };
}

}  // namespace

// This is a linear search by exact name; the first match wins. An absent name throws
// std::logic_error, which reaches the first DispatchOf call that asks for it.
const Interface& Library::InterfaceNamed(std::string_view wanted) const {
    for (const Interface& i : interfaces)
        if (wanted == i.name) return i;
    throw std::logic_error("no interface " + std::string(wanted) + " in the type library");
}

// Returns nullptr for an unknown CLSID. The pointer points into the library, so for TypeLibrary()
// it stays valid for the life of the program.
const CoClass* Library::ClassOf(const com::CLSID& clsid) const {
    for (const CoClass& c : classes)
        if (c.clsid == clsid) return &c;
    return nullptr;
}

const Library& TypeLibrary() {
    // Built once, on the first call, so Interfaces() and Classes() each run once. Major 1 and
    // minor 0 become "version(1.0)" in ToIdl. The two enumerations, kr_Action and kr_Resume, take
    // their values from the constants of the same names.
    static const Library library{"korrel3",
                                 "korrel 3.0 Type Library",
                                 LIBID_korrel3,
                                 1,
                                 0,
                                 {{"kr_Action",
                                   {{"kr_ac_NoAction", kr_ac_NoAction},
                                    {"kr_ac_Added", kr_ac_Added},
                                    {"kr_ac_Modified", kr_ac_Modified},
                                    {"kr_ac_Deleted", kr_ac_Deleted}}},
                                  {"kr_Resume",
                                   {{"kr_rs_Both", kr_rs_Both},
                                    {"kr_rs_Resend", kr_rs_Resend},
                                    {"kr_rs_Receive", kr_rs_Receive}}}},
                                 Interfaces(),
                                 Classes()};
    return library;
}

}  // namespace korrel3::typelib
