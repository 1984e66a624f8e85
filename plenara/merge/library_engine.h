// CPlenaraEx: the merge engine of folders in mailboxes (store kind 3) and public folders
// (kind 5), whose changes the sharing library finds. Every SyncTime seconds (TimerSync)
// Synchronize asks the library to resend what changed in each registered folder; each item
// it reports (onItemResend) is queued once, and one second after the last report
// (TimerManageItemsEX) ManageItems runs the merge procedures library-driven. Deletions
// arrive through the library's onItemDeleted and go to the store-event engine.
//
// Every registered folder is resent, also an empty one: a deletion in these stores is only
// ever seen by a resend, so the last appointment of a folder would never go otherwise.
//
// User-interface thread only: the timers and the library's callbacks arrive there.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "korrel/korrel3.h"
#include "merge/engine.h"
#include "merge/merge_context.h"

namespace plenara {

class CPlenaraEx final : public MergeEngine {
  public:
    explicit CPlenaraEx(MergeContext& context) : context_(context) {}

    // Registers the folder and arms TimerSync when it is off.
    void AddFolder(const std::string& entryId, const std::string& storeId) override;
    void RemoveFolder(const std::string& entryId) override {
        std::erase_if(folders_, [&](const auto& folder) { return folder.first == entryId; });
    }
    // Lets go of the folders; the queue stays.
    void StopEvents() override { folders_.clear(); }
    // One resend without recipients per registered folder.
    void Synchronize();
    // An item the library reports: queued once, and the quiet period starts again.
    void ModifiedItem(korrel3::IItem* item);
    void ManageItems() override;

    // (EntryID, StoreID) of the registered folders, in order.
    const std::vector<std::pair<std::string, std::string>>& folders() const { return folders_; }
    size_t queued() const { return queue_.size(); }

  private:
    struct Queued {
        std::string entryId, storeId;
    };

    MergeContext& context_;
    std::vector<std::pair<std::string, std::string>> folders_;  // colFolders
    std::vector<Queued> queue_;  // colQueue, in order; an item once
};

}  // namespace plenara
