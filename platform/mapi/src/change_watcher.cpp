#include "change_watcher.h"

#include <chrono>
#include <vector>

namespace mapi {

namespace {

// How often the file is looked at for changes of other processes.
constexpr auto kPollInterval = std::chrono::milliseconds(10);

// The watchers of this process by store path; guarded by `mutex`.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<ChangeWatcher>> watchers;
};

Registry& Watchers() {
    static Registry* registry = new Registry();  // process-wide; lives as long as the process
    return *registry;
}

}  // namespace

std::shared_ptr<ChangeWatcher> ChangeWatcher::For(const std::string& path) {
    Registry& registry = Watchers();
    std::lock_guard lock(registry.mutex);
    if (auto existing = registry.watchers[path].lock()) return existing;
    std::shared_ptr<ChangeWatcher> created(new ChangeWatcher(path));
    registry.watchers[path] = created;
    return created;
}

void ChangeWatcher::Poke(const std::string& path) {
    std::shared_ptr<ChangeWatcher> watcher;
    {
        Registry& registry = Watchers();
        std::lock_guard lock(registry.mutex);
        auto it = registry.watchers.find(path);
        if (it != registry.watchers.end()) watcher = it->second.lock();
    }
    if (!watcher) return;
    {
        std::lock_guard lock(watcher->mutex_);
        watcher->poked_ = true;
    }
    watcher->wake_.notify_one();
}

ChangeWatcher::ChangeWatcher(std::string path) : path_(std::move(path)) {
    if (db_.Open(path_, db::Connection::Mode::kReadWrite) == SQLITE_OK) {
        db::Statement last;
        if (db_.Prepare("SELECT IFNULL(MAX(seq), 0) FROM journal", &last) == SQLITE_OK &&
            last.Step() == SQLITE_ROW)
            lastSeq_ = last.Int(0);
    }
    thread_ = std::thread([this] { Run(); });
}

ChangeWatcher::~ChangeWatcher() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) {
        if (OnWatcherThread())
            thread_.detach();  // the last reference went in a listener
        else
            thread_.join();
    }
}

std::uint64_t ChangeWatcher::Subscribe(Listener listener) {
    std::lock_guard lock(mutex_);
    std::uint64_t id = nextId_++;
    listeners_[id] = std::move(listener);
    return id;
}

void ChangeWatcher::Unsubscribe(std::uint64_t id) {
    {
        std::lock_guard lock(mutex_);
        listeners_.erase(id);
    }
    WaitForDelivery();
}

void ChangeWatcher::WaitForDelivery() {
    if (!OnWatcherThread()) std::lock_guard wait(delivering_);  // a running delivery ends first
}

void ChangeWatcher::Run() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, kPollInterval, [&] { return poked_ || stopping_; });
            if (stopping_) return;
            poked_ = false;
        }
        ReadNewEntries();
    }
}

void ChangeWatcher::ReadNewEntries() {
    std::vector<JournalEntry> entries = ReadJournal();
    if (!entries.empty()) Deliver(entries);
}

// The entries after lastSeq_, or one entry telling of a break in the journal. The statements
// are done before anything is delivered, so no read transaction stays open meanwhile.
std::vector<JournalEntry> ChangeWatcher::ReadJournal() {
    if (!db_.is_open()) return {};
    db::Statement version;
    if (db_.Prepare("PRAGMA data_version", &version) != SQLITE_OK || version.Step() != SQLITE_ROW)
        return {};
    // The data version moves on whenever another connection (of any process) commits.
    std::int64_t current = version.Int(0);
    if (current == lastVersion_) return {};
    db::Statement newest;
    if (db_.Prepare("SELECT IFNULL(MAX(seq), 0) FROM journal", &newest) != SQLITE_OK ||
        newest.Step() != SQLITE_ROW)
        return {};
    lastVersion_ = current;
    if (newest.Int(0) < lastSeq_) {
        lastSeq_ = newest.Int(0);
        return {JournalEntry{Continuity::kJournalRestarted}};
    }
    db::Statement select;
    if (db_.Prepare("SELECT seq, event, kind, object, parent, old_parent FROM journal WHERE seq > "
                    "? ORDER BY seq",
                    &select) != SQLITE_OK)
        return {};
    select.Bind(1, lastSeq_);
    std::vector<JournalEntry> entries;
    while (select.Step() == SQLITE_ROW) {
        entries.push_back(
            {Continuity::kFollowed, select.Int(0), static_cast<ULONG>(select.Int(1)),
             static_cast<ObjectKind>(select.Int(2)), static_cast<std::uint64_t>(select.Int(3)),
             static_cast<std::uint64_t>(select.Int(4)), static_cast<std::uint64_t>(select.Int(5))});
    }
    if (entries.empty()) return {};
    // Sequence numbers have no holes but those compaction leaves.
    bool missed = entries.front().seq > lastSeq_ + 1;
    lastSeq_ = entries.back().seq;
    if (missed) return {JournalEntry{Continuity::kEntriesMissed}};
    return entries;
}

void ChangeWatcher::Deliver(const std::vector<JournalEntry>& entries) {
    std::lock_guard delivery(delivering_);
    for (const JournalEntry& entry : entries) {
        std::vector<std::pair<std::uint64_t, Listener>> listeners;
        {
            std::lock_guard lock(mutex_);
            listeners.assign(listeners_.begin(), listeners_.end());
        }
        for (const auto& [id, listener] : listeners) {
            {
                std::lock_guard lock(mutex_);
                if (listeners_.count(id) == 0) continue;  // unsubscribed by an earlier listener
            }
            listener(entry);
        }
    }
}

}  // namespace mapi
