// The four exports of an in-process server library, written once. A library keeps a table of
// its creatable classes (entries with `clsid` and `make`), its module and a registration
// function `HRESULT Register(bool registering)`, and defines the exports with
// COM_INPROC_SERVER_EXPORTS(Module(), kClasses, Register).
#pragma once

#include <new>

#include "com/unknown.h"

namespace com {

using MakeFactoryFn = HRESULT (*)(ServerModule& module, REFIID iid, void** object);

// A class factory of T counted in `module`, asked for `iid`.
template <class T>
HRESULT MakeFactory(ServerModule& module, REFIID iid, void** object) {
    try {
        return MakeObject<ClassFactory<T>>(module)->QueryInterface(iid, object);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// DllGetClassObject over a class table.
template <class Table>
HRESULT GetClassObjectFrom(const Table& classes, ServerModule& module, const CLSID* clsid,
                           const IID* iid, void** object) {
    if (clsid == nullptr || iid == nullptr || object == nullptr) return E_INVALIDARG;
    *object = nullptr;
    for (const auto& entry : classes)
        if (entry.clsid == *clsid) return entry.make(module, *iid, object);
    return CLASS_E_CLASSNOTAVAILABLE;
}

}  // namespace com

#define COM_INPROC_SERVER_EXPORTS(module, classes, registerServer)                             \
    extern "C" {                                                                               \
    __attribute__((visibility("default"))) com::HRESULT DllGetClassObject(                     \
        const com::CLSID* clsid, const com::IID* iid, void** object) {                         \
        return com::GetClassObjectFrom(classes, module, clsid, iid, object);                   \
    }                                                                                          \
    __attribute__((visibility("default"))) com::HRESULT DllCanUnloadNow() {                    \
        return (module).CanUnload() ? com::S_OK : com::S_FALSE;                                \
    }                                                                                          \
    __attribute__((visibility("default"))) com::HRESULT DllRegisterServer() {                  \
        return registerServer(true);                                                           \
    }                                                                                          \
    __attribute__((visibility("default"))) com::HRESULT DllUnregisterServer() {                \
        return registerServer(false);                                                          \
    }                                                                                          \
    }
