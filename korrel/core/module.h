// The library as an in-process server: its object and lock counts, and the registration
// scripts of the module and of each class.
#pragma once

#include <map>
#include <string>

#include "com/unknown.h"
#include "korrel/type_library.h"

namespace korrel {

using com::HRESULT;

// Every object of the library counts itself here while it lives (com::ModuleCounted);
// DllCanUnloadNow answers from it. Process-wide, as long as the module is loaded.
com::ServerModule& Module();

// Win32 error numbers as HRESULTs: 0x80070000 | (code & 0xFFFF).
constexpr HRESULT HresultFromWin32(long code) {
    return static_cast<HRESULT>(0x80070000u | (static_cast<unsigned long>(code) & 0xFFFFu));
}

// The module's AppID (%APPID% of the scripts). A real identifier, so that registration
// writes no key without a name or value and unregistration removes everything it wrote.
inline constexpr const char* kModuleAppId = "{9F45AE38-21F1-4D33-B9FD-1BB42343E9E0}";

// The registration scripts by resource number: 101 the module's, 102-115 the classes'.
std::map<int, std::string> RegistrationScripts();

// Runs every script and registers (or unregisters) the type library; `modulePath` is
// %MODULE%.
HRESULT RegisterServer(const std::string& modulePath, bool registering);

}  // namespace korrel
