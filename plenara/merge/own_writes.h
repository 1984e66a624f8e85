// The items the merge wrote and registered with the sharing library, each with the folder it
// was written into and its exact modification time as written (WrittenStateOf). A resend job
// runs on a thread of the library's pool while the engine writes: one that read a folder
// between the engine's save of an item and the item's registration (ImportItem) reports it as
// changed, and the report reaches CPlenaraEx's queue after the engine's batch, however long
// that batch takes. Such an item is still as the engine wrote it: taken for an edit, a copy
// would be written back over its source (and its copies replaced) for nothing, and a copy
// edited on a server meanwhile would lose its pairing.
//
// An item moved to another folder, or edited (the store stamps every save with a new time),
// no longer matches, and its entry is dropped then: moved back, it is a change again. The
// newest kKept writes are kept.
//
// Part of the MergeContext; user-interface thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

namespace plenara {

class OwnWrites {
  public:
    // Where and when an item was last written.
    struct State {
        std::string folderId;
        std::int64_t modified = 0;  // PR_LAST_MODIFICATION_TIME, 100 ns units
        bool operator==(const State&) const = default;
    };
    static constexpr std::size_t kKept = 65536;

    // The item (by entry ID) as the engine has just written it; a missing state notes nothing.
    void Note(const std::string& entryId, const std::optional<State>& state);
    // True when the item is still where and as the engine's last write of it left it.
    bool StillAsWritten(const std::string& entryId, const std::optional<State>& state);

  private:
    struct Written {
        State state;
        std::uint64_t serial;  // of the write, in order_
    };
    std::unordered_map<std::string, Written> written_;
    // (serial, entry ID) in the order of the writes; an entry written again is found here
    // twice, and only its last write removes it.
    std::deque<std::pair<std::uint64_t, std::string>> order_;
    std::uint64_t nextSerial_ = 0;
};

}  // namespace plenara
