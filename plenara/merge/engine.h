// The two merge engines as the registration of folders sees them: the store-event engine
// (personal stores and the rest) and the library-driven engine (mailboxes, kind 3, and public
// folders, kind 5). User-interface thread only.
#pragma once

#include <string>

namespace plenara {

class MergeEngine {
  public:
    virtual ~MergeEngine() = default;
    // Watches one more folder; a folder added again changes nothing.
    virtual void AddFolder(const std::string& entryId, const std::string& storeId) = 0;
    // Lets go of one folder (a Plenara folder that was deleted).
    virtual void RemoveFolder(const std::string& entryId) = 0;
    // Lets go of the store events and the folders until the next AddFolder.
    virtual void StopEvents() = 0;
    // Works through what the quiet period collected (the engine's merge timer).
    virtual void ManageItems() {}
};

// Store kinds whose folders the library-driven engine serves.
inline constexpr long kStoreKindMailbox = 3;
inline constexpr long kStoreKindPublicFolders = 5;
inline bool ServedByLibraryEngine(long storeKind) {
    return storeKind == kStoreKindMailbox || storeKind == kStoreKindPublicFolders;
}

}  // namespace plenara
