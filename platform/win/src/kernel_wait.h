// Waiting on kernel objects, and the calling thread's record of the mutexes it owns.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "kernel_object.h"

namespace win::detail {

// Waits as WaitForMultipleObjects does on already resolved objects.
DWORD WaitObjects(const std::vector<std::shared_ptr<KernelObject>>& objects, bool waitAll,
                  DWORD milliseconds);

// While it lives, runs `hook` on the constructing thread each time one of that thread's
// waits has registered, looked at its objects in vain and is about to sleep: tests use it
// to change objects exactly in that window. One per thread at a time (they nest).
class BeforeSleepHook {
  public:
    explicit BeforeSleepHook(std::function<void()> hook);
    ~BeforeSleepHook();
    BeforeSleepHook(const BeforeSleepHook&) = delete;
    BeforeSleepHook& operator=(const BeforeSleepHook&) = delete;

  private:
    std::function<void()> hook_;
    const std::function<void()>* previous_;
};

// The calling thread took, or let go of, a mutex. Mutexes a thread still owns when it ends
// are abandoned.
void NoteMutexAcquired(const std::shared_ptr<KernelObject>& mutex);
void NoteMutexReleased(const KernelObject* mutex);

}  // namespace win::detail
