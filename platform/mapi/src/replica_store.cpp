// The replica's tables, the keys of server objects and the journal's outbox hook.
#include "replica_store.h"

#include <openssl/evp.h>

#include <cstring>

#include "mapi/store_file.h"
#include "store_file_internal.h"
#include "win/guid.h"

namespace mapi::replica {

using storefile::FromSqlite;

namespace {

// Run as one multi-statement script by CreateTables. IF NOT EXISTS lets MakeReplica run again on a
// replica that already has the tables, as Settle does after every pass. UNIQUE on href stops two
// rows sharing one server name. The dav_outbox key allows one row per object, whose changes column
// counts repeated changes.
constexpr const char* kTables = R"(
CREATE TABLE IF NOT EXISTS dav_collections(folder INTEGER PRIMARY KEY, href TEXT NOT NULL UNIQUE,
                                           sync_token TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS dav_items(key INTEGER PRIMARY KEY, folder INTEGER NOT NULL,
                                     href TEXT NOT NULL UNIQUE, uid TEXT NOT NULL DEFAULT '',
                                     etag TEXT NOT NULL DEFAULT '', base_ics TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS dav_outbox(key INTEGER PRIMARY KEY, changes INTEGER NOT NULL,
                                      queued INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS dav_moves(key INTEGER PRIMARY KEY, href TEXT NOT NULL UNIQUE,
                                     from_href TEXT NOT NULL, from_etag TEXT NOT NULL);
)";

// The store whose changes this thread is applying from the server, or null.
thread_local const StoreFile* tApplying = nullptr;

// Writes the 32-byte SHA-256 digest of `text` into `digest`. The length EVP_Digest reports goes
// into `size` and is not used, because the array's type already fixes it at 32.
void Sha256(const std::string& text, unsigned char (&digest)[32]) {
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
}

}  // namespace

// Depends only on the path's bytes, so every machine derives the same key for the same server
// name.
std::uint64_t KeyFromPath(const std::string& path) {
    unsigned char digest[32];
    Sha256(path, digest);
    std::uint64_t first = 0;
    // Reads the digest's first 8 bytes big-endian: the digest's byte 0 ends up in the top 8 bits
    // of `first`.
    for (int i = 0; i < 8; ++i)
        first = (first << 8) | digest[i];
    // Shifting right by 2 keeps the digest's first 62 bits and clears bits 63 and 62, and the OR
    // then sets bit 62. Every path key therefore lies in [2^62, 2^63) and stays positive when
    // bound as int64. Example: a digest starting with eight 0xFF bytes gives 2^62-1 after the
    // shift, and 2^63-1 after the OR.
    return kPathKeyBit | (first >> 2);
}

// The same principal URL always yields the same GUID.
GUID StoreGuidFromPrincipal(const std::string& principalUrl) {
    unsigned char digest[32];
    Sha256(principalUrl, digest);
    GUID guid;
    // Copies only the first sizeof(GUID) bytes of the digest; the rest are dropped.
    std::memcpy(&guid, digest, sizeof guid);
    return guid;
}

// Removes every brace from GuidToString's text and lower-cases the rest.
std::string NewUuid() {
    std::string text = win::GuidToString(win::NewGuid());
    std::string out;
    for (char c : text)
        if (c != '{' && c != '}')
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

HRESULT CreateTables(db::Connection& db) {
    return FromSqlite(db.Execute(kTables));
}

ApplyingRemote::ApplyingRemote(const StoreFile* store) : previous_(tApplying) {
    tApplying = store;
}
ApplyingRemote::~ApplyingRemote() {
    tApplying = previous_;
}
// True only on the thread that holds a live scope for exactly this store pointer, so local changes
// made to other stores, or on other threads, still queue.
bool ApplyingRemote::Active(const StoreFile* store) {
    return tApplying == store;
}

// The row is inserted only when the message's new or old folder is a collection, or dav_items
// already knows the key; otherwise the statement changes nothing and still succeeds. On conflict
// only `changes` grows, so `queued` keeps the time of the first change. SyncStatus orders the
// outbox by that time.
HRESULT QueueChange(db::Connection& db, std::uint64_t key, std::uint64_t folder,
                    std::uint64_t oldFolder) {
    db::CachedStatement queue;
    HRESULT hr = FromSqlite(db.PrepareCached(
        "INSERT INTO dav_outbox(key, changes, queued) SELECT ?1, 1, ?4 WHERE EXISTS(SELECT 1 "
        "FROM dav_collections WHERE folder IN (?2, ?3)) OR EXISTS(SELECT 1 FROM dav_items "
        "WHERE key = ?1) ON CONFLICT(key) DO UPDATE SET changes = changes + 1",
        &queue));
    if (FAILED(hr)) return hr;
    queue->Bind(1, static_cast<std::int64_t>(key));
    queue->Bind(2, static_cast<std::int64_t>(folder));
    queue->Bind(3, static_cast<std::int64_t>(oldFolder));
    queue->Bind(4, storefile::Now());
    return FromSqlite(queue->Step());
}

// The key `href` gives (KeyFromPath) into *key when `takenQuery` (which asks whether ?1 is
// used) finds it free; *key stays 0 otherwise, and the caller falls back to a sequential key.
static HRESULT KeyOfPathIfFree(db::Connection& db, const std::string& href, const char* takenQuery,
                               std::uint64_t* key) {
    // The taken query is built on EXISTS and so always yields one row; getting no row therefore
    // counts as a failure.
    const std::uint64_t candidate = KeyFromPath(href);
    db::CachedStatement taken;
    HRESULT hr = FromSqlite(db.PrepareCached(takenQuery, &taken));
    if (FAILED(hr)) return hr;
    taken->Bind(1, static_cast<std::int64_t>(candidate));
    if (taken->Step() != SQLITE_ROW) return MAPI_E_CALL_FAILED;
    // A taken candidate leaves *key unchanged. Both callers clear it to 0 beforehand, which tells
    // them to fall back to a sequential key.
    if (taken->Int(0) == 0) *key = candidate;
    return S_OK;
}

// A folder with no dav_collections row is not an error: the function returns S_OK with *key 0 and
// an empty *href. The candidate is checked against both stored messages and dav_items, since an
// item row may exist for a key with no message.
HRESULT NewItemKey(db::Connection& db, std::uint64_t folder, std::uint64_t* key,
                   std::string* href) {
    *key = 0;
    href->clear();
    db::CachedStatement collection;
    HRESULT hr = FromSqlite(
        db.PrepareCached("SELECT href FROM dav_collections WHERE folder = ?", &collection));
    if (FAILED(hr)) return hr;
    collection->Bind(1, static_cast<std::int64_t>(folder));
    if (collection->Step() != SQLITE_ROW) return S_OK;
    *href = collection->Text(0) + NewUuid() + ".ics";
    return KeyOfPathIfFree(db, *href,
                           "SELECT EXISTS(SELECT 1 FROM messages WHERE id = ?1) OR EXISTS(SELECT "
                           "1 FROM dav_items WHERE key = ?1)",
                           key);
}

// uid, etag and base_ics take their empty defaults. An empty etag is how SyncStatus reports the
// item as "create" rather than "modify", and why a full listing in the pull does not treat it as
// removed on the server. A second row with the same href fails on the UNIQUE constraint.
HRESULT ClaimItemKey(db::Connection& db, std::uint64_t folder, std::uint64_t key,
                     const std::string& href) {
    db::CachedStatement insert;
    HRESULT hr = FromSqlite(
        db.PrepareCached("INSERT INTO dav_items(key, folder, href) VALUES(?, ?, ?)", &insert));
    if (FAILED(hr)) return hr;
    insert->Bind(1, static_cast<std::int64_t>(key));
    insert->Bind(2, static_cast<std::int64_t>(folder));
    insert->Bind(3, href);
    return FromSqlite(insert->Step());
}

// Here ?1 is both the outbox key and the collection's folder, because a collection's folder id is
// its key. Folders that are not collections queue nothing.
HRESULT QueueFolderChange(db::Connection& db, std::uint64_t key) {
    db::CachedStatement queue;
    HRESULT hr = FromSqlite(db.PrepareCached(
        "INSERT INTO dav_outbox(key, changes, queued) SELECT ?1, 1, ?2 WHERE EXISTS(SELECT 1 "
        "FROM dav_collections WHERE folder = ?1) ON CONFLICT(key) DO UPDATE SET changes = "
        "changes + 1",
        &queue));
    if (FAILED(hr)) return hr;
    queue->Bind(1, static_cast<std::int64_t>(key));
    queue->Bind(2, storefile::Now());
    return FromSqlite(queue->Step());
}

// Unlike NewItemKey, a missing dav.home setting is a failure. The setting is stored as a blob and
// is turned back into text byte for byte. The candidate is checked against both folders and
// messages, since both live in the same key space.
HRESULT NewCollectionKey(db::Connection& db, std::uint64_t* key, std::string* href) {
    *key = 0;
    href->clear();
    db::CachedStatement home;
    HRESULT hr =
        FromSqlite(db.PrepareCached("SELECT value FROM store WHERE key = 'dav.home'", &home));
    if (FAILED(hr)) return hr;
    if (home->Step() != SQLITE_ROW) return MAPI_E_CALL_FAILED;
    Binary value = home->Blob(0);
    *href = std::string(value.begin(), value.end()) + NewUuid() + "/";
    return KeyOfPathIfFree(db, *href,
                           "SELECT EXISTS(SELECT 1 FROM folders WHERE id = ?1) OR EXISTS(SELECT 1 "
                           "FROM messages WHERE id = ?1)",
                           key);
}

// sync_token starts empty. An empty token together with an outbox row for the folder is how Pull
// skips, and SyncStatus reports as "make calendar", a calendar made here that the server does not
// have yet.
HRESULT ClaimCollection(db::Connection& db, std::uint64_t folder, const std::string& href) {
    db::CachedStatement insert;
    HRESULT hr = FromSqlite(
        db.PrepareCached("INSERT INTO dav_collections(folder, href) VALUES(?, ?)", &insert));
    if (FAILED(hr)) return hr;
    insert->Bind(1, static_cast<std::int64_t>(folder));
    insert->Bind(2, href);
    return FromSqlite(insert->Step());
}

}  // namespace mapi::replica

namespace mapi {

using namespace storefile;

bool StoreFile::IsReplica() {
    std::lock_guard lock(mutex_);
    return replica_;
}

// Tables and settings are written in one transaction. replica_ is set only after the commit
// succeeds, so a failed call leaves the flag as it was.
HRESULT StoreFile::MakeReplica(const std::vector<std::pair<std::string, std::string>>& settings) {
    std::lock_guard lock(mutex_);
    db::Transaction tx(db_);
    HRESULT hr = FromSqlite(tx.status());
    if (SUCCEEDED(hr)) hr = replica::CreateTables(db_);
    for (const auto& [name, value] : settings) {
        // Each name gets the "dav." prefix, and its value is stored as raw bytes that
        // ReplicaSetting reads back as a blob.
        if (SUCCEEDED(hr)) hr = PutStoreValue("dav." + name, value.data(), value.size());
    }
    if (SUCCEEDED(hr)) hr = FromSqlite(tx.Commit());
    if (SUCCEEDED(hr)) replica_ = true;
    return hr;
}

// Returns an empty string both when the setting is absent and when the statement cannot be
// prepared, so callers cannot tell those apart from a stored empty value.
std::string StoreFile::ReplicaSetting(const std::string& name) {
    std::lock_guard lock(mutex_);
    db::Statement select;
    if (db_.Prepare("SELECT value FROM store WHERE key = ?", &select) != SQLITE_OK) return {};
    select.Bind(1, "dav." + name);
    if (select.Step() != SQLITE_ROW) return {};
    Binary value = select.Blob(0);
    return std::string(value.begin(), value.end());
}

HRESULT StoreFile::WithReplicaTables(const std::function<HRESULT(db::Connection&)>& work) {
    std::lock_guard lock(mutex_);
    db::Transaction tx(db_);
    HRESULT hr = FromSqlite(tx.status());
    if (SUCCEEDED(hr)) hr = work(db_);
    // The transaction is committed only when `work` succeeds; otherwise it is left uncommitted and
    // work's error is returned.
    return SUCCEEDED(hr) ? FromSqlite(tx.Commit()) : hr;
}

HRESULT StoreFile::ApplyRemoteMessage(Key folder, Key key, const MessageContent& content,
                                      std::int64_t modified, const Alongside& alongside) {
    replica::ApplyingRemote scope(this);
    RemoteWrite remote{modified, &alongside};
    // `key` is passed by address, so the write may settle on a different key; the RemoteWrite
    // carries the server's modification time and the callback run with the write.
    return WriteMessage(folder, content.props, &content, &key, &remote);
}

HRESULT StoreFile::ApplyRemoteMessages(Key folder, const std::vector<RemoteMessage>& messages,
                                       const RemoteStep& admit, const RemoteStep& alongside) {
    replica::ApplyingRemote scope(this);
    std::lock_guard lock(mutex_);
    // A batch of the pull is not synced on its own: the commit of its collection's sync token
    // (or the pass's status at its end) syncs it, and a batch a power loss takes is fetched
    // again, as the token stays before it.
    UnsyncedCommits unsynced(db_);
    // The whole batch goes into one transaction: the loop stops at the first failure, and nothing
    // from the batch is committed then.
    db::Transaction tx(db_);
    HRESULT hr = FromSqlite(tx.status());
    for (size_t i = 0; SUCCEEDED(hr) && i < messages.size(); ++i) {
        const RemoteMessage& message = messages[i];
        hr = admit(db_, i, message.key);
        // S_FALSE from admit skips only this message; Apply's admit returns it for a key queued
        // locally since the outbox was read.
        if (hr == S_FALSE) {
            hr = S_OK;
            continue;
        }
        // A copy, because WriteMessageIn may assign another key, for example when Prepare passed 0
        // for a taken path key. `alongside` receives the final key, which is what ends up in
        // dav_items.
        Key key = message.key;
        RemoteWrite remote{message.modified, nullptr};
        if (SUCCEEDED(hr))
            hr = WriteMessageIn(folder, message.content.props, &message.content, &key, &remote);
        if (SUCCEEDED(hr)) hr = alongside(db_, i, key);
    }
    return SUCCEEDED(hr) ? CommitChange(tx) : hr;
}

HRESULT StoreFile::ApplyRemoteDelete(Key message, const Alongside& alongside) {
    replica::ApplyingRemote scope(this);
    return DeleteMessageAs(message, &alongside);
}

// Runs under ApplyingRemote, so NewFolderKey does not give a pulled calendar a second, locally
// made collection.
HRESULT StoreFile::ApplyRemoteFolder(Key parent, const std::u16string& name,
                                     const std::u16string& containerClass, Key key,
                                     const Alongside& alongside) {
    replica::ApplyingRemote scope(this);
    Key created = 0;
    return CreateFolderAs(parent, name, containerClass, key, &alongside, &created);
}

HRESULT StoreFile::RekeyEmptyFolder(Key folder, Key key) {
    {
        std::lock_guard lock(mutex_);
        db::Transaction tx(db_);
        HRESULT hr = FromSqlite(tx.status());
        if (FAILED(hr)) return hr;
        db::Statement update;
        // Renames the id only when the folder has no messages and no child folders. When the
        // folder is missing or not empty, no row changes, which the next check turns into
        // MAPI_E_NOT_FOUND.
        hr = FromSqlite(db_.Prepare(
            "UPDATE folders SET id = ?2 WHERE id = ?1 AND NOT EXISTS(SELECT 1 FROM messages "
            "WHERE folder = ?1) AND NOT EXISTS(SELECT 1 FROM folders WHERE parent = ?1)",
            &update));
        if (FAILED(hr)) return hr;
        update.Bind(1, static_cast<std::int64_t>(folder));
        update.Bind(2, static_cast<std::int64_t>(key));
        hr = FromSqlite(update.Step());
        if (SUCCEEDED(hr) && db_.Changes() == 0) hr = MAPI_E_NOT_FOUND;
        db::Statement defaults;
        if (SUCCEEDED(hr))
            hr = FromSqlite(
                db_.Prepare("UPDATE store SET value = ?2 WHERE key LIKE 'default.%' AND value = ?1",
                            &defaults));
        if (FAILED(hr)) return hr;
        // Both values are bound as the raw in-memory bytes of a Key, so they match only settings
        // stored in that same form.
        defaults.BindBlob(1, &folder, sizeof folder);
        defaults.BindBlob(2, &key, sizeof key);
        hr = FromSqlite(defaults.Step());
        // The old id is recorded as deleted once the folder's row has moved.
        if (SUCCEEDED(hr)) hr = RememberDeleted(KeyTable::kFolders, folder);
        if (SUCCEEDED(hr)) hr = FromSqlite(tx.Commit());
        if (FAILED(hr)) return hr;
    }
    // Store info is reloaded only after the block has committed the transaction and released the
    // lock, taking the lock again so the reload sees the new ids.
    std::lock_guard lock(mutex_);
    return LoadStoreInfo();
}

HRESULT StoreFile::MessageModified(Key message, std::int64_t* modified) {
    std::lock_guard lock(mutex_);
    db::CachedStatement select;
    HRESULT hr =
        FromSqlite(db_.PrepareCached("SELECT modified FROM messages WHERE id = ?", &select));
    if (FAILED(hr)) return hr;
    select->Bind(1, static_cast<std::int64_t>(message));
    // A missing message gives MAPI_E_NOT_FOUND and leaves *modified untouched.
    if (select->Step() != SQLITE_ROW) return MAPI_E_NOT_FOUND;
    *modified = select->Int(0);
    return S_OK;
}

// In a replica's server collection a new item gets its name on the server now, and its key
// from that path, so that a rebuilt replica finds it under the same entry identifier.
HRESULT StoreFile::NewMessageKey(Key folder, Key* key) {
    std::string href;
    *key = 0;
    if (replica_) {
        HRESULT hr = replica::NewItemKey(db_, folder, key, &href);
        if (FAILED(hr)) return hr;
    }
    if (*key == 0) {
        HRESULT hr = NewKey(KeyTable::kMessages, key);
        if (FAILED(hr)) return hr;
    }
    // The item row is claimed under whatever key was finally given, even a sequential one. A path
    // key taken by another object still leaves the new item with its server name.
    return href.empty() ? S_OK : replica::ClaimItemKey(db_, folder, *key, href);
}

// In a replica, a calendar folder made here is a new server calendar from now on (made there
// by the next pass), so the items made in it meanwhile get their server names too; its key
// comes from the calendar's path, as a pulled calendar's does.
HRESULT StoreFile::NewFolderKey(const std::u16string& folderClass, Key* key,
                                std::string* collection) {
    *key = 0;
    collection->clear();
    // The rfind at position 0 is a prefix test, so any class starting with "IPF.Appointment"
    // qualifies. No collection is made while applying the server's changes, because a pulled
    // calendar gets its collection row through AttachCollections' callback.
    if (replica_ && !replica::ApplyingRemote::Active(this) &&
        folderClass.rfind(u"IPF.Appointment", 0) == 0) {
        HRESULT hr = replica::NewCollectionKey(db_, key, collection);
        if (FAILED(hr)) return hr;
    }
    return *key != 0 ? S_OK : NewKey(KeyTable::kFolders, key);
}

// A calendar the pass deleted on the server because its folder was in Deleted Items has no
// collection any more; brought back out, it is a calendar made here again (a new collection,
// made by the next pass) and its items new items there, rather than a folder only this
// machine sees.
HRESULT StoreFile::ClaimRestoredCalendars(Key folder, Key parent, Key oldParent) {
    // Without a Deleted Items folder nothing can have been restored from it.
    const Key bin = DefaultFolderKey(DefaultFolder::kDeletedItems);
    if (bin == 0) return S_OK;
    // Walks up from `at` through its parents. The result is true when the bin is `at` itself or
    // any of its ancestors; UNION drops repeated ids, so the walk ends.
    auto binned = [&](Key at, bool* in) {
        db::CachedStatement up;
        HRESULT hr = FromSqlite(db_.PrepareCached(
            "WITH RECURSIVE up(id) AS (SELECT ?1 UNION SELECT f.parent FROM folders f JOIN up "
            "ON f.id = up.id WHERE f.parent IS NOT NULL) SELECT EXISTS(SELECT 1 FROM up WHERE "
            "id = ?2)",
            &up));
        if (FAILED(hr)) return hr;
        up->Bind(1, static_cast<std::int64_t>(at));
        up->Bind(2, static_cast<std::int64_t>(bin));
        if (up->Step() != SQLITE_ROW) return MAPI_E_CALL_FAILED;
        *in = up->Int(0) != 0;
        return S_OK;
    };
    bool wasBinned = false, isBinned = false;
    HRESULT hr = binned(oldParent, &wasBinned);
    // The new parent is checked only for a folder that was in the bin. Work goes on only for a
    // move from inside the bin to outside it.
    if (SUCCEEDED(hr) && wasBinned) hr = binned(parent, &isBinned);
    if (FAILED(hr) || !wasBinned || isBinned) return hr;
    std::vector<Key> lost;
    {
        db::CachedStatement select;
        // Collects the moved folder and all of its descendants that have no dav_collections row,
        // meaning calendars whose collection was deleted on the server.
        hr = FromSqlite(db_.PrepareCached(
            "WITH RECURSIVE down(id) AS (SELECT ?1 UNION SELECT f.id FROM folders f JOIN down "
            "d ON f.parent = d.id) SELECT id FROM down WHERE NOT EXISTS(SELECT 1 FROM "
            "dav_collections WHERE folder = down.id)",
            &select));
        if (FAILED(hr)) return hr;
        select->Bind(1, static_cast<std::int64_t>(folder));
        while (select->Step() == SQLITE_ROW)
            lost.push_back(static_cast<Key>(select->Int(0)));
    }
    for (Key calendar : lost) {
        std::vector<Property> props;
        hr = ReadProperties("SELECT props FROM folders WHERE id = ?", calendar, &props);
        if (FAILED(hr)) return hr;
        const Property* folderClass = FindProperty(props, PR_CONTAINER_CLASS_W);
        if (folderClass == nullptr ||
            std::get<std::u16string>(folderClass->value).rfind(u"IPF.Appointment", 0) != 0)
            continue;
        // Only the new href is used: the folder keeps its current key, whatever key the new path
        // would hash to.
        Key unused = 0;
        std::string href;
        hr = replica::NewCollectionKey(db_, &unused, &href);
        if (SUCCEEDED(hr)) hr = replica::ClaimCollection(db_, calendar, href);
        // Descendants are queued here; the moved folder itself is not queued by this function.
        if (SUCCEEDED(hr) && calendar != folder) hr = replica::QueueFolderChange(db_, calendar);
        if (FAILED(hr)) return hr;
        db::CachedStatement items;
        // Queues every message in this calendar (one row each, or a higher count for rows already
        // queued), so the next push sends them to the new collection.
        hr = FromSqlite(db_.PrepareCached(
            "INSERT INTO dav_outbox(key, changes, queued) SELECT id, 1, ?2 FROM messages WHERE "
            "folder = ?1 ON CONFLICT(key) DO UPDATE SET changes = changes + 1",
            &items));
        if (FAILED(hr)) return hr;
        items->Bind(1, static_cast<std::int64_t>(calendar));
        items->Bind(2, storefile::Now());
        hr = FromSqlite(items->Step());
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

}  // namespace mapi
