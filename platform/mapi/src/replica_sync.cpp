// The sync pass of a calendar-server store: the server's calendars as folders, the pull
// (sync-collection, multiget in batches, applied through the journal without queueing) and
// the push of the outbox (calendar folders made, renamed or deleted here as MKCALENDAR,
// PROPPATCH and DELETE; items as conditional PUT and DELETE, 409 and 412 handled as below).
// Only no server, a refused password or an unusable secret ends a pass once the account's
// calendars are listed; a refusal of one item or calendar is named and the pass goes on.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <future>
#include <map>
#include <set>
#include <thread>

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

namespace mapi {

using Key = StoreFile::Key;

namespace {

constexpr size_t kMultigetBatch = 100;
const std::u16string kCalendarClass = u"IPF.Appointment";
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

dav::Account DavAccount(const ReplicaAccount& account, const std::atomic<bool>* stop = nullptr) {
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
bool EndsPass(const dav::Result& result) {
    return result.hr == dav::DAV_E_UNREACHABLE || result.hr == dav::DAV_E_UNAUTHORIZED ||
           result.hr == dav::DAV_E_SECRET;
}

// The reason in words; `stopped` when the failure ended the pass.
std::string Words(const dav::Result& result, bool stopped = true) {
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
bool TakenThere(const dav::Result& made) {
    return made.status == 405 || made.status == 409 ||
           (made.status == 403 && made.reason.find("resource-must-be-null") != std::string::npos);
}

bool SameValue(const Property* a, const Property* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return a->value == b->value;
}

// kQueuedMeanwhile when message `key` has a local change queued; run in the transaction
// that would write the server's version over it, so no edit slips in between.
HRESULT NotQueued(db::Connection& db, Key key) {
    db::CachedStatement select;
    HRESULT hr =
        storefile::FromSqlite(db.PrepareCached("SELECT 1 FROM dav_outbox WHERE key = ?", &select));
    if (FAILED(hr)) return hr;
    select->Bind(1, static_cast<std::int64_t>(key));
    return select->Step() == SQLITE_ROW ? kQueuedMeanwhile : S_OK;
}

std::string HexCode(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

std::string NowText() {
    std::time_t now = std::time(nullptr);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&now));
    return text;
}

class Pass {
  public:
    Pass(StoreFile& store, dav::Client& client,
         const std::function<void(const SyncProgress&)>& progress, SyncResult* result,
         const std::atomic<bool>* stop)
        : store_(store), client_(client), progress_(progress), result_(result), stop_(stop) {}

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
    // A batch of the server's items as fetched and converted on the fetch thread: what the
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
    HRESULT ItemUid(Key key, Key folder, std::string uid, std::string* out);
    HRESULT DropQueued(Key key, std::int64_t changes);

    StoreFile& store_;
    dav::Client& client_;
    const std::function<void(const SyncProgress&)>& progress_;
    SyncResult* result_;
    // Set by another thread to end the pass; looked at between requests (the client breaks
    // off the one in flight itself).
    const std::atomic<bool>* stop_;
    bool Stopped() const { return stop_ != nullptr && stop_->load(); }
};

// ---- the server's calendars ----------------------------------------------------------------

// Collections not yet in the replica become calendar folders beside the Calendar, each named
// as the server names it (made unique among its siblings).
HRESULT Pass::AttachCollections() {
    std::string home = store_.ReplicaSetting("home");
    std::vector<dav::Collection> collections;
    dav::Result listed = client_.ListCollections(home, &collections, false);
    if (!listed.ok()) return Fail(listed);
    std::set<std::string> attached;
    HRESULT hr = store_.WithReplicaTables([&](db::Connection& db) {
        db::Statement select;
        db.Prepare("SELECT href FROM dav_collections", &select);
        while (select.Step() == SQLITE_ROW)
            attached.insert(select.Text(0));
        return S_OK;
    });
    if (FAILED(hr)) return hr;
    std::sort(collections.begin(), collections.end(),
              [](const auto& a, const auto& b) { return a.href < b.href; });
    Key top = store_.DefaultFolderKey(DefaultFolder::kIpmSubtree);
    for (const dav::Collection& collection : collections) {
        if (!collection.calendar || attached.count(collection.href)) continue;
        std::string base =
            collection.displayName.empty() ? collection.href : collection.displayName;
        std::u16string name = Utf8ToUtf16(base);
        Key existing = 0;
        for (int n = 2; SUCCEEDED(store_.FindFolder(top, name, &existing)); ++n)
            name = Utf8ToUtf16(base + " (" + std::to_string(n) + ")");
        Key key = replica::KeyFromPath(collection.href);
        std::vector<Property> props;
        if (SUCCEEDED(store_.FolderProperties(key, &props, false))) key = 0;  // taken
        hr = store_.ApplyRemoteFolder(
            top, name, kCalendarClass, key, [&](db::Connection& db, Key created) {
                db::Statement insert;
                db.Prepare("INSERT INTO dav_collections(folder, href) VALUES(?, ?)", &insert);
                insert.Bind(1, static_cast<std::int64_t>(created));
                insert.Bind(2, collection.href);
                return storefile::FromSqlite(insert.Step());
            });
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// ---- pull ------------------------------------------------------------------------------------

HRESULT Pass::Pull() {
    struct Row {
        Key folder;
        std::string href, token;
    };
    std::vector<Row> rows;
    HRESULT hr = store_.WithReplicaTables([&](db::Connection& db) {
        db::Statement select;
        // Not a calendar deleted here (the push deletes it there) or made here and not made
        // there yet (the push failed to; it tries again next pass).
        db.Prepare(
            "SELECT c.folder, c.href, c.sync_token FROM dav_collections c WHERE EXISTS(SELECT 1 "
            "FROM folders WHERE id = c.folder) AND NOT (c.sync_token = '' AND EXISTS(SELECT 1 "
            "FROM dav_outbox WHERE key = c.folder)) ORDER BY c.href",
            &select);
        while (select.Step() == SQLITE_ROW)
            rows.push_back({static_cast<Key>(select.Int(0)), select.Text(1), select.Text(2)});
        return S_OK;
    });
    for (const Row& row : rows) {
        if (Stopped()) return dav::DAV_E_CANCELLED;
        std::vector<Property> props;
        std::string name = row.href;
        if (SUCCEEDED(store_.FolderProperties(row.folder, &props, false)))
            if (const Property* p = FindProperty(props, PR_DISPLAY_NAME_W))
                name = Utf16ToUtf8(std::get<std::u16string>(p->value));
        if (SUCCEEDED(hr)) hr = PullCollection(row.folder, row.href, name, row.token);
    }
    return hr;
}

// What changed in collection `href` since `token`: every part of an answer the server cut
// short (each part asked for from the token the last one gave), and everything (`*full`)
// when the token is empty or the server no longer takes it. A server that answers
// sync-collection with anything else is asked for every item's ETag instead (PROPFIND); it
// gives no token, so every pass lists it whole.
dav::Result Pass::ListChanges(const std::string& href, std::string token, dav::SyncChanges* changes,
                              bool* full) {
    constexpr int kMaxParts = 10'000;  // a server that says "more" for ever is not followed
    *changes = {};
    *full = token.empty();
    for (int part = 0; part < kMaxParts; ++part) {
        dav::SyncChanges more;
        dav::Result synced = client_.SyncCollection(href, token, &more);
        if (synced.hr == dav::DAV_E_INVALID_SYNC_TOKEN && !token.empty()) {
            token.clear(), *changes = {}, *full = true;
            continue;
        }
        if (!synced.ok() && (EndsPass(synced) || synced.hr == dav::DAV_E_FORBIDDEN)) return synced;
        if (!synced.ok()) {
            *changes = {}, *full = true;
            return client_.ListItems(href, &changes->changed);
        }
        changes->changed.insert(changes->changed.end(), more.changed.begin(), more.changed.end());
        changes->removed.insert(changes->removed.end(), more.removed.begin(), more.removed.end());
        changes->token = more.token;
        if (!more.truncated) return synced;
        if (more.token.empty() || more.token == token) break;  // no way on from here
        token = more.token;
    }
    return {dav::DAV_E_BAD_ANSWER, 0,
            "the server's changes of " + client_.Url(href) + " never come to an end"};
}

// One collection: what changed since its token (everything, listed again, when the token is
// empty or the server no longer takes it), fetched in batches and applied; items the server
// removed are removed here. Items with local changes still queued are left for the push,
// which merges them. The token is kept only once all is applied, so a pass cut short repeats
// the same work next time, which applies as the same keys.
HRESULT Pass::PullCollection(Key folder, const std::string& href, const std::string& name,
                             const std::string& token) {
    dav::SyncChanges changes;
    bool full = false;
    dav::Result synced = ListChanges(href, token, &changes, &full);
    if (!synced.ok()) return CollectionFailed(name, synced);
    std::map<std::string, Known> known;
    std::set<Key> queued;
    HRESULT hr = store_.WithReplicaTables([&](db::Connection& db) {
        db::Statement items, outbox;
        db.Prepare("SELECT href, key, etag FROM dav_items WHERE folder = ?", &items);
        items.Bind(1, static_cast<std::int64_t>(folder));
        while (items.Step() == SQLITE_ROW)
            known[items.Text(0)] = {static_cast<Key>(items.Int(1)), items.Text(2)};
        db.Prepare("SELECT key FROM dav_outbox", &outbox);
        while (outbox.Step() == SQLITE_ROW)
            queued.insert(static_cast<Key>(outbox.Int(0)));
        return S_OK;
    });
    if (FAILED(hr)) return hr;
    std::vector<std::string> fetch;
    std::set<std::string> listed;
    for (const dav::Resource& item : changes.changed) {
        listed.insert(item.href);
        auto found = known.find(item.href);
        if (found != known.end() &&
            (found->second.etag == item.etag || queued.count(found->second.key)))
            continue;
        fetch.push_back(item.href);
    }
    std::vector<std::string> removed = changes.removed;
    if (full)  // what the replica has from the server and the listing lacks is gone there
        for (const auto& [itemHref, item] : known)
            if (!item.etag.empty() && !listed.count(itemHref)) removed.push_back(itemHref);
    for (const std::string& gone : removed) {
        auto found = known.find(gone);
        if (found == known.end() || queued.count(found->second.key)) continue;
        Key key = found->second.key;
        auto forget = [key](db::Connection& db, Key = 0) {
            HRESULT queuedHere = NotQueued(db, key);  // edited here since the outbox was read
            if (FAILED(queuedHere)) return queuedHere;
            db::Statement drop;
            db.Prepare("DELETE FROM dav_items WHERE key = ?", &drop);
            drop.Bind(1, static_cast<std::int64_t>(key));
            return storefile::FromSqlite(drop.Step());
        };
        hr = store_.ApplyRemoteDelete(key, forget);
        if (hr == MAPI_E_NOT_FOUND)
            hr = store_.WithReplicaTables([&](db::Connection& db) { return forget(db); });
        if (hr == kQueuedMeanwhile) continue;  // the push meets the deletion and merges
        if (FAILED(hr)) return hr;
        ++result_->removed;
    }
    SyncProgress progress{SyncProgress::Step::kPulled, name, 0, fetch.size(), {}};
    bool complete = true;  // every change applied or left to the push: the token may move on
    // The next batch is fetched and converted to message content on a thread of its own
    // while this one writes the last, so the server and the conversion work while the store
    // writes. That thread alone uses client_ and libical until its future is taken (a
    // dav::Client belongs to one thread at a time); it reads the store (names, cached
    // versions) under the store's own lock, and `known`, which stays unchanged while it runs.
    // result_ and progress_ stay with this thread. A future left behind by a return waits
    // for its thread.
    auto fetchFrom = [&](size_t at) {
        std::vector<std::string> batch(fetch.begin() + static_cast<std::ptrdiff_t>(at),
                                       fetch.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                           fetch.size(), at + kMultigetBatch)));
        return std::async(std::launch::async, [this, &href, &known, batch = std::move(batch)] {
            Fetched fetched;
            fetched.got = client_.Multiget(href, batch, &fetched.items);
            if (fetched.got.ok()) Convert(known, &fetched);
            return fetched;
        });
    };
    std::future<Fetched> next;
    if (!fetch.empty()) next = fetchFrom(0);
    for (size_t at = 0; at < fetch.size(); at += kMultigetBatch) {
        Fetched fetched = next.get();
        if (Stopped()) return dav::DAV_E_CANCELLED;  // the token stays before this batch
        if (!fetched.got.ok()) return CollectionFailed(name, fetched.got);
        if (at + kMultigetBatch < fetch.size()) next = fetchFrom(at + kMultigetBatch);
        hr = Apply(folder, fetched, &complete);
        if (FAILED(hr)) return hr;
        progress.done = std::min(fetch.size(), at + kMultigetBatch);
        if (progress_) progress_(progress);
    }
    if (!complete) return S_OK;
    return store_.WithReplicaTables([&](db::Connection& db) {
        db::Statement update;
        db.Prepare("UPDATE dav_collections SET sync_token = ? WHERE folder = ?", &update);
        update.Bind(1, changes.token);
        update.Bind(2, static_cast<std::int64_t>(folder));
        return storefile::FromSqlite(update.Step());
    });
}

// The server's version of an item as the replica writes it: its key from its path (a path
// that hashes to a taken key gets a sequential one), what iCalendar cannot carry kept from
// the replica, the modification time from LAST-MODIFIED, or now when the item changed
// without it advancing. False for an item this store cannot read.
bool Pass::Prepare(const dav::Resource& item, Key key, StoreFile::RemoteMessage* message,
                   std::string* uid) {
    MessageContent cached;
    bool stored = false;
    if (key == 0) {
        key = replica::KeyFromPath(item.href);
        Key holder = 0;
        if (SUCCEEDED(store_.MessageFolder(key, &holder))) key = 0;  // taken: sequential
    } else {
        stored = SUCCEEDED(store_.MessageContentOf(key, &cached));
    }
    if (FAILED(IcalToAppointment(item.data, &store_, stored ? &cached : nullptr, &message->content,
                                 uid)))
        return false;
    message->key = key;
    message->modified = storefile::Now();
    std::int64_t before = 0;
    if (const Property* p = FindProperty(message->content.props, PR_LAST_MODIFICATION_TIME)) {
        std::int64_t serverTime = std::get<std::int64_t>(p->value);
        if (!stored || FAILED(store_.MessageModified(key, &before)) || serverTime > before)
            message->modified = serverTime;
    }
    return true;
}

// The fetched items as the messages the replica writes; on the fetch thread.
void Pass::Convert(const std::map<std::string, Known>& known, Fetched* fetched) {
    fetched->messages.reserve(fetched->items.size());
    for (size_t i = 0; i < fetched->items.size(); ++i) {
        const dav::Resource& item = fetched->items[i];
        auto found = known.find(item.href);
        StoreFile::RemoteMessage message;
        std::string uid;
        if (!Prepare(item, found != known.end() ? found->second.key : 0, &message, &uid)) {
            fetched->leftOut.push_back(item.href);
            continue;
        }
        fetched->messages.push_back(std::move(message));
        fetched->sources.push_back(i);
        fetched->uids.push_back(std::move(uid));
    }
}

// Writes a batch of the server's versions in one transaction. An item this store cannot
// read is left out (and `*complete` cleared, so the collection's token stays before it); so
// is one with a local change queued since the pull read the outbox, which the push merges.
HRESULT Pass::Apply(Key folder, const Fetched& fetched, bool* complete) {
    result_->leftOut.insert(result_->leftOut.end(), fetched.leftOut.begin(), fetched.leftOut.end());
    if (!fetched.leftOut.empty()) *complete = false;
    const auto& messages = fetched.messages;
    const auto& uids = fetched.uids;
    size_t written = 0;
    auto admit = [](db::Connection& db, size_t, Key key) {
        HRESULT hr = key != 0 ? NotQueued(db, key) : S_OK;
        return hr == kQueuedMeanwhile ? S_FALSE : hr;
    };
    auto record = [&](db::Connection& db, size_t index, Key key) {
        db::CachedStatement upsert;
        HRESULT hr = storefile::FromSqlite(db.PrepareCached(
            "INSERT INTO dav_items(key, folder, href, uid, etag, base_ics) VALUES(?1, ?2, ?3, "
            "?4, ?5, ?6) ON CONFLICT(key) DO UPDATE SET folder = ?2, href = ?3, uid = ?4, "
            "etag = ?5, base_ics = ?6",
            &upsert));
        if (FAILED(hr)) return hr;
        upsert->Bind(1, static_cast<std::int64_t>(key));
        upsert->Bind(2, static_cast<std::int64_t>(folder));
        const dav::Resource& source = fetched.items[fetched.sources[index]];
        upsert->Bind(3, source.href);
        upsert->Bind(4, uids[index]);
        upsert->Bind(5, source.etag);
        upsert->Bind(6, source.data);
        ++written;
        return storefile::FromSqlite(upsert->Step());
    };
    HRESULT hr = store_.ApplyRemoteMessages(folder, messages, admit, record);
    if (SUCCEEDED(hr)) result_->pulled += written;
    return hr;
}

// ---- push ------------------------------------------------------------------------------------

HRESULT Pass::Push() {
    std::vector<std::pair<Key, std::int64_t>> queued;
    std::vector<QueuedFolder> folders;
    HRESULT hr = store_.WithReplicaTables([&](db::Connection& db) {
        // A folder deleted with the one above it has no journal line of its own: a calendar
        // whose folder is gone is queued for deletion here.
        db::Statement orphans;
        db.Prepare(
            "INSERT INTO dav_outbox(key, changes, queued) SELECT c.folder, 1, ? FROM "
            "dav_collections c WHERE NOT EXISTS(SELECT 1 FROM folders WHERE id = c.folder) "
            "ON CONFLICT(key) DO NOTHING",
            &orphans);
        orphans.Bind(1, storefile::Now());
        HRESULT orphaned = storefile::FromSqlite(orphans.Step());
        if (FAILED(orphaned)) return orphaned;
        // Calendars first, so that one made here exists before the items made in it are sent;
        // then the items that left their calendar, so that a UID they free is free on the
        // server when an item saved in their place goes.
        db::Statement select;
        db.Prepare(
            "SELECT o.key, o.changes, c.href, c.sync_token, f.id IS NOT NULL, f.name FROM "
            "dav_outbox o LEFT JOIN dav_collections c ON c.folder = o.key AND NOT EXISTS(SELECT "
            "1 FROM messages WHERE id = o.key) AND NOT EXISTS(SELECT 1 FROM dav_items WHERE "
            "key = o.key) LEFT JOIN folders f ON f.id = c.folder ORDER BY NOT EXISTS(SELECT 1 "
            "FROM dav_items i WHERE i.key = o.key AND NOT EXISTS(SELECT 1 FROM messages m "
            "WHERE m.id = i.key AND m.folder = i.folder)), o.queued, o.key",
            &select);
        while (select.Step() == SQLITE_ROW) {
            Key key = static_cast<Key>(select.Int(0));
            if (select.IsNull(2))
                queued.emplace_back(key, select.Int(1));
            else
                folders.push_back({key, select.Int(1), select.Text(2), select.Text(3),
                                   select.Text(5), select.Int(4) != 0});
        }
        return S_OK;
    });
    if (FAILED(hr)) return hr;
    for (const QueuedFolder& folder : folders) {
        if (Stopped()) return dav::DAV_E_CANCELLED;
        bool stop = false;
        hr = PushFolder(folder, &stop);
        if (stop) return hr;
        if (FAILED(hr) && hr != kNamed) return hr;
    }
    for (const auto& [key, changes] : queued) {
        if (Stopped()) return dav::DAV_E_CANCELLED;  // the row stays queued
        bool stop = false;
        size_t named = result_->notSent.size();
        hr = PushItem(key, changes, &stop);
        if (stop) return hr;
        if (FAILED(hr) && result_->notSent.size() == named) {  // a failure here, not the server's
            Binary id = store_.EntryIdOf(ObjectKind::kMessage, key);
            result_->notSent.push_back(HexFromBin(id.data(), id.size()) +
                                       ": could not be read from the replica (" + HexCode(hr) +
                                       ")");
        }
    }
    return S_OK;
}

// The outbox row goes once its change is on the server; a change made meanwhile (the count
// went up) keeps it for the next pass.
HRESULT DropQueuedIn(db::Connection& db, Key key, std::int64_t changes) {
    db::Statement drop;
    db.Prepare("DELETE FROM dav_outbox WHERE key = ? AND changes = ?", &drop);
    drop.Bind(1, static_cast<std::int64_t>(key));
    drop.Bind(2, changes);
    return storefile::FromSqlite(drop.Step());
}

HRESULT Pass::DropQueued(Key key, std::int64_t changes) {
    return store_.WithReplicaTables(
        [&](db::Connection& db) { return DropQueuedIn(db, key, changes); });
}

// The UID an item goes to the server with: the one it has there, else the UID its global
// object id holds (another program's UID as it was, any other id in hex), else a new one; a
// new one too where another item of the collection has it, or, for an item not yet there,
// another item of any calendar of the account. A copy keeps its original's global object id
// (Plenara's copies do), and one UID in two calendars of one account reads as one event to
// clients and to servers that schedule: the copy gets its own. An item that left its
// calendar (its DELETE is queued and goes first, see Push) holds no UID, so an item saved
// anew in its place (an edited copy written back) keeps the UID the others know.
HRESULT Pass::ItemUid(Key key, Key folder, std::string uid, std::string* out) {
    const bool there = !uid.empty();
    if (!there) {
        std::vector<Property> props;
        ULONG id = 0;
        if (SUCCEEDED(store_.IdFromName({PSETID_Meeting, MNID_ID, PidLidGlobalObjectId, {}}, false,
                                        &id)) &&
            SUCCEEDED(store_.MessageProperties(key, &props)))
            if (const Property* p = FindProperty(props, PROP_TAG(PT_BINARY, id))) {
                const Binary& goid = std::get<Binary>(p->value);
                uid = UidOfGlobalObjectId(goid);
            }
    }
    bool clash = false;
    HRESULT hr = store_.WithReplicaTables([&](db::Connection& db) {
        db::Statement select;
        const std::string query =
            std::string(
                "SELECT 1 FROM dav_items i WHERE i.uid = ?1 AND i.key != ?2 AND EXISTS("
                "SELECT 1 FROM messages m WHERE m.id = i.key AND m.folder = i.folder)") +
            (there ? " AND i.folder = ?3" : "");
        db.Prepare(query, &select);
        select.Bind(1, uid);
        select.Bind(2, static_cast<std::int64_t>(key));
        if (there) select.Bind(3, static_cast<std::int64_t>(folder));
        clash = select.Step() == SQLITE_ROW;
        return S_OK;
    });
    *out = uid.empty() || clash ? replica::NewUuid() : uid;
    return hr;
}

HRESULT Pass::PushItem(Key key, std::int64_t changes, bool* stop) {
    struct Item {
        bool known = false, stored = false, inCollection = false;
        Key itemFolder = 0, messageFolder = 0;
        std::string href, uid, etag, base, collection;
    } item;
    HRESULT hr = store_.WithReplicaTables([&](db::Connection& db) {
        db::Statement select;
        db.Prepare(
            "SELECT i.href, i.uid, i.etag, i.base_ics, i.folder, m.folder, c.href FROM "
            "(SELECT ?1 AS key) k LEFT JOIN dav_items i ON i.key = k.key LEFT JOIN messages m "
            "ON m.id = k.key LEFT JOIN dav_collections c ON c.folder = m.folder",
            &select);
        select.Bind(1, static_cast<std::int64_t>(key));
        if (select.Step() != SQLITE_ROW) return MAPI_E_CALL_FAILED;
        item.known = !select.IsNull(0);
        item.href = select.Text(0), item.uid = select.Text(1), item.etag = select.Text(2);
        item.base = select.Text(3);
        item.itemFolder = static_cast<Key>(select.Int(4));
        item.stored = !select.IsNull(5);
        item.messageFolder = static_cast<Key>(select.Int(5));
        item.inCollection = !select.IsNull(6);
        item.collection = select.Text(6);
        return S_OK;
    });
    if (FAILED(hr)) return hr;
    auto forget = [&](db::Connection& db) {
        db::Statement drop;
        db.Prepare("DELETE FROM dav_items WHERE key = ?", &drop);
        drop.Bind(1, static_cast<std::int64_t>(key));
        return storefile::FromSqlite(drop.Step());
    };
    bool leaves = item.known && (!item.inCollection || item.messageFolder != item.itemFolder);
    // Moved into a calendar the server does not have yet (its creation still queued, perhaps
    // refused): the item stays where it is there until the calendar is made, so that no
    // client loses it meanwhile.
    bool targetMade = true;
    if (leaves && item.inCollection) {
        hr = store_.WithReplicaTables([&](db::Connection& db) {
            db::Statement queued;
            db.Prepare("SELECT 1 FROM dav_outbox WHERE key = ?", &queued);
            queued.Bind(1, static_cast<std::int64_t>(item.messageFolder));
            targetMade = queued.Step() != SQLITE_ROW;
            return S_OK;
        });
        if (FAILED(hr)) return hr;
    }
    if (!targetMade) {
        result_->notSent.push_back(item.href + ": moved into a calendar not made on the server "
                                   "yet (" + item.collection + "); it waits for it");
        return S_OK;
    }
    if (leaves && !item.etag.empty()) {  // deleted, or moved out of its collection
        dav::Result deleted = client_.Delete(item.href, item.etag);
        // 404: gone already; 412: changed there meanwhile, and the next pull brings it back.
        if (!deleted.ok() && deleted.hr != dav::DAV_E_NOT_FOUND &&
            deleted.hr != dav::DAV_E_PRECONDITION_FAILED)
            return ItemFailed(deleted, stop);
        ++result_->deleted;
    }
    if (leaves || (!item.known && !item.inCollection)) {
        hr = store_.WithReplicaTables(forget);
        if (SUCCEEDED(hr) && item.known && item.inCollection)
            item.known = false;
        else if (SUCCEEDED(hr))
            return DropQueued(key, changes);
        if (FAILED(hr)) return hr;
    }
    if (!item.known) {  // moved into a collection: a new item there
        item.href = item.collection + replica::NewUuid() + ".ics";
        item.itemFolder = item.messageFolder;
        item.etag.clear(), item.base.clear(), item.uid.clear();
        hr = store_.WithReplicaTables([&](db::Connection& db) {
            return replica::ClaimItemKey(db, item.messageFolder, key, item.href);
        });
        if (FAILED(hr)) return hr;
    }
    constexpr int kAttempts = 3;
    dav::Result refused;  // the last 409 or 412
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        MessageContent content;
        std::string uid, ics, etag;
        hr = store_.MessageContentOf(key, &content);
        if (SUCCEEDED(hr)) hr = ItemUid(key, item.itemFolder, item.uid, &uid);
        if (SUCCEEDED(hr)) hr = AppointmentToIcal(content, &store_, uid, &ics);
        if (FAILED(hr)) return hr;
        if (!item.etag.empty() && ics == item.base) return DropQueued(key, changes);  // read state
        dav::Condition condition;
        condition.mustBeNew = item.etag.empty();
        condition.ifMatch = item.etag;
        dav::Result put = client_.Put(item.href, ics, condition, &etag);
        if (put.ok()) {
            ++result_->pushed;
            if (progress_) progress_({SyncProgress::Step::kSent, {}, 0, 0, item.href});
            // The new ETag and the outbox row in one transaction: one write to the disk per
            // item sent.
            return store_.WithReplicaTables([&](db::Connection& db) {
                db::Statement update;
                db.Prepare("UPDATE dav_items SET uid = ?, etag = ?, base_ics = ? WHERE key = ?",
                           &update);
                update.Bind(1, uid);
                update.Bind(2, etag);
                update.Bind(3, ics);
                update.Bind(4, static_cast<std::int64_t>(key));
                HRESULT updated = storefile::FromSqlite(update.Step());
                return SUCCEEDED(updated) ? DropQueuedIn(db, key, changes) : updated;
            });
        }
        refused = put;
        if (put.hr == dav::DAV_E_CONFLICT) {  // the UID is another item's there
            item.uid = replica::NewUuid();
            continue;
        }
        if (put.hr == dav::DAV_E_PRECONDITION_FAILED) {  // changed there, or there already
            hr = Merge(key, item.href, item.base, &item.etag, stop);
            if (FAILED(hr)) return hr;
            hr = store_.WithReplicaTables([&](db::Connection& db) {
                db::Statement select;
                db.Prepare("SELECT uid, base_ics FROM dav_items WHERE key = ?", &select);
                select.Bind(1, static_cast<std::int64_t>(key));
                if (select.Step() == SQLITE_ROW)
                    item.uid = select.Text(0), item.base = select.Text(1);
                return S_OK;
            });
            continue;
        }
        return ItemFailed(put, stop);
    }
    // The server changed the item again (or found its UID taken again) at every attempt: it
    // stays queued for the next pass, and is named.
    result_->notSent.push_back(Words(refused) + " (at each of " + std::to_string(kAttempts) +
                               " attempts)");
    return refused.hr;
}

// A calendar folder made, renamed or deleted here. Made: MKCALENDAR with its name (something
// there already is taken when it is a calendar, see MakeCalendar; PROPPATCH then sets the
// name). Renamed: PROPPATCH of the display name. Deleted: the calendar is deleted there
// unless the server holds what the replica never had: with a sync token, anything a
// sync-collection from it lists (changed since the last pull); without one (never pulled
// whole) or where the server does not answer from it, any item not in the replica with the
// same ETag. Then the server's calendar wins, and comes back here as a folder next pass. A
// refusal of one calendar is named as not sent and the pass goes on; only no server or a
// refused password ends it.
// A calendar made here keeps its parent folder here; on the server calendars sit side by side
// in the home, so a rebuilt replica finds them beside the Calendar.
HRESULT Pass::PushFolder(const QueuedFolder& folder, bool* stop) {
    auto failed = [&](const dav::Result& result) {
        *stop = EndsPass(result);
        if (*stop) return Fail(result);
        result_->notSent.push_back("calendar " + folder.name + ": " + Words(result, false));
        return kNamed;
    };
    auto keep = [&](const char* why) {
        result_->overwritten.push_back(client_.Url(folder.href) + ": " + why +
                                       "; not deleted there, it comes back as a folder");
        return ForgetCollection(folder);
    };
    if (folder.exists) {
        bool named = false;
        if (folder.token.empty()) {
            dav::Result made = MakeCalendar(folder, &named);
            if (!made.ok()) return failed(made);
        }
        if (named) return DropQueued(folder.key, folder.changes);
        dav::Result renamed =
            client_.SetProperties(folder.href, {{"DAV:", "displayname", folder.name}});
        return renamed.ok() ? DropQueued(folder.key, folder.changes) : failed(renamed);
    }
    // With a token the server can say what changed since the last pull; where it cannot (no
    // token yet, one it no longer knows, no sync-collection) every item there must be the
    // replica's.
    dav::Result checked;
    if (!folder.token.empty()) {
        dav::SyncChanges since;
        checked = client_.SyncCollection(folder.href, folder.token, &since);
        if (checked.hr == dav::DAV_E_NOT_FOUND) return ForgetCollection(folder);  // gone there
        if (checked.ok() && (!since.changed.empty() || !since.removed.empty()))
            return keep("changed on the server since the last pull");
        if (!checked.ok() && EndsPass(checked)) return failed(checked);
    }
    if (folder.token.empty() || !checked.ok()) {
        dav::Result listed;
        bool ours = false;
        HRESULT hr = AllOursThere(folder, &listed, &ours);
        if (FAILED(hr)) return hr;
        if (listed.hr == dav::DAV_E_NOT_FOUND) return ForgetCollection(folder);  // not there
        if (!listed.ok()) return failed(listed);
        if (!ours) return keep("holds items this replica never pulled");
    }
    dav::Result deleted = client_.Delete(folder.href, "");
    if (!deleted.ok() && deleted.hr != dav::DAV_E_NOT_FOUND) return failed(deleted);
    ++result_->deleted;
    return ForgetCollection(folder);
}

// MKCALENDAR of a calendar made here. An answer that says something is there already (a
// pass that ended before it recorded its send, or a server calendar renamed here before its
// first full pull) is looked at (PROPFIND Depth 0): a calendar there is the one meant, and
// the result is that PROPFIND's; anything else is the refusal. `*named` when MKCALENDAR
// made it, with its name.
dav::Result Pass::MakeCalendar(const QueuedFolder& folder, bool* named) {
    dav::Result made = client_.MakeCalendar(folder.href, folder.name);
    *named = made.ok();
    if (made.ok() || !TakenThere(made)) return made;
    dav::Collection there;
    dav::Result found = client_.CollectionInfo(folder.href, &there);
    if (found.ok() && there.calendar) return found;
    if (!found.ok() && EndsPass(found)) return found;
    if (found.ok()) made.reason += " (what is there is not a calendar)";
    return made;
}

// `*ours` when every item the server lists in a calendar never pulled whole (PROPFIND Depth
// 1, in `*listed`) is in the replica with the same ETag: deleting it there then loses
// nothing the replica does not have.
HRESULT Pass::AllOursThere(const QueuedFolder& folder, dav::Result* listed, bool* ours) {
    *ours = false;
    std::vector<dav::Resource> items;
    *listed = client_.ListItems(folder.href, &items);
    if (!listed->ok()) return S_OK;
    std::map<std::string, std::string> known;
    HRESULT hr = store_.WithReplicaTables([&](db::Connection& db) {
        db::Statement select;
        db.Prepare("SELECT href, etag FROM dav_items WHERE folder = ?", &select);
        select.Bind(1, static_cast<std::int64_t>(folder.key));
        while (select.Step() == SQLITE_ROW)
            known[select.Text(0)] = select.Text(1);
        return S_OK;
    });
    *ours = std::all_of(items.begin(), items.end(), [&](const dav::Resource& item) {
        auto found = known.find(item.href);
        return found != known.end() && !found->second.empty() && found->second == item.etag;
    });
    return hr;
}

// The replica's rows of a calendar deleted here, in one transaction with its outbox row.
HRESULT Pass::ForgetCollection(const QueuedFolder& folder) {
    return store_.WithReplicaTables([&](db::Connection& db) {
        for (const char* sql : {"DELETE FROM dav_items WHERE folder = ?",
                                "DELETE FROM dav_collections WHERE folder = ?"}) {
            db::Statement drop;
            db.Prepare(sql, &drop);
            drop.Bind(1, static_cast<std::int64_t>(folder.key));
            HRESULT hr = storefile::FromSqlite(drop.Step());
            if (FAILED(hr)) return hr;
        }
        return DropQueuedIn(db, folder.key, folder.changes);
    });
}

// After a 412: the server's version merged with the local one property by property against
// the version both started from; where both changed a property the server's value wins, and
// the local value it replaced is reported. The merge is applied with the server's ETag, so
// the next PUT sends the local changes the server lacks. A server version this store cannot
// read has nothing to merge: the local version replaces it, and the result says so.
HRESULT Pass::Merge(Key key, const std::string& href, const std::string& base, std::string* etag,
                    bool* stop) {
    std::string collection = href.substr(0, href.find_last_of('/') + 1);
    std::vector<dav::Resource> found;
    dav::Result got = client_.Multiget(collection, {href}, &found);
    if (!got.ok()) return ItemFailed(got, stop);
    if (found.empty()) {  // deleted there: the local version is created again
        etag->clear();
        return store_.WithReplicaTables([&](db::Connection& db) {
            db::Statement update;
            db.Prepare("UPDATE dav_items SET etag = '', base_ics = '' WHERE key = ?", &update);
            update.Bind(1, static_cast<std::int64_t>(key));
            return storefile::FromSqlite(update.Step());
        });
    }
    MessageContent local, server, start;
    std::string uid, ignored;
    HRESULT hr = store_.MessageContentOf(key, &local);
    if (FAILED(hr)) return hr;
    if (FAILED(IcalToAppointment(found[0].data, &store_, &local, &server, &uid))) {
        result_->overwritten.push_back(
            href +
            ": the server's version is not an event this store can read; the local "
            "version replaces it");
        *etag = found[0].etag;
        return store_.WithReplicaTables([&](db::Connection& db) {
            db::Statement update;
            db.Prepare("UPDATE dav_items SET etag = ? WHERE key = ?", &update);
            update.Bind(1, found[0].etag);
            update.Bind(2, static_cast<std::int64_t>(key));
            return storefile::FromSqlite(update.Step());
        });
    }
    // Without a synced version the server's copy is this replica's own earlier send (a pass
    // killed before it recorded the ETag): the local version goes as it is.
    if (base.empty() || FAILED(IcalToAppointment(base, &store_, &local, &start, &ignored)))
        start = server;
    MessageContent merged = local;
    std::set<ULONG> tags;
    for (const auto* list : {&server.props, &start.props})
        for (const Property& p : *list)
            tags.insert(p.tag);
    for (ULONG tag : tags) {
        if (IsMaintainedProperty(tag)) continue;
        const Property* there = FindProperty(server.props, tag);
        const Property* was = FindProperty(start.props, tag);
        if (SameValue(there, was)) continue;
        const Property* here = FindProperty(local.props, tag);
        if (!SameValue(here, was) && !SameValue(here, there) && !base.empty()) {
            char line[160];
            std::snprintf(line, sizeof line,
                          "%s: property 0x%08X changed on both sides; the server's value kept",
                          href.c_str(), tag);
            result_->overwritten.push_back(line);
        }
        merged.props.erase(std::remove_if(merged.props.begin(), merged.props.end(),
                                          [tag](const Property& p) { return p.tag == tag; }),
                           merged.props.end());
        if (there != nullptr) merged.props.push_back(*there);
    }
    if (server.recipients != start.recipients) merged.recipients = server.recipients;
    if (server.attachments != start.attachments) merged.attachments = server.attachments;
    Key folder = 0;
    hr = store_.MessageFolder(key, &folder);
    if (FAILED(hr)) return hr;
    *etag = found[0].etag;
    return store_.ApplyRemoteMessage(
        folder, key, merged, storefile::Now(), [&](db::Connection& db, Key) {
            db::Statement update;
            db.Prepare("UPDATE dav_items SET uid = ?, etag = ?, base_ics = ? WHERE key = ?",
                       &update);
            update.Bind(1, uid);
            update.Bind(2, found[0].etag);
            update.Bind(3, found[0].data);
            update.Bind(4, static_cast<std::int64_t>(key));
            return storefile::FromSqlite(update.Step());
        });
}

// flock on a file beside the replica, held while the object lives (or the process does).
// Without a stop flag it waits for its turn in flock; with one it tries every 50 ms, and
// gives up (stopped()) once the flag is set.
class SyncLock {
  public:
    SyncLock(const std::string& path, const std::atomic<bool>* stop)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ < 0) return;
        if (stop == nullptr) {
            ::flock(fd_, LOCK_EX);
            return;
        }
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0 && (errno == EWOULDBLOCK || errno == EINTR)) {
            if (stop->load()) {
                stopped_ = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~SyncLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    SyncLock(const SyncLock&) = delete;
    SyncLock& operator=(const SyncLock&) = delete;

    bool stopped() const { return stopped_; }

  private:
    int fd_;
    bool stopped_ = false;
};

// A pass the stop flag ended: reported as such, and the status of the last whole pass stays.
HRESULT ReportStopped(SyncResult* result) {
    result->hr = dav::DAV_E_CANCELLED;
    result->error = "the pass was stopped before its end";
    return result->hr;
}

HRESULT Settle(StoreFile& store, const SyncResult& result) {
    std::string unsettled;
    for (const std::string& line : result.notSent)
        unsettled += "not sent: " + line + "\n";
    for (const std::string& href : result.leftOut)
        unsettled += "left out: " + href + " (not an event this store can read)\n";
    for (const std::string& line : result.notPulled)
        unsettled += "not pulled: " + line + "\n";
    return store.MakeReplica(
        {{"last_error", result.error}, {"last_sync", NowText()}, {"last_unsettled", unsettled}});
}

}  // namespace

HRESULT CreateReplica(const std::string& path, const std::u16string& displayName, LONG kind,
                      const ReplicaAccount& account, std::string* reason,
                      std::shared_ptr<StoreFile>* store) {
    std::unique_ptr<dav::Client> client;
    dav::Result result = dav::Client::Open(DavAccount(account), &client);
    std::string principal, home;
    if (result.ok()) result = client->Discover(&principal, &home);
    std::vector<dav::Collection> collections;
    if (result.ok()) result = client->ListCollections(home, &collections, false);
    if (!result.ok()) {
        *reason = Words(result);
        return result.hr;
    }
    std::sort(collections.begin(), collections.end(),
              [](const auto& a, const auto& b) { return a.href < b.href; });
    collections.erase(std::remove_if(collections.begin(), collections.end(),
                                     [](const auto& c) { return !c.calendar; }),
                      collections.end());
    auto named = std::find_if(collections.begin(), collections.end(), [](const auto& c) {
        return SameNameNoCase(c.displayName, "Calendar");
    });
    std::string calendar = named != collections.end() ? named->href
                           : !collections.empty()     ? collections[0].href
                                                      : home + "calendar/";
    if (collections.empty()) {  // an account without calendars gets one
        result = client->MakeCalendar(calendar, "Calendar");
        if (!result.ok()) {
            *reason = Words(result);
            return result.hr;
        }
    }
    GUID provider = replica::StoreGuidFromPrincipal(client->Url(principal));
    std::shared_ptr<StoreFile> created;
    HRESULT hr = StoreFile::Create(path, displayName, kind, &created, &provider);
    if (SUCCEEDED(hr))
        hr = created->MakeReplica({{"principal", client->Url(principal)}, {"home", home}});
    Key key = replica::KeyFromPath(calendar);
    if (SUCCEEDED(hr))
        hr = created->RekeyEmptyFolder(created->DefaultFolderKey(DefaultFolder::kCalendar), key);
    if (SUCCEEDED(hr))
        hr = created->WithReplicaTables([&](db::Connection& db) {
            db::Statement insert;
            db.Prepare("INSERT INTO dav_collections(folder, href) VALUES(?, ?)", &insert);
            insert.Bind(1, static_cast<std::int64_t>(key));
            insert.Bind(2, calendar);
            return storefile::FromSqlite(insert.Step());
        });
    if (FAILED(hr)) {
        *reason = path + ": the replica could not be written";
        return hr;
    }
    *store = std::move(created);
    return S_OK;
}

HRESULT SyncReplica(StoreFile& store, const ReplicaAccount& account,
                    const std::function<void(const SyncProgress&)>& progress, SyncResult* result,
                    const std::atomic<bool>* stop) {
    *result = {};
    if (!store.IsReplica()) {
        result->hr = MAPI_E_INVALID_PARAMETER;
        result->error = store.path() + ": not the replica of a calendar-server account";
        return result->hr;
    }
    // One pass at a time per replica, across processes; the lock goes with the process.
    SyncLock lock(store.path() + ".sync", stop);
    if (lock.stopped()) return ReportStopped(result);
    std::unique_ptr<dav::Client> client;
    dav::Result opened = dav::Client::Open(DavAccount(account, stop), &client);
    if (!opened.ok()) {
        result->hr = opened.hr;
        result->error = Words(opened);
    } else {
        Pass pass(store, *client, progress, result, stop);
        HRESULT hr = pass.AttachCollections();
        if (SUCCEEDED(hr)) hr = pass.Push();
        if (SUCCEEDED(hr)) hr = pass.Pull();
        if (stop != nullptr && stop->load()) return ReportStopped(result);
        if (FAILED(hr) && SUCCEEDED(result->hr)) {
            result->hr = hr;
            result->error =
                store.path() + ": the replica could not be written (" + HexCode(hr) + ")";
        }
    }
    Settle(store, *result);
    return result->hr;
}

HRESULT SyncStatus(StoreFile& store, ReplicaStatus* status) {
    *status = {};
    status->lastError = store.ReplicaSetting("last_error");
    status->lastSync = store.ReplicaSetting("last_sync");
    std::string unsettled = store.ReplicaSetting("last_unsettled");
    for (size_t at = 0, end; (end = unsettled.find('\n', at)) != std::string::npos; at = end + 1)
        status->unsettled.push_back(unsettled.substr(at, end - at));
    return store.WithReplicaTables([&](db::Connection& db) {
        db::Statement select;
        db.Prepare(
            "SELECT o.key, i.href, i.etag, m.folder IS NOT NULL AND c.folder IS NOT NULL AND "
            "IFNULL(i.folder = m.folder, 1), own.href, own.sync_token, EXISTS(SELECT 1 FROM "
            "folders WHERE id = o.key) FROM dav_outbox o LEFT JOIN dav_items i ON i.key = o.key "
            "LEFT JOIN messages m ON m.id = o.key LEFT JOIN dav_collections c ON c.folder = "
            "m.folder LEFT JOIN dav_collections own ON own.folder = o.key AND m.id IS NULL AND "
            "i.key IS NULL ORDER BY o.queued, o.key",
            &select);
        while (select.Step() == SQLITE_ROW) {
            Key key = static_cast<Key>(select.Int(0));
            if (!select.IsNull(4)) {  // a calendar folder
                status->queued.push_back({key,
                                          select.Int(6) == 0       ? "delete calendar"
                                          : select.Text(5).empty() ? "make calendar"
                                                                   : "rename calendar",
                                          select.Text(4), true});
                continue;
            }
            bool there = !select.IsNull(2) && !select.Text(2).empty();
            bool stays = select.Int(3) != 0;
            status->queued.push_back({key,
                                      !stays  ? "delete"
                                      : there ? "modify"
                                              : "create",
                                      select.Text(1)});
        }
        db::Statement tokens;
        db.Prepare("SELECT 1 FROM dav_collections WHERE sync_token != ''", &tokens);
        status->synced = tokens.Step() == SQLITE_ROW;
        return S_OK;
    });
}

}  // namespace mapi
