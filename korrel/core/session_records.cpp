// The session's members for item locks, jobs and item records.
#include "collection_index.h"
#include "folder.h"
#include "item.h"
#include "module.h"
#include "session.h"
#include "storage_processor.h"
#include "trace_log.h"

namespace korrel {

using com::E_FAIL;
using com::E_INVALIDARG;
using com::E_POINTER;
using com::FAILED;
using com::S_OK;
using com::SUCCEEDED;

namespace {

constexpr const char* kSelectReceiveJobs = "SELECT Path, Tag FROM tblUnfinishedReceiveJob";
constexpr const char* kDeleteResendJobs = "DELETE * FROM tblUnfinishedResendJob;";
constexpr const char* kImportItem =
    "\n\t\tINSERT INTO tblItem (ID,EntryID,StoreID, LastModified, Version)\n\t\t\tVALUES "
    "(?,?,?,Now(), 3.0)\n\t";
constexpr const char* kDeleteItem = "\n\t\tDELETE * FROM tblItem WHERE ID=?\n\t";

std::string LockKey(com::BSTR entryId, com::BSTR storeId) {
    return com::Utf16ToUtf8(com::BstrView(entryId)) + com::Utf16ToUtf8(com::BstrView(storeId));
}

}  // namespace

// Item locks --------------------------------------------------------------------------------

HRESULT Session2::LockItem(com::BSTR entryId, com::BSTR storeId, com::VARIANT_BOOL autoUnlock) {
    std::lock_guard lock(locksMutex_);
    locks_.emplace(LockKey(entryId, storeId), autoUnlock == com::VARIANT_TRUE);  // kept if there
    return S_OK;
}

HRESULT Session2::UnlockItem(com::BSTR itemId, com::BSTR storeId) {
    std::lock_guard lock(locksMutex_);
    return locks_.erase(LockKey(itemId, storeId)) != 0 ? S_OK : E_FAIL;
}

HRESULT Session2::IsItemLocked(com::BSTR entryId, com::BSTR storeId, com::VARIANT_BOOL* result) {
    if (result == nullptr) return E_POINTER;
    std::lock_guard lock(locksMutex_);
    *result = locks_.count(LockKey(entryId, storeId)) != 0 ? com::VARIANT_TRUE : com::VARIANT_FALSE;
    return S_OK;
}

HRESULT Session2::DropLock(com::BSTR entryId, com::BSTR storeId) {
    std::lock_guard lock(locksMutex_);
    auto it = locks_.find(LockKey(entryId, storeId));
    if (it != locks_.end() && it->second) locks_.erase(it);
    return S_OK;
}

// Jobs --------------------------------------------------------------------------------------

// Receive jobs that an earlier run left unfinished are queued again in the order they were
// recorded: a package received later must be applied later, or an older state would win.
HRESULT Session2::ResumeJobs(com::LONG flags) {
    if (flags != korrel3::kr_rs_Both) return S_OK;
    if (!database_) return TraceFailure("CSession2::ResumeJobs", 1, kNoDataSource);
    LibraryStatement select(*database_, "CSession2::ResumeJobs");
    std::unique_ptr<db::oledb::Rowset> rows;
    HRESULT hr = select.Prepare(kSelectReceiveJobs);
    if (SUCCEEDED(hr)) hr = select.Execute(nullptr, &rows);
    if (FAILED(hr)) return hr;  // traced
    std::vector<std::pair<std::string, std::string>> jobs;
    while (rows->MoveNext() == S_OK) {
        std::string path, tag;
        bool isNull = false;
        rows->GetString(0, kPathSize + 1, &path, &isNull);
        rows->GetString(1, kTagSize + 1, &tag, &isNull);
        jobs.emplace_back(std::move(path), std::move(tag));
    }
    for (auto& [path, tag] : jobs) {
        TraceLog::Process().Trace("CSession2::ResumeJobs", 4, "Resuming %s", path.c_str());
        hr = receivePool_->Add(std::make_unique<StorageProcessor>(this, std::move(path), std::move(tag)));
        if (FAILED(hr)) TraceFailure("CSession2::ResumeJobs", 4, hr);
    }
    return S_OK;
}

// Every resend queued or running now is stopped before this returns: one that had not
// started never runs, a running one looks at its stop before each call to the client and
// ends there (a call already made finishes). There is no wait for them, as the client may
// cancel from inside one of their callbacks. Resends queued afterwards run normally, a
// folder's once its stopped one has ended.
HRESULT Session2::CancelResend(com::VARIANT) {
    if (resendPool_) resendPool_->Stop();
    if (!database_) return TraceFailure("CSession2::CancelResend", 2, kNoDataSource);
    LibraryStatement remove(*database_, "CSession2::CancelResend");
    HRESULT hr = remove.Prepare(kDeleteResendJobs);
    if (SUCCEEDED(hr)) hr = remove.Execute();
    return FAILED(hr) ? hr : S_OK;  // traced
}

// Item records ------------------------------------------------------------------------------

HRESULT Session2::ImportItem(com::BSTR id, com::BSTR entryId, com::BSTR storeId) {
    HRESULT hr = InsertImportedRow(id, entryId, storeId);
    if (FAILED(hr)) return hr;  // traced
    hr = RememberImportedMessage(entryId, storeId);
    if (FAILED(hr)) TraceFailure("CSession2::ImportItem", 4, hr);
    return S_OK;
}

HRESULT Session2::OpenRecordsSession() {
    return recordsDatabase_ ? S_OK : database_->OpenSession(&recordsDatabase_);
}

// Through the kept records session; its failures are traced as a statement's are (step 1
// opening the session, 2 preparing and binding, 3 executing).
HRESULT Session2::InsertImportedRow(com::BSTR id, com::BSTR entryId, com::BSTR storeId) {
    constexpr const char* kOperation = "CSession2::ImportItem";
    if (!database_) return TraceFailure(kOperation, 1, kNoDataSource);
    std::lock_guard lock(recordsMutex_);
    HRESULT hr = OpenRecordsSession();
    if (FAILED(hr)) return TraceFailure(kOperation, 1, hr);
    std::unique_ptr<db::oledb::Command> insert;
    hr = recordsDatabase_->Prepare(kImportItem, &insert);
    if (SUCCEEDED(hr)) hr = insert->SetString(1, com::Utf16ToUtf8(com::BstrView(id)), kItemIdSize);
    if (SUCCEEDED(hr))
        hr = insert->SetString(2, com::Utf16ToUtf8(com::BstrView(entryId)), kEntryIdSize);
    if (SUCCEEDED(hr))
        hr = insert->SetString(3, com::Utf16ToUtf8(com::BstrView(storeId)), kStoreIdSize);
    if (FAILED(hr)) return TraceFailure(kOperation, 2, hr);
    long changed = 0;
    hr = insert->Execute(&changed);
    if (FAILED(hr)) return TraceFailure(kOperation, 3, hr);
    return S_OK;
}

// The client registers a message it has just written itself: its current fingerprint goes
// into the hash database of the registered folder that holds it, so the client's own write
// is not reported back, while a later edit of the message is. A message that does not open
// or lies in no registered folder has no fingerprint to keep; one of a store in which no
// folder is registered (a first copy's source, often) is not even opened.
HRESULT Session2::RememberImportedMessage(com::BSTR entryId, com::BSTR storeId) {
    com::ComPtr<korrel3::IFolders> folders;
    HRESULT hr = get_Folders(folders.Put());
    if (SUCCEEDED(hr) && !static_cast<Folders*>(folders.Get())
                              ->AnyInStoreOf(com::Utf16ToUtf8(com::BstrView(entryId))))
        return S_OK;
    auto item = com::MakeObject<Item>(Module(), this);
    item->put_EntryID(entryId);
    item->setStoreId(com::Bstr(com::BstrView(storeId)));
    com::ComPtr<com::IUnknown> raw;
    com::ComPtr<korrel3::IFolder> folder;
    if (FAILED(item->get_Raw(raw.Put())) || FAILED(item->get_Folder(folder.Put()))) return S_OK;
    com::Bstr folderId, key;
    hr = folder->get_ID(folderId.Put());
    if (SUCCEEDED(hr)) hr = item->put_Raw(raw.Get());  // its own long-term identifier
    if (SUCCEEDED(hr)) hr = item->get_EntryID(key.Put());
    if (FAILED(hr)) return hr;
    auto message = com::QueryTo<mapi::IMessage>(raw.Get());
    return HashDatabase(folderId.utf8()).SetHash(key.utf8(), message.Get());
}

// Through the kept records session, traced as a statement is (step 1 opening the session,
// 2 preparing and binding, 3 executing).
HRESULT Session2::DeleteItem(com::BSTR id) {
    constexpr const char* kOperation = "CSession2::DeleteItem";
    if (!database_) return TraceFailure(kOperation, 1, kNoDataSource);
    std::lock_guard lock(recordsMutex_);
    HRESULT hr = OpenRecordsSession();
    if (FAILED(hr)) return TraceFailure(kOperation, 1, hr);
    std::unique_ptr<db::oledb::Command> remove;
    hr = recordsDatabase_->Prepare(kDeleteItem, &remove);
    if (FAILED(hr)) return TraceFailure(kOperation, 2, hr);
    hr = remove->SetString(1, com::Utf16ToUtf8(com::BstrView(id)), kItemIdSize);
    if (hr == E_INVALIDARG) return TraceFailure(kOperation, 2, hr);
    if (FAILED(hr)) return hr;
    long changed = 0;
    hr = remove->Execute(&changed);
    return FAILED(hr) ? TraceFailure(kOperation, 3, hr) : S_OK;
}

// Bulks -------------------------------------------------------------------------------------

// The first BeginBulk opens the records session (as a record's call would) and lets its
// commits go without a sync; nested calls only count.
HRESULT Session2::BeginBulk() {
    constexpr const char* kOperation = "CSession2::BeginBulk";
    if (!database_) return TraceFailure(kOperation, 1, kNoDataSource);
    std::lock_guard lock(recordsMutex_);
    if (bulkDepth_ == 0) {
        HRESULT hr = OpenRecordsSession();
        if (FAILED(hr)) return TraceFailure(kOperation, 1, hr);
        if (recordsDatabase_->connection().SetSyncEveryCommit(false) != SQLITE_OK)
            return TraceFailure(kOperation, 2, E_FAIL);
    }
    ++bulkDepth_;
    return S_OK;
}

HRESULT Session2::EndBulk() {
    std::lock_guard lock(recordsMutex_);
    if (bulkDepth_ == 0) return TraceFailure("CSession2::EndBulk", 1, korrel3::KR_E_NOBULK);
    return --bulkDepth_ > 0 ? S_OK : CloseBulk();
}

// Every commit syncs again before the sync of the bulk's records, so a record written after
// this is durable when its call returns. The bulk counts as closed also when a step fails; a
// records session that cannot be set back is let go (the next record opens one that syncs).
HRESULT Session2::CloseBulk() {
    constexpr const char* kOperation = "CSession2::EndBulk";
    bulkDepth_ = 0;
    db::Connection& connection = recordsDatabase_->connection();
    const bool syncing = connection.SetSyncEveryCommit(true) == SQLITE_OK;
    const bool synced = connection.SyncFiles() == SQLITE_OK;
    if (!syncing) recordsDatabase_.reset();
    if (!synced) return TraceFailure(kOperation, 3, E_FAIL);
    return syncing ? S_OK : TraceFailure(kOperation, 2, E_FAIL);
}

// The record of `item` read through the kept records session (by ID, or by EntryID); when
// that session cannot be opened the item opens one of its own, and traces its failure.
HRESULT Session2::ReadRecord(Item* item, bool byId) {
    std::lock_guard lock(recordsMutex_);
    db::oledb::Session* records =
        SUCCEEDED(OpenRecordsSession()) ? recordsDatabase_.get() : nullptr;
    return byId ? item->DBReadByID(records) : item->DBRead(records);
}

// An item built from its record, found by ID or (deciding when both are given) by EntryID,
// with the ID of its registered folder when its message and folder can be had.
HRESULT Session2::GetItemFromID(com::VARIANT id, com::VARIANT entryId, com::VARIANT,
                                korrel3::IItem** result) {
    if (result == nullptr) return E_POINTER;
    *result = nullptr;
    if (!IsString(id) && !IsString(entryId)) return E_INVALIDARG;
    com::ComPtr<Item> item;
    try {
        item = com::MakeObject<Item>(Module(), this);
    } catch (const std::bad_alloc&) {
        return TraceFailure("CSession2::GetItemFromID", 1, com::E_OUTOFMEMORY);
    }
    HRESULT hr = S_OK;
    if (IsString(id)) {
        const std::u16string text = StringOf(id);
        item->put_ID(com::Bstr(text).get());
        if (text.size() > kItemIdSize) return com::DISP_E_MEMBERNOTFOUND;
        hr = ReadRecord(item.Get(), true);
        if (FAILED(hr)) return hr;  // traced
        if (hr != S_OK) return com::DISP_E_MEMBERNOTFOUND;
    }
    if (IsString(entryId)) {
        item->put_EntryID(com::Bstr(StringOf(entryId)).get());
        hr = ReadRecord(item.Get(), false);
        if (FAILED(hr)) return hr;  // traced
        if (hr != S_OK) return com::DISP_E_MEMBERNOTFOUND;
    }
    com::ComPtr<com::IUnknown> raw;
    com::ComPtr<korrel3::IFolder> folder;
    if (SUCCEEDED(item->get_Raw(raw.Put())) && SUCCEEDED(item->get_Folder(folder.Put()))) {
        com::Bstr folderId;
        hr = folder->get_ID(folderId.Put());
        if (FAILED(hr)) return TraceFailure("CSession2::GetItemFromID", 5, hr);
        item->setFolderId(std::move(folderId));
    }
    return item->QueryInterface(korrel3::IItem::kIid, reinterpret_cast<void**>(result));
}

}  // namespace korrel
