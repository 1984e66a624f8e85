#include "thread_pool.h"

#include "com/apartment.h"
#include "trace_log.h"

namespace korrel {

CustomThreadPool::~CustomThreadPool() {
    if (stop_) Shutdown();
    std::lock_guard lock(mutex_);
    for (Worker& worker : workers_) {
        if (!worker.thread.joinable()) continue;
        // A pool destroyed by its own job cannot join that job's thread: it ends by itself.
        if (worker.thread.get_id() == std::this_thread::get_id())
            worker.thread.detach();
        else
            worker.thread.join();
    }
}

HRESULT CustomThreadPool::Init(win::LONG capacity) {
    semaphore_.reset(win::CreateSemaphore(capacity, capacity, nullptr));
    stop_.reset(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
    if (!semaphore_ || !stop_) {
        TraceLog::Process().Trace("CCustomThreadPool::Init", 1, "0x%X",
                                  static_cast<unsigned>(com::E_FAIL));
        return com::E_FAIL;
    }
    return com::S_OK;
}

void CustomThreadPool::Work(std::unique_ptr<PoolJob> job, win::HANDLE semaphore, win::HANDLE stop,
                            win::HANDLE done) {
    win::WaitForSingleObject(semaphore, win::INFINITE);
    win::ResetEvent(done);
    if (win::WaitForSingleObject(stop, 0) != win::WAIT_OBJECT_0) job->Run(stop);
    job.reset();  // before the pool hears that the job is over
    win::SetEvent(done);
    win::ReleaseSemaphore(semaphore, 1, nullptr);
}

// Threads whose jobs are over are joined when the next job comes, so the list does not keep
// a thread per job for the session's life.
void CustomThreadPool::JoinFinished() {
    std::erase_if(workers_, [](Worker& worker) {
        if (win::WaitForSingleObject(worker.done->get(), 0) != win::WAIT_OBJECT_0) return false;
        worker.thread.join();
        return true;
    });
}

HRESULT CustomThreadPool::Add(std::unique_ptr<PoolJob> job) {
    if (!job || !semaphore_ || !stop_) return com::E_INVALIDARG;
    std::lock_guard lock(mutex_);
    JoinFinished();
    Worker worker;
    worker.done =
        std::make_shared<win::UniqueHandle>(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
    if (!*worker.done || !win::ResetEvent(stop_.get())) {
        TraceLog::Process().Trace("CCustomThreadPool::Add", 1, "0x%X",
                                  static_cast<unsigned>(com::E_FAIL));
        return com::E_FAIL;
    }
    try {
        worker.thread =
            std::thread(Work, std::move(job), semaphore_.get(), stop_.get(), worker.done->get());
    } catch (const std::system_error&) {
        TraceLog::Process().Trace("CCustomThreadPool::Add", 2, "0x%X",
                                  static_cast<unsigned>(com::E_FAIL));
        return com::E_FAIL;
    }
    workers_.push_back(std::move(worker));
    return com::S_OK;
}

HRESULT CustomThreadPool::Shutdown() {
    if (!stop_ || !win::SetEvent(stop_.get())) {
        TraceLog::Process().Trace("CCustomThreadPool::Shutdown", 1, "0x%X",
                                  static_cast<unsigned>(com::E_FAIL));
        return com::E_FAIL;
    }
    WaitForJobs();
    return com::S_OK;
}

HRESULT CustomThreadPool::WaitIdle() {
    if (!stop_) return com::E_FAIL;
    WaitForJobs();
    return com::S_OK;
}

void CustomThreadPool::WaitForJobs() {
    std::vector<std::shared_ptr<win::UniqueHandle>> pending;
    {
        std::lock_guard lock(mutex_);
        for (const Worker& worker : workers_)
            if (worker.thread.get_id() != std::this_thread::get_id())
                pending.push_back(worker.done);
    }
    // One wait per job: a session adds more jobs than one wait could name. A running job
    // may call the client through the global interface table, so a caller in a
    // single-threaded apartment serves its incoming calls while it waits.
    for (const auto& done : pending) {
        win::HANDLE handle = done->get();
        com::DWORD index = 0;
        com::CoWaitForMultipleHandles(0, win::INFINITE, 1, &handle, &index);
    }
}

}  // namespace korrel
