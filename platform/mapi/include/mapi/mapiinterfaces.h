// The MAPI interfaces in their slot order, and the structures their methods exchange:
// restrictions, notifications, entry lists, address lists, problem arrays.
#pragma once

#include "mapi/mapidefs.h"

namespace mapi {

using ULONG_PTR = std::uintptr_t;
using BOOKMARK = ULONG;
using LPCIID = const IID*;

// Fixed origins for SeekRow and FindRow. Bookmarks from CreateBookmark are other values and must
// be given back through FreeBookmark.
inline constexpr BOOKMARK BOOKMARK_BEGINNING = 0;
inline constexpr BOOKMARK BOOKMARK_CURRENT = 1;
inline constexpr BOOKMARK BOOKMARK_END = 2;

// Flags.
inline constexpr ULONG MAPI_MODIFY = 0x00000001;
// Flag values repeat across methods; MAPI_MODIFY, KEEP_OPEN_READONLY, MAPI_MOVE and others are all
// 0x1. A flag's meaning depends on the call it is passed to, so only combine flags meant for the
// same call.
inline constexpr ULONG MAPI_CREATE = 0x00000002;
// The top bit, so it can be ORed with any other flag without overlapping one.
inline constexpr ULONG MAPI_UNICODE = 0x80000000;
inline constexpr ULONG MAPI_DEFERRED_ERRORS = 0x00000008;
inline constexpr ULONG MAPI_BEST_ACCESS = 0x00000010;
inline constexpr ULONG KEEP_OPEN_READONLY = 0x00000001;
inline constexpr ULONG KEEP_OPEN_READWRITE = 0x00000002;
inline constexpr ULONG FORCE_SAVE = 0x00000004;
inline constexpr ULONG MAPI_MOVE = 0x00000001;
inline constexpr ULONG MAPI_NOREPLACE = 0x00000002;
inline constexpr ULONG FOLDER_MOVE = 0x00000001;
inline constexpr ULONG COPY_SUBFOLDERS = 0x00000010;
inline constexpr ULONG MAPI_DECLINE_OK = 0x00000004;
inline constexpr ULONG MAPI_DIALOG = 0x00000008;
inline constexpr ULONG CLEAR_READ_FLAG = 0x00000004;
inline constexpr ULONG MAPI_EXTENDED = 0x00000020;
inline constexpr ULONG MAPI_USE_DEFAULT = 0x00000040;
inline constexpr ULONG MDB_NO_DIALOG = 0x00000001;
inline constexpr ULONG MDB_WRITE = 0x00000004;
inline constexpr ULONG MDB_NO_MAIL = 0x00000080;
inline constexpr ULONG OPEN_IF_EXISTS = 0x00000001;
inline constexpr ULONG DEL_FOLDERS = 0x00000004;
inline constexpr ULONG DEL_MESSAGES = 0x00000008;
inline constexpr ULONG TBL_BATCH = 0x00000002;

// Object types (PR_OBJECT_TYPE, OpenEntry).
inline constexpr ULONG MAPI_STORE = 1;
// Returned through OpenEntry's `objectType` and in PR_OBJECT_TYPE, so a caller can tell what an
// IUnknown it received is before QueryInterface.
inline constexpr ULONG MAPI_FOLDER = 3;
inline constexpr ULONG MAPI_MESSAGE = 5;
inline constexpr ULONG MAPI_ATTACH = 7;

// ModifyRecipients.
inline constexpr ULONG MODRECIP_ADD = 0x00000002;
// ModifyRecipients takes one of these for the whole ADRLIST, so adding and removing rows need
// separate calls.
inline constexpr ULONG MODRECIP_MODIFY = 0x00000004;
inline constexpr ULONG MODRECIP_REMOVE = 0x00000008;

// Filled by GetLastError to describe the HRESULT of an earlier call.
struct MAPIERROR {
    ULONG ulVersion;
    LPWSTR lpszError;
    LPWSTR lpszComponent;
    ULONG ulLowLevelError;
    ULONG ulContext;
};

struct SPropProblem {
    // `ulIndex` points into the array the caller passed, for example SetProps' `props`. `scode` is
    // why that one property failed while the rest went through.
    ULONG ulIndex;
    ULONG ulPropTag;
    SCODE scode;
};
struct SPropProblemArray {
    // `cProblem` entries are allocated past the one declared slot.
    ULONG cProblem;
    SPropProblem aProblem[1];
};

struct ENTRYLIST {
    // `cValues` entry ids, each an SBinary holding its own length.
    ULONG cValues;
    SBinary* lpbin;
};

struct ADRENTRY {
    // One recipient: `cValues` properties at `rgPropVals`.
    ULONG ulReserved1;
    ULONG cValues;
    SPropValue* rgPropVals;
};
struct ADRLIST {
    // `cEntries` entries are allocated past the one declared slot.
    ULONG cEntries;
    ADRENTRY aEntries[1];
};

struct SSortOrder {
    ULONG ulPropTag;
    ULONG ulOrder;
};
struct SSortOrderSet {
    // `cSorts` entries in `aSort`, applied in order, with each later one breaking ties of the one
    // before.
    ULONG cSorts;
    ULONG cCategories;
    ULONG cExpanded;
    SSortOrder aSort[1];
};
// A three-ULONG header then the sort entries. As with CbNewSRowSet, 0 still reserves one entry.
constexpr size_t CbNewSSortOrderSet(ULONG sorts) {
    return sizeof(ULONG) * 3 + sizeof(SSortOrder) * (sorts == 0 ? 1 : sorts);
}
inline constexpr ULONG TABLE_SORT_ASCEND = 0x0;
inline constexpr ULONG TABLE_SORT_DESCEND = 0x1;

// Restrictions.
inline constexpr ULONG RES_AND = 0x00;
// Values of SRestriction::rt, each selecting one union member.
inline constexpr ULONG RES_OR = 0x01;
inline constexpr ULONG RES_NOT = 0x02;
inline constexpr ULONG RES_CONTENT = 0x03;
inline constexpr ULONG RES_PROPERTY = 0x04;
inline constexpr ULONG RES_COMPAREPROPS = 0x05;
inline constexpr ULONG RES_BITMASK = 0x06;
inline constexpr ULONG RES_SIZE = 0x07;
inline constexpr ULONG RES_EXIST = 0x08;
inline constexpr ULONG RES_SUBRESTRICTION = 0x09;

inline constexpr ULONG RELOP_LT = 0;
// Comparison operators for property, compare-props and size restrictions.
inline constexpr ULONG RELOP_LE = 1;
inline constexpr ULONG RELOP_GT = 2;
inline constexpr ULONG RELOP_GE = 3;
inline constexpr ULONG RELOP_EQ = 4;
inline constexpr ULONG RELOP_NE = 5;
inline constexpr ULONG RELOP_RE = 6;

// The low bits pick how much of the string must match, and FL_IGNORECASE is a separate bit ORed
// on. A case-blind prefix match is FL_PREFIX | FL_IGNORECASE = 0x10002.
inline constexpr ULONG FL_FULLSTRING = 0x00000;
inline constexpr ULONG FL_SUBSTRING = 0x00001;
inline constexpr ULONG FL_PREFIX = 0x00002;
inline constexpr ULONG FL_IGNORECASE = 0x10000;
// Whether `ulMask` ANDed with the property must come out zero or non-zero.
inline constexpr ULONG BMR_EQZ = 0;
inline constexpr ULONG BMR_NEZ = 1;

// Declared early because the AND, OR, NOT and sub-restriction members point back to SRestriction,
// making a tree.
struct SRestriction;
// `cRes` restrictions in a contiguous array at `lpRes`, all of which must match.
struct SAndRestriction {
    ULONG cRes;
    SRestriction* lpRes;
};
struct SOrRestriction {
    ULONG cRes;
    SRestriction* lpRes;
};
// Points to a single restriction rather than an array, so it carries no count.
struct SNotRestriction {
    ULONG ulReserved;
    SRestriction* lpRes;
};
struct SContentRestriction {
    // `ulFuzzyLevel` takes FL_ values. `lpProp` holds the string or binary to look for in
    // `ulPropTag`.
    ULONG ulFuzzyLevel;
    ULONG ulPropTag;
    SPropValue* lpProp;
};
struct SPropertyRestriction {
    // `relop` is a RELOP_ value comparing `ulPropTag` against `lpProp`.
    ULONG relop;
    ULONG ulPropTag;
    SPropValue* lpProp;
};
struct SComparePropsRestriction {
    // Compares two properties of the same row with `relop`.
    ULONG relop;
    ULONG ulPropTag1;
    ULONG ulPropTag2;
};
struct SBitMaskRestriction {
    ULONG relBMR;
    ULONG ulPropTag;
    ULONG ulMask;
};
struct SSizeRestriction {
    // Compares the size of `ulPropTag`'s value with `cb` using `relop`.
    ULONG relop;
    ULONG ulPropTag;
    ULONG cb;
};
struct SExistRestriction {
    ULONG ulReserved1;
    ULONG ulPropTag;
    ULONG ulReserved2;
};
struct SSubRestriction {
    // `ulSubObject` names a sub-object tag such as PR_MESSAGE_RECIPIENTS, and `lpRes` is applied
    // to its rows.
    ULONG ulSubObject;
    SRestriction* lpRes;
};
struct SRestriction {
    // `rt` selects the `res` member to read. Matching a read message with a subject is an RES_AND
    // with `cRes` 2 pointing to two restrictions: RES_BITMASK on PR_MESSAGE_FLAGS and RES_EXIST on
    // PR_SUBJECT_W.
    ULONG rt;
    union {
        SAndRestriction resAnd;
        SOrRestriction resOr;
        SNotRestriction resNot;
        SContentRestriction resContent;
        SPropertyRestriction resProperty;
        SComparePropsRestriction resCompareProps;
        SBitMaskRestriction resBitMask;
        SSizeRestriction resSize;
        SExistRestriction resExist;
        SSubRestriction resSub;
    } res;
};

// Notifications.
inline constexpr ULONG fnevCriticalError = 0x00000001;
// Single bits, ORed into the `eventMask` given to Advise, and set one at a time in
// NOTIFICATION::ulEventType.
inline constexpr ULONG fnevNewMail = 0x00000002;
inline constexpr ULONG fnevObjectCreated = 0x00000004;
inline constexpr ULONG fnevObjectDeleted = 0x00000008;
inline constexpr ULONG fnevObjectModified = 0x00000010;
inline constexpr ULONG fnevObjectMoved = 0x00000020;
inline constexpr ULONG fnevObjectCopied = 0x00000040;
inline constexpr ULONG fnevTableModified = 0x00000100;

// Values of TABLE_NOTIFICATION::ulTableEvent inside an fnevTableModified notification.
inline constexpr ULONG TABLE_CHANGED = 1;
inline constexpr ULONG TABLE_ERROR = 2;
inline constexpr ULONG TABLE_ROW_ADDED = 3;
inline constexpr ULONG TABLE_ROW_DELETED = 4;
inline constexpr ULONG TABLE_ROW_MODIFIED = 5;
inline constexpr ULONG TABLE_SORT_DONE = 6;
inline constexpr ULONG TABLE_RESTRICT_DONE = 7;
inline constexpr ULONG TABLE_SETCOL_DONE = 8;
inline constexpr ULONG TABLE_RELOAD = 9;

struct ERROR_NOTIFICATION {
    ULONG cbEntryID;
    ENTRYID* lpEntryID;
    SCODE scode;
    ULONG ulFlags;
    MAPIERROR* lpMAPIError;
};
struct NEWMAIL_NOTIFICATION {
    ULONG cbEntryID;
    ENTRYID* lpEntryID;
    ULONG cbParentID;
    ENTRYID* lpParentID;
    ULONG ulFlags;
    LPWSTR lpszMessageClass;
    ULONG ulMessageFlags;
};
struct OBJECT_NOTIFICATION {
    ULONG cbEntryID;
    ENTRYID* lpEntryID;
    ULONG ulObjType;
    ULONG cbParentID;
    ENTRYID* lpParentID;
    ULONG cbOldID;
    ENTRYID* lpOldID;
    ULONG cbOldParentID;
    ENTRYID* lpOldParentID;
    SPropTagArray* lpPropTagArray;
};
struct TABLE_NOTIFICATION {
    // `propIndex` identifies the affected row, `propPrior` the row before it, and `row` carries
    // the row's columns.
    ULONG ulTableEvent;
    HRESULT hResult;
    SPropValue propIndex;
    SPropValue propPrior;
    SRow row;
    ULONG ulPad;
};
struct NOTIFICATION {
    // `ulEventType` selects the `info` member to read.
    ULONG ulEventType;
    ULONG ulAlignPad;
    union Info {
        // Value-initializes `tab`, so a fresh NOTIFICATION starts as a zeroed table notification.
        // Another member must be written before it is read.
        Info() : tab() {}
        ERROR_NOTIFICATION err;
        NEWMAIL_NOTIFICATION newmail;
        OBJECT_NOTIFICATION obj;
        TABLE_NOTIFICATION tab;
    } info;
};

struct IMAPIAdviseSink : IUnknown {
    // `kIid` is the id QueryInterface answers to, and `Base` names the parent interface. The
    // protected destructor keeps callers from deleting through the interface; lifetime goes
    // through Release.
    static constexpr IID kIid = MakeGuid("00020302-0000-0000-C000-000000000046");
    using Base = IUnknown;
    // Receives `count` notifications in one call, each distinguished by its `ulEventType`.
    virtual ULONG OnNotify(ULONG count, NOTIFICATION* notifications) = 0;

  protected:
    ~IMAPIAdviseSink() = default;
};

struct IMAPIProgress : IUnknown {
    static constexpr IID kIid = MakeGuid("0002031F-0000-0000-C000-000000000046");
    using Base = IUnknown;
    // Reports `value` on a scale set through SetLimits; `count` and `total` give position within a
    // batch of objects.
    virtual HRESULT Progress(ULONG value, ULONG count, ULONG total) = 0;
    virtual HRESULT GetFlags(ULONG* flags) = 0;
    virtual HRESULT GetMax(ULONG* max) = 0;
    virtual HRESULT GetMin(ULONG* min) = 0;
    virtual HRESULT SetLimits(ULONG* min, ULONG* max, ULONG* flags) = 0;

  protected:
    ~IMAPIProgress() = default;
};

struct IMAPITable : IUnknown {
    static constexpr IID kIid = MakeGuid("00020301-0000-0000-C000-000000000046");
    using Base = IUnknown;
    // The declaration order fixes each method's virtual slot. Moving, adding or removing one
    // shifts every later slot, and callers built against the old order call the wrong method.
    virtual HRESULT GetLastError(HRESULT result, ULONG flags, MAPIERROR** error) = 0;
    virtual HRESULT Advise(ULONG eventMask, IMAPIAdviseSink* sink, ULONG* connection) = 0;
    virtual HRESULT Unadvise(ULONG connection) = 0;
    virtual HRESULT GetStatus(ULONG* status, ULONG* type) = 0;
    // Fixes which properties each later QueryRows row carries and in what order.
    virtual HRESULT SetColumns(SPropTagArray* columns, ULONG flags) = 0;
    virtual HRESULT QueryColumns(ULONG flags, SPropTagArray** columns) = 0;
    virtual HRESULT GetRowCount(ULONG flags, ULONG* count) = 0;
    virtual HRESULT SeekRow(BOOKMARK origin, LONG rows, LONG* sought) = 0;
    virtual HRESULT SeekRowApprox(ULONG numerator, ULONG denominator) = 0;
    virtual HRESULT QueryPosition(ULONG* row, ULONG* numerator, ULONG* denominator) = 0;
    virtual HRESULT FindRow(SRestriction* restriction, BOOKMARK origin, ULONG flags) = 0;
    virtual HRESULT Restrict(SRestriction* restriction, ULONG flags) = 0;
    virtual HRESULT CreateBookmark(BOOKMARK* position) = 0;
    virtual HRESULT FreeBookmark(BOOKMARK position) = 0;
    virtual HRESULT SortTable(SSortOrderSet* order, ULONG flags) = 0;
    virtual HRESULT QuerySortOrder(SSortOrderSet** order) = 0;
    // Reads up to `count` rows from the current position and moves it. A negative `count` reads
    // backwards.
    virtual HRESULT QueryRows(LONG count, ULONG flags, SRowSet** rows) = 0;
    virtual HRESULT Abort() = 0;
    virtual HRESULT ExpandRow(ULONG cbInstanceKey, BYTE* instanceKey, ULONG rowCount, ULONG flags,
                              SRowSet** rows, ULONG* moreRows) = 0;
    virtual HRESULT CollapseRow(ULONG cbInstanceKey, BYTE* instanceKey, ULONG flags,
                                ULONG* rowCount) = 0;
    virtual HRESULT WaitForCompletion(ULONG flags, ULONG timeout, ULONG* status) = 0;
    virtual HRESULT GetCollapseState(ULONG flags, ULONG cbInstanceKey, BYTE* instanceKey,
                                     ULONG* cbState, BYTE** state) = 0;
    virtual HRESULT SetCollapseState(ULONG flags, ULONG cbState, BYTE* state,
                                     BOOKMARK* location) = 0;

  protected:
    ~IMAPITable() = default;
};

struct IMAPIProp : IUnknown {
    static constexpr IID kIid = MakeGuid("00020303-0000-0000-C000-000000000046");
    using Base = IUnknown;
    virtual HRESULT GetLastError(HRESULT result, ULONG flags, MAPIERROR** error) = 0;
    // Writes pending changes. KEEP_OPEN_READONLY or KEEP_OPEN_READWRITE keep the object usable
    // afterwards.
    virtual HRESULT SaveChanges(ULONG flags) = 0;
    virtual HRESULT GetProps(SPropTagArray* tags, ULONG flags, ULONG* count,
                             SPropValue** props) = 0;
    virtual HRESULT GetPropList(ULONG flags, SPropTagArray** tags) = 0;
    virtual HRESULT OpenProperty(ULONG tag, LPCIID iid, ULONG interfaceOptions, ULONG flags,
                                 IUnknown** object) = 0;
    // A property that fails is reported in `problems` by its index in `props`, while the others
    // are still set.
    virtual HRESULT SetProps(ULONG count, SPropValue* props, SPropProblemArray** problems) = 0;
    virtual HRESULT DeleteProps(SPropTagArray* tags, SPropProblemArray** problems) = 0;
    // `excludeProps` may name PR_MESSAGE_RECIPIENTS or PR_MESSAGE_ATTACHMENTS to leave a message's
    // recipients or attachments out of the copy.
    virtual HRESULT CopyTo(ULONG excludeIidCount, LPCIID excludeIids, SPropTagArray* excludeProps,
                           ULONG_PTR uiParam, IMAPIProgress* progress, LPCIID iid,
                           void* destination, ULONG flags, SPropProblemArray** problems) = 0;
    virtual HRESULT CopyProps(SPropTagArray* includeProps, ULONG_PTR uiParam,
                              IMAPIProgress* progress, LPCIID iid, void* destination, ULONG flags,
                              SPropProblemArray** problems) = 0;
    virtual HRESULT GetNamesFromIDs(SPropTagArray** tags, GUID* propertySet, ULONG flags,
                                    ULONG* count, MAPINAMEID*** names) = 0;
    // With MAPI_CREATE, names that have no id yet are given one; the tags come back in the order
    // of `names`.
    virtual HRESULT GetIDsFromNames(ULONG count, MAPINAMEID** names, ULONG flags,
                                    SPropTagArray** tags) = 0;

  protected:
    ~IMAPIProp() = default;
};

// Derives from IMAPIProp, so its slots follow all of IMAPIProp's.
struct IMAPIContainer : IMAPIProp {
    static constexpr IID kIid = MakeGuid("0002030B-0000-0000-C000-000000000046");
    using Base = IMAPIProp;
    virtual HRESULT GetContentsTable(ULONG flags, IMAPITable** table) = 0;
    virtual HRESULT GetHierarchyTable(ULONG flags, IMAPITable** table) = 0;
    virtual HRESULT OpenEntry(ULONG cbEntryId, ENTRYID* entryId, LPCIID iid, ULONG flags,
                              ULONG* objectType, IUnknown** object) = 0;
    virtual HRESULT SetSearchCriteria(SRestriction* restriction, ENTRYLIST* containers,
                                      ULONG searchFlags) = 0;
    virtual HRESULT GetSearchCriteria(ULONG flags, SRestriction** restriction,
                                      ENTRYLIST** containers, ULONG* searchState) = 0;

  protected:
    ~IMAPIContainer() = default;
};

// Declared ahead so IMAPIFolder and IMAPISession can take IMessage* before its definition.
struct IMessage;

struct IMAPIFolder : IMAPIContainer {
    static constexpr IID kIid = MakeGuid("0002030C-0000-0000-C000-000000000046");
    using Base = IMAPIContainer;
    // Creates a message in this folder. The message reaches the store only when SaveChanges is
    // called on it.
    virtual HRESULT CreateMessage(LPCIID iid, ULONG flags, IMessage** message) = 0;
    virtual HRESULT CopyMessages(ENTRYLIST* messages, LPCIID iid, void* destination,
                                 ULONG_PTR uiParam, IMAPIProgress* progress, ULONG flags) = 0;
    virtual HRESULT DeleteMessages(ENTRYLIST* messages, ULONG_PTR uiParam, IMAPIProgress* progress,
                                   ULONG flags) = 0;
    virtual HRESULT CreateFolder(ULONG folderType, LPWSTR name, LPWSTR comment, LPCIID iid,
                                 ULONG flags, IMAPIFolder** folder) = 0;
    virtual HRESULT CopyFolder(ULONG cbEntryId, ENTRYID* entryId, LPCIID iid, void* destination,
                               LPWSTR newName, ULONG_PTR uiParam, IMAPIProgress* progress,
                               ULONG flags) = 0;
    virtual HRESULT DeleteFolder(ULONG cbEntryId, ENTRYID* entryId, ULONG_PTR uiParam,
                                 IMAPIProgress* progress, ULONG flags) = 0;
    virtual HRESULT SetReadFlags(ENTRYLIST* messages, ULONG_PTR uiParam, IMAPIProgress* progress,
                                 ULONG flags) = 0;
    virtual HRESULT GetMessageStatus(ULONG cbEntryId, ENTRYID* entryId, ULONG flags,
                                     ULONG* status) = 0;
    virtual HRESULT SetMessageStatus(ULONG cbEntryId, ENTRYID* entryId, ULONG newStatus, ULONG mask,
                                     ULONG* oldStatus) = 0;
    virtual HRESULT SaveContentsSort(SSortOrderSet* order, ULONG flags) = 0;
    virtual HRESULT EmptyFolder(ULONG_PTR uiParam, IMAPIProgress* progress, ULONG flags) = 0;

  protected:
    ~IMAPIFolder() = default;
};

// Adds no methods to IMAPIProp; only its IID tells an attachment apart.
struct IAttach : IMAPIProp {
    static constexpr IID kIid = MakeGuid("00020308-0000-0000-C000-000000000046");
    using Base = IMAPIProp;

  protected:
    ~IAttach() = default;
};

struct IMessage : IMAPIProp {
    static constexpr IID kIid = MakeGuid("00020307-0000-0000-C000-000000000046");
    using Base = IMAPIProp;
    virtual HRESULT GetAttachmentTable(ULONG flags, IMAPITable** table) = 0;
    // `number` is the attachment's PR_ATTACH_NUM, as CreateAttach hands it back.
    virtual HRESULT OpenAttach(ULONG number, LPCIID iid, ULONG flags, IAttach** attach) = 0;
    virtual HRESULT CreateAttach(LPCIID iid, ULONG flags, ULONG* number, IAttach** attach) = 0;
    virtual HRESULT DeleteAttach(ULONG number, ULONG_PTR uiParam, IMAPIProgress* progress,
                                 ULONG flags) = 0;
    virtual HRESULT GetRecipientTable(ULONG flags, IMAPITable** table) = 0;
    // `flags` is a MODRECIP_ value, and `changes` holds one ADRENTRY per recipient.
    virtual HRESULT ModifyRecipients(ULONG flags, ADRLIST* changes) = 0;
    virtual HRESULT SubmitMessage(ULONG flags) = 0;
    virtual HRESULT SetReadFlag(ULONG flags) = 0;

  protected:
    ~IMessage() = default;
};

// Derives from IMAPIProp, not IMAPIContainer, and declares its own OpenEntry in its own slot.
struct IMsgStore : IMAPIProp {
    static constexpr IID kIid = MakeGuid("00020306-0000-0000-C000-000000000046");
    using Base = IMAPIProp;
    virtual HRESULT Advise(ULONG cbEntryId, ENTRYID* entryId, ULONG eventMask,
                           IMAPIAdviseSink* sink, ULONG* connection) = 0;
    virtual HRESULT Unadvise(ULONG connection) = 0;
    virtual HRESULT CompareEntryIDs(ULONG cbEntryId1, ENTRYID* entryId1, ULONG cbEntryId2,
                                    ENTRYID* entryId2, ULONG flags, ULONG* result) = 0;
    virtual HRESULT OpenEntry(ULONG cbEntryId, ENTRYID* entryId, LPCIID iid, ULONG flags,
                              ULONG* objectType, IUnknown** object) = 0;
    virtual HRESULT SetReceiveFolder(LPWSTR messageClass, ULONG flags, ULONG cbEntryId,
                                     ENTRYID* entryId) = 0;
    virtual HRESULT GetReceiveFolder(LPWSTR messageClass, ULONG flags, ULONG* cbEntryId,
                                     ENTRYID** entryId, LPWSTR* explicitClass) = 0;
    virtual HRESULT GetReceiveFolderTable(ULONG flags, IMAPITable** table) = 0;
    virtual HRESULT StoreLogoff(ULONG* flags) = 0;
    virtual HRESULT AbortSubmit(ULONG cbEntryId, ENTRYID* entryId, ULONG flags) = 0;
    virtual HRESULT GetOutgoingQueue(ULONG flags, IMAPITable** table) = 0;
    virtual HRESULT SetLockState(IMessage* message, ULONG lockState) = 0;
    virtual HRESULT FinishedMsg(ULONG flags, ULONG cbEntryId, ENTRYID* entryId) = 0;
    virtual HRESULT NotifyNewMail(NOTIFICATION* notification) = 0;

  protected:
    ~IMsgStore() = default;
};

// Derives directly from IUnknown, so it has no property methods; GetLastError is declared again
// here in its own slot.
struct IMAPISession : IUnknown {
    static constexpr IID kIid = MakeGuid("00020300-0000-0000-C000-000000000046");
    using Base = IUnknown;
    virtual HRESULT GetLastError(HRESULT result, ULONG flags, MAPIERROR** error) = 0;
    virtual HRESULT GetMsgStoresTable(ULONG flags, IMAPITable** table) = 0;
    virtual HRESULT OpenMsgStore(ULONG_PTR uiParam, ULONG cbEntryId, ENTRYID* entryId, LPCIID iid,
                                 ULONG flags, IMsgStore** store) = 0;
    virtual HRESULT OpenAddressBook(ULONG_PTR uiParam, LPCIID iid, ULONG flags,
                                    IUnknown** addressBook) = 0;
    virtual HRESULT OpenProfileSection(const GUID* uid, LPCIID iid, ULONG flags,
                                       IUnknown** section) = 0;
    virtual HRESULT GetStatusTable(ULONG flags, IMAPITable** table) = 0;
    // Opens a store, folder or message by entry id, reporting which through `objectType`.
    virtual HRESULT OpenEntry(ULONG cbEntryId, ENTRYID* entryId, LPCIID iid, ULONG flags,
                              ULONG* objectType, IUnknown** object) = 0;
    virtual HRESULT CompareEntryIDs(ULONG cbEntryId1, ENTRYID* entryId1, ULONG cbEntryId2,
                                    ENTRYID* entryId2, ULONG flags, ULONG* result) = 0;
    virtual HRESULT Advise(ULONG cbEntryId, ENTRYID* entryId, ULONG eventMask,
                           IMAPIAdviseSink* sink, ULONG* connection) = 0;
    virtual HRESULT Unadvise(ULONG connection) = 0;
    virtual HRESULT MessageOptions(ULONG_PTR uiParam, ULONG flags, LPWSTR addressType,
                                   IMessage* message) = 0;
    virtual HRESULT QueryDefaultMessageOpt(LPWSTR addressType, ULONG flags, ULONG* count,
                                           SPropValue** options) = 0;
    virtual HRESULT EnumAdrTypes(ULONG flags, ULONG* count, LPWSTR** types) = 0;
    virtual HRESULT QueryIdentity(ULONG* cbEntryId, ENTRYID** entryId) = 0;
    virtual HRESULT Logoff(ULONG_PTR uiParam, ULONG flags, ULONG reserved) = 0;
    virtual HRESULT SetDefaultStore(ULONG flags, ULONG cbEntryId, ENTRYID* entryId) = 0;
    virtual HRESULT AdminServices(ULONG flags, IUnknown** services) = 0;
    virtual HRESULT ShowForm(ULONG_PTR uiParam, IMsgStore* store, IMAPIFolder* folder, LPCIID iid,
                             ULONG token, IMessage* sent, ULONG flags, ULONG status,
                             ULONG messageFlags, ULONG access, LPWSTR messageClass) = 0;
    virtual HRESULT PrepareForm(LPCIID iid, IMessage* message, ULONG* token) = 0;

  protected:
    ~IMAPISession() = default;
};

}  // namespace mapi
