// Worker pools for long jobs (receiving a storage file, resending a folder): a thread per job
// at once, queued on a semaphore so that at most `capacity` jobs run together; a stop event
// that Shutdown signals and the next Add clears.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "com/hresult.h"
#include "win/kernel.h"

namespace korrel {

using com::HRESULT;

// Whether a pool's stop event has been signalled (a look, no wait).
inline bool Stopped(win::HANDLE stop) {
    return win::WaitForSingleObject(stop, 0) == win::WAIT_OBJECT_0;
}

// A job of a pool. Long jobs look at the stop event between steps and end early once it is
// signalled. The pool owns the job from Add until its thread is done with it.
class PoolJob {
  public:
    virtual ~PoolJob() = default;
    virtual void Run(win::HANDLE stopEvent) = 0;
};

// Add and Shutdown may be called from any thread (a cancel runs Shutdown on a thread of
// its own while the client may add); `mutex_` guards the worker list.
class CustomThreadPool {
  public:
    CustomThreadPool() = default;
    ~CustomThreadPool();  // Shutdown, then the threads are joined
    CustomThreadPool(const CustomThreadPool&) = delete;
    CustomThreadPool& operator=(const CustomThreadPool&) = delete;

    // E_FAIL (traced as "CCustomThreadPool::Init") when the semaphore or the event cannot be
    // made.
    HRESULT Init(win::LONG capacity);
    HRESULT Add(std::unique_ptr<PoolJob> job);
    // Signals the stop event and waits until every job added so far has ended or been
    // skipped (jobs that had not started end without running).
    HRESULT Shutdown();
    // Waits, without stopping anything, until every job added so far has ended.
    HRESULT WaitIdle();

  private:
    struct Worker {
        std::thread thread;
        // Manual reset: set when the job ended or was skipped. Shared with a Shutdown that
        // may still wait on it after Add has dropped the finished worker.
        std::shared_ptr<win::UniqueHandle> done;
    };
    static void Work(std::unique_ptr<PoolJob> job, win::HANDLE semaphore, win::HANDLE stop,
                     win::HANDLE done);
    void JoinFinished();  // with mutex_ held
    void WaitForJobs();   // serving incoming calls meanwhile

    win::UniqueHandle semaphore_;
    win::UniqueHandle stop_;
    std::mutex mutex_;
    std::vector<Worker> workers_;
};

}  // namespace korrel
