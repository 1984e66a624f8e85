// IItem.Submit: writes the item into the local store — creates its message in the item's
// folder, overwrites the local message completely, or deletes it — and keeps tblItem in step.
//
// The library's own write must not come back to the client as a local change: the
// fingerprint of the written message goes into the folder's hash database while the
// session's submit lock is held, from before SaveChanges until the fingerprint is stored, and
// notification batches scan only under that lock. The store's messages are transacted, so a
// write that fails after the local message was emptied is abandoned (released unsaved) and
// the old message stays as it was. The row is replaced in one database transaction.
#include <optional>

#include "com/apartment.h"
#include "folder.h"
#include "hash_db.h"
#include "item.h"
#include "mapi/entryid.h"
#include "mapi/table_view.h"
#include "mapi/util.h"
#include "options.h"
#include "session.h"
#include "trace_log.h"

namespace korrel {

namespace {

using com::E_INVALIDARG;
using com::FAILED;
using com::S_OK;
using com::SUCCEEDED;
constexpr const char* kSubmit = "CItem::Submit";

// Flags of the store opening: no mail spooler, writable.
constexpr mapi::ULONG kStoreFlags = mapi::MDB_NO_MAIL | mapi::MDB_WRITE;

// Resets "ItemSubmitEvent" for the write and sets it again however the write ends.
class SubmitMark {
  public:
    explicit SubmitMark(win::HANDLE event) : event_(event) {
        if (event_ != nullptr) win::ResetEvent(event_);
    }
    ~SubmitMark() {
        if (event_ != nullptr) win::SetEvent(event_);
    }
    SubmitMark(const SubmitMark&) = delete;
    SubmitMark& operator=(const SubmitMark&) = delete;

  private:
    win::HANDLE event_;
};

HRESULT OpenByHex(mapi::IMsgStore* store, const std::string& hex, mapi::ULONG flags,
                  const com::IID& iid, void** object) {
    const auto entryId = mapi::BinFromHex(hex);
    if (!entryId || entryId->empty()) return E_INVALIDARG;
    mapi::ULONG type = 0;
    com::ComPtr<com::IUnknown> unknown;
    HRESULT hr = store->OpenEntry(
        static_cast<mapi::ULONG>(entryId->size()),
        reinterpret_cast<mapi::ENTRYID*>(const_cast<mapi::BYTE*>(entryId->data())), nullptr,
        flags, &type, unknown.Put());
    return SUCCEEDED(hr) ? unknown->QueryInterface(iid, object) : hr;
}

// Every property the message has, removed (the copy then brings the item's).
HRESULT DeleteAllProperties(mapi::IMessage* message) {
    mapi::SPropTagArray* raw = nullptr;
    HRESULT hr = message->GetPropList(0, &raw);
    mapi::MapiPtr<mapi::SPropTagArray> tags(raw);
    if (FAILED(hr)) return hr;
    return tags && tags->cValues > 0 ? message->DeleteProps(tags.get(), nullptr) : S_OK;
}

HRESULT QueryOneColumn(mapi::IMAPITable* table, mapi::ULONG tag, mapi::RowsPtr* rows) {
    mapi::SizedSPropTagArray<1> columns{1, {tag}};
    mapi::SRowSet* raw = nullptr;
    HRESULT hr = mapi::HrQueryAllRows(table, columns.get(), nullptr, nullptr, 0, &raw);
    rows->reset(raw);
    return hr;
}

}  // namespace

HRESULT DeleteAttachments(mapi::IMessage* message) {
    com::ComPtr<mapi::IMAPITable> table;
    mapi::RowsPtr rows;
    HRESULT hr = message->GetAttachmentTable(0, table.Put());
    if (SUCCEEDED(hr)) hr = QueryOneColumn(table.Get(), mapi::PR_ATTACH_NUM, &rows);
    if (FAILED(hr)) return TraceFailure("CItem::DeleteAtachments", 1, hr);
    for (mapi::ULONG r = 0; rows && r < rows->cRows; ++r) {
        const mapi::SRow& row = rows->aRow[r];
        if (row.cValues == 0 || row.lpProps[0].ulPropTag != mapi::PR_ATTACH_NUM) continue;
        hr = message->DeleteAttach(static_cast<mapi::ULONG>(row.lpProps[0].Value.l), 0, nullptr, 0);
        if (FAILED(hr)) TraceFailure("CItem::DeleteAtachments", 2, hr);
    }
    return hr;
}

HRESULT DeleteRecipients(mapi::IMessage* message) {
    com::ComPtr<mapi::IMAPITable> table;
    mapi::RowsPtr rows;
    HRESULT hr = message->GetRecipientTable(0, table.Put());
    if (SUCCEEDED(hr)) hr = QueryOneColumn(table.Get(), mapi::PR_ROWID, &rows);
    if (FAILED(hr)) return TraceFailure("CItem::DeleteRecipients", 1, hr);
    if (!rows || rows->cRows == 0) return S_OK;
    // A row set and an address list have the same layout.
    hr = message->ModifyRecipients(mapi::MODRECIP_REMOVE, reinterpret_cast<mapi::ADRLIST*>(rows.get()));
    if (FAILED(hr)) return TraceFailure("CItem::DeleteRecipients", 2, hr);
    return S_OK;
}

HashDb* Item::FolderHashes() {
    com::Bstr folderId = folderId_;
    if (folderId.length() == 0) {
        com::ComPtr<korrel3::IFolder> folder;
        if (FAILED(get_Folder(folder.Put())) || FAILED(folder->get_ID(folderId.Put()))) return nullptr;
    }
    if (folderId.length() == 0 || !session_) return nullptr;
    return &session_->HashDatabase(folderId.utf8());
}

HRESULT Item::OpenFolderForWriting(mapi::IMsgStore* store, com::ComPtr<mapi::IMAPIFolder>* folder) {
    com::ComPtr<korrel3::IFolder> shared;
    com::Bstr entryId;
    HRESULT hr = get_Folder(shared.Put());
    if (SUCCEEDED(hr)) hr = shared->get_EntryID(entryId.Put());
    if (SUCCEEDED(hr))
        hr = OpenByHex(store, entryId.utf8(), mapi::MAPI_MODIFY, mapi::IMAPIFolder::kIid,
                       folder->PutVoid());
    return hr;
}

// Replaces the item's row (its ID, the local message's identifiers) in one transaction: a
// failed append leaves the old row.
HRESULT Item::ReplaceRow() {
    if (!session_) return session_.missing();
    std::unique_ptr<db::oledb::Session> database;
    HRESULT hr = session_->database().OpenSession(&database);
    if (SUCCEEDED(hr)) hr = database->StartTransaction(db::oledb::ISOLATIONLEVEL_READCOMMITTED);
    if (FAILED(hr)) return hr;
    hr = DBDelete(database.get());
    if (SUCCEEDED(hr)) hr = DBAppend(database.get());
    if (SUCCEEDED(hr)) hr = database->Commit();
    if (FAILED(hr)) database->Abort();
    return hr;
}

// Empties the local message, copies the item's message into it and saves it. Any failure
// before the save leaves the local message unsaved, and so as it was in the store.
HRESULT Item::WriteLocal(mapi::IMessage* source, mapi::IMessage* local) {
    bool updateReadStatus = true;
    com::ComPtr<korrel3::IFolder> folder;
    com::ComPtr<korrel3::IOptions> options;
    HRESULT hr = get_Folder(folder.Put());
    if (SUCCEEDED(hr)) hr = folder->get_Options(options.Put());
    if (SUCCEEDED(hr)) hr = ReadBooleanOption(options.Get(), "UpdateReadStatus", &updateReadStatus);
    if (FAILED(hr)) return TraceFailure(kSubmit, 5, hr);

    SubmitMark mark(session_->submitEvent());
    hr = DeleteAllProperties(local);
    if (SUCCEEDED(hr)) hr = DeleteAttachments(local);
    if (SUCCEEDED(hr)) hr = DeleteRecipients(local);
    if (FAILED(hr)) return TraceFailure(kSubmit, 6, hr);
    hr = source->CopyTo(0, nullptr, nullptr, 0, nullptr, &mapi::IMessage::kIid, local,
                        mapi::MAPI_DIALOG, nullptr);
    if (FAILED(hr)) return TraceFailure(kSubmit, 7, hr);

    HashDb* hashes = FolderHashes();
    {
        // No batch scans the folder between the save and the stored fingerprint.
        std::unique_lock lock = session_->HoldSubmitLock();
        hr = local->SaveChanges(mapi::KEEP_OPEN_READONLY);
        if (FAILED(hr)) return TraceFailure(kSubmit, 8, hr);
        // The read state is set on the saved message: on a stored message it changes at once,
        // which would otherwise touch the old message before the write is certain.
        const bool unread = !updateReadStatus || unread_;
        hr = local->SetReadFlag(unread ? mapi::CLEAR_READ_FLAG : 0);
        if (FAILED(hr)) TraceFailure(kSubmit, 9, hr);
        put_Raw(local);
        if (hashes != nullptr) {
            HRESULT stored = hashes->SetHash(entryId_.utf8(), local);
            if (FAILED(stored)) TraceFailure(kSubmit, 10, stored);
        }
    }
    HRESULT recorded = ReplaceRow();
    if (FAILED(recorded)) TraceFailure(kSubmit, 11, recorded);
    return FAILED(hr) ? hr : recorded;
}

// Deletes the local message, its fingerprint and the item's row. The message goes first: a
// row without its message is harmless, a message without its row would come back under a
// new ID.
HRESULT Item::DeleteLocal(mapi::IMsgStore* store, mapi::IMessage* local) {
    mapi::SPropValue* raw = nullptr;
    HRESULT hr = mapi::HrGetOneProp(local, mapi::PR_ENTRYID, &raw);
    mapi::MapiPtr<mapi::SPropValue> entryId(raw);
    com::ComPtr<mapi::IMAPIFolder> folder;
    if (SUCCEEDED(hr)) hr = OpenFolderForWriting(store, &folder);
    if (FAILED(hr)) return TraceFailure(kSubmit, 12, hr);
    const std::string key = mapi::HexFromBin(entryId->Value.bin.lpb, entryId->Value.bin.cb);
    HashDb* hashes = FolderHashes();
    {
        std::unique_lock lock = session_->HoldSubmitLock();
        mapi::ENTRYLIST list{1, &entryId->Value.bin};
        hr = folder->DeleteMessages(&list, 0, nullptr, 0);
        if (FAILED(hr)) return TraceFailure(kSubmit, 13, hr);
        if (hashes != nullptr) hashes->SetHash(key, static_cast<const std::string*>(nullptr), 0);
    }
    hr = DBDelete();
    if (FAILED(hr)) return TraceFailure(kSubmit, 14, hr);
    return S_OK;
}

HRESULT Item::Submit() {
    if (!session_) return TraceFailure(kSubmit, 1, session_.missing());
    com::ComPtr<mapi::IMsgStore> store;
    HRESULT hr = OpenItemStore(kSubmit, kStoreFlags, &store);
    if (FAILED(hr)) return hr;
    // The local copy, when the item names one that still opens.
    com::ComPtr<mapi::IMessage> local;
    if (entryId_.length() > 0)
        hr = OpenByHex(store.Get(), entryId_.utf8(), mapi::MAPI_MODIFY, mapi::IMessage::kIid,
                       local.PutVoid());
    // The item's message (the one it holds, or else the store's); a deletion has none.
    com::ComPtr<com::IUnknown> unknown;
    com::ComPtr<mapi::IMessage> source;
    if (action_ != korrel3::kr_ac_Deleted && SUCCEEDED(get_Raw(unknown.Put())))
        source = com::QueryTo<mapi::IMessage>(unknown.Get());
    if (!source) {
        if (!local) return hr;  // nothing to write, nothing to delete
        return DeleteLocal(store.Get(), local.Get());
    }
    if (!local) {
        com::ComPtr<mapi::IMAPIFolder> folder;
        mapi::SPropValue* name = nullptr;
        hr = OpenFolderForWriting(store.Get(), &folder);
        if (SUCCEEDED(hr)) hr = mapi::HrGetOneProp(folder.Get(), mapi::PR_DISPLAY_NAME_A, &name);
        mapi::MAPIFreeBuffer(name);
        if (SUCCEEDED(hr)) hr = folder->CreateMessage(nullptr, 0, local.Put());
        if (FAILED(hr)) return TraceFailure(kSubmit, 4, hr);
    }
    return WriteLocal(source.Get(), local.Get());
}

}  // namespace korrel
