// MAPI on the library's own threads: a guard that initialises MAPI for the thread, and the
// cache of stores and folders opened while one received storage file is applied.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "mapi/mapiinterfaces.h"

namespace korrel {

using mapi::HRESULT;

// An entry identifier's bytes from its hex text (either case); false for an empty text, an odd
// length or a character that is not a hex digit.
bool FromHex(const std::string& hex, std::vector<mapi::BYTE>* bytes);

// Reads the folder's display name (ANSI) and lets it go: a folder whose name reads is usable.
HRESULT ReadFolderName(mapi::IMAPIFolder* folder);

// MAPIInitialize (MAPI_MULTITHREAD_NOTIFICATIONS) for the calling thread, balanced when the
// guard goes. Used on the thread that made it.
class MapiThreadInit {
  public:
    MapiThreadInit() = default;
    ~MapiThreadInit();
    MapiThreadInit(const MapiThreadInit&) = delete;
    MapiThreadInit& operator=(const MapiThreadInit&) = delete;
    // Traced as "CMAPIThreadInit::Init" on failure.
    HRESULT Init();

  private:
    bool initialized_ = false;
};

// Stores and folders by the upper-case hex of their entry identifiers, opened once and held
// until the cache goes. Used by one thread at a time.
class MapiObjectsCache {
  public:
    explicit MapiObjectsCache(mapi::IMAPISession* session) : session_(session) {}
    // Opened writable without mail (MDB_WRITE | MDB_NO_MAIL); an entry that does not open is
    // not remembered.
    HRESULT OpenStore(const std::string& storeHex, mapi::IMsgStore** store);
    HRESULT OpenFolder(const std::string& folderHex, mapi::IMsgStore* store,
                       mapi::IMAPIFolder** folder);
    // Reads the display name of `folder` (opened under `folderHex`), which proves the folder
    // usable for new messages, the first time only; a name that does not read is read again
    // next time.
    HRESULT CheckFolderName(const std::string& folderHex, mapi::IMAPIFolder* folder);

  private:
    com::ComPtr<mapi::IMAPISession> session_;
    std::map<std::string, com::ComPtr<mapi::IMsgStore>> stores_;
    std::map<std::string, com::ComPtr<mapi::IMAPIFolder>> folders_;
    std::set<std::string> named_;  // folders whose display name was read
};

}  // namespace korrel
