// Worker pools for long jobs (receiving a storage file, resending a folder): a thread per job
// at once, queued on a semaphore so that at most `capacity` jobs run together. Every job has a
// stop event of its own: Stop and Shutdown signal the events of the jobs added until then, so
// a job added afterwards runs normally and a stopped job stays stopped.
//
// Jobs added under a key (a folder's resends) form a line: they run one after the other on
// the thread of the line's first job, never together. A job whose key already has a job that
// has not started yet and covers it (PoolJob::Covers) is not queued at all.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "com/hresult.h"
#include "win/kernel.h"

namespace korrel {

using com::HRESULT;

// Whether a job's stop event has been signalled (a look, no wait).
inline bool Stopped(win::HANDLE stop) {
    return win::WaitForSingleObject(stop, 0) == win::WAIT_OBJECT_0;
}

// A job of a pool. Long jobs look at the stop event between steps and end early once it is
// signalled. The pool owns the job from Add until its thread is done with it.
class PoolJob {
  public:
    virtual ~PoolJob() = default;
    virtual void Run(win::HANDLE stopEvent) = 0;
    // Whether running this job (not started yet) also does all that `later`, a job of the same
    // key added after it, would do; `later` is then dropped. Called under the pool's lock.
    virtual bool Covers(const PoolJob& later) const {
        (void)later;
        return false;
    }
};

// Add, Stop, Shutdown and WaitIdle may be called from any thread. The state the workers share
// with the pool (lines, worker slots) is guarded by `Shared::mutex`; the worker threads are
// joined by the pool (when the next job comes, and at its end).
class CustomThreadPool {
  public:
    CustomThreadPool() = default;
    ~CustomThreadPool();  // Shutdown, then the threads are joined
    CustomThreadPool(const CustomThreadPool&) = delete;
    CustomThreadPool& operator=(const CustomThreadPool&) = delete;

    // E_FAIL (traced as "CCustomThreadPool::Init") when the semaphore cannot be made.
    HRESULT Init(win::LONG capacity);
    HRESULT Add(std::unique_ptr<PoolJob> job) { return Add(std::string(), std::move(job)); }
    // A job of a line (see above); an empty key is no line. S_FALSE when a waiting job of the
    // key covers this one, which is then dropped.
    HRESULT Add(const std::string& key, std::unique_ptr<PoolJob> job);
    // Signals the stop event of every job added so far and drops the jobs waiting in lines;
    // does not wait. Jobs added afterwards run normally.
    void Stop();
    // Stop, then waits until every job added so far has ended or been skipped (jobs that had
    // not started end without running).
    HRESULT Shutdown();
    // Waits, without stopping anything, until every job added so far has ended.
    HRESULT WaitIdle();

  private:
    using SharedHandle = std::shared_ptr<win::UniqueHandle>;
    struct Task {
        std::unique_ptr<PoolJob> job;
        SharedHandle stop;  // manual reset, the task's own
    };
    // One worker thread: the task it runs or waits to run, and the event set (manual reset)
    // once it has ended with every task of its line. Fields guarded by Shared::mutex.
    struct Slot {
        std::string key;
        SharedHandle stop;
        SharedHandle done;
        PoolJob* current = nullptr;  // the task's job until the worker lets it go
        bool started = false;        // the current task has begun to run
    };
    struct Line {
        std::shared_ptr<Slot> slot;  // the worker that runs the line
        std::deque<Task> waiting;
    };
    // What the workers share with the pool; kept alive by the workers too, so a pool that a
    // job's end destroys does not pull it from under them.
    struct Shared {
        win::UniqueHandle semaphore;
        std::mutex mutex;
        std::map<std::string, Line> lines;  // a key is here while its worker has tasks
    };
    struct Worker {
        std::thread thread;
        std::shared_ptr<Slot> slot;
    };
    static void Work(std::shared_ptr<Shared> shared, std::shared_ptr<Slot> slot, Task task);
    static bool NextTask(Shared& shared, Slot& slot, Task* task);
    static HRESULT MakeTask(std::unique_ptr<PoolJob> job, Task* task);
    void JoinFinished();                                    // with shared_->mutex held
    void WaitFor(const std::vector<SharedHandle>& events);  // serving incoming calls meanwhile
    std::vector<SharedHandle> PendingDone();                // all but the caller's own worker

    std::shared_ptr<Shared> shared_;
    std::vector<Worker> workers_;  // guarded by shared_->mutex
};

}  // namespace korrel
