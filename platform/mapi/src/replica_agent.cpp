// The agent of a calendar-server store: a thread that runs sync passes over the replica when
// they are due (poll, a local change after its debounce, a retry after a failure).
//
// Threads: the agent's own thread owns the store file it syncs and the agent lock; the
// store's change watcher thread only marks a change (mutex_); the thread that made the
// agent destroys it (sets stop_ under mutex_, which also stops a pass in flight, then joins).
// Nothing here blocks the other threads of the process: they share only SQLite's locking of the
// store file with the agent.
#include "mapi/replica_agent.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>

#include "change_watcher.h"
#include "dav/dav.h"
#include "mapi/mapi.h"

namespace mapi {

namespace {

using Clock = std::chrono::steady_clock;

// Errors that no retry mends: the account refused, or its secret unreadable. The pass kept
// the reason in the store (`store sync --status`).
bool Refused(HRESULT hr) {
    return hr == dav::DAV_E_UNAUTHORIZED || hr == dav::DAV_E_FORBIDDEN || hr == dav::DAV_E_SECRET;
}

}  // namespace

ReplicaAgentTimes ReplicaAgentTimesFromEnvironment() {
    ReplicaAgentTimes times;
    if (const char* text = std::getenv("STANDIN_REPLICA_POLL_SECONDS")) {
        long seconds = std::strtol(text, nullptr, 10);
        if (seconds > 0) times.poll = std::chrono::seconds(seconds);
    }
    return times;
}

ReplicaAgent::ReplicaAgent(std::string path, ReplicaAccount account, ReplicaAgentTimes times,
                           PassListener onPass, SkipListener onSkip)
    : path_(std::move(path)),
      account_(std::move(account)),
      times_(times),
      onPass_(std::move(onPass)),
      onSkip_(std::move(onSkip)) {
    // Changes of every process reach the watcher; the listener only marks one.
    watcher_ = ChangeWatcher::For(path_);
    subscription_ = watcher_->Subscribe([this](const JournalEntry& entry) { OnJournal(entry); });
    thread_ = std::thread([this] { Run(); });
}

ReplicaAgent::~ReplicaAgent() {
    if (std::this_thread::get_id() == thread_.get_id()) {
        std::fprintf(stderr, "replica agent %s: destroyed on its own thread\n", path_.c_str());
        std::terminate();
    }
    watcher_->Unsubscribe(subscription_);  // no listener call runs after this
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void ReplicaAgent::OnJournal(const JournalEntry&) {
    {
        std::lock_guard lock(mutex_);
        changed_ = true;
        lastChange_ = Clock::now();
    }
    wake_.notify_all();
}

ReplicaAgent::Wake ReplicaAgent::WaitForWork(Clock::time_point deadline, bool changes) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stop_) return Wake::kStop;
        Clock::time_point now = Clock::now();
        Clock::time_point until = deadline;
        if (changes && changed_) {
            Clock::time_point due = lastChange_ + times_.debounce;
            if (due <= now) {
                changed_ = false;
                return Wake::kChange;
            }
            until = std::min(until, due);
        }
        if (now >= deadline) {
            changed_ = false;  // the pass sends whatever is queued
            return Wake::kPoll;
        }
        if (until == Clock::time_point::max())
            wake_.wait(lock);
        else
            wake_.wait_until(lock, until);
    }
}

// Takes the agent lock without waiting for it, and opens the store once it has it.
bool ReplicaAgent::HoldsAgentLock() {
    if (lockFd_ < 0) {
        int fd = ::open((path_ + ".agent").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {  // another agent syncs this replica
            ::close(fd);
            return false;
        }
        lockFd_ = fd;
    }
    if (!store_ && FAILED(StoreFile::Open(path_, &store_))) store_.reset();
    return store_ != nullptr;
}

ReplicaAgent::OutboxRows ReplicaAgent::Outbox() {
    OutboxRows rows;
    store_->WithReplicaTables([&](db::Connection& db) {
        db::Statement select;
        db.Prepare("SELECT key, changes, queued FROM dav_outbox", &select);
        while (select.Step() == SQLITE_ROW)
            rows[static_cast<StoreFile::Key>(select.Int(0))] = {select.Int(1), select.Int(2)};
        return S_OK;
    });
    return rows;
}

// The change seen may be the pass's own pull, or the merges of a change the server refused
// at every attempt, which stays queued unchanged: neither is worth a pass. A row changed
// since the pass began (its count or, dropped and queued again, its time) is.
bool ReplicaAgent::QueuedSinceLastPass() {
    for (const auto& [key, row] : Outbox()) {
        auto known = lastOutbox_.find(key);
        if (known == lastOutbox_.end() || known->second != row) return true;
    }
    return false;
}

void ReplicaAgent::Run() {
    Clock::duration retry = times_.firstRetry;
    Clock::time_point next = Clock::now();  // the first pass at once
    bool refused = false, backingOff = false, holding = false;
    for (;;) {
        Wake wake = WaitForWork(next, holding && !refused && !backingOff);
        if (wake == Wake::kStop) break;
        if (refused) {
            next = Clock::time_point::max();  // only the destructor ends this wait
            continue;
        }
        holding = HoldsAgentLock();
        if (!holding) {  // try again at the next poll
            next = Clock::now() + times_.poll;
            continue;
        }
        if (wake == Wake::kChange && !QueuedSinceLastPass()) {
            if (onSkip_) onSkip_();
            continue;
        }
        lastOutbox_ = Outbox();
        SyncResult result;
        SyncReplica(*store_, account_, {}, &result, &stop_);
        // The merge claims of this replica's calendars are renewed here, where waiting for the
        // server blocks no one; a claim not due sends nothing.
        if (SUCCEEDED(result.hr))
            RenewMergeClaims(*store_, account_, std::time(nullptr), times_.claims, &stop_);
        if (onPass_) onPass_(result);
        if (result.hr == dav::DAV_E_CANCELLED) continue;  // stopped: the next wait ends the thread
        if (SUCCEEDED(result.hr)) {
            retry = times_.firstRetry, backingOff = false;
            next = Clock::now() + times_.poll;
            if (result.again.count() > 0)  // an item held back is due sooner
                next = std::min<Clock::time_point>(next, Clock::now() + result.again);
        } else if (Refused(result.hr)) {
            refused = true;
            next = Clock::time_point::max();
        } else {
            backingOff = true;
            next = Clock::now() + retry;
            retry = std::min<Clock::duration>(retry * 2, times_.lastRetry);
        }
    }
    store_.reset();
    if (lockFd_ >= 0) ::close(lockFd_);
}

HRESULT StartReplicaAgents(std::string_view profile, ReplicaAgentTimes times,
                           std::vector<std::unique_ptr<ReplicaAgent>>* agents) {
    std::string named(profile);
    HRESULT hr = named.empty() ? GetDefaultProfile(&named) : S_OK;
    std::vector<StoreRef> stores;
    if (SUCCEEDED(hr)) hr = ProfileStores(named, &stores);
    if (FAILED(hr)) return hr;
    for (const StoreRef& store : stores)
        if (store.provider == "caldav")
            agents->push_back(std::make_unique<ReplicaAgent>(
                store.path, ReplicaAccount{store.url, store.user, store.secretFile}, times));
    return S_OK;
}

}  // namespace mapi
