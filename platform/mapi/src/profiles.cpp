/*
 * Keeps MAPI profiles as registry keys under kProfilesKey in HKEY_CURRENT_USER. Each profile is a
 * subkey with a Stores subkey, and each store is an entry under it, numbered in the order added
 * and holding Path, DisplayName, Kind and optional strings. The default profile is a
 * DefaultProfile value on the root key. Registry errors come back as HRESULTs through FromWin32,
 * and a missing key becomes MAPI_E_NOT_FOUND. Profile and store names compare without regard to
 * case. MAPIInitialize and MAPIUninitialize only keep a per-thread count, which
 * MapiInitializedOnThisThread reports.
 */
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "mapi/mapi.h"
#include "win/registry.h"

namespace mapi {

namespace {

// The calling thread's count of MAPIInitialize calls not yet balanced.
thread_local int t_initCount = 0;

// Only a missing key or value gets a MAPI code of its own; every other Win32 error is wrapped with
// HRESULT_FROM_WIN32.
HRESULT FromWin32(LONG error) {
    if (error == win::ERROR_SUCCESS) return S_OK;
    if (error == win::ERROR_FILE_NOT_FOUND) return MAPI_E_NOT_FOUND;
    return HRESULT_FROM_WIN32(error);
}

std::string ProfileKey(std::string_view name) {
    return std::string(kProfilesKey) + "\\" + std::string(name);
}

// ProfileKey joins parts with backslashes, so a backslash in the name would reach a nested key.
// Names run from 1 to 64 characters.
bool ValidProfileName(std::string_view name) {
    return !name.empty() && name.size() <= 64 && name.find('\\') == std::string_view::npos;
}

HRESULT ReadString(const win::RegKey& key, const char* name, std::string* value) {
    DWORD type = 0;
    std::vector<BYTE> data;
    LONG error = key.QueryValue(name, &type, &data);
    if (error != win::ERROR_SUCCESS) return FromWin32(error);
    // A value of any type but REG_SZ is treated as corrupt rather than read.
    if (type != win::REG_SZ) return MAPI_E_CORRUPT_DATA;
    value->assign(data.begin(), data.end());
    // Registry string data usually carries its terminating NUL, so the text is cut at the first
    // NUL. For example, bytes "abc\0" give "abc"; data without a NUL is kept whole.
    value->resize(value->find('\0') == std::string::npos ? value->size() : value->find('\0'));
    return S_OK;
}

// A store's display name is the first part of its folders' paths ("\\Mailbox - Ann\Inbox"):
// it cannot hold a backslash.
bool ValidStoreName(std::string_view name) {
    return !name.empty() && name.find('\\') == std::string_view::npos;
}

// The key listing a profile's stores, opened for changes.
LONG OpenStoresKey(std::string_view profile, win::RegKey* stores) {
    // Opened with full access because callers create or delete entries below it.
    return stores->Open(win::HKEY_CURRENT_USER, ProfileKey(profile) + "\\Stores",
                        win::KEY_ALL_ACCESS);
}

LONG WriteString(const win::RegKey& key, const char* name, const std::string& value) {
    std::vector<BYTE> bytes = win::RegStringBytes(value);
    return win::RegSetValueEx(key.get(), name, win::REG_SZ, bytes.data(),
                              static_cast<DWORD>(bytes.size()));
}

}  // namespace

// Lengths must match first, then the names compare byte by byte through std::tolower. The cast to
// unsigned char keeps bytes above 0x7F from reaching tolower as negative values.
bool SameNameNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Only the flags are checked: any bit besides the two named ones fails with MAPI_E_UNKNOWN_FLAGS
// and leaves the count unchanged. Nothing else is set up.
HRESULT MAPIInitialize(const MAPIINIT_0* init) {
    if (init != nullptr &&
        (init->ulFlags & ~(MAPI_MULTITHREAD_NOTIFICATIONS | MAPI_NO_COINIT)) != 0)
        return MAPI_E_UNKNOWN_FLAGS;
    // The count is thread_local, so a call on one thread does not count for another.
    ++t_initCount;
    return S_OK;
}

void MAPIUninitialize() {
    // Extra calls leave the count at zero rather than taking it negative.
    if (t_initCount > 0) --t_initCount;
}

bool MapiInitializedOnThisThread() {
    return t_initCount > 0;
}

HRESULT CreateProfile(std::string_view name) {
    if (!ValidProfileName(name)) return MAPI_E_INVALID_PARAMETER;
    win::RegKey key;
    DWORD disposition = 0;
    LONG error = key.Create(win::HKEY_CURRENT_USER, ProfileKey(name) + "\\Stores",
                            win::KEY_ALL_ACCESS, &disposition);
    if (error != win::ERROR_SUCCESS) return FromWin32(error);
    // The key is created before this check, so an existing profile is left as it was and reported
    // as MAPI_E_COLLISION.
    if (disposition == win::REG_OPENED_EXISTING_KEY) return MAPI_E_COLLISION;
    // The first profile becomes the default one.
    std::string current;
    // GetDefaultProfile fails both when no default is set and when the default's profile is gone.
    // In either case the new profile becomes the default, and a failure to set it is what this
    // call returns.
    return FAILED(GetDefaultProfile(&current)) ? SetDefaultProfile(name) : S_OK;
}

HRESULT DeleteProfile(std::string_view name) {
    if (!ValidProfileName(name)) return MAPI_E_INVALID_PARAMETER;
    std::string current;
    // Decided before the tree is deleted, while the default still resolves to this profile.
    bool wasDefault = SUCCEEDED(GetDefaultProfile(&current)) && SameNameNoCase(current, name);
    HRESULT hr = FromWin32(win::RegDeleteTree(win::HKEY_CURRENT_USER, ProfileKey(name)));
    win::RegKey key;
    // The DefaultProfile value is removed only once the profile is gone. Its result is not
    // checked, so the call reports only the tree deletion.
    if (SUCCEEDED(hr) && wasDefault &&
        key.Open(win::HKEY_CURRENT_USER, kProfilesKey, win::KEY_ALL_ACCESS) == win::ERROR_SUCCESS)
        win::RegDeleteValue(key.get(), "DefaultProfile");
    return hr;
}

HRESULT ListProfiles(std::vector<std::string>* names) {
    names->clear();
    win::RegKey key;
    LONG error = key.Open(win::HKEY_CURRENT_USER, kProfilesKey);
    // A missing profiles root means there are no profiles yet, which is not an error.
    if (error == win::ERROR_FILE_NOT_FOUND) return S_OK;
    if (error != win::ERROR_SUCCESS) return FromWin32(error);
    return FromWin32(key.SubKeyNames(names));
}

HRESULT SetDefaultProfile(std::string_view name) {
    win::RegKey profile;
    // Only an existing profile can become the default. The root key is created if it is missing,
    // and the name is written as given.
    if (profile.Open(win::HKEY_CURRENT_USER, ProfileKey(name)) != win::ERROR_SUCCESS)
        return MAPI_E_NOT_FOUND;
    win::RegKey key;
    LONG error = key.Create(win::HKEY_CURRENT_USER, kProfilesKey);
    if (error == win::ERROR_SUCCESS) error = WriteString(key, "DefaultProfile", std::string(name));
    return FromWin32(error);
}

HRESULT GetDefaultProfile(std::string* name) {
    win::RegKey key;
    LONG error = key.Open(win::HKEY_CURRENT_USER, kProfilesKey);
    if (error != win::ERROR_SUCCESS) return FromWin32(error);
    HRESULT hr = ReadString(key, "DefaultProfile", name);
    if (FAILED(hr)) return hr;
    win::RegKey profile;
    // A default that names a deleted profile counts as none and gives MAPI_E_NOT_FOUND, though
    // `name` still holds what was read.
    return profile.Open(win::HKEY_CURRENT_USER, ProfileKey(*name)) == win::ERROR_SUCCESS
               ? S_OK
               : MAPI_E_NOT_FOUND;
}

HRESULT AddProfileStore(std::string_view profile, const StoreRef& store) {
    if (!ValidStoreName(store.displayName)) return MAPI_E_INVALID_PARAMETER;
    std::vector<StoreRef> listed;
    // ProfileStores fails when any entry lacks Path or DisplayName, so a profile with such an
    // entry accepts no new store.
    HRESULT hr = ProfileStores(profile, &listed);
    if (FAILED(hr)) return hr;
    for (const StoreRef& other : listed)
        if (SameNameNoCase(other.displayName, store.displayName)) return MAPI_E_COLLISION;
    win::RegKey stores;
    LONG error = OpenStoresKey(profile, &stores);
    if (error != win::ERROR_SUCCESS) return FromWin32(error);
    // Entries are numbered in the order they were added; a number is not given twice, so
    // a removed entry's number is not taken over.
    std::vector<std::string> existing;
    stores.SubKeyNames(&existing);
    unsigned long next = 0;
    for (const std::string& number : existing)
        next = std::max(next, std::strtoul(number.c_str(), nullptr, 10) + 1);
    char name[24];
    // Zero-padded to four digits, as in 0003; numbers past 9999 simply grow longer.
    std::snprintf(name, sizeof name, "%04lu", next);
    win::RegKey entry;
    error = entry.Create(stores.get(), name);
    if (error == win::ERROR_SUCCESS) error = WriteString(entry, "Path", store.path);
    if (error == win::ERROR_SUCCESS) error = WriteString(entry, "DisplayName", store.displayName);
    // Optional strings are written only when non-empty. Each write runs only while every earlier
    // step has succeeded.
    for (const auto& [value, text] :
         {std::pair{"Provider", &store.provider}, std::pair{"Url", &store.url},
          std::pair{"User", &store.user}, std::pair{"SecretFile", &store.secretFile}})
        if (error == win::ERROR_SUCCESS && !text->empty()) error = WriteString(entry, value, *text);
    DWORD kind = static_cast<DWORD>(store.kind);
    // Kind is stored as the four bytes of the DWORD as they lie in memory; ProfileStores rebuilds
    // the value with byte 0 lowest.
    if (error == win::ERROR_SUCCESS)
        error = win::RegSetValueEx(entry.get(), "Kind", win::REG_DWORD,
                                   reinterpret_cast<const BYTE*>(&kind), 4);
    // `entry` holds a key only if Create succeeded. Its handle is closed before the entry's tree
    // is deleted.
    if (error != win::ERROR_SUCCESS && entry) {  // no half-written entry stays
        entry.reset();
        win::RegDeleteTree(stores.get(), name);
    }
    return FromWin32(error);
}

HRESULT RemoveProfileStore(std::string_view profile, std::string_view displayName) {
    win::RegKey stores;
    LONG error = OpenStoresKey(profile, &stores);
    if (error != win::ERROR_SUCCESS) return FromWin32(error);
    std::vector<std::string> numbers;
    stores.SubKeyNames(&numbers);
    // Entries that cannot be opened, or have no readable DisplayName, are passed over. Only the
    // first entry whose name matches without regard to case is deleted.
    for (const std::string& number : numbers) {
        win::RegKey entry;
        std::string name;
        if (entry.Open(stores.get(), number) != win::ERROR_SUCCESS ||
            FAILED(ReadString(entry, "DisplayName", &name)) || !SameNameNoCase(name, displayName))
            continue;
        entry.reset();
        return FromWin32(win::RegDeleteTree(stores.get(), number));
    }
    return MAPI_E_NOT_FOUND;
}

HRESULT ProfileStores(std::string_view profile, std::vector<StoreRef>* stores) {
    stores->clear();
    win::RegKey key;
    LONG error = key.Open(win::HKEY_CURRENT_USER, ProfileKey(profile) + "\\Stores");
    if (error != win::ERROR_SUCCESS) return FromWin32(error);
    std::vector<std::string> names;
    key.SubKeyNames(&names);
    for (const std::string& name : names) {
        win::RegKey entry;
        // An entry that cannot be opened is skipped without error.
        if (entry.Open(key.get(), name) != win::ERROR_SUCCESS) continue;
        StoreRef store;
        HRESULT hr = ReadString(entry, "Path", &store.path);
        if (SUCCEEDED(hr)) hr = ReadString(entry, "DisplayName", &store.displayName);
        DWORD type = 0;
        std::vector<BYTE> kind;
        // Kind is optional: when it is absent, not a DWORD, or not four bytes long, store.kind
        // keeps its default.
        if (SUCCEEDED(hr) && entry.QueryValue("Kind", &type, &kind) == win::ERROR_SUCCESS &&
            type == win::REG_DWORD && kind.size() == 4)
            store.kind =
                static_cast<LONG>(kind[0] | (kind[1] << 8) | (kind[2] << 16) | (kind[3] << 24));
        // A missing or non-string Path or DisplayName fails the whole listing, leaving the entries
        // read so far in `stores`.
        if (FAILED(hr)) return hr;
        ReadString(entry, "Provider", &store.provider);  // the four are there for replicas only
        ReadString(entry, "Url", &store.url);
        ReadString(entry, "User", &store.user);
        ReadString(entry, "SecretFile", &store.secretFile);
        stores->push_back(std::move(store));
    }
    return S_OK;
}

}  // namespace mapi
