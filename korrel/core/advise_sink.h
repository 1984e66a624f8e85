// The table sink of a shared folder (coclass AdviseSink): turns the contents table's
// notifications into the client's onItemAdded / onItemChanged / onItemDeleted, keeps the item
// records and the folder's hash database current and packs every reported change for the
// folder's peers.
//
// Threads: OnNotify runs on MAPI's notification thread; it copies the notifications and
// pushes the copy onto the session's notification queue, and returns. The queue's worker runs
// the batches; across the whole process they run one at a time (the notification semaphore).
// The scans run without the submit lock (they may call the client's RestrictTable); what a
// scan found is looked at again under the lock when the library wrote meanwhile. The sink's
// `mutex_` guards the folder pointer, which the folder clears when it lets the sink go; the
// other fields are set once before the sink is advised.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "korrel/dispatch_tables.h"
#include "mapi/mapiinterfaces.h"
#include "notification_queue.h"
#include "session_link.h"
#include "win/kernel.h"

namespace korrel {

using com::HRESULT;
struct ChangeLists;
class FindChangedItems;
class Folder;
class HashDb;
class Item;
struct NotifyRun;

// The pauses of the batch thread: before each notification and before each reported entry.
inline constexpr unsigned kNotificationPauseMs = 50;
inline constexpr unsigned kEntryPauseMs = 10;

class AdviseSink final : public com::ComObject<AdviseSink, korrel3::Dual<korrel3::IMyAdviseSink>,
                                               mapi::IMAPIAdviseSink>,
                         com::ModuleCounted {
  public:
    explicit AdviseSink(com::ServerModule& module) : ModuleCounted(module) {}

    // What the folder gives the sink before advising it.
    struct Watch {
        Session2* session = nullptr;
        Folder* folder = nullptr;  // not owned; cleared by Detach
        com::ComPtr<mapi::IMsgStore> store;
        com::ComPtr<mapi::IMAPITable> table;
        std::u16string entryId, storeId, folderId;
    };
    void Attach(Watch watch);
    // The folder lets the sink go: batches still running see IgnoreEvents from now on.
    void Detach();

    // IMAPIAdviseSink
    com::ULONG OnNotify(com::ULONG count, mapi::NOTIFICATION* notifications) override;

    // One batch (the worker's work once the semaphore is taken), sharing `run` with the
    // batches before and after it; the first form is a run of its own.
    void ProcessBatch(com::ULONG count, const mapi::NOTIFICATION* notifications, win::HANDLE stop);
    void ProcessBatch(com::ULONG count, const mapi::NOTIFICATION* notifications, win::HANDLE stop,
                      std::unique_ptr<BatchRun>& run);

  private:
    bool IgnoresEvents() const;
    com::ComPtr<korrel3::IKorrelRestrict> Restriction() const;
    void Scan(Session2& session, HashDb& hashes, korrel3::IKorrelRestrict* restriction,
              const mapi::SRow* row, unsigned mode, ChangeLists* lists);
    void DropOwnWrites(FindChangedItems& finder, HashDb& hashes, ChangeLists* lists);
    void Report(korrel3::IKorrelExt* client, com::ULONG event, const ChangeLists& lists,
                win::HANDLE stop, NotifyRun& run);
    void ReportChanged(korrel3::IKorrelExt* client, com::ULONG event, const ChangeLists& lists,
                       size_t index, NotifyRun& run);
    void ReportDeleted(korrel3::IKorrelExt* client, const std::string& key, NotifyRun& run);
    HRESULT LockPass(const std::string& key, bool* locked);
    HRESULT MakeItem(const std::string& key, NotifyRun& run, bool* recorded,
                     com::ComPtr<Item>* item);
    // The client's callback, then (unless it declined) the detail line and the package;
    // `packed` tells whether the item went into the folder's package file.
    HRESULT Hand(korrel3::IKorrelExt* client, Item* item, const std::string& key, const char* line,
                 bool* packed);

    SessionPointer session_;
    std::shared_ptr<NotificationQueue> queue_;  // the session's, kept past its end
    com::ComPtr<mapi::IMsgStore> store_;
    com::ComPtr<mapi::IMAPITable> table_;
    std::u16string entryId_, storeId_, folderId_;
    mutable std::mutex mutex_;  // guards folder_
    Folder* folder_ = nullptr;
};

}  // namespace korrel
