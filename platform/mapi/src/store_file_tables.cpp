// The row reads contents and hierarchy tables are built from: a message's stored row with
// its maintained properties, a folder's messages and subfolders, several messages at once.
#include "mapi/store_file.h"
#include "store_file_internal.h"

namespace mapi {

using namespace storefile;

// Takes mutex_ and then calls ReadKeys, which does not lock, so ReadKeys must only run with mutex_
// already held.
HRESULT StoreFile::SubFolders(Key folder, std::vector<Key>* folders) {
    std::lock_guard lock(mutex_);
    return ReadKeys("SELECT id FROM folders WHERE parent = ? ORDER BY id", folder, folders);
}

// The keys a query with one key parameter gives, in its order.
HRESULT StoreFile::ReadKeys(const char* sql, Key key, std::vector<Key>* keys) {
    // The output is cleared first, so keys never carries entries from an earlier call. Keys read
    // before a failing step stay in it.
    keys->clear();
    db::Statement select;
    HRESULT hr = FromSqlite(db_.Prepare(sql, &select));
    if (FAILED(hr)) return hr;
    select.Bind(1, static_cast<std::int64_t>(key));
    int rc;
    while ((rc = select.Step()) == SQLITE_ROW)
        keys->push_back(static_cast<Key>(select.Int(0)));
    // After the last row, rc holds the final step code (SQLITE_DONE on a full read), which
    // FromSqlite maps to the result.
    return FromSqlite(rc);
}

// The columns MessageFromRow reads, in its order.
#define MESSAGE_COLUMNS "id, folder, flags, size, created, modified, props"

// Column indexes follow MESSAGE_COLUMNS: 0 id, 1 folder, 2 flags, 3 size, 4 created, 5 modified, 6
// the encoded property blob.
HRESULT StoreFile::MessageFromRow(const db::Statement& select,
                                  std::vector<Property>* properties) const {
    Binary blob = select.Blob(6);
    HRESULT hr = DecodePropertyList(blob.data(), blob.size(), properties);
    // A blob that fails to decode fails the whole row, before any maintained or column properties
    // are added.
    if (FAILED(hr)) return hr;
    // The maintained properties come from the message key and its folder key, not from the blob.
    AddMaintained(ObjectKind::kMessage, static_cast<Key>(select.Int(0)),
                  static_cast<Key>(select.Int(1)), properties);
    // Flags, size and the two times live in their own columns rather than in the blob, so they are
    // appended after it. Flags and size are narrowed to 32 bits.
    properties->push_back({PR_MESSAGE_FLAGS, static_cast<std::int32_t>(select.Int(2))});
    properties->push_back({PR_MESSAGE_SIZE, static_cast<std::int32_t>(select.Int(3))});
    properties->push_back({PR_CREATION_TIME, select.Int(4)});
    properties->push_back({PR_LAST_MODIFICATION_TIME, select.Int(5)});
    return S_OK;
}

HRESULT StoreFile::MessageProperties(Key message, std::vector<Property>* properties) {
    std::lock_guard lock(mutex_);
    db::CachedStatement select;
    HRESULT hr = FromSqlite(
        db_.PrepareCached("SELECT " MESSAGE_COLUMNS " FROM messages WHERE id = ?", &select));
    if (FAILED(hr)) return hr;
    select->Bind(1, static_cast<std::int64_t>(message));
    int rc = select->Step();
    // Stepping with no row gives SQLITE_DONE, which here means no message has that key.
    if (rc == SQLITE_DONE) return MAPI_E_NOT_FOUND;
    if (rc != SQLITE_ROW) return FromSqlite(rc);
    return MessageFromRow(*select, properties);
}

// The statement is prepared anew on each call, while single-message lookups use a cached
// statement.
HRESULT StoreFile::FolderMessages(Key folder,
                                  std::vector<std::pair<Key, std::vector<Property>>>* messages) {
    std::lock_guard lock(mutex_);
    messages->clear();
    db::Statement select;
    HRESULT hr = FromSqlite(db_.Prepare(
        "SELECT " MESSAGE_COLUMNS " FROM messages WHERE folder = ? ORDER BY id", &select));
    if (FAILED(hr)) return hr;
    select.Bind(1, static_cast<std::int64_t>(folder));
    int rc;
    while ((rc = select.Step()) == SQLITE_ROW) {
        std::vector<Property> properties;
        hr = MessageFromRow(select, &properties);
        // One undecodable message stops the listing. Messages before it stay in the output.
        if (FAILED(hr)) return hr;
        messages->emplace_back(static_cast<Key>(select.Int(0)), std::move(properties));
    }
    return FromSqlite(rc);
}

// Reads no property blob and decodes nothing: each message gets exactly the six properties below,
// built from its key and four columns.
HRESULT StoreFile::FolderMessageSummaries(
    Key folder, std::vector<std::pair<Key, std::vector<Property>>>* messages) {
    std::lock_guard lock(mutex_);
    messages->clear();
    db::Statement select;
    HRESULT hr = FromSqlite(db_.Prepare(
        "SELECT id, flags, size, created, modified FROM messages WHERE folder = ? ORDER BY id",
        &select));
    if (FAILED(hr)) return hr;
    select.Bind(1, static_cast<std::int64_t>(folder));
    int rc;
    while ((rc = select.Step()) == SQLITE_ROW) {
        auto key = static_cast<Key>(select.Int(0));
        std::vector<Property> properties;
        properties.reserve(6);
        // The entry identifier and instance key are derived from the key alone, not read from the
        // database.
        properties.push_back({PR_ENTRYID, EntryIdOf(ObjectKind::kMessage, key)});
        properties.push_back({PR_INSTANCE_KEY, KeyBytes(key)});
        properties.push_back({PR_MESSAGE_FLAGS, static_cast<std::int32_t>(select.Int(1))});
        properties.push_back({PR_MESSAGE_SIZE, static_cast<std::int32_t>(select.Int(2))});
        properties.push_back({PR_CREATION_TIME, select.Int(3)});
        properties.push_back({PR_LAST_MODIFICATION_TIME, select.Int(4)});
        messages->emplace_back(key, std::move(properties));
    }
    return FromSqlite(rc);
}

// Gives one list per key, in key order. A key with no row leaves its list empty instead of failing
// the call.
HRESULT StoreFile::MessagesProperties(const std::vector<Key>& keys,
                                      std::vector<std::vector<Property>>* properties) {
    std::lock_guard lock(mutex_);
    properties->assign(keys.size(), {});
    db::Statement select;
    HRESULT hr =
        FromSqlite(db_.Prepare("SELECT " MESSAGE_COLUMNS " FROM messages WHERE id = ?", &select));
    // If Prepare failed, hr already holds the failure, the loop never runs, and every list stays
    // empty.
    for (size_t i = 0; i < keys.size() && SUCCEEDED(hr); ++i) {
        // Reset is needed so the statement can be stepped again with the next key bound.
        select.Reset();
        select.Bind(1, static_cast<std::int64_t>(keys[i]));
        int rc = select.Step();
        if (rc == SQLITE_ROW)
            hr = MessageFromRow(select, &(*properties)[i]);
        else if (rc != SQLITE_DONE)
            hr = FromSqlite(rc);
    }
    return hr;
}

#undef MESSAGE_COLUMNS

// Like SubFolders, but lists the messages of a folder, ordered by id.
HRESULT StoreFile::Messages(Key folder, std::vector<Key>* messages) {
    std::lock_guard lock(mutex_);
    return ReadKeys("SELECT id FROM messages WHERE folder = ? ORDER BY id", folder, messages);
}

}  // namespace mapi
