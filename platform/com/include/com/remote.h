// Objects of other processes: local servers, running objects, and calls between processes.
//
// A process that offers objects (CoRegisterClassObject, RegisterActiveObject) listens on a
// Unix socket in the folder "com" of the platform root, which only the user may enter, and
// notes what it offers there (com/classes/{CLSID}, com/active/{CLSID}: the socket's path).
// Clients connect to the socket directly; the connection speaks D-Bus (sd-bus, peer to
// peer), so `busctl --address=unix:path=<socket>` can watch it. One connection carries
// calls both ways: a client's objects (event sinks, arguments) are called back over it.
//
// What crosses is automation: IDispatch (GetIDsOfNames, Invoke with every VARIANT type,
// by-reference arguments written back, error information), connection points and
// IEnumVARIANT; an object passed across becomes a proxy on the other side, a proxy passed
// back arrives as the original object. Other interfaces cross only when they are dispatch
// interfaces (event interfaces offered through ConnectionPoints are noted as such).
//
// Incoming calls run in the apartment that handed out the object: queued into an STA (and
// run when its thread pumps, also while it waits for an answer of its own), or on a worker
// thread for the MTA. A caller waits for its answer; a caller in an STA serves its
// apartment meanwhile, so call-backs nest. When a peer's process ends, the references it
// held are released, and calls through proxies of its objects fail with
// RPC_E_DISCONNECTED.
#pragma once

#include <functional>

#include "com/activation.h"

namespace com {

inline constexpr DWORD REGCLS_SINGLEUSE = 0;
inline constexpr DWORD REGCLS_MULTIPLEUSE = 1;
inline constexpr DWORD REGCLS_MULTI_SEPARATE = 2;
inline constexpr DWORD ACTIVEOBJECT_STRONG = 0;

// Offers `factory` (an IClassFactory) for `clsid` while it is registered: to this process
// and, with CLSCTX_LOCAL_SERVER in `context`, to other processes. A REGCLS_SINGLEUSE class
// is withdrawn from other processes after its first instance. CreateInstance runs in the
// registering thread's apartment.
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD context, DWORD flags,
                              DWORD* cookie);
HRESULT CoRevokeClassObject(DWORD cookie);

// The running object table, one per platform root: GetActiveObject finds the object of a
// class that a process (this one or another) registered. MK_E_UNAVAILABLE when none runs.
HRESULT RegisterActiveObject(IUnknown* object, REFCLSID clsid, DWORD flags, DWORD* registration);
HRESULT RevokeActiveObject(DWORD registration, void* reserved);
HRESULT GetActiveObject(REFCLSID clsid, void* reserved, IUnknown** object);

// True when the command line asks a local server to serve its classes for COM ("-Embedding"
// or "/Embedding", in any case).
bool IsEmbeddingLaunch(int argc, const char* const* argv);

// How many references other processes hold on this process's objects.
size_t CoRemoteReferenceCount();

// How many other processes this process does not read at the moment: too many of their
// replies wait to be written, or too many of their calls to be answered. Their calls wait
// unread until the backlog is small again.
size_t CoHeldBackPeers();

// Sets a function that runs in the calling thread's apartment whenever the last reference
// of other processes on this process's objects is released (a server started with
// "-Embedding" may end then). E_UNEXPECTED outside an apartment.
HRESULT CoSetRemoteReleaseNotifier(std::function<void()> notifier);

// The main loop of a local server started with "-Embedding": offers `factory`'s class
// (REGCLS_MULTIPLEUSE) and serves the calling thread's STA until other processes have let
// go of every object of this process; the class is withdrawn first, so that a client
// arriving then starts a new server. The failure of CoRegisterClassObject otherwise.
HRESULT CoServeClassUntilReleased(REFCLSID clsid, IUnknown* factory);

namespace detail {
// Notes an interface as a dispatch interface: a proxy of an object of another process
// answers it with its IDispatch when the object does.
void NoteDispatchInterface(REFIID iid);
}  // namespace detail

}  // namespace com
