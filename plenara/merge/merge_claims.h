// The claim of a Plenara folder that is a calendar on a server (a folder of a calendar-server
// store, mapi/replica.h): where two installations of Plenara (two machines, or two profiles)
// merge into one server calendar, only the one holding its claim writes copies, so the
// calendar does not get two sets of them. Folders of stores that are only files are merged
// into as always.
//
// The claim is the calendar's heartbeat property; the replica's agent renews it after its
// passes while this program keeps asking (every merge and every library pass asks), and lets
// it go once it stops. Asking reads the replica, not the server; only the first look after
// start-up (or after the agent could not renew for a stale time) asks the server, on a
// thread of its own, while this thread's events and calls keep running, for at most 5 s. A
// look that failed (no server, or one refusing the property) is not tried again for a period.
//
// User-interface thread only.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "mapi/replica.h"

namespace plenara {

struct Host;
class CRegistry;

class MergeClaims {
  public:
    // The holder text of a folder is this installation and profile (MergeHolderBase, read
    // when a folder on a server is first asked for) and the folder's entry identifier.
    MergeClaims(Host& host, std::string profile, mapi::MergeClaimTimes times = {});
    ~MergeClaims();
    MergeClaims(const MergeClaims&) = delete;
    MergeClaims& operator=(const MergeClaims&) = delete;

    // Whether this installation merges into the Plenara folder now: always for a folder of a
    // store that is only a file; for a server calendar when it holds the claim, or when the
    // server could not be asked (the replica is merged into offline, as every change is).
    // Another installation's fresh claim gives false, reported once in the error log (again
    // only when the holder changes).
    bool MayMergeInto(const std::string& folderId, const std::string& storeId);

    // The holder text of this installation for a folder.
    std::string HolderOf(const std::string& folderId);

  private:
    struct Replica;
    Replica* ReplicaOf(const std::string& storeId);
    mapi::MergeClaim LookNow(Replica& replica, std::uint64_t folder, const std::string& holder);
    void Report(const std::string& folderId, const mapi::MergeClaim& claim);

    Host& host_;
    const std::string profile_;
    std::string holderBase_;
    const mapi::MergeClaimTimes times_;
    std::map<std::string, std::unique_ptr<Replica>> replicas_;  // by store entry identifier
    std::map<std::string, std::string> reported_;  // folder -> the holder last reported
};

// "plenara:<host name>/<installation id>/<profile>": the installation id is made once and kept
// in the registry (Software\Velmora\Plenara, "MergeHolder").
std::string MergeHolderBase(CRegistry& registry, const std::string& profile);

}  // namespace plenara
