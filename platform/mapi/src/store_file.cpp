// The store file's schema, creating and opening a file, the store's own properties and the
// named-property map; folders and messages are in store_file_objects.cpp, the row reads
// tables are built from in store_file_tables.cpp, the change journal in
// store_file_journal.cpp.
#include "mapi/store_file.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "com/bstr.h"
#include "store_file_internal.h"
#include "win/guid.h"

namespace mapi {

using namespace storefile;

namespace {

// Written to the store table under the key version at creation; LoadStoreInfo does not read it
// back.
constexpr int kSchemaVersion = 1;
// The number of slots in the default-folder list: one per DefaultFolder value up to kNotes. kNotes
// must stay the last enumerator for the list to cover every value, including kRoot and
// kIpmSubtree.
constexpr size_t kDefaultFolderCount = static_cast<size_t>(DefaultFolder::kNotes) + 1;

// Folder names are unique per parent without regard to ASCII case (NOCASE), so a second Inbox
// named inbox under the same parent fails with SQLITE_CONSTRAINT, which FromSqlite reports as
// MAPI_E_COLLISION. Journal sequence numbers are AUTOINCREMENT, so they are never reused after
// deletes.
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

// Values that AddMaintained writes as PR_OBJECT_TYPE.
constexpr LONG MAPI_FOLDER = 3;
constexpr LONG MAPI_MESSAGE = 5;
// Written as PR_ACCESS on every folder and message by AddMaintained.
constexpr LONG kFullAccess = 0x3F;

// One default folder to create under the top of the information store, with its display name and
// container class.
struct DefaultFolderEntry {
    DefaultFolder which;
    const char16_t* name;
    const char16_t* containerClass;
    ULONG findTag;  // the tag that leads to it (on the store or the root folder), or 0
};

// Inbox has no finding tag, so StoreProperties publishes no entry identifier for it; the other
// nine appear as store properties.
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

// Reports whether a tag is in the fixed set the store treats as maintained. The seven tags that
// AddMaintained writes are all in it, along with sizes, flags, times and folder counts.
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

namespace storefile {

// SQLITE_ROW and SQLITE_DONE count as success so a Step result can be passed straight through.
// Codes not listed become MAPI_E_CALL_FAILED.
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

// The current time as the 64-bit FILETIME count.
std::int64_t Now() {
    win::FILETIME now;
    win::GetSystemTimeAsFileTime(&now);
    return static_cast<std::int64_t>(win::FileTimeToUInt64(now));
}

// The key's 8 bytes in host byte order, used as PR_INSTANCE_KEY.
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
    // The count and lengths are native-endian. For example, two rows whose lists encode to 10 and
    // 0 bytes give 4 + (4 + 10) + (4 + 0) = 22 bytes.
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
    // An empty blob, as from a NULL column, decodes as no rows; an encoded empty set is instead
    // the 4-byte count 0.
    if (bytes.empty()) return S_OK;
    size_t offset = 0;
    auto get32 = [&](std::uint32_t* value) {
        if (bytes.size() - offset < 4) return false;
        std::memcpy(value, bytes.data() + offset, 4);
        offset += 4;
        return true;
    };
    std::uint32_t count = 0;
    // Every row takes at least its 4-byte length, so a count larger than the blob is rejected
    // before the loop.
    if (!get32(&count) || count > bytes.size()) return MAPI_E_CORRUPT_DATA;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t length = 0;
        // length is checked against the bytes left rather than by adding it to offset, so the
        // check cannot overflow.
        if (!get32(&length) || length > bytes.size() - offset) return MAPI_E_CORRUPT_DATA;
        std::vector<Property> row;
        HRESULT hr = DecodePropertyList(bytes.data() + offset, length, &row);
        if (FAILED(hr)) return hr;
        offset += length;
        rows->push_back(std::move(row));
    }
    // Any bytes left after the last row make the blob corrupt.
    return offset == bytes.size() ? S_OK : MAPI_E_CORRUPT_DATA;
}

}  // namespace storefile

// Writes three length-prefixed parts in a fixed order: property list, recipients, attachments. A
// message with no recipients still writes a part of 4 bytes holding the row count 0.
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
        // Each part needs its 4-byte length and that many bytes after it. A short blob, or extra
        // bytes after the third part, is MAPI_E_CORRUPT_DATA.
        if (bytes.size() - offset < 4) return MAPI_E_CORRUPT_DATA;
        std::memcpy(&length, bytes.data() + offset, 4);
        offset += 4;
        if (length > bytes.size() - offset) return MAPI_E_CORRUPT_DATA;
        part.assign(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                    bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
        offset += length;
    }
    if (offset != bytes.size()) return MAPI_E_CORRUPT_DATA;
    // The parts are decoded only after the whole layout has been checked, and the first failure is
    // returned. content may be partly filled when decoding fails.
    HRESULT hr = DecodePropertyList(parts[0].data(), parts[0].size(), &content->props);
    if (SUCCEEDED(hr)) hr = DecodeRows(parts[1], &content->recipients);
    return SUCCEEDED(hr) ? DecodeRows(parts[2], &content->attachments) : hr;
}

// An existing path is never overwritten. provider may be null, in which case Initialize makes a
// new GUID.
HRESULT StoreFile::Create(const std::string& path, const std::u16string& displayName, LONG kind,
                          std::shared_ptr<StoreFile>* store, const GUID* provider) {
    std::error_code error;
    if (std::filesystem::exists(path, error)) return MAPI_E_COLLISION;
    std::shared_ptr<StoreFile> created(new StoreFile());
    created->path_ = path;
    HRESULT hr = FromSqlite(created->db_.Open(path, db::Connection::Mode::kCreate));
    if (SUCCEEDED(hr)) hr = created->Initialize(displayName, kind, provider);
    if (FAILED(hr)) {
        // Dropping the store first closes its connection before the half-made file is deleted.
        created.reset();
        std::filesystem::remove(path, error);
        return hr;
    }
    *store = std::move(created);
    return S_OK;
}

HRESULT StoreFile::Initialize(const std::u16string& displayName, LONG kind,
                              const GUID* givenProvider) {
    // The schema and the store's keys are written in one transaction; the default folders are
    // created only after it commits.
    db::Transaction tx(db_);
    HRESULT hr = FromSqlite(tx.status());
    if (SUCCEEDED(hr)) hr = FromSqlite(db_.Execute(kSchema));
    win::GUID provider = givenProvider != nullptr ? *givenProvider : win::NewGuid();
    // put does nothing once hr has failed, so the first failure is the one returned and the later
    // keys are skipped.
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
    // The name is stored as raw UTF-16 code units without a terminator; LoadStoreInfo reads it
    // back by dividing the byte count by two.
    put("name", displayName.data(), displayName.size() * sizeof(char16_t));
    put("kind", &kind, sizeof kind);
    if (SUCCEEDED(hr)) hr = FromSqlite(tx.Commit());
    if (SUCCEEDED(hr)) hr = LoadStoreInfo();  // the provider uid, for the folders' identifiers
    // The folder tree: the root, the top of the information store, the default folders; the
    // store remembers which folders are the default ones.
    std::vector<Key> defaults(kDefaultFolderCount, 0);
    // defaults is indexed by DefaultFolder, and CreateFolder fills each slot's Key through the
    // reference passed to it.
    Key& root = defaults[static_cast<size_t>(DefaultFolder::kRoot)];
    Key& subtree = defaults[static_cast<size_t>(DefaultFolder::kIpmSubtree)];
    // The root has parent 0 and an empty name and container class.
    if (SUCCEEDED(hr)) hr = CreateFolder(0, u"", u"", &root);
    if (SUCCEEDED(hr)) hr = CreateFolder(root, u"Top of Information Store", u"", &subtree);
    for (const DefaultFolderEntry& entry : kDefaultFolders) {
        if (SUCCEEDED(hr))
            hr = CreateFolder(subtree, entry.name, entry.containerClass,
                              &defaults[static_cast<size_t>(entry.which)]);
    }
    // Each slot is stored as default.<index> holding the raw Key, for example default.0 for index
    // 0. The loop stops at the first failure.
    for (size_t i = 0; i < defaults.size() && SUCCEEDED(hr); ++i) {
        std::string key = "default." + std::to_string(i);
        put(key.c_str(), &defaults[i], sizeof(Key));
    }
    // The store info is reloaded so defaultFolders_ picks up the keys just written.
    return SUCCEEDED(hr) ? LoadStoreInfo() : hr;
}

namespace {

// Whether the file at `path` is a store, found without changing it: SQLite would make an
// empty file a database and another database a WAL one when opened for writing.
HRESULT CheckStoreFile(const std::string& path) {
    std::error_code error;
    auto status = std::filesystem::status(path, error);
    if (!std::filesystem::exists(status)) return MAPI_E_NOT_FOUND;
    // A directory, a special file or a zero-length file is reported as corrupt before SQLite sees
    // it.
    if (!std::filesystem::is_regular_file(status) || std::filesystem::file_size(path, error) == 0)
        return MAPI_E_CORRUPT_STORE;
    // Read and write permission on the file itself is required, because Open uses read-write mode.
    if (::access(path.c_str(), R_OK | W_OK) != 0) return MAPI_E_NO_ACCESS;
    db::Connection probe;
    int rc = probe.Open(path, db::Connection::Mode::kReadOnly);
    db::Statement select;
    if (rc == SQLITE_OK)
        rc = probe.Prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'store'",
                           &select);
    // An SQLite file without the store table counts as not a database.
    if (rc == SQLITE_OK) rc = select.Step() == SQLITE_ROW ? SQLITE_OK : SQLITE_NOTADB;
    if (rc == SQLITE_CANTOPEN || rc == SQLITE_PERM || rc == SQLITE_READONLY)
        return MAPI_E_NO_ACCESS;  // the file is there: its folder or log is not ours to use
    // Busy passes through as MAPI_E_BUSY so callers can try again; any other failure means the
    // file is not a usable store.
    return rc == SQLITE_OK || rc == SQLITE_BUSY ? FromSqlite(rc) : MAPI_E_CORRUPT_STORE;
}

}  // namespace

HRESULT StoreFile::Open(const std::string& path, std::shared_ptr<StoreFile>* store) {
    HRESULT hr = CheckStoreFile(path);
    if (FAILED(hr)) return hr;
    std::shared_ptr<StoreFile> opened(new StoreFile());
    opened->path_ = path;
    int rc = opened->db_.Open(path, db::Connection::Mode::kReadWrite);
    // These codes are mapped here rather than through FromSqlite, so that a file SQLite cannot
    // open for writing reads as no access and any other unexpected code as a corrupt store.
    if (rc == SQLITE_CANTOPEN || rc == SQLITE_READONLY) return MAPI_E_NO_ACCESS;
    if (rc == SQLITE_FULL) return MAPI_E_NOT_ENOUGH_DISK;
    if (rc != SQLITE_OK) return rc == SQLITE_BUSY ? MAPI_E_BUSY : MAPI_E_CORRUPT_STORE;
    hr = opened->LoadStoreInfo();
    // Failures reading the store table other than busy, including a missing provider, are reported
    // as a corrupt store.
    if (FAILED(hr)) return hr == MAPI_E_BUSY ? hr : MAPI_E_CORRUPT_STORE;
    // Files written before messages kept recipients and attachments gain the two columns;
    // on a current file the statements fail as duplicates and change nothing.
    opened->db_.Execute("ALTER TABLE messages ADD COLUMN recipients BLOB");
    opened->db_.Execute("ALTER TABLE messages ADD COLUMN attachments BLOB");
    *store = std::move(opened);
    return S_OK;
}

// Rebuilds the store's cached identity from the store table. Unknown keys and values of the wrong
// size are ignored, and only the provider is required.
HRESULT StoreFile::LoadStoreInfo() {
    db::Statement select;
    if (db_.Prepare("SELECT key, value FROM store", &select) != SQLITE_OK)
        return MAPI_E_CORRUPT_STORE;
    bool haveProvider = false;
    // The default-folder slots are reset to 0 first, so a slot with no default.<n> row reads as 0.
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
        } else if (key == "dav.home") {
            replica_ = true;
        } else if (key == "kind" && value.size() == sizeof kind_) {
            std::memcpy(&kind_, value.data(), value.size());
        } else if (key.rfind("default.", 0) == 0 && value.size() == sizeof(Key)) {
            // A suffix that is not a number parses as 0, and an index at or beyond
            // kDefaultFolderCount is dropped.
            size_t which = std::strtoul(key.c_str() + 8, nullptr, 10);
            if (which < kDefaultFolderCount)
                std::memcpy(&defaultFolders_[which], value.data(), sizeof(Key));
        }
    }
    // A step error other than the end of rows is returned, mapped, before the provider check runs.
    if (rc != SQLITE_DONE) return FromSqlite(rc);
    if (!haveProvider) return MAPI_E_CORRUPT_STORE;
    return S_OK;
}

// Returns 0 until LoadStoreInfo has filled the list.
StoreFile::Key StoreFile::DefaultFolderKey(DefaultFolder folder) const {
    return defaultFolders_.empty() ? 0 : defaultFolders_[static_cast<size_t>(folder)];
}

// An entry identifier carries this store's provider GUID, the object kind and the key. The
// session's StoreOf tells stores apart by the provider alone.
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
    // If the query cannot be prepared, an empty owner is returned, and StoreProperties then leaves
    // out the owner tags.
    if (db_.Prepare("SELECT key, value FROM store WHERE key IN ('owner.name', 'owner.address')",
                    &select) != SQLITE_OK)
        return owner;
    while (select.Step() == SQLITE_ROW) {
        // Values are raw UTF-16 bytes. Only the two selected keys come back, so any row not named
        // owner.name is the address.
        Binary value = select.Blob(1);
        (select.Text(0) == "owner.name" ? owner.name : owner.address)
            .assign(reinterpret_cast<const char16_t*>(value.data()),
                    value.size() / sizeof(char16_t));
    }
    return owner;
}

// Both values are written in one transaction, so readers see both or neither. PutStoreValue
// replaces a value that already exists.
HRESULT StoreFile::SetOwner(const Owner& owner) {
    std::lock_guard lock(mutex_);
    db::Transaction tx(db_);
    HRESULT hr = FromSqlite(tx.status());
    for (const auto& [key, text] :
         {std::pair{"owner.name", &owner.name}, std::pair{"owner.address", &owner.address}}) {
        if (SUCCEEDED(hr)) hr = PutStoreValue(key, text->data(), text->size() * sizeof(char16_t));
    }
    return SUCCEEDED(hr) ? FromSqlite(tx.Commit()) : hr;
}

// Inserts the key or, if it exists, replaces its value. It takes no lock or transaction of its
// own; in SetOwner the caller supplies both.
HRESULT StoreFile::PutStoreValue(const std::string& key, const void* data, size_t size) {
    db::Statement put;
    HRESULT hr = FromSqlite(db_.Prepare(
        "INSERT INTO store(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET "
        "value = excluded.value",
        &put));
    if (FAILED(hr)) return hr;
    put.Bind(1, key);
    put.BindBlob(2, data, size);
    return FromSqlite(put.Step());
}

// owner() is read first and queries the file under mutex_ on every call.
std::vector<Property> StoreFile::StoreProperties() {
    Owner owner = this->owner();
    // The record key and the provider are both the provider GUID's 16 bytes.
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
    // The owner name and address are published only when an address is set; a name alone is not
    // shown.
    if (!owner.address.empty()) {
        properties.push_back({PR_MAILBOX_OWNER_NAME_W, owner.name});
        properties.push_back({PR_EMAIL_ADDRESS_W, owner.address});
    }
    return properties;
}

// Appends the seven identity properties that every folder and message carries. The record key
// equals the entry identifier, and the instance key is the key's raw 8 bytes.
void StoreFile::AddMaintained(ObjectKind kind, Key key, Key parent,
                              std::vector<Property>* properties) const {
    Binary entryId = EntryIdOf(kind, key);
    properties->push_back({PR_ENTRYID, entryId});
    properties->push_back({PR_RECORD_KEY, entryId});
    properties->push_back({PR_INSTANCE_KEY, KeyBytes(key)});
    // The parent is always encoded as a folder, so an object with parent 0 gets a folder
    // identifier with key 0.
    properties->push_back({PR_PARENT_ENTRYID, EntryIdOf(ObjectKind::kFolder, parent)});
    properties->push_back({PR_STORE_ENTRYID, EntryIdOf(ObjectKind::kStore, 0)});
    properties->push_back({PR_ACCESS, std::int32_t{kFullAccess}});
    properties->push_back(
        {PR_OBJECT_TYPE, std::int32_t{kind == ObjectKind::kFolder ? MAPI_FOLDER : MAPI_MESSAGE}});
}

// ---- named properties ---------------------------------------------------------------------

HRESULT StoreFile::IdFromName(const PropertyName& name, bool create, ULONG* id) {
    // Only numeric (MNID_ID) and string (MNID_STRING) names are accepted.
    if (name.kind != MNID_ID && name.kind != MNID_STRING) return MAPI_E_INVALID_PARAMETER;
    std::lock_guard lock(mutex_);
    // Unused fields are stored as 0 and the empty string, so a numeric name and a string name in
    // the same set never share a row of the unique (guid, kind, lid, name) index.
    std::int64_t lid = name.kind == MNID_ID ? name.id : 0;
    std::string text = name.kind == MNID_STRING ? Utf8(name.name) : std::string();
    auto bind = [&](db::Statement& s, int first) {
        s.BindBlob(first, &name.set, sizeof name.set);
        s.Bind(first + 1, std::int64_t{name.kind});
        s.Bind(first + 2, lid);
        s.Bind(first + 3, text);
    };
    // Looks up with a cached statement under mutex_. It returns false both when no row matches and
    // when the query cannot be prepared, so a prepare failure falls through to creation.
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
    // write lock the transaction holds, so a name is inserted once. Not synced on its own
    // (a fresh store names a few dozen at its first items): the commit of whatever uses the
    // id comes later in the log and syncs it too.
    UnsyncedCommits unsynced(db_);
    db::Transaction tx(db_);
    HRESULT hr = FromSqlite(tx.status());
    if (FAILED(hr)) return hr;
    if (lookUp()) return S_OK;
    db::Statement insert;
    // New ids follow the current largest, starting at 32768 in an empty table: the first name gets
    // 32768, the next 32769.
    db_.Prepare(
        "INSERT INTO names(id, guid, kind, lid, name) "
        "VALUES((SELECT IFNULL(MAX(id), 32767) + 1 FROM names), ?, ?, ?, ?)",
        &insert);
    bind(insert, 1);
    hr = FromSqlite(insert.Step());
    if (FAILED(hr)) return hr;
    std::int64_t assigned = db_.LastInsertRowId();
    // Ids run up to 0xFFFE, so the name that would take 65535 fails with MAPI_E_TOO_BIG.
    if (assigned > 0xFFFE) return MAPI_E_TOO_BIG;  // the transaction is rolled back
    hr = FromSqlite(tx.Commit());
    if (SUCCEEDED(hr)) *id = static_cast<ULONG>(assigned);
    return hr;
}

// Reverses IdFromName. An unknown id gives MAPI_E_NOT_FOUND, and a stored GUID of the wrong size
// gives MAPI_E_CORRUPT_STORE.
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
