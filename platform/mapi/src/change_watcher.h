// Follows the change journal of one store file for this process and hands every new entry
// to the subscribers, on the watcher's own thread. Changes made in this process are seen
// at once (the store pokes the watcher after each commit); changes of other processes as
// soon as the kernel reports a write to the store's files (inotify on its folder; the
// connection's data version then tells whether the file changed). Without inotify the
// watcher looks every 10 ms; with it, an idle store costs one look a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/sqlite.h"
#include "mapi/entryid.h"

namespace mapi {

// Whether the journal could be followed entry by entry up to an entry.
enum class Continuity {
    kFollowed,
    // Entries were compacted away before this process read them: what changed is unknown.
    kEntriesMissed,
    // The journal starts below what was read already: the file was restored or recreated.
    kJournalRestarted,
};

// One change, or (continuity other than kFollowed, event 0) a break in the journal.
struct JournalEntry {
    Continuity continuity = Continuity::kFollowed;
    std::int64_t seq = 0;
    ULONG event = 0;  // fnevObjectCreated, ...Deleted, ...Modified, ...Moved
    ObjectKind kind = ObjectKind::kMessage;
    std::uint64_t object = 0;
    std::uint64_t parent = 0;
    std::uint64_t oldParent = 0;
};

class ChangeWatcher {
  public:
    using Listener = std::function<void(const JournalEntry&)>;

    // The watcher of a store file, started on first use; shared while subscribers hold it.
    static std::shared_ptr<ChangeWatcher> For(const std::string& path);
    // Tells the watcher of `path`, if there is one, that a change was committed.
    static void Poke(const std::string& path);

    ~ChangeWatcher();
    ChangeWatcher(const ChangeWatcher&) = delete;
    ChangeWatcher& operator=(const ChangeWatcher&) = delete;

    std::uint64_t Subscribe(Listener listener);
    // After this returns no call of the listener starts; one that runs is waited for,
    // unless the caller is that very call (a listener may unsubscribe itself).
    void Unsubscribe(std::uint64_t id);
    // Waits for a delivery in progress (returns at once on the watcher thread itself).
    void WaitForDelivery();
    bool OnWatcherThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  private:
    explicit ChangeWatcher(std::string path);
    void Run();
    void ReadNewEntries();
    std::vector<JournalEntry> ReadJournal();
    void Deliver(const std::vector<JournalEntry>& entries);

    const std::string path_;
    db::Connection db_;  // the watcher thread's own
    std::int64_t lastSeq_ = 0;
    std::int64_t lastVersion_ = -1;

    // Wakes the watcher thread: Poke and the destructor write to it (an eventfd).
    int wakeFd_ = -1;
    // The kernel's reports of writes in the store's folder (inotify), or -1.
    int notifyFd_ = -1;
    std::string fileName_;  // the store file's name; its -wal and -shm files begin with it
    void Wake() const;
    // Waits for a wake, a write to one of the store's files or the time-out; true when the
    // journal should be read.
    bool WaitForChange();
    bool ReportsWriteOfThisStore();
    // The watcher thread's own: when it last looked, and until when it looks often.
    std::chrono::steady_clock::time_point lastLook_{};
    std::chrono::steady_clock::time_point busyUntil_{};

    std::mutex mutex_;  // guards listeners_, nextId_, poked_, stopping_
    std::map<std::uint64_t, Listener> listeners_;
    std::uint64_t nextId_ = 1;
    bool poked_ = false;
    bool stopping_ = false;
    std::mutex delivering_;  // held while listeners are called; Unsubscribe waits on it
    std::thread thread_;
};

}  // namespace mapi
