// The replica's part of a store file that mirrors an account on a calendar server: the
// tables it keeps beside the store's own (collections with their sync tokens, items with
// their server names and ETags and the version last synced, and the outbox of local
// changes still to send), the keys server objects get, and the hook by which the journal
// queues a local change in the transaction that makes it.
//
// Keys of server objects come from their paths (2^62 | the first 62 bits of SHA-256), so
// entry identifiers stay the same across a rebuilt replica and across machines; the store's
// own folders (Inbox, Deleted Items, ...) keep their sequential keys, which stay below 2^62.
#pragma once

#include <cstdint>
#include <string>

#include "db/sqlite.h"
#include "mapi/property.h"

namespace mapi {
class StoreFile;
}

namespace mapi::replica {

inline constexpr std::uint64_t kPathKeyBit = std::uint64_t{1} << 62;

// 2^62 | the first 62 bits of SHA-256(path).
std::uint64_t KeyFromPath(const std::string& path);
// The store's provider GUID: the first 16 bytes of SHA-256(principal URL).
GUID StoreGuidFromPrincipal(const std::string& principalUrl);
// A new random UUID in its text form, lower case.
std::string NewUuid();

// Creates the replica's tables when missing; the caller holds a write transaction. Besides
// collections, items and the outbox: dav_moves, an item moving between calendars (its name
// in the new one, and its old copy, deleted there once the new one is taken).
HRESULT CreateTables(db::Connection& db);

// While one lives on a thread, that thread's changes to `store` are not for the server: the
// journal records them but queues nothing for sending. They are the server's own changes
// applied to the replica ("applying remote"), and read states, which stay local.
class ApplyingRemote {
  public:
    explicit ApplyingRemote(const StoreFile* store);
    ~ApplyingRemote();
    ApplyingRemote(const ApplyingRemote&) = delete;
    ApplyingRemote& operator=(const ApplyingRemote&) = delete;
    static bool Active(const StoreFile* store);

  private:
    const StoreFile* previous_;
};

// Queues message `key` (now in `folder`, before in `oldFolder`) for sending when it lies or
// lay in a server collection or the server knows it; the caller holds the journal's
// transaction. Repeated changes of one message make one row whose count goes up.
HRESULT QueueChange(db::Connection& db, std::uint64_t key, std::uint64_t folder,
                    std::uint64_t oldFolder);

// For a message created locally in `folder`: when the folder is a server collection, a new
// item name there (`*href`, "<collection><uuid>.ics") and its key from that path (`*key`,
// 0 when a stored object has it already: the caller gives a sequential key then). Both stay
// empty for other folders. ClaimItemKey records the item row under the key finally given.
HRESULT NewItemKey(db::Connection& db, std::uint64_t folder, std::uint64_t* key, std::string* href);
HRESULT ClaimItemKey(db::Connection& db, std::uint64_t folder, std::uint64_t key,
                     const std::string& href);

// Queues folder `key` for sending when it is a server collection (made, renamed, moved or
// deleted here); the caller holds the journal's transaction. A move into Deleted Items
// deletes the calendar there (see the push), and one back out of it makes it anew (see
// StoreFile::ClaimRestoredCalendars); any other move stays local, since the server's
// calendars do not nest.
HRESULT QueueFolderChange(db::Connection& db, std::uint64_t key);

// For a calendar folder made locally: a new collection in the account's calendar home
// (`*href`, "<home><uuid>/") and its key from that path (`*key`, 0 when a stored folder or
// message has it already). ClaimCollection records the collection under the key finally given.
HRESULT NewCollectionKey(db::Connection& db, std::uint64_t* key, std::string* href);
HRESULT ClaimCollection(db::Connection& db, std::uint64_t folder, const std::string& href);

}  // namespace mapi::replica
