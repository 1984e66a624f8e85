// The change finder: walks a folder's contents table (or looks at one notified row),
// compares each message's fingerprint and flags with its folder's hash database and lists
// the messages that differ; it also lists the database's entries whose messages are gone.
//
// Each scan uses its own finder on one thread; the hash database is shared (see hash_db.h).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "com/unknown.h"
#include "hash_db.h"
#include "korrel/korrel3.h"
#include "mapi/mapiinterfaces.h"

namespace korrel {

// The results of a scan; the first four lists run in parallel.
struct ChangeLists {
    std::vector<std::string> changed;  // entry keys (upper-case hex, long-term)
    std::vector<std::string> hashes;   // the new fingerprints
    std::vector<long> flags;           // the new message flags
    std::vector<int> hashUnchanged;    // 1 when only the flags differ
    std::vector<std::string> deleted;  // keys of the database without a message
};

// getChangedItems' mode bits.
inline constexpr unsigned kSkipDeletionSearch = 0x1;
inline constexpr unsigned kSkipChangeScan = 0x2;

// Batch sizes of the table reads.
inline constexpr long kChangeScanBatch = 20;
inline constexpr long kDeletionSearchBatch = 200;

// The 1 ms pause before each batch of a change scan, serving the calls queued for the
// thread's apartment meanwhile.
void PauseBetweenBatches();

class FindChangedItems {
  public:
    explicit FindChangedItems(HashDb& database) : database_(database) {}
    // What happens before each batch of a change scan; PauseBetweenBatches unless a
    // measurement replaces it.
    void setPause(std::function<void()> pause) { pause_ = std::move(pause); }

    // The whole scan. `restriction` (optional) restricts the table through the client first;
    // `row` (optional, at least 5 values) limits the change scan to that row. The table's
    // position is kept.
    HRESULT GetChangedItems(mapi::IMsgStore* store, mapi::IMAPITable* table,
                            korrel3::IKorrelRestrict* restriction, const mapi::SRow* row,
                            bool checkReadState, unsigned mode, bool force, ChangeLists* lists);
    // A row of a notification: its message's current values, not the row's (see the .cpp).
    HRESULT ProcessNotifiedRow(mapi::IMsgStore* store, const mapi::SRow& row, bool checkReadState,
                               bool force, ChangeLists* lists);
    // ProcessOneRow for the message of an entry identifier, its values read from it.
    HRESULT ProcessEntry(mapi::IMsgStore* store, const mapi::SBinary& entryId,
                         bool checkReadState, bool force, ChangeLists* lists);
    // One row: with `lists` a change is listed, without it the new record is stored.
    HRESULT ProcessOneRow(mapi::IMsgStore* store, const mapi::SRow& row, bool checkReadState,
                          bool force, ChangeLists* lists);
    // The keys of the database (as they were before the table is read) whose messages the
    // table no longer has. Only a table read to its end with every row resolved proves a
    // deletion: a failed read or a row whose long-term identifier cannot be had returns the
    // error and lists nothing.
    HRESULT FindDeletedSmart(mapi::IMsgStore* store, mapi::IMAPITable* table,
                             std::vector<std::string>* deleted);
    // Hands the table to the client's restriction (wrapped in an ItemsCol), then sets the
    // finder's columns and seeks to the beginning.
    HRESULT RestrictTable(mapi::IMAPITable* table, korrel3::IKorrelRestrict* restriction);

  private:
    HRESULT ScanTable(mapi::IMsgStore* store, mapi::IMAPITable* table,
                      korrel3::IKorrelRestrict* restriction, bool checkReadState, bool force,
                      ChangeLists* lists);

    HashDb& database_;
    std::function<void()> pause_;
    // The current row's key, stored record and new fingerprint: their buffers are kept from
    // row to row, so an unchanged row allocates nothing here.
    std::string key_;
    HashRecord old_;
    std::string newHash_;
};

}  // namespace korrel
