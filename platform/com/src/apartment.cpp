#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <vector>

#include "apartment_internal.h"
#include "wire.h"

namespace com::detail {

// A queued call or task. `Complete` may run on any thread; the caller waits for `done`.
struct Apartment::Pending {
    std::function<HRESULT()> call;       // a call whose caller waits
    std::function<void()> task;          // or a task nobody waits for
    std::shared_ptr<Apartment> replyTo;  // the caller's STA, woken on completion

    std::mutex mutex;  // guards result and done
    std::condition_variable finished;
    HRESULT result = RPC_E_DISCONNECTED;
    bool done = false;

    void Complete(HRESULT hr) {
        {
            std::lock_guard lock(mutex);
            result = hr;
            done = true;
        }
        finished.notify_all();
        if (replyTo) win::SetEvent(replyTo->wake());
    }
    bool IsDone() {
        std::lock_guard lock(mutex);
        return done;
    }
};

namespace {

HRESULT RunGuarded(const std::function<HRESULT()>& call) {
    try {
        return call();
    } catch (...) {
        return RPC_E_SERVERFAULT;
    }
}

// Set when the thread's state below has ended. A thread's objects end before the process's
// static ones, so a client that leaves COM from a static destructor comes after that; the flag
// is trivially destructible and stays readable then.
thread_local bool threadStateEnded = false;

// The calling thread's membership: how often it initialised, and in which apartment.
struct ThreadState {
    int inits = 0;
    std::shared_ptr<Apartment> apartment;
    ~ThreadState() {
        if (apartment && apartment->kind() == Apartment::Kind::kSingle) apartment->End();
        threadStateEnded = true;
    }
};

// The thread's state; null once it has ended (at the thread's or the process's exit).
ThreadState* State() {
    if (threadStateEnded) return nullptr;
    thread_local ThreadState state;
    return &state;
}

std::shared_ptr<Apartment> ProcessMta() {
    static const auto mta = std::make_shared<Apartment>(Apartment::Kind::kMulti);
    return mta;
}

}  // namespace

Apartment::Apartment(Kind kind)
    : kind_(kind),
      wake_(win::CreateEvent(win::FALSE, win::FALSE, nullptr)) {}

Apartment::~Apartment() = default;

std::shared_ptr<Apartment> Apartment::Current() {
    ThreadState* state = State();
    return state ? state->apartment : nullptr;
}

// The thread's own apartment, not its thread id: an ended STA's id may come back with a new
// thread, and its owner after CoUninitialize is no longer in it. Either must queue (and find
// the apartment ended), not run the work at once as if it were served there.
bool Apartment::IsCurrent() const {
    ThreadState* state = State();
    return state != nullptr && state->apartment.get() == this;
}

bool Apartment::Enqueue(const std::shared_ptr<Pending>& item) {
    std::function<void()> notify;
    {
        std::lock_guard lock(mutex_);
        if (ended_) return false;
        queue_.push_back(item);
        notify = notifier_;
    }
    // The owner thread queuing for itself (a call it read from a connection) runs the queue
    // before it next waits, as every wait of an STA starts with RunPending: it needs no wake.
    // That spares the event's signal and the wake-up of the thread's own wait.
    if (IsCurrent()) {
        if (notify) notify();
        return true;
    }
    win::SetEvent(wake_.get());
    if (int fd = pollWake_.load(); fd >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = write(fd, &one, sizeof one);
    }
    if (notify) notify();
    return true;
}

HRESULT Apartment::Call(const std::function<HRESULT()>& call) {
    if (kind_ == Kind::kMulti || IsCurrent()) {
        {
            std::lock_guard lock(mutex_);
            if (ended_) return RPC_E_DISCONNECTED;
        }
        return RunGuarded(call);
    }
    auto pending = std::make_shared<Pending>();
    pending->call = call;
    std::shared_ptr<Apartment> caller = Current();
    bool callerServes = caller && caller->kind() == Kind::kSingle;
    if (callerServes) pending->replyTo = caller;
    if (!Enqueue(pending)) return RPC_E_DISCONNECTED;
    if (callerServes) {
        // Serve our own apartment until the answer is in: the callee may call back.
        caller->ServeUntil([&] { return pending->IsDone(); });
    } else {
        std::unique_lock lock(pending->mutex);
        pending->finished.wait(lock, [&] { return pending->done; });
    }
    std::lock_guard lock(pending->mutex);
    return pending->result;
}

bool Apartment::Post(std::function<void()> task) {
    if (kind_ == Kind::kMulti || IsCurrent()) {
        task();
        return true;
    }
    auto pending = std::make_shared<Pending>();
    pending->task = std::move(task);
    return Enqueue(pending);
}

bool Apartment::Queue(std::function<void()> task) {
    if (kind_ == Kind::kMulti) {
        task();
        return true;
    }
    auto pending = std::make_shared<Pending>();
    pending->task = std::move(task);
    return Enqueue(pending);
}

size_t Apartment::RunPending() {
    size_t ran = 0;
    for (;;) {
        std::shared_ptr<Pending> next;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty() || ended_) return ran;
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        if (next->task)
            next->task();
        else
            next->Complete(RunGuarded(next->call));
        ++ran;
    }
}

void Apartment::ServeUntil(const std::function<bool()>& done) {
    while (!done()) {
        RunPending();
        if (done()) break;
        win::WaitForSingleObject(wake_.get(), win::INFINITE);
    }
}

void Apartment::SetNotifier(std::function<void()> notifier) {
    std::lock_guard lock(mutex_);
    notifier_ = std::move(notifier);
}

void Apartment::End() {
    std::deque<std::shared_ptr<Pending>> left;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        left.swap(queue_);
        notifier_ = nullptr;
    }
    for (const auto& item : left) {
        if (item->task)
            item->task();  // releases and the like still run on their thread
        else
            item->Complete(RPC_E_DISCONNECTED);
    }
}

}  // namespace com::detail

namespace com {

using detail::Apartment;

HRESULT CoInitialize(void* reserved) {
    return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

HRESULT CoInitializeEx(void*, DWORD model) {
    detail::ThreadState* current = detail::State();
    if (current == nullptr) return CO_E_NOTINITIALIZED;  // the thread is ending
    auto& state = *current;
    Apartment::Kind wanted =
        (model & COINIT_APARTMENTTHREADED) ? Apartment::Kind::kSingle : Apartment::Kind::kMulti;
    if (state.inits > 0) {
        if (state.apartment->kind() != wanted) return RPC_E_CHANGED_MODE;
        ++state.inits;
        return S_FALSE;
    }
    try {
        state.apartment = wanted == Apartment::Kind::kSingle ? std::make_shared<Apartment>(wanted)
                                                             : detail::ProcessMta();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (wanted == Apartment::Kind::kSingle && state.apartment->wake() == nullptr) {
        state.apartment.reset();
        return E_OUTOFMEMORY;
    }
    state.inits = 1;
    return S_OK;
}

void CoUninitialize() {
    // After the thread's state ended (a call from a static destructor) the apartment is gone
    // already: nothing is left to leave.
    detail::ThreadState* current = detail::State();
    if (current == nullptr) return;
    auto& state = *current;
    if (state.inits == 0 || --state.inits > 0) return;
    if (state.apartment->kind() == Apartment::Kind::kSingle) state.apartment->End();
    state.apartment.reset();
}

bool CoIsInitialized(bool* singleThreaded) {
    auto apartment = Apartment::Current();
    if (singleThreaded)
        *singleThreaded = apartment && apartment->kind() == Apartment::Kind::kSingle;
    return apartment != nullptr;
}

HRESULT CoSetCallNotifier(std::function<void()> notifier) {
    auto apartment = Apartment::Current();
    if (!apartment || apartment->kind() != Apartment::Kind::kSingle) return E_UNEXPECTED;
    apartment->SetNotifier(std::move(notifier));
    return S_OK;
}

HRESULT CoSetModalWait(ModalWait wait) {
    auto apartment = Apartment::Current();
    if (!apartment || apartment->kind() != Apartment::Kind::kSingle) return E_UNEXPECTED;
    apartment->SetModalWait(std::move(wait));
    return S_OK;
}

size_t CoRunPendingCalls() {
    auto apartment = Apartment::Current();
    return apartment && apartment->kind() == Apartment::Kind::kSingle ? apartment->RunPending() : 0;
}

namespace {

HRESULT WaitResult(DWORD result, ULONG count, DWORD* index) {
    if (result == win::WAIT_TIMEOUT) return RPC_S_CALLPENDING;
    if (result == win::WAIT_FAILED)
        return HRESULT_FROM_WIN32(static_cast<LONG>(win::GetLastError()));
    DWORD base = result >= win::WAIT_ABANDONED_0 && result < win::WAIT_ABANDONED_0 + count
                     ? win::WAIT_ABANDONED_0
                     : 0;
    *index = result - base;
    return S_OK;
}

}  // namespace

HRESULT CoWaitForMultipleHandles(DWORD flags, DWORD milliseconds, ULONG count,
                                 const win::HANDLE* handles, DWORD* index) {
    if (handles == nullptr || index == nullptr || count == 0 || count >= win::MAXIMUM_WAIT_OBJECTS)
        return E_INVALIDARG;
    bool waitAll = (flags & COWAIT_WAITALL) != 0;
    auto apartment = Apartment::Current();
    if (!apartment || apartment->kind() != Apartment::Kind::kSingle)
        return WaitResult(win::WaitForMultipleObjects(count, handles, waitAll, milliseconds), count,
                          index);

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    std::vector<win::HANDLE> all(handles, handles + count);
    all.push_back(apartment->wake());
    for (;;) {
        apartment->RunPending();
        DWORD left = win::INFINITE;
        if (milliseconds != win::INFINITE) {
            auto remaining =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            left = static_cast<DWORD>(std::max<long long>(remaining, 0));
        }
        DWORD result = 0;
        if (waitAll) {
            // All user handles at once, or an incoming call, whichever comes first.
            result = win::WaitForMultipleObjects(count, handles, win::TRUE, 0);
            if (result == win::WAIT_TIMEOUT) {
                DWORD slice = std::min<DWORD>(left, 10);
                win::WaitForSingleObject(apartment->wake(),
                                         slice);  // calls are served on the next turn
                if (left == 0) return RPC_S_CALLPENDING;
                continue;
            }
        } else {
            result = win::WaitForMultipleObjects(count + 1, all.data(), win::FALSE, left);
            if (result == win::WAIT_OBJECT_0 + count) continue;  // calls arrived: serve them
        }
        return WaitResult(result, count, index);
    }
}

ApartmentRef ApartmentRef::Current() {
    ApartmentRef ref;
    ref.apartment_ = Apartment::Current();
    return ref;
}

bool ApartmentRef::singleThreaded() const {
    return apartment_ && apartment_->kind() == Apartment::Kind::kSingle;
}

bool ApartmentRef::Post(std::function<void()> task) const {
    return apartment_ && apartment_->Post(std::move(task));
}

HRESULT CoRunApartmentLoop(win::HANDLE stop) {
    auto apartment = Apartment::Current();
    // A process that talks to others: its STA reads their calls itself when idle.
    if (apartment && apartment->kind() == Apartment::Kind::kSingle && wire::Endpoint::Exists() &&
        SUCCEEDED(wire::Endpoint::Get().ServeApartment(*apartment, stop)))
        return S_OK;
    DWORD index = 0;
    return CoWaitForMultipleHandles(0, win::INFINITE, 1, &stop, &index);
}

}  // namespace com
