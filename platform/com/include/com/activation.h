// Finding and creating classes: ProgIDs, class objects of in-process servers (shared
// objects named under HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32, loaded once) and of
// local servers (programs named under LocalServer32, see remote.h), and the exports every
// in-process server has.
#pragma once

#include <string>

#include "com/automation.h"

namespace com {

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_ALL = 0x17;

// HKCR\<ProgID>\CLSID, following CurVer of a version-independent ProgID first.
// CO_E_CLASSSTRING when the ProgID is unknown.
HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid);
// The text is the registry form ("{...}") or a ProgID.
HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid);
HRESULT ProgIDFromCLSID(REFCLSID clsid, std::u16string* progId);

// REGDB_E_CLASSNOTREG when the class is not registered, CO_E_DLLNOTFOUND when its library
// does not load, CO_E_ERRORINDLL when it lacks DllGetClassObject, CO_E_NOTINITIALIZED
// outside an apartment.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* reserved, REFIID iid, void** object);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object);
// Unloads the libraries whose DllCanUnloadNow answers S_OK.
void CoFreeUnusedLibraries();

// The exports of an in-process server library.
using DllGetClassObjectFn = HRESULT (*)(const CLSID* clsid, const IID* iid, void** object);
using DllCanUnloadNowFn = HRESULT (*)();
using DllRegisterServerFn = HRESULT (*)();

// The path of the shared object (or program) that contains `address`; servers use it for
// %MODULE% when they register themselves.
std::string ModulePath(const void* address);

}  // namespace com
