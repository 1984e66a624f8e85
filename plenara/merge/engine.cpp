/*
 * Records a folder for an engine that only waits, and logs it only the first time it is
 * registered.
 */
#include "merge/engine.h"

#include "app/debug_log.h"

namespace plenara {

void WaitingEngine::AddFolder(const std::string& entryId, const std::string& storeId) {
    if (!folders_.emplace(entryId, storeId).second) return;
    DebugLog(host_, 1, name_ + ".AddFolder",
             "registered with the sharing library; waits for its merge engine: " + entryId);
}

}  // namespace plenara
