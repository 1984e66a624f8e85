#include "merge/merge_claims.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <optional>

#include "app/event_pump.h"
#include "app/host.h"
#include "app/host_error.h"
#include "app/settings.h"
#include "app/system.h"
#include "mapi/entryid.h"
#include "mapi/mapi.h"

namespace plenara {

namespace {

using State = mapi::MergeClaim::State;

constexpr auto kFirstLookLimit = std::chrono::seconds(5);

std::optional<mapi::EntryId> Decoded(const std::string& hex) {
    auto bytes = mapi::BinFromHex(hex);
    mapi::EntryId id;
    if (!bytes || com::FAILED(mapi::EntryId::Decode(bytes->data(),
                                                    static_cast<mapi::ULONG>(bytes->size()), &id)))
        return std::nullopt;
    return id;
}

std::string UtcText(std::int64_t seconds) {
    std::time_t at = static_cast<std::time_t>(seconds);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&at));
    return text;
}

}  // namespace

// A store of the profile as the claims need it: whether it is a server's replica, and then
// the replica (its own connection to the file) and the account.
struct MergeClaims::Replica {
    std::shared_ptr<mapi::StoreFile> store;
    mapi::ReplicaAccount account;
};

MergeClaims::MergeClaims(Host& host, std::string profile, mapi::MergeClaimTimes times)
    : host_(host), profile_(std::move(profile)), times_(times) {}

MergeClaims::~MergeClaims() = default;

std::string MergeClaims::HolderOf(const std::string& folderId) {
    if (holderBase_.empty()) holderBase_ = MergeHolderBase(host_.registry, profile_);
    return holderBase_ + "/" + folderId;
}

// The replica of the store `storeId` names, or null for a store that is only a file (or that
// this profile does not have). Found once per store by its provider uid; when the profile or a
// calendar-server store could not be read (a busy file) nothing is remembered and the next
// merge tries again, so a server calendar is never taken for a file for the session.
MergeClaims::Replica* MergeClaims::ReplicaOf(const std::string& storeId) {
    if (auto known = replicas_.find(storeId); known != replicas_.end()) return known->second.get();
    auto id = Decoded(storeId);
    std::vector<mapi::StoreRef> stores;
    if (id && com::FAILED(mapi::ProfileStores(profile_, &stores))) return nullptr;
    std::unique_ptr<Replica> found;
    bool unread = false;  // a calendar-server store whose file did not open
    for (const mapi::StoreRef& ref : stores) {
        if (ref.provider != "caldav") continue;
        std::shared_ptr<mapi::StoreFile> store;
        if (com::FAILED(mapi::StoreFile::Open(ref.path, &store))) {
            unread = true;
            continue;
        }
        if (!(store->provider() == id->provider)) continue;
        found = std::make_unique<Replica>(
            Replica{std::move(store), {ref.url, ref.user, ref.secretFile}});
        break;
    }
    if (!found && unread) return nullptr;
    Replica* replica = found.get();
    replicas_[storeId] = std::move(found);
    return replica;
}

// The first look at the server, on a thread of its own (the store file's lock guards its
// connection, so the replica is shared with it); this thread lets events and calls run
// meanwhile and stops the look after kFirstLookLimit. `claim` is written by that thread and
// read here once it ended.
mapi::MergeClaim MergeClaims::LookNow(Replica& replica, std::uint64_t folder,
                                      const std::string& holder) {
    std::atomic<bool> stop = false;
    mapi::MergeClaim claim;
    std::future<void> done = std::async(std::launch::async, [&] {
        mapi::CheckMergeClaim(*replica.store, replica.account, folder, holder, std::time(nullptr),
                              times_, &claim, &stop);
    });
    const auto limit = std::chrono::steady_clock::now() + kFirstLookLimit;
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() >= limit) stop = true;
        WaitLettingEventsRun(10);
    }
    done.get();
    return claim;
}

void MergeClaims::Report(const std::string& folderId, const mapi::MergeClaim& claim) {
    if (claim.state != State::kRefused) {
        reported_.erase(folderId);
        return;
    }
    std::string& reported = reported_[folderId];
    if (reported == claim.other) return;
    reported = claim.other;
    const long line = 10;
    host_.Log(ErrorInfo{70,
                        "Another Plenara merges into this calendar on the server (" + claim.other +
                            ", last renewed " + UtcText(claim.otherAt) +
                            "); nothing is merged into it here while that one runs: " + folderId,
                        "Plenara", line},
              "MergeClaims_MayMergeInto()", line, LineComment(line));
}

bool MergeClaims::MayMergeInto(const std::string& folderId, const std::string& storeId) {
    Replica* replica = ReplicaOf(storeId);
    auto folder = Decoded(folderId);
    if (replica == nullptr || !folder) return true;
    const std::string holder = HolderOf(folderId);
    mapi::MergeClaim claim;
    bool lookDue = false;
    if (com::FAILED(mapi::AskMergeClaim(*replica->store, folder->key, holder, std::time(nullptr),
                                        times_, &claim, &lookDue)))
        return true;  // not a calendar of the server
    // After a failed look the server is asked again only a period later (by the agent, or by
    // the next merge then): meanwhile the replica is merged into offline.
    if (claim.state == State::kUnknown && lookDue) claim = LookNow(*replica, folder->key, holder);
    Report(folderId, claim);
    return claim.state != State::kRefused;
}

std::string MergeHolderBase(CRegistry& registry, const std::string& profile) {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    std::string installation;
    try {
        installation = ValueText(registry.GetValue(kPlenaraKey, "MergeHolder", std::string()));
        if (installation.empty()) {
            installation = NewGUID();
            registry.SetValue(kPlenaraKey, "MergeHolder", installation);
        }
    } catch (const HostError&) {
        // Without the registry the host name and profile alone name this installation.
    }
    return "plenara:" + std::string(host) + "/" + installation + "/" + profile;
}

}  // namespace plenara
