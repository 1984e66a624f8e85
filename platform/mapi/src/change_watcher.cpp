#include "change_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

namespace mapi {

namespace {

// How often the file is looked at for changes of other processes: without inotify, and
// with it (a report lost to a full queue is then made up for within a second).
constexpr int kPollIntervalMs = 10;
constexpr int kNotifiedPollIntervalMs = 1000;
// How long after a reported write the watcher keeps looking, and how often: a commit is
// visible to readers only after its last write is synced.
constexpr int kBusyMs = 200;
constexpr int kBusyPollIntervalMs = 2;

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
    watcher->Wake();
}

void ChangeWatcher::Wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
}

ChangeWatcher::ChangeWatcher(std::string path) : path_(std::move(path)) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const std::filesystem::path file(path_);
    fileName_ = file.filename().string();
    notifyFd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    const std::string folder = file.has_parent_path() ? file.parent_path().string() : ".";
    if (notifyFd_ >= 0 &&
        ::inotify_add_watch(notifyFd_, folder.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO) < 0) {
        ::close(notifyFd_);
        notifyFd_ = -1;
    }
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
    Wake();
    if (thread_.joinable()) {
        if (OnWatcherThread()) {
            thread_.detach();  // the last reference went in a listener; it ends on its own
            return;            // and still reads the descriptors once more: they stay open
        }
        thread_.join();
    }
    if (notifyFd_ >= 0) ::close(notifyFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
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
        const bool changed = WaitForChange();
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            poked_ = false;
        }
        if (changed) ReadNewEntries();
    }
}

// After a write is reported the watcher keeps looking every 2 ms for a while: the report of
// a commit's last write comes before the commit is visible to readers. Otherwise it
// looks when a write to this store's files is reported, and at least once a second (other
// files of the folder may be written all the time, and a full report queue loses reports).
bool ChangeWatcher::WaitForChange() {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    const int interval = notifyFd_ < 0      ? kPollIntervalMs
                         : now < busyUntil_ ? kBusyPollIntervalMs
                                            : kNotifiedPollIntervalMs;
    const auto due = lastLook_ + std::chrono::milliseconds(interval);
    const int timeout = due <= now ? 0 : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {notifyFd_, POLLIN, 0}};
    const nfds_t count = notifyFd_ >= 0 ? 2 : 1;
    ::poll(fds, count, timeout);
    bool changed = false;
    if (fds[0].revents & POLLIN) {
        std::uint64_t wakes = 0;
        [[maybe_unused]] auto got = ::read(wakeFd_, &wakes, sizeof wakes);
        changed = true;
    }
    if (count == 2 && (fds[1].revents & POLLIN) && ReportsWriteOfThisStore()) {
        changed = true;
        busyUntil_ = Clock::now() + std::chrono::milliseconds(kBusyMs);
    }
    if (!changed && Clock::now() < due) return false;
    lastLook_ = Clock::now();
    return true;
}

// Drains the folder's reports; true when one names a file of this store (or reports were
// lost).
bool ChangeWatcher::ReportsWriteOfThisStore() {
    bool named = false;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got; (got = ::read(notifyFd_, buffer, sizeof buffer)) > 0;) {
        for (char* at = buffer; at < buffer + got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            if ((event->mask & IN_Q_OVERFLOW) ||
                (event->len > 0 && std::strncmp(event->name, fileName_.c_str(), fileName_.size()) == 0))
                named = true;
            at += sizeof(inotify_event) + event->len;
        }
    }
    return named;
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
