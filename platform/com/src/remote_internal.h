// What activation (activation.cpp) and the wire (remote_stub.cpp) need of local servers.
#pragma once

#include "com/unknown.h"
#include "wire.h"

namespace com::wire {

// Runs an activation call of another process (CreateInstance, GetActiveObject); false for
// other members. I/O thread, under the connection's lock.
bool DispatchActivation(const ConnectionPtr& connection, const char* member, sd_bus_message* m);

// The class object of `clsid` from a local server: one this process registered, or a
// stand-in whose CreateInstance reaches (and, when needed, starts) the server.
// REGDB_E_CLASSNOTREG when neither runs nor is registered under LocalServer32.
HRESULT GetLocalServerClassObject(REFCLSID clsid, REFIID iid, void** object);

}  // namespace com::wire
