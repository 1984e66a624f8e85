// Logging on to a profile, and creating store files.
#pragma once

#include <string>

#include "mapi/mapi.h"
#include "mapi/mapiinterfaces.h"

namespace mapi {

// Logs on to `profile` (UTF-16), or with MAPI_USE_DEFAULT and no name to the default
// profile. MAPI_E_NOT_INITIALIZED without MAPIInitialize on this thread,
// MAPI_E_LOGON_FAILED when there is no such profile (or no default).
HRESULT MAPILogonEx(ULONG_PTR uiParam, const char16_t* profile, const char16_t* password,
                    ULONG flags, IMAPISession** session);

// A new, empty store file with its default folders; MAPI_E_COLLISION when `path` exists.
HRESULT CreateStore(const std::string& path, const std::u16string& displayName, LONG kind);

// Whether contents and hierarchy tables give PR_ENTRYID in short-term form (as some
// providers do) instead of the long-term one; off unless STANDIN_SHORT_TERM_IDS=1. For tests
// of clients that must cope with either form. Process-wide.
void SetShortTermTableIds(bool on);

}  // namespace mapi
