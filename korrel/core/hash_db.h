// The hash database of one watched folder: for every message, by the upper-case hex of its
// long-term entry identifier, the fingerprint of its last-modification time and its message
// flags ("<32 hex digits>\t<flags>"), kept in "<folder ID>.dat" beside the library database.
//
// File format: a flat sequence of entries, key then value, each string a 4-byte
// little-endian byte count N (2 x characters + 2; 0 for a null string) followed by the
// UTF-16LE characters and a 16-bit zero. No header.
//
// Journal: a change of one entry is appended, in one write(), to "<folder ID>.dat.journal"
// beside the file: the key, then the record, or a null string for a removal (the same string
// encoding). So a change costs one small write, not a rewrite of the file. Loading reads the
// file and replays the journal over it in order; a record cut short at the journal's end (a
// process killed in the middle of its write) is dropped and cut off, so later appends stay
// readable. A full save writes every entry to "<file>.new", syncs it, renames it over the
// file and syncs the folder, and only then takes the records the new file holds off the
// front of the journal: a process killed at any point leaves file and journal that load as
// the entries after its last completed change (a record replayed over a newer file sets what
// the file holds already, or a later record of the same key follows it). Full saves happen
// at the end of a scan that changed entries, on SaveMap and on destruction when the file is
// not current (an idle resend pass writes nothing), and when the journal grows larger than
// the file (and than the journal limit).
// The journal is not synced per change: the kernel keeps what a killed process wrote; a
// power failure may lose the newest changes (those messages then count as changed at the
// next scan), never the file, which is synced before it replaces the old one.
//
// Threads: scans of one folder (a notification batch, a resend job) and item submission use
// one database at a time from different threads. `mutex_` guards the entries, the scan count
// and the journal: a change and its journal record are made under it, so the journal holds
// the changes in the order the entries saw them. `saveMutex_` lets one full save run at a
// time and is taken before `mutex_`; a save lets `mutex_` go while it writes and syncs the
// new file, so readers and writers of the entries do not wait for the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
    // Appended to the file's path: the journal of changes since the file was written.
    static constexpr const char* kJournalSuffix = ".journal";

    explicit HashDb(std::string folderId) : name_(std::move(folderId)) {}
    ~HashDb();  // saves unless the file holds every entry already
    HashDb(const HashDb&) = delete;
    HashDb& operator=(const HashDb&) = delete;

    // Uses "<directory><folder ID>.dat" (the directory ends with "/"), created when missing,
    // and loads it. Traced as "CHashDB::Init".
    HRESULT Init(const std::string& directory);
    // Loads the file as far as it reads, then the journal's whole records over it.
    HRESULT FillMap();
    // Rewrites the file unless a scan is in progress: a temporary file beside it, renamed
    // over it, so a failed save leaves the previous file (and the journal) whole.
    HRESULT SaveMap();

    HashRecord GetHash(const std::string& key) const;
    // The same into `record`, reusing its buffer (a scan reads one record a row).
    void GetHash(const std::string& key, HashRecord* record) const;
    HashRecord GetHash(const mapi::SBinary& entryId) const;
    // Stores "hash\tflags" under the key (a null hash removes it) and journals the change;
    // outside scans, a journal grown past its limit is saved into the file.
    HRESULT SetHash(const std::string& key, const std::string* hash, long flags);
    HRESULT SetHash(const mapi::SBinary& entryId, const std::string* hash, long flags);
    // From the message's own PR_LAST_MODIFICATION_TIME and PR_MESSAGE_FLAGS; without a
    // message the key is removed.
    HRESULT SetHash(const std::string& key, mapi::IMessage* message);

    // A scan in progress: full saves wait until the last one ends, which saves once when
    // the scans changed entries.
    void BeginScan();
    void EndScan();

    // The journal is saved into the file once it is larger than the file and than this many
    // bytes (256 KiB unless set): loading reads at most about twice the file.
    void setJournalLimit(size_t bytes);

    std::vector<std::string> Keys() const;
    // Calls `visit` with every key in key order, holding the entries' lock: `visit` must not
    // call the database.
    void ForEachKey(const std::function<void(const std::string&)>& visit) const;
    size_t size() const;
    const std::string& name() const { return name_; }
    std::string path() const;

    // The record text: "<hash>\t<flags>".
    static std::string Record(const std::string& hash, long flags);
    static HashRecord ParseRecord(const std::string& value);
    static void ParseRecord(const std::string& value, HashRecord* record);

  private:
    enum class SaveWhen {
        kDue,    // after a change or a scan: the scans changed entries or the journal is full
        kStale,  // SaveMap, destruction: the file does not hold every entry
    };
    // The journal's descriptor, opened for appending at the first change.
    class JournalFile {
      public:
        JournalFile() = default;
        JournalFile(const JournalFile&) = delete;
        JournalFile& operator=(const JournalFile&) = delete;
        ~JournalFile() { Close(); }
        int fd() const { return fd_; }
        void Reset(int fd);
        void Close() { Reset(-1); }

      private:
        int fd_ = -1;
    };

    // Called with `lock` holding mutex_; returns with it released.
    HRESULT Save(std::unique_lock<std::mutex>& lock, SaveWhen when);
    bool SaveIsDue(SaveWhen when) const;  // mutex_ held
    // mutex_ held; the stored record, or null for a removal.
    const std::string* Store(const std::string& key, const std::string* hash, long flags);
    // mutex_ held: false when the change could not be journaled (a full save must keep it).
    bool Journal(const std::string& key, const std::string* value);
    // mutex_ held: the records before `saved` are in the file now.
    void DropSavedJournal(size_t saved);
    // mutex_ held: applies the journal's whole records; returns the bytes they take.
    size_t Replay(const std::string& journal);
    std::string JournalPath() const { return path_ + kJournalSuffix; }

    const std::string name_;
    std::mutex saveMutex_;      // one full save or load at a time; taken before mutex_
    mutable std::mutex mutex_;  // guards everything below
    std::string path_;          // empty until Init
    std::map<std::string, std::string> entries_;
    std::uint64_t generation_ = 0;       // counts changes of the entries
    std::uint64_t savedGeneration_ = 0;  // the generation the file holds
    std::uint64_t scanGeneration_ = 0;   // the generation of the last change during a scan
    int scans_ = 0;
    JournalFile journal_;
    size_t journalBytes_ = 0;    // the journal's whole records
    bool journalUsable_ = true;  // false while a failed append may have left a torn record
    size_t fileBytes_ = 0;       // the file's size as last loaded or saved
    size_t journalLimit_ = 256 * 1024;
};

// "<folder of the database>/krdata/" for a database path (either separator): the library's
// own files beside its database.
std::string DataDirectoryFor(const std::string& databasePath);
// "<folder of the database>/krdata/<database base name>/": the folder of every hash file of
// a session.
std::string HashDirectoryFor(const std::string& databasePath);

}  // namespace korrel
