// Kernel object state and the name spaces that hold it.
//
// Every object's state is a SharedObject in memory that can be shared between processes:
// an anonymous mapping for unnamed objects, a file under "<root>/objects" for named ones.
// Its fields are guarded by the robust, process-shared mutex inside it. Every state change
// that may release a waiter wakes the waits on that object, which then re-check their
// objects: a process-local object moves on the futex word of each wait registered with it
// (so a signal wakes only the threads waiting on that object); a named object, which other
// processes may wait on, bumps the wake word of its name space and wakes every futex waiter
// on that word.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "file_util.h"
#include "win/types.h"

namespace win::detail {

enum class ObjectKind : std::uint32_t { kEvent = 1, kMutex = 2, kSemaphore = 3, kTimer = 4 };

// Who holds a mutex: process, thread and the process's start time (so that a reused
// process id is not taken for the old owner).
struct OwnerId {
    std::int32_t pid = 0;
    std::int32_t tid = 0;
    std::uint64_t processStart = 0;
    bool operator==(const OwnerId&) const = default;
};

// Lives in shared memory; plain data only. All fields but `magic` and `kind` are guarded
// by `lock`.
struct SharedObject {
    std::uint32_t magic;
    ObjectKind kind;
    pthread_mutex_t lock;
    std::uint32_t manualReset;  // event, timer
    std::uint32_t signaled;     // event, timer
    OwnerId owner;              // mutex: pid 0 = free
    std::uint32_t recursion;    // mutex
    std::uint32_t abandoned;    // mutex: the last owner died holding it
    std::int32_t count;         // semaphore
    std::int32_t maximum;       // semaphore
    std::uint32_t armed;        // timer
    std::int64_t dueNs;         // timer: CLOCK_MONOTONIC
    std::int64_t periodNs;      // timer
};

inline constexpr std::uint32_t kObjectMagic = 0x4B4F424A;  // "KOBJ"

// Maps a region and unmaps it on destruction.
class Mapping {
  public:
    Mapping() = default;
    Mapping(void* address, size_t size) : address_(address), size_(size) {}
    Mapping(Mapping&& other) noexcept;
    Mapping& operator=(Mapping&& other) noexcept;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping();
    void* get() const { return address_; }

  private:
    void* address_ = nullptr;
    size_t size_ = 0;
};

// A wake word and the place where named objects of one root live.
class NameSpace {
  public:
    // The process-private space of unnamed objects. Their waits register with the objects
    // themselves (KernelObject::AddWaiter), so its wake word stays still.
    static std::shared_ptr<NameSpace> Private();
    // The space of named objects under the current platform root.
    static std::shared_ptr<NameSpace> Named(LONG* error);

    std::atomic<std::uint32_t>& wake() const { return *wake_; }
    bool shared() const { return shared_; }
    const std::filesystem::path& folder() const { return folder_; }
    // Bumps the wake word and wakes every waiter on it.
    void WakeAll() const;

    NameSpace(std::filesystem::path folder, Mapping wakePage, bool shared);

  private:
    std::filesystem::path folder_;
    Mapping wakePage_;
    std::atomic<std::uint32_t>* wake_;
    bool shared_;
};

// One wait in progress on one thread: its own futex word (private to the process), moved
// on by every change of a process-local object the wait is registered with. Lives on the
// waiting thread's stack; the objects' waiter lists point at it while it is registered.
struct Waiter {
    std::atomic<std::uint32_t> word{0};
};

// One object as this process holds it: the mapping of its state and, for a named object,
// the open file whose lock tells other processes that the object is in use. An unnamed
// object has exactly one KernelObject (every handle to it shares it), which therefore
// knows all of its waiters.
class KernelObject {
  public:
    KernelObject(std::shared_ptr<NameSpace> space, Mapping mapping, UniqueFd file,
                 std::filesystem::path path);
    ~KernelObject();
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;

    SharedObject& state() const { return *static_cast<SharedObject*>(mapping_.get()); }
    const NameSpace& space() const { return *space_; }
    // True for an unnamed object: only this process can wait on it, and its waits register.
    bool local() const { return !space_->shared(); }

    // Registers and unregisters a wait of a local object (no-ops for a named one). A wait
    // that may sleep registers before the look at the object's state that precedes its
    // first sleep.
    void AddWaiter(Waiter* waiter);
    void RemoveWaiter(Waiter* waiter);
    // Wakes the waits that a state change (made under the state lock, before this call)
    // may release: the registered waits of a local object, the whole name space of a named
    // one.
    void Wake();

  private:
    std::shared_ptr<NameSpace> space_;
    Mapping mapping_;
    UniqueFd file_;
    std::filesystem::path path_;
    // The waits registered with a local object; any thread, guarded by `waitersMutex_`,
    // which Wake also holds while it wakes them so that no wait leaves (and frees its
    // record) in the middle.
    std::mutex waitersMutex_;
    std::vector<Waiter*> waiters_;
};

// Wakes the threads sleeping on a futex word of this process.
void WakePrivateWord(std::atomic<std::uint32_t>& word);

// Holds an object's lock; repairs the lock when its last holder died inside it.
class StateLock {
  public:
    explicit StateLock(SharedObject& object);
    ~StateLock();
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;
    // Attempts the lock without waiting; `locked()` tells whether it was taken.
    StateLock(SharedObject& object, std::try_to_lock_t);
    bool locked() const { return locked_; }

  private:
    SharedObject& object_;
    bool locked_ = false;
};

// The owner id of the calling thread.
OwnerId CurrentOwner();
// False when the owner's process has gone (or its id now belongs to another process).
bool OwnerAlive(const OwnerId& owner);

// Fills the kind-specific fields of a new object (the rest is zero).
using ObjectInit = std::function<void(SharedObject&)>;

// Creates a new unnamed object of `kind`.
std::shared_ptr<KernelObject> CreateUnnamed(ObjectKind kind, const ObjectInit& init, LONG* error);

// Creates or opens the named object. `*created` tells whether it was new (and `init` then
// filled its state before any other process could see it). ERROR_INVALID_HANDLE when the
// name belongs to an object of another kind.
std::shared_ptr<KernelObject> CreateNamed(ObjectKind kind, const std::string& name,
                                          const ObjectInit& init, bool* created, LONG* error);
// Opens an existing named object; ERROR_FILE_NOT_FOUND when nobody holds one of that name.
std::shared_ptr<KernelObject> OpenNamed(ObjectKind kind, const std::string& name, LONG* error);

std::int64_t MonotonicNs();

}  // namespace win::detail
