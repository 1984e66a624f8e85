#include "advise_sink.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "change_finder.h"
#include "com/apartment.h"
#include "com/bstr.h"
#include "crc32.h"
#include "folder.h"
#include "item.h"
#include "mapi/entryid.h"
#include "mapi/util.h"
#include "mapi_objects.h"
#include "module.h"
#include "session.h"
#include "storage_file.h"
#include "trace_log.h"
#include "win/guid.h"

namespace korrel {

namespace {

using com::FAILED;
using com::S_OK;
using com::SUCCEEDED;
constexpr const char* kThreadProc = "NotifyThreadProc";

// At most one batch at a time in the whole process; lives as long as the module.
win::HANDLE NotificationSemaphore() {
    static const win::UniqueHandle semaphore(win::CreateSemaphore(1, 1, nullptr));
    return semaphore.get();
}

std::uint32_t TextCrc(const std::u16string& text) {
    return Crc32(text.data(), text.size() * sizeof(char16_t));
}

// OnNotify's answer when the batch could not be copied or queued.
com::ULONG Refused(int step, HRESULT hr) {
    return static_cast<com::ULONG>(TraceFailure("CAdviseSink::OnNotify", step, hr));
}

// False when the stop event came first.
bool Pause(win::HANDLE stop, unsigned milliseconds) {
    return win::WaitForSingleObject(stop, milliseconds) != win::WAIT_OBJECT_0;
}

// Whether an entry of the hash database is there: an absent one reads as ("", -1).
bool Known(const HashRecord& record) {
    return !record.hash.empty() || record.flags != -1;
}

// Copies MAPI's notifications into one buffer of our own (the watcher frees its array once
// OnNotify returns).
HRESULT CopyNotifications(com::ULONG count, const mapi::NOTIFICATION* source,
                          mapi::MapiPtr<mapi::NOTIFICATION>* copy) {
    mapi::ULONG bytes = 0;
    HRESULT hr = mapi::ScCountNotifications(static_cast<int>(count), source, &bytes);
    if (FAILED(hr)) return hr;
    void* buffer = nullptr;
    hr = mapi::MAPIAllocateBuffer(bytes, &buffer);
    if (FAILED(hr)) return hr;
    copy->reset(static_cast<mapi::NOTIFICATION*>(buffer));
    return mapi::ScCopyNotifications(static_cast<int>(count), source, buffer, nullptr);
}

// A copied batch waiting in the session's queue; owns a reference on its sink.
class NotifyBatch final : public QueuedBatch {
  public:
    NotifyBatch(com::ComPtr<AdviseSink> sink, com::ULONG count,
                mapi::MapiPtr<mapi::NOTIFICATION> copy)
        : sink_(std::move(sink)), count_(count), copy_(std::move(copy)) {}

    void Run(std::unique_ptr<BatchRun>& run, win::HANDLE stop) override {
        const win::HANDLE waits[] = {NotificationSemaphore(), stop};
        if (win::WaitForMultipleObjects(2, waits, win::FALSE, win::INFINITE) != win::WAIT_OBJECT_0)
            return;
        sink_->ProcessBatch(count_, copy_.get(), stop, run);
        win::ReleaseSemaphore(NotificationSemaphore(), 1, nullptr);
    }

  private:
    com::ComPtr<AdviseSink> sink_;
    com::ULONG count_;
    mapi::MapiPtr<mapi::NOTIFICATION> copy_;
};

}  // namespace

// What the batches of one run share (see notification_queue.h): the worker's database
// session, the client's proxy, the scan marks of the hash databases the run changed (each
// file is saved once, when the run ends) and the package files it keeps open. Used on the
// worker thread only.
struct NotifyRun final : BatchRun {
    ~NotifyRun() override {
        client.Reset();
        for (const com::ComPtr<StorageFile>& file : keptOpen)
            file->StopKeepingOpen();
        for (HashDb* hashes : marked)
            hashes->EndScan();  // saves
    }
    static NotifyRun& Of(std::unique_ptr<BatchRun>& run) {
        if (!run) run = std::make_unique<NotifyRun>();
        return static_cast<NotifyRun&>(*run);  // a session's queue holds notify batches only
    }
    void Mark(HashDb& hashes) {
        if (std::find(marked.begin(), marked.end(), &hashes) != marked.end()) return;
        hashes.BeginScan();
        marked.push_back(&hashes);
    }
    // Opened by the first batch that needs it; none when it cannot be opened (each item
    // then opens its own).
    db::oledb::Session* Database(Session2& session) {
        if (!database && !databaseTried) {
            databaseTried = true;
            HRESULT hr = session.database().OpenSession(&database);
            if (FAILED(hr)) TraceFailure(kThreadProc, 3, hr);
        }
        return database.get();
    }
    // The client, fetched from the interface table once per run (each fetch on this thread
    // asks the client's apartment for a proxy).
    HRESULT Client(Session2& session, com::ComPtr<korrel3::IKorrelExt>* result) {
        if (!client) {
            HRESULT hr = session.GetClient(&client);
            if (FAILED(hr)) return hr;
        }
        *result = client;
        return S_OK;
    }
    // The package file of `recipients` stays open between the run's items.
    void KeepPackageOpen(Session2& session, const std::u16string& recipients) {
        if (std::find(keptFor.begin(), keptFor.end(), recipients) != keptFor.end()) return;
        com::ComPtr<StorageFile> kept = korrel::KeepPackageOpen(session, recipients);
        if (!kept) return;
        keptOpen.push_back(std::move(kept));
        keptFor.push_back(recipients);
    }

    std::unique_ptr<db::oledb::Session> database;
    bool databaseTried = false;
    com::ComPtr<korrel3::IKorrelExt> client;
    std::vector<HashDb*> marked;  // the session's, which outlive its queue's worker
    std::vector<com::ComPtr<StorageFile>> keptOpen;
    std::vector<std::u16string> keptFor;
};

void AdviseSink::Attach(Watch watch) {
    session_ = SessionPointer(watch.session);
    if (watch.session != nullptr) queue_ = watch.session->notificationQueue();
    store_ = std::move(watch.store);
    table_ = std::move(watch.table);
    entryId_ = std::move(watch.entryId);
    storeId_ = std::move(watch.storeId);
    folderId_ = std::move(watch.folderId);
    std::lock_guard lock(mutex_);
    folder_ = watch.folder;
}

void AdviseSink::Detach() {
    std::lock_guard lock(mutex_);
    folder_ = nullptr;
}

bool AdviseSink::IgnoresEvents() const {
    std::lock_guard lock(mutex_);
    return folder_ == nullptr || folder_->ignoresEvents();
}

com::ComPtr<korrel3::IKorrelRestrict> AdviseSink::Restriction() const {
    std::lock_guard lock(mutex_);
    com::ComPtr<korrel3::IKorrelRestrict> restriction;
    if (folder_ != nullptr) folder_->get_Restriction(restriction.Put());
    return restriction;
}

// Returns as soon as the batch is copied and queued, however many batches wait.
com::ULONG AdviseSink::OnNotify(com::ULONG count, mapi::NOTIFICATION* notifications) {
    if (!queue_) return S_OK;  // not watching for a session
    mapi::MapiPtr<mapi::NOTIFICATION> copy;
    HRESULT hr = CopyNotifications(count, notifications, &copy);
    if (FAILED(hr)) return Refused(1, hr);
    hr = queue_->Push(
        std::make_unique<NotifyBatch>(com::ComPtr<AdviseSink>(this), count, std::move(copy)));
    if (hr == kSessionEnded) return S_OK;  // nothing to report to any more
    if (FAILED(hr)) return Refused(2, hr);
    return S_OK;
}

void AdviseSink::ProcessBatch(com::ULONG count, const mapi::NOTIFICATION* notifications,
                              win::HANDLE stop) {
    std::unique_ptr<BatchRun> run;
    ProcessBatch(count, notifications, stop, run);
}

void AdviseSink::ProcessBatch(com::ULONG count, const mapi::NOTIFICATION* notifications,
                              win::HANDLE stop, std::unique_ptr<BatchRun>& run) {
    Session2* session = session_.get();
    if (session == nullptr) return;
    // A received item that is being written is finished first.
    { std::lock_guard pass(session->submitLock()); }
    if (IgnoresEvents()) return;
    HashDb& hashes = session->HashDatabase(com::Utf16ToUtf8(folderId_));
    NotifyRun& shared = NotifyRun::Of(run);
    shared.Mark(hashes);  // scans and reports of the run: one save of the file at its end
    const com::ComPtr<korrel3::IKorrelRestrict> restriction = Restriction();
    bool deletionSearched = false;
    for (com::ULONG n = 0; n < count; ++n) {
        if (!Pause(stop, kNotificationPauseMs)) return;
        if (notifications[n].ulEventType != mapi::fnevTableModified) continue;
        const mapi::TABLE_NOTIFICATION& table = notifications[n].info.tab;
        unsigned mode = 0;
        const mapi::SRow* row = &table.row;
        switch (table.ulTableEvent) {
            case mapi::TABLE_CHANGED:
                row = nullptr;
                break;
            case mapi::TABLE_ROW_DELETED:
                if (std::exchange(deletionSearched, true)) continue;
                mode = kSkipChangeScan;
                row = nullptr;
                break;
            case mapi::TABLE_ROW_ADDED:
            case mapi::TABLE_ROW_MODIFIED:
                mode = kSkipDeletionSearch;
                break;
            default:
                continue;
        }
        if (row != nullptr && row->cValues < 5) row = nullptr;  // the finder scans the table
        ChangeLists lists;
        Scan(*session, hashes, restriction.Get(), row, mode, &lists);
        com::ComPtr<korrel3::IKorrelExt> client;
        HRESULT hr = shared.Client(*session, &client);
        if (FAILED(hr)) return void(TraceFailure(kThreadProc, 4, hr));
        Report(client.Get(), table.ulTableEvent, lists, stop, shared);
    }
}

// The scan runs without the submit lock: it may call the client's RestrictTable, and a long
// one would hold up every write. Item submission stores a written message's fingerprint
// under the lock and counts the write once it is stored; the lock is taken after the scan,
// so every write whose message the scan saw has stored its fingerprint by then, and when
// none was counted since the scan began, the scan saw only fingerprinted writes.
void AdviseSink::Scan(Session2& session, HashDb& hashes, korrel3::IKorrelRestrict* restriction,
                      const mapi::SRow* row, unsigned mode, ChangeLists* lists) {
    const std::uint64_t writes = session.ownWrites();
    FindChangedItems finder(hashes);
    finder.GetChangedItems(store_.Get(), table_.Get(), restriction, row, false, mode, false, lists);
    std::lock_guard lock(session.submitLock());
    if (session.ownWrites() != writes) DropOwnWrites(finder, hashes, lists);
}

// The library wrote into the store during the scan: each changed entry is read again (its
// message, not the row the scan saw) and kept only while it still differs from its stored
// fingerprint; a deletion is kept only while its key is still known (the library's own
// deletion removes it). Runs under the submit lock; no call reaches the client.
void AdviseSink::DropOwnWrites(FindChangedItems& finder, HashDb& hashes, ChangeLists* lists) {
    ChangeLists kept;
    for (size_t i = 0; i < lists->changed.size(); ++i) {
        const auto entryId = mapi::BinFromHex(lists->changed[i]);
        HRESULT hr = entryId && !entryId->empty() ? S_OK : com::E_INVALIDARG;
        if (SUCCEEDED(hr))
            hr = finder.ProcessEntry(store_.Get(),
                                     {static_cast<mapi::ULONG>(entryId->size()),
                                      const_cast<mapi::BYTE*>(entryId->data())},
                                     false, false, &kept);
        if (hr == com::MAPI_E_NOT_FOUND) continue;  // gone: the deletion search tells
        if (SUCCEEDED(hr)) continue;                // listed again if it still differs
        kept.changed.push_back(lists->changed[i]);  // as the scan found it
        kept.hashes.push_back(lists->hashes[i]);
        kept.flags.push_back(lists->flags[i]);
        kept.hashUnchanged.push_back(lists->hashUnchanged[i]);
    }
    for (std::string& key : lists->deleted)
        if (Known(hashes.GetHash(key))) kept.deleted.push_back(std::move(key));
    *lists = std::move(kept);
}

// Locked items are not reported; an auto-unlock lock is used up by the change it covered.
HRESULT AdviseSink::LockPass(const std::string& key, bool* locked) {
    const com::Bstr entry(key), store(storeId_);
    com::VARIANT_BOOL answer = com::VARIANT_FALSE;
    HRESULT hr = session_->IsItemLocked(entry.get(), store.get(), &answer);
    if (FAILED(hr)) return hr;
    *locked = answer != com::VARIANT_FALSE;
    if (*locked) session_->DropLock(entry.get(), store.get());
    return S_OK;
}

// An item for the session with the entry's identifiers; `recorded` tells whether its
// record was found (its fields then come from the record).
HRESULT AdviseSink::MakeItem(const std::string& key, NotifyRun& run, bool* recorded,
                             com::ComPtr<Item>* item) {
    *item = com::MakeObject<Item>(Module(), session_.get());
    (*item)->put_EntryID(com::Bstr(key).get());
    (*item)->setStoreId(com::Bstr(storeId_));
    (*item)->setParentFolderEntryId(com::Bstr(entryId_));
    (*item)->setFolderId(com::Bstr(folderId_));
    HRESULT hr = (*item)->DBRead(run.Database(*session_.get()));
    *recorded = hr == S_OK;
    return FAILED(hr) ? hr : S_OK;
}

HRESULT AdviseSink::Hand(korrel3::IKorrelExt* client, Item* item, const std::string& key,
                         const char* line, bool* packed) {
    *packed = false;
    com::VARIANT_BOOL ignore = com::VARIANT_FALSE;
    korrel3::kr_Action action = korrel3::kr_ac_NoAction;
    item->get_Action(&action);
    HRESULT hr = action == korrel3::kr_ac_Added     ? client->onItemAdded(item, &ignore)
                 : action == korrel3::kr_ac_Deleted ? client->onItemDeleted(item, &ignore)
                                                    : client->onItemChanged(item, &ignore);
    if (FAILED(hr) || ignore != com::VARIANT_FALSE) return hr;
    if (action != korrel3::kr_ac_Deleted) {
        com::ComPtr<com::IUnknown> raw;
        hr = item->get_Raw(raw.Put());
        if (FAILED(hr)) return hr;
    }
    com::Bstr id;
    item->get_ID(id.Put());
    TraceLog::Process().Detail(line, com::Utf16ToUtf8(com::BstrView(id.get())).c_str(),
                               TextCrc(com::Utf8ToUtf16(key)), TextCrc(entryId_));
    hr = item->Send(com::Bstr(entryId_).get());
    *packed = SUCCEEDED(hr);
    return hr;
}

void AdviseSink::Report(korrel3::IKorrelExt* client, com::ULONG event, const ChangeLists& lists,
                        win::HANDLE stop, NotifyRun& run) {
    for (size_t i = 0; i < lists.changed.size(); ++i) {
        if (!Pause(stop, kEntryPauseMs)) return;
        ReportChanged(client, event, lists, i, run);
    }
    for (const std::string& key : lists.deleted) {
        if (!Pause(stop, kEntryPauseMs)) return;
        ReportDeleted(client, key, run);
    }
}

void AdviseSink::ReportChanged(korrel3::IKorrelExt* client, com::ULONG event,
                               const ChangeLists& lists, size_t index, NotifyRun& run) {
    const std::string& key = lists.changed[index];
    bool locked = false, recorded = false;
    HRESULT hr = LockPass(key, &locked);
    if (FAILED(hr)) return void(TraceFailure(kThreadProc, 5, hr));
    db::oledb::Session* database = run.Database(*session_.get());
    com::ComPtr<Item> item;
    hr = MakeItem(key, run, &recorded, &item);
    if (SUCCEEDED(hr) && !recorded) hr = item->DBAppend(database);
    if (SUCCEEDED(hr) && recorded && event == mapi::TABLE_ROW_ADDED) {
        com::Bstr oldId;
        item->get_ID(oldId.Put());
        session_->AddReplacement(key, std::u16string(com::BstrView(oldId.get())));
        item->put_ID(com::Bstr(win::GuidToString(win::NewGuid())).get());
    }
    if (FAILED(hr)) return void(TraceFailure(kThreadProc, 6, hr));
    item->put_Action(event == mapi::TABLE_ROW_ADDED ? korrel3::kr_ac_Added
                                                    : korrel3::kr_ac_Modified);
    if (!locked) {
        bool packed = false;
        hr = Hand(client, item.Get(), key, "Changed item (%s, %u) in folder %u", &packed);
        if (FAILED(hr)) return void(TraceFailure(kThreadProc, 7, hr));
        if (packed) run.KeepPackageOpen(*session_.get(), entryId_);
    }
    hr = item->DBUpdate(database);
    if (SUCCEEDED(hr)) {
        HashDb& hashes = session_->HashDatabase(com::Utf16ToUtf8(folderId_));
        hr = hashes.SetHash(key, &lists.hashes[index], lists.flags[index]);
    }
    if (FAILED(hr)) TraceFailure(kThreadProc, 8, hr);
}

// A vanished message is reported once: whether or not it had a record (one without a record
// is not reported), and whether or not it was added again under a new ID (the replacement
// rule), its record, its replacement entry and its fingerprint go, so no later deletion
// search finds it again. A failure leaves the fingerprint, so the deletion is found again.
void AdviseSink::ReportDeleted(korrel3::IKorrelExt* client, const std::string& key,
                               NotifyRun& run) {
    HashDb& hashes = session_->HashDatabase(com::Utf16ToUtf8(folderId_));
    bool locked = false, recorded = false;
    HRESULT hr = LockPass(key, &locked);
    if (FAILED(hr)) return void(TraceFailure(kThreadProc, 9, hr));
    com::ComPtr<Item> item;
    hr = MakeItem(key, run, &recorded, &item);
    if (FAILED(hr)) return void(TraceFailure(kThreadProc, 9, hr));
    if (recorded) {
        item->put_Action(korrel3::kr_ac_Deleted);
        if (!locked) {
            bool packed = false;
            hr = Hand(client, item.Get(), key, "Deleted item (%s, %u) in folder %u", &packed);
            if (FAILED(hr)) return void(TraceFailure(kThreadProc, 10, hr));
            if (packed) run.KeepPackageOpen(*session_.get(), entryId_);
        }
        hr = item->DBDelete(run.Database(*session_.get()));
        if (FAILED(hr)) return void(TraceFailure(kThreadProc, 11, hr));
    }
    session_->DropReplacement(key);
    hr = hashes.SetHash(key, static_cast<const std::string*>(nullptr), 0);
    if (FAILED(hr)) TraceFailure(kThreadProc, 11, hr);
}

}  // namespace korrel
