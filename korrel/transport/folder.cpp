/*
 * Implements the session's folder objects and their collection. A Folder keeps its EntryID,
 * StoreID, ID, custom info, options and restriction under mutex_. Setting the EntryID drops any
 * listener and reopens the folder through its store, then advises an AdviseSink on its contents
 * table unless the session reports no listeners. Send packs the folder's description (custom info,
 * then ID) into a storage file, and Resend records a job row before queueing a ResendJob on the
 * session's pool under the folder's ID. Folders maps EntryID hex text to Folder objects and holds
 * its own mutex while reading a folder's ID, so that lock comes first.
 */
#include "folder.h"

#include <optional>
#include <string_view>
#include <vector>

#include "advise_sink.h"
#include "collection_index.h"
#include "com/errorinfo.h"
#include "item.h"
#include "library_db.h"
#include "mapi/entryid.h"
#include "mapi_objects.h"
#include "module.h"
#include "property_block.h"
#include "resend_job.h"
#include "session.h"
#include "storage_file.h"
#include "trace_log.h"
#include "win/guid.h"

namespace korrel {

using com::E_FAIL;
using com::E_INVALIDARG;
using com::E_POINTER;
using com::FAILED;
using com::S_FALSE;
using com::S_OK;
using com::SUCCEEDED;

namespace {

// Counted in UTF-16 code units: an ID of 49 passes IsUsableFolderId, one of 50 fails.
constexpr size_t kFolderIdLimit = 49;

// Used for folder IDs that Folders::Add is not given, and for item IDs in CreateItem.
std::u16string NewFolderId() {
    return com::Utf8ToUtf16(win::GuidToString(win::NewGuid()));
}

// Any hex that FromHex rejects becomes E_FAIL; the caller traces its own step.
HRESULT EntryIdBytes(const std::u16string& hex, std::vector<mapi::BYTE>* bytes) {
    return FromHex(com::Utf16ToUtf8(hex), bytes) ? S_OK : E_FAIL;
}

}  // namespace

// The ID names the hash database, so it is kept to text fit for a file name. It must not be empty,
// must be at most kFolderIdLimit units, must not be "." or "..", and must hold no control
// characters, DEL, '/' or '\'. For example "..x" passes and "a/b" fails.
bool IsUsableFolderId(std::u16string_view id) {
    if (id.empty() || id.size() > kFolderIdLimit || id == u"." || id == u"..") return false;
    for (char16_t c : id)
        if (c < 0x20 || c == 0x7F || c == u'/' || c == u'\\') return false;
    return true;
}

// Folder ------------------------------------------------------------------------------------

Folder::Folder(com::ServerModule& module, Session2* session)
    : ModuleCounted(module),
      session_(session),
      connectionPoints_(this, {korrel3::DIID__IFolderEvents}) {}

// Releases the listener through DropListener; a folder that never listened has nothing to undo.
Folder::~Folder() {
    DropListener();
}

// No checks here: put_ID and Folders::Add call IsUsableFolderId and the uniqueness test first.
void Folder::SetCheckedId(std::u16string id) {
    std::lock_guard lock(mutex_);
    id_ = std::move(id);
}

// Each getter copies under the lock, so the caller gets a whole value even while another thread
// sets it.
std::u16string Folder::id() const {
    std::lock_guard lock(mutex_);
    return id_;
}

std::u16string Folder::entryId() const {
    std::lock_guard lock(mutex_);
    return entryId_;
}

std::u16string Folder::storeId() const {
    std::lock_guard lock(mutex_);
    return storeId_;
}

bool Folder::ignoresEvents() const {
    std::lock_guard lock(mutex_);
    return ignoreEvents_;
}

// True from a successful Listen until DropListener.
bool Folder::listening() const {
    std::lock_guard lock(mutex_);
    return sink_ != nullptr;
}

// StoreID is set first because put_EntryID opens the folder, and OpenStore reads storeId_.
HRESULT Folder::Register(const std::u16string& storeId, const std::u16string& entryId) {
    {
        std::lock_guard lock(mutex_);
        storeId_ = storeId;
    }
    return put_EntryID(com::Bstr(entryId).get());
}

// The three fields are taken under the lock and left empty, so a later call, such as the
// destructor's, finds nothing to undo.
void Folder::DropListener() {
    com::ComPtr<AdviseSink> sink;
    com::ComPtr<mapi::IMAPITable> table;
    com::ULONG connection = 0;
    {
        std::lock_guard lock(mutex_);
        table = std::move(table_);
        connection = std::exchange(connection_, 0);
        sink = std::move(sink_);
    }
    // Outside the folder's mutex: a batch reads the folder under the sink's.
    if (sink) sink->Detach();
    // A connection of 0 means none was made, so Unadvise runs only after a real advise.
    if (table && connection != 0) table->Unadvise(connection);
}

HRESULT Folder::get_EntryID(com::BSTR* result) {
    return CopyOutText(entryId(), result);
}

HRESULT Folder::put_EntryID(com::BSTR value) {
    {
        std::lock_guard lock(mutex_);
        entryId_ = std::u16string(com::BstrView(value));
    }
    // The old sink goes before the new opening, so at most one sink is advised. If opening fails,
    // the new EntryID stays set, the folder has no listener, and the traced error is returned.
    DropListener();
    HRESULT hr = OpenFolder();
    if (FAILED(hr)) return TraceFailure("CFolder::put_EntryID", 1, hr);
    return S_OK;
}

// Decodes storeId_ from hex to bytes before any MAPI call; bad hex fails as step 1.
HRESULT Folder::OpenStore(com::ULONG flags, com::IUnknown** result) {
    if (result == nullptr) return E_POINTER;
    *result = nullptr;
    std::vector<mapi::BYTE> storeId;
    std::u16string storeHex;
    {
        std::lock_guard lock(mutex_);
        storeHex = storeId_;
    }
    if (FAILED(EntryIdBytes(storeHex, &storeId)))
        return TraceFailure("CFolder::OpenStore", 1, E_FAIL);
    // Step 2: with a session but no MAPI session the result is E_HANDLE.
    if (!session_ || session_->mapiSession() == nullptr)
        return TraceFailure("CFolder::OpenStore", 2, session_ ? com::E_HANDLE : session_.missing());
    com::ComPtr<mapi::IMsgStore> store;
    // No UI parent and no interface identifier; `flags` go to MAPI unchanged, and the caller
    // receives the store's reference.
    HRESULT hr = session_->mapiSession()->OpenMsgStore(
        0, static_cast<mapi::ULONG>(storeId.size()),
        reinterpret_cast<mapi::ENTRYID*>(storeId.data()), nullptr, flags, store.Put());
    if (FAILED(hr)) return TraceFailure("CFolder::OpenStore", 3, hr);
    *result = store.Detach();
    return S_OK;
}

// The store through OpenStore (with `storeFlags`) and the folder in it.
HRESULT Folder::OpenStoreAndFolder(const char* operation, com::ULONG storeFlags,
                                   com::ComPtr<mapi::IMAPIFolder>* folder) {
    std::u16string entryHex, storeHex;
    {
        std::lock_guard lock(mutex_);
        entryHex = entryId_;
        storeHex = storeId_;
    }
    // Both identifiers must be set: an empty one fails as step 1 with E_POINTER before any MAPI
    // call.
    if (entryHex.empty() || storeHex.empty()) return TraceFailure(operation, 1, E_POINTER);
    std::vector<mapi::BYTE> entryId;
    if (FAILED(EntryIdBytes(entryHex, &entryId))) return TraceFailure(operation, 2, E_FAIL);
    com::ComPtr<com::IUnknown> storeObject;
    HRESULT hr = OpenStore(storeFlags, storeObject.Put());
    // Bad EntryID hex and a failed store share step 2 here. A failed OpenStore also leaves its own
    // CFolder::OpenStore line, so one failure shows as two lines.
    if (FAILED(hr)) return TraceFailure(operation, 2, hr);
    auto store = com::QueryTo<mapi::IMsgStore>(storeObject.Get());
    mapi::ULONG type = 0;
    com::ComPtr<com::IUnknown> object;
    // Flags 0 ask MAPI for read-only access. An object that does not answer IMAPIFolder becomes
    // E_NOINTERFACE and is traced as step 3, like an OpenEntry failure.
    hr = store->OpenEntry(static_cast<mapi::ULONG>(entryId.size()),
                          reinterpret_cast<mapi::ENTRYID*>(entryId.data()), nullptr, 0, &type,
                          object.Put());
    if (SUCCEEDED(hr)) {
        *folder = com::QueryTo<mapi::IMAPIFolder>(object.Get());
        if (!*folder) hr = com::E_NOINTERFACE;
    }
    if (FAILED(hr)) return TraceFailure(operation, 3, hr);
    return S_OK;
}

// The folder is opened with MDB_NO_MAIL first, so a bad identifier fails even when nothing will
// listen. When the session's NoListeners says so, that check is all that happens and no sink is
// advised.
HRESULT Folder::OpenFolder() {
    com::ComPtr<mapi::IMAPIFolder> folder;
    HRESULT hr = OpenStoreAndFolder("CFolder::OpenFolder", mapi::MDB_NO_MAIL, &folder);
    if (FAILED(hr)) return hr;
    if (!session_) return TraceFailure("CFolder::OpenFolder", 4, session_.missing());
    bool noListeners = false;
    hr = session_->NoListeners(&noListeners);
    if (FAILED(hr)) return TraceFailure("CFolder::OpenFolder", 4, hr);
    return noListeners ? S_OK : Listen(folder.Get());
}

// The folder's hash database is opened (its directories made) and a sink is advised on the
// contents table for table-modified events. What the sink does with the events is the
// notification path's.
HRESULT Folder::Listen(mapi::IMAPIFolder* folder) {
    com::ComPtr<mapi::IMAPITable> table;
    HRESULT hr = folder->GetContentsTable(0, table.Put());
    if (FAILED(hr)) return TraceFailure("CFolder::OpenFolder", 5, hr);
    // The hash database is named by the folder's ID in UTF-8, which is why put_ID keeps IDs usable
    // in a file name.
    session_->HashDatabase(com::Utf16ToUtf8(id()));
    com::ComPtr<com::IUnknown> storeObject;
    hr = OpenStore(mapi::MDB_NO_MAIL, storeObject.Put());
    if (FAILED(hr)) return TraceFailure("CFolder::OpenFolder", 5, hr);
    com::ComPtr<AdviseSink> sink = com::MakeObject<AdviseSink>(Module());
    // The sink receives the session, this folder, the store, the table and copies of the three
    // identifiers, all before Advise, so a notification arriving at once finds it ready.
    sink->Attach({session_.get(), this, com::QueryTo<mapi::IMsgStore>(storeObject.Get()), table,
                  entryId(), storeId(), id()});
    com::ULONG connection = 0;
    hr = table->Advise(mapi::fnevTableModified, sink.Get(), &connection);
    if (FAILED(hr)) return TraceFailure("CFolder::OpenFolder", 6, hr);
    // The fields are stored only after Advise succeeds, so after any earlier failure listening()
    // stays false and DropListener has nothing to unadvise.
    std::lock_guard lock(mutex_);
    table_ = table;
    connection_ = connection;
    sink_ = sink;
    return S_OK;
}

HRESULT Folder::get_Raw(com::IUnknown** result) {
    if (result == nullptr) return E_POINTER;
    *result = nullptr;
    com::ComPtr<mapi::IMAPIFolder> folder;
    // Store flags 0 here, unlike OpenFolder's MDB_NO_MAIL; the caller owns the folder reference
    // handed out.
    HRESULT hr = OpenStoreAndFolder("CFolder::get_Raw", 0, &folder);
    if (FAILED(hr)) return hr;
    *result = folder.Detach();
    return S_OK;
}

// Opens store and folder and discards both: the result says only whether they open now.
HRESULT Folder::Validate() {
    com::ComPtr<mapi::IMAPIFolder> folder;
    return OpenStoreAndFolder("CFolder::Validate", 0, &folder);
}

HRESULT Folder::get_CustomInfo(com::BSTR* result) {
    std::lock_guard lock(mutex_);
    return CopyOutText(customInfo_, result);
}

HRESULT Folder::put_CustomInfo(com::BSTR value) {
    std::lock_guard lock(mutex_);
    customInfo_ = std::u16string(com::BstrView(value));
    return S_OK;
}

HRESULT Folder::get_StoreID(com::BSTR* result) {
    std::lock_guard lock(mutex_);
    return CopyOutText(storeId_, result);
}

HRESULT Folder::put_StoreID(com::BSTR value) {
    std::lock_guard lock(mutex_);
    storeId_ = std::u16string(com::BstrView(value));
    return S_OK;
}

HRESULT Folder::get_ID(com::BSTR* result) {
    return CopyOutText(id(), result);
}

// The ID must be unique among the registered folders (this one aside) and usable in a file
// name.
HRESULT Folder::put_ID(com::BSTR value) {
    const std::u16string id(com::BstrView(value));
    if (!IsUsableFolderId(id)) return TraceFailure("CFolder::put_ID", 1, E_INVALIDARG);
    if (session_) {
        com::ComPtr<korrel3::IFolders> folders;
        HRESULT hr = session_->get_Folders(folders.Put());
        com::ComPtr<korrel3::IFolder> found;
        if (SUCCEEDED(hr))
            hr = folders->Find(com::Variant(id).get(), com::Variant::Missing().get(),
                               com::Variant::Missing().get(), found.Put());
        // Find returned another folder with this ID, which is rejected through error info. Finding
        // this folder itself is allowed, so setting an unchanged ID succeeds.
        if (SUCCEEDED(hr) && found.Get() != static_cast<korrel3::IFolder*>(this))
            return com::ReportError(u"korrel3.Folder.1", u"Folder already exists", com::GUID_NULL,
                                    com::DISP_E_EXCEPTION);
        // DISP_E_MEMBERNOTFOUND is Find's answer for no match, not an error.
        if (FAILED(hr) && hr != com::DISP_E_MEMBERNOTFOUND)
            return TraceFailure("CFolder::put_ID", 2, hr);
    }
    SetCheckedId(id);
    return S_OK;
}

HRESULT Folder::get_IgnoreEvents(com::VARIANT_BOOL* result) {
    if (result == nullptr) return E_POINTER;
    *result = ignoresEvents() ? com::VARIANT_TRUE : com::VARIANT_FALSE;
    return S_OK;
}

HRESULT Folder::put_IgnoreEvents(com::VARIANT_BOOL value) {
    std::lock_guard lock(mutex_);
    ignoreEvents_ = value != com::VARIANT_FALSE;
    return S_OK;
}

HRESULT Folder::get_Options(korrel3::IOptions** result) {
    if (result == nullptr) return E_POINTER;
    std::lock_guard lock(mutex_);
    // Made once under the lock with UpdateReadStatus set to true; every later call hands out a new
    // reference to the same object.
    if (!options_) {
        auto options = com::MakeObject<Options>(Module());
        options->Add(u"UpdateReadStatus", com::Variant(true));
        options_ = options;
    }
    *result = com::ComPtr<korrel3::IOptions>(options_).Detach();
    return S_OK;
}

HRESULT Folder::get_Restriction(korrel3::IKorrelRestrict** result) {
    if (result == nullptr) return E_POINTER;
    std::lock_guard lock(mutex_);
    *result = com::ComPtr<korrel3::IKorrelRestrict>(restriction_).Detach();  // may be none
    return S_OK;
}

HRESULT Folder::put_Restriction(korrel3::IKorrelRestrict* value) {
    com::ComPtr<korrel3::IKorrelRestrict> restriction;
    if (value != nullptr) {
        // The pointer is queried rather than stored as given, so the folder holds its own
        // reference to the IKorrelRestrict interface. On failure the previous restriction stays;
        // null clears it.
        HRESULT hr = value->QueryInterface(korrel3::IKorrelRestrict::kIid, restriction.PutVoid());
        if (FAILED(hr)) return hr;
    }
    std::lock_guard lock(mutex_);
    restriction_ = restriction;
    return S_OK;
}

HRESULT Folder::CreateItem(com::VARIANT stream, com::VARIANT id, korrel3::IItem** result) {
    if (result == nullptr) return E_POINTER;
    *result = nullptr;
    auto item = com::MakeObject<Item>(Module(), session_.get());
    // The item's ID is the string given, or else a new GUID text; IsUsableFolderId's checks do not
    // apply here.
    const std::u16string itemId = IsString(id) ? StringOf(id) : NewFolderId();
    item->put_ID(com::Bstr(itemId).get());
    {
        // The folder's three identifiers are copied under one lock, so the item never pairs an
        // EntryID with another store's ID.
        std::lock_guard lock(mutex_);
        item->setParentFolderEntryId(com::Bstr(entryId_));
        item->setStoreId(com::Bstr(storeId_));
        item->setFolderId(com::Bstr(id_));
    }
    HRESULT hr = item->put_Stream(stream);
    if (FAILED(hr)) return TraceFailure("CFolder::CreateItem", 1, hr);
    // The caller's reference comes from QueryInterface; the local `item` reference goes at return.
    return item->QueryInterface(korrel3::IItem::kIid, reinterpret_cast<void**>(result));
}

// Packs the description into the package file of the recipients (the folder's EntryID when
// none are given).
HRESULT Folder::Send(com::VARIANT recipients) {
    // A string names the recipients; a missing (VT_ERROR) or empty argument means the folder's
    // EntryID; any other type is E_INVALIDARG. The text is the key of the package file.
    std::u16string key;
    if (IsString(recipients))
        key = StringOf(recipients);
    else if (recipients.vt == com::VT_ERROR || recipients.vt == com::VT_EMPTY)
        key = entryId();
    else
        return TraceFailure("CFolder::Send", 1, E_INVALIDARG);
    if (!session_) return TraceFailure("CFolder::Send", 2, session_.missing());
    com::ComPtr<korrel3::IStorageFile> file;
    HRESULT hr = PackageFileFor(*session_.get(), key, "CFolder::Send", &file);
    if (FAILED(hr)) return hr;
    // From here on, Unlock below is reached whatever happens in between.
    hr = static_cast<StorageFile*>(file.Get())->LockForWriting();
    if (FAILED(hr)) return TraceFailure("CFolder::Send", 4, hr);
    com::Variant element;
    // The element is found by the folder's ID; Save(IStorage) writes the description into its
    // Contents stream.
    hr = file->OpenFolder(com::Bstr(id()).get(), element.Put());
    com::ComPtr<com::IStorage> storage;
    if (SUCCEEDED(hr)) {
        storage = com::QueryTo<com::IStorage>(element.get().punkVal);
        hr = storage ? Save(storage.Get(), com::TRUE) : com::E_NOINTERFACE;
    }
    // Both references into the file are let go before Unlock, so nothing from this call still
    // holds the folder's element while the file is committed.
    storage.Reset();
    element = com::Variant();
    const HRESULT unlocked = file->Unlock();  // the commit: what was packed reaches the file
    // Unlock runs even after a failed save. Its result counts only when the save succeeded, so the
    // first error is the one traced as step 5.
    if (SUCCEEDED(hr)) hr = unlocked;
    if (FAILED(hr)) return TraceFailure("CFolder::Send", 5, hr);
    return S_OK;
}

// Resend jobs ------------------------------------------------------------------------------

namespace {

// Three parameters in order: job ID, folder ID, recipients, as Resend binds them.
constexpr const char* kInsertResendJob =
    "\n\t\tINSERT INTO tblUnfinishedResendJob (JobID, FolderID,Recipients) VALUES (?,?, ?)\n\t";

// The job's progress object: an object that converts to VT_DISPATCH must offer
// IKorrelProgress; a value that is no object, or an empty object reference, means none.
HRESULT ProgressOf(const com::VARIANT& value, com::ComPtr<korrel3::IKorrelProgress>* progress) {
    com::Variant object;
    // A missing optional argument (VT_ERROR) does not convert to VT_DISPATCH, so leaving out the
    // progress bar means no progress. An object lacking IKorrelProgress makes QueryInterface fail,
    // and the resend stops.
    if (FAILED(com::VariantChangeType(object.ptr(), &value, 0, com::VT_DISPATCH)) ||
        object.get().pdispVal == nullptr)
        return S_OK;
    return object.get().pdispVal->QueryInterface(korrel3::IKorrelProgress::kIid,
                                                 progress->PutVoid());
}

// Anything that cannot become VT_BOOL, a missing argument among them, counts as false. A number
// converts as nonzero-is-true, so 2 is true and 0 false.
bool BooleanOf(const com::VARIANT& value) {
    com::Variant flag;
    return SUCCEEDED(com::VariantChangeType(flag.ptr(), &value, 0, com::VT_BOOL)) &&
           flag.get().boolVal != com::VARIANT_FALSE;
}

}  // namespace

// Records the job, then queues it; a request that a waiting one covers takes its row back.
HRESULT Folder::Resend(com::BSTR recipients, com::VARIANT jobId, com::VARIANT resendAll,
                       com::VARIANT progressBar) {
    // A job ID given as a string is used as it is; otherwise a new GUID text is made, so each row
    // Resend inserts has one.
    const std::u16string job =
        IsString(jobId) ? StringOf(jobId) : com::Utf8ToUtf16(win::GuidToString(win::NewGuid()));
    if (!session_) return TraceFailure("CFolder::Resend", 2, session_.missing());
    LibraryStatement insert(session_->database(), "CFolder::Resend");
    HRESULT hr = insert.Prepare(kInsertResendJob);
    if (SUCCEEDED(hr)) hr = insert.command().SetString(1, com::Utf16ToUtf8(job), kJobIdSize);
    if (SUCCEEDED(hr)) hr = insert.command().SetString(2, com::Utf16ToUtf8(id()), kJobIdSize);
    if (SUCCEEDED(hr))
        hr = insert.command().SetString(3, com::Utf16ToUtf8(com::BstrView(recipients)),
                                        kRecipientsSize);
    if (hr == E_INVALIDARG) return TraceFailure("CFolder::Resend", 3, hr);  // too long
    if (SUCCEEDED(hr)) hr = insert.Execute();
    if (FAILED(hr)) return hr;  // traced
    ResendRequest request;
    request.recipients = std::u16string(com::BstrView(recipients));
    request.jobId = job;
    request.resendAll = BooleanOf(resendAll);
    // Set because the row was inserted above; ResendEx, which inserts none, leaves it false.
    request.recorded = true;
    hr = QueueResend(std::move(request), progressBar);
    // S_FALSE means a waiting resend of this folder already covers the request, so the row
    // inserted above is removed again and the caller sees S_OK.
    if (hr == S_FALSE) {
        ForgetResendJob(*session_.get(), job, id(), "CFolder::Resend");
        hr = S_OK;
    }
    return hr;
}

HRESULT Folder::ResendEx(com::BSTR recipients, korrel3::IKorrelRestrict* restriction,
                         com::VARIANT resendAll, com::VARIANT jobId, com::VARIANT progressBar) {
    // A restriction is required. The failure is traced under the CFolder::Resend name as step 1,
    // the same as QueueResend's first step.
    if (restriction == nullptr) return TraceFailure("CFolder::Resend", 1, E_INVALIDARG);
    ResendRequest request;
    request.recipients = std::u16string(com::BstrView(recipients));
    // Without a string the job ID stays empty: no GUID is made, and no database row is written for
    // this kind of resend.
    request.jobId = IsString(jobId) ? StringOf(jobId) : std::u16string();
    request.resendAll = BooleanOf(resendAll);
    request.restriction = com::ComPtr<korrel3::IKorrelRestrict>(restriction);
    HRESULT hr = QueueResend(std::move(request), progressBar);
    return hr == S_FALSE ? S_OK : hr;
}

HRESULT Folder::QueueResend(ResendRequest request, const com::VARIANT& progressBar) {
    // The progress argument is checked before the store is opened, so a bad progress object fails
    // before anything is created.
    HRESULT hr = ProgressOf(progressBar, &request.progress);
    if (FAILED(hr)) return TraceFailure("CFolder::Resend", 1, hr);
    com::ComPtr<com::IUnknown> storeObject;
    hr = OpenStore(mapi::MDB_NO_MAIL, storeObject.Put());
    if (FAILED(hr)) return TraceFailure("CFolder::Resend", 2, hr);
    std::unique_ptr<ResendJob> job;
    hr = ResendJob::Create(session_.get(), *this, com::QueryTo<mapi::IMsgStore>(storeObject.Get()),
                           std::move(request), &job);
    if (FAILED(hr)) return TraceFailure("CFolder::Resend", 3, hr);
    if (!session_) return TraceFailure("CFolder::Resend", 4, session_.missing());
    // The folder's resends run one after the other: two walking it together would report
    // every change twice.
    const std::string line = com::Utf16ToUtf8(job->folderId());
    // `line` is the job's folder ID in UTF-8, the text the pool groups jobs by.
    hr = session_->resendPool().Add(line, std::move(job));
    if (FAILED(hr)) return TraceFailure("CFolder::Resend", 4, hr);
    return hr;  // S_FALSE: a waiting resend of the folder does it
}

// The description ---------------------------------------------------------------------------

HRESULT Folder::Save(com::IStream* stream, com::BOOL) {
    if (stream == nullptr) return E_POINTER;
    // The block holds two strings, custom info and then the ID. Load reads them in that order and
    // GetSizeMax builds the same block, so all three must change together.
    PropertyBlockWriter block;
    {
        std::lock_guard lock(mutex_);
        block.String(com::Bstr(customInfo_));
        block.String(com::Bstr(id_));
    }
    return block.WriteTo(stream);
}

HRESULT Folder::Load(com::IStream* stream) {
    if (stream == nullptr) return E_POINTER;
    PropertyBlockReader block(stream);
    com::Bstr customInfo, id;
    // Fields are read into locals first; the folder changes only when Begin, both strings and End
    // all succeed.
    HRESULT hr = block.Begin();
    if (SUCCEEDED(hr)) hr = block.String(&customInfo);
    if (SUCCEEDED(hr)) hr = block.String(&id);
    if (SUCCEEDED(hr)) hr = block.End();
    if (FAILED(hr)) return hr;
    std::lock_guard lock(mutex_);
    customInfo_ = std::u16string(customInfo.view());
    id_ = std::u16string(id.view());
    return S_OK;
}

// The size is exact: the block is built as Save would write it and then measured.
HRESULT Folder::GetSizeMax(std::uint64_t* size) {
    if (size == nullptr) return E_POINTER;
    PropertyBlockWriter block;
    std::lock_guard lock(mutex_);
    block.String(com::Bstr(customInfo_));
    block.String(com::Bstr(id_));
    *size = block.bytes().size();
    return S_OK;
}

HRESULT Folder::Save(com::IStorage* storage, com::BOOL) {
    if (storage == nullptr) return E_POINTER;
    com::ComPtr<com::IStream> contents;
    // STGM_CREATE replaces a Contents stream left by an earlier save of the element.
    HRESULT hr = storage->CreateStream(
        u"Contents", com::STGM_CREATE | com::STGM_READWRITE | com::STGM_SHARE_EXCLUSIVE, 0, 0,
        contents.Put());
    return SUCCEEDED(hr) ? Save(contents.Get(), com::TRUE) : hr;
}

HRESULT Folder::Load(com::IStorage* storage) {
    if (storage == nullptr) return E_POINTER;
    com::ComPtr<com::IStream> contents;
    // Reads the stream that Save(IStorage) creates; a storage without it fails with OpenStream's
    // error.
    HRESULT hr = storage->OpenStream(u"Contents", nullptr,
                                     com::STGM_READ | com::STGM_SHARE_EXCLUSIVE, 0, contents.Put());
    return SUCCEEDED(hr) ? Load(contents.Get()) : hr;
}

HRESULT Folder::GetClassID(com::CLSID* clsid) {
    if (clsid == nullptr) return E_POINTER;
    *clsid = korrel3::CLSID_Folder;
    return S_OK;
}

HRESULT Folder::EnumConnectionPoints(com::IEnumConnectionPoints** points) {
    return connectionPoints_.EnumConnectionPoints(points);
}

HRESULT Folder::FindConnectionPoint(com::REFIID iid, com::IConnectionPoint** point) {
    return connectionPoints_.FindConnectionPoint(iid, point);
}

// Folders -----------------------------------------------------------------------------------

Folders::Folders(com::ServerModule& module, Session2* session)
    : ModuleCounted(module), session_(session) {}

// The enumerator holds the folders as they are now; later adds or removes do not change one
// already handed out.
HRESULT Folders::get__NewEnum(com::IUnknown** result) {
    std::lock_guard lock(mutex_);
    return EnumerateValues(folders_, result);
}

HRESULT Folders::get_Count(com::LONG* result) {
    if (result == nullptr) return E_POINTER;
    std::lock_guard lock(mutex_);
    *result = static_cast<com::LONG>(folders_.size());
    return S_OK;
}

// MAPI decides whether two identifiers name one folder, so other spellings of the same
// identifier (case, short-term forms) find it too.
HRESULT Folders::ItemByEntryId(const std::u16string& hex, Folder** found) const {
    // Reads folders_ without locking; get_Item calls it with mutex_ held. Registered keys are
    // compared in map order, and the first match wins.
    std::vector<mapi::BYTE> wanted;
    if (FAILED(EntryIdBytes(hex, &wanted))) return TraceFailure("CFolders::get_Item", 1, E_FAIL);
    if (!session_ || session_->mapiSession() == nullptr) return session_.missing();
    for (const auto& [key, folder] : folders_) {
        std::vector<mapi::BYTE> registered;
        // A key that is not valid hex is traced as step 2 and skipped; it does not fail the
        // search.
        if (FAILED(EntryIdBytes(key, &registered))) {
            TraceFailure("CFolders::get_Item", 2, E_FAIL);
            continue;
        }
        com::ULONG same = 0;
        HRESULT hr = session_->mapiSession()->CompareEntryIDs(
            static_cast<mapi::ULONG>(wanted.size()),
            reinterpret_cast<mapi::ENTRYID*>(wanted.data()),
            static_cast<mapi::ULONG>(registered.size()),
            reinterpret_cast<mapi::ENTRYID*>(registered.data()), 0, &same);
        // A failed comparison counts as no match; only a nonzero `same` returns the folder.
        if (SUCCEEDED(hr) && same != 0) {
            *found = folder.Get();
            return S_OK;
        }
    }
    return E_FAIL;
}

HRESULT Folders::get_Item(com::VARIANT index, com::VARIANT* result) {
    if (result == nullptr) return E_POINTER;
    com::VariantInit(result);
    CollectionIndex at;
    HRESULT hr = ReadCollectionIndex(index, &at);
    if (FAILED(hr)) return hr;
    std::lock_guard lock(mutex_);
    Folder* found = nullptr;
    // A string Index goes through MAPI rather than folders_.find, so get_Item and Remove can
    // disagree: another spelling found here is not found by Remove.
    if (at.byKey) {
        hr = ItemByEntryId(at.key, &found);
        if (FAILED(hr)) return hr;
    } else {
        auto it = folders_.end();
        // Positions count from 1 in key order: with three folders, Index 3 is the last, 4 is
        // E_FAIL and 0 is E_INVALIDARG.
        hr = EntryAt(folders_, at.position, E_FAIL, &it);
        if (FAILED(hr)) return hr;
        found = it->second.Get();
    }
    *result = com::Variant(static_cast<com::IDispatch*>(found)).Detach();
    return S_OK;
}

// The caller holds mutex_, and reading folder->id() takes each folder's mutex inside it. Either a
// matching ID or an exact key match is enough; with both pointers null nothing matches.
Folder* Folders::FindLocked(const std::u16string* id, const std::u16string* entryId) const {
    for (const auto& [key, folder] : folders_)
        if ((id && folder->id() == *id) || (entryId && key == *entryId)) return folder.Get();
    return nullptr;
}

HRESULT Folders::Find(com::VARIANT id, com::VARIANT entryId, com::VARIANT,
                      korrel3::IFolder** result) {
    if (result == nullptr) return E_POINTER;
    *result = nullptr;
    const std::u16string idText = IsString(id) ? StringOf(id) : std::u16string();
    const std::u16string entryText = IsString(entryId) ? StringOf(entryId) : std::u16string();
    std::lock_guard lock(mutex_);
    Folder* found =
        FindLocked(IsString(id) ? &idText : nullptr, IsString(entryId) ? &entryText : nullptr);
    // No match is DISP_E_MEMBERNOTFOUND, which Folder::put_ID takes to mean no duplicate.
    if (found == nullptr) return com::DISP_E_MEMBERNOTFOUND;
    return found->QueryInterface(korrel3::IFolder::kIid, reinterpret_cast<void**>(result));
}

namespace {

// The store an entry identifier (hex) names, through its provider; none when it cannot be
// decoded.
std::optional<com::GUID> StoreOfEntryId(std::string_view hex) {
    const auto bytes = mapi::BinFromHex(hex);
    mapi::EntryId id;
    if (!bytes || com::FAILED(mapi::EntryId::Decode(bytes->data(),
                                                    static_cast<mapi::ULONG>(bytes->size()), &id)))
        return std::nullopt;
    // The provider GUID stands for the store when AnyInStoreOf compares them.
    return id.provider;
}

}  // namespace

// Leans toward true: an entryId that cannot be decoded answers true, and so does any registered
// key that cannot be decoded. With no folders registered and a decodable entryId, the answer is
// false.
bool Folders::AnyInStoreOf(std::string_view entryId) const {
    const auto store = StoreOfEntryId(entryId);
    if (!store) return true;
    std::lock_guard lock(mutex_);
    for (const auto& [key, folder] : folders_) {
        const auto folderStore = StoreOfEntryId(com::Utf16ToUtf8(key));
        if (!folderStore || *folderStore == *store) return true;
    }
    return false;
}

HRESULT Folders::Add(com::BSTR entryId, com::BSTR storeId, com::VARIANT id, com::VARIANT,
                     korrel3::IFolder** result) {
    if (result == nullptr) return E_POINTER;
    *result = nullptr;
    // The key is the EntryID text exactly as given; the duplicate check does not use get_Item's
    // MAPI comparison.
    const std::u16string key(com::BstrView(entryId));
    const std::u16string folderId = IsString(id) ? StringOf(id) : NewFolderId();
    std::lock_guard lock(mutex_);
    // Checks run under the lock in this order: EntryID already a key (step 1), unusable ID, then
    // an ID already in use, which is reported through error info.
    if (folders_.count(key) != 0) return TraceFailure("CFolders::Add", 1, E_FAIL);
    if (!IsUsableFolderId(folderId)) return TraceFailure("CFolders::Add", 3, E_INVALIDARG);
    if (FindLocked(&folderId, nullptr) != nullptr) {
        TraceFailure("CFolders::Add", 3, com::DISP_E_EXCEPTION);
        return com::ReportError(u"korrel3.Folder.1", u"Folder already exists", com::GUID_NULL,
                                com::DISP_E_EXCEPTION);
    }
    auto folder = com::MakeObject<Folder>(Module(), session_.get());
    folder->SetCheckedId(folderId);
    // Register opens the folder and may advise its listener while mutex_ is held. On failure the
    // folder is not added and goes with its last reference.
    HRESULT hr = folder->Register(std::u16string(com::BstrView(storeId)), key);
    if (FAILED(hr)) return TraceFailure("CFolders::Add", 3, hr);
    // Inserted only after Register has succeeded.
    folders_[key] = folder;
    return folder->QueryInterface(korrel3::IFolder::kIid, reinterpret_cast<void**>(result));
}

HRESULT Folders::Remove(com::VARIANT index) {
    CollectionIndex at;
    HRESULT hr = ReadCollectionIndex(index, &at);
    if (FAILED(hr)) return hr;
    com::ComPtr<Folder> removed;  // released after the lock
    std::lock_guard lock(mutex_);
    auto it = folders_.end();
    // Remove matches a key exactly, and answers a position beyond the last with E_INVALIDARG where
    // get_Item gives E_FAIL.
    hr = FindEntry(folders_, at, E_INVALIDARG, &it);
    if (FAILED(hr)) return hr;
    // `removed` is declared before the lock guard, so it is destroyed after the guard unlocks. If
    // it held the last reference, the folder's destructor drops its listener outside mutex_.
    removed = std::move(it->second);
    folders_.erase(it);
    return S_OK;
}

}  // namespace korrel
