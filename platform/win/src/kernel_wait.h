// Waiting on kernel objects, and the calling thread's record of the mutexes it owns.
#pragma once

#include <memory>
#include <vector>

#include "kernel_object.h"

namespace win::detail {

// Waits as WaitForMultipleObjects does on already resolved objects.
DWORD WaitObjects(const std::vector<std::shared_ptr<KernelObject>>& objects, bool waitAll,
                  DWORD milliseconds);

// The calling thread took, or let go of, a mutex. Mutexes a thread still owns when it ends
// are abandoned.
void NoteMutexAcquired(const std::shared_ptr<KernelObject>& mutex);
void NoteMutexReleased(const KernelObject* mutex);

}  // namespace win::detail
