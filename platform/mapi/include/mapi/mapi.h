// Starting MAPI on a thread, and the profiles that list a user's message stores.
//
// Profiles live in the registry under kProfilesKey of HKEY_CURRENT_USER: one key per profile
// with a "Stores" key listing the profile's stores (Path, DisplayName, Kind), and the value
// DefaultProfile naming the default one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mapi/mapidefs.h"

namespace mapi {

struct MAPIINIT_0 {
    ULONG ulVersion;
    ULONG ulFlags;
};
inline constexpr ULONG MAPI_INIT_VERSION = 0;
inline constexpr ULONG MAPI_MULTITHREAD_NOTIFICATIONS = 0x1;
inline constexpr ULONG MAPI_NO_COINIT = 0x8;

// Balanced per thread: every successful MAPIInitialize needs one MAPIUninitialize on the
// same thread. Calls that need MAPI fail with MAPI_E_NOT_INITIALIZED on a thread without it.
HRESULT MAPIInitialize(const MAPIINIT_0* init);
void MAPIUninitialize();
bool MapiInitializedOnThisThread();

inline constexpr const char* kProfilesKey =
    "Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows Messaging Subsystem\\Profiles";

// Store kinds as Outlook reports them.
inline constexpr LONG kStoreKindMailbox = 3;
inline constexpr LONG kStoreKindPublicFolders = 5;

struct StoreRef {
    std::string path;         // the store file
    std::string displayName;  // "Mailbox - Ann"
    LONG kind = 0;            // 3 mailbox, 5 public folders, anything else a personal store
    // "caldav" for the replica of an account on a calendar server (mapi/replica.h), whose
    // file is `path`; empty for a store that is only a file.
    std::string provider{};
    std::string url{};  // the server
    std::string user{};
    std::string secretFile{};  // the password, in a file only its owner may read
};

// MAPI_E_COLLISION when the profile exists; MAPI_E_NOT_FOUND when it does not. The first
// profile created becomes the default; deleting the default one leaves no default.
HRESULT CreateProfile(std::string_view name);
HRESULT DeleteProfile(std::string_view name);
HRESULT ListProfiles(std::vector<std::string>* names);
HRESULT SetDefaultProfile(std::string_view name);
// MAPI_E_NOT_FOUND when no default is set (or it names a profile that is gone).
HRESULT GetDefaultProfile(std::string* name);
// Whether two profile or store names are the same, compared as the registry compares names
// (without regard to case).
bool SameNameNoCase(std::string_view a, std::string_view b);

// Store display names are unique in a profile without regard to case (MAPI_E_COLLISION) and
// hold no backslash (MAPI_E_INVALID_PARAMETER): they start the stores' folder paths.
HRESULT AddProfileStore(std::string_view profile, const StoreRef& store);
// The store leaves the profile; its file stays. MAPI_E_NOT_FOUND when no store has the name.
HRESULT RemoveProfileStore(std::string_view profile, std::string_view displayName);
HRESULT ProfileStores(std::string_view profile, std::vector<StoreRef>* stores);

}  // namespace mapi
