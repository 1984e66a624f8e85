// The receive stamp: every message a receive job creates carries the item's ID in a named
// property of the library's own property set. A job killed after it saved a new message but
// before it recorded the message in tblItem leaves such a stamped message behind; when the
// job runs again it finds the message by its stamp and overwrites it instead of creating a
// second one.
//
// Reading a folder's stamps means reading every message of the folder, which grows with the
// folder: the session keeps what it read (ReceiveStampCache) between passes. A pass trusts a
// folder's kept stamps only when every message of the folder is one seen before with the
// same modification time (a listing of entry identifiers and times, which the store gives
// without reading the messages); otherwise it reads them again. The passes' own writes are
// added as they are saved, so a package after a package does not read the folder again.
//
// Threads: the cache is used by the receive jobs' threads (one at a time, the receive pool
// having one thread), guarded by its mutex all the same; a pass's ReceiveStamps by that
// job's thread only.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "mapi/mapiinterfaces.h"

namespace korrel {

using mapi::HRESULT;

// {A3D8F1C2-7E54-4B19-9C6D-2F08E5B7D431}, name "ItemID", a Unicode string.
HRESULT ReceiveStampTag(mapi::IMAPIProp* object, mapi::ULONG* tag);
HRESULT StampReceivedMessage(mapi::IMessage* message, const std::u16string& id);
// The same with the stamp's tag already looked up in the message's store.
HRESULT StampReceivedMessage(mapi::IMessage* message, mapi::ULONG tag, const std::u16string& id);

// The stamped messages of the registered folders, by folder (its entry identifier in hex).
class ReceiveStampCache {
  public:
    // S_OK and the message's entry identifier when `folder` holds a message stamped with
    // `id`, S_FALSE when none does. `check`: look at the folder's listing first (a pass's
    // first look into the folder).
    HRESULT Find(mapi::IMAPIFolder* folder, const std::string& folderKey, bool check,
                 const std::u16string& id, std::vector<mapi::BYTE>* entryId);
    // A message the library just saved with stamp `id` and modification time `modified`.
    void Note(const std::string& folderKey, const std::string& entryId, std::int64_t modified,
              const std::u16string& id);
    // A saved message whose time is not known: the folder is read again at its next check.
    void Forget(const std::string& folderKey);

  private:
    struct Seen {
        std::int64_t modified = 0;
        std::u16string stamp;  // empty: none
    };
    // `seen` holds every message of the folder as last listed or written (entry identifier
    // bytes); `stamps` the stamped ones, by stamp.
    struct Folder {
        std::unordered_map<std::string, Seen> seen;
        std::map<std::u16string, std::string> stamps;
    };
    HRESULT Check(mapi::IMAPIFolder* folder, Folder* kept);
    static HRESULT Read(mapi::IMAPIFolder* folder, Folder* kept);

    std::mutex mutex_;  // guards folders_
    std::map<std::string, Folder> folders_;
};

// What one item pass of a receive job looks up: each folder is checked against the store at
// its first look-up in the pass. Without a session's cache, the pass keeps one of its own.
class ReceiveStamps {
  public:
    explicit ReceiveStamps(ReceiveStampCache* cache = nullptr)
        : cache_(cache != nullptr ? cache : &own_) {}
    ReceiveStamps(const ReceiveStamps&) = delete;
    ReceiveStamps& operator=(const ReceiveStamps&) = delete;
    HRESULT Find(mapi::IMAPIFolder* folder, const std::string& folderKey, const std::u16string& id,
                 std::vector<mapi::BYTE>* entryId);
    // `message`, just saved with stamp `id`, into the folder's kept stamps.
    void Note(const std::string& folderKey, mapi::IMessage* message, const std::u16string& id);
    // The stamp's tag in the store `storeKey` (its StoreID), looked up through `object` (one
    // of that store's objects) at the pass's first stamp there: a store maps a named
    // property to the same tag for as long as the pass runs.
    HRESULT Tag(mapi::IMAPIProp* object, const std::string& storeKey, mapi::ULONG* tag);

  private:
    ReceiveStampCache own_;
    ReceiveStampCache* cache_;
    std::set<std::string> checked_;
    std::map<std::string, mapi::ULONG> tags_;  // by StoreID
};

}  // namespace korrel
