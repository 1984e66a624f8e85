// The live side of a calendar-server store (mapi/replica.h): an agent that a long-running
// process (desk, Plenara, `store watch`) keeps for every such store of its profile. On a
// thread of its own it polls the server with a pass every PollSeconds, runs a pass 200 ms
// after the store's own notifications show a local change queued for the server (a change
// made by any process), retries a failed pass with backoff (1 s doubling to 5 min, reset by
// a pass that succeeds) and stops its passes, keeping the reason for `store sync --status`,
// when the server refuses the account (401/403); the store stays usable throughout. A change
// runs a pass only when the outbox holds a row that is new or changed since the last pass
// began: a change the server refused at every attempt stays queued for the next poll or
// retry, and the journal lines of that pass's own merges start no pass. A pass that held a
// new item back (SyncResult::again) is followed by one at that time, when that comes before
// the next poll. After each pass that succeeded it renews the merge claims a merger of this
// machine asked for (RenewMergeClaims).
//
// Among the processes that keep an agent for one replica only one syncs: the agent that
// holds flock("<replica>.agent"). The others try again at every poll and wait meanwhile
// without blocking anything. A pass itself still takes "<replica>.sync" as `store sync` does,
// so a pass run by hand takes its turn between the agent's passes instead of waiting until
// the process with the agent ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mapi/replica.h"

namespace mapi {

class ChangeWatcher;
struct JournalEntry;

struct ReplicaAgentTimes {
    std::chrono::milliseconds poll{5'000};         // PollSeconds
    std::chrono::milliseconds debounce{200};       // after a local change, before its pass
    std::chrono::milliseconds firstRetry{1'000};   // after a failed pass, doubling...
    std::chrono::milliseconds lastRetry{300'000};  // ...up to this
    MergeClaimTimes claims{};                      // the merge claims renewed after each pass
};

// PollSeconds from STANDIN_REPLICA_POLL_SECONDS (a whole number above 0) when set, else the
// default times.
ReplicaAgentTimes ReplicaAgentTimesFromEnvironment();

class ReplicaAgent {
  public:
    // Called on the agent's thread after each pass it ran, and after the merge claims it
    // renewed then (for logs and tests); it must not destroy the agent.
    // A pass the destructor stopped is reported too, with dav::DAV_E_CANCELLED.
    using PassListener = std::function<void(const SyncResult&)>;
    // Called on the agent's thread when a local change it saw left nothing new to send (the
    // writes of its own pass, or rows the last pass could not settle, unchanged): no pass
    // runs for it. For logs and tests; it must not destroy the agent.
    using SkipListener = std::function<void()>;

    // Starts the agent's thread for the replica at `path`; the agent opens the store file
    // for itself (its own connection), so a pass waits for no lock of the process's own
    // store objects beyond SQLite's.
    ReplicaAgent(std::string path, ReplicaAccount account, ReplicaAgentTimes times = {},
                 PassListener onPass = {}, SkipListener onSkip = {});
    // Interrupts a wait at once and stops a pass in flight within about 50 ms (its request
    // to the server broken off, or its wait for a pass run by hand given up; what it did so
    // far stays done). Joins the thread. Never called on the agent's own thread (from its
    // listeners).
    ~ReplicaAgent();
    ReplicaAgent(const ReplicaAgent&) = delete;
    ReplicaAgent& operator=(const ReplicaAgent&) = delete;

    const std::string& path() const { return path_; }

  private:
    enum class Wake { kStop, kPoll, kChange };
    void Run();
    // Waits until `deadline` (the next poll or retry), stop, or, with `changes`, a local
    // change its debounce time ago.
    Wake WaitForWork(std::chrono::steady_clock::time_point deadline, bool changes);
    bool HoldsAgentLock();
    // The outbox rows: key -> (changes, queued), each changing with every edit queued.
    using OutboxRows = std::map<StoreFile::Key, std::pair<std::int64_t, std::int64_t>>;
    OutboxRows Outbox();
    // Whether the outbox holds a row that is new or changed since the last pass began.
    bool QueuedSinceLastPass();
    void OnJournal(const JournalEntry& entry);

    const std::string path_;
    const ReplicaAccount account_;
    const ReplicaAgentTimes times_;
    const PassListener onPass_;
    const SkipListener onSkip_;

    // Agent thread only: the store file it syncs, the agent lock's descriptor, and the
    // outbox as the last pass began.
    std::shared_ptr<StoreFile> store_;
    int lockFd_ = -1;
    OutboxRows lastOutbox_;

    // Set by the destructor's thread (under mutex_, so a wait sees it), read by the agent
    // thread's waits and by its pass, which it stops.
    std::atomic<bool> stop_ = false;
    // Guarded by mutex_: set by the watcher thread (a local change), read by the agent
    // thread.
    std::mutex mutex_;
    std::condition_variable wake_;
    bool changed_ = false;
    std::chrono::steady_clock::time_point lastChange_{};

    // Written before the thread starts and after it ended (the constructor's and destructor's
    // thread).
    std::shared_ptr<ChangeWatcher> watcher_;
    std::uint64_t subscription_ = 0;
    std::thread thread_;
};

// An agent for every calendar-server store of `profile` (empty: the default profile; none
// when it has no such store); `*agents` owns them, and destroying them stops them.
HRESULT StartReplicaAgents(std::string_view profile, ReplicaAgentTimes times,
                           std::vector<std::unique_ptr<ReplicaAgent>>* agents);

}  // namespace mapi
