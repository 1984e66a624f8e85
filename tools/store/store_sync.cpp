// store add --caldav ... / sync: stores that mirror an account on a calendar server.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "com/bstr.h"
#include "mapi/entryid.h"
#include "mapi/replica.h"
#include "mapi/session.h"
#include "store_commands.h"

namespace storetool {

namespace {

// Adds calendar-server stores to a profile and runs or reports synchronization passes on them.
// AddCaldavStore builds a StoreRef holding the replica path, server URL, user and secret file,
// opens or creates the replica, and records the ref in the profile. SyncCommand finds that ref by
// name and recreates a missing replica. It then either prints SyncStatus or runs SyncReplica with
// a progress callback that feeds test hooks and a terminal bar. The result's lists are printed and
// decide the exit code.
std::string Absolute(const std::string& path) {
    std::error_code error;
    return std::filesystem::absolute(path, error).lexically_normal().string();
}

// AddCaldavStore and SyncCommand both build the account this way, so a pass uses exactly what the
// profile entry records.
ReplicaAccount AccountOf(const StoreRef& ref) {
    return {ref.url, ref.user, ref.secretFile};
}

// For tests of what a killed pass leaves: with STORE_SYNC_HOLD=FIFO and STORE_SYNC_HOLD_AT
// ("pulled" or "sent"), the pass reports that step into the FIFO and waits there for good.
void HoldIfAsked(const SyncProgress& progress) {
    // Both variables must be set; otherwise the pass goes on untouched.
    const char* fifo = std::getenv("STORE_SYNC_HOLD");
    const char* at = std::getenv("STORE_SYNC_HOLD_AT");
    if (fifo == nullptr || at == nullptr) return;
    // Every step other than kSent counts as "pulled".
    std::string step = progress.step == SyncProgress::Step::kSent ? "sent" : "pulled";
    if (step != at) return;
    // Opening a FIFO for writing waits for a reader. A failed open is not reported, and the
    // process still stops below.
    int fd = ::open(fifo, O_WRONLY);
    std::string line = step + " " + progress.href + "\n";
    if (fd >= 0 && ::write(fd, line.data(), line.size()) < 0) std::perror("store sync");
    // The loop keeps the pass stopped at this step until the process is killed, which is the state
    // the tests then inspect.
    for (;;)
        ::pause();
}

// For tests that run a pass between two writes, whatever the time between them: with
// STORE_SYNC_UID_HAND_OVER_MS (whole milliseconds, at most a day) a new item whose UID
// another item holds is held back that long instead of kUidHandOver.
std::chrono::milliseconds UidHandOver() {
    const char* text = std::getenv("STORE_SYNC_UID_HAND_OVER_MS");
    if (text == nullptr) return kUidHandOver;
    char* end = nullptr;
    errno = 0;
    long long ms = std::strtoll(text, &end, 10);
    // Any text that is not a whole number from 0 to 86,400,000 (one day in ms), or that has
    // trailing characters as in "500ms", falls back to kUidHandOver.
    if (errno != 0 || end == text || *end != '\0' || ms < 0 || ms > 86'400'000) return kUidHandOver;
    return std::chrono::milliseconds(ms);
}

// A bar on the terminal for a first pass, which may pull thousands of items.
void ShowProgress(const SyncProgress& progress) {
    // Only pulls with a known total draw the bar, and a total of 0 also rules out dividing by
    // zero.
    if (progress.step != SyncProgress::Step::kPulled || progress.total == 0) return;
    constexpr size_t kWidth = 30;
    // Done is scaled to 30 cells: for example, 150 of 1000 gives 150*30/1000 = 4 filled cells.
    size_t filled = progress.done * kWidth / progress.total;
    // The leading \r redraws the same line, and the collection name is padded or cut to 24
    // characters.
    std::fprintf(stderr, "\r%-24.24s [%s%s] %zu/%zu", progress.collection.c_str(),
                 std::string(filled, '#').c_str(), std::string(kWidth - filled, ' ').c_str(),
                 progress.done, progress.total);
    // When a collection completes, the bar is closed with a newline so that later output starts on
    // a fresh line.
    if (progress.done == progress.total) std::fputc('\n', stderr);
}

// hasReplica is false when creating the replica failed, so the hint about working from the replica
// is left off.
int Unreachable(const StoreRef& ref, const std::string& reason, bool hasReplica) {
    std::fprintf(
        stderr, "store: %s: %s%s\n", ref.displayName.c_str(), reason.c_str(),
        hasReplica ? ("; the store keeps working from its replica " + ref.path).c_str() : "");
    return 1;
}

// Prints the replica's recorded state. Each queued change is listed with its action, its entry
// identifier in hex (built as a folder or message identifier by its kind) and its server href.
int ShowStatus(StoreFile& store, const StoreRef& ref) {
    ReplicaStatus status;
    HRESULT hr = SyncStatus(store, &status);
    if (FAILED(hr)) return Fail(ref.path, hr);
    std::printf("%s: %s at %s as %s\n", ref.displayName.c_str(),
                status.synced ? "synced" : "not synced yet", ref.url.c_str(), ref.user.c_str());
    std::printf("last pass: %s%s\n", status.lastSync.empty() ? "none" : status.lastSync.c_str(),
                status.lastError.empty() ? "" : (", failed: " + status.lastError).c_str());
    for (const std::string& line : status.unsettled)
        std::printf("%s\n", line.c_str());
    std::printf("queued: %zu\n", status.queued.size());
    for (const ReplicaStatus::Queued& queued : status.queued) {
        Binary id =
            store.EntryIdOf(queued.folder ? ObjectKind::kFolder : ObjectKind::kMessage, queued.key);
        std::printf("  %-6s %s %s\n", queued.action.c_str(),
                    HexFromBin(id.data(), id.size()).c_str(), queued.href.c_str());
    }
    return 0;
}

}  // namespace

int AddCaldavStore(const Args& args, const std::string& profile, const std::string& name,
                   LONG kind) {
    // Only the mailbox kind can be a calendar-server store. AddStore has already narrowed the kind
    // to 0, 3 or 5.
    if (kind != 3)
        return ArgumentError(args, "--caldav: a calendar-server store is a mailbox (--kind 3)");
    if (!args.Has("user") || !args.Has("secret"))
        return ArgumentError(args, "--caldav needs --user and --secret");
    // The replica path and the secret file are both made absolute, so the profile entry works from
    // any working folder.
    StoreRef ref{Absolute(args.arguments[0]),
                 name,
                 kind,
                 "caldav",
                 args.Option("caldav"),
                 args.Option("user"),
                 Absolute(args.Option("secret"))};
    std::shared_ptr<StoreFile> store;
    HRESULT hr = StoreFile::Open(ref.path, &store);
    // An existing file at the path is reused only if it is already a replica; an ordinary store
    // file there is refused.
    if (SUCCEEDED(hr) && !store->IsReplica())
        return ArgumentError(args, ref.path + ": a store file that is no calendar-server replica");
    // A missing file is created as a replica from the server. If that fails, the server's reason
    // is shown without the fallback hint, since there is no replica.
    if (hr == MAPI_E_NOT_FOUND) {
        std::string reason;
        hr = CreateReplica(ref.path, Utf8ToUtf16(name), kind, AccountOf(ref), &reason, &store);
        if (FAILED(hr)) return Unreachable(ref, reason, false);
    }
    if (FAILED(hr)) return Fail(ref.path, hr);
    hr = AddProfileStore(profile, ref);
    if (FAILED(hr)) return Fail("profile \"" + profile + "\"", hr);
    std::printf("Store \"%s\" added: %s as %s, replica %s; \"store sync %s\" fills it.\n",
                name.c_str(), ref.url.c_str(), ref.user.c_str(), ref.path.c_str(), name.c_str());
    return 0;
}

int SyncCommand(const Args& args) {
    std::string profile;
    HRESULT hr = ProfileToUse(args.Option("profile"), &profile);
    std::vector<StoreRef> refs;
    if (SUCCEEDED(hr)) hr = ProfileStores(profile, &refs);
    if (FAILED(hr)) return FailProfile(args.Option("profile"), hr);
    const StoreRef* ref = nullptr;
    for (const StoreRef& candidate : refs)
        if (SameNameNoCase(candidate.displayName, args.arguments[0])) ref = &candidate;
    if (ref == nullptr || ref->provider != "caldav")
        return ArgumentError(args, args.arguments[0] + ": profile \"" + profile +
                                       "\" has no calendar-server store of that name");
    std::shared_ptr<StoreFile> store;
    hr = StoreFile::Open(ref->path, &store);
    // With --status, a missing replica is not rebuilt and the open failure is reported instead.
    if (hr == MAPI_E_NOT_FOUND && !args.status) {  // the replica is built again from the server
        std::string reason;
        hr = CreateReplica(ref->path, Utf8ToUtf16(ref->displayName), ref->kind, AccountOf(*ref),
                           &reason, &store);
        if (FAILED(hr)) return Unreachable(*ref, reason, false);
    }
    if (FAILED(hr)) return Fail(ref->path, hr);
    if (args.status) return ShowStatus(*store, *ref);
    ReplicaStatus before;
    // The status before the pass decides whether to draw the bar: only a pass on a replica not yet
    // synced, with stderr on a terminal. The return code of SyncStatus is not checked.
    SyncStatus(*store, &before);
    bool bar = !before.synced && ::isatty(STDERR_FILENO);
    SyncResult result;
    SyncReplica(
        *store, AccountOf(*ref),
        [bar](const SyncProgress& progress) {
            HoldIfAsked(progress);
            if (bar) ShowProgress(progress);
        },
        &result, nullptr, UidHandOver());
    for (const std::string& line : result.overwritten)
        std::printf("merged: %s\n", line.c_str());
    for (const std::string& line : result.notSent)
        std::printf("not sent: %s\n", line.c_str());
    for (const std::string& href : result.leftOut)
        std::printf("left out: %s (not an event this store can read)\n", href.c_str());
    for (const std::string& line : result.notPulled)
        std::printf("not pulled: %s\n", line.c_str());
    // Held back is no failure (the exit code says nothing of it): a later pass sends them.
    if (result.heldBack > 0)
        std::printf(
            "held back: %zu new item(s) whose UID another item still holds; sent under "
            "it once that item is gone, under one of their own if it is still there "
            "after %lld ms\n",
            result.heldBack, static_cast<long long>(result.again.count()));
    // A failed pass has already printed its partial lists above. It exits with 1, noting that the
    // replica stays usable.
    if (FAILED(result.hr)) return Unreachable(*ref, result.error, true);
    std::printf("%s: %zu pulled, %zu removed, %zu sent, %zu deleted on the server\n",
                ref->displayName.c_str(), result.pulled, result.removed, result.pushed,
                result.deleted);
    // Items that stay behind are named above; a script must not take the pass for complete.
    if (result.notSent.empty() && result.leftOut.empty() && result.notPulled.empty()) return 0;
    // The counts repeat, on stderr, the items listed above, and the exit code 1 marks the pass as
    // incomplete.
    std::fprintf(stderr,
                 "store: %s: %zu item(s) not sent, %zu server event(s) left out and %zu "
                 "calendar(s) not pulled\n",
                 ref->displayName.c_str(), result.notSent.size(), result.leftOut.size(),
                 result.notPulled.size());
    return 1;
}

}  // namespace storetool
