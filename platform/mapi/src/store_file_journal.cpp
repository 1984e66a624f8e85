// The store's change journal: every change adds a line in the transaction that makes it,
// and its commit lets this process's watcher know.
#include <algorithm>
#include <cstdlib>

#include "change_watcher.h"
#include "mapi/store_file.h"
#include "replica_store.h"
#include "store_file_internal.h"

namespace mapi {

using namespace storefile;

HRESULT StoreFile::CommitChange(db::Transaction& tx) {
    HRESULT hr = FromSqlite(tx.Commit());
    if (SUCCEEDED(hr)) ChangeWatcher::Poke(path_);  // this process's watcher sees it at once
    return hr;
}

HRESULT StoreFile::Journal(int event, ObjectKind kind, Key object, Key parent, Key oldParent) {
    db::CachedStatement insert;
    HRESULT hr = FromSqlite(db_.PrepareCached(
        "INSERT INTO journal(event, kind, object, parent, old_parent) VALUES(?,?,?,?,?)", &insert));
    if (FAILED(hr)) return hr;
    insert->Bind(1, std::int64_t{event});
    insert->Bind(2, static_cast<std::int64_t>(kind));
    insert->Bind(3, static_cast<std::int64_t>(object));
    insert->Bind(4, static_cast<std::int64_t>(parent));
    insert->Bind(5, static_cast<std::int64_t>(oldParent));
    hr = FromSqlite(insert->Step());
    std::int64_t seq = db_.LastInsertRowId();
    // A replica queues a local change of a message, or of a calendar folder (made, renamed,
    // moved, deleted), for the server in the same transaction, so the outbox survives a crash
    // and every process sees it; what the replica applies from the server is not sent back.
    if (SUCCEEDED(hr) && replica_ && !replica::ApplyingRemote::Active(this)) {
        if (kind == ObjectKind::kMessage)
            hr = replica::QueueChange(db_, object, parent, oldParent);
        else if (kind == ObjectKind::kFolder && event == kObjectMoved)
            hr = ClaimRestoredCalendars(object, parent, oldParent);
        if (SUCCEEDED(hr) && kind == ObjectKind::kFolder)
            hr = replica::QueueFolderChange(db_, object);
    }
    std::int64_t every = std::clamp<std::int64_t>(journalKeep_, 1, 256);
    if (FAILED(hr) || seq <= journalKeep_ || seq % every != 0) return hr;
    db::Statement compact;
    hr = FromSqlite(db_.Prepare("DELETE FROM journal WHERE seq <= ?", &compact));
    if (FAILED(hr)) return hr;
    compact.Bind(1, seq - journalKeep_);
    return FromSqlite(compact.Step());
}

HRESULT StoreFile::JournalEnd(std::int64_t* seq) {
    std::lock_guard lock(mutex_);
    db::CachedStatement newest;
    HRESULT hr = FromSqlite(db_.PrepareCached("SELECT IFNULL(MAX(seq), 0) FROM journal", &newest));
    if (FAILED(hr)) return hr;
    if (newest->Step() != SQLITE_ROW) return MAPI_E_CALL_FAILED;
    *seq = newest->Int(0);
    return S_OK;
}

std::int64_t StoreFile::JournalKeep() {
    const char* text = std::getenv("STANDIN_JOURNAL_KEEP");
    long long keep = text != nullptr ? std::atoll(text) : 0;
    return keep > 0 ? keep : 10000;
}

}  // namespace mapi
