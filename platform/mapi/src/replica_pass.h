// The sync pass of a calendar-server store, shared by its two halves: the pull
// (replica_sync.cpp, with the server's calendars and the entry points) and the push
// (replica_push.cpp). Internal to the message store.
#pragma once

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <set>

#include "com/bstr.h"
#include "dav/dav.h"
#include "ical_file.h"
#include "ical_map.h"
#include "mapi/entryid.h"
#include "mapi/mapi.h"
#include "mapi/named_props.h"
#include "mapi/replica.h"
#include "replica_store.h"
#include "store_file_internal.h"

namespace mapi::replica_pass {

using Key = StoreFile::Key;

constexpr size_t kMultigetBatch = 100;
inline const std::u16string kCalendarClass = u"IPF.Appointment";
// What an apply of the server's version returns (and rolls back) when a local change of the
// item was queued after the pull read the outbox: the push merges the two instead.
constexpr HRESULT kQueuedMeanwhile = com::MakeHresult(0x80040F71);
// A change the server refused, already named in the result.
constexpr HRESULT kNamed = com::MakeHresult(0x80040F72);

// What the replica knows of one item of a collection.
struct Known {
    Key key = 0;
    std::string etag;
};

inline dav::Account DavAccount(const ReplicaAccount& account,
                               const std::atomic<bool>* stop = nullptr) {
    dav::Account settings;
    settings.stop = stop;
    settings.url = account.url;
    settings.user = account.user;
    settings.secretFile = account.secretFile;
    return settings;
}

// Whether a failure of a request about one item or calendar ends the whole pass: no server,
// or the password refused. A 403 there concerns that item or calendar alone (a calendar
// shared read-only, a server that lets no one make calendars); it ends the pass only where
// it refuses the account itself (discovery, the listing of the home).
inline bool EndsPass(const dav::Result& result) {
    return result.hr == dav::DAV_E_UNREACHABLE || result.hr == dav::DAV_E_UNAUTHORIZED ||
           result.hr == dav::DAV_E_SECRET;
}

// The reason in words; `stopped` when the failure ended the pass.
inline std::string Words(const dav::Result& result, bool stopped = true) {
    std::string reason = result.reason;
    if (result.hr == dav::DAV_E_UNAUTHORIZED)
        reason += " (the server refused the user name or password; sync stopped)";
    else if (result.hr == dav::DAV_E_FORBIDDEN)
        reason += stopped ? " (the server does not let this account do that; sync stopped)"
                          : " (the server does not let this account do that)";
    return reason;
}

// Whether an answer to MKCALENDAR says something is at the href already: 405 (RFC 4791),
// 409 as Radicale answers, or 403 with the condition resource-must-be-null.
inline bool TakenThere(const dav::Result& made) {
    return made.status == 405 || made.status == 409 ||
           (made.status == 403 && made.reason.find("resource-must-be-null") != std::string::npos);
}

inline bool SameValue(const Property* a, const Property* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return a->value == b->value;
}

// kQueuedMeanwhile when message `key` has a local change queued; run in the transaction
// that would write the server's version over it, so no edit slips in between.
inline HRESULT NotQueued(db::Connection& db, Key key) {
    db::CachedStatement select;
    HRESULT hr =
        storefile::FromSqlite(db.PrepareCached("SELECT 1 FROM dav_outbox WHERE key = ?", &select));
    if (FAILED(hr)) return hr;
    select->Bind(1, static_cast<std::int64_t>(key));
    return select->Step() == SQLITE_ROW ? kQueuedMeanwhile : S_OK;
}

inline std::string Upper(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

inline std::string HexCode(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

inline std::string NowText() {
    std::time_t now = std::time(nullptr);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&now));
    return text;
}

// The store's names as a pull looks them up: every item's conversion asks for the same few
// dozen, and an id the store gave out is the store's for its life, so each is asked of the
// store once (a look-up there is a statement of its own). Names the store lacks are asked
// again. Used by the pulling thread alone.
class KnownNames final : public NameMap {
  public:
    explicit KnownNames(NameMap& store) : store_(store) {}
    HRESULT IdFromName(const PropertyName& name, bool create, ULONG* id) override {
        for (const auto& [known, knownId] : ids_)
            if (known == name) return *id = knownId, S_OK;
        HRESULT hr = store_.IdFromName(name, create, id);
        if (SUCCEEDED(hr)) ids_.emplace_back(name, *id);
        return hr;
    }
    HRESULT NameFromId(ULONG id, PropertyName* name) override {
        for (const auto& [known, knownId] : ids_)
            if (knownId == id) return *name = known, S_OK;
        HRESULT hr = store_.NameFromId(id, name);
        if (SUCCEEDED(hr)) ids_.emplace_back(*name, id);
        return hr;
    }

  private:
    NameMap& store_;
    std::vector<std::pair<PropertyName, ULONG>> ids_;
};

class Pass {
  public:
    Pass(StoreFile& store, dav::Client& client,
         const std::function<void(const SyncProgress&)>& progress, SyncResult* result,
         const std::atomic<bool>* stop, std::chrono::milliseconds handOver)
        : store_(store),
          client_(client),
          progress_(progress),
          result_(result),
          stop_(stop),
          handOver_(handOver) {}

    HRESULT AttachCollections();
    HRESULT Pull();
    HRESULT Push();

  private:
    HRESULT Fail(const dav::Result& failed) {
        result_->hr = failed.hr;
        result_->error = Words(failed);
        return failed.hr;
    }
    // A request about one item failed: `*stop` when that ends the pass (no server, the
    // account refused); otherwise the item stays queued, named in the result, and the pass
    // goes on with the others.
    HRESULT ItemFailed(const dav::Result& failed, bool* stop) {
        *stop = EndsPass(failed);
        if (*stop) return Fail(failed);
        result_->notSent.push_back(Words(failed, false));
        return failed.hr;
    }
    // A request about one collection of the pull failed. No server, or a password refused,
    // ends the pass; anything else (the collection gone, refused to this account on its own, a
    // server error on it) concerns that collection alone: the home listing that began the
    // pass showed the account accepted. It is named, its token stays, and the pull goes on
    // with the other collections (S_FALSE).
    HRESULT CollectionFailed(const std::string& name, const dav::Result& failed) {
        if (failed.hr == dav::DAV_E_UNREACHABLE || failed.hr == dav::DAV_E_UNAUTHORIZED ||
            failed.hr == dav::DAV_E_SECRET)
            return Fail(failed);
        result_->notPulled.push_back(name + ": " + failed.reason);
        return S_FALSE;
    }
    dav::Result ListChanges(const std::string& href, std::string token, dav::SyncChanges* changes,
                            bool* full);
    HRESULT PullCollection(Key folder, const std::string& href, const std::string& name,
                           const std::string& token);
    bool Prepare(const dav::Resource& item, Key key, StoreFile::RemoteMessage* message,
                 std::string* uid);
    // A batch of the server's items as fetched (on the fetch thread) and converted: what the
    // store can read as the messages it writes (`sources` their items, `uids` their UIDs),
    // the rest by href in `leftOut`.
    struct Fetched {
        dav::Result got;
        std::vector<dav::Resource> items;
        std::vector<StoreFile::RemoteMessage> messages;
        std::vector<size_t> sources;
        std::vector<std::string> uids;
        std::vector<std::string> leftOut;
    };
    void Convert(const std::map<std::string, Known>& known, Fetched* fetched);
    HRESULT Apply(Key folder, const Fetched& fetched, bool* complete);
    HRESULT PushItem(Key key, std::int64_t changes, bool* stop);
    // An item moving between calendars (a row of dav_moves): its name in the new calendar,
    // and its copy in the old one with the ETag it had.
    struct Move {
        bool pending = false;
        std::string href, from, fromEtag;
    };
    HRESULT PendingMove(Key key, Move* move);
    HRESULT BeginMove(Key key, Move* move);
    HRESULT LeaveOldCopy(Key key, const Move& move, bool* stop);
    HRESULT DropMove(Key key, const Move& move, bool* stop);
    struct QueuedFolder {
        Key key = 0;
        std::int64_t changes = 0;
        std::string href, token, name;
        bool exists = false;
    };
    HRESULT PushFolder(const QueuedFolder& folder, bool* stop);
    dav::Result MakeCalendar(const QueuedFolder& folder, bool* named);
    HRESULT AllOursThere(const QueuedFolder& folder, dav::Result* listed, bool* ours);
    HRESULT ForgetCollection(const QueuedFolder& folder);
    HRESULT Merge(Key key, const std::string& href, const std::string& base, std::string* etag,
                  bool* stop);
    HRESULT ItemUid(Key key, Key folder, std::string uid, std::string* out,
                    bool* taken = nullptr);
    HRESULT HandOverWait(Key key, std::chrono::milliseconds* wait);
    HRESULT DropQueued(Key key, std::int64_t changes);

    StoreFile& store_;
    KnownNames names_{store_};  // the pull's conversions (this thread)
    dav::Client& client_;
    const std::function<void(const SyncProgress&)>& progress_;
    SyncResult* result_;
    // Set by another thread to end the pass; looked at between requests (the client breaks
    // off the one in flight itself).
    const std::atomic<bool>* stop_;
    bool Stopped() const { return stop_ != nullptr && stop_->load(); }
    // How long a new item whose UID another item still holds waits (see HandOverWait).
    const std::chrono::milliseconds handOver_;
    // The server's spelling of UIDs by their upper-case form (see Push).
    std::map<std::string, std::string> spellings_;
};

}  // namespace mapi::replica_pass
