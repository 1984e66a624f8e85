// The hash database of one watched folder: for every message, by the upper-case hex of its
// long-term entry identifier, the fingerprint of its last-modification time and its message
// flags ("<32 hex digits>\t<flags>"), kept in "<folder ID>.dat" beside the library database.
//
// File format: a flat sequence of entries, key then value, each string a 4-byte
// little-endian byte count N (2 x characters + 2; 0 for a null string) followed by the
// UTF-16LE characters and a 16-bit zero. No header.
//
// Threads: scans of one folder (a notification batch, a resend job) and item submission use
// one database at a time from different threads; `mutex_` guards the entries and the busy
// count while a save copies them, and `fileMutex_` the file while it is written and synced.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "com/hresult.h"
#include "mapi/mapiinterfaces.h"

namespace korrel {

using com::HRESULT;

// What an entry reads as: the fingerprint and the flags; an absent entry is ("", -1), and a
// record without flags has flags -1.
struct HashRecord {
    std::string hash;
    long flags = -1;
};

class HashDb {
  public:
    explicit HashDb(std::string folderId) : name_(std::move(folderId)) {}
    ~HashDb();  // saves
    HashDb(const HashDb&) = delete;
    HashDb& operator=(const HashDb&) = delete;

    // Uses "<directory><folder ID>.dat" (the directory ends with "/"), created when missing,
    // and loads it. Traced as "CHashDB::Init".
    HRESULT Init(const std::string& directory);
    // Loads the file as far as it reads; the entries before a damaged or missing tail stay.
    HRESULT FillMap();
    // Rewrites the file unless a scan is in progress: a temporary file beside it, renamed
    // over it, so a failed save leaves the previous file whole.
    HRESULT SaveMap();

    HashRecord GetHash(const std::string& key) const;
    HashRecord GetHash(const mapi::SBinary& entryId) const;
    // Stores "hash\tflags" under the key (a null hash removes it), then saves.
    HRESULT SetHash(const std::string& key, const std::string* hash, long flags);
    HRESULT SetHash(const mapi::SBinary& entryId, const std::string* hash, long flags);
    // From the message's own PR_LAST_MODIFICATION_TIME and PR_MESSAGE_FLAGS; without a
    // message the key is removed.
    HRESULT SetHash(const std::string& key, mapi::IMessage* message);

    // A scan in progress: saving waits until the last one ends, and then happens once.
    void BeginScan();
    void EndScan();

    std::vector<std::string> Keys() const;
    size_t size() const;
    const std::string& name() const { return name_; }
    std::string path() const;

    // The record text: "<hash>\t<flags>".
    static std::string Record(const std::string& hash, long flags);
    static HashRecord ParseRecord(const std::string& value);

  private:
    // Called with `lock` holding mutex_; returns with it released.
    HRESULT Save(std::unique_lock<std::mutex>& lock);
    void Store(const std::string& key, const std::string* hash, long flags);  // mutex_ held

    const std::string name_;
    mutable std::mutex mutex_;  // guards path_, entries_, generation_, scans_
    std::string path_;          // empty until Init
    std::map<std::string, std::string> entries_;
    std::uint64_t generation_ = 0;  // counts changes of the entries
    int scans_ = 0;
    std::mutex fileMutex_;  // guards the file and savedGeneration_; taken after mutex_ is let go
    std::uint64_t savedGeneration_ = 0;
};

// "<folder of the database>/krdata/" for a database path (either separator): the library's
// own files beside its database.
std::string DataDirectoryFor(const std::string& databasePath);
// "<folder of the database>/krdata/<database base name>/": the folder of every hash file of
// a session.
std::string HashDirectoryFor(const std::string& databasePath);

}  // namespace korrel
