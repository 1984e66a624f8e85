// The handle table and the Create/Open/Set/Release calls of the kernel objects.
#include <mutex>
#include <string>
#include <unordered_map>

#include "kernel_object.h"
#include "kernel_wait.h"
#include "win/kernel.h"
#include "win/time.h"

namespace win {

using detail::KernelObject;
using detail::ObjectKind;
using detail::SharedObject;
using detail::StateLock;

namespace {

// One slot of the handle table: the shared object and the access mask granted when the handle was
// made, which Resolve and the wait calls check on each use.
struct HandleEntry {
    std::shared_ptr<KernelObject> object;
    DWORD access = 0;
};

// Handles from Create get this mask; handles from Open get only the access the caller asked for.
constexpr DWORD kFullAccess = 0x001F0003;

// The process's handle table, as the system keeps one per process; any thread may use it,
// `mutex_` guards it.
class HandleTable {
  public:
    HANDLE Add(std::shared_ptr<KernelObject> object, DWORD access) {
        std::lock_guard lock(mutex_);
        uintptr_t id = next_;
        // Ids start at 0x2000 and step by 4, so they are nonzero, unlike the nullptr Fail returns,
        // and a closed id is not handed out again while the counter runs.
        next_ += 4;
        entries_.emplace(id, HandleEntry{std::move(object), access});
        return reinterpret_cast<HANDLE>(id);
    }
    bool Remove(HANDLE handle) {
        // Declared before the lock guard, so it is destroyed after the mutex is released; if this
        // held the last reference, the object's destructor runs without the table lock.
        std::shared_ptr<KernelObject> last;  // released outside the lock
        std::lock_guard lock(mutex_);
        auto it = entries_.find(reinterpret_cast<uintptr_t>(handle));
        if (it == entries_.end()) return false;
        last = std::move(it->second.object);
        entries_.erase(it);
        return true;
    }
    bool Find(HANDLE handle, HandleEntry* entry) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(reinterpret_cast<uintptr_t>(handle));
        if (it == entries_.end()) return false;
        *entry = it->second;
        return true;
    }

  private:
    std::mutex mutex_;
    std::unordered_map<uintptr_t, HandleEntry> entries_;
    uintptr_t next_ = 0x2000;
};

// Never destroyed: threads that outlive main may still close their handles at exit.
HandleTable& Handles() {
    static HandleTable* table = new HandleTable();
    return *table;
}

HANDLE Fail(LONG error) {
    SetLastError(static_cast<DWORD>(error));
    return nullptr;
}

BOOL FailBool(LONG error) {
    SetLastError(static_cast<DWORD>(error));
    return FALSE;
}

HANDLE Create(ObjectKind kind, const char* name, const detail::ObjectInit& init,
              std::shared_ptr<KernelObject>* created = nullptr) {
    LONG error = ERROR_SUCCESS;
    // CreateNamed reports through fresh whether it made the object; when it returns an existing
    // one, the caller gets ERROR_ALREADY_EXISTS below.
    bool fresh = true;
    std::shared_ptr<KernelObject> object =
        name == nullptr ? detail::CreateUnnamed(kind, init, &error)
                        : detail::CreateNamed(kind, name, init, &fresh, &error);
    if (!object) return Fail(error);
    // Hands back only an object this call made, so CreateMutex records an acquisition only for an
    // object it created.
    if (created != nullptr && fresh) *created = object;
    HANDLE handle = Handles().Add(std::move(object), kFullAccess);
    // Set after the table insert, so success clears any earlier error; callers check for
    // ERROR_ALREADY_EXISTS to tell an opened object from a created one.
    SetLastError(static_cast<DWORD>(fresh ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS));
    return handle;
}

HANDLE Open(ObjectKind kind, DWORD access, const char* name) {
    if (name == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    LONG error = ERROR_SUCCESS;
    std::shared_ptr<KernelObject> object = detail::OpenNamed(kind, name, &error);
    if (!object) return Fail(error);
    SetLastError(0);
    return Handles().Add(std::move(object), access);
}

// Finds the object of a handle that is of `kind` and was opened with `access`.
std::shared_ptr<KernelObject> Resolve(HANDLE handle, ObjectKind kind, DWORD access) {
    HandleEntry entry;
    // A handle to an object of another kind gets ERROR_INVALID_HANDLE, the same as an unknown
    // handle.
    if (!Handles().Find(handle, &entry) || entry.object->state().kind != kind) {
        SetLastError(static_cast<DWORD>(ERROR_INVALID_HANDLE));
        return nullptr;
    }
    // Every requested bit must have been granted; with 0x3 granted, a request for 0x2 passes and a
    // request for 0x4 fails.
    if ((entry.access & access) != access) {
        SetLastError(static_cast<DWORD>(ERROR_ACCESS_DENIED));
        return nullptr;
    }
    return entry.object;
}

// Changes an object's state under its lock and, when `change` succeeds and `wake` is set
// (the change may release a wait or move a timer's due time), wakes the object's waiters.
template <typename Change>
BOOL Modify(HANDLE handle, ObjectKind kind, DWORD access, Change change, bool wake = true) {
    std::shared_ptr<KernelObject> object = Resolve(handle, kind, access);
    if (!object) return FALSE;
    LONG error = ERROR_SUCCESS;
    {
        // The state lock covers only the change; Wake runs after the lock is released.
        StateLock lock(object->state());
        error = change(object->state());
    }
    if (error != ERROR_SUCCESS) return FailBool(error);
    if (wake) object->Wake();
    return TRUE;
}

}  // namespace

HANDLE CreateEvent(BOOL manualReset, BOOL initialState, const char* name) {
    return Create(ObjectKind::kEvent, name, [&](SharedObject& s) {
        s.manualReset = manualReset != FALSE;
        s.signaled = initialState != FALSE;
    });
}

HANDLE OpenEvent(DWORD access, BOOL, const char* name) {
    return Open(ObjectKind::kEvent, access, name);
}

BOOL SetEvent(HANDLE event) {
    return Modify(event, ObjectKind::kEvent, EVENT_MODIFY_STATE, [](SharedObject& s) {
        // The flag simply stays 1 if it is already set; Modify then wakes the object's waiters.
        s.signaled = 1;
        return ERROR_SUCCESS;
    });
}

BOOL ResetEvent(HANDLE event) {
    // A reset releases no wait: nobody is woken.
    return Modify(
        event, ObjectKind::kEvent, EVENT_MODIFY_STATE,
        [](SharedObject& s) {
            s.signaled = 0;
            return ERROR_SUCCESS;
        },
        false);
}

HANDLE CreateMutex(BOOL initialOwner, const char* name) {
    std::shared_ptr<KernelObject> created;
    HANDLE handle = Create(
        ObjectKind::kMutex, name,
        [&](SharedObject& s) {
            if (initialOwner != FALSE) {
                // Owned by CurrentOwner with recursion 1, the state that one ReleaseMutex undoes.
                s.owner = detail::CurrentOwner();
                s.recursion = 1;
            }
        },
        &created);
    // Only for a mutex this call created; opening an existing named mutex records no acquisition
    // here.
    if (created && initialOwner != FALSE) detail::NoteMutexAcquired(created);
    return handle;
}

HANDLE OpenMutex(DWORD access, BOOL, const char* name) {
    return Open(ObjectKind::kMutex, access, name);
}

BOOL ReleaseMutex(HANDLE mutex) {
    std::shared_ptr<KernelObject> object = Resolve(mutex, ObjectKind::kMutex, MUTEX_MODIFY_STATE);
    if (!object) return FALSE;
    bool freed = false;
    {
        SharedObject& s = object->state();
        StateLock lock(s);
        // Only the owner with a nonzero recursion may release; any other caller gets
        // ERROR_NOT_OWNER, and the state is unchanged.
        if (s.recursion == 0 || !(s.owner == detail::CurrentOwner()))
            return FailBool(ERROR_NOT_OWNER);
        // Recursive acquisitions need the same number of releases; recursion 2 drops to 1 and
        // wakes nobody, and the next release frees the mutex.
        freed = --s.recursion == 0;
        if (freed) s.owner = {};
    }
    if (freed) {
        // The bookkeeping and the wake happen after the state lock is released.
        detail::NoteMutexReleased(object.get());
        object->Wake();
    }
    return TRUE;
}

HANDLE CreateSemaphore(LONG initialCount, LONG maximumCount, const char* name) {
    // Rejected before any object exists; for example, an initial count of 3 with a maximum of 2
    // fails.
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount)
        return Fail(ERROR_INVALID_PARAMETER);
    return Create(ObjectKind::kSemaphore, name, [&](SharedObject& s) {
        s.count = initialCount;
        s.maximum = maximumCount;
    });
}

HANDLE OpenSemaphore(DWORD access, BOOL, const char* name) {
    return Open(ObjectKind::kSemaphore, access, name);
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount) {
    if (releaseCount <= 0) return FailBool(ERROR_INVALID_PARAMETER);
    return Modify(semaphore, ObjectKind::kSemaphore, SEMAPHORE_MODIFY_STATE, [&](SharedObject& s) {
        // Compares against maximum - count instead of computing count + releaseCount; with count
        // 4, maximum 5 and a release of 2, the call fails and the count is unchanged.
        if (releaseCount > s.maximum - s.count) return ERROR_TOO_MANY_POSTS;
        if (previousCount != nullptr) *previousCount = s.count;
        s.count += releaseCount;
        return ERROR_SUCCESS;
    });
}

HANDLE CreateWaitableTimer(BOOL manualReset, const char* name) {
    return Create(ObjectKind::kTimer, name,
                  [&](SharedObject& s) { s.manualReset = manualReset != FALSE; });
}

HANDLE OpenWaitableTimer(DWORD access, BOOL, const char* name) {
    return Open(ObjectKind::kTimer, access, name);
}

BOOL SetWaitableTimer(HANDLE timer, const std::int64_t* dueTime, LONG periodMs) {
    if (dueTime == nullptr || periodMs < 0) return FailBool(ERROR_INVALID_PARAMETER);
    std::int64_t delayNs = 0;
    if (*dueTime < 0) {
        // A negative due time is relative, in 100 ns units: -10000000 is 1,000,000,000 ns, one
        // second.
        delayNs = -*dueTime * 100;
    } else {
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        // A positive due time is an absolute FILETIME; only its distance from now is used, so the
        // deadline below is monotonic and later wall-clock changes do not move it.
        delayNs = (*dueTime - static_cast<std::int64_t>(FileTimeToUInt64(now))) * 100;
    }
    // An absolute time in the past gives a zero delay, so the timer is due at once.
    std::int64_t due = detail::MonotonicNs() + std::max<std::int64_t>(delayNs, 0);
    return Modify(timer, ObjectKind::kTimer, TIMER_MODIFY_STATE, [&](SharedObject& s) {
        // Arming again clears any earlier signal; periodMs 250 becomes 250,000,000 ns.
        s.signaled = 0;
        s.armed = 1;
        s.dueNs = due;
        s.periodNs = std::int64_t{periodMs} * 1'000'000;
        return ERROR_SUCCESS;
    });
}

BOOL CancelWaitableTimer(HANDLE timer) {
    return Modify(timer, ObjectKind::kTimer, TIMER_MODIFY_STATE, [](SharedObject& s) {
        // Only disarms the timer; a timer that is already signalled stays signalled, and Modify
        // still wakes its waiters.
        s.armed = 0;
        return ERROR_SUCCESS;
    });
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    // Forwarded as a one-element wait with waitAll false.
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        return WAIT_FAILED;
    }
    std::vector<std::shared_ptr<KernelObject>> objects;
    // Every handle is resolved before any waiting, so one bad handle fails the whole call before
    // anything is waited on.
    for (DWORD i = 0; i < count; ++i) {
        HandleEntry entry;
        if (!Handles().Find(handles[i], &entry)) {
            SetLastError(static_cast<DWORD>(ERROR_INVALID_HANDLE));
            return WAIT_FAILED;
        }
        // Every handle needs SYNCHRONIZE; the kind is not checked, so an object of any kind can be
        // waited on.
        if ((entry.access & SYNCHRONIZE) == 0) {
            SetLastError(static_cast<DWORD>(ERROR_ACCESS_DENIED));
            return WAIT_FAILED;
        }
        // The vector holds references, so closing a handle during the wait leaves its object
        // alive.
        objects.push_back(std::move(entry.object));
    }
    return detail::WaitObjects(objects, waitAll != FALSE, milliseconds);
}

BOOL CloseHandle(HANDLE handle) {
    // Removing the entry drops this handle's reference; the object lives on while other handles or
    // waits still hold it.
    return Handles().Remove(handle) ? TRUE : FailBool(ERROR_INVALID_HANDLE);
}

}  // namespace win
