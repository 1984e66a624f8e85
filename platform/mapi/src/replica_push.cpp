// The push half of a calendar-server store's sync pass: calendar folders made, renamed or
// deleted here go out as MKCALENDAR, PROPPATCH and DELETE, then items as conditional PUT and
// DELETE; a 412 merges with the server's version, a 409 mints a new UID.

#include "replica_pass.h"

namespace mapi::replica_pass {

// ---- push ------------------------------------------------------------------------------------

HRESULT Pass::Push() {
    std::vector<std::pair<Key, std::int64_t>> queued;
    std::vector<QueuedFolder> folders;
    HRESULT hr = store_.WithReplicaTables([&](db::Connection& db) {
        HRESULT made = replica::CreateTables(db);  // dav_moves, in a replica made before it
        if (FAILED(made)) return made;
        // A calendar folder in Deleted Items (moved there, or below one moved there) is
        // deleted there as one deleted outright. `binned` is Deleted Items and every folder
        // below it.
        const std::int64_t bin =
            static_cast<std::int64_t>(store_.DefaultFolderKey(DefaultFolder::kDeletedItems));
        const std::string binned =
            "WITH RECURSIVE binned(id) AS (SELECT id FROM folders WHERE id = ?1 UNION SELECT "
            "f.id FROM folders f JOIN binned b ON f.parent = b.id) ";
        // A folder deleted or binned with the one above it has no journal line of its own: a
        // calendar whose folder is gone or binned is queued for deletion here.
        db::Statement orphans;
        db.Prepare(
            binned +
                "INSERT INTO dav_outbox(key, changes, queued) SELECT c.folder, 1, ?2 FROM "
                "dav_collections c WHERE (NOT EXISTS(SELECT 1 FROM folders WHERE id = c.folder) "
                "OR c.folder IN binned) ON CONFLICT(key) DO NOTHING",
            &orphans);
        orphans.Bind(1, bin);
        orphans.Bind(2, storefile::Now());
        HRESULT orphaned = storefile::FromSqlite(orphans.Step());
        if (FAILED(orphaned)) return orphaned;
        // Calendars first, so that one made here exists before the items made in it are sent;
        // then the items that left their calendar, so that a UID they free is free on the
        // server when an item saved in their place goes (one moved into another calendar is
        // put there before its old copy goes, see PushItem).
        // The UIDs the server spells otherwise than the global object ids they stand for
        // write them (hex in lower case), read before any item leaves: an item saved in place
        // of one (a copy written back) goes with the UID as the others know it.
        db::Statement spelled;
        db.Prepare("SELECT DISTINCT uid FROM dav_items WHERE uid != upper(uid)", &spelled);
        while (spelled.Step() == SQLITE_ROW) {
            std::string uid = spelled.Text(0);
            spellings_[Upper(uid)] = uid;
        }
        db::Statement select;
        db.Prepare(
            binned +
                "SELECT o.key, o.changes, c.href, c.sync_token, f.id IS NOT NULL AND f.id NOT "
                "IN binned, f.name FROM dav_outbox o LEFT JOIN dav_collections c ON c.folder = "
                "o.key AND NOT EXISTS(SELECT 1 FROM messages WHERE id = o.key) AND NOT "
                "EXISTS(SELECT 1 FROM dav_items WHERE key = o.key) LEFT JOIN folders f ON f.id "
                "= c.folder ORDER BY NOT EXISTS(SELECT 1 FROM dav_items i WHERE i.key = o.key "
                "AND NOT EXISTS(SELECT 1 FROM messages m WHERE m.id = i.key AND m.folder = "
                "i.folder)), o.queued, o.key",
            &select);
        select.Bind(1, bin);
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
// anew in its place (an edited copy written back) keeps the UID the others know, spelled as
// the server had it (an Outlook id in lower-case hex stays so).
HRESULT Pass::ItemUid(Key key, Key folder, std::string uid, std::string* out, bool* taken) {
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
                if (auto spelled = spellings_.find(uid); spelled != spellings_.end())
                    uid = spelled->second;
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
    if (taken != nullptr) *taken = !uid.empty() && clash;
    return hr;
}

// An item saved in place of another (an edited copy written back: the new item first, then
// the old one deleted) is new here while the old one still holds its UID; a pass run between
// the two would give it a UID of its own, and clients would see the event replaced. So a new
// item whose UID another item holds waits handOver_ from when it was queued (`*wait` above
// zero: it is not sent this pass); the old item's delete queues a pass that sends it under
// that UID. An item deleted or moved here whose copy is still on the server (its DELETE not
// sent yet, as when it went after this pass read the outbox) holds the UID there, so it holds
// the new item back too. A holder still there after that time is a real duplicate (a copy),
// and the item gets a UID of its own.
HRESULT Pass::HandOverWait(Key key, std::chrono::milliseconds* wait) {
    *wait = std::chrono::milliseconds(0);
    std::string uid;
    bool taken = false;
    HRESULT hr = ItemUid(key, 0, {}, &uid, &taken);  // taken: `uid` is a new one
    if (FAILED(hr)) return hr;
    std::int64_t queued = 0;
    hr = store_.WithReplicaTables([&](db::Connection& db) {
        db::Statement select;
        db.Prepare(
            "SELECT queued FROM dav_outbox WHERE key = ?1 AND (?3 OR EXISTS(SELECT 1 FROM "
            "dav_items i WHERE i.uid = ?2 AND i.key != ?1 AND i.etag != '' AND NOT EXISTS("
            "SELECT 1 FROM messages m WHERE m.id = i.key AND m.folder = i.folder)))",
            &select);
        select.Bind(1, static_cast<std::int64_t>(key));
        select.Bind(2, uid);
        select.Bind(3, std::int64_t{taken});
        if (select.Step() == SQLITE_ROW) queued = select.Int(0);
        return S_OK;
    });
    if (FAILED(hr) || queued == 0) return hr;
    constexpr std::int64_t kTicksPerMs = 10'000;  // store times count 100 ns
    const std::int64_t hold = handOver_.count() * kTicksPerMs;
    const std::int64_t left = queued + hold - storefile::Now();
    // A time ahead of the clock (the clock set back since) holds nothing back. Whole
    // milliseconds up: a pass `*wait` later finds the time passed.
    if (left > 0 && left <= hold)
        *wait = std::chrono::milliseconds((left + kTicksPerMs - 1) / kTicksPerMs);
    return S_OK;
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
        result_->notSent.push_back(item.href +
                                   ": moved into a calendar not made on the server "
                                   "yet (" +
                                   item.collection + "); it waits for it");
        return S_OK;
    }
    // A move an earlier pass began: its old copy goes once the new one was taken (also when
    // the new calendar went since, see ForgetCollection); one whose item went on elsewhere
    // (or back) before that is given up.
    Move move;
    hr = PendingMove(key, &move);
    if (FAILED(hr)) return hr;
    if (move.pending && (move.href == item.href || move.href == move.from)) {
        hr = LeaveOldCopy(key, move, stop);
        if (FAILED(hr)) return hr;
        move = {};
    } else if (move.pending &&
               (!leaves || !item.inCollection || move.href.rfind(item.collection, 0) != 0 ||
                move.href.find('/', item.collection.size()) != std::string::npos)) {
        hr = DropMove(key, move, stop);
        if (FAILED(hr)) return hr;
        move = {};
    }
    // Moved into another calendar of the server: the new copy goes first, and the old one is
    // deleted only once the server took it (the item keeps its UID; a calendar holds a UID
    // once, but two calendars may hold it each). A refusal leaves the old copy where it is.
    const bool moving = leaves && item.inCollection && !item.etag.empty();
    if (moving) {
        if (!move.pending) {
            move = {true, {}, item.href, item.etag};
            hr = BeginMove(key, &move);
            if (FAILED(hr)) return hr;
        }
        item.href = move.href;
        item.itemFolder = item.messageFolder;
        item.etag.clear(), item.base.clear();  // the UID goes along as the server spells it
    }
    if (leaves && !moving && !item.etag.empty()) {  // deleted, or moved out of the calendars
        dav::Result deleted = client_.Delete(item.href, item.etag);
        // 404: gone already; 412: changed there meanwhile, and the next pull brings it back.
        if (!deleted.ok() && deleted.hr != dav::DAV_E_NOT_FOUND &&
            deleted.hr != dav::DAV_E_PRECONDITION_FAILED)
            return ItemFailed(deleted, stop);
        ++result_->deleted;
    }
    if ((leaves && !moving) || (!item.known && !item.inCollection)) {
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
    if (item.etag.empty() && item.uid.empty() && !moving) {  // never sent
        std::chrono::milliseconds wait{0};
        hr = HandOverWait(key, &wait);
        if (FAILED(hr)) return hr;
        if (wait.count() > 0) {  // stays queued
            ++result_->heldBack;
            if (result_->again.count() == 0 || wait < result_->again) result_->again = wait;
            return S_OK;
        }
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
        // A moving item's new name is its own (a new UUID), so its PUT needs no condition:
        // one that a pass killed before it recorded the answer sent is there already.
        dav::Condition condition;
        condition.mustBeNew = item.etag.empty() && !moving;
        condition.ifMatch = item.etag;
        dav::Result put = client_.Put(item.href, ics, condition, &etag);
        if (put.ok()) {
            ++result_->pushed;
            if (progress_) progress_({SyncProgress::Step::kSent, {}, 0, 0, item.href});
            // The new ETag and the outbox row in one transaction: one write to the disk per
            // item sent. A moving item is recorded in its new calendar, and its outbox row
            // stays until the old copy is gone.
            hr = store_.WithReplicaTables([&](db::Connection& db) {
                db::Statement update;
                db.Prepare(
                    "UPDATE dav_items SET uid = ?, etag = ?, base_ics = ?, href = ?, folder = ? "
                    "WHERE key = ?",
                    &update);
                update.Bind(1, uid);
                update.Bind(2, etag);
                update.Bind(3, ics);
                update.Bind(4, item.href);
                update.Bind(5, static_cast<std::int64_t>(item.itemFolder));
                update.Bind(6, static_cast<std::int64_t>(key));
                HRESULT updated = storefile::FromSqlite(update.Step());
                return SUCCEEDED(updated) && !moving ? DropQueuedIn(db, key, changes) : updated;
            });
            if (FAILED(hr) || !moving) return hr;
            hr = LeaveOldCopy(key, move, stop);
            return SUCCEEDED(hr) ? DropQueued(key, changes) : hr;
        }
        refused = put;
        // The UID is another item's there. A moving item too gets a new one rather than its
        // old copy going first: a server that holds a UID once in all of an account's
        // calendars (Radicale holds it once per calendar) then still loses nothing.
        if (put.hr == dav::DAV_E_CONFLICT) {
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
        if (moving) put.reason = client_.Url(move.from) + " stays where it is there: " + put.reason;
        return ItemFailed(put, stop);
    }
    // The server changed the item again (or found its UID taken again) at every attempt: it
    // stays queued for the next pass, and is named.
    result_->notSent.push_back(Words(refused) + " (at each of " + std::to_string(kAttempts) +
                               " attempts)");
    return refused.hr;
}

HRESULT Pass::PendingMove(Key key, Move* move) {
    *move = {};
    return store_.WithReplicaTables([&](db::Connection& db) {
        db::Statement select;
        db.Prepare("SELECT href, from_href, from_etag FROM dav_moves WHERE key = ?", &select);
        select.Bind(1, static_cast<std::int64_t>(key));
        if (select.Step() == SQLITE_ROW)
            *move = {true, select.Text(0), select.Text(1), select.Text(2)};
        return S_OK;
    });
}

// Records the start of a move (`move` names the old copy) under a new name in the item's new
// calendar, before anything goes out: a pass killed half way finishes it next time, and
// sends the new copy under that same name.
HRESULT Pass::BeginMove(Key key, Move* move) {
    return store_.WithReplicaTables([&](db::Connection& db) {
        db::Statement select;
        db.Prepare(
            "SELECT c.href FROM messages m JOIN dav_collections c ON c.folder = m.folder "
            "WHERE m.id = ?",
            &select);
        select.Bind(1, static_cast<std::int64_t>(key));
        if (select.Step() != SQLITE_ROW) return MAPI_E_CALL_FAILED;
        move->href = select.Text(0) + replica::NewUuid() + ".ics";
        db::Statement insert;
        db.Prepare("INSERT INTO dav_moves(key, href, from_href, from_etag) VALUES(?, ?, ?, ?)",
                   &insert);
        insert.Bind(1, static_cast<std::int64_t>(key));
        insert.Bind(2, move->href);
        insert.Bind(3, move->from);
        insert.Bind(4, move->fromEtag);
        return storefile::FromSqlite(insert.Step());
    });
}

// The old copy of an item whose new one the server took. 404: gone already; 412: changed
// there meanwhile, and the next pull brings that version back as an item of its own.
HRESULT Pass::LeaveOldCopy(Key key, const Move& move, bool* stop) {
    dav::Result deleted = client_.Delete(move.from, move.fromEtag);
    if (!deleted.ok() && deleted.hr != dav::DAV_E_NOT_FOUND &&
        deleted.hr != dav::DAV_E_PRECONDITION_FAILED)
        return ItemFailed(deleted, stop);
    ++result_->deleted;
    return store_.WithReplicaTables([&](db::Connection& db) {
        db::Statement drop;
        db.Prepare("DELETE FROM dav_moves WHERE key = ?", &drop);
        drop.Bind(1, static_cast<std::int64_t>(key));
        return storefile::FromSqlite(drop.Step());
    });
}

// A move given up before its new copy was recorded as taken (the item moved on, back, or was
// deleted): a new copy that a killed pass may have sent goes. The move is kept (and the item
// stays queued, named) until that DELETE is answered 2xx or 404: any other answer may leave
// such a copy there, to be pulled as a second item.
HRESULT Pass::DropMove(Key key, const Move& move, bool* stop) {
    dav::Result deleted = client_.Delete(move.href, "");
    if (!deleted.ok() && deleted.hr != dav::DAV_E_NOT_FOUND) return ItemFailed(deleted, stop);
    return store_.WithReplicaTables([&](db::Connection& db) {
        db::Statement drop;
        db.Prepare("DELETE FROM dav_moves WHERE key = ?", &drop);
        drop.Bind(1, static_cast<std::int64_t>(key));
        return storefile::FromSqlite(drop.Step());
    });
}

// A calendar folder made, renamed or deleted here. Made: MKCALENDAR with its name (something
// there already is taken when it is a calendar, see MakeCalendar; PROPPATCH then sets the
// name). Renamed or moved: PROPPATCH of the display name. Deleted, or moved into Deleted
// Items (with a folder above it, or itself): the calendar is deleted there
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

// The replica's rows of a calendar deleted here, in one transaction with its outbox row. An
// item moved into it whose old copy is still to go (its DELETE failed) keeps its move, with
// the old name for the new one (that has gone with the calendar): the old copy goes next (see
// PushItem), whatever became of the item.
HRESULT Pass::ForgetCollection(const QueuedFolder& folder) {
    return store_.WithReplicaTables([&](db::Connection& db) {
        for (const char* sql : {"UPDATE dav_moves SET href = from_href WHERE href IN (SELECT href "
                                "FROM dav_items i WHERE i.folder = ?1 AND i.key = dav_moves.key)",
                                "DELETE FROM dav_items WHERE folder = ?",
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

}  // namespace mapi::replica_pass
