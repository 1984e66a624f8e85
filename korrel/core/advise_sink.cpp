#include "advise_sink.h"

#include <utility>

#include "change_finder.h"
#include "com/apartment.h"
#include "com/bstr.h"
#include "crc32.h"
#include "folder.h"
#include "item.h"
#include "mapi/util.h"
#include "mapi_objects.h"
#include "module.h"
#include "session.h"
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

// OnNotify's answer when no batch thread could be started.
com::ULONG Refused(int step) {
    return static_cast<com::ULONG>(TraceFailure("CAdviseSink::OnNotify", step, com::E_POINTER));
}

// False when the stop event came first.
bool Pause(win::HANDLE stop, unsigned milliseconds) {
    return win::WaitForSingleObject(stop, milliseconds) != win::WAIT_OBJECT_0;
}

// The batch thread: copies the notifications, lets OnNotify return, waits its turn and runs
// the batch. Owns a reference on the sink until it ends.
class NotifyJob final : public PoolJob {
  public:
    NotifyJob(com::ComPtr<AdviseSink> sink, com::ULONG count, const mapi::NOTIFICATION* source,
              win::HANDLE copied, std::mutex& submitLock)
        : sink_(std::move(sink)),
          count_(count),
          source_(source),
          copied_(copied),
          submitLock_(submitLock) {}
    // A job that never ran (its pool stopped first) still lets OnNotify return: the
    // ChangeWatcher thread waiting there would otherwise block every Unadvise of the store.
    ~NotifyJob() override { Release(S_OK); }

    void Run(win::HANDLE stop) override {
        // The client is reached through the global interface table from this thread's
        // multithreaded apartment.
        HRESULT hr = com::CoInitializeEx(nullptr, com::COINIT_MULTITHREADED);
        if (FAILED(hr)) return Release(TraceFailure(kThreadProc, 1, hr));
        RunInApartment(stop);
        com::CoUninitialize();
    }

  private:
    void RunInApartment(win::HANDLE stop) {
        MapiThreadInit mapi;
        HRESULT hr = mapi.Init();
        if (FAILED(hr)) return Release(TraceFailure(kThreadProc, 1, hr));
        mapi::MapiPtr<mapi::NOTIFICATION> copy;
        hr = Copy(&copy);
        if (FAILED(hr)) return Release(TraceFailure(kThreadProc, 2, hr));
        { std::lock_guard pass(submitLock_); }  // a received item being written ends first
        Release(S_OK);
        const win::HANDLE waits[] = {NotificationSemaphore(), stop};
        if (win::WaitForMultipleObjects(2, waits, win::FALSE, win::INFINITE) != win::WAIT_OBJECT_0)
            return;
        sink_->ProcessBatch(count_, copy.get(), stop);
        win::ReleaseSemaphore(NotificationSemaphore(), 1, nullptr);
    }

    HRESULT Copy(mapi::MapiPtr<mapi::NOTIFICATION>* copy) {
        mapi::ULONG bytes = 0;
        const int count = static_cast<int>(count_);
        HRESULT hr = mapi::ScCountNotifications(count, source_, &bytes);
        if (FAILED(hr)) return hr;
        void* buffer = nullptr;
        hr = mapi::MAPIAllocateBuffer(bytes, &buffer);
        if (FAILED(hr)) return hr;
        copy->reset(static_cast<mapi::NOTIFICATION*>(buffer));
        return mapi::ScCopyNotifications(count, source_, buffer, nullptr);
    }
    // OnNotify may return (and MAPI free its array) once this is signalled.
    void Release(HRESULT) {
        if (copied_ != nullptr) win::SetEvent(std::exchange(copied_, nullptr));
    }

    com::ComPtr<AdviseSink> sink_;
    com::ULONG count_;
    const mapi::NOTIFICATION* source_;  // MAPI's, valid until `copied_` is signalled
    win::HANDLE copied_;
    std::mutex& submitLock_;
};

}  // namespace

void AdviseSink::Attach(Watch watch) {
    session_ = SessionPointer(watch.session);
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

com::ULONG AdviseSink::OnNotify(com::ULONG count, mapi::NOTIFICATION* notifications) {
    Session2* session = session_.get();
    if (session == nullptr) return S_OK;  // the session has ended: nothing to report to
    win::UniqueHandle copied(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
    if (!copied) return Refused(1);
    HRESULT hr = session->QueueNotification(std::make_unique<NotifyJob>(
        com::ComPtr<AdviseSink>(this), count, notifications, copied.get(), session->submitLock()));
    if (FAILED(hr)) return Refused(2);
    win::WaitForSingleObject(copied.get(), win::INFINITE);
    return S_OK;
}

void AdviseSink::ProcessBatch(com::ULONG count, const mapi::NOTIFICATION* notifications,
                              win::HANDLE stop) {
    if (IgnoresEvents()) return;
    Session2* session = session_.get();
    if (session == nullptr) return;
    HashDb& hashes = session->HashDatabase(com::Utf16ToUtf8(folderId_));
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
        {
            // Item submission stores a written message's fingerprint under this lock: a scan
            // never sees the message between its save and its fingerprint.
            std::lock_guard scan(session->submitLock());
            FindChangedItems(hashes).GetChangedItems(store_.Get(), table_.Get(), restriction.Get(),
                                                     row, false, mode, false, &lists);
        }
        com::ComPtr<korrel3::IKorrelExt> client;
        HRESULT hr = session->GetClient(&client);
        if (FAILED(hr)) return void(TraceFailure(kThreadProc, 4, hr));
        Report(client.Get(), table.ulTableEvent, lists, stop);
    }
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
HRESULT AdviseSink::MakeItem(const std::string& key, bool* recorded, com::ComPtr<Item>* item) {
    *item = com::MakeObject<Item>(Module(), session_.get());
    (*item)->put_EntryID(com::Bstr(key).get());
    (*item)->setStoreId(com::Bstr(storeId_));
    (*item)->setParentFolderEntryId(com::Bstr(entryId_));
    (*item)->setFolderId(com::Bstr(folderId_));
    HRESULT hr = (*item)->DBRead();
    *recorded = hr == S_OK;
    return FAILED(hr) ? hr : S_OK;
}

HRESULT AdviseSink::Hand(korrel3::IKorrelExt* client, Item* item, const std::string& key,
                         const char* line) {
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
    return item->Send(com::Bstr(entryId_).get());
}

void AdviseSink::Report(korrel3::IKorrelExt* client, com::ULONG event, const ChangeLists& lists,
                        win::HANDLE stop) {
    HashDb& hashes = session_->HashDatabase(com::Utf16ToUtf8(folderId_));
    for (size_t i = 0; i < lists.changed.size(); ++i) {
        if (!Pause(stop, kEntryPauseMs)) return;
        const std::string& key = lists.changed[i];
        bool locked = false, recorded = false;
        HRESULT hr = LockPass(key, &locked);
        if (FAILED(hr)) return void(TraceFailure(kThreadProc, 5, hr));
        com::ComPtr<Item> item;
        hr = MakeItem(key, &recorded, &item);
        if (SUCCEEDED(hr) && !recorded) hr = item->DBAppend();
        if (SUCCEEDED(hr) && recorded && event == mapi::TABLE_ROW_ADDED) {
            com::Bstr oldId;
            item->get_ID(oldId.Put());
            session_->AddReplacement(key, std::u16string(com::BstrView(oldId.get())));
            item->put_ID(com::Bstr(win::GuidToString(win::NewGuid())).get());
        }
        if (FAILED(hr)) {
            TraceFailure(kThreadProc, 6, hr);
            continue;
        }
        item->put_Action(event == mapi::TABLE_ROW_ADDED ? korrel3::kr_ac_Added
                                                        : korrel3::kr_ac_Modified);
        if (!locked) {
            hr = Hand(client, item.Get(), key, "Changed item (%s, %u) in folder %u");
            if (FAILED(hr)) {
                TraceFailure(kThreadProc, 7, hr);
                continue;
            }
        }
        hr = item->DBUpdate();
        if (SUCCEEDED(hr)) hr = hashes.SetHash(key, &lists.hashes[i], lists.flags[i]);
        if (FAILED(hr)) TraceFailure(kThreadProc, 8, hr);
    }
    for (const std::string& key : lists.deleted) {
        if (!Pause(stop, kEntryPauseMs)) return;
        bool locked = false, recorded = false;
        HRESULT hr = LockPass(key, &locked);
        if (FAILED(hr)) return void(TraceFailure(kThreadProc, 9, hr));
        com::ComPtr<Item> item;
        hr = MakeItem(key, &recorded, &item);
        if (FAILED(hr) || !recorded) continue;
        const bool replaced = session_->IsReplaced(key);
        item->put_Action(korrel3::kr_ac_Deleted);
        if (!locked) {
            hr = Hand(client, item.Get(), key, "Deleted item (%s, %u) in folder %u");
            if (FAILED(hr)) {
                TraceFailure(kThreadProc, 10, hr);
                continue;
            }
        }
        if (replaced) {
            session_->DropReplacement(key);
            continue;
        }
        hr = item->DBDelete();
        if (SUCCEEDED(hr)) hr = hashes.SetHash(key, static_cast<const std::string*>(nullptr), 0);
        if (FAILED(hr)) TraceFailure(kThreadProc, 11, hr);
    }
}

}  // namespace korrel
