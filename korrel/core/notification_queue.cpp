#include "notification_queue.h"

#include <system_error>

#include "com/apartment.h"
#include "mapi_objects.h"
#include "session_link.h"
#include "trace_log.h"

namespace korrel {

namespace {

constexpr const char* kThreadProc = "NotifyThreadProc";

}  // namespace

NotificationQueue::~NotificationQueue() {
    Stop();
}

HRESULT NotificationQueue::Start() {
    stop_.reset(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
    ended_.reset(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
    if (!stop_ || !ended_) return TraceFailure("CSession2::MAPILogon", 3, com::E_FAIL);
    try {
        thread_ = std::thread(&NotificationQueue::Work, this);
    } catch (const std::system_error&) {
        return TraceFailure("CSession2::MAPILogon", 3, com::E_FAIL);
    }
    std::lock_guard lock(mutex_);
    started_ = true;
    return com::S_OK;
}

HRESULT NotificationQueue::Push(std::unique_ptr<QueuedBatch> batch) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || !started_) return kSessionEnded;
        waiting_.push_back(std::move(batch));
    }
    wake_.notify_one();
    return com::S_OK;
}

void NotificationQueue::Stop() {
    std::deque<std::unique_ptr<QueuedBatch>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(waiting_);
    }
    wake_.notify_one();
    dropped.clear();  // on the stopping thread: the worker may be busy with the running one
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // the owner is never let go on the worker; kept only as a guard
        return;
    }
    win::SetEvent(stop_.get());
    const win::HANDLE ended = ended_.get();
    com::DWORD index = 0;
    com::CoWaitForMultipleHandles(0, win::INFINITE, 1, &ended, &index);
    thread_.join();
}

std::unique_ptr<QueuedBatch> NotificationQueue::Next() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return nullptr;
    std::unique_ptr<QueuedBatch> batch = std::move(waiting_.front());
    waiting_.pop_front();
    return batch;
}

bool NotificationQueue::Idle() {
    std::lock_guard lock(mutex_);
    return stopping_ || waiting_.empty();
}

void NotificationQueue::Work() {
    // The client is reached through the global interface table from this thread's
    // multithreaded apartment.
    HRESULT hr = com::CoInitializeEx(nullptr, com::COINIT_MULTITHREADED);
    if (com::FAILED(hr)) TraceFailure(kThreadProc, 1, hr);
    if (com::SUCCEEDED(hr)) {
        RunBatches();
        com::CoUninitialize();
    } else {
        while (Next()) {
        }  // nothing can run here: the batches are dropped as they come
    }
    win::SetEvent(ended_.get());
}

void NotificationQueue::RunBatches() {
    MapiThreadInit mapi;
    const bool usable = com::SUCCEEDED(mapi.Init());  // traced by Init
    std::unique_ptr<BatchRun> run;
    auto started = std::chrono::steady_clock::now();
    while (std::unique_ptr<QueuedBatch> batch = Next()) {
        if (!usable) continue;
        if (!run) started = std::chrono::steady_clock::now();
        batch->Run(run, stop_.get());
        batch.reset();
        if (run && (Idle() || std::chrono::steady_clock::now() - started >= kLongestRun))
            run.reset();
    }
    run.reset();  // inside the apartment, with MAPI still initialised
}

}  // namespace korrel
