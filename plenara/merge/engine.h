// The two merge engines as the registration of folders sees them: the store-event engine
// (personal stores and the rest) and the library-driven engine (mailboxes, kind 3, and public
// folders, kind 5). Until an engine is part of the program its folders go to a WaitingEngine,
// which keeps them and notes each in the debug log, so that registration with the sharing
// library and the choice of engine work already. User-interface thread only.
#pragma once

#include <set>
#include <string>
#include <utility>

namespace plenara {

struct Host;

class MergeEngine {
  public:
    virtual ~MergeEngine() = default;
    // Watches one more folder; a folder added again changes nothing.
    virtual void AddFolder(const std::string& entryId, const std::string& storeId) = 0;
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

class WaitingEngine final : public MergeEngine {
  public:
    WaitingEngine(Host& host, std::string name) : host_(host), name_(std::move(name)) {}
    void AddFolder(const std::string& entryId, const std::string& storeId) override;
    void StopEvents() override { folders_.clear(); }
    const std::set<std::pair<std::string, std::string>>& folders() const { return folders_; }

  private:
    Host& host_;
    const std::string name_;
    std::set<std::pair<std::string, std::string>> folders_;  // (EntryID, StoreID)
};

}  // namespace plenara
