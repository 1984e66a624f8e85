// Apartments. A thread joins one with CoInitializeEx: a single-threaded apartment (STA)
// of its own, or the process's multithreaded apartment (MTA). Objects of an STA are called
// only on its thread; calls from elsewhere (through proxies, see marshal.h) are queued for
// the thread and run when it pumps: in CoRunPendingCalls, in CoWaitForMultipleHandles, in
// CoRunApartmentLoop, or from the host's own event loop, which learns of queued calls
// through the notifier it sets with CoSetCallNotifier.
#pragma once

#include <poll.h>

#include <functional>
#include <memory>
#include <vector>

#include "com/unknown.h"
#include "win/kernel.h"

namespace com {

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

inline constexpr DWORD COWAIT_WAITALL = 0x1;

// S_OK for the first call on a thread, S_FALSE for a nested one, RPC_E_CHANGED_MODE when the
// thread is already in the other kind of apartment. Balanced by CoUninitialize; the last
// one ends the thread's STA (calls queued for it then fail with RPC_E_DISCONNECTED). A
// thread that ends without uninitialising ends its STA the same way.
HRESULT CoInitialize(void* reserved);
HRESULT CoInitializeEx(void* reserved, DWORD model);
void CoUninitialize();

// True when the calling thread is in an apartment; `singleThreaded` tells which kind.
bool CoIsInitialized(bool* singleThreaded = nullptr);

// Sets the function that is called, on the calling thread of the queuing side, whenever a
// call is queued for the calling thread's STA; the host's event loop uses it to schedule
// CoRunPendingCalls on this thread. E_UNEXPECTED outside an STA.
HRESULT CoSetCallNotifier(std::function<void()> notifier);

// How the calling thread's STA waits for the answer of a call to another process when its
// host runs an event loop of its own (Windows runs a modal loop there): `wait` runs that loop
// until one of `fds` may be ready for its `events`, or `timeoutMs` has passed (-1: no limit),
// and returns true; it returns false when the host is ending, which fails the waiting call
// with RPC_E_CALL_CANCELED. The call's waiting code polls the descriptors itself afterwards,
// so waking early is harmless. Without one (the default, or an empty function) the thread
// waits in poll(). Set and used on the STA's own thread only. E_UNEXPECTED outside an STA.
using ModalWait = std::function<bool(const std::vector<pollfd>& fds, int timeoutMs)>;
HRESULT CoSetModalWait(ModalWait wait);

// Runs the calls queued for the calling thread's STA; returns how many ran.
size_t CoRunPendingCalls();

// Waits like WaitForMultipleObjects (COWAIT_WAITALL for all) while serving the calls that
// arrive for the calling thread's STA. `*index` gets the index of the signalled handle.
// RPC_S_CALLPENDING on timeout; outside an STA it simply waits.
HRESULT CoWaitForMultipleHandles(DWORD flags, DWORD milliseconds, ULONG count,
                                 const win::HANDLE* handles, DWORD* index);

namespace detail {
class Apartment;
}  // namespace detail

// The calling thread's apartment, for other threads to hand work to.
class ApartmentRef {
  public:
    // Empty outside an apartment.
    static ApartmentRef Current();
    explicit operator bool() const { return apartment_ != nullptr; }
    bool singleThreaded() const;
    // Queues `task` for the apartment's thread (runs it at once when called there or for
    // the MTA); false when the apartment has ended.
    bool Post(std::function<void()> task) const;

  private:
    std::shared_ptr<detail::Apartment> apartment_;
};

// Serves the calling thread's STA until `stop` is signalled: the message loop of an STA
// thread that has no other.
HRESULT CoRunApartmentLoop(win::HANDLE stop);

}  // namespace com
