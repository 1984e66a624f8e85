// The table sink of a shared folder (coclass AdviseSink): turns the contents table's
// notifications into the client's onItemAdded / onItemChanged / onItemDeleted, keeps the item
// records and the folder's hash database current and packs every reported change for the
// folder's peers.
//
// Threads: OnNotify runs on MAPI's notification thread and waits only until a batch thread
// (a job of the session's notification pool) has copied the notifications. Batches then run
// one at a time in the whole process (the notification semaphore). The sink's `mutex_` guards
// the folder pointer, which the folder clears when it lets the sink go; the other fields are
// set once before the sink is advised.
#pragma once

#include <mutex>
#include <string>

#include "korrel/dispatch_tables.h"
#include "mapi/mapiinterfaces.h"
#include "session_link.h"
#include "win/kernel.h"

namespace korrel {

using com::HRESULT;
class Folder;
class Item;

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

    // One batch (the thread's work once the copy is made and the semaphore taken).
    void ProcessBatch(com::ULONG count, const mapi::NOTIFICATION* notifications, win::HANDLE stop);

  private:
    bool IgnoresEvents() const;
    com::ComPtr<korrel3::IKorrelRestrict> Restriction() const;
    void Report(korrel3::IKorrelExt* client, com::ULONG event, const struct ChangeLists& lists,
                win::HANDLE stop);
    HRESULT LockPass(const std::string& key, bool* locked);
    HRESULT MakeItem(const std::string& key, bool* recorded, com::ComPtr<Item>* item);
    // The client's callback, then (unless it declined) the detail line and the package.
    HRESULT Hand(korrel3::IKorrelExt* client, Item* item, const std::string& key, const char* line);

    SessionPointer session_;
    com::ComPtr<mapi::IMsgStore> store_;
    com::ComPtr<mapi::IMAPITable> table_;
    std::u16string entryId_, storeId_, folderId_;
    mutable std::mutex mutex_;  // guards folder_
    Folder* folder_ = nullptr;
};

}  // namespace korrel
