#include "change_finder.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "com/apartment.h"
#include "items_col.h"
#include "mapi/entryid.h"
#include "mapi/memory.h"
#include "mapi/property.h"
#include "mapi/table_view.h"
#include "mapi/util.h"
#include "md5.h"
#include "module.h"
#include "trace_log.h"

namespace korrel {

namespace {

using com::E_FAIL;
using com::E_INVALIDARG;
using com::FAILED;
using com::S_OK;
using com::SUCCEEDED;
using mapi::SPropValue;

// Reads rows into an owned set.
HRESULT ReadRows(mapi::IMAPITable* table, mapi::LONG count, mapi::ULONG flags,
                 mapi::RowsPtr* rows) {
    mapi::SRowSet* raw = nullptr;
    HRESULT hr = table->QueryRows(count, flags, &raw);
    rows->reset(raw);
    return hr;
}

// The value of `tag` among a row's values, by property id: null when the row lacks it.
const SPropValue* FindById(const mapi::SRow& row, mapi::ULONG tag) {
    for (mapi::ULONG i = 0; i < row.cValues; ++i)
        if (mapi::PROP_ID(row.lpProps[i].ulPropTag) == mapi::PROP_ID(tag)) return &row.lpProps[i];
    return nullptr;
}

bool IsLongTerm(const mapi::SBinary& entryId) {
    return entryId.cb > 0 && entryId.lpb[0] == 0;
}

// The message of a row, opened at most once.
class RowMessage {
  public:
    RowMessage(mapi::IMsgStore* store, const mapi::SBinary& entryId)
        : store_(store), entryId_(entryId) {}
    HRESULT Get(mapi::IMessage** message) {
        if (!message_) {
            mapi::ULONG type = 0;
            HRESULT hr = store_->OpenEntry(
                entryId_.cb, reinterpret_cast<mapi::ENTRYID*>(entryId_.lpb), nullptr, 0, &type,
                reinterpret_cast<com::IUnknown**>(message_.Put()));
            if (FAILED(hr)) return hr;
        }
        *message = message_.Get();
        return S_OK;
    }
    // GetPropFromMessage: one property of the message.
    HRESULT Property(mapi::ULONG tag, mapi::MapiPtr<SPropValue>* value) {
        mapi::IMessage* message = nullptr;
        HRESULT hr = Get(&message);
        if (FAILED(hr)) return TraceFailure("CFindChangedItems::GetPropFromMessage", 1, hr);
        SPropValue* raw = nullptr;
        hr = mapi::HrGetOneProp(message, tag, &raw);
        value->reset(raw);
        if (FAILED(hr)) return TraceFailure("CFindChangedItems::GetPropFromMessage", 2, hr);
        return S_OK;
    }

  private:
    mapi::IMsgStore* store_;
    const mapi::SBinary& entryId_;
    com::ComPtr<mapi::IMessage> message_;
};

// The hex of `bytes` into `key`, reusing its buffer (a scan makes one key per row).
void AssignHex(const mapi::SBinary& bytes, std::string* key) {
    key->resize(2 * static_cast<size_t>(bytes.cb) + 1);
    mapi::HexFromBin(bytes.lpb, static_cast<int>(bytes.cb), key->data());
    key->pop_back();
}

// A row's key: its entry identifier as hex when it is long-term, else the long-term one read
// from its message (opened once for the row, shared with the row's other reads).
HRESULT LongTermKey(RowMessage& message, const mapi::SBinary& entryId, std::string* key) {
    if (IsLongTerm(entryId)) {
        AssignHex(entryId, key);
        return S_OK;
    }
    mapi::MapiPtr<SPropValue> longTerm;
    HRESULT hr = message.Property(mapi::PR_ENTRYID, &longTerm);
    if (FAILED(hr)) return hr;
    AssignHex(longTerm->Value.bin, key);
    return S_OK;
}

// The database's keys as they were before a deletion search, and which of them the table
// has shown. The keys lie one after another in one buffer, in key order, under an
// open-addressing index whose slots hold each key's hash, place and mark: taking the keys
// allocates per buffer, not per key, and marking a row reads one slot and one key.
class KeySnapshot {
  public:
    explicit KeySnapshot(const HashDb& database) {
        std::vector<std::pair<size_t, size_t>> places;  // offset and length in text_
        database.ForEachKey([&](const std::string& key) {
            places.emplace_back(text_.size(), key.size());
            text_ += key;
        });
        size_t count = 16;
        while (count < 2 * places.size())
            count *= 2;
        slots_.resize(count);
        for (const auto& [offset, length] : places) {
            const std::string_view key(text_.data() + offset, length);
            const size_t hash = std::hash<std::string_view>{}(key);
            slots_[Find(key, hash)] = {hash, offset, length, true, false};  // keys are distinct
        }
    }
    void MarkSeen(std::string_view key) {
        Slot& slot = slots_[Find(key, std::hash<std::string_view>{}(key))];
        if (slot.used) slot.seen = true;
    }
    // The keys not seen, in key order.
    std::vector<std::string> TakeUnseen() const {
        std::vector<const Slot*> unseen;
        for (const Slot& slot : slots_)
            if (slot.used && !slot.seen) unseen.push_back(&slot);
        std::sort(unseen.begin(), unseen.end(),
                  [](const Slot* a, const Slot* b) {
                      // An empty key shares its offset with the key after it: it goes first.
                      return a->offset != b->offset ? a->offset < b->offset : a->length < b->length;
                  });
        std::vector<std::string> keys;
        keys.reserve(unseen.size());
        for (const Slot* slot : unseen)
            keys.emplace_back(text_, slot->offset, slot->length);
        return keys;
    }

  private:
    struct Slot {
        size_t hash = 0;
        size_t offset = 0;
        size_t length = 0;
        bool used = false;
        bool seen = false;
    };
    // The slot holding `key`, or the unused one where it would go; at most half are used.
    size_t Find(std::string_view key, size_t hash) const {
        const size_t mask = slots_.size() - 1;
        for (size_t at = hash & mask;; at = (at + 1) & mask) {
            const Slot& slot = slots_[at];
            if (!slot.used || (slot.hash == hash &&
                               std::string_view(text_).substr(slot.offset, slot.length) == key))
                return at;
        }
    }

    std::string text_;
    std::vector<Slot> slots_;
};

}  // namespace

void PauseBetweenBatches() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    com::CoRunPendingCalls();
}

// A notified row is the message as it was when the notification was made; the batch may
// run after later writes (a received item written again, with its new fingerprint stored),
// and the row's old time would then count as a change. So only its entry identifier is
// taken, and the values come from the message as it is now.
HRESULT FindChangedItems::ProcessNotifiedRow(mapi::IMsgStore* store, const mapi::SRow& row,
                                             bool checkReadState, bool force, ChangeLists* lists) {
    const SPropValue* entryId = mapi::PpropFindProp(row.lpProps, row.cValues, mapi::PR_ENTRYID);
    if (entryId == nullptr) return E_INVALIDARG;
    return ProcessEntry(store, entryId->Value.bin, checkReadState, force, lists);
}

HRESULT FindChangedItems::ProcessEntry(mapi::IMsgStore* store, const mapi::SBinary& entryId,
                                       bool checkReadState, bool force, ChangeLists* lists) {
    SPropValue value{};
    value.ulPropTag = mapi::PR_ENTRYID;
    value.Value.bin = entryId;
    const mapi::SRow identifierOnly{0, 1, &value};
    return ProcessOneRow(store, identifierOnly, checkReadState, force, lists);
}

HRESULT FindChangedItems::ProcessOneRow(mapi::IMsgStore* store, const mapi::SRow& row,
                                        bool checkReadState, bool force, ChangeLists* lists) {
    const SPropValue* entryId = mapi::PpropFindProp(row.lpProps, row.cValues, mapi::PR_ENTRYID);
    if (entryId == nullptr) return E_INVALIDARG;
    RowMessage message(store, entryId->Value.bin);
    // Values the row lacks come from the message.
    mapi::MapiPtr<SPropValue> fetched[3];
    const mapi::ULONG tags[3] = {mapi::PR_MESSAGE_SIZE, mapi::PR_LAST_MODIFICATION_TIME,
                                 mapi::PR_MESSAGE_FLAGS};
    const SPropValue* values[3];
    for (int i = 0; i < 3; ++i) {
        values[i] = FindById(row, tags[i]);
        if (values[i] != nullptr) continue;
        HRESULT hr = message.Property(tags[i], &fetched[i]);
        if (FAILED(hr)) return hr;
        values[i] = fetched[i].get();
    }
    const SPropValue* size = values[0];
    const SPropValue* time = values[1];
    const SPropValue* flagsValue = values[2];
    if (size->ulPropTag != mapi::PR_MESSAGE_SIZE || flagsValue->ulPropTag != mapi::PR_MESSAGE_FLAGS)
        return E_INVALIDARG;
    const bool hasTime = time->ulPropTag == mapi::PR_LAST_MODIFICATION_TIME;

    std::string& key = key_;
    if (FAILED(LongTermKey(message, entryId->Value.bin, &key))) AssignHex(entryId->Value.bin, &key);
    HashRecord& old = old_;
    database_.GetHash(key, &old);
    std::string& newHash = newHash_;
    if (hasTime)
        Fingerprint(time->Value.ft.dwLowDateTime, time->Value.ft.dwHighDateTime, &newHash);
    else
        Fingerprint(0, 0, &newHash);
    const long newFlags = flagsValue->Value.l;
    if (old.flags == -1) {
        // A record without flags gains them without that counting as a change.
        database_.SetHash(key, &old.hash, newFlags);
        old.flags = newFlags;
    }
    const bool changed = old.hash != newHash || (checkReadState && old.flags != newFlags) || force;
    if (!changed) return S_OK;
    if (lists == nullptr) return database_.SetHash(key, &newHash, newFlags);
    lists->changed.push_back(key);
    lists->hashes.push_back(newHash);
    lists->flags.push_back(newFlags);
    lists->hashUnchanged.push_back(old.hash == newHash ? 1 : 0);
    return S_OK;
}

HRESULT FindChangedItems::FindDeletedSmart(mapi::IMsgStore* store, mapi::IMAPITable* table,
                                           std::vector<std::string>* deleted) {
    // The keys are taken before the table is read: a message written (and fingerprinted)
    // while the table is read is then never taken for a deletion.
    KeySnapshot known(database_);
    std::string key;
    for (;;) {
        mapi::RowsPtr batch;
        HRESULT hr = ReadRows(table, kDeletionSearchBatch, 0, &batch);
        if (FAILED(hr)) return TraceFailure("CFindChangedItems::FindDeletedSmart", 1, hr);
        if (!batch || batch->cRows == 0) break;
        for (mapi::ULONG r = 0; r < batch->cRows; ++r) {
            const mapi::SRow& row = batch->aRow[r];
            const SPropValue* entryId =
                mapi::PpropFindProp(row.lpProps, row.cValues, mapi::PR_ENTRYID);
            if (entryId == nullptr)
                return TraceFailure("CFindChangedItems::FindDeletedSmart", 1, E_FAIL);
            RowMessage message(store, entryId->Value.bin);
            hr = LongTermKey(message, entryId->Value.bin, &key);
            if (FAILED(hr)) return TraceFailure("CFindChangedItems::FindDeletedSmart", 1, hr);
            known.MarkSeen(key);
        }
    }
    for (std::string& gone : known.TakeUnseen())
        deleted->push_back(std::move(gone));
    HRESULT hr = table->SeekRow(mapi::BOOKMARK_BEGINNING, 0, nullptr);
    if (FAILED(hr)) return TraceFailure("CFindChangedItems::FindDeletedSmart", 2, hr);
    return S_OK;
}

HRESULT FindChangedItems::RestrictTable(mapi::IMAPITable* table,
                                        korrel3::IKorrelRestrict* restriction) {
    if (restriction == nullptr) return S_OK;
    com::ComPtr<ItemsCol> wrapper;
    try {
        wrapper = com::MakeObject<ItemsCol>(Module());
    } catch (const std::bad_alloc&) {
        return TraceFailure("CFindChangedItems::RestrictTable", 1, com::E_OUTOFMEMORY);
    }
    HRESULT hr = wrapper->SetTable(table);
    if (SUCCEEDED(hr))
        hr = restriction->RestrictTable(static_cast<korrel3::IItemsCol*>(wrapper.Get()));
    if (FAILED(hr)) return TraceFailure("CFindChangedItems::RestrictTable", 1, hr);
    mapi::ULONG count = 0;
    table->GetRowCount(0, &count);
    mapi::SizedSPropTagArray<4> columns{4,
                                        {mapi::PR_ENTRYID, mapi::PR_MESSAGE_SIZE,
                                         mapi::PR_LAST_MODIFICATION_TIME, mapi::PR_MESSAGE_FLAGS}};
    hr = table->SetColumns(columns.get(), 0);
    if (SUCCEEDED(hr)) hr = table->SeekRow(mapi::BOOKMARK_BEGINNING, 0, nullptr);
    if (FAILED(hr)) return TraceFailure("CFindChangedItems::RestrictTable", 2, hr);
    return S_OK;
}

HRESULT FindChangedItems::ScanTable(mapi::IMsgStore* store, mapi::IMAPITable* table,
                                    korrel3::IKorrelRestrict* restriction, bool checkReadState,
                                    bool force, ChangeLists* lists) {
    mapi::RowsPtr unrestricted;
    if (restriction != nullptr) {
        mapi::ULONG count = 0;
        HRESULT hr = table->GetRowCount(0, &count);
        if (SUCCEEDED(hr))
            hr =
                ReadRows(table, static_cast<mapi::LONG>(count), mapi::TBL_NOADVANCE, &unrestricted);
        if (FAILED(hr)) return TraceFailure("CFindChangedItems::getChangedItems", 4, hr);
        hr = RestrictTable(table, restriction);
        if (FAILED(hr)) return hr;
    }
    for (;;) {
        pause_ ? pause_() : PauseBetweenBatches();
        mapi::RowsPtr batch;
        if (FAILED(ReadRows(table, kChangeScanBatch, 0, &batch)) || !batch || batch->cRows == 0)
            break;
        for (mapi::ULONG r = 0; r < batch->cRows; ++r) {
            HRESULT hr = ProcessOneRow(store, batch->aRow[r], checkReadState, force, lists);
            if (FAILED(hr)) TraceFailure("CFindChangedItems::ProcessOneRow", 1, hr);
        }
    }
    // Rows outside the restriction are brought up to date without being reported.
    for (mapi::ULONG r = 0; unrestricted && r < unrestricted->cRows; ++r)
        ProcessOneRow(store, unrestricted->aRow[r], checkReadState, force, nullptr);
    return S_OK;
}

HRESULT FindChangedItems::GetChangedItems(mapi::IMsgStore* store, mapi::IMAPITable* table,
                                          korrel3::IKorrelRestrict* restriction,
                                          const mapi::SRow* row, bool checkReadState, unsigned mode,
                                          bool force, ChangeLists* lists) {
    mapi::BOOKMARK position = 0;
    HRESULT hr = table->CreateBookmark(&position);
    if (FAILED(hr)) return TraceFailure("CFindChangedItems::getChangedItems", 1, hr);
    // The table goes back where it was, whatever happens below.
    std::unique_ptr<void, std::function<void(void*)>> restore(table, [&](void*) {
        table->SeekRow(position, 0, nullptr);
        table->FreeBookmark(position);
    });
    hr = table->SeekRow(mapi::BOOKMARK_BEGINNING, 0, nullptr);
    if (FAILED(hr)) return TraceFailure("CFindChangedItems::getChangedItems", 1, hr);
    if ((mode & kSkipDeletionSearch) == 0) {
        hr = FindDeletedSmart(store, table, &lists->deleted);
        if (FAILED(hr)) return TraceFailure("CFindChangedItems::getChangedItems", 2, hr);
    }
    if ((mode & kSkipChangeScan) == 0) {
        database_.BeginScan();
        if (row != nullptr && row->cValues >= 5)
            hr = ProcessNotifiedRow(store, *row, checkReadState, force, lists);
        else
            hr = ScanTable(store, table, restriction, checkReadState, force, lists);
        database_.EndScan();  // saves once the last scan of the folder ends
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

}  // namespace korrel
