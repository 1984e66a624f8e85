/*
 * Implements the shared item's row in tblItem, its field properties, its local message, and the
 * Send and Display operations. Database methods go through WithDatabase, which runs a step either
 * on the caller's OLE DB session or on one it opens and closes for that single call. The message
 * is opened lazily: get_Raw opens it from the hex StoreID and EntryID on first need and caches it
 * in raw_. put_Raw may replace raw_ with any IMessage, and RawValue converts its properties to
 * VARIANTs. Binary properties come out as hex text, the same form the row keeps, and Display hands
 * the message to its form through a FormHost.
 */
#include "item.h"

#include "com/safearray.h"
#include "form_host.h"
#include "library_db.h"
#include "mapi/entryid.h"
#include "mapi/util.h"
#include "module.h"
#include "session.h"
#include "storage_file.h"
#include "trace_log.h"
#include "win/time.h"

namespace korrel {

using com::E_INVALIDARG;
using com::E_POINTER;
using com::FAILED;
using com::S_OK;
using com::SUCCEEDED;

namespace {

// Parameters are bound by InsertRow in the order ID, EntryID, StoreID, LastModified; Version is
// always written as 3.0, whatever version_ holds.
constexpr const char* kAppend =
    "\n\t\tINSERT INTO tblItem (ID,EntryID,StoreID, LastModified, Version)\n\t\t\tVALUES "
    "(?,?,?,?, 3.0)\n\t";
// The fifth parameter is the key of the row to change, so one statement can also rename the row's
// ID; DBUpdate binds it to the pending previous ID when there is one.
constexpr const char* kUpdate =
    "\n\t\tUPDATE tblItem SET ID=?, EntryID=?, StoreID=?, LastModified=?, Version=3.0 WHERE "
    "ID=?\n\t";
constexpr const char* kDelete = "\n\t\tDELETE * FROM tblItem WHERE ID=?\n\t";
// Column 0 is EntryID when looking up by ID and ID when looking up by EntryID; ReadRow's byId flag
// decides which field that column fills.
constexpr const char* kReadById =
    "\n\t\tSELECT EntryID, StoreID, LastModified, Version FROM tblItem WHERE ID=?\n\t";
constexpr const char* kReadByEntryId =
    "\n\t\tSELECT ID, StoreID, LastModified, Version FROM tblItem WHERE EntryID=?\n\t";

// The contact's file-as name: {00062004-0000-0000-C000-000000000046} / 0x8005.
constexpr com::GUID kAddressPropertySet = com::MakeGuid("00062004-0000-0000-C000-000000000046");
constexpr com::LONG kFileAsId = 0x8005;

// Bound {0, 0} gives a one-dimensional array with no elements and lower bound 0: the default
// exclusion list, and what put_ExcludedProperties falls back to for a null array.
com::SAFEARRAY* EmptyVariantArray() {
    com::SAFEARRAYBOUND bound{0, 0};
    return com::SafeArrayCreate(com::VT_VARIANT, 1, &bound);
}

// "{XXXXXXXX-...}" of a new GUID.
com::Bstr NewItemId() {
    return com::Bstr(win::GuidToString(win::NewGuid()));
}

// Binds the text of a field, refused when longer than the library's size for it.
HRESULT BindText(db::oledb::Command& command, int index, const com::Bstr& text, size_t size) {
    // The text is handed over as UTF-8, with `size` passed along as the limit for the field.
    return command.SetString(index, text.utf8(), size);
}

}  // namespace

// The time goes through SYSTEMTIME to the OLE date; if either conversion fails, the result stays
// 0.
double OleDate(const mapi::FILETIME& time) {
    win::SYSTEMTIME system{};
    double date = 0;
    win::FileTimeToSystemTime(&time, &system);
    win::SystemTimeToVariantTime(&system, &date);
    return date;
}

// excluded_ starts as an empty array, so get_ExcludedProperties always has an array to copy.
Item::Item(com::ServerModule& module, Session2* session)
    : ModuleCounted(module), session_(session), excluded_(EmptyVariantArray()) {}

// The message goes first, because raw_ may point into backing_; the exclusion array is owned and
// destroyed here.
Item::~Item() {
    ReleaseMessage();
    com::SafeArrayDestroy(excluded_);
}

// The session is a raw pointer that must be closed explicitly between the storage and the
// lock-bytes; implicit member destruction could not place it there, hence the explicit resets.
Item::MessageBacking::~MessageBacking() {
    message.Reset();
    storage.Reset();
    if (session) mapi::CloseIMsgSession(session);
    bytes.Reset();
}

// raw_ is dropped before backing_, since it may hold backing_'s own message.
void Item::ReleaseMessage() {
    raw_.Reset();
    backing_.reset();
}

// Database --------------------------------------------------------------------------------

HRESULT Item::WithDatabase(const char* operation, db::oledb::Session* given,
                           const std::function<HRESULT(db::oledb::Session*)>& run) {
    // A given session is used as is and left open; otherwise a session is opened for this call
    // alone and closed when `own` goes out of scope, so separate calls share no transaction.
    if (given != nullptr) return run(given);
    if (!session_) return TraceFailure(operation, 1, session_.missing());
    std::unique_ptr<db::oledb::Session> own;
    HRESULT hr = session_->database().OpenSession(&own);
    if (FAILED(hr)) return TraceFailure(operation, 1, hr);
    return run(own.get());
}

// An append that gives the message its first ID re-reads the message's record inside one
// write transaction, which also keeps out every other writer of the database: a notification
// batch and a resend that meet the same new message would else give it two records, two
// identities. A record found there is taken instead (the item reads as that record).
HRESULT Item::DBAppend(db::oledb::Session* database) {
    return WithDatabase("CItem::DBAppend", database, [&](db::oledb::Session* session) {
        // A null ID and an empty ID both count as having no ID yet.
        const bool firstId = id_.is_null() || id_.length() == 0;
        // The lookup needs an EntryID; without one a fresh ID is inserted unchecked. An item that
        // already has an ID is inserted as is, with no duplicate check.
        if (firstId && entryId_.length() > 0) return AppendFirstRecord(session);
        if (firstId) id_ = NewItemId();
        return InsertRow(session);
    });
}

HRESULT Item::AppendFirstRecord(db::oledb::Session* session) {
    // A transaction that fails to start is not an error: the read and the insert still run, only
    // outside a transaction, and nothing is committed or aborted afterwards.
    const bool transacted =
        SUCCEEDED(session->StartTransaction(db::oledb::ISOLATIONLEVEL_READCOMMITTED));
    // Looking up by EntryID (byId false) means a found row fills id_, storeId_, lastModified_ and
    // version_, so the item takes on the existing record.
    HRESULT hr = ReadRow("CItem::DBAppend", kReadByEntryId, entryId_, kEntryIdSize, false, session);
    // A success code other than S_OK means no row exists, so a new ID is made and inserted; S_OK
    // means a row was found and adopted, so nothing is written.
    if (SUCCEEDED(hr) && hr != S_OK) {
        id_ = NewItemId();
        hr = InsertRow(session);
    }
    if (transacted) {
        // The commit's result replaces hr, so a failed commit is reported; after a failure the
        // abort's own result is ignored and the first error stands.
        if (SUCCEEDED(hr))
            hr = session->Commit();
        else
            session->Abort();
        if (FAILED(hr)) TraceFailure("CItem::DBAppend", 3, hr);
    }
    // Any success code, whether from the read or from Commit, reaches the caller as plain S_OK.
    return FAILED(hr) ? hr : S_OK;
}

// Each bind runs only if the previous step succeeded. Every failure is traced as step 2 under the
// DBAppend name, and the count of changed rows is not checked.
HRESULT Item::InsertRow(db::oledb::Session* session) {
    std::unique_ptr<db::oledb::Command> insert;
    HRESULT hr = session->Prepare(kAppend, &insert);
    if (SUCCEEDED(hr)) hr = BindText(*insert, 1, id_, kItemIdSize);
    if (SUCCEEDED(hr)) hr = BindText(*insert, 2, entryId_, kEntryIdSize);
    if (SUCCEEDED(hr)) hr = BindText(*insert, 3, storeId_, kStoreIdSize);
    if (SUCCEEDED(hr)) hr = insert->SetDouble(4, lastModified_);
    long changed = 0;
    if (SUCCEEDED(hr)) hr = insert->Execute(&changed);
    if (FAILED(hr)) return TraceFailure("CItem::DBAppend", 2, hr);
    return S_OK;
}

HRESULT Item::DBUpdate(db::oledb::Session* database) {
    return WithDatabase("CItem::DBUpdate", database, [&](db::oledb::Session* session) {
        // The row is found by the ID it was stored under. Example: a row stored as "A", then
        // put_ID("B") and put_ID("C"), leaves previousId_ as "A", so this sets ID=C WHERE ID=A.
        const com::Bstr& where = previousId_.length() > 0 ? previousId_ : id_;
        std::unique_ptr<db::oledb::Command> update;
        HRESULT hr = session->Prepare(kUpdate, &update);
        if (SUCCEEDED(hr)) hr = BindText(*update, 1, id_, kItemIdSize);
        if (SUCCEEDED(hr)) hr = BindText(*update, 2, entryId_, kEntryIdSize);
        if (SUCCEEDED(hr)) hr = BindText(*update, 3, storeId_, kStoreIdSize);
        if (SUCCEEDED(hr)) hr = update->SetDouble(4, lastModified_);
        if (SUCCEEDED(hr)) hr = BindText(*update, 5, where, kItemIdSize);
        long changed = 0;
        if (SUCCEEDED(hr)) hr = update->Execute(&changed);
        if (FAILED(hr)) return TraceFailure("CItem::DBUpdate", 2, hr);
        // No row under that ID: nothing was recorded, and the rename stays pending.
        if (changed == 0) return TraceFailure("CItem::DBUpdate", 3, com::E_FAIL);
        // Clearing the pending ID only after a row really changed makes the next update key on the
        // new ID.
        previousId_ = com::Bstr();
        return S_OK;
    });
}

HRESULT Item::DBDelete(db::oledb::Session* database, RowRemoval removal) {
    return WithDatabase("CItem::DBDelete", database, [&](db::oledb::Session* session) {
        std::unique_ptr<db::oledb::Command> remove;
        HRESULT hr = session->Prepare(kDelete, &remove);
        if (SUCCEEDED(hr)) hr = BindText(*remove, 1, id_, kItemIdSize);
        long changed = 0;
        if (SUCCEEDED(hr)) hr = remove->Execute(&changed);
        if (FAILED(hr)) return TraceFailure("CItem::DBDelete", 2, hr);
        // A deletion is recorded only when a row was actually removed and the removal is kDeleted.
        // The record uses the same session, and its failure does not change the S_OK returned.
        if (removal == RowRemoval::kDeleted && changed > 0) RecordDeleted(session);
        return S_OK;
    });
}

// The record is for the client's judgement of late packages: without it (a database the
// upgrade could not extend) the deletion still stands.
HRESULT Item::RecordDeleted(db::oledb::Session* database) {
    return WithDatabase("CItem::DBDelete", database, [&](db::oledb::Session* session) {
        // The ID is recorded as UTF-8 text. A failure is traced as step 3 under the DBDelete name
        // and returned to the caller, which ignores it.
        HRESULT hr = RecordDeletion(session, id_.utf8());
        return FAILED(hr) ? TraceFailure("CItem::DBDelete", 3, hr) : S_OK;
    });
}

// A row found replaces the fields; a row written by ImportItem has no Version and reads as
// found with the default version.
HRESULT Item::ReadRow(const char* operation, const char* sql, const com::Bstr& key, size_t keySize,
                      bool byId, db::oledb::Session* database) {
    return WithDatabase(operation, database, [&](db::oledb::Session* session) {
        std::unique_ptr<db::oledb::Command> select;
        std::unique_ptr<db::oledb::Rowset> rows;
        long ignored = 0;
        HRESULT hr = session->Prepare(sql, &select);
        if (SUCCEEDED(hr)) hr = BindText(*select, 1, key, keySize);
        if (SUCCEEDED(hr)) hr = select->Execute(&ignored, &rows);
        // MoveNext gives S_OK for a row and another success code for none; that code is what the
        // caller sees as "not found".
        if (SUCCEEDED(hr)) hr = rows->MoveNext();
        if (FAILED(hr)) return TraceFailure(operation, 2, hr);
        if (hr != S_OK) return hr;  // no such row: the fields stay
        std::string first, store;
        double modified = 0, version = 0;
        bool isNull = false, versionNull = false;
        // Column 0 is read with room for one more than its field's bound size. isNull is shared by
        // the first three columns and never checked; only the Version column's null flag is acted
        // on.
        rows->GetString(0, (byId ? kEntryIdSize : kItemIdSize) + 1, &first, &isNull);
        rows->GetString(1, kStoreIdSize + 1, &store, &isNull);
        rows->GetDouble(2, &modified, &isNull);
        rows->GetDouble(3, &version, &versionNull);
        (byId ? entryId_ : id_) = com::Bstr(first);
        storeId_ = com::Bstr(store);
        lastModified_ = modified;
        // A null Version, as in rows written by ImportItem, reads as 2.0.
        version_ = versionNull ? kDefaultItemVersion : version;
        return S_OK;
    });
}

HRESULT Item::DBReadByID(db::oledb::Session* database) {
    return ReadRow("CItem::DBReadByID", kReadById, id_, kItemIdSize, true, database);
}

HRESULT Item::DBRead(db::oledb::Session* database) {
    return ReadRow("CItem::DBRead", kReadByEntryId, entryId_, kEntryIdSize, false, database);
}

// Fields ----------------------------------------------------------------------------------

namespace {

// A null out pointer gives E_POINTER; otherwise the caller gets its own copy of the string and
// owns it.
HRESULT CopyOut(const com::Bstr& field, com::BSTR* result) {
    if (result == nullptr) return E_POINTER;
    *result = field.Copy();
    return S_OK;
}

}  // namespace

HRESULT Item::get_ID(com::BSTR* result) {
    return CopyOut(id_, result);
}

// The row keeps the ID it was stored under until an update succeeds, however often the ID
// changes meanwhile.
HRESULT Item::put_ID(com::BSTR value) {
    // Only the first stored ID is kept: a rename while another is still pending leaves previousId_
    // alone, and setting an ID on an item that had none records nothing.
    if (id_.length() > 0 && previousId_.length() == 0) previousId_ = id_;
    // The copy keeps the full length, embedded nulls included, and a null value stays null rather
    // than empty.
    id_ = com::Bstr::Attach(value ? com::SysAllocStringLen(value, com::SysStringLen(value))
                                  : nullptr);
    return S_OK;
}

HRESULT Item::get_EntryID(com::BSTR* result) {
    return CopyOut(entryId_, result);
}

HRESULT Item::put_EntryID(com::BSTR value) {
    entryId_ = com::Bstr(com::BstrView(value));
    return S_OK;
}

HRESULT Item::get_CustomInfo(com::BSTR* result) {
    return CopyOut(customInfo_, result);
}

HRESULT Item::put_CustomInfo(com::BSTR value) {
    customInfo_ = com::Bstr::Attach(value ? com::SysAllocStringLen(value, com::SysStringLen(value))
                                          : nullptr);
    return S_OK;
}

HRESULT Item::get_StoreID(com::BSTR* result) {
    return CopyOut(storeId_, result);
}

HRESULT Item::get_Action(korrel3::kr_Action* result) {
    if (result == nullptr) return E_POINTER;
    *result = action_;
    return S_OK;
}

HRESULT Item::put_Action(korrel3::kr_Action value) {
    action_ = value;
    return S_OK;
}

HRESULT Item::get_UnRead(com::VARIANT_BOOL* result) {
    if (result == nullptr) return E_POINTER;
    *result = unread_ ? com::VARIANT_TRUE : com::VARIANT_FALSE;
    return S_OK;
}

HRESULT Item::put_UnRead(com::VARIANT_BOOL value) {
    // Only VARIANT_TRUE (-1) counts as unread; any other value, including 1, stores false.
    unread_ = value == com::VARIANT_TRUE;
    return S_OK;
}

HRESULT Item::get_ExcludedProperties(com::SAFEARRAY** result) {
    if (result == nullptr) return E_POINTER;
    // The caller gets its own copy of the array.
    return com::SafeArrayCopy(excluded_, result);
}

HRESULT Item::put_ExcludedProperties(com::SAFEARRAY** value) {
    if (value == nullptr) return E_POINTER;
    com::SAFEARRAY* copy = nullptr;
    // The copy is made before the old array is destroyed, so a failed copy leaves the current list
    // in place; a null array becomes an empty one.
    HRESULT hr = *value ? com::SafeArrayCopy(*value, &copy) : S_OK;
    if (FAILED(hr)) return hr;
    com::SafeArrayDestroy(excluded_);
    excluded_ = copy ? copy : EmptyVariantArray();
    return S_OK;
}

// The message -----------------------------------------------------------------------------

HRESULT Item::OpenItemStore(const char* operation, mapi::ULONG flags,
                            com::ComPtr<mapi::IMsgStore>* store) {
    // The checks run in a fixed order: a missing StoreID, item session or MAPI session is step 1,
    // an undecodable hex StoreID is step 2, and an OpenMsgStore failure is step 3.
    if (storeId_.length() == 0) return TraceFailure(operation, 1, E_INVALIDARG);
    if (!session_) return TraceFailure(operation, 1, session_.missing());
    if (session_->mapiSession() == nullptr) return TraceFailure(operation, 1, com::E_HANDLE);
    // The StoreID field holds hex text, decoded here into the binary entry ID that MAPI expects.
    const auto storeId = mapi::BinFromHex(storeId_.utf8());
    if (!storeId) return TraceFailure(operation, 2, E_INVALIDARG);
    HRESULT hr = session_->mapiSession()->OpenMsgStore(
        0, static_cast<mapi::ULONG>(storeId->size()),
        reinterpret_cast<mapi::ENTRYID*>(const_cast<mapi::BYTE*>(storeId->data())), nullptr, flags,
        store->Put());
    if (FAILED(hr)) return TraceFailure(operation, 3, hr);
    return S_OK;
}

HRESULT Item::OpenStoreMessage() {
    // A deletion carries no message: nothing is opened for it.
    if (action_ == korrel3::kr_ac_Deleted) return com::MAPI_E_NOT_FOUND;
    if (entryId_.length() == 0) return TraceFailure("CItem::get_Raw", 1, E_INVALIDARG);
    com::ComPtr<mapi::IMsgStore> store;
    HRESULT hr = OpenItemStore("CItem::get_Raw", 0, &store);
    if (FAILED(hr)) return hr;
    const auto entryId = mapi::BinFromHex(entryId_.utf8());
    if (!entryId) return TraceFailure("CItem::get_Raw", 2, com::E_FAIL);
    mapi::ULONG type = 0;
    com::ComPtr<com::IUnknown> object;
    hr =
        store->OpenEntry(static_cast<mapi::ULONG>(entryId->size()),
                         reinterpret_cast<mapi::ENTRYID*>(const_cast<mapi::BYTE*>(entryId->data())),
                         nullptr, 0, &type, object.Put());
    // The opened entry must support IMessage; an open failure and a wrong object type are both
    // traced as step 4.
    if (SUCCEEDED(hr)) hr = object.As(&raw_);
    if (FAILED(hr)) return TraceFailure("CItem::get_Raw", 4, hr);
    return S_OK;
}

// The message is opened once and cached in raw_; later calls, and a message set by put_Raw or held
// by a backing, skip the open. On failure *result stays null.
HRESULT Item::get_Raw(com::IUnknown** result) {
    if (result == nullptr) return E_POINTER;
    *result = nullptr;
    if (!raw_) {
        HRESULT hr = OpenStoreMessage();
        if (FAILED(hr)) return hr;
    }
    return raw_->QueryInterface(com::IUnknown::kIid, reinterpret_cast<void**>(result));
}

HRESULT Item::PropertyAsText(mapi::ULONG tag, com::Bstr* text) {
    com::Variant value;
    int step = 0;
    HRESULT hr = RawValue(tag, &value, &step);
    // A failed read returns its own code, and a value that is not a string gives E_FAIL. Binary
    // properties arrive as hex BSTRs, so entry IDs come out in the same form the fields keep.
    if (FAILED(hr) || value.type() != com::VT_BSTR) return FAILED(hr) ? hr : com::E_FAIL;
    *text = com::Bstr(com::BstrView(value.get().bstrVal));
    return S_OK;
}

HRESULT Item::put_Raw(com::IUnknown* value) {
    com::ComPtr<mapi::IMessage> message;
    // A null value gives E_POINTER, and an object without IMessage gives the query's failure; in
    // both cases the current message is kept.
    HRESULT hr = value ? value->QueryInterface(mapi::IMessage::kIid, message.PutVoid()) : E_POINTER;
    if (FAILED(hr)) return hr;
    // The backing goes too, so a package's in-memory message is given up for the new one.
    ReleaseMessage();
    raw_ = message;
    // Fields that cannot be read stay as they were.
    com::Bstr text;
    if (SUCCEEDED(PropertyAsText(mapi::PR_STORE_ENTRYID, &text))) storeId_ = text;
    if (SUCCEEDED(PropertyAsText(mapi::PR_ENTRYID, &text))) entryId_ = text;
    com::Variant modified;
    int step = 0;
    // Only a property that converts to VT_DATE, which RawValue gives for PT_SYSTIME, updates the
    // modification time.
    if (SUCCEEDED(RawValue(mapi::PR_LAST_MODIFICATION_TIME, &modified, &step)) &&
        modified.type() == com::VT_DATE)
        lastModified_ = modified.get().date;
    return S_OK;
}

HRESULT Item::GetProperty(com::VARIANT propTag, com::VARIANT* result) {
    if (result == nullptr) return E_POINTER;
    com::VariantInit(result);
    com::Variant tagValue;
    // Any VARIANT that converts to VT_I4 is accepted as the tag, for example a double or a numeric
    // string.
    if (FAILED(com::VariantChangeType(tagValue.ptr(), &propTag, 0, com::VT_I4)))
        return E_INVALIDARG;
    const auto tag = static_cast<mapi::ULONG>(tagValue.get().lVal);
    com::Variant out;
    int step = 0;
    HRESULT hr = RawValue(tag, &out, &step);
    // Step 1 means the message could not be opened and step 2 that the property could not be read;
    // both are traced. A failure that leaves step at 0, such as a mismatched tag, comes back
    // untraced.
    if (FAILED(hr)) return step > 0 ? TraceFailure("CItem::GetProperty", step, hr) : hr;
    *result = out.Detach();
    return S_OK;
}

HRESULT Item::RawValue(mapi::ULONG tag, com::Variant* result, int* failedStep) {
    com::ComPtr<com::IUnknown> unknown;
    // get_Raw is called only so that raw_ is opened; the reference it returns is dropped, and raw_
    // is read directly.
    HRESULT hr = get_Raw(unknown.Put());
    if (FAILED(hr)) {
        *failedStep = 1;
        return hr;
    }
    mapi::SPropValue* raw = nullptr;
    hr = mapi::HrGetOneProp(raw_.Get(), tag, &raw);
    // The MAPI buffer is owned from here on, so it is freed even when the call failed.
    mapi::MapiPtr<mapi::SPropValue> value(raw);
    if (FAILED(hr)) {
        *failedStep = 2;
        return hr;
    }
    // A returned tag that differs from the one asked for, as with an error-typed value, gives
    // E_FAIL without setting failedStep.
    if (value->ulPropTag != tag) return com::E_FAIL;
    com::Variant out;
    // The conversion follows the type of the requested tag; types not handled below return S_OK
    // with an empty VARIANT.
    switch (mapi::PROP_TYPE(tag)) {
        case mapi::PT_STRING8:
            out = com::Variant(value->Value.lpszA);  // the system code page
            break;
        case mapi::PT_UNICODE:
            out = com::Variant(std::u16string_view(value->Value.lpszW));
            break;
        case mapi::PT_SYSTIME:
            out = com::Variant::Date(OleDate(value->Value.ft));
            break;
        case mapi::PT_BINARY:
            out = com::Variant(mapi::HexFromBin(value->Value.bin.lpb, value->Value.bin.cb).c_str());
            break;
        default:
            break;  // other types give an empty value
    }
    *result = std::move(out);
    return S_OK;
}

HRESULT Item::DeleteProperty(com::VARIANT propertyTag) {
    if (!raw_) return S_OK;  // the store's message is not opened for this
    mapi::ULONG tag = 0;
    // The string "FileAs" is resolved through the message's named-property map; any other value
    // goes through the VT_I4 conversion.
    if (propertyTag.vt == com::VT_BSTR && com::BstrView(propertyTag.bstrVal) == u"FileAs") {
        HRESULT hr = FileAsTag(raw_.Get(), &tag);
        if (FAILED(hr)) return hr;
    } else {
        com::Variant value;
        if (FAILED(com::VariantChangeType(value.ptr(), &propertyTag, 0, com::VT_I4)))
            return E_INVALIDARG;
        tag = static_cast<mapi::ULONG>(value.get().lVal);
    }
    // A one-entry tag array; no report of per-property problems is asked for.
    mapi::SizedSPropTagArray<1> one{1, {tag}};
    return raw_->DeleteProps(one.get(), nullptr);
}

HRESULT FileAsTag(mapi::IMAPIProp* object, mapi::ULONG* tag) {
    com::GUID set = kAddressPropertySet;
    mapi::MAPINAMEID name{&set, mapi::MNID_ID, {kFileAsId}};
    mapi::MAPINAMEID* names[] = {&name};
    mapi::SPropTagArray* tags = nullptr;
    // Flags 0 do not create the name, so a name the object lacks is not added to its map.
    HRESULT hr = object->GetIDsFromNames(1, names, 0, &tags);
    mapi::MapiPtr<mapi::SPropTagArray> owned(tags);
    // Exactly one tag must come back; a null array or any other count gives E_FAIL.
    if (FAILED(hr) || tags == nullptr || tags->cValues != 1) return FAILED(hr) ? hr : com::E_FAIL;
    *tag = tags->aulPropTag[0];
    return S_OK;
}

HRESULT Item::get_Folder(korrel3::IFolder** result) {
    if (result == nullptr) return E_POINTER;
    *result = nullptr;
    // The parent's entry ID is read from the message only once, or is set from outside through
    // setParentFolderEntryId.
    if (parentEntryId_.length() == 0) {
        HRESULT hr = PropertyAsText(mapi::PR_PARENT_ENTRYID, &parentEntryId_);
        if (FAILED(hr)) return TraceFailure("CItem::get_Folder", 1, hr);
    }
    if (!session_) return session_.missing();
    com::ComPtr<korrel3::IFolders> folders;
    HRESULT hr = session_->get_Folders(folders.Put());
    if (FAILED(hr)) return TraceFailure("CItem::get_Folder", 2, hr);
    hr = folders->Find(com::Variant::Missing().get(), com::Variant(parentEntryId_.view()).get(),
                       com::Variant(storeId_.view()).get(), result);
    // Any result other than DISP_E_MEMBERNOTFOUND is returned as is, whether success or error.
    if (hr != com::DISP_E_MEMBERNOTFOUND) return hr;
    // The folder may be registered under another spelling of its identifier: MAPI compares.
    com::Variant found;
    // The second lookup goes by the parent entry ID alone; any failure there reads as not found.
    if (FAILED(folders->get_Item(com::Variant(parentEntryId_.view()).get(), found.Put())))
        return com::DISP_E_MEMBERNOTFOUND;
    return found.get().punkVal->QueryInterface(korrel3::IFolder::kIid,
                                               reinterpret_cast<void**>(result));
}

// Submission and display come with the submission code.
// Packs the item into the package file of the recipients, replacing an earlier copy once the
// new one is whole (a failed send leaves the earlier copy packed).
HRESULT Item::Send(com::BSTR recipients) {
    if (!session_) return TraceFailure("CItem::Send", 1, session_.missing());
    com::ComPtr<korrel3::IStorageFile> file;
    HRESULT hr = PackageFileFor(*session_.get(), std::u16string(com::BstrView(recipients)),
                                "CItem::Send", &file);
    if (FAILED(hr)) return hr;
    // The file stays locked from here until Unlock below, which runs on every path after a
    // successful lock.
    hr = static_cast<StorageFile*>(file.Get())->LockForWriting();
    if (FAILED(hr)) return TraceFailure("CItem::Send", 4, hr);
    com::Variant element;
    hr = static_cast<StorageFile*>(file.Get())->OpenItemInPlace(id_.get(), element.Put());
    com::ComPtr<com::IStorage> storage;
    if (SUCCEEDED(hr)) {
        storage = com::QueryTo<com::IStorage>(element.get().punkVal);
        hr = storage ? SaveIntoStorage(storage.Get()) : com::E_NOINTERFACE;
    }
    // Both references into the file's storage are released before Unlock, so none outlives the
    // commit.
    storage.Reset();
    element = com::Variant();
    const HRESULT unlocked = file->Unlock();  // the commit: what was packed reaches the file
    // A failure while packing is reported ahead of the unlock's own result; the unlock's failure
    // counts only when packing succeeded.
    if (SUCCEEDED(hr)) hr = unlocked;
    if (FAILED(hr)) return TraceFailure("CItem::Send", 5, hr);
    return S_OK;
}

// The class is asked for in its 8-bit string type, so the value is char text that can go straight
// to LoadForm.
constexpr mapi::ULONG kMessageClassA = mapi::PROP_TAG(mapi::PT_STRING8, 0x001A);
// The flags a message's form is loaded with.
constexpr mapi::ULONG kLoadFormFlags = 8;

// Opens the item's message in its form (desk's editor). Neither argument changes anything:
// the form always opens the same way, without a parent window.
HRESULT Item::Display(com::VARIANT_BOOL, com::LONG) {
    com::ComPtr<korrel3::IFolder> folder;
    HRESULT hr = get_Folder(folder.Put());
    if (FAILED(hr)) return TraceFailure("CItem::Display", 1, hr);
    com::ComPtr<com::IUnknown> folderRaw, messageRaw;
    hr = folder->get_Raw(folderRaw.Put());
    auto mapiFolder = com::QueryTo<mapi::IMAPIFolder>(folderRaw.Get());
    if (SUCCEEDED(hr) && !mapiFolder) hr = com::E_NOINTERFACE;
    if (FAILED(hr)) return TraceFailure("CItem::Display", 1, hr);
    // A missing item session and a missing MAPI session both end as E_HANDLE, step 1.
    mapi::IMAPISession* mapiSession = session_ ? session_->mapiSession() : nullptr;
    if (mapiSession == nullptr) return TraceFailure("CItem::Display", 1, com::E_HANDLE);

    hr = get_Raw(messageRaw.Put());
    if (FAILED(hr)) return TraceFailure("CItem::Display", 2, hr);
    mapi::SizedSPropTagArray<5> tags{5,
                                     {mapi::PR_MSG_STATUS, mapi::PR_MESSAGE_FLAGS, mapi::PR_ACCESS,
                                      kMessageClassA, mapi::PR_STORE_ENTRYID}};
    mapi::ULONG count = 0;
    mapi::SPropValue* raw = nullptr;
    // Some of the five values may come back error-typed; number() and the tag checks below handle
    // those, so only a failing call or a wrong count stops here.
    hr = raw_->GetProps(tags.get(), 0, &count, &raw);
    mapi::MapiPtr<mapi::SPropValue> values(raw);
    if (FAILED(hr) || count != 5) return TraceFailure("CItem::Display", 2, FAILED(hr) ? hr : com::E_FAIL);
    // Gives the value at i, or 0 when its tag was not returned. Example: with no PR_MSG_STATUS on
    // the message, entry 0 carries a different tag, so LoadForm and Connect get status 0.
    auto number = [&](int i) {
        return values.get()[i].ulPropTag == tags.get()->aulPropTag[i]
                   ? static_cast<mapi::ULONG>(values.get()[i].Value.l)
                   : 0u;
    };
    const mapi::SPropValue& messageClass = values.get()[3];
    const mapi::SPropValue& storeEntry = values.get()[4];
    if (storeEntry.ulPropTag != mapi::PR_STORE_ENTRYID)
        return TraceFailure("CItem::Display", 2, com::MAPI_E_NOT_FOUND);
    com::ComPtr<mapi::IMsgStore> store;
    // The store is opened from the message's own store entry ID, not from storeId_, and without
    // any dialog.
    hr = mapiSession->OpenMsgStore(0, storeEntry.Value.bin.cb,
                                   reinterpret_cast<mapi::ENTRYID*>(storeEntry.Value.bin.lpb),
                                   nullptr, mapi::MDB_NO_DIALOG, store.Put());
    if (FAILED(hr)) return TraceFailure("CItem::Display", 2, hr);

    com::ComPtr<mapi::IMAPIFormMgr> manager;
    hr = mapi::MAPIOpenFormMgr(mapiSession, manager.Put());
    if (FAILED(hr)) return TraceFailure("CItem::Display", 3, hr);

    // The host holds references to the session, store, folder, message and form manager for the
    // form's use.
    auto host = com::MakeObject<FormHost>(mapiSession, store.Get(), mapiFolder.Get(), raw_.Get(),
                                          manager.Get());
    // A message without a readable class loads the "IPM" form.
    const char* className =
        messageClass.ulPropTag == kMessageClassA ? messageClass.Value.lpszA : "IPM";
    com::ComPtr<mapi::IMAPIForm> form;
    // The host serves both as message site and as view context, and the status and flags read
    // above are passed to LoadForm and to Connect alike.
    hr = manager->LoadForm(0, kLoadFormFlags, className, number(0), number(1),
                           mapiFolder.Get(), host.Get(), raw_.Get(), host.Get(),
                           mapi::IMAPIForm::kIid, form.PutVoid());
    if (FAILED(hr)) return TraceFailure("CItem::Display", 4, hr);
    // The host is connected to the form before the open verb runs; a failure in either step is
    // step 5.
    hr = host->Connect(form.Get(), number(0), number(1));
    if (SUCCEEDED(hr)) hr = form->DoVerb(mapi::kVerbOpen, nullptr, 0, nullptr);
    if (FAILED(hr)) return TraceFailure("CItem::Display", 5, hr);
    return S_OK;
}

HRESULT Item::GetClassID(com::CLSID* clsid) {
    if (clsid == nullptr) return E_POINTER;
    *clsid = korrel3::CLSID_Item;
    return S_OK;
}

// Only IItem reports rich error information; every other interface gets S_FALSE.
HRESULT Item::InterfaceSupportsErrorInfo(com::REFIID iid) {
    return iid == korrel3::IItem::kIid ? S_OK : com::S_FALSE;
}

}  // namespace korrel
