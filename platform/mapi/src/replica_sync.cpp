// The sync pass of a calendar-server store: the server's calendars as folders, the pull
// (sync-collection, multiget in batches, applied through the journal without queueing), and
// the entry points that run a pass (the push of the outbox is in replica_push.cpp). Only no
// server, a refused password or an unusable secret ends a pass once the account's calendars
// are listed; a refusal of one item or calendar is named and the pass goes on.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "replica_pass.h"

namespace mapi::replica_pass {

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
    // Old copies of items moved into another calendar, still to be deleted there (their
    // DELETE failed): the item is known by its new name, and its old copy is no new item.
    std::set<std::string> leaving;
    HRESULT hr = store_.WithReplicaTables([&](db::Connection& db) {
        db::Statement items, outbox, moves;
        db.Prepare("SELECT href, key, etag FROM dav_items WHERE folder = ?", &items);
        items.Bind(1, static_cast<std::int64_t>(folder));
        while (items.Step() == SQLITE_ROW)
            known[items.Text(0)] = {static_cast<Key>(items.Int(1)), items.Text(2)};
        db.Prepare("SELECT key FROM dav_outbox", &outbox);
        while (outbox.Step() == SQLITE_ROW)
            queued.insert(static_cast<Key>(outbox.Int(0)));
        db.Prepare("SELECT from_href FROM dav_moves", &moves);
        while (moves.Step() == SQLITE_ROW)
            leaving.insert(moves.Text(0));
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
        if (found == known.end() && leaving.count(item.href)) continue;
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
    // The next batch is fetched on a thread of its own while this one converts the last to
    // message content and writes it, so the server works while the replica does (the fetch
    // is the shorter step: a thread that also converted would keep this one waiting). That
    // thread alone uses client_ until its future is taken (a dav::Client belongs to one
    // thread at a time) and touches nothing else. A future left behind by a return waits for
    // its thread.
    auto fetchFrom = [&](size_t at) {
        std::vector<std::string> batch(fetch.begin() + static_cast<std::ptrdiff_t>(at),
                                       fetch.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                           fetch.size(), at + kMultigetBatch)));
        return std::async(std::launch::async, [this, &href, batch = std::move(batch)] {
            Fetched fetched;
            fetched.got = client_.Multiget(href, batch, &fetched.items);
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
        Convert(known, &fetched);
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
    if (FAILED(IcalToAppointment(item.data, &names_, stored ? &cached : nullptr, &message->content,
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

// The fetched items as the messages the replica writes.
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

}  // namespace mapi::replica_pass

namespace mapi {

using namespace replica_pass;

namespace {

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
                    const std::atomic<bool>* stop, std::chrono::milliseconds handOver) {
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
        Pass pass(store, *client, progress, result, stop, handOver);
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