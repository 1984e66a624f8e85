#include "merge/own_writes.h"

namespace plenara {

void OwnWrites::Note(const std::string& entryId, std::optional<std::int64_t> modified,
                     Clock::time_point now) {
    Forget(now);
    if (entryId.empty() || !modified) return;
    written_[entryId] = {*modified, now};
    order_.emplace_back(now, entryId);
}

bool OwnWrites::StillAsWritten(const std::string& entryId, std::optional<std::int64_t> modified,
                               Clock::time_point now) {
    Forget(now);
    const auto found = written_.find(entryId);
    return modified && found != written_.end() && found->second.modified == *modified;
}

void OwnWrites::Forget(Clock::time_point now) {
    while (!order_.empty() && now - order_.front().first > kKeptFor) {
        const auto found = written_.find(order_.front().second);
        if (found != written_.end() && found->second.at == order_.front().first)
            written_.erase(found);
        order_.pop_front();
    }
}

}  // namespace plenara
