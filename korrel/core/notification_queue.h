// The session's notification queue: the batches that the folder sinks copied from MAPI wait
// here, in arrival order, for the queue's one worker thread, which runs them one at a time.
// A sink's OnNotify only copies its notifications and pushes the copy, so the store's
// watcher thread never waits for a batch however many are waiting, and an Unadvise of the
// store (which waits for the watcher's delivery in progress) never waits for the client.
//
// Batches that follow each other without the queue running dry form a run: they share what
// is costly to set up per batch (a database session, the hash databases' scan marks, open
// package files), which the run releases when the queue is empty or the run has lasted
// kLongestRun, so a burst of changes saves each hash file once per run, not once per entry.
//
// Threads: Push from any thread (the store watchers'). The worker thread is the queue's
// own, in the multithreaded apartment with MAPI initialised; it runs every batch and owns
// the run. Stop (the session's destructor, never the worker) signals the stop event, waits
// for the worker (serving the caller's apartment: a running batch may be calling the client
// there), joins it and drops the batches that never ran. `mutex_` guards waiting_, started_
// and stopping_; thread_ is touched by Start and Stop only (the session's logon and end).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "com/hresult.h"
#include "win/kernel.h"

namespace korrel {

using com::HRESULT;

// How long the batches of one run may go on before the run's resources are released (and
// so the hash files saved) although more batches wait.
inline constexpr std::chrono::milliseconds kLongestRun{1000};

// What the batches of one run share; made by the first batch that needs it, released on the
// worker thread when the run ends.
class BatchRun {
  public:
    virtual ~BatchRun() = default;
};

// One batch of the queue, owned by the queue from Push until the worker is done with it.
class QueuedBatch {
  public:
    virtual ~QueuedBatch() = default;
    // On the worker thread; `stop` is signalled when the queue stops.
    virtual void Run(std::unique_ptr<BatchRun>& run, win::HANDLE stop) = 0;
};

class NotificationQueue {
  public:
    NotificationQueue() = default;
    ~NotificationQueue();  // Stop
    NotificationQueue(const NotificationQueue&) = delete;
    NotificationQueue& operator=(const NotificationQueue&) = delete;

    // Makes the stop event and starts the worker; traced as "CSession2::MAPILogon" step 3.
    HRESULT Start();
    // Queues a batch; kSessionEnded once the queue has stopped (or never started).
    HRESULT Push(std::unique_ptr<QueuedBatch> batch);
    // Ends the batch that runs at its next look at the stop event, waits for the worker and
    // drops the batches that wait. Idempotent.
    void Stop();

  private:
    void Work();
    void RunBatches();
    // The next batch, or none once stopping; waits while the queue is empty.
    std::unique_ptr<QueuedBatch> Next();
    bool Idle();

    win::UniqueHandle stop_;   // manual reset, signalled by Stop
    win::UniqueHandle ended_;  // manual reset, signalled when the worker is done
    std::thread thread_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::unique_ptr<QueuedBatch>> waiting_;
    bool started_ = false;
    bool stopping_ = false;
};

}  // namespace korrel
