#include "mapi/store_file.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "change_watcher.h"
#include "com/bstr.h"
#include "win/guid.h"

namespace mapi {

namespace {

constexpr int kSchemaVersion = 1;
constexpr size_t kDefaultFolderCount = static_cast<size_t>(DefaultFolder::kNotes) + 1;

constexpr const char* kSchema = R"(
CREATE TABLE store(key TEXT PRIMARY KEY, value BLOB NOT NULL);
CREATE TABLE folders(id INTEGER PRIMARY KEY, parent INTEGER, name TEXT NOT NULL COLLATE NOCASE,
                     props BLOB NOT NULL, UNIQUE(parent, name));
CREATE TABLE messages(id INTEGER PRIMARY KEY, folder INTEGER NOT NULL, flags INTEGER NOT NULL,
                      size INTEGER NOT NULL, created INTEGER NOT NULL, modified INTEGER NOT NULL,
                      props BLOB NOT NULL, recipients BLOB, attachments BLOB);
CREATE INDEX messages_by_folder ON messages(folder, id);
CREATE TABLE names(id INTEGER PRIMARY KEY, guid BLOB NOT NULL, kind INTEGER NOT NULL, lid INTEGER NOT NULL,
                   name TEXT NOT NULL, UNIQUE(guid, kind, lid, name));
CREATE TABLE journal(seq INTEGER PRIMARY KEY AUTOINCREMENT, event INTEGER NOT NULL, kind INTEGER NOT NULL,
                     object INTEGER NOT NULL, parent INTEGER NOT NULL, old_parent INTEGER NOT NULL);
)";

// Store notification events, as fnevObject* of the store's Advise.
constexpr int kObjectCreated = 0x4;
constexpr int kObjectDeleted = 0x8;
constexpr int kObjectModified = 0x10;
constexpr int kObjectMoved = 0x20;

constexpr LONG MAPI_FOLDER = 3;
constexpr LONG MAPI_MESSAGE = 5;
constexpr LONG kFullAccess = 0x3F;

struct DefaultFolderEntry {
    DefaultFolder which;
    const char16_t* name;
    const char16_t* containerClass;
    ULONG findTag;  // the tag that leads to it (on the store or the root folder), or 0
};

constexpr DefaultFolderEntry kDefaultFolders[] = {
    {DefaultFolder::kInbox, u"Inbox", u"IPF.Note", 0},
    {DefaultFolder::kOutbox, u"Outbox", u"IPF.Note", PR_IPM_OUTBOX_ENTRYID},
    {DefaultFolder::kSentItems, u"Sent Items", u"IPF.Note", PR_IPM_SENTMAIL_ENTRYID},
    {DefaultFolder::kDeletedItems, u"Deleted Items", u"IPF.Note", PR_IPM_WASTEBASKET_ENTRYID},
    {DefaultFolder::kDrafts, u"Drafts", u"IPF.Note", PR_IPM_DRAFTS_ENTRYID},
    {DefaultFolder::kCalendar, u"Calendar", u"IPF.Appointment", PR_IPM_APPOINTMENT_ENTRYID},
    {DefaultFolder::kContacts, u"Contacts", u"IPF.Contact", PR_IPM_CONTACT_ENTRYID},
    {DefaultFolder::kTasks, u"Tasks", u"IPF.Task", PR_IPM_TASK_ENTRYID},
    {DefaultFolder::kJournal, u"Journal", u"IPF.Journal", PR_IPM_JOURNAL_ENTRYID},
    {DefaultFolder::kNotes, u"Notes", u"IPF.StickyNote", PR_IPM_NOTE_ENTRYID},
};

}  // namespace

bool IsMaintainedProperty(ULONG tag) {
    switch (tag) {
        case PR_ENTRYID:
        case PR_RECORD_KEY:
        case PR_INSTANCE_KEY:
        case PR_PARENT_ENTRYID:
        case PR_STORE_ENTRYID:
        case PR_MESSAGE_SIZE:
        case PR_MESSAGE_FLAGS:
        case PR_LAST_MODIFICATION_TIME:
        case PR_CREATION_TIME:
        case PR_ACCESS:
        case PR_OBJECT_TYPE:
        case PR_CONTENT_COUNT:
        case PR_SUBFOLDERS:
            return true;
        default:
            return false;
    }
}

namespace {

HRESULT FromSqlite(int rc) {
    switch (rc) {
        case SQLITE_OK:
        case SQLITE_DONE:
        case SQLITE_ROW:
            return S_OK;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return MAPI_E_BUSY;
        case SQLITE_CONSTRAINT:
            return MAPI_E_COLLISION;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return MAPI_E_CORRUPT_STORE;
        case SQLITE_FULL:
            return MAPI_E_NOT_ENOUGH_DISK;
        case SQLITE_CANTOPEN:
            return MAPI_E_NOT_FOUND;
        case SQLITE_READONLY:
        case SQLITE_PERM:
            return MAPI_E_NO_ACCESS;
        default:
            return MAPI_E_CALL_FAILED;
    }
}

std::int64_t Now() {
    win::FILETIME now;
    win::GetSystemTimeAsFileTime(&now);
    return static_cast<std::int64_t>(win::FileTimeToUInt64(now));
}

Binary KeyBytes(std::uint64_t key) {
    Binary bytes(8);
    std::memcpy(bytes.data(), &key, 8);
    return bytes;
}

std::string Utf8(const std::u16string& text) {
    return Utf16ToUtf8(text);
}

// Rows of property lists: a 32-bit row count, then per row its 32-bit length and its list.
Binary EncodeRows(const std::vector<std::vector<Property>>& rows) {
    Binary out;
    auto put32 = [&out](std::uint32_t value) {
        const auto* bytes = reinterpret_cast<const BYTE*>(&value);
        out.insert(out.end(), bytes, bytes + 4);
    };
    put32(static_cast<std::uint32_t>(rows.size()));
    for (const auto& row : rows) {
        Binary list = EncodePropertyList(row);
        put32(static_cast<std::uint32_t>(list.size()));
        out.insert(out.end(), list.begin(), list.end());
    }
    return out;
}

HRESULT DecodeRows(const Binary& bytes, std::vector<std::vector<Property>>* rows) {
    rows->clear();
    if (bytes.empty()) return S_OK;
    size_t offset = 0;
    auto get32 = [&](std::uint32_t* value) {
        if (bytes.size() - offset < 4) return false;
        std::memcpy(value, bytes.data() + offset, 4);
        offset += 4;
        return true;
    };
    std::uint32_t count = 0;
    if (!get32(&count) || count > bytes.size()) return MAPI_E_CORRUPT_DATA;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t length = 0;
        if (!get32(&length) || length > bytes.size() - offset) return MAPI_E_CORRUPT_DATA;
        std::vector<Property> row;
        HRESULT hr = DecodePropertyList(bytes.data() + offset, length, &row);
        if (FAILED(hr)) return hr;
        offset += length;
        rows->push_back(std::move(row));
    }
    return offset == bytes.size() ? S_OK : MAPI_E_CORRUPT_DATA;
}

}  // namespace

Binary EncodeMessageContent(const MessageContent& content) {
    Binary out;
    for (const Binary& part : {EncodePropertyList(content.props), EncodeRows(content.recipients),
                               EncodeRows(content.attachments)}) {
        auto length = static_cast<std::uint32_t>(part.size());
        const auto* bytes = reinterpret_cast<const BYTE*>(&length);
        out.insert(out.end(), bytes, bytes + 4);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

HRESULT DecodeMessageContent(const Binary& bytes, MessageContent* content) {
    Binary parts[3];
    size_t offset = 0;
    for (Binary& part : parts) {
        std::uint32_t length = 0;
        if (bytes.size() - offset < 4) return MAPI_E_CORRUPT_DATA;
        std::memcpy(&length, bytes.data() + offset, 4);
        offset += 4;
        if (length > bytes.size() - offset) return MAPI_E_CORRUPT_DATA;
        part.assign(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                    bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
        offset += length;
    }
    if (offset != bytes.size()) return MAPI_E_CORRUPT_DATA;
    HRESULT hr = DecodePropertyList(parts[0].data(), parts[0].size(), &content->props);
    if (SUCCEEDED(hr)) hr = DecodeRows(parts[1], &content->recipients);
    return SUCCEEDED(hr) ? DecodeRows(parts[2], &content->attachments) : hr;
}

HRESULT StoreFile::Create(const std::string& path, const std::u16string& displayName, LONG kind,
                          std::shared_ptr<StoreFile>* store) {
    std::error_code error;
    if (std::filesystem::exists(path, error)) return MAPI_E_COLLISION;
    std::shared_ptr<StoreFile> created(new StoreFile());
    created->path_ = path;
    HRESULT hr = FromSqlite(created->db_.Open(path, db::Connection::Mode::kCreate));
    if (SUCCEEDED(hr)) hr = created->Initialize(displayName, kind);
    if (FAILED(hr)) {
        created.reset();
        std::filesystem::remove(path, error);
        return hr;
    }
    *store = std::move(created);
    return S_OK;
}

HRESULT StoreFile::Initialize(const std::u16string& displayName, LONG kind) {
    db::Transaction tx(db_);
    HRESULT hr = FromSqlite(tx.status());
    if (SUCCEEDED(hr)) hr = FromSqlite(db_.Execute(kSchema));
    win::GUID provider = win::NewGuid();
    auto put = [&](const char* key, const void* data, size_t size) {
        db::Statement insert;
        if (FAILED(hr) ||
            FAILED(hr = FromSqlite(db_.Prepare("INSERT INTO store VALUES(?, ?)", &insert))))
            return;
        insert.Bind(1, key);
        insert.BindBlob(2, data, size);
        hr = FromSqlite(insert.Step());
    };
    std::int32_t version = kSchemaVersion;
    put("version", &version, sizeof version);
    put("provider", &provider, sizeof provider);
    put("name", displayName.data(), displayName.size() * sizeof(char16_t));
    put("kind", &kind, sizeof kind);
    if (SUCCEEDED(hr)) hr = FromSqlite(tx.Commit());
    if (SUCCEEDED(hr)) hr = LoadStoreInfo();  // the provider uid, for the folders' identifiers
    // The folder tree: the root, the top of the information store, the default folders; the
    // store remembers which folders are the default ones.
    std::vector<Key> defaults(kDefaultFolderCount, 0);
    Key& root = defaults[static_cast<size_t>(DefaultFolder::kRoot)];
    Key& subtree = defaults[static_cast<size_t>(DefaultFolder::kIpmSubtree)];
    if (SUCCEEDED(hr)) hr = CreateFolder(0, u"", u"", &root);
    if (SUCCEEDED(hr)) hr = CreateFolder(root, u"Top of Information Store", u"", &subtree);
    for (const DefaultFolderEntry& entry : kDefaultFolders) {
        if (SUCCEEDED(hr))
            hr = CreateFolder(subtree, entry.name, entry.containerClass,
                              &defaults[static_cast<size_t>(entry.which)]);
    }
    for (size_t i = 0; i < defaults.size() && SUCCEEDED(hr); ++i) {
        std::string key = "default." + std::to_string(i);
        put(key.c_str(), &defaults[i], sizeof(Key));
    }
    return SUCCEEDED(hr) ? LoadStoreInfo() : hr;
}

namespace {

// Whether the file at `path` is a store, found without changing it: SQLite would make an
// empty file a database and another database a WAL one when opened for writing.
HRESULT CheckStoreFile(const std::string& path) {
    std::error_code error;
    auto status = std::filesystem::status(path, error);
    if (!std::filesystem::exists(status)) return MAPI_E_NOT_FOUND;
    if (!std::filesystem::is_regular_file(status) || std::filesystem::file_size(path, error) == 0)
        return MAPI_E_CORRUPT_STORE;
    if (::access(path.c_str(), R_OK | W_OK) != 0) return MAPI_E_NO_ACCESS;
    db::Connection probe;
    int rc = probe.Open(path, db::Connection::Mode::kReadOnly);
    db::Statement select;
    if (rc == SQLITE_OK)
        rc = probe.Prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'store'",
                           &select);
    if (rc == SQLITE_OK) rc = select.Step() == SQLITE_ROW ? SQLITE_OK : SQLITE_NOTADB;
    if (rc == SQLITE_CANTOPEN || rc == SQLITE_PERM || rc == SQLITE_READONLY)
        return MAPI_E_NO_ACCESS;  // the file is there: its folder or log is not ours to use
    return rc == SQLITE_OK || rc == SQLITE_BUSY ? FromSqlite(rc) : MAPI_E_CORRUPT_STORE;
}

}  // namespace

HRESULT StoreFile::Open(const std::string& path, std::shared_ptr<StoreFile>* store) {
    HRESULT hr = CheckStoreFile(path);
    if (FAILED(hr)) return hr;
    std::shared_ptr<StoreFile> opened(new StoreFile());
    opened->path_ = path;
    int rc = opened->db_.Open(path, db::Connection::Mode::kReadWrite);
    if (rc == SQLITE_CANTOPEN || rc == SQLITE_READONLY) return MAPI_E_NO_ACCESS;
    if (rc == SQLITE_FULL) return MAPI_E_NOT_ENOUGH_DISK;
    if (rc != SQLITE_OK) return rc == SQLITE_BUSY ? MAPI_E_BUSY : MAPI_E_CORRUPT_STORE;
    hr = opened->LoadStoreInfo();
    if (FAILED(hr)) return hr == MAPI_E_BUSY ? hr : MAPI_E_CORRUPT_STORE;
    // Files written before messages kept recipients and attachments gain the two columns;
    // on a current file the statements fail as duplicates and change nothing.
    opened->db_.Execute("ALTER TABLE messages ADD COLUMN recipients BLOB");
    opened->db_.Execute("ALTER TABLE messages ADD COLUMN attachments BLOB");
    *store = std::move(opened);
    return S_OK;
}

HRESULT StoreFile::LoadStoreInfo() {
    db::Statement select;
    if (db_.Prepare("SELECT key, value FROM store", &select) != SQLITE_OK)
        return MAPI_E_CORRUPT_STORE;
    bool haveProvider = false;
    defaultFolders_.assign(kDefaultFolderCount, 0);
    int rc;
    while ((rc = select.Step()) == SQLITE_ROW) {
        std::string key = select.Text(0);
        Binary value = select.Blob(1);
        if (key == "provider" && value.size() == sizeof provider_) {
            std::memcpy(&provider_, value.data(), value.size());
            haveProvider = true;
        } else if (key == "name") {
            displayName_.assign(reinterpret_cast<const char16_t*>(value.data()),
                                value.size() / sizeof(char16_t));
        } else if (key == "kind" && value.size() == sizeof kind_) {
            std::memcpy(&kind_, value.data(), value.size());
        } else if (key.rfind("default.", 0) == 0 && value.size() == sizeof(Key)) {
            size_t which = std::strtoul(key.c_str() + 8, nullptr, 10);
            if (which < kDefaultFolderCount)
                std::memcpy(&defaultFolders_[which], value.data(), sizeof(Key));
        }
    }
    if (rc != SQLITE_DONE) return FromSqlite(rc);
    if (!haveProvider) return MAPI_E_CORRUPT_STORE;
    return S_OK;
}

StoreFile::Key StoreFile::DefaultFolderKey(DefaultFolder folder) const {
    return defaultFolders_.empty() ? 0 : defaultFolders_[static_cast<size_t>(folder)];
}

std::vector<BYTE> StoreFile::EntryIdOf(ObjectKind kind, Key key) const {
    EntryId id;
    id.provider = provider_;
    id.kind = kind;
    id.key = key;
    return id.Encode();
}

// Read from the file each time: another process may have set the owner since this one
// opened the store.
StoreFile::Owner StoreFile::owner() {
    std::lock_guard lock(mutex_);
    Owner owner;
    db::Statement select;
    if (db_.Prepare("SELECT key, value FROM store WHERE key IN ('owner.name', 'owner.address')",
                    &select) != SQLITE_OK)
        return owner;
    while (select.Step() == SQLITE_ROW) {
        Binary value = select.Blob(1);
        (select.Text(0) == "owner.name" ? owner.name : owner.address)
            .assign(reinterpret_cast<const char16_t*>(value.data()),
                    value.size() / sizeof(char16_t));
    }
    return owner;
}

HRESULT StoreFile::SetOwner(const Owner& owner) {
    std::lock_guard lock(mutex_);
    db::Transaction tx(db_);
    HRESULT hr = FromSqlite(tx.status());
    for (const auto& [key, text] :
         {std::pair{"owner.name", &owner.name}, std::pair{"owner.address", &owner.address}}) {
        db::Statement put;
        if (SUCCEEDED(hr))
            hr = FromSqlite(db_.Prepare(
                "INSERT INTO store(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET "
                "value = excluded.value",
                &put));
        if (FAILED(hr)) break;
        put.Bind(1, key);
        put.BindBlob(2, text->data(), text->size() * sizeof(char16_t));
        hr = FromSqlite(put.Step());
    }
    return SUCCEEDED(hr) ? FromSqlite(tx.Commit()) : hr;
}

std::vector<Property> StoreFile::StoreProperties() {
    Owner owner = this->owner();
    std::vector<Property> properties = {
        {PR_DISPLAY_NAME_W, displayName_},
        {PR_STORE_KIND, std::int32_t{kind_}},
        {PR_ENTRYID, EntryIdOf(ObjectKind::kStore, 0)},
        {PR_STORE_ENTRYID, EntryIdOf(ObjectKind::kStore, 0)},
        {PR_RECORD_KEY, Binary(reinterpret_cast<const BYTE*>(&provider_),
                               reinterpret_cast<const BYTE*>(&provider_) + 16)},
        {PR_MDB_PROVIDER, Binary(reinterpret_cast<const BYTE*>(&provider_),
                                 reinterpret_cast<const BYTE*>(&provider_) + 16)},
        {PR_IPM_SUBTREE_ENTRYID,
         EntryIdOf(ObjectKind::kFolder, DefaultFolderKey(DefaultFolder::kIpmSubtree))},
    };
    for (const DefaultFolderEntry& entry : kDefaultFolders) {
        if (entry.findTag != 0)
            properties.push_back(
                {entry.findTag, EntryIdOf(ObjectKind::kFolder, DefaultFolderKey(entry.which))});
    }
    if (!owner.address.empty()) {
        properties.push_back({PR_MAILBOX_OWNER_NAME_W, owner.name});
        properties.push_back({PR_EMAIL_ADDRESS_W, owner.address});
    }
    return properties;
}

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
    std::int64_t every = std::clamp<std::int64_t>(journalKeep_, 1, 256);
    if (FAILED(hr) || seq <= journalKeep_ || seq % every != 0) return hr;
    db::Statement compact;
    hr = FromSqlite(db_.Prepare("DELETE FROM journal WHERE seq <= ?", &compact));
    if (FAILED(hr)) return hr;
    compact.Bind(1, seq - journalKeep_);
    return FromSqlite(compact.Step());
}

std::int64_t StoreFile::JournalKeep() {
    const char* text = std::getenv("STANDIN_JOURNAL_KEEP");
    long long keep = text != nullptr ? std::atoll(text) : 0;
    return keep > 0 ? keep : 10000;
}

// Keys are never given twice: a deletion remembers the highest key it took away for each
// table ("last.folders", "last.messages" in `store`), and a new row's key is one past both
// that and the highest row, so the key of a deleted newest row is not given again, also not
// by another process or after a restart. New rows write nothing extra; files written before
// the store remembered deletions go on from their highest row.
HRESULT StoreFile::NewKey(KeyTable table, Key* key) {
    db::CachedStatement next;
    HRESULT hr = FromSqlite(db_.PrepareCached(
        table == KeyTable::kMessages
            ? "SELECT MAX(IFNULL((SELECT MAX(id) FROM messages), 0), IFNULL((SELECT CAST(value "
              "AS INTEGER) FROM store WHERE key = 'last.messages'), 0)) + 1"
            : "SELECT MAX(IFNULL((SELECT MAX(id) FROM folders), 0), IFNULL((SELECT CAST(value "
              "AS INTEGER) FROM store WHERE key = 'last.folders'), 0)) + 1",
        &next));
    if (FAILED(hr)) return hr;
    int rc = next->Step();
    if (rc != SQLITE_ROW) return FromSqlite(rc == SQLITE_DONE ? SQLITE_ERROR : rc);
    *key = static_cast<Key>(next->Int(0));
    return FromSqlite(next->Step());
}

HRESULT StoreFile::RememberDeleted(KeyTable table, Key key) {
    db::CachedStatement remember;
    HRESULT hr = FromSqlite(db_.PrepareCached(
        "INSERT INTO store(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET "
        "value = MAX(IFNULL(CAST(value AS INTEGER), 0), excluded.value)",
        &remember));
    if (FAILED(hr)) return hr;
    remember->Bind(1, table == KeyTable::kMessages ? "last.messages" : "last.folders");
    remember->Bind(2, static_cast<std::int64_t>(key));
    return FromSqlite(remember->Step());
}

void StoreFile::AddMaintained(ObjectKind kind, Key key, Key parent,
                              std::vector<Property>* properties) const {
    Binary entryId = EntryIdOf(kind, key);
    properties->push_back({PR_ENTRYID, entryId});
    properties->push_back({PR_RECORD_KEY, entryId});
    properties->push_back({PR_INSTANCE_KEY, KeyBytes(key)});
    properties->push_back({PR_PARENT_ENTRYID, EntryIdOf(ObjectKind::kFolder, parent)});
    properties->push_back({PR_STORE_ENTRYID, EntryIdOf(ObjectKind::kStore, 0)});
    properties->push_back({PR_ACCESS, std::int32_t{kFullAccess}});
    properties->push_back(
        {PR_OBJECT_TYPE, std::int32_t{kind == ObjectKind::kFolder ? MAPI_FOLDER : MAPI_MESSAGE}});
}

// ---- folders ------------------------------------------------------------------------------

HRESULT StoreFile::CreateFolder(Key parent, const std::u16string& name,
                                const std::u16string& containerClass, Key* folder) {
    std::lock_guard lock(mutex_);
    db::Transaction tx(db_);
    HRESULT hr = FromSqlite(tx.status());
    if (FAILED(hr)) return hr;
    // Without a class of its own a folder holds what its parent holds, as in Outlook: a
    // folder made in a calendar is a calendar.
    std::u16string folderClass = containerClass;
    if (parent != 0) {
        std::vector<Property> parentProperties;
        hr = ReadProperties("SELECT props FROM folders WHERE id = ?", parent, &parentProperties);
        if (FAILED(hr)) return hr;
        const Property* inherited = FindProperty(parentProperties, PR_CONTAINER_CLASS_W);
        if (folderClass.empty() && inherited != nullptr)
            folderClass = std::get<std::u16string>(inherited->value);
    }
    std::int64_t now = Now();
    std::vector<Property> properties = {
        {PR_DISPLAY_NAME_W, name},
        {PR_FOLDER_TYPE, std::int32_t{parent == 0 ? FOLDER_ROOT : FOLDER_GENERIC}},
        {PR_CREATION_TIME, now},
        {PR_LAST_MODIFICATION_TIME, now}};
    if (!folderClass.empty()) properties.push_back({PR_CONTAINER_CLASS_W, folderClass});
    Binary blob = EncodePropertyList(properties);
    Key key = 0;
    hr = NewKey(KeyTable::kFolders, &key);
    if (FAILED(hr)) return hr;
    db::Statement insert;
    db_.Prepare("INSERT INTO folders(id, parent, name, props) VALUES(?, ?, ?, ?)", &insert);
    insert.Bind(1, static_cast<std::int64_t>(key));
    if (parent == 0)
        insert.BindNull(2);
    else
        insert.Bind(2, static_cast<std::int64_t>(parent));
    insert.Bind(3, Utf8(name));
    insert.BindBlob(4, blob.data(), blob.size());
    hr = FromSqlite(insert.Step());
    if (FAILED(hr)) return hr;
    *folder = key;
    hr = Journal(kObjectCreated, ObjectKind::kFolder, *folder, parent, 0);
    return SUCCEEDED(hr) ? CommitChange(tx) : hr;
}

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
    properties->push_back({PR_CONTENT_COUNT, static_cast<std::int32_t>(select->Int(1))});
    properties->push_back({PR_SUBFOLDERS, select->Int(2) != 0});
    return S_OK;
}

HRESULT StoreFile::SubFolders(Key folder, std::vector<Key>* folders) {
    std::lock_guard lock(mutex_);
    return ReadKeys("SELECT id FROM folders WHERE parent = ? ORDER BY id", folder, folders);
}

// The keys a query with one key parameter gives, in its order.
HRESULT StoreFile::ReadKeys(const char* sql, Key key, std::vector<Key>* keys) {
    keys->clear();
    db::Statement select;
    HRESULT hr = FromSqlite(db_.Prepare(sql, &select));
    if (FAILED(hr)) return hr;
    select.Bind(1, static_cast<std::int64_t>(key));
    int rc;
    while ((rc = select.Step()) == SQLITE_ROW)
        keys->push_back(static_cast<Key>(select.Int(0)));
    return FromSqlite(rc);
}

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
    if (SUCCEEDED(hr)) hr = Journal(kObjectModified, ObjectKind::kFolder, folder, 0, 0);
    return SUCCEEDED(hr) ? CommitChange(tx) : hr;
}

// The folder's parent (0 for the root); the caller holds the lock.
HRESULT StoreFile::ParentOf(Key folder, Key* parent) {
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
    for (size_t i = 0; i < doomed.size(); ++i) {
        std::vector<Key> children;
        hr = ReadKeys("SELECT id FROM folders WHERE parent = ?", doomed[i], &children);
        if (FAILED(hr)) return hr;
        doomed.insert(doomed.end(), children.begin(), children.end());
    }
    if (!withContents && doomed.size() > 1) return MAPI_E_HAS_FOLDERS;
    for (Key id : doomed) {
        db::Statement count;
        db_.Prepare("SELECT count(*), MAX(id) FROM messages WHERE folder = ?", &count);
        count.Bind(1, static_cast<std::int64_t>(id));
        bool hasMessages = count.Step() == SQLITE_ROW && count.Int(0) > 0;
        if (hasMessages && !withContents) return MAPI_E_HAS_MESSAGES;
        if (hasMessages &&
            FAILED(hr = RememberDeleted(KeyTable::kMessages, static_cast<Key>(count.Int(1)))))
            return hr;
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
    if (db_.Changes() == 0) return MAPI_E_NOT_FOUND;
    hr = Journal(kObjectDeleted, ObjectKind::kFolder, folder, 0, 0);
    return SUCCEEDED(hr) ? CommitChange(tx) : hr;
}

// ---- messages -----------------------------------------------------------------------------

HRESULT StoreFile::SaveMessage(Key folder, const std::vector<Property>& properties, Key* message) {
    return WriteMessage(folder, properties, nullptr, message);
}

HRESULT StoreFile::SaveMessageContent(Key folder, const MessageContent& content, Key* message) {
    return WriteMessage(folder, content.props, &content, message);
}

// Writes a message; with `parts` its recipients and attachments as well, otherwise a stored
// message keeps its own.
HRESULT StoreFile::WriteMessage(Key folder, const std::vector<Property>& properties,
                                const MessageContent* parts, Key* message) {
    std::vector<Property> kept;
    std::int32_t flags = 0;
    for (const Property& p : properties) {
        if (!p.Valid()) return MAPI_E_INVALID_PARAMETER;
        if (p.tag == PR_MESSAGE_FLAGS) flags = std::get<std::int32_t>(p.value);
        if (!IsMaintainedProperty(p.tag)) kept.push_back(p);
    }
    Binary blob = EncodePropertyList(kept);
    Binary recipients = parts ? EncodeRows(parts->recipients) : Binary();
    Binary attachments = parts ? EncodeRows(parts->attachments) : Binary();
    std::lock_guard lock(mutex_);
    db::Transaction tx(db_);
    HRESULT hr = FromSqlite(tx.status());
    if (FAILED(hr)) return hr;
    db::CachedStatement exists;
    hr = FromSqlite(db_.PrepareCached("SELECT 1 FROM folders WHERE id = ?", &exists));
    if (FAILED(hr)) return hr;
    exists->Bind(1, static_cast<std::int64_t>(folder));
    if (exists->Step() != SQLITE_ROW) return MAPI_E_NOT_FOUND;
    // Without `parts` (?5 and ?6 null) a stored message keeps its recipients and attachments;
    // the size counts them either way, and MSGFLAG_HASATTACH (16) follows the attachment rows
    // (a list without rows is 4 bytes).
    bool fresh = *message == 0;
    Key key = *message;
    if (fresh && FAILED(hr = NewKey(KeyTable::kMessages, &key))) return hr;
    db::CachedStatement write;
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
    std::int64_t now = Now();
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
    if (!fresh && db_.Changes() == 0) return MAPI_E_OBJECT_DELETED;
    hr = Journal(fresh ? kObjectCreated : kObjectModified, ObjectKind::kMessage, key, folder, 0);
    if (SUCCEEDED(hr)) hr = CommitChange(tx);
    if (SUCCEEDED(hr)) *message = key;
    return hr;
}

HRESULT StoreFile::SetMessageFlags(Key folder, Key message, ULONG flags) {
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
    if (db_.Changes() == 0) return MAPI_E_OBJECT_DELETED;
    hr = Journal(kObjectModified, ObjectKind::kMessage, message, folder, 0);
    return SUCCEEDED(hr) ? CommitChange(tx) : hr;
}

HRESULT StoreFile::MessageContentOf(Key message, MessageContent* content) {
    HRESULT hr = MessageProperties(message, &content->props);
    if (FAILED(hr)) return hr;
    std::lock_guard lock(mutex_);
    db::CachedStatement select;
    hr = FromSqlite(
        db_.PrepareCached("SELECT recipients, attachments FROM messages WHERE id = ?", &select));
    if (FAILED(hr)) return hr;
    select->Bind(1, static_cast<std::int64_t>(message));
    if (select->Step() != SQLITE_ROW) return MAPI_E_NOT_FOUND;
    Binary recipients = select->Blob(0), attachments = select->Blob(1);
    hr = DecodeRows(recipients, &content->recipients);
    return SUCCEEDED(hr) ? DecodeRows(attachments, &content->attachments) : hr;
}

// The columns MessageFromRow reads, in its order.
#define MESSAGE_COLUMNS "id, folder, flags, size, created, modified, props"

HRESULT StoreFile::MessageFromRow(const db::Statement& select,
                                  std::vector<Property>* properties) const {
    Binary blob = select.Blob(6);
    HRESULT hr = DecodePropertyList(blob.data(), blob.size(), properties);
    if (FAILED(hr)) return hr;
    AddMaintained(ObjectKind::kMessage, static_cast<Key>(select.Int(0)),
                  static_cast<Key>(select.Int(1)), properties);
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
    if (rc == SQLITE_DONE) return MAPI_E_NOT_FOUND;
    if (rc != SQLITE_ROW) return FromSqlite(rc);
    return MessageFromRow(*select, properties);
}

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
        if (FAILED(hr)) return hr;
        messages->emplace_back(static_cast<Key>(select.Int(0)), std::move(properties));
    }
    return FromSqlite(rc);
}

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

HRESULT StoreFile::MessagesProperties(const std::vector<Key>& keys,
                                      std::vector<std::vector<Property>>* properties) {
    std::lock_guard lock(mutex_);
    properties->assign(keys.size(), {});
    db::Statement select;
    HRESULT hr =
        FromSqlite(db_.Prepare("SELECT " MESSAGE_COLUMNS " FROM messages WHERE id = ?", &select));
    for (size_t i = 0; i < keys.size() && SUCCEEDED(hr); ++i) {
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

HRESULT StoreFile::Messages(Key folder, std::vector<Key>* messages) {
    std::lock_guard lock(mutex_);
    return ReadKeys("SELECT id FROM messages WHERE folder = ? ORDER BY id", folder, messages);
}

HRESULT StoreFile::DeleteMessage(Key message) {
    std::lock_guard lock(mutex_);
    db::Transaction tx(db_);
    HRESULT hr = FromSqlite(tx.status());
    if (FAILED(hr)) return hr;
    db::Statement select;
    db_.Prepare("SELECT folder FROM messages WHERE id = ?", &select);
    select.Bind(1, static_cast<std::int64_t>(message));
    if (select.Step() != SQLITE_ROW) return MAPI_E_NOT_FOUND;
    Key folder = static_cast<Key>(select.Int(0));
    db::Statement drop;
    db_.Prepare("DELETE FROM messages WHERE id = ?", &drop);
    drop.Bind(1, static_cast<std::int64_t>(message));
    hr = FromSqlite(drop.Step());
    if (SUCCEEDED(hr)) hr = RememberDeleted(KeyTable::kMessages, message);
    if (SUCCEEDED(hr)) hr = Journal(kObjectDeleted, ObjectKind::kMessage, message, folder, 0);
    return SUCCEEDED(hr) ? CommitChange(tx) : hr;
}

HRESULT StoreFile::MoveMessage(Key message, Key folder) {
    std::lock_guard lock(mutex_);
    db::Transaction tx(db_);
    HRESULT hr = FromSqlite(tx.status());
    if (FAILED(hr)) return hr;
    db::Statement select;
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
    if (SUCCEEDED(hr)) hr = Journal(kObjectMoved, ObjectKind::kMessage, message, folder, oldFolder);
    return SUCCEEDED(hr) ? CommitChange(tx) : hr;
}

// ---- named properties ---------------------------------------------------------------------

HRESULT StoreFile::IdFromName(const PropertyName& name, bool create, ULONG* id) {
    if (name.kind != MNID_ID && name.kind != MNID_STRING) return MAPI_E_INVALID_PARAMETER;
    std::lock_guard lock(mutex_);
    std::int64_t lid = name.kind == MNID_ID ? name.id : 0;
    std::string text = name.kind == MNID_STRING ? Utf8(name.name) : std::string();
    auto bind = [&](db::Statement& s, int first) {
        s.BindBlob(first, &name.set, sizeof name.set);
        s.Bind(first + 1, std::int64_t{name.kind});
        s.Bind(first + 2, lid);
        s.Bind(first + 3, text);
    };
    auto lookUp = [&] {
        db::CachedStatement select;
        if (db_.PrepareCached(
                "SELECT id FROM names WHERE guid = ? AND kind = ? AND lid = ? AND name = ?",
                &select) != SQLITE_OK)
            return false;
        bind(*select, 1);
        if (select->Step() != SQLITE_ROW) return false;
        *id = static_cast<ULONG>(select->Int(0));
        return true;
    };
    if (lookUp()) return S_OK;
    if (!create) return MAPI_E_NOT_FOUND;
    // Another process may have named it since the look-up: looked up again under the
    // write lock the transaction holds, so a name is inserted once.
    db::Transaction tx(db_);
    HRESULT hr = FromSqlite(tx.status());
    if (FAILED(hr)) return hr;
    if (lookUp()) return S_OK;
    db::Statement insert;
    db_.Prepare(
        "INSERT INTO names(id, guid, kind, lid, name) "
        "VALUES((SELECT IFNULL(MAX(id), 32767) + 1 FROM names), ?, ?, ?, ?)",
        &insert);
    bind(insert, 1);
    hr = FromSqlite(insert.Step());
    if (FAILED(hr)) return hr;
    std::int64_t assigned = db_.LastInsertRowId();
    if (assigned > 0xFFFE) return MAPI_E_TOO_BIG;  // the transaction is rolled back
    hr = FromSqlite(tx.Commit());
    if (SUCCEEDED(hr)) *id = static_cast<ULONG>(assigned);
    return hr;
}

HRESULT StoreFile::NameFromId(ULONG id, PropertyName* name) {
    std::lock_guard lock(mutex_);
    db::CachedStatement select;
    HRESULT hr = FromSqlite(
        db_.PrepareCached("SELECT guid, kind, lid, name FROM names WHERE id = ?", &select));
    if (FAILED(hr)) return hr;
    select->Bind(1, std::int64_t{id});
    if (select->Step() != SQLITE_ROW) return MAPI_E_NOT_FOUND;
    Binary guid = select->Blob(0);
    if (guid.size() != sizeof name->set) return MAPI_E_CORRUPT_STORE;
    std::memcpy(&name->set, guid.data(), guid.size());
    name->kind = static_cast<ULONG>(select->Int(1));
    name->id = static_cast<LONG>(select->Int(2));
    name->name = Utf8ToUtf16(select->Text(3));
    return S_OK;
}

}  // namespace mapi
