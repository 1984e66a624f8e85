// Kernel objects: events, mutexes, semaphores and waitable timers with Win32's calls and
// wait semantics, and a critical section.
//
// Unnamed objects live in the process. Named objects are shared by every process of the
// user that works under the same platform root; they exist while at least one process has
// a handle open, and a process that exits or is killed lets go of its handles. A mutex whose
// owning thread ends (or whose process dies) without releasing it is abandoned: the next
// wait that gets it returns WAIT_ABANDONED_0 + index. Object names are case-sensitive;
// events, mutexes, semaphores and timers share one name space. A "Global\" or "Local\" in
// front of a name is accepted and ignored.
//
// Handles may be used from any thread; Create* functions report through GetLastError
// (ERROR_ALREADY_EXISTS when a named object was opened rather than created).
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

#include "win/types.h"

namespace win {

struct HANDLE__;
using HANDLE = HANDLE__*;

inline constexpr DWORD INFINITE = 0xFFFFFFFF;
inline constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
inline constexpr DWORD WAIT_ABANDONED_0 = 0x00000080;
inline constexpr DWORD WAIT_TIMEOUT = 0x00000102;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// Access rights for Open*.
inline constexpr DWORD SYNCHRONIZE = 0x00100000;
inline constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
inline constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003;
inline constexpr DWORD MUTEX_MODIFY_STATE = 0x0001;
inline constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001;
inline constexpr DWORD SEMAPHORE_MODIFY_STATE = 0x0002;
inline constexpr DWORD SEMAPHORE_ALL_ACCESS = 0x001F0003;
inline constexpr DWORD TIMER_MODIFY_STATE = 0x0002;
inline constexpr DWORD TIMER_ALL_ACCESS = 0x001F0003;

// `name` may be null for an unnamed object. Null on failure.
HANDLE CreateEvent(BOOL manualReset, BOOL initialState, const char* name);
HANDLE OpenEvent(DWORD access, BOOL inherit, const char* name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

HANDLE CreateMutex(BOOL initialOwner, const char* name);
HANDLE OpenMutex(DWORD access, BOOL inherit, const char* name);
BOOL ReleaseMutex(HANDLE mutex);

HANDLE CreateSemaphore(LONG initialCount, LONG maximumCount, const char* name);
HANDLE OpenSemaphore(DWORD access, BOOL inherit, const char* name);
BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount);

// A manual-reset (notification) timer stays signalled once due; a synchronization timer
// releases one wait. `dueTime` is in 100 ns units: negative = relative to now, positive =
// an absolute FILETIME (UTC). A non-zero `periodMs` makes the timer periodic.
HANDLE CreateWaitableTimer(BOOL manualReset, const char* name);
HANDLE OpenWaitableTimer(DWORD access, BOOL inherit, const char* name);
BOOL SetWaitableTimer(HANDLE timer, const std::int64_t* dueTime, LONG periodMs);
BOOL CancelWaitableTimer(HANDLE timer);

// Waits until the object (any one of the objects, or with `waitAll` all of them at once)
// is signalled, consuming auto-reset and counting state. Returns WAIT_OBJECT_0 + index of
// the lowest signalled object, WAIT_ABANDONED_0 + index, WAIT_TIMEOUT, or WAIT_FAILED
// (GetLastError tells why). `milliseconds` may be 0 (test only) or INFINITE.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

BOOL CloseHandle(HANDLE handle);

// An owned handle; closes itself.
class UniqueHandle {
  public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(std::exchange(other.handle_, nullptr));
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    HANDLE release() { return std::exchange(handle_, nullptr); }
    void reset(HANDLE handle = nullptr) {
        if (handle_ != nullptr) CloseHandle(handle_);
        handle_ = handle;
    }

  private:
    HANDLE handle_ = nullptr;
};

// A recursive lock in the manner of CRITICAL_SECTION; also usable with std::lock_guard.
class CriticalSection {
  public:
    void Enter() { mutex_.lock(); }
    void Leave() { mutex_.unlock(); }
    bool TryEnter() { return mutex_.try_lock(); }

    void lock() { Enter(); }
    void unlock() { Leave(); }
    bool try_lock() { return TryEnter(); }

  private:
    std::recursive_mutex mutex_;
};

}  // namespace win
