// The live side of a calendar-server store (mapi/replica.h): an agent that a long-running
// process (desk, Plenara, `store watch`) keeps for every such store of its profile. On a
// thread of its own it polls the server with a pass every PollSeconds, runs a pass 200 ms
// after the store's own notifications show a local change queued for the server (a change
// made by any process), retries a failed pass with backoff (1 s doubling to 5 min, reset by
// a pass that succeeds) and stops its passes, keeping the reason for `store sync --status`,
// when the server refuses the account (401/403); the store stays usable throughout.
//
// Among the processes that keep an agent for one replica only one syncs: the agent that
// holds flock("<replica>.agent"). The others try again at every poll and wait meanwhile
// without blocking anything. A pass itself still takes "<replica>.sync" as `store sync` does,
// so a pass run by hand takes its turn between the agent's passes instead of waiting until
// the process with the agent ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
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
};

// PollSeconds from STANDIN_REPLICA_POLL_SECONDS (a whole number above 0) when set, else the
// default times.
ReplicaAgentTimes ReplicaAgentTimesFromEnvironment();

class ReplicaAgent {
  public:
    // Called on the agent's thread after each pass it ran (for logs and tests); it must not
    // destroy the agent.
    using PassListener = std::function<void(const SyncResult&)>;

    // Starts the agent's thread for the replica at `path`; the agent opens the store file
    // for itself (its own connection), so a pass waits for no lock of the process's own
    // store objects beyond SQLite's.
    ReplicaAgent(std::string path, ReplicaAccount account, ReplicaAgentTimes times = {},
                 PassListener onPass = {});
    // Interrupts a wait at once; a pass in flight is finished first (each of its requests
    // ends within the transport's timeouts: 10 s to connect, 60 s in all). Joins the thread.
    // Never called on the agent's own thread (from its PassListener).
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
    bool HasQueued();
    void OnJournal(const JournalEntry& entry);

    const std::string path_;
    const ReplicaAccount account_;
    const ReplicaAgentTimes times_;
    const PassListener onPass_;

    // Agent thread only: the store file it syncs, and the agent lock's descriptor.
    std::shared_ptr<StoreFile> store_;
    int lockFd_ = -1;

    // Guarded by mutex_: set by the destructor's thread, and by the watcher thread (a local
    // change), read by the agent thread.
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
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
