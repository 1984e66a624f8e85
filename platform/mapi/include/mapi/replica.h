// A message store that mirrors a person's account on a calendar server (CalDAV). The store
// file stays what every process reads (the replica, which works without the server); a
// sync pass pulls the server's changes into it through the store's own journal, so watchers,
// tables and change finders see them as any other change, and pushes the local changes the
// store queued in the transactions that made them (see replica_store.h).
//
// The server's calendars are folders of the store: the first one (by name "Calendar", else
// in path order) is the store's Calendar, the others folders beside it. Entry identifiers
// of the store, its server folders and their items derive from the server's paths, so a
// replica rebuilt from the server, here or on another machine, names every object as before.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mapi/store_file.h"

namespace mapi {

struct ReplicaAccount {
    std::string url;  // the server, or any URL on it (discovery starts there)
    std::string user;
    std::string secretFile;  // the password, in a file only its owner may read
};

// A step of a pass: a batch of items pulled and applied (the collection's sync token is
// kept only after its last batch), or one item sent whose new ETag is not recorded yet.
struct SyncProgress {
    enum class Step { kPulled, kSent };
    Step step = Step::kPulled;
    std::string collection;  // the server folder's display name
    size_t done = 0;
    size_t total = 0;
    std::string href;  // the item sent
};

// A pass ends early only when the server cannot be reached or refuses the account; an item
// it cannot settle is named in `notSent` or `leftOut`, a calendar it cannot pull in
// `notPulled`, and the pass goes on with the others.
struct SyncResult {
    HRESULT hr = S_OK;
    std::string error;  // in words, with the URL; empty when the pass succeeded
    size_t pulled = 0, removed = 0, pushed = 0, deleted = 0;
    // Properties a merge took from the server over a local change, one line each.
    std::vector<std::string> overwritten;
    // Local changes the server refused, one line each with the reason; they stay queued.
    std::vector<std::string> notSent;
    // Server items this store cannot read, by href: not applied, and fetched again by every
    // pass (their collection's sync token stays before them) until they change.
    std::vector<std::string> leftOut;
    // Server calendars whose pull failed (the calendar alone refused, gone, or in error), one
    // line each with the reason: their sync tokens stay, so the next pass tries them again.
    std::vector<std::string> notPulled;
    // New items the push held back because another item still holds their UID (one saved in
    // place of another, whose old item goes a moment later): a pass sends such an item under
    // that UID once the other is gone, and, where the other is still there, under a UID of its
    // own from `again` on (above zero when any was held back).
    size_t heldBack = 0;
    std::chrono::milliseconds again{0};
};

// How long a new item whose UID another item still holds waits, from when it was queued, for
// that item to go (see SyncResult::heldBack).
inline constexpr std::chrono::milliseconds kUidHandOver{3'000};

// Finds the account's calendars and creates the replica at `path` (which must not exist),
// without items yet; `*reason` says in words why it could not.
HRESULT CreateReplica(const std::string& path, const std::u16string& displayName, LONG kind,
                      const ReplicaAccount& account, std::string* reason,
                      std::shared_ptr<StoreFile>* store);

// One pass: new server calendars become folders, the queued local changes are pushed (first,
// so that what the server changed meanwhile is met as a 409 or 412 and merged; calendar
// folders made, renamed or deleted here before items), then the server's changes pulled. A server
// that cannot be reached, or refuses the account (401/403), ends the pass with the reason, which
// the store keeps for SyncStatus; the replica stays usable either way. `progress` (may be empty)
// hears of every batch pulled and item sent. The pass runs on the calling thread (the store's lock
// guards its connection); passes over one replica take turns, also across processes (flock on
// "<replica>.sync").
//
// `stop` (may be null), set by another thread, ends the pass within about 50 ms, also while it
// waits for the server or for another pass's turn: the pass returns dav::DAV_E_CANCELLED and
// leaves the status of the last pass that ran to its end as it was. What a stopped pass did
// stays done and what it did not is done by the next: a collection's sync token is kept only
// once all of it is applied, and an outbox row goes only with the server's answer that took it.
//
// `handOver` is how long, from when it was queued, a new item whose UID another item still
// holds is held back (a caller that must see it held however long ago it was queued, such as a
// test, passes a long time; programs keep the default).
HRESULT SyncReplica(StoreFile& store, const ReplicaAccount& account,
                    const std::function<void(const SyncProgress&)>& progress, SyncResult* result,
                    const std::atomic<bool>* stop = nullptr,
                    std::chrono::milliseconds handOver = kUidHandOver);

struct ReplicaStatus {
    struct Queued {
        StoreFile::Key key = 0;
        // "create", "modify" or "delete" an item; "make calendar", "rename calendar" or
        // "delete calendar" for a calendar folder (`folder`)
        std::string action;
        std::string href;
        bool folder = false;
    };
    std::vector<Queued> queued;
    std::string lastError;  // of the last pass, empty when it succeeded
    // The last pass's items not sent and left out and calendars not pulled, as lines
    // "not sent: ...", "left out: ..." and "not pulled: ...".
    std::vector<std::string> unsettled;
    std::string lastSync;  // when the last pass ended ("2026-12-14 09:00:00 UTC"), or empty
    bool synced = false;   // whether any pass has pulled the server's calendars yet
};
HRESULT SyncStatus(StoreFile& store, ReplicaStatus* status);

// ---- the merge claim of a server calendar (replica_claim.cpp) ----------------------------
// A program that merges other calendars into a server calendar (Plenara) claims it first, so
// that a second installation merging into the same calendar does not write a second set of
// copies. The claim is a dead property of the collection, {urn:plenara:merge}heartbeat, whose
// text is "<unix seconds> <holder>", renewed every period while the holder merges; a holder
// whose text a replica has seen unchanged for `stale` seconds (by its own clock: the time in
// the text is the other machine's, and only reported) has gone, and another may take the
// calendar over.
//
// The merger never waits for the server: it asks the replica (AskMergeClaim, a read of the
// store file, and a write of it at most once a period) and gets what the last look at the server found. The looks
// (PROPFIND, PROPPATCH) run where the network may be waited for: the replica's agent after
// each pass (RenewMergeClaims), or a thread of the merger's own for the first one
// (CheckMergeClaim).
inline constexpr char kMergeClaimNamespace[] = "urn:plenara:merge";
inline constexpr char kMergeClaimProperty[] = "heartbeat";

struct MergeClaimTimes {
    std::int64_t period = 60;  // seconds between renewals, and between looks when refused
    std::int64_t stale = 180;  // a heartbeat unchanged this long is a holder that has gone
};

struct MergeClaim {
    // kUnknown: not looked at yet, or the last look failed (`reason`); kHeld: the heartbeat
    // names `holder`, renewed at `at`; kRefused: another holder's (`other`, its text giving
    // `otherAt` by that machine's clock) had changed within `stale` at the last look.
    enum class State { kUnknown, kHeld, kRefused };
    State state = State::kUnknown;
    std::int64_t at = 0;
    std::string other;
    std::int64_t otherAt = 0;
    std::string reason;
};

// Records that `holder` wants to merge into calendar folder `folder` now (`now`, unix
// seconds) and gives what the last look at the server found for it; no request is sent.
// `lookDue` (if given) tells whether CheckMergeClaim would look at the server now: after a
// failed look not before a period has passed. MAPI_E_NOT_FOUND when the folder is no server
// calendar of this replica.
HRESULT AskMergeClaim(StoreFile& store, StoreFile::Key folder, const std::string& holder,
                      std::int64_t now, const MergeClaimTimes& times, MergeClaim* claim,
                      bool* lookDue = nullptr);
// Looks at the server for `holder`'s claim of `folder` when a look is due (never looked, a
// period since the last failed look, renewal or refusal, or the other's heartbeat gone
// stale) and records the outcome: the heartbeat is written when the calendar has none, its
// own, or a stale one, and read back (two holders that wrote at once: the later one wins).
HRESULT CheckMergeClaim(StoreFile& store, const ReplicaAccount& account, StoreFile::Key folder,
                        const std::string& holder, std::int64_t now, const MergeClaimTimes& times,
                        MergeClaim* claim, const std::atomic<bool>* stop = nullptr);
// CheckMergeClaim for every claim asked for within `stale`; the heartbeat of a claim no one
// asked for since is taken off the server (when it is still its holder's) and forgotten.
// Sends nothing when no claim is due.
HRESULT RenewMergeClaims(StoreFile& store, const ReplicaAccount& account, std::int64_t now,
                         const MergeClaimTimes& times, const std::atomic<bool>* stop = nullptr);

}  // namespace mapi
