/*
 * Resolves class ids through the HKEY_CLASSES_ROOT part of the registry and creates objects from
 * them. A ProgID maps to a CLSID through its CLSID subkey, after at most one CurVer redirect.
 * CoGetClassObject takes an in-process server's library path from InprocServer32, loads it once
 * into a process-wide table and calls its exported DllGetClassObject, or passes local-server
 * classes to the wire layer. CoCreateInstance asks that class object for IClassFactory and creates
 * the instance, except for the global interface table, which is answered directly.
 * CoFreeUnusedLibraries closes loaded libraries whose DllCanUnloadNow answers S_OK.
 */
#include "com/activation.h"

#include <dlfcn.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "com/apartment.h"
#include "com/bstr.h"
#include "com/marshal.h"
#include "remote_internal.h"
#include "win/registry.h"

namespace com {

namespace detail {

// Reads the default (or named) string value of an HKCR key.
bool ReadClassesString(const std::string& key, const char* value, std::string* out) {
    win::RegKey opened;
    std::vector<BYTE> data;
    DWORD type = 0;
    // Fails on a missing key or value and on any type other than REG_SZ or REG_EXPAND_SZ, leaving
    // *out untouched.
    if (opened.Open(win::HKEY_CLASSES_ROOT, key) != win::ERROR_SUCCESS ||
        opened.QueryValue(value, &type, &data) != win::ERROR_SUCCESS ||
        (type != win::REG_SZ && type != win::REG_EXPAND_SZ))
        return false;
    std::string text(data.begin(), data.end());
    // Registry strings often carry their terminating NUL in the data; cutting at the first NUL
    // drops it and anything after it, and text without a NUL is kept whole because find gives
    // npos. The bytes 'a', 'b', '\0' become "ab".
    text = text.substr(0, text.find('\0'));
    *out = type == win::REG_EXPAND_SZ ? win::ExpandEnvironmentStrings(text) : text;
    return true;
}

}  // namespace detail

namespace {

using detail::ReadClassesString;

// Loaded server libraries by path; guarded by `mutex`.
struct Libraries {
    std::mutex mutex;
    std::map<std::string, void*> handles;
};

Libraries& Loaded() {
    // Allocated and never deleted, so the table stays usable from static destructors that run at
    // process exit.
    static Libraries* libraries =
        new Libraries();  // process-wide; libraries stay mapped until freed
    return *libraries;
}

HRESULT LoadServer(const std::string& path, void** handle) {
    auto& libraries = Loaded();
    std::lock_guard lock(libraries.mutex);
    // operator[] inserts a null entry for a new path; dlopen fills it or it is erased again below,
    // so a failed path is never kept, and a path loaded before is reused without a second dlopen.
    void*& entry = libraries.handles[path];
    // RTLD_NOW resolves every symbol at load, so a server with unresolved dependencies fails here
    // as CO_E_DLLNOTFOUND instead of during a later call.
    if (entry == nullptr) entry = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (entry == nullptr) {
        libraries.handles.erase(path);
        return CO_E_DLLNOTFOUND;
    }
    *handle = entry;
    return S_OK;
}

}  // namespace

HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid) {
    if (progId == nullptr || clsid == nullptr) return E_INVALIDARG;
    std::string name = Utf16ToUtf8(progId);
    std::string current;
    // Follows CurVer once: a ProgID Foo.Bar whose CurVer holds Foo.Bar.2 is looked up as
    // Foo.Bar.2; an empty CurVer is ignored.
    if (ReadClassesString(name + "\\CurVer", "", &current) && !current.empty()) name = current;
    std::string text;
    if (!ReadClassesString(name + "\\CLSID", "", &text)) return CO_E_CLASSSTRING;
    auto parsed = win::GuidFromString(text);
    if (!parsed) return CO_E_CLASSSTRING;
    *clsid = *parsed;
    return S_OK;
}

HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid) {
    if (text == nullptr || clsid == nullptr) return E_INVALIDARG;
    // Text that parses as a GUID is taken as is; anything else is treated as a ProgID, so both
    // forms are accepted.
    if (auto parsed = win::GuidFromString(Utf16ToUtf8(text))) {
        *clsid = *parsed;
        return S_OK;
    }
    return CLSIDFromProgID(text, clsid);
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, std::u16string* progId) {
    if (progId == nullptr) return E_INVALIDARG;
    std::string text;
    if (!ReadClassesString("CLSID\\" + win::GuidToString(clsid) + "\\ProgID", "", &text))
        return REGDB_E_CLASSNOTREG;
    *progId = Utf8ToUtf16(text);
    return S_OK;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void*, REFIID iid, void** object) {
    if (object == nullptr) return E_INVALIDARG;
    *object = nullptr;
    if (!CoIsInitialized()) return CO_E_NOTINITIALIZED;
    std::string path;
    // In-process is chosen only when the caller allows it and the class has a non-empty
    // InprocServer32 path, so a class registered both ways loads in-process when both flags are
    // given.
    bool inproc =
        (context & CLSCTX_INPROC_SERVER) != 0 &&
        ReadClassesString("CLSID\\" + win::GuidToString(clsid) + "\\InprocServer32", "", &path) &&
        !path.empty();
    if (!inproc) {
        // A class of a local server: registered by this process, running elsewhere, or
        // registered under LocalServer32 to be started.
        if ((context & CLSCTX_LOCAL_SERVER) == 0) return REGDB_E_CLASSNOTREG;
        return wire::GetLocalServerClassObject(clsid, iid, object);
    }
    void* library = nullptr;
    HRESULT hr = LoadServer(path, &library);
    if (FAILED(hr)) return hr;
    auto getClassObject =
        reinterpret_cast<DllGetClassObjectFn>(dlsym(library, "DllGetClassObject"));
    if (getClassObject == nullptr) return CO_E_ERRORINDLL;
    return getClassObject(&clsid, &iid, object);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid,
                         void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!CoIsInitialized()) return CO_E_NOTINITIALIZED;
    // The global interface table needs no registry entry and cannot be aggregated.
    if (clsid == CLSID_StdGlobalInterfaceTable) {
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        ComPtr<IGlobalInterfaceTable> table;
        GetGlobalInterfaceTable(table.Put());
        return table->QueryInterface(iid, object);
    }
    ComPtr<IClassFactory> factory;
    // The factory reference is released when this function returns, after CreateInstance has
    // handed back a reference of its own.
    HRESULT hr = CoGetClassObject(clsid, context, nullptr, IClassFactory::kIid, factory.PutVoid());
    if (FAILED(hr)) return hr;
    return factory->CreateInstance(outer, iid, object);
}

void CoFreeUnusedLibraries() {
    auto& libraries = Loaded();
    std::lock_guard lock(libraries.mutex);
    // Runs under the table's lock, so LoadServer cannot hand out a handle while it is being
    // closed. A library that does not export DllCanUnloadNow stays loaded.
    for (auto it = libraries.handles.begin(); it != libraries.handles.end();) {
        auto canUnload = reinterpret_cast<DllCanUnloadNowFn>(dlsym(it->second, "DllCanUnloadNow"));
        if (canUnload != nullptr && canUnload() == S_OK) {
            dlclose(it->second);
            it = libraries.handles.erase(it);
        } else {
            ++it;
        }
    }
}

std::string ModulePath(const void* address) {
    Dl_info info{};
    // An address outside every loaded object yields an empty string.
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
    std::string path = info.dli_fname;
    // The main program is named as it was started: relatively, or not at all.
    if (path.empty() || path[0] != '/') {
        std::error_code error;
        auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
        if (!error) return executable.string();
    }
    return path;
}

}  // namespace com
