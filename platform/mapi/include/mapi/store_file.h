// One message store: a SQLite file (WAL, so several processes read and write it at once)
// holding the store's folders, messages and named-property mapping. This is the engine the
// MAPI objects (stores, folders, messages) are built on.
//
// A message's properties are kept together as one storage-form list; the columns every
// contents table shows (flags, size, modification time) are kept beside it. Each change is
// one SQLite transaction, so a writer killed mid-save leaves the message as it was before or
// after, and each change adds a line to the store's change journal, which readers in other
// processes follow.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "mapi/entryid.h"
#include "mapi/name_map.h"
#include "mapi/property.h"

namespace mapi {

// Default folders a store is created with, found as MAPI clients find them.
enum class DefaultFolder {
    kRoot,
    kIpmSubtree,
    kInbox,
    kOutbox,
    kSentItems,
    kDeletedItems,
    kDrafts,
    kCalendar,
    kContacts,
    kTasks,
    kJournal,
    kNotes
};

// Store-level tags that lead to the default folders.
inline constexpr ULONG PR_IPM_SUBTREE_ENTRYID = PROP_TAG(PT_BINARY, 0x35E0);
inline constexpr ULONG PR_IPM_OUTBOX_ENTRYID = PROP_TAG(PT_BINARY, 0x35E2);
inline constexpr ULONG PR_IPM_WASTEBASKET_ENTRYID = PROP_TAG(PT_BINARY, 0x35E3);
inline constexpr ULONG PR_IPM_SENTMAIL_ENTRYID = PROP_TAG(PT_BINARY, 0x35E4);
inline constexpr ULONG PR_IPM_APPOINTMENT_ENTRYID = PROP_TAG(PT_BINARY, 0x36D0);
inline constexpr ULONG PR_IPM_CONTACT_ENTRYID = PROP_TAG(PT_BINARY, 0x36D1);
inline constexpr ULONG PR_IPM_JOURNAL_ENTRYID = PROP_TAG(PT_BINARY, 0x36D2);
inline constexpr ULONG PR_IPM_NOTE_ENTRYID = PROP_TAG(PT_BINARY, 0x36D3);
inline constexpr ULONG PR_IPM_TASK_ENTRYID = PROP_TAG(PT_BINARY, 0x36D4);
inline constexpr ULONG PR_IPM_DRAFTS_ENTRYID = PROP_TAG(PT_BINARY, 0x36D7);

// The store kind (3 mailbox, 5 public folders, other values personal stores), a property of
// this provider's stores and of the rows of the message-store table.
inline constexpr ULONG PR_STORE_KIND = PROP_TAG(PT_LONG, 0x6701);

// The person a mailbox store belongs to: the owner's name, and the address mail for them is
// delivered by (a store property here, PR_EMAIL_ADDRESS as on address-book entries).
inline constexpr ULONG PR_MAILBOX_OWNER_NAME_W = PROP_TAG(PT_UNICODE, 0x661C);

// PR_FOLDER_TYPE values.
inline constexpr LONG FOLDER_ROOT = 0;
inline constexpr LONG FOLDER_GENERIC = 1;

// Properties the store computes (identifiers, keys, size, times, counts); what a client sets
// for them is not kept.
bool IsMaintainedProperty(ULONG tag);

// A message with its recipients and attachments, each a property list (recipients carry
// PR_ROWID, attachments PR_ATTACH_NUM).
struct MessageContent {
    std::vector<Property> props;
    std::vector<std::vector<Property>> recipients;
    std::vector<std::vector<Property>> attachments;
};

// A whole message in storage form (the three parts, each with its byte length), as an
// embedded message is kept inside the attachment that holds it; MAPI_E_CORRUPT_DATA when
// `bytes` is not one.
Binary EncodeMessageContent(const MessageContent& content);
HRESULT DecodeMessageContent(const Binary& bytes, MessageContent* content);

class StoreFile final : public NameMap {
  public:
    using Key = std::uint64_t;

    // A new store at `path` (which must not exist) with its default folders; its provider
    // GUID is `provider` when given, else a new one.
    static HRESULT Create(const std::string& path, const std::u16string& displayName, LONG kind,
                          std::shared_ptr<StoreFile>* store, const GUID* provider = nullptr);
    // MAPI_E_NOT_FOUND when there is no file, MAPI_E_CORRUPT_STORE when it is not a store
    // (a file that is not one is left as it is), MAPI_E_NO_ACCESS when it cannot be written.
    static HRESULT Open(const std::string& path, std::shared_ptr<StoreFile>* store);

    const GUID& provider() const { return provider_; }
    const std::u16string& displayName() const { return displayName_; }
    LONG kind() const { return kind_; }
    const std::string& path() const { return path_; }
    Key DefaultFolderKey(DefaultFolder folder) const;
    std::vector<BYTE> EntryIdOf(ObjectKind kind, Key key) const;
    // The store's own properties (display name, kind, the default-folder entry identifiers,
    // the owner's name and address when it has an owner).
    std::vector<Property> StoreProperties();

    // The owner of a mailbox: local delivery puts mail addressed to `address` (compared
    // without regard to case) into this store. Empty when the store has none. Kept in the
    // file, so a change made by another process shows at once.
    struct Owner {
        std::u16string name;
        std::u16string address;
    };
    Owner owner();
    HRESULT SetOwner(const Owner& owner);

    // Folders. Names are unique among siblings, compared without regard to case. A folder
    // created without a container class takes its parent's.
    HRESULT CreateFolder(Key parent, const std::u16string& name,
                         const std::u16string& containerClass, Key* folder);
    // With `counts` false the counted properties (PR_CONTENT_COUNT, PR_SUBFOLDERS), which
    // cost a look at every message of the folder, are left out.
    HRESULT FolderProperties(Key folder, std::vector<Property>* properties, bool counts = true);
    HRESULT SubFolders(Key folder, std::vector<Key>* folders);
    HRESULT FindFolder(Key parent, const std::u16string& name, Key* folder);
    HRESULT RenameFolder(Key folder, const std::u16string& name);
    HRESULT MoveFolder(Key folder, Key newParent);
    // MAPI_E_HAS_FOLDERS / MAPI_E_HAS_MESSAGES unless `withContents`.
    HRESULT DeleteFolder(Key folder, bool withContents);

    // Messages. SaveMessage writes a whole property list in one transaction: a new message
    // when `*message` is 0 (its key comes back), else it replaces the stored one. The
    // maintained properties (identifiers, keys, size, times, access) are set here.
    HRESULT SaveMessage(Key folder, const std::vector<Property>& properties, Key* message);
    HRESULT MessageProperties(Key message, std::vector<Property>* properties);
    // Changes a stored message's PR_MESSAGE_FLAGS alone (its read state): the modification
    // time stays, as a read-state change leaves it in MAPI stores; watchers see a change.
    HRESULT SetMessageFlags(Key folder, Key message, ULONG flags);
    // The whole message: properties (with the maintained ones), recipients, attachments.
    // SaveMessageContent writes all three in one transaction; SaveMessage leaves a stored
    // message's recipients and attachments as they are.
    HRESULT SaveMessageContent(Key folder, const MessageContent& content, Key* message);
    HRESULT MessageContentOf(Key message, MessageContent* content);
    // Every message of `folder` with its properties, in key order; one read of the file.
    HRESULT FolderMessages(Key folder,
                           std::vector<std::pair<Key, std::vector<Property>>>* messages);
    // The same rows with only what contents tables mostly show (PR_ENTRYID, PR_INSTANCE_KEY,
    // flags, size, both times), without reading the property lists: fast for big folders.
    HRESULT FolderMessageSummaries(Key folder,
                                   std::vector<std::pair<Key, std::vector<Property>>>* messages);
    // The properties of each of `keys`, in their order; an empty list for a message that is
    // gone. One statement for all of them.
    HRESULT MessagesProperties(const std::vector<Key>& keys,
                               std::vector<std::vector<Property>>* properties);
    HRESULT MessageFolder(Key message, Key* folder);
    HRESULT Messages(Key folder, std::vector<Key>* messages);
    HRESULT DeleteMessage(Key message);
    HRESULT MoveMessage(Key message, Key folder);

    // Named properties: ids from 0x8000, stable for the store's life. A new name's commit is
    // synced by the next synced commit on the file (that of what uses the id).
    HRESULT IdFromName(const PropertyName& name, bool create, ULONG* id) override;
    HRESULT NameFromId(ULONG id, PropertyName* name) override;

    // ---- the replica of a calendar-server store (replica_store.cpp, replica_sync.cpp) ----
    // A replica's local changes of messages in server collections are queued for sending in
    // the transaction that makes them; see replica_store.h.
    // Work done in the transaction of a change; it gets the key of the object changed.
    using Alongside = std::function<HRESULT(db::Connection&, Key)>;
    bool IsReplica();
    // Makes the store a replica: its tables, and `settings` (name/value) kept in the store.
    HRESULT MakeReplica(const std::vector<std::pair<std::string, std::string>>& settings);
    std::string ReplicaSetting(const std::string& name);
    // Runs `work` in one write transaction of the store (replica bookkeeping: no journal line).
    HRESULT WithReplicaTables(const std::function<HRESULT(db::Connection&)>& work);
    // The server's version of things, applied: the journal records it, so every process's
    // watchers see it, but nothing is queued for sending; `alongside` runs in the same
    // transaction. A message gets `key` (created when missing) and modification time
    // `modified`; a folder gets `key`. Key 0 stands for a new sequential key.
    HRESULT ApplyRemoteMessage(Key folder, Key key, const MessageContent& content,
                               std::int64_t modified, const Alongside& alongside);
    // Several server versions of messages of `folder` in one transaction (one commit, one
    // wake-up of the watchers); each as ApplyRemoteMessage does it. `admit` runs first for
    // each (S_FALSE leaves that one out), `alongside` after its write; both get its index.
    // The commit is not synced on its own: the caller's next synced commit makes it durable
    // (a power loss before then takes it whole, and the transactions after it).
    struct RemoteMessage {
        Key key = 0;
        MessageContent content;
        std::int64_t modified = 0;
    };
    using RemoteStep = std::function<HRESULT(db::Connection&, size_t index, Key key)>;
    HRESULT ApplyRemoteMessages(Key folder, const std::vector<RemoteMessage>& messages,
                                const RemoteStep& admit, const RemoteStep& alongside);
    HRESULT ApplyRemoteDelete(Key message, const Alongside& alongside);
    HRESULT ApplyRemoteFolder(Key parent, const std::u16string& name,
                              const std::u16string& containerClass, Key key,
                              const Alongside& alongside);
    // Gives folder `folder` (a fresh one, without messages or subfolders) the key `key`.
    HRESULT RekeyEmptyFolder(Key folder, Key key);
    // The modification time kept for a message.
    HRESULT MessageModified(Key message, std::int64_t* modified);
    // The number of the newest line of the change journal (0 while it is empty). A store
    // notification subscriber that starts now is told only of the lines after it.
    HRESULT JournalEnd(std::int64_t* seq);

  private:
    StoreFile() = default;
    HRESULT Initialize(const std::u16string& displayName, LONG kind, const GUID* provider);
    HRESULT LoadStoreInfo();
    // Adds a journal entry; every so often the entries older than the newest journalKeep_
    // go (in the same transaction). A process that had not read them by then learns that it
    // missed some.
    HRESULT Journal(int event, ObjectKind kind, Key object, Key parent, Key oldParent);
    // Commits a journaled change and lets this process's watcher know.
    HRESULT CommitChange(db::Transaction& tx);
    void AddMaintained(ObjectKind kind, Key key, Key parent,
                       std::vector<Property>* properties) const;
    HRESULT MessageFromRow(const db::Statement& select, std::vector<Property>* properties) const;
    HRESULT ParentOf(Key folder, Key* parent);
    // A key for a new row of `table` that the store never gave before, and the record a
    // deletion leaves so that it stays so; the caller holds the lock and a write transaction.
    enum class KeyTable { kFolders, kMessages };
    HRESULT NewKey(KeyTable table, Key* key);
    HRESULT RememberDeleted(KeyTable table, Key key);
    // Sets one row of the store's own settings (key, value); the caller holds mutex_ and a
    // transaction.
    HRESULT PutStoreValue(const std::string& key, const void* data, size_t size);
    HRESULT ReadKeys(const char* sql, Key key, std::vector<Key>* keys);
    HRESULT ReadProperties(const char* sql, Key key, std::vector<Property>* properties);
    // How a write from the server differs from a local one (ApplyRemote*).
    struct RemoteWrite {
        std::int64_t modified = 0;
        const Alongside* alongside = nullptr;
    };
    HRESULT WriteMessage(Key folder, const std::vector<Property>& properties,
                         const MessageContent* parts, Key* message,
                         const RemoteWrite* remote = nullptr);
    // The write itself, with its journal line; the caller holds the lock and a write
    // transaction (and runs remote->alongside).
    HRESULT WriteMessageIn(Key folder, const std::vector<Property>& properties,
                           const MessageContent* parts, Key* message, const RemoteWrite* remote);
    HRESULT CreateFolderAs(Key parent, const std::u16string& name,
                           const std::u16string& containerClass, Key wanted,
                           const Alongside* alongside, Key* folder);
    HRESULT DeleteMessageAs(Key message, const Alongside* alongside);
    // A new message's key; in a replica's server collection, from the item's new path.
    HRESULT NewMessageKey(Key folder, Key* key);
    // A new folder's key; in a replica, a calendar folder made here becomes a new server
    // collection (`*collection` its path, empty otherwise) and gets its key from that path.
    HRESULT NewFolderKey(const std::u16string& folderClass, Key* key, std::string* collection);
    // In a replica, `folder` moved from `oldParent` to `parent`: when it came out of Deleted
    // Items, every calendar folder in it (itself and those below) that lost its collection
    // there (the pass deleted it on the server) becomes a calendar made here again, queued
    // with its items. The caller holds the journal's transaction.
    HRESULT ClaimRestoredCalendars(Key folder, Key parent, Key oldParent);

    std::string path_;
    GUID provider_{};
    std::u16string displayName_;
    LONG kind_ = 0;
    std::vector<Key> defaultFolders_;
    std::int64_t journalKeep_ = JournalKeep();
    bool replica_ = false;  // the store mirrors a calendar server (set once, when loaded)
    static std::int64_t JournalKeep();  // 10 000, or STANDIN_JOURNAL_KEEP

    // Guards the connection: SQLite connections are used by one thread at a time.
    std::mutex mutex_;
    db::Connection db_;
};

}  // namespace mapi
