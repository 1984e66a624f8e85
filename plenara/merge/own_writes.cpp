/*
 * Remembers the engine's writes by entry ID, each stamped with a serial and capped at kKept
 * oldest-first, and reports whether an item still matches its last write, forgetting it on any
 * mismatch.
 */
#include "merge/own_writes.h"

namespace plenara {

void OwnWrites::Note(const std::string& entryId, const std::optional<State>& state) {
    if (entryId.empty() || !state) return;
    const std::uint64_t serial = nextSerial_++;
    written_[entryId] = {*state, serial};
    order_.emplace_back(serial, entryId);
    while (order_.size() > kKept) {
        const auto found = written_.find(order_.front().second);
        // An entry written again since holds a newer serial in written_, so only its latest
        // write's pair erases it.
        if (found != written_.end() && found->second.serial == order_.front().first)
            written_.erase(found);
        order_.pop_front();
    }
}

bool OwnWrites::StillAsWritten(const std::string& entryId, const std::optional<State>& state) {
    const auto found = written_.find(entryId);
    if (found == written_.end()) return false;
    if (state && found->second.state == *state) return true;
    written_.erase(found);  // moved or edited since: from now on every report is a change
    return false;
}

}  // namespace plenara
