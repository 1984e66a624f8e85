// The items the merge wrote and registered with the sharing library, each with its exact
// modification time as written (ModifiedTicks). A resend job runs on a thread of the
// library's pool while the engine writes: one that read a folder between the engine's save
// of an item and the item's registration (ImportItem) reports it as changed, and the report
// reaches CPlenaraEx's queue after the engine's batch. Such an item is still as the engine
// wrote it: taken for an edit, a copy would be written back over its source (and its copies
// replaced) for nothing, and a copy edited on a server meanwhile would lose its pairing.
//
// An entry is kept for kKeptFor after its write, long enough for any resend that was under
// way then; a later report of the item is a later pass's, which saw the registration.
//
// Part of the MergeContext; user-interface thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace plenara {

class OwnWrites {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::minutes kKeptFor{10};

    // The item (by entry ID) as the engine has just written it; a missing time notes nothing.
    void Note(const std::string& entryId, std::optional<std::int64_t> modified,
              Clock::time_point now = Clock::now());
    // True when the item still has the modification time the engine's last write of it gave.
    bool StillAsWritten(const std::string& entryId, std::optional<std::int64_t> modified,
                        Clock::time_point now = Clock::now());

  private:
    struct Written {
        std::int64_t modified;
        Clock::time_point at;
    };
    void Forget(Clock::time_point now);

    std::unordered_map<std::string, Written> written_;
    // (when, entry ID) in the order of the writes; an entry written again is found here twice,
    // and only its last write removes it.
    std::deque<std::pair<Clock::time_point, std::string>> order_;
};

}  // namespace plenara
