// regsvr32 [/u] [/s] LIBRARY: registers (or unregisters) an in-process server by calling
// its DllRegisterServer (DllUnregisterServer) export, with regsvr32's messages and exit
// codes.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "com/activation.h"
#include "com/apartment.h"

namespace {

// regsvr32's exit codes.
enum Exit { kOk = 0, kFailArgs = 1, kFailOle = 2, kFailLoad = 3, kFailEntry = 4, kFailReg = 5 };

constexpr const char* kUsage =
    "Usage: regsvr32 [/u] [/s] LIBRARY\n"
    "  /u  unregister the server (calls DllUnregisterServer)\n"
    "  /s  silent: print no messages\n"
    "Registers an in-process server in the registry of the platform root ($STANDIN_ROOT) by\n"
    "calling its DllRegisterServer export. Exit codes: 0 success, 1 bad arguments,\n"
    "2 COM could not start, 3 the library did not load, 4 the entry point is missing,\n"
    "5 the entry point failed.\n";

// Accepts /x or -x in either case; letter - 32 is the uppercase form of a lowercase letter.
bool IsSwitch(const std::string& arg, char letter) {
    return arg.size() == 2 && (arg[0] == '/' || arg[0] == '-') &&
           (arg[1] == letter || arg[1] == letter - 32);
}

}  // namespace

int main(int argc, char** argv) {
    bool unregister = false, silent = false;
    std::string library;
    // A help argument exits 0 as soon as it is reached. /s silences only errors raised by
    // arguments that come after it.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "/?" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return kOk;
        }
        // The first other argument is taken as the library. A second one, an empty one, or any
        // other two-character word starting with / or - exits with code 1.
        if (IsSwitch(arg, 'u'))
            unregister = true;
        else if (IsSwitch(arg, 's'))
            silent = true;
        else if (library.empty() && !arg.empty() &&
                 !(arg.size() == 2 && (arg[0] == '/' || arg[0] == '-')))
            library = arg;  // a path may begin with "/": only two-letter words are switches
        else {
            if (!silent) std::fprintf(stderr, "Unrecognized flag: %s\n%s", arg.c_str(), kUsage);
            return kFailArgs;
        }
    }
    if (library.empty()) {
        if (!silent) std::fputs(kUsage, stderr);
        return kFailArgs;
    }
    char resolved[PATH_MAX];
    // On success the absolute path is used, so messages show the full path. Otherwise the path
    // stays as typed, and any load failure is reported against it.
    if (realpath(library.c_str(), resolved) != nullptr) library = resolved;
    const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";

    // COM is initialized apartment-threaded before the library loads and is released at the end of
    // every path after this point.
    if (com::FAILED(com::CoInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED))) {
        if (!silent) std::fputs("OleInitialize failed.\n", stderr);
        return kFailOle;
    }
    // RTLD_NOW resolves all symbols at load time, so unresolved dependencies show up here as exit
    // code 3.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    int code = kOk;
    if (handle == nullptr) {
        if (!silent)
            std::fprintf(stderr, "The module \"%s\" failed to load.\n\n%s\n", library.c_str(),
                         dlerror());
        code = kFailLoad;
    } else if (auto function = reinterpret_cast<com::DllRegisterServerFn>(dlsym(handle, entry));
               function == nullptr) {
        if (!silent)
            std::fprintf(stderr,
                         "The module \"%s\" was loaded but the entry-point %s was not found.\n\n"
                         "Make sure that \"%s\" is a valid in-process server and then try again.\n",
                         library.c_str(), entry, library.c_str());
        code = kFailEntry;
    } else if (com::HRESULT hr = function(); com::FAILED(hr)) {
        if (!silent)
            std::fprintf(
                stderr,
                "The module \"%s\" was loaded but the call to %s failed with error code 0x%08X.\n",
                library.c_str(), entry, static_cast<unsigned>(hr));
        code = kFailReg;
    } else if (!silent) {
        std::printf("%s in %s succeeded.\n", entry, library.c_str());
    }
    // The library is closed before COM is uninitialized.
    if (handle != nullptr) dlclose(handle);
    com::CoUninitialize();
    return code;
}
