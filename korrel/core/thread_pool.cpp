#include "thread_pool.h"

#include "com/apartment.h"
#include "trace_log.h"

namespace korrel {

namespace {

HRESULT Traced(const char* operation, int step) {
    TraceLog::Process().Trace(operation, step, "0x%X", static_cast<unsigned>(com::E_FAIL));
    return com::E_FAIL;
}

}  // namespace

CustomThreadPool::~CustomThreadPool() {
    if (!shared_) return;
    Shutdown();
    std::vector<Worker> workers;
    {
        std::lock_guard lock(shared_->mutex);
        workers.swap(workers_);
    }
    for (Worker& worker : workers) {
        if (!worker.thread.joinable()) continue;
        // A pool destroyed by its own job cannot join that job's thread: it ends by itself.
        if (worker.thread.get_id() == std::this_thread::get_id())
            worker.thread.detach();
        else
            worker.thread.join();
    }
}

HRESULT CustomThreadPool::Init(win::LONG capacity) {
    auto shared = std::make_shared<Shared>();
    shared->semaphore.reset(win::CreateSemaphore(capacity, capacity, nullptr));
    if (!shared->semaphore) return Traced("CCustomThreadPool::Init", 1);
    shared_ = std::move(shared);
    return com::S_OK;
}

HRESULT CustomThreadPool::MakeTask(std::unique_ptr<PoolJob> job, Task* task) {
    task->stop =
        std::make_shared<win::UniqueHandle>(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
    if (!*task->stop) return com::E_FAIL;
    task->job = std::move(job);
    return com::S_OK;
}

// The worker runs its task, then the tasks that came for its line meanwhile, one after the
// other; a task whose stop came before it began is skipped.
void CustomThreadPool::Work(std::shared_ptr<Shared> shared, std::shared_ptr<Slot> slot, Task task) {
    win::WaitForSingleObject(shared->semaphore.get(), win::INFINITE);
    do {
        {
            std::lock_guard lock(shared->mutex);
            slot->started = true;
        }
        if (!Stopped(task.stop->get())) task.job->Run(task.stop->get());
        {
            std::lock_guard lock(shared->mutex);
            slot->current = nullptr;
        }
        task.job.reset();  // before the pool hears that the job is over
    } while (NextTask(*shared, *slot, &task));
    win::SetEvent(slot->done->get());
    win::ReleaseSemaphore(shared->semaphore.get(), 1, nullptr);
}

// The next waiting task of the slot's line, made the slot's current one; false (and the line
// gone) when none waits.
bool CustomThreadPool::NextTask(Shared& shared, Slot& slot, Task* task) {
    std::lock_guard lock(shared.mutex);
    if (slot.key.empty()) return false;
    auto line = shared.lines.find(slot.key);
    if (line == shared.lines.end()) return false;
    if (line->second.waiting.empty()) {
        shared.lines.erase(line);
        return false;
    }
    *task = std::move(line->second.waiting.front());
    line->second.waiting.pop_front();
    slot.stop = task->stop;
    slot.current = task->job.get();
    slot.started = false;
    return true;
}

// Threads whose jobs are over are joined when the next job comes, so the list does not keep
// a thread per job for the session's life.
void CustomThreadPool::JoinFinished() {
    std::erase_if(workers_, [](Worker& worker) {
        if (!Stopped(worker.slot->done->get())) return false;
        worker.thread.join();
        return true;
    });
}

HRESULT CustomThreadPool::Add(const std::string& key, std::unique_ptr<PoolJob> job) {
    if (!job || !shared_) return com::E_INVALIDARG;
    Task task;
    if (com::FAILED(MakeTask(std::move(job), &task))) return Traced("CCustomThreadPool::Add", 1);
    std::unique_ptr<PoolJob> dropped;  // destroyed after the lock is left
    std::lock_guard lock(shared_->mutex);
    JoinFinished();
    if (!key.empty()) {
        auto line = shared_->lines.find(key);
        if (line != shared_->lines.end()) {
            Line& queued = line->second;
            // Only a job still to run may take another's place: not one that began, nor one
            // stopped before it began (the waiting ones a stop drops).
            const bool headWaits = !queued.slot->started && !Stopped(queued.slot->stop->get());
            const PoolJob* last = !queued.waiting.empty() ? queued.waiting.back().job.get()
                                  : headWaits             ? queued.slot->current
                                                          : nullptr;
            if (last != nullptr && last->Covers(*task.job)) {
                dropped = std::move(task.job);
                return com::S_FALSE;
            }
            queued.waiting.push_back(std::move(task));
            return com::S_OK;
        }
    }
    auto slot = std::make_shared<Slot>();
    slot->key = key;
    slot->stop = task.stop;
    slot->current = task.job.get();
    slot->done =
        std::make_shared<win::UniqueHandle>(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
    if (!*slot->done) return Traced("CCustomThreadPool::Add", 1);
    Worker worker;
    worker.slot = slot;
    try {
        worker.thread = std::thread(Work, shared_, slot, std::move(task));
    } catch (const std::system_error&) {
        return Traced("CCustomThreadPool::Add", 2);
    }
    if (!key.empty()) shared_->lines[key].slot = slot;
    workers_.push_back(std::move(worker));
    return com::S_OK;
}

void CustomThreadPool::Stop() {
    if (!shared_) return;
    std::vector<Task> dropped;  // destroyed after the lock is left
    std::lock_guard lock(shared_->mutex);
    for (const Worker& worker : workers_)
        win::SetEvent(worker.slot->stop->get());
    for (auto& [key, line] : shared_->lines) {
        for (Task& task : line.waiting)
            dropped.push_back(std::move(task));
        line.waiting.clear();
    }
}

HRESULT CustomThreadPool::Shutdown() {
    if (!shared_) return Traced("CCustomThreadPool::Shutdown", 1);
    Stop();
    WaitFor(PendingDone());
    return com::S_OK;
}

HRESULT CustomThreadPool::WaitIdle() {
    if (!shared_) return com::E_FAIL;
    WaitFor(PendingDone());
    return com::S_OK;
}

std::vector<CustomThreadPool::SharedHandle> CustomThreadPool::PendingDone() {
    std::vector<SharedHandle> pending;
    std::lock_guard lock(shared_->mutex);
    for (const Worker& worker : workers_)
        if (worker.thread.get_id() != std::this_thread::get_id())
            pending.push_back(worker.slot->done);
    return pending;
}

// One wait per job: a session adds more jobs than one wait could name. A running job may call
// the client through the global interface table, so a caller in a single-threaded apartment
// serves its incoming calls while it waits.
void CustomThreadPool::WaitFor(const std::vector<SharedHandle>& events) {
    for (const SharedHandle& done : events) {
        win::HANDLE handle = done->get();
        com::DWORD index = 0;
        com::CoWaitForMultipleHandles(0, win::INFINITE, 1, &handle, &index);
    }
}

}  // namespace korrel
