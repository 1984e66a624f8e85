// Folders and messages of a store file: creating, changing, moving and deleting them, and
// the keys they get.
#include "mapi/store_file.h"
#include "replica_store.h"
#include "store_file_internal.h"

namespace mapi {

using namespace storefile;

// Keys are never given twice: a deletion remembers the highest key it took away for each
// table ("last.folders", "last.messages" in `store`), and a new row's key is one past both
// that and the highest row, so the key of a deleted newest row is not given again, also not
// by another process or after a restart. New rows write nothing extra; files written before
// the store remembered deletions go on from their highest row. Keys a replica derives from
// server paths (2^62 and up, replica_store.h) are not part of this sequence.
HRESULT StoreFile::NewKey(KeyTable table, Key* key) {
    // One query takes the larger of the highest key below 2^62 in the table and the remembered
    // "last." value, then adds one. For example, with message rows 3 and 7 and "last.messages" at
    // 9, the next key is 10. An empty table with nothing remembered gives 1, since both IFNULLs
    // fall back to 0.
    db::CachedStatement next;
    HRESULT hr = FromSqlite(db_.PrepareCached(
        table == KeyTable::kMessages
            ? "SELECT MAX(IFNULL((SELECT MAX(id) FROM messages WHERE id < 4611686018427387904), "
              "0), IFNULL((SELECT CAST(value AS INTEGER) FROM store WHERE key = "
              "'last.messages'), 0)) + 1"
            : "SELECT MAX(IFNULL((SELECT MAX(id) FROM folders WHERE id < 4611686018427387904), "
              "0), IFNULL((SELECT CAST(value AS INTEGER) FROM store WHERE key = "
              "'last.folders'), 0)) + 1",
        &next));
    if (FAILED(hr)) return hr;
    int rc = next->Step();
    // MAX over a scalar always yields one row, so SQLITE_DONE here cannot be a normal end; it is
    // turned into an error rather than passed through as success.
    if (rc != SQLITE_ROW) return FromSqlite(rc == SQLITE_DONE ? SQLITE_ERROR : rc);
    *key = static_cast<Key>(next->Int(0));
    // Stepping again runs the one-row statement to its end before the cached statement is handed
    // back, and that step's code becomes the result.
    return FromSqlite(next->Step());
}

HRESULT StoreFile::RememberDeleted(KeyTable table, Key key) {
    // Path keys are left out because NewKey only counts keys below 2^62. A remembered path key
    // would move the sequence itself into the replica's range.
    if (key >= replica::kPathKeyBit) return S_OK;
    db::CachedStatement remember;
    // The upsert keeps the larger of the stored and the new value, so deleting an older key never
    // lowers the mark. With 12 stored, deleting key 5 leaves 12. CAST reads the value column as a
    // number.
    HRESULT hr = FromSqlite(db_.PrepareCached(
        "INSERT INTO store(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET "
        "value = MAX(IFNULL(CAST(value AS INTEGER), 0), excluded.value)",
        &remember));
    if (FAILED(hr)) return hr;
    remember->Bind(1, table == KeyTable::kMessages ? "last.messages" : "last.folders");
    remember->Bind(2, static_cast<std::int64_t>(key));
    return FromSqlite(remember->Step());
}

// ---- folders ------------------------------------------------------------------------------

HRESULT StoreFile::CreateFolder(Key parent, const std::u16string& name,
                                const std::u16string& containerClass, Key* folder) {
    // Passing 0 as the wanted key lets the key come from NewFolderKey, and no alongside step runs.
    return CreateFolderAs(parent, name, containerClass, 0, nullptr, folder);
}

// A folder with key `wanted`, or a new sequential one for 0; `alongside` (when given) runs in
// the same transaction.
HRESULT StoreFile::CreateFolderAs(Key parent, const std::u16string& name,
                                  const std::u16string& containerClass, Key wanted,
                                  const Alongside* alongside, Key* folder) {
    // The lock comes before the transaction so one thread at a time uses the connection. Every
    // early return below leaves the transaction without a commit.
    std::lock_guard lock(mutex_);
    db::Transaction tx(db_);
    HRESULT hr = FromSqlite(tx.status());
    if (FAILED(hr)) return hr;
    // Without a class of its own a folder holds what its parent holds, as in Outlook: a
    // folder made in a calendar is a calendar.
    std::u16string folderClass = containerClass;
    if (parent != 0) {
        std::vector<Property> parentProperties;
        // This read runs inside the transaction. A parent that does not exist makes ReadProperties
        // fail, so no folder is made under it.
        hr = ReadProperties("SELECT props FROM folders WHERE id = ?", parent, &parentProperties);
        if (FAILED(hr)) return hr;
        const Property* inherited = FindProperty(parentProperties, PR_CONTAINER_CLASS_W);
        // A class the caller gives always wins; only an empty one takes the parent's. The parent's
        // stored value must hold a u16string for std::get.
        if (folderClass.empty() && inherited != nullptr)
            folderClass = std::get<std::u16string>(inherited->value);
    }
    std::int64_t now = Now();
    // Only a folder without a parent gets FOLDER_ROOT.
    std::vector<Property> properties = {
        {PR_DISPLAY_NAME_W, name},
        {PR_FOLDER_TYPE, std::int32_t{parent == 0 ? FOLDER_ROOT : FOLDER_GENERIC}},
        {PR_CREATION_TIME, now},
        {PR_LAST_MODIFICATION_TIME, now}};
    if (!folderClass.empty()) properties.push_back({PR_CONTAINER_CLASS_W, folderClass});
    Binary blob = EncodePropertyList(properties);
    Key key = wanted;
    std::string collection;
    // A nonzero `wanted` is used as it is. Only a generated key can come with a collection name,
    // which is claimed once the row exists.
    if (key == 0 && FAILED(hr = NewFolderKey(folderClass, &key, &collection))) return hr;
    db::Statement insert;
    db_.Prepare("INSERT INTO folders(id, parent, name, props) VALUES(?, ?, ?, ?)", &insert);
    insert.Bind(1, static_cast<std::int64_t>(key));
    // The root keeps a NULL parent, which is why ParentOf and FolderProperties read it through
    // IFNULL.
    if (parent == 0)
        insert.BindNull(2);
    else
        insert.Bind(2, static_cast<std::int64_t>(parent));
    // The name column repeats PR_DISPLAY_NAME_W as UTF-8 so FindFolder can match on it;
    // RenameFolder keeps the two in step.
    insert.Bind(3, Utf8(name));
    insert.BindBlob(4, blob.data(), blob.size());
    hr = FromSqlite(insert.Step());
    if (SUCCEEDED(hr) && !collection.empty()) hr = replica::ClaimCollection(db_, key, collection);
    if (FAILED(hr)) return hr;
    *folder = key;
    // The journal line, the alongside step and the replica claim all join this transaction. Any
    // failure among them means nothing is committed.
    hr = Journal(kObjectCreated, ObjectKind::kFolder, *folder, parent, 0);
    if (SUCCEEDED(hr) && alongside != nullptr) hr = (*alongside)(db_, key);
    return SUCCEEDED(hr) ? CommitChange(tx) : hr;
}

// The query must take the key as its one parameter and return the property-list blob as its first
// column. The caller holds the lock.
HRESULT StoreFile::ReadProperties(const char* sql, Key key, std::vector<Property>* properties) {
    db::CachedStatement select;
    HRESULT hr = FromSqlite(db_.PrepareCached(sql, &select));
    if (FAILED(hr)) return hr;
    select->Bind(1, static_cast<std::int64_t>(key));
    int rc = select->Step();
    if (rc == SQLITE_DONE) return MAPI_E_NOT_FOUND;
    if (rc != SQLITE_ROW) return FromSqlite(rc);
    Binary blob = select->Blob(0);
    return DecodePropertyList(blob.data(), blob.size(), properties);
}

// IFNULL(parent, id) hands AddMaintained the parent's key, or the folder's own key for the root.
// With `counts`, the message count and whether any child folder exists come from the same row.
HRESULT StoreFile::FolderProperties(Key folder, std::vector<Property>* properties, bool counts) {
    std::lock_guard lock(mutex_);
    HRESULT hr = ReadProperties("SELECT props FROM folders WHERE id = ?", folder, properties);
    if (FAILED(hr)) return hr;
    db::CachedStatement select;
    hr = FromSqlite(db_.PrepareCached(
        counts ? "SELECT IFNULL(parent, id), (SELECT count(*) FROM messages WHERE "
                 "folder = f.id), EXISTS(SELECT 1 FROM folders WHERE parent = f.id) "
                 "FROM folders f WHERE id = ?"
               : "SELECT IFNULL(parent, id) FROM folders WHERE id = ?",
        &select));
    if (FAILED(hr)) return hr;
    select->Bind(1, static_cast<std::int64_t>(folder));
    if (select->Step() != SQLITE_ROW) return MAPI_E_NOT_FOUND;
    AddMaintained(ObjectKind::kFolder, folder, static_cast<Key>(select->Int(0)), properties);
    if (!counts) return S_OK;
    // The message count is narrowed to 32 bits for PR_CONTENT_COUNT.
    properties->push_back({PR_CONTENT_COUNT, static_cast<std::int32_t>(select->Int(1))});
    properties->push_back({PR_SUBFOLDERS, select->Int(2) != 0});
    return S_OK;
}

// `parent = ?` never matches the root's NULL parent, so no argument finds the root itself. If
// several children share a name, the first row SQLite returns is taken.
HRESULT StoreFile::FindFolder(Key parent, const std::u16string& name, Key* folder) {
    std::lock_guard lock(mutex_);
    db::Statement select;
    db_.Prepare("SELECT id FROM folders WHERE parent = ? AND name = ?", &select);
    select.Bind(1, static_cast<std::int64_t>(parent));
    select.Bind(2, Utf8(name));
    int rc = select.Step();
    if (rc == SQLITE_DONE) return MAPI_E_NOT_FOUND;
    if (rc != SQLITE_ROW) return FromSqlite(rc);
    *folder = static_cast<Key>(select.Int(0));
    return S_OK;
}

HRESULT StoreFile::RenameFolder(Key folder, const std::u16string& name) {
    std::lock_guard lock(mutex_);
    db::Transaction tx(db_);
    std::vector<Property> properties;
    HRESULT hr = FromSqlite(tx.status());
    if (SUCCEEDED(hr))
        hr = ReadProperties("SELECT props FROM folders WHERE id = ?", folder, &properties);
    if (FAILED(hr)) return hr;
    // Only tags already in the list are replaced; a list without PR_DISPLAY_NAME_W or
    // PR_LAST_MODIFICATION_TIME gets no new entry. Folders made by CreateFolderAs always carry
    // both.
    for (Property& p : properties) {
        if (p.tag == PR_DISPLAY_NAME_W) p.value = name;
        if (p.tag == PR_LAST_MODIFICATION_TIME) p.value = Now();
    }
    Binary blob = EncodePropertyList(properties);
    db::Statement update;
    db_.Prepare("UPDATE folders SET name = ?, props = ? WHERE id = ?", &update);
    update.Bind(1, Utf8(name));
    update.BindBlob(2, blob.data(), blob.size());
    update.Bind(3, static_cast<std::int64_t>(folder));
    hr = FromSqlite(update.Step());
    // A rename is journaled with parent and old parent left at 0.
    if (SUCCEEDED(hr)) hr = Journal(kObjectModified, ObjectKind::kFolder, folder, 0, 0);
    return SUCCEEDED(hr) ? CommitChange(tx) : hr;
}

// The folder's parent (0 for the root); the caller holds the lock.
HRESULT StoreFile::ParentOf(Key folder, Key* parent) {
    // A missing row gives MAPI_E_NOT_FOUND, which also ends MoveFolder's walk when it meets a key
    // that is not there.
    db::Statement select;
    HRESULT hr =
        FromSqlite(db_.Prepare("SELECT IFNULL(parent, 0) FROM folders WHERE id = ?", &select));
    if (FAILED(hr)) return hr;
    select.Bind(1, static_cast<std::int64_t>(folder));
    if (select.Step() != SQLITE_ROW) return MAPI_E_NOT_FOUND;
    *parent = static_cast<Key>(select.Int(0));
    return S_OK;
}

HRESULT StoreFile::MoveFolder(Key folder, Key newParent) {
    std::lock_guard lock(mutex_);
    db::Transaction tx(db_);
    HRESULT hr = FromSqlite(tx.status());
    if (FAILED(hr)) return hr;
    // A folder cannot go below itself.
    for (Key at = newParent; at != 0;) {
        if (at == folder) return MAPI_E_FOLDER_CYCLE;
        hr = ParentOf(at, &at);
        if (FAILED(hr)) return hr;
    }
    Key oldParent = 0;
    // The old parent is read before the update so the journal line can say where the folder came
    // from.
    hr = ParentOf(folder, &oldParent);
    if (FAILED(hr)) return hr;
    db::Statement update;
    db_.Prepare("UPDATE folders SET parent = ? WHERE id = ?", &update);
    update.Bind(1, static_cast<std::int64_t>(newParent));
    update.Bind(2, static_cast<std::int64_t>(folder));
    hr = FromSqlite(update.Step());
    if (SUCCEEDED(hr))
        hr = Journal(kObjectMoved, ObjectKind::kFolder, folder, newParent, oldParent);
    return SUCCEEDED(hr) ? CommitChange(tx) : hr;
}

HRESULT StoreFile::DeleteFolder(Key folder, bool withContents) {
    std::lock_guard lock(mutex_);
    db::Transaction tx(db_);
    HRESULT hr = FromSqlite(tx.status());
    if (FAILED(hr)) return hr;
    // The folder and everything below it, found level by level.
    std::vector<Key> doomed{folder};
    // `doomed` grows while it is walked, so the loop goes by index; inserting would invalidate
    // iterators. Each pass appends the children of one folder, giving breadth-first order.
    for (size_t i = 0; i < doomed.size(); ++i) {
        std::vector<Key> children;
        hr = ReadKeys("SELECT id FROM folders WHERE parent = ?", doomed[i], &children);
        if (FAILED(hr)) return hr;
        doomed.insert(doomed.end(), children.begin(), children.end());
    }
    // Without `withContents`, any subfolder refuses the whole call before anything is deleted.
    if (!withContents && doomed.size() > 1) return MAPI_E_HAS_FOLDERS;
    for (Key id : doomed) {
        db::Statement count;
        // One query gives the message count and the highest non-path message key. For example,
        // keys 4, 9 and one path key give count 3 and maximum 9.
        db_.Prepare(
            "SELECT count(*), IFNULL(MAX(CASE WHEN id < 4611686018427387904 THEN id END), 0) "
            "FROM messages WHERE folder = ?",
            &count);
        count.Bind(1, static_cast<std::int64_t>(id));
        bool hasMessages = count.Step() == SQLITE_ROW && count.Int(0) > 0;
        if (hasMessages && !withContents) return MAPI_E_HAS_MESSAGES;
        // The folder's highest message key is remembered before its messages go, so NewKey cannot
        // give it again.
        if (hasMessages &&
            FAILED(hr = RememberDeleted(KeyTable::kMessages, static_cast<Key>(count.Int(1)))))
            return hr;
        // Every removed folder's key is remembered, not only the top one's; RememberDeleted itself
        // skips path keys.
        if (FAILED(hr = RememberDeleted(KeyTable::kFolders, id))) return hr;
        db::Statement wipe;
        db_.Prepare("DELETE FROM messages WHERE folder = ?", &wipe);
        wipe.Bind(1, static_cast<std::int64_t>(id));
        wipe.Step();
        db::Statement drop;
        db_.Prepare("DELETE FROM folders WHERE id = ?", &drop);
        drop.Bind(1, static_cast<std::int64_t>(id));
        if (drop.Step() != SQLITE_DONE) return MAPI_E_CALL_FAILED;
    }
    // Changes() reports the last statement, the delete of the last folder in `doomed`. When
    // `folder` does not exist, `doomed` holds only it and zero rows went, so the call fails before
    // commit.
    if (db_.Changes() == 0) return MAPI_E_NOT_FOUND;
    // Only the top folder gets a journal line; its subfolders and messages get none.
    hr = Journal(kObjectDeleted, ObjectKind::kFolder, folder, 0, 0);
    return SUCCEEDED(hr) ? CommitChange(tx) : hr;
}

// ---- messages -----------------------------------------------------------------------------

HRESULT StoreFile::SaveMessage(Key folder, const std::vector<Property>& properties, Key* message) {
    // The key `*message` holds on entry decides the mode: 0 makes a new message, and any other
    // value rewrites that stored one.
    return WriteMessage(folder, properties, nullptr, message);
}

HRESULT StoreFile::SaveMessageContent(Key folder, const MessageContent& content, Key* message) {
    return WriteMessage(folder, content.props, &content, message);
}

// Writes a message; with `parts` its recipients and attachments as well, otherwise a stored
// message keeps its own.
HRESULT StoreFile::WriteMessage(Key folder, const std::vector<Property>& properties,
                                const MessageContent* parts, Key* message,
                                const RemoteWrite* remote) {
    std::lock_guard lock(mutex_);
    db::Transaction tx(db_);
    HRESULT hr = FromSqlite(tx.status());
    // The key is worked on in a copy, so `*message` changes only once the commit has succeeded.
    Key key = *message;
    if (SUCCEEDED(hr)) hr = WriteMessageIn(folder, properties, parts, &key, remote);
    // The alongside step sees the message already written, inside the same transaction.
    if (SUCCEEDED(hr) && remote != nullptr && remote->alongside != nullptr)
        hr = (*remote->alongside)(db_, key);
    if (SUCCEEDED(hr)) hr = CommitChange(tx);
    if (SUCCEEDED(hr)) *message = key;
    return hr;
}

HRESULT StoreFile::WriteMessageIn(Key folder, const std::vector<Property>& properties,
                                  const MessageContent* parts, Key* message,
                                  const RemoteWrite* remote) {
    std::vector<Property> kept;
    std::int32_t flags = 0;
    for (const Property& p : properties) {
        // One invalid property rejects the whole write before anything is stored.
        if (!p.Valid()) return MAPI_E_INVALID_PARAMETER;
        if (p.tag == PR_MESSAGE_FLAGS) flags = std::get<std::int32_t>(p.value);
        // Maintained properties are dropped from the stored list. PR_MESSAGE_FLAGS is kept aside,
        // since the flags column is built from it.
        if (!IsMaintainedProperty(p.tag)) kept.push_back(p);
    }
    Binary blob = EncodePropertyList(kept);
    Binary recipients = parts ? EncodeRows(parts->recipients) : Binary();
    Binary attachments = parts ? EncodeRows(parts->attachments) : Binary();
    db::CachedStatement exists;
    HRESULT hr = FromSqlite(db_.PrepareCached("SELECT 1 FROM folders WHERE id = ?", &exists));
    if (FAILED(hr)) return hr;
    exists->Bind(1, static_cast<std::int64_t>(folder));
    // The folder must exist before any key is taken or row written.
    if (exists->Step() != SQLITE_ROW) return MAPI_E_NOT_FOUND;
    // Without `parts` (?5 and ?6 null) a stored message keeps its recipients and attachments;
    // the size counts them either way, and MSGFLAG_HASATTACH (16) follows the attachment rows
    // (a list without rows is 4 bytes).
    bool fresh = *message == 0;
    Key key = *message;
    if (remote != nullptr && key == 0) {  // the server's item, its path key taken
        fresh = true;
        if (FAILED(hr = NewKey(KeyTable::kMessages, &key))) return hr;
    } else if (remote != nullptr) {  // the server's item: created with its key when missing
        db::CachedStatement stored;
        hr = FromSqlite(db_.PrepareCached("SELECT 1 FROM messages WHERE id = ?", &stored));
        if (FAILED(hr)) return hr;
        stored->Bind(1, static_cast<std::int64_t>(key));
        // A server item with a key becomes an insert only when no row has that key yet.
        fresh = stored->Step() != SQLITE_ROW;
    } else if (fresh && FAILED(hr = NewMessageKey(folder, &key))) {
        return hr;
    }
    db::CachedStatement write;
    // For example, flags 0x11, a 100-byte property list, 40 bytes of recipients and an attachment
    // list without rows (4 bytes) store flags 0x01 and size 144. On insert, `created` and
    // `modified` both take ?3.
    hr = FromSqlite(db_.PrepareCached(
        fresh ? "INSERT INTO messages(flags, size, modified, props, recipients, attachments, "
                "folder, created, id) VALUES((?1 & ~16) | (IFNULL(length(?6), 0) > 4) * 16, "
                "?2 + IFNULL(length(?5), 0) + IFNULL(length(?6), 0), ?3, ?4, ?5, ?6, ?7, ?3, ?8)"
              : "UPDATE messages SET "
                "flags = (?1 & ~16) | (IFNULL(length(COALESCE(?6, attachments)), 0) > 4) * 16, "
                "size = ?2 + IFNULL(length(COALESCE(?5, recipients)), 0) + "
                "IFNULL(length(COALESCE(?6, attachments)), 0), modified = ?3, props = ?4, "
                "recipients = COALESCE(?5, recipients), "
                "attachments = COALESCE(?6, attachments) WHERE folder = ?7 AND id = ?8",
        &write));
    if (FAILED(hr)) return hr;
    // A server item keeps the server's modification time instead of the local clock.
    std::int64_t now = remote != nullptr ? remote->modified : Now();
    write->Bind(1, std::int64_t{flags});
    write->Bind(2, static_cast<std::int64_t>(blob.size()));
    write->Bind(3, now);
    write->BindBlob(4, blob.data(), blob.size());
    if (parts) {
        write->BindBlob(5, recipients.data(), recipients.size());
        write->BindBlob(6, attachments.data(), attachments.size());
    } else {
        write->BindNull(5);
        write->BindNull(6);
    }
    write->Bind(7, static_cast<std::int64_t>(folder));
    write->Bind(8, static_cast<std::int64_t>(key));
    hr = FromSqlite(write->Step());
    if (FAILED(hr)) return hr;
    // The update also matches on the folder, so a message that is gone or lives in another folder
    // changes no row. It is then reported as deleted and is never moved by this call.
    if (!fresh && db_.Changes() == 0) return MAPI_E_OBJECT_DELETED;
    // The journal line names the folder as parent, so a replica can queue the change with it.
    hr = Journal(fresh ? kObjectCreated : kObjectModified, ObjectKind::kMessage, key, folder, 0);
    if (SUCCEEDED(hr)) *message = key;
    return hr;
}

HRESULT StoreFile::SetMessageFlags(Key folder, Key message, ULONG flags) {
    // The guard is declared before the lock, so it outlives the commit; Journal then queues
    // nothing for the replica.
    replica::ApplyingRemote readStateStaysLocal(this);  // a replica sends no read states
    std::lock_guard lock(mutex_);
    db::Transaction tx(db_);
    HRESULT hr = FromSqlite(tx.status());
    if (FAILED(hr)) return hr;
    db::CachedStatement write;
    // MSGFLAG_HASATTACH (16) keeps following the attachments.
    hr = FromSqlite(db_.PrepareCached(
        "UPDATE messages SET flags = (?1 & ~16) | (flags & 16) WHERE folder = ?2 AND id = ?3",
        &write));
    if (FAILED(hr)) return hr;
    write->Bind(1, std::int64_t{flags});
    write->Bind(2, static_cast<std::int64_t>(folder));
    write->Bind(3, static_cast<std::int64_t>(message));
    hr = FromSqlite(write->Step());
    if (FAILED(hr)) return hr;
    // Zero changed rows means no message with this key in this folder.
    if (db_.Changes() == 0) return MAPI_E_OBJECT_DELETED;
    hr = Journal(kObjectModified, ObjectKind::kMessage, message, folder, 0);
    return SUCCEEDED(hr) ? CommitChange(tx) : hr;
}

HRESULT StoreFile::MessageContentOf(Key message, MessageContent* content) {
    // The properties are read before this lock is taken and outside any transaction here, so the
    // two reads need not see the same state. A message gone between them gives MAPI_E_NOT_FOUND.
    HRESULT hr = MessageProperties(message, &content->props);
    if (FAILED(hr)) return hr;
    std::lock_guard lock(mutex_);
    db::CachedStatement select;
    hr = FromSqlite(
        db_.PrepareCached("SELECT recipients, attachments FROM messages WHERE id = ?", &select));
    if (FAILED(hr)) return hr;
    select->Bind(1, static_cast<std::int64_t>(message));
    if (select->Step() != SQLITE_ROW) return MAPI_E_NOT_FOUND;
    // Recipients are decoded first; when they fail, the attachment rows are not read.
    Binary recipients = select->Blob(0), attachments = select->Blob(1);
    hr = DecodeRows(recipients, &content->recipients);
    return SUCCEEDED(hr) ? DecodeRows(attachments, &content->attachments) : hr;
}

HRESULT StoreFile::MessageFolder(Key message, Key* folder) {
    std::lock_guard lock(mutex_);
    db::CachedStatement select;
    HRESULT hr = FromSqlite(db_.PrepareCached("SELECT folder FROM messages WHERE id = ?", &select));
    if (FAILED(hr)) return hr;
    select->Bind(1, static_cast<std::int64_t>(message));
    if (select->Step() != SQLITE_ROW) return MAPI_E_NOT_FOUND;
    *folder = static_cast<Key>(select->Int(0));
    return S_OK;
}

HRESULT StoreFile::DeleteMessage(Key message) {
    return DeleteMessageAs(message, nullptr);
}

HRESULT StoreFile::DeleteMessageAs(Key message, const Alongside* alongside) {
    std::lock_guard lock(mutex_);
    db::Transaction tx(db_);
    HRESULT hr = FromSqlite(tx.status());
    if (FAILED(hr)) return hr;
    db::Statement select;
    db_.Prepare("SELECT folder FROM messages WHERE id = ?", &select);
    select.Bind(1, static_cast<std::int64_t>(message));
    // The folder is read first so the journal line can name where the message was.
    if (select.Step() != SQLITE_ROW) return MAPI_E_NOT_FOUND;
    Key folder = static_cast<Key>(select.Int(0));
    db::Statement drop;
    db_.Prepare("DELETE FROM messages WHERE id = ?", &drop);
    drop.Bind(1, static_cast<std::int64_t>(message));
    hr = FromSqlite(drop.Step());
    // The key is remembered in the same transaction as the delete, so a failed commit leaves
    // neither.
    if (SUCCEEDED(hr)) hr = RememberDeleted(KeyTable::kMessages, message);
    if (SUCCEEDED(hr)) hr = Journal(kObjectDeleted, ObjectKind::kMessage, message, folder, 0);
    if (SUCCEEDED(hr) && alongside != nullptr) hr = (*alongside)(db_, message);
    return SUCCEEDED(hr) ? CommitChange(tx) : hr;
}

HRESULT StoreFile::MoveMessage(Key message, Key folder) {
    std::lock_guard lock(mutex_);
    db::Transaction tx(db_);
    HRESULT hr = FromSqlite(tx.status());
    if (FAILED(hr)) return hr;
    db::Statement select;
    // One query returns the message's current folder and, through the subquery, whether the target
    // folder exists. A missing target leaves column 1 NULL.
    db_.Prepare("SELECT folder, (SELECT 1 FROM folders WHERE id = ?) FROM messages WHERE id = ?",
                &select);
    select.Bind(1, static_cast<std::int64_t>(folder));
    select.Bind(2, static_cast<std::int64_t>(message));
    if (select.Step() != SQLITE_ROW || select.IsNull(1)) return MAPI_E_NOT_FOUND;
    Key oldFolder = static_cast<Key>(select.Int(0));
    db::Statement update;
    db_.Prepare("UPDATE messages SET folder = ? WHERE id = ?", &update);
    update.Bind(1, static_cast<std::int64_t>(folder));
    update.Bind(2, static_cast<std::int64_t>(message));
    hr = FromSqlite(update.Step());
    // The journal line carries both folders, new as parent and old as old parent.
    if (SUCCEEDED(hr)) hr = Journal(kObjectMoved, ObjectKind::kMessage, message, folder, oldFolder);
    return SUCCEEDED(hr) ? CommitChange(tx) : hr;
}
}  // namespace mapi
