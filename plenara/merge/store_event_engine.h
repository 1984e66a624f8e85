// CPlenara: the merge engine of folders whose changes arrive as store events (every store
// kind but mailboxes and public folders). Created-message and modified-message events of the
// stores of its registered folders queue the item (once per quiet period); one second after
// the last event ManageItems sorts each into new or changed and into source folder or
// Plenara folder, and copies it across: a new source item gets a marked copy in every
// Plenara folder of its memberships, a changed one replaces its copies. Deletions arrive
// from the sharing library (OnDeleteItem) and remove the source item and every copy.
//
// One event source per store of a registered folder (the store of the default calendar
// alone would leave folders in other stores unmerged). User-interface thread only: events,
// the timer tick and the library's callbacks all arrive there.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "merge/database.h"
#include "merge/engine.h"
#include "merge/merge_context.h"

namespace plenara {

class EventConnection;

class CPlenara final : public MergeEngine {
  public:
    explicit CPlenara(MergeContext& context);
    ~CPlenara() override;

    void AddFolder(const std::string& entryId, const std::string& storeId) override;
    void RemoveFolder(const std::string& entryId) override;
    void StopEvents() override;
    void ManageItems() override;
    // Deletes the appointment `itemId` (a source item or a copy) everywhere.
    void OnDeleteItem(const std::string& itemId);

    // A created or modified message of the store `storeId` (the event handlers).
    void OnStoreEvent(const std::string& entryId, const std::string& storeId, const char* procedure);
    size_t queued() const { return queue_.size(); }
    const std::map<std::string, std::string>& folders() const { return folders_; }
    size_t eventSources() const { return sources_.size(); }

  private:
    struct Queued {
        std::string fItemID, fStoreID;
    };
    void Dispatch(rdo::IRDOMail* item, bool known);
    void Attach(const std::string& storeId, rdo::IRDOFolder* folder);

    MergeContext& context_;
    std::map<std::string, std::string> folders_;  // colFolders: EntryID → StoreID
    std::map<std::string, std::unique_ptr<EventConnection>> sources_;  // oStore, by StoreID
    std::vector<Queued> queue_;  // colQueue, in order; an item once
};

}  // namespace plenara
