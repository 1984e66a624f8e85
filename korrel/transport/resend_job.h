// Resend jobs (CResendFolder): one registered folder walked on the session's resend pool. The
// change finder lists the folder's changed messages (every message with resend all) and
// the vanished ones; each is offered to the client (onItemResend, onItemDeleted) and, unless
// the client declines, packed: changed items into the package file of the job's recipients,
// deletions into the folder's own. Every item handled is recorded (tblItem, hash database),
// so a later scan does not report it again.
//
// Threads: made on the caller's thread (IFolder.Resend/ResendEx), where the client's progress
// and restriction objects are marshalled; run on a pool thread in a single-threaded
// apartment of its own, which unmarshals them once. The job is owned by the pool from Add
// until its thread is done with it; nothing in it is shared.
//
// The resends of one folder form a line of the pool (keyed by the folder's ID): they run one
// after the other, never together, and a request that a waiting one covers (same recipients
// and resend all, neither with a restriction or a progress object of its own) is not queued.
// A stopped job calls the client no more: it looks at its stop event before every call.
// A job recorded in tblUnfinishedResendJob (IFolder.Resend) removes its row when it ends,
// unless it was stopped before it got through the folder.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "com/objidl.h"
#include "korrel/korrel3.h"
#include "mapi/mapiinterfaces.h"
#include "session_link.h"
#include "thread_pool.h"

namespace korrel {

using com::HRESULT;
class Folder;
class Item;
class Session2;

// The pauses between items: 100 microseconds before each changed item, 1 millisecond before
// each deletion, in units of 100 ns; the thread's apartment is served meanwhile.
inline constexpr std::int64_t kChangedItemPause = 1000;
inline constexpr std::int64_t kDeletedItemPause = 10000;

struct ResendRequest {
    std::u16string recipients;
    std::u16string jobId;
    bool resendAll = false;
    com::ComPtr<korrel3::IKorrelProgress> progress;     // optional
    com::ComPtr<korrel3::IKorrelRestrict> restriction;  // optional (ResendEx)
    bool recorded = false;  // a tblUnfinishedResendJob row (JobID, FolderID) was written
};

// Removes the job's row from tblUnfinishedResendJob; traced under `operation`.
HRESULT ForgetResendJob(Session2& session, const std::u16string& jobId,
                        const std::u16string& folderId, const char* operation);

class ResendJob final : public PoolJob {
  public:
    // Takes the folder's identifiers, marshals the client's objects for the worker and
    // keeps the store (MAPI objects are free-threaded).
    static HRESULT Create(Session2* session, Folder& folder, com::ComPtr<mapi::IMsgStore> store,
                          ResendRequest request, std::unique_ptr<ResendJob>* job);
    ~ResendJob() override;

    // What waits between items (a measurement takes the pauses out): `units` of 100 ns; and
    // what waits between the change finder's batches of rows.
    void setPause(std::function<void(std::int64_t units)> pause) { pause_ = std::move(pause); }
    void setBatchPause(std::function<void()> pause) { batchPause_ = std::move(pause); }

    void Run(win::HANDLE stopEvent) override;
    bool Covers(const PoolJob& later) const override;
    // The key of the folder's line in the resend pool.
    const std::u16string& folderId() const { return folderId_; }

  private:
    ResendJob() = default;
    void RunInApartment(win::HANDLE stop);
    HRESULT Unmarshal();
    struct Scan;
    void ResendChanged(Scan& scan, win::HANDLE stop);
    void ResendDeleted(Scan& scan, win::HANDLE stop);
    HRESULT ResendOne(Scan& scan, size_t index, win::HANDLE stop);
    HRESULT ForgetOne(Scan& scan, const std::string& key, win::HANDLE stop);
    com::ComPtr<Item> MakeItem(const std::string& key, korrel3::kr_Action action) const;
    void Pause(std::int64_t units);
    void Progress(Scan& scan, win::HANDLE stop);

    SessionPointer session_;
    com::ComPtr<Folder> folder_;
    std::u16string recipients_, jobId_, entryId_, folderId_, storeId_;
    bool resendAll_ = false;
    bool recorded_ = false;
    bool interrupted_ = false;  // stopped before it got through the folder (worker's own)
    // Marshalled on the caller's thread; unmarshalled (and released) once by the worker.
    com::IStream* progressStream_ = nullptr;
    com::IStream* restrictionStream_ = nullptr;
    com::ComPtr<mapi::IMsgStore> store_;
    // The worker's own.
    com::ComPtr<korrel3::IKorrelProgress> progress_;
    com::ComPtr<korrel3::IKorrelRestrict> restriction_;
    win::UniqueHandle timer_;
    std::function<void(std::int64_t)> pause_;
    std::function<void()> batchPause_;
};

}  // namespace korrel
