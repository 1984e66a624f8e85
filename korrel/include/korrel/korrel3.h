// The korrel 3.0 type library as C++ sees it: enumerations, class and interface identifiers,
// and every interface with its members in slot order (after IUnknown and IDispatch). Clients
// include this header and create the library's classes through the registry; the library
// implements these interfaces, clients implement IKorrelExt, IKorrelRestrict and
// IKorrelProgress. Names, dispatch identifiers and parameters are in type_library.h.
#pragma once

#include "com/automation.h"

namespace korrel3 {

using com::BSTR;
using com::HRESULT;
using com::IDispatch;
using com::IUnknown;
using com::LONG;
using com::MakeGuid;
using com::SAFEARRAY;
using com::ULONG;
using com::VARIANT;
using com::VARIANT_BOOL;

// These GUIDs are parsed by MakeGuid in constant expressions. Compiled clients and the
// registration rely on each identifier, so changing one makes it a different type library, class
// or interface to them.
inline constexpr com::GUID LIBID_korrel3 = MakeGuid("8044D363-2CD8-43A6-9C54-EEFEAB467FD3");

// The values travel as plain LONGs through IItem's Action property, so renumbering one changes
// what existing clients mean by the numbers they pass or keep.
enum kr_Action : LONG {
    kr_ac_NoAction = 0,
    kr_ac_Added = 10,
    kr_ac_Modified = 20,
    kr_ac_Deleted = 30,
};

// Named values only: nothing in this header ties them to a parameter, and ISession2::ResumeJobs
// takes a plain LONG.
enum kr_Resume : LONG {
    kr_rs_Both = 0,
    kr_rs_Resend = 1,
    kr_rs_Receive = 2,
};

// Class identifiers for creating the library's objects through the registry. CLSID_Folder is also
// what Folder::GetClassID hands out.
inline constexpr com::CLSID CLSID_Library = MakeGuid("B95EEE80-C751-4B04-9B50-D554C60F1372");
inline constexpr com::CLSID CLSID_Session2 = MakeGuid("E4842466-2F16-4BAE-938A-6A7C7505DA1C");
inline constexpr com::CLSID CLSID_Folders = MakeGuid("CEF09FB9-A088-45AD-9331-8747CD831006");
inline constexpr com::CLSID CLSID_Folder = MakeGuid("BF74D3FF-861E-463E-9F0D-7962B35D166B");
inline constexpr com::CLSID CLSID_Item = MakeGuid("8C188D8C-DBEF-4C7F-B8D4-5EEB32BFB85B");
inline constexpr com::CLSID CLSID_StorageFiles = MakeGuid("232CF63E-66B6-4BEF-8165-8CCB7FD1E080");
inline constexpr com::CLSID CLSID_StorageFile = MakeGuid("B1BE7F65-A0DC-40A0-A59E-60401CC21F08");
inline constexpr com::CLSID CLSID_MsgStores = MakeGuid("BC7F725E-67E6-4D82-80F4-D5BB361FCB5C");
inline constexpr com::CLSID CLSID_AdviseSink = MakeGuid("242AEB34-118D-409F-A443-44C6D6A3B6CC");
inline constexpr com::CLSID CLSID_Options = MakeGuid("AE5F101F-F720-4DB6-BCBF-C2734F59982C");
inline constexpr com::CLSID CLSID_Option = MakeGuid("86FBC62D-52F9-40B6-8345-898CB93FD637");
inline constexpr com::CLSID CLSID_MDBImport = MakeGuid("C2AF14F2-ECFE-49AF-B54A-660F8614C788");
inline constexpr com::CLSID CLSID_ItemsCol = MakeGuid("3B8E5542-B96E-479B-86C8-561D29765B81");

// Forward declarations let the interfaces below name each other in parameters before their
// definitions.
struct IFolder;
struct IFolders;
struct IItem;
struct IKorrelExt;
struct IKorrelRestrict;
struct IOptions;
struct ISession2;
struct IStorageFile;
struct IStorageFiles;

// Every interface here follows one pattern. kIid is the identifier passed to QueryInterface (as
// Folder does with IFolder::kIid), Base names the interface it extends, and the pure virtual
// members after IDispatch's are the vtable slots in order. Adding, removing or reordering a member
// moves the later slots for every compiled client. BindDispatch throws std::logic_error when the
// type library's member count or results stop matching.
struct ILibrary : IDispatch {
    static constexpr com::IID kIid = MakeGuid("9F803347-6C7B-49A8-9498-77DEBFB65EFA");
    using Base = IDispatch;
    virtual HRESULT Logon(IKorrelExt* addin, ISession2** result) = 0;
    virtual HRESULT get_Session(ISession2** result) = 0;
    virtual HRESULT ForceLogoff() = 0;
    virtual HRESULT Test() = 0;

  protected:
    // Protected and non-virtual: a client cannot delete an object through an interface pointer and
    // must go through Release, as with each interface below.
    ~ILibrary() = default;
};

struct ISession2 : IDispatch {
    static constexpr com::IID kIid = MakeGuid("A35E8F58-997A-4893-9959-93BC589B9C05");
    using Base = IDispatch;
    virtual HRESULT get_Folders(IFolders** result) = 0;
    virtual HRESULT get_StorageFiles(IStorageFiles** result) = 0;
    virtual HRESULT ProcessStorageFile(BSTR path, BSTR tag) = 0;
    virtual HRESULT ResumeJobs(LONG flags) = 0;
    virtual HRESULT LockItem(BSTR entryId, BSTR storeId, VARIANT_BOOL autoUnlock) = 0;
    virtual HRESULT UnlockItem(BSTR itemId, BSTR storeId) = 0;
    virtual HRESULT IsItemLocked(BSTR entryId, BSTR storeId, VARIANT_BOOL* result) = 0;
    virtual HRESULT DropLock(BSTR entryId, BSTR storeId) = 0;
    virtual HRESULT GetItemFromID(VARIANT id, VARIANT entryId, VARIANT storeId, IItem** result) = 0;
    virtual HRESULT ImportItem(BSTR id, BSTR entryId, BSTR storeId) = 0;
    virtual HRESULT CancelResend(VARIANT id) = 0;
    virtual HRESULT get_Options(IOptions** result) = 0;
    virtual HRESULT get_DBPath(BSTR* result) = 0;
    virtual HRESULT DeleteItem(BSTR id) = 0;
    virtual HRESULT get_Raw(IUnknown** result) = 0;

  protected:
    ~ISession2() = default;
};

// The session's bulk scope for item records, obtained from the session by QueryInterface.
// Records that ImportItem and DeleteItem write while a bulk is open (the session's, whichever
// thread of the client calls) are committed one by one as always, so every reader of the
// database (other sessions, other processes) sees each at once, but without a sync of its
// own: they are durable when EndBulk returns S_OK, and a power loss before that may lose
// records of the bulk (never those written before it, nor the database's consistency).
// Outside a bulk every record is durable when its call returns, as ever.
// BeginBulk calls nest: the bulk ends with the EndBulk that balances the first BeginBulk.
// EndBulk without an open bulk fails with KR_E_NOBULK and changes nothing; a failed sync
// closes the bulk all the same. A session released with a bulk open ends it (and syncs).
inline constexpr HRESULT KR_E_NOBULK = static_cast<HRESULT>(0x8004D00E);  // XACT_E_NOTRANSACTION
struct IKorrelBulk : IDispatch {
    static constexpr com::IID kIid = MakeGuid("B13A2A21-B288-4EB3-A82A-920D2F4D030F");
    using Base = IDispatch;
    virtual HRESULT BeginBulk() = 0;
    virtual HRESULT EndBulk() = 0;

  protected:
    ~IKorrelBulk() = default;
};

// Implemented by Folders in folder.cpp. Item and Remove take the Index of collection_index.h: a
// string is an EntryID in hex, any other value a 1-based position. Count is the number of
// registered folders.
struct IFolders : IDispatch {
    static constexpr com::IID kIid = MakeGuid("05DD14CA-FEC9-4E06-9302-E753C4D1E871");
    using Base = IDispatch;
    virtual HRESULT get__NewEnum(IUnknown** result) = 0;
    // A string Index is matched through MAPI's CompareEntryIDs, so another spelling of the same
    // EntryID finds the folder; a position beyond the last is E_FAIL.
    virtual HRESULT get_Item(VARIANT index, VARIANT* result) = 0;
    virtual HRESULT get_Count(LONG* result) = 0;
    // The library's Add ignores progressBar. An id that is not a string becomes a new GUID text,
    // and an EntryID already registered fails.
    virtual HRESULT Add(BSTR entryId, BSTR storeId, VARIANT id, VARIANT progressBar,
                        IFolder** result) = 0;
    // Unlike get_Item, a string must equal the registered EntryID text exactly, and a position
    // beyond the last is E_INVALIDARG.
    virtual HRESULT Remove(VARIANT index) = 0;
    // The library's Find does not consult storeId. id and entryId count only when given as
    // strings, and no match is DISP_E_MEMBERNOTFOUND.
    virtual HRESULT Find(VARIANT id, VARIANT entryId, VARIANT storeId, IFolder** result) = 0;

  protected:
    ~IFolders() = default;
};

// put_EntryID reopens the folder and replaces its listener, while put_StoreID only stores the
// text, so a changed store takes effect at the next opening.
struct IFolder : IDispatch {
    static constexpr com::IID kIid = MakeGuid("E0913204-6BEE-44F0-81F7-87FDE32F9767");
    using Base = IDispatch;
    virtual HRESULT get_EntryID(BSTR* result) = 0;
    virtual HRESULT put_EntryID(BSTR value) = 0;
    virtual HRESULT get_Raw(IUnknown** result) = 0;
    virtual HRESULT get_CustomInfo(BSTR* result) = 0;
    virtual HRESULT put_CustomInfo(BSTR value) = 0;
    // Note the argument order: Resend takes jobId before resendAll, ResendEx after restriction and
    // resendAll. Resend records the job in the database before queueing it; ResendEx does not.
    virtual HRESULT Resend(BSTR recipients, VARIANT jobId, VARIANT resendAll,
                           VARIANT progressBar) = 0;
    virtual HRESULT get_StoreID(BSTR* result) = 0;
    virtual HRESULT put_StoreID(BSTR value) = 0;
    // A VARIANT, so the recipients may be left out; the library then uses the folder's EntryID.
    virtual HRESULT Send(VARIANT recipients) = 0;
    virtual HRESULT get_ID(BSTR* result) = 0;
    // The ID must be at most 49 characters, not "." or "..", free of control characters and
    // slashes, and unique among the session's folders.
    virtual HRESULT put_ID(BSTR value) = 0;
    virtual HRESULT Validate() = 0;
    virtual HRESULT CreateItem(VARIANT stream, VARIANT id, IItem** result) = 0;
    virtual HRESULT get_IgnoreEvents(VARIANT_BOOL* result) = 0;
    virtual HRESULT put_IgnoreEvents(VARIANT_BOOL value) = 0;
    // Created on first use with one option, UpdateReadStatus, set to true; later calls return the
    // same object.
    virtual HRESULT get_Options(IOptions** result) = 0;
    // flags go to MAPI's OpenMsgStore unchanged; the folder itself opens its store with
    // MDB_NO_MAIL.
    virtual HRESULT OpenStore(ULONG flags, IUnknown** result) = 0;
    // A null restriction fails with E_INVALIDARG.
    virtual HRESULT ResendEx(BSTR recipients, IKorrelRestrict* restriction, VARIANT resendAll,
                             VARIANT jobId, VARIANT progressBar) = 0;
    virtual HRESULT get_Restriction(IKorrelRestrict** result) = 0;
    // Null clears the restriction; any other object must answer QueryInterface for
    // IKorrelRestrict.
    virtual HRESULT put_Restriction(IKorrelRestrict* value) = 0;

  protected:
    ~IFolder() = default;
};

struct IItem : IDispatch {
    static constexpr com::IID kIid = MakeGuid("218C6102-441C-4262-937D-6658D2EDBF85");
    using Base = IDispatch;
    virtual HRESULT get_ID(BSTR* result) = 0;
    virtual HRESULT put_ID(BSTR value) = 0;
    virtual HRESULT get_ExcludedProperties(SAFEARRAY** result) = 0;
    virtual HRESULT put_ExcludedProperties(SAFEARRAY** value) = 0;
    virtual HRESULT get_Folder(IFolder** result) = 0;
    virtual HRESULT get_EntryID(BSTR* result) = 0;
    virtual HRESULT put_EntryID(BSTR value) = 0;
    virtual HRESULT get_Raw(IUnknown** result) = 0;
    virtual HRESULT put_Raw(IUnknown* value) = 0;
    virtual HRESULT Send(BSTR recipients) = 0;
    virtual HRESULT get_CustomInfo(BSTR* result) = 0;
    virtual HRESULT put_CustomInfo(BSTR value) = 0;
    virtual HRESULT get_StoreID(BSTR* result) = 0;
    virtual HRESULT GetProperty(VARIANT propTag, VARIANT* result) = 0;
    virtual HRESULT Submit() = 0;
    virtual HRESULT get_Action(kr_Action* result) = 0;
    virtual HRESULT put_Action(kr_Action value) = 0;
    virtual HRESULT DeleteProperty(VARIANT propertyTag) = 0;
    virtual HRESULT SaveToFile(BSTR fileName) = 0;
    virtual HRESULT get_Stream(VARIANT* result) = 0;
    virtual HRESULT put_Stream(VARIANT value) = 0;
    virtual HRESULT Display(VARIANT_BOOL modal, LONG parent) = 0;
    virtual HRESULT get_UnRead(VARIANT_BOOL* result) = 0;
    virtual HRESULT put_UnRead(VARIANT_BOOL value) = 0;

  protected:
    ~IItem() = default;
};

struct IStorageFiles : IDispatch {
    static constexpr com::IID kIid = MakeGuid("318560D5-8A5D-46A9-9011-22A877415C82");
    using Base = IDispatch;
    virtual HRESULT get__NewEnum(IUnknown** result) = 0;
    virtual HRESULT get_Item(VARIANT index, VARIANT* result) = 0;
    virtual HRESULT get_Count(LONG* result) = 0;
    virtual HRESULT Add(BSTR recipients, IStorageFile** result) = 0;
    virtual HRESULT Remove(VARIANT index) = 0;

  protected:
    ~IStorageFiles() = default;
};

struct IStorageFile : IDispatch {
    static constexpr com::IID kIid = MakeGuid("FAC76F25-B179-452A-8D50-09439AFEA2DF");
    using Base = IDispatch;
    virtual HRESULT get_Recipients(BSTR* result) = 0;
    virtual HRESULT put_Recipients(BSTR value) = 0;
    virtual HRESULT get_Path(BSTR* result) = 0;
    virtual HRESULT put_Path(BSTR value) = 0;
    virtual HRESULT get_isLocked(VARIANT_BOOL* result) = 0;
    virtual HRESULT put_isLocked(VARIANT_BOOL value) = 0;
    // Folder::Send expects the VARIANT to hold an object answering IStorage, and calls Unlock to
    // commit what it wrote.
    virtual HRESULT OpenFolder(BSTR id, VARIANT* result) = 0;
    virtual HRESULT OpenItem(BSTR id, VARIANT* result) = 0;
    virtual HRESULT Delete() = 0;
    virtual HRESULT Unlock() = 0;
    virtual HRESULT Lock() = 0;

  protected:
    ~IStorageFile() = default;
};

struct IOptions : IDispatch {
    static constexpr com::IID kIid = MakeGuid("72F55042-1212-4E9A-B390-FCCDB2FAE8BF");
    using Base = IDispatch;
    virtual HRESULT get__NewEnum(IUnknown** result) = 0;
    virtual HRESULT get_Item(VARIANT index, VARIANT* result) = 0;
    virtual HRESULT get_Count(LONG* result) = 0;

  protected:
    ~IOptions() = default;
};

struct IOption : IDispatch {
    static constexpr com::IID kIid = MakeGuid("FBCAEF0A-A0E1-46DF-8FD3-D1D147857924");
    using Base = IDispatch;
    virtual HRESULT get_Name(BSTR* result) = 0;
    virtual HRESULT get_Value(VARIANT* result) = 0;
    virtual HRESULT put_Value(VARIANT value) = 0;

  protected:
    ~IOption() = default;
};

struct IItemsCol : IDispatch {
    static constexpr com::IID kIid = MakeGuid("59F37BDF-6106-44DE-A724-02A8CE49D50B");
    using Base = IDispatch;
    virtual HRESULT get_RawTable(IUnknown** result) = 0;

  protected:
    ~IItemsCol() = default;
};

struct IMsgStores : IDispatch {
    static constexpr com::IID kIid = MakeGuid("B5945868-0D13-4FFA-95DF-D38A6889FF22");
    using Base = IDispatch;
    virtual HRESULT Add(IUnknown* msgStore) = 0;

  protected:
    ~IMsgStores() = default;
};

// No members beyond IDispatch: the interface is only an identity reached through its kIid.
struct IMyAdviseSink : IDispatch {
    static constexpr com::IID kIid = MakeGuid("E37D78F2-C26E-4EC9-A455-D51409B57B41");
    using Base = IDispatch;

  protected:
    ~IMyAdviseSink() = default;
};

// Likewise memberless.
struct IMDBImport : IDispatch {
    static constexpr com::IID kIid = MakeGuid("05AF0E84-2B09-4F54-99B1-D338BCF3C22B");
    using Base = IDispatch;

  protected:
    ~IMDBImport() = default;
};

// Source interfaces: pure dispatch, reached through IDispatch::Invoke only.
inline constexpr com::IID DIID__IFolderEvents = MakeGuid("1992FBD9-AC6A-426C-AC58-93A7A7FE2B2F");
inline constexpr com::IID DIID__ISession2Events = MakeGuid("E57FD71F-C6C3-45C3-99B1-43214D0EA31C");
inline constexpr com::IID DIID__IMsgStoresEvents = MakeGuid("61753FCF-E6A7-4E87-8148-283FF4D4A304");

// Implemented by the client. The library calls these early-bound, through the slots below.
struct IKorrelExt : IDispatch {
    static constexpr com::IID kIid = MakeGuid("8673F214-AE1D-4297-BDD9-A418B8283FF2");
    using Base = IDispatch;
    virtual HRESULT onItemResend(IItem* item, BSTR jobId, VARIANT_BOOL* ignoreEvent) = 0;
    virtual HRESULT onFolderReceived(IFolder* folder, BSTR tag) = 0;
    virtual HRESULT onItemAdded(IItem* item, VARIANT_BOOL* ignoreEvent) = 0;
    virtual HRESULT onItemChanged(IItem* item, VARIANT_BOOL* ignoreEvent) = 0;
    virtual HRESULT onItemDeleted(IItem* item, VARIANT_BOOL* ignoreEvent) = 0;
    virtual HRESULT onItemReceived(IItem* item, BSTR tag, VARIANT_BOOL* ignoreEvent) = 0;
    virtual HRESULT onPostprocess(BSTR itemId, BSTR storeId) = 0;
    virtual HRESULT get_DatabasePath(BSTR* result) = 0;
    virtual HRESULT get_ProductCode(BSTR* result) = 0;

  protected:
    ~IKorrelExt() = default;
};

// Folder keeps a reference set through put_Restriction, and hands ResendEx's restriction to the
// resend job.
struct IKorrelRestrict : IDispatch {
    static constexpr com::IID kIid = MakeGuid("6505EFC4-DEFF-4F3C-B9F8-EEAA8135AD56");
    using Base = IDispatch;
    virtual HRESULT RestrictTable(IDispatch* table) = 0;

  protected:
    ~IKorrelRestrict() = default;
};

// A progress bar argument to Resend or ResendEx that converts to a non-null object must answer for
// this interface, or the resend fails; anything else means no progress.
struct IKorrelProgress : IDispatch {
    static constexpr com::IID kIid = MakeGuid("9E908752-6F3D-4662-B6B2-F026FECC38DB");
    using Base = IDispatch;
    virtual HRESULT SetLimits(LONG min, LONG max) = 0;
    virtual HRESULT Progress(LONG count, LONG total) = 0;

  protected:
    ~IKorrelProgress() = default;
};

}  // namespace korrel3
