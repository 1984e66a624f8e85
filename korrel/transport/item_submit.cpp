// IItem.Submit and its receive form: writes the item into the local store — creates its
// message in the item's folder, overwrites the local message completely, or deletes it — and
// keeps tblItem in step. The receive form (a receive job applying a package) opens stores and
// folders through the job's cache, uses the job's database session, leaves the excluded
// properties out, always leaves the message unread, holds the submit lock for the whole write
// and tells the client afterwards (onPostprocess).
//
// The library's own write must not come back to the client as a local change: the
// fingerprint of the written message goes into the folder's hash database while the
// session's submit lock is held, from before SaveChanges until the fingerprint is stored,
// and the write is then counted (Session2::NoteOwnWrite) before the lock is let go. A
// notification batch scans without the lock and takes it afterwards: when a write was
// counted since its scan began it reads what it found again (advise_sink.cpp). The store's
// messages are transacted, so a write that fails after the local message was emptied is
// abandoned (released unsaved) and the old message stays as it was. The row is replaced in
// one database transaction.
//
// A received item is a stranger's: it may only write into the registered folder its
// FolderID names. Each message it creates carries its ID (the receive stamp), so a job that
// ran again after a kill overwrites the message it had saved but not yet recorded.
#include "com/apartment.h"
#include "com/safearray.h"
#include "folder.h"
#include "hash_db.h"
#include "item.h"
#include "library_db.h"
#include "mapi/entryid.h"
#include "mapi/table_view.h"
#include "mapi/util.h"
#include "mapi_objects.h"
#include "options.h"
#include "receive_stamp.h"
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
    HRESULT hr =
        store->OpenEntry(static_cast<mapi::ULONG>(entryId->size()),
                         reinterpret_cast<mapi::ENTRYID*>(const_cast<mapi::BYTE*>(entryId->data())),
                         nullptr, flags, &type, unknown.Put());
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

// A message's PR_LAST_MODIFICATION_TIME as an OLE automation date (UTC), when it has one.
std::optional<double> ModificationTime(mapi::IMessage* message) {
    mapi::SPropValue* raw = nullptr;
    HRESULT hr = mapi::HrGetOneProp(message, mapi::PR_LAST_MODIFICATION_TIME, &raw);
    mapi::MapiPtr<mapi::SPropValue> value(raw);
    if (FAILED(hr) || value->ulPropTag != mapi::PR_LAST_MODIFICATION_TIME) return std::nullopt;
    return OleDate(value->Value.ft);
}

HRESULT QueryOneColumn(mapi::IMAPITable* table, mapi::ULONG tag, mapi::RowsPtr* rows) {
    mapi::SizedSPropTagArray<1> columns{1, {tag}};
    mapi::SRowSet* raw = nullptr;
    HRESULT hr = mapi::HrQueryAllRows(table, columns.get(), nullptr, nullptr, 0, &raw);
    rows->reset(raw);
    return hr;
}

}  // namespace

// How the two forms of submission differ.
// The local message a submission writes: just created (nothing to empty), and whether the
// item's ID may have a row to replace.
struct LocalTarget {
    bool created = false;
    bool recorded = true;
};

struct SubmitForm {
    MapiObjectsCache* cache = nullptr;       // received: the job's stores and folders
    db::oledb::Session* database = nullptr;  // received: the job's database session
    ReceiveStamps* stamps = nullptr;         // received: the pass's stamped messages
    // received: the job's hand-off of onPostprocess, if given
    std::function<void(const com::Bstr&, const com::Bstr&)> postprocess;
    bool received = false;
};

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
    hr = message->ModifyRecipients(mapi::MODRECIP_REMOVE,
                                   reinterpret_cast<mapi::ADRLIST*>(rows.get()));
    if (FAILED(hr)) return TraceFailure("CItem::DeleteRecipients", 2, hr);
    return S_OK;
}

HashDb* Item::FolderHashes() {
    com::Bstr folderId = folderId_;
    if (folderId.length() == 0) {
        com::ComPtr<korrel3::IFolder> folder;
        if (FAILED(get_Folder(folder.Put())) || FAILED(folder->get_ID(folderId.Put())))
            return nullptr;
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
// failed append leaves the old row. A given session already in a transaction is its
// caller's to end. `recorded` false: the caller knows the ID has no row to delete.
HRESULT Item::ReplaceRow(db::oledb::Session* given, bool recorded, std::optional<double> received) {
    if (!session_) return session_.missing();
    std::unique_ptr<db::oledb::Session> own;
    db::oledb::Session* database = given;
    HRESULT hr = S_OK;
    if (database == nullptr) {
        hr = session_->database().OpenSession(&own);
        database = own.get();
    }
    if (FAILED(hr)) return hr;
    const bool transacted =
        SUCCEEDED(database->StartTransaction(db::oledb::ISOLATIONLEVEL_READCOMMITTED));
    if (recorded) hr = DBDelete(database, RowRemoval::kReplaced);
    if (SUCCEEDED(hr)) hr = DBAppend(database);
    if (SUCCEEDED(hr) && received) {
        HRESULT kept = RecordReceivedVersion(database, id_.utf8(), *received, lastModified_);
        if (FAILED(kept)) TraceFailure(kSubmit, 15, kept);  // only the client's judgement lacks it
    }
    if (transacted && SUCCEEDED(hr)) hr = database->Commit();
    if (transacted && FAILED(hr)) database->Abort();
    return hr;
}

// The exclusion list of a received item: a string "FileAs" names the contact's file-as
// property (its tag in the received message), other strings exclude nothing.
mapi::MapiPtr<mapi::SPropTagArray> Item::ReceivedExclusions(mapi::IMessage* source) const {
    mapi::MapiPtr<mapi::SPropTagArray> list = ExclusionList();
    if (!list) return list;
    com::LONG lower = 0;
    com::SafeArrayGetLBound(excluded_, 1, &lower);
    for (mapi::ULONG i = 0; i < list->cValues; ++i) {
        com::Variant element;
        com::LONG index = lower + static_cast<com::LONG>(i);
        com::SafeArrayGetElement(excluded_, &index, element.Put());
        if (element.type() != com::VT_BSTR) continue;
        list->aulPropTag[i] = 0;
        mapi::ULONG tag = 0;
        if (com::BstrView(element.get().bstrVal) == u"FileAs" && SUCCEEDED(FileAsTag(source, &tag)))
            list->aulPropTag[i] = tag;
    }
    return list;
}

namespace {

// Stamps a received item's local message with its ID; the stamp's tag is the pass's, looked up
// once per store.
HRESULT StampLocal(const SubmitForm& form, mapi::IMessage* local, const com::Bstr& storeId,
                   const com::Bstr& id) {
    if (form.stamps == nullptr) return StampReceivedMessage(local, std::u16string(id.view()));
    mapi::ULONG tag = 0;
    HRESULT hr = form.stamps->Tag(local, storeId.utf8(), &tag);
    if (FAILED(hr)) return hr;
    return StampReceivedMessage(local, tag, std::u16string(id.view()));
}

}  // namespace

// Empties the local message, copies the item's message into it and saves it. Any failure
// before the save leaves the local message unsaved, and so as it was in the store. A message
// just created has nothing to empty, and takes its read state before its one save.
HRESULT Item::WriteLocal(const SubmitForm& form, mapi::IMessage* source, mapi::IMessage* local,
                         const LocalTarget& target) {
    bool updateReadStatus = false;  // received items always arrive unread
    if (!form.received) {
        com::ComPtr<korrel3::IFolder> folder;
        com::ComPtr<korrel3::IOptions> options;
        HRESULT hr = get_Folder(folder.Put());
        if (SUCCEEDED(hr)) hr = folder->get_Options(options.Put());
        if (SUCCEEDED(hr))
            hr = ReadBooleanOption(options.Get(), "UpdateReadStatus", &updateReadStatus);
        if (FAILED(hr)) return TraceFailure(kSubmit, 5, hr);
    }
    HashDb* hashes = FolderHashes();
    SubmitMark mark(session_->submitEvent());
    // A received item is written under the lock from the first change on; the client's
    // from its save until its fingerprint is stored.
    std::unique_lock<std::mutex> lock;
    if (form.received) lock = session_->HoldSubmitLock();

    HRESULT hr = target.created ? S_OK : DeleteAllProperties(local);
    if (FAILED(hr) && form.received) {  // the copy still overwrites what it brings
        TraceFailure(kSubmit, 6, hr);
        hr = S_OK;
    }
    if (SUCCEEDED(hr) && !target.created) hr = DeleteAttachments(local);
    if (SUCCEEDED(hr) && !target.created) hr = DeleteRecipients(local);
    if (FAILED(hr)) return TraceFailure(kSubmit, 6, hr);
    mapi::MapiPtr<mapi::SPropTagArray> exclusions;
    std::optional<double> received;
    if (form.received) {
        exclusions = ReceivedExclusions(source);
        received = ModificationTime(source);
    }
    hr = source->CopyTo(0, nullptr, exclusions.get(), 0, nullptr, &mapi::IMessage::kIid, local,
                        mapi::MAPI_DIALOG, nullptr);
    if (SUCCEEDED(hr) && form.received) hr = StampLocal(form, local, storeId_, id_);
    if (FAILED(hr)) return TraceFailure(kSubmit, 7, hr);

    // The read state of a stored message changes at once, which would touch the old message
    // before the write is certain: it is set after the save. A new message takes it with
    // its save.
    const bool unread = !updateReadStatus || unread_;
    HRESULT flagged = S_OK;
    if (target.created) flagged = local->SetReadFlag(unread ? mapi::CLEAR_READ_FLAG : 0);
    if (!lock.owns_lock()) lock = session_->HoldSubmitLock();
    hr = local->SaveChanges(form.received ? mapi::KEEP_OPEN_READWRITE : mapi::KEEP_OPEN_READONLY);
    if (FAILED(hr)) return TraceFailure(kSubmit, 8, hr);
    if (!target.created) flagged = local->SetReadFlag(unread ? mapi::CLEAR_READ_FLAG : 0);
    // Only traced: the message is written, and its row and fingerprint follow.
    if (FAILED(flagged)) TraceFailure(kSubmit, 9, flagged);
    if (form.received && form.stamps != nullptr)
        form.stamps->Note(parentEntryId_.utf8(), local, std::u16string(id_.view()));
    put_Raw(local);
    if (hashes != nullptr) {
        HRESULT stored = hashes->SetHash(entryId_.utf8(), local);
        if (FAILED(stored)) TraceFailure(kSubmit, 10, stored);
    }
    session_->NoteOwnWrite();
    if (!form.received) lock.unlock();
    hr = ReplaceRow(form.database, target.recorded, received);
    if (FAILED(hr)) return TraceFailure(kSubmit, 11, hr);
    return S_OK;
}

// Deletes the local message, its fingerprint and the item's row. The message goes first: a
// row without its message is harmless, a message without its row would come back under a
// new ID.
HRESULT Item::DeleteLocal(const SubmitForm& form, mapi::IMsgStore* store, mapi::IMessage* local) {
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
        session_->NoteOwnWrite();
    }
    hr = DBDelete(form.database);
    if (FAILED(hr)) return TraceFailure(kSubmit, 14, hr);
    return S_OK;
}

HRESULT Item::SubmitAs(const SubmitForm& form) {
    if (!session_) return TraceFailure(kSubmit, 1, session_.missing());
    com::ComPtr<mapi::IMsgStore> store;
    HRESULT hr = S_OK;
    if (form.cache == nullptr) {
        hr = OpenItemStore(kSubmit, kStoreFlags, &store);
    } else {
        hr = storeId_.length() > 0 ? form.cache->OpenStore(storeId_.utf8(), store.Put())
                                   : E_INVALIDARG;
        if (FAILED(hr)) TraceFailure(kSubmit, 1, hr);
    }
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
    if (local && form.received) {
        HRESULT inside = CheckInReceivedFolder(store.Get(), local.Get());
        if (FAILED(inside)) return TraceFailure(kSubmit, 2, inside);
    }
    if (!source) {
        // A received deletion of an item not known here (its add may still be on its way) is
        // recorded all the same, so that the add is recognised as older when it comes.
        if (!local && form.received && entryId_.length() == 0 && action_ == korrel3::kr_ac_Deleted)
            return RecordDeleted(form.database);
        if (!local) return hr;  // nothing to write, nothing to delete
        return DeleteLocal(form, store.Get(), local.Get());
    }
    // A received item without a local copy has no row: its ID was not found when it loaded.
    LocalTarget target{false, !form.received || entryId_.length() > 0};
    if (!local) {
        hr = form.received ? OpenReceivedTarget(form, store.Get(), &local, &target.created)
                           : CreateInFolder(store.Get(), &local);
        if (!form.received) target.created = true;
        if (FAILED(hr)) return TraceFailure(kSubmit, 4, hr);
    }
    hr = WriteLocal(form, source.Get(), local.Get(), target);
    if (SUCCEEDED(hr) && form.received) Postprocess(form);
    return hr;
}

// A new message in the item's folder, whose display name proves it usable.
HRESULT Item::CreateInFolder(mapi::IMsgStore* store, com::ComPtr<mapi::IMessage>* message) {
    com::ComPtr<mapi::IMAPIFolder> folder;
    HRESULT hr = OpenFolderForWriting(store, &folder);
    if (SUCCEEDED(hr)) hr = ReadFolderName(folder.Get());
    if (SUCCEEDED(hr)) hr = folder->CreateMessage(nullptr, 0, message->Put());
    return hr;
}

HRESULT Item::OpenItemFolder(mapi::IMsgStore* store, MapiObjectsCache* cache,
                             com::ComPtr<mapi::IMAPIFolder>* folder) {
    if (cache == nullptr) return OpenFolderForWriting(store, folder);
    com::ComPtr<korrel3::IFolder> shared;
    com::Bstr folderEntryId;
    HRESULT hr = get_Folder(shared.Put());
    if (SUCCEEDED(hr)) hr = shared->get_EntryID(folderEntryId.Put());
    if (SUCCEEDED(hr)) hr = cache->OpenFolder(folderEntryId.utf8(), store, folder->Put());
    return hr;
}

// The message a received item without a recorded copy writes: one an earlier run of the job
// created and stamped with the item's ID, or else a new one.
HRESULT Item::OpenReceivedTarget(const SubmitForm& form, mapi::IMsgStore* store,
                                 com::ComPtr<mapi::IMessage>* message, bool* created) {
    com::ComPtr<mapi::IMAPIFolder> folder;
    HRESULT hr = OpenItemFolder(store, form.cache, &folder);
    if (FAILED(hr)) return hr;
    std::vector<mapi::BYTE> stamped;
    hr = form.stamps ? form.stamps->Find(folder.Get(), parentEntryId_.utf8(), std::u16string(id_.view()), &stamped)
                     : com::S_FALSE;
    if (FAILED(hr)) return hr;
    if (hr == S_OK) {
        mapi::ULONG type = 0;
        com::ComPtr<com::IUnknown> unknown;
        hr = folder->OpenEntry(static_cast<mapi::ULONG>(stamped.size()),
                               reinterpret_cast<mapi::ENTRYID*>(stamped.data()), nullptr,
                               mapi::MAPI_MODIFY, &type, unknown.Put());
        if (SUCCEEDED(hr)) hr = unknown->QueryInterface(mapi::IMessage::kIid, message->PutVoid());
        // The stamps were read at the pass's first look at the folder: a message moved out
        // since (deleted by the user, say) is left where it is.
        if (SUCCEEDED(hr)) hr = CheckInReceivedFolder(store, message->Get());
        if (SUCCEEDED(hr)) return hr;
        message->Reset();  // gone or moved meanwhile: a new one is made
    }
    // The job's cache reads the folder's display name once a pass.
    *created = true;
    hr = form.cache ? form.cache->CheckFolderName(parentEntryId_.utf8(), folder.Get())
                    : ReadFolderName(folder.Get());
    if (SUCCEEDED(hr)) hr = folder->CreateMessage(nullptr, 0, message->Put());
    return hr;
}

// A received item writes only into its registered folder: a local copy that lies elsewhere
// (the row of a known ID may name any message) is refused.
HRESULT Item::CheckInReceivedFolder(mapi::IMsgStore* store, mapi::IMessage* local) {
    const auto folderEntryId = mapi::BinFromHex(parentEntryId_.utf8());
    mapi::SPropValue* raw = nullptr;
    HRESULT hr = mapi::HrGetOneProp(local, mapi::PR_PARENT_ENTRYID, &raw);
    mapi::MapiPtr<mapi::SPropValue> parent(raw);
    if (FAILED(hr)) return hr;
    if (!folderEntryId || folderEntryId->empty()) return com::E_ACCESSDENIED;
    mapi::ULONG same = 0;
    hr = store->CompareEntryIDs(
        static_cast<mapi::ULONG>(folderEntryId->size()),
        reinterpret_cast<mapi::ENTRYID*>(const_cast<mapi::BYTE*>(folderEntryId->data())),
        parent->Value.bin.cb, reinterpret_cast<mapi::ENTRYID*>(parent->Value.bin.lpb), 0, &same);
    if (FAILED(hr)) return hr;
    return same ? S_OK : com::E_ACCESSDENIED;
}

HRESULT Item::Submit() {
    return SubmitAs(SubmitForm{});
}

HRESULT Item::SubmitReceived(const ReceivePass& pass) {
    return SubmitAs(SubmitForm{pass.cache, pass.database, pass.stamps, pass.postprocess, true});
}

// Tells the client that a received item was written (its EntryID and StoreID), through the
// job's hand-off when it gave one; a failure does not fail the write.
void Item::Postprocess(const SubmitForm& form) {
    if (form.postprocess) return form.postprocess(entryId_, storeId_);
    com::ComPtr<korrel3::IKorrelExt> client;
    HRESULT hr = session_->GetClient(&client);
    if (SUCCEEDED(hr)) hr = client->onPostprocess(entryId_.get(), storeId_.get());
    if (FAILED(hr)) TraceFailure("CItem::PostprocessThreadProc", 1, hr);
}

}  // namespace korrel
