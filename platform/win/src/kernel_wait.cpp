#include "kernel_wait.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <utility>

#include "win/kernel.h"

namespace win::detail {

namespace {

// How often a wait looks whether the process owning a wanted mutex has died: a killed
// process cannot announce that itself.
constexpr std::int64_t kOwnerCheckNs = 50'000'000;
// The longest single sleep when the futex_waitv call is missing and a wait spans several
// name spaces.
constexpr std::int64_t kFallbackSliceNs = 10'000'000;

// Mutexes owned by the calling thread; abandoned when the thread ends while owning them.
class OwnedMutexes {
  public:
    ~OwnedMutexes() {
        OwnerId self = CurrentOwner();
        for (const auto& mutex : held_) {
            {
                StateLock lock(mutex->state());
                SharedObject& s = mutex->state();
                if (!(s.owner == self)) continue;
                s.owner = {};
                s.recursion = 0;
                s.abandoned = 1;
            }
            mutex->Wake();
        }
    }
    void Add(const std::shared_ptr<KernelObject>& mutex) { held_.push_back(mutex); }
    void Remove(const KernelObject* mutex) {
        auto it = std::find_if(held_.begin(), held_.end(),
                               [&](const auto& held) { return held.get() == mutex; });
        if (it != held_.end()) held_.erase(it);
    }

  private:
    std::vector<std::shared_ptr<KernelObject>> held_;
};

OwnedMutexes& Owned() {
    thread_local OwnedMutexes owned;
    return owned;
}

// A due timer turns signalled (and a periodic one is set up for its next period).
void RefreshTimer(SharedObject& s, std::int64_t now) {
    if (s.armed == 0 || now < s.dueNs) return;
    s.signaled = 1;
    if (s.periodNs > 0) {
        s.dueNs += ((now - s.dueNs) / s.periodNs + 1) * s.periodNs;
    } else {
        s.armed = 0;
    }
}

// True when the object would satisfy a wait of `self`; frees a mutex whose owner died.
bool IsReady(SharedObject& s, const OwnerId& self, std::int64_t now) {
    switch (s.kind) {
        case ObjectKind::kEvent:
            return s.signaled != 0;
        case ObjectKind::kSemaphore:
            return s.count > 0;
        case ObjectKind::kTimer:
            RefreshTimer(s, now);
            return s.signaled != 0;
        case ObjectKind::kMutex:
            if (s.owner.pid != 0 && !(s.owner == self) && !OwnerAlive(s.owner)) {
                s.owner = {};
                s.recursion = 0;
                s.abandoned = 1;
            }
            return s.owner.pid == 0 || s.owner == self;
    }
    return false;
}

// Takes the object for `self`. Returns true when it was an abandoned mutex.
bool Consume(const std::shared_ptr<KernelObject>& object, const OwnerId& self) {
    SharedObject& s = object->state();
    switch (s.kind) {
        case ObjectKind::kEvent:
        case ObjectKind::kTimer:
            if (s.manualReset == 0) s.signaled = 0;
            return false;
        case ObjectKind::kSemaphore:
            --s.count;
            return false;
        case ObjectKind::kMutex: {
            if (s.recursion++ == 0) {
                s.owner = self;
                Owned().Add(object);
            }
            bool abandoned = s.abandoned != 0;
            s.abandoned = 0;
            return abandoned;
        }
    }
    return false;
}

std::optional<DWORD> TryAny(const std::vector<std::shared_ptr<KernelObject>>& objects,
                            const OwnerId& self) {
    std::int64_t now = MonotonicNs();
    for (size_t i = 0; i < objects.size(); ++i) {
        StateLock lock(objects[i]->state());
        if (IsReady(objects[i]->state(), self, now)) {
            bool abandoned = Consume(objects[i], self);
            return static_cast<DWORD>((abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i);
        }
    }
    return std::nullopt;
}

std::optional<DWORD> TryAll(const std::vector<std::shared_ptr<KernelObject>>& objects,
                            const OwnerId& self) {
    // Take every lock without waiting while holding others, so that two processes locking
    // the same objects in another order cannot deadlock.
    for (;;) {
        std::vector<std::unique_ptr<StateLock>> locks;
        for (const auto& object : objects) {
            locks.push_back(std::make_unique<StateLock>(object->state(), std::try_to_lock));
            if (!locks.back()->locked()) break;
        }
        if (!locks.back()->locked() || locks.size() < objects.size()) {
            locks.clear();
            sched_yield();
            continue;
        }
        std::int64_t now = MonotonicNs();
        for (const auto& object : objects) {
            if (!IsReady(object->state(), self, now)) return std::nullopt;
        }
        bool abandoned = false;
        for (const auto& object : objects)
            abandoned |= Consume(object, self);
        return abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
    }
}

// The moment by which the wait must look again even without a wake: the earliest timer
// due, or a short while when a wanted mutex belongs to another process.
std::int64_t NextCheck(const std::vector<std::shared_ptr<KernelObject>>& objects,
                       const OwnerId& self, std::int64_t now, std::int64_t deadline) {
    std::int64_t next = deadline;
    for (const auto& object : objects) {
        StateLock lock(object->state());
        const SharedObject& s = object->state();
        if (s.kind == ObjectKind::kTimer && s.armed != 0) next = std::min(next, s.dueNs);
        if (s.kind == ObjectKind::kMutex && s.owner.pid != 0 && s.owner.pid != self.pid)
            next = std::min(next, now + kOwnerCheckNs);
    }
    return next;
}

// A futex word a wait sleeps on: its own (private) word, or the shared wake word of a name
// space of named objects.
struct WakeWord {
    std::atomic<std::uint32_t>* word;
    bool shared;
    std::uint32_t seen;
};

// The words a wait on `objects` sleeps on: the waiter's own word when any object is local,
// and the wake word of each name space of its named objects.
std::vector<WakeWord> WordsFor(const std::vector<std::shared_ptr<KernelObject>>& objects,
                               Waiter& waiter) {
    std::vector<WakeWord> words;
    for (const auto& object : objects) {
        std::atomic<std::uint32_t>* word = object->local() ? &waiter.word : &object->space().wake();
        if (std::none_of(words.begin(), words.end(),
                         [&](const WakeWord& w) { return w.word == word; }))
            words.push_back({word, !object->local(), 0});
    }
    return words;
}

// Registers one wait with each of its local objects for as long as it lasts.
class Registration {
  public:
    Registration(const std::vector<std::shared_ptr<KernelObject>>& objects, Waiter* waiter)
        : waiter_(waiter) {
        for (const auto& object : objects) {
            if (!object->local() ||
                std::find(objects_.begin(), objects_.end(), object.get()) != objects_.end())
                continue;
            object->AddWaiter(waiter_);
            objects_.push_back(object.get());
        }
    }
    ~Registration() {
        for (KernelObject* object : objects_)
            object->RemoveWaiter(waiter_);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

  private:
    Waiter* waiter_;
    std::vector<KernelObject*> objects_;  // the wait keeps them alive through its own list
};

// The calling thread's hook run before each sleep of its waits (see BeforeSleepHook).
thread_local const std::function<void()>* beforeSleep = nullptr;

timespec ToTimespec(std::int64_t ns) {
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// Sleeps until a word changes from the value seen, or until `until` (CLOCK_MONOTONIC).
void SleepOnWords(const std::vector<WakeWord>& words, std::int64_t until) {
    if (words.size() == 1) {
        timespec relative = ToTimespec(std::max<std::int64_t>(until - MonotonicNs(), 0));
        int op = words[0].shared ? FUTEX_WAIT : FUTEX_WAIT_PRIVATE;
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(words[0].word), op, words[0].seen,
                  until == INT64_MAX ? nullptr : &relative, nullptr, 0);
        return;
    }
#ifdef SYS_futex_waitv
    std::vector<futex_waitv> waiters(words.size());
    for (size_t i = 0; i < words.size(); ++i) {
        waiters[i] = futex_waitv{};
        waiters[i].val = words[i].seen;
        waiters[i].uaddr = reinterpret_cast<std::uintptr_t>(words[i].word);
        waiters[i].flags = FUTEX_32 | (words[i].shared ? 0 : FUTEX_PRIVATE_FLAG);
    }
    timespec absolute = ToTimespec(until);
    long result = ::syscall(SYS_futex_waitv, waiters.data(), waiters.size(), 0,
                            until == INT64_MAX ? nullptr : &absolute, CLOCK_MONOTONIC);
    if (result >= 0 || errno != ENOSYS) return;
#endif
    // No multi-word wait on this kernel: sleep in short slices.
    timespec slice =
        ToTimespec(std::clamp<std::int64_t>(until - MonotonicNs(), 0, kFallbackSliceNs));
    ::nanosleep(&slice, nullptr);
}

}  // namespace

BeforeSleepHook::BeforeSleepHook(std::function<void()> hook)
    : hook_(std::move(hook)), previous_(std::exchange(beforeSleep, &hook_)) {}

BeforeSleepHook::~BeforeSleepHook() {
    beforeSleep = previous_;
}

void NoteMutexAcquired(const std::shared_ptr<KernelObject>& mutex) {
    Owned().Add(mutex);
}

void NoteMutexReleased(const KernelObject* mutex) {
    Owned().Remove(mutex);
}

DWORD WaitObjects(const std::vector<std::shared_ptr<KernelObject>>& objects, bool waitAll,
                  DWORD milliseconds) {
    if (waitAll) {
        for (size_t i = 0; i < objects.size(); ++i) {
            for (size_t j = i + 1; j < objects.size(); ++j) {
                if (&objects[i]->state() == &objects[j]->state()) {
                    SetLastError(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
                    return WAIT_FAILED;
                }
            }
        }
    }
    const OwnerId self = CurrentOwner();
    const std::int64_t deadline = milliseconds == INFINITE
                                      ? INT64_MAX
                                      : MonotonicNs() + std::int64_t{milliseconds} * 1'000'000;
    // A wait that need not sleep (a poll, or an object already signalled) registers nowhere.
    if (std::optional<DWORD> result = waitAll ? TryAll(objects, self) : TryAny(objects, self))
        return *result;
    if (milliseconds == 0) return WAIT_TIMEOUT;
    Waiter waiter;
    const Registration registration(objects, &waiter);
    std::vector<WakeWord> words = WordsFor(objects, waiter);
    for (;;) {
        // Read the wake words before looking at the objects (and, for local objects, after
        // registering): a change made after the look moves a word on, and the sleep below
        // then returns at once.
        for (WakeWord& word : words)
            word.seen = word.word->load(std::memory_order_seq_cst);
        std::optional<DWORD> result = waitAll ? TryAll(objects, self) : TryAny(objects, self);
        if (result) return *result;
        std::int64_t now = MonotonicNs();
        if (now >= deadline) return WAIT_TIMEOUT;
        std::int64_t until = NextCheck(objects, self, now, deadline);
        if (beforeSleep != nullptr) {
            // Not run again by the waits the hook itself makes.
            const std::function<void()>* hook = std::exchange(beforeSleep, nullptr);
            (*hook)();
            beforeSleep = hook;
        }
        SleepOnWords(words, until);
    }
}

}  // namespace win::detail
