/*
 * Marks each received message with a named Unicode property holding its item ID, and finds such a
 * message again by that ID. ReceiveStampTag resolves the property's tag, and StampReceivedMessage
 * writes it. ReceiveStampCache keeps, per folder key, each listed message's entry identifier with
 * its modification time and stamp, plus a stamp-to-entry index. Find reads a folder whole at its
 * first look-up; on later look-ups with `check` set, Check compares the folder's current
 * entry/time listing and reads the folder again on any difference. Note adds messages the library
 * saves, and Forget drops a folder. ReceiveStamps asks for a check only at a pass's first look-up
 * of each folder and caches tags per store.
 */
#include "receive_stamp.h"

#include "mapi/table_view.h"
#include "mapi/util.h"
#include "win/time.h"

namespace korrel {

using com::FAILED;
using com::S_OK;

namespace {

constexpr com::GUID kLibraryPropertySet = com::MakeGuid("A3D8F1C2-7E54-4B19-9C6D-2F08E5B7D431");

}  // namespace

// MAPI_CREATE has the store create the name-to-ID mapping when it has none yet. The returned type
// is replaced with PT_UNICODE so the tag reads and writes a Unicode string.
HRESULT ReceiveStampTag(mapi::IMAPIProp* object, mapi::ULONG* tag) {
    com::GUID set = kLibraryPropertySet;
    mapi::MAPINAMEID name{&set, mapi::MNID_STRING, {}};
    name.Kind.lpwstrName = const_cast<char16_t*>(u"ItemID");
    mapi::MAPINAMEID* names[] = {&name};
    mapi::SPropTagArray* tags = nullptr;
    HRESULT hr = object->GetIDsFromNames(1, names, mapi::MAPI_CREATE, &tags);
    // Owns the returned array, so it is freed on every return, failures included.
    mapi::MapiPtr<mapi::SPropTagArray> owned(tags);
    // A PT_ERROR entry means the name could not be mapped. When the call itself did not fail, the
    // result becomes E_FAIL.
    if (FAILED(hr) || tags == nullptr || tags->cValues != 1 ||
        mapi::PROP_TYPE(tags->aulPropTag[0]) == mapi::PT_ERROR)
        return FAILED(hr) ? hr : com::E_FAIL;
    *tag = mapi::PROP_TAG(mapi::PT_UNICODE, mapi::PROP_ID(tags->aulPropTag[0]));
    return S_OK;
}

HRESULT StampReceivedMessage(mapi::IMessage* message, const std::u16string& id) {
    mapi::ULONG tag = 0;
    HRESULT hr = ReceiveStampTag(message, &tag);
    if (FAILED(hr)) return hr;
    return StampReceivedMessage(message, tag, id);
}

HRESULT StampReceivedMessage(mapi::IMessage* message, mapi::ULONG tag, const std::u16string& id) {
    mapi::SPropValue value{};
    value.ulPropTag = tag;
    // The value points into `id`, which must outlive SetProps. The message is not saved here.
    value.Value.lpszW = const_cast<char16_t*>(id.c_str());
    return message->SetProps(1, &value, nullptr);
}

namespace {

// A 64-bit count of 100 ns intervals, used only to compare against a later listing.
std::int64_t Ticks(const win::FILETIME& time) {
    return static_cast<std::int64_t>(win::FileTimeToUInt64(time));
}

// Entry identifier bytes as a map key; `cb` bytes are copied, including any zero bytes.
std::string Bytes(const mapi::SBinary& binary) {
    return std::string(reinterpret_cast<const char*>(binary.lpb), binary.cb);
}

}  // namespace

HRESULT ReceiveStampCache::Find(mapi::IMAPIFolder* folder, const std::string& folderKey, bool check,
                                const std::u16string& id, std::vector<mapi::BYTE>* entryId) {
    std::lock_guard lock(mutex_);
    auto known = folders_.find(folderKey);
    if (known == folders_.end()) {
        Folder kept;
        // A fresh read needs no check, whatever `check` says.
        HRESULT hr = Read(folder, &kept);
        if (FAILED(hr)) return hr;
        known = folders_.emplace(folderKey, std::move(kept)).first;
    } else if (check) {
        HRESULT hr = Check(folder, &known->second);
        if (FAILED(hr)) {
            // A folder whose check failed is dropped, so the next Find reads it whole.
            folders_.erase(known);
            return hr;
        }
    }
    const auto found = known->second.stamps.find(id);
    // Not found is S_FALSE, not an error.
    if (found == known->second.stamps.end()) return com::S_FALSE;
    entryId->assign(found->second.begin(), found->second.end());
    return S_OK;
}

void ReceiveStampCache::Note(const std::string& folderKey, const std::string& entryId,
                             std::int64_t modified, const std::u16string& id) {
    std::lock_guard lock(mutex_);
    auto known = folders_.find(folderKey);
    // There is nothing to update yet: the first Find reads the folder whole, this message
    // included.
    if (known == folders_.end()) return;  // read whole at its first look-up
    Folder& kept = known->second;
    Seen& seen = kept.seen[entryId];
    // A message stamped again with another ID loses its old index entry, but only if that entry
    // still points at it.
    if (!seen.stamp.empty() && seen.stamp != id) {
        const auto stale = kept.stamps.find(seen.stamp);
        if (stale != kept.stamps.end() && stale->second == entryId) kept.stamps.erase(stale);
    }
    seen = {modified, id};
    kept.stamps[id] = entryId;
}

void ReceiveStampCache::Forget(const std::string& folderKey) {
    std::lock_guard lock(mutex_);
    folders_.erase(folderKey);
}

// Keeps the folder's stamps when every message it lists now was seen with the same time;
// reads them again otherwise. Messages gone since are dropped (a stamp of a gone message
// would only be opened in vain).
HRESULT ReceiveStampCache::Check(mapi::IMAPIFolder* folder, Folder* kept) {
    com::ComPtr<mapi::IMAPITable> table;
    HRESULT hr = folder->GetContentsTable(0, table.Put());
    if (FAILED(hr)) return hr;
    mapi::SizedSPropTagArray<2> columns{2, {mapi::PR_ENTRYID, mapi::PR_LAST_MODIFICATION_TIME}};
    mapi::SRowSet* raw = nullptr;
    hr = mapi::HrQueryAllRows(table.Get(), columns.get(), nullptr, nullptr, 0, &raw);
    mapi::RowsPtr rows(raw);
    if (FAILED(hr)) return hr;
    bool same = true;
    // A null row set counts as an empty folder. The loop ends at the first unknown message,
    // changed time or odd row.
    for (mapi::ULONG r = 0; same && rows && r < rows->cRows; ++r) {
        const mapi::SRow& row = rows->aRow[r];
        same = row.cValues == 2 && row.lpProps[0].ulPropTag == mapi::PR_ENTRYID &&
               row.lpProps[1].ulPropTag == mapi::PR_LAST_MODIFICATION_TIME;
        if (!same) break;
        const auto seen = kept->seen.find(Bytes(row.lpProps[0].Value.bin));
        same = seen != kept->seen.end() &&
               seen->second.modified == Ticks(row.lpProps[1].Value.ft);
    }
    const size_t listed = rows ? rows->cRows : 0;
    // Every listed message was found unchanged and the counts agree, so nothing was added or
    // removed. Example: 5 kept, 5 listed, all matching, so the stamps are kept.
    if (same && listed == kept->seen.size()) return S_OK;
    // Fewer listed than kept, all known: for example 5 kept and 4 listed keeps the 4 and removes
    // the fifth's stamp.
    if (same) {  // only messages gone: they go from the cache too
        std::unordered_map<std::string, Seen> present;
        for (mapi::ULONG r = 0; r < listed; ++r) {
            auto seen = kept->seen.find(Bytes(rows->aRow[r].lpProps[0].Value.bin));
            present.insert(std::move(*seen));
        }
        kept->seen = std::move(present);
        for (auto stamp = kept->stamps.begin(); stamp != kept->stamps.end();)
            stamp = kept->seen.count(stamp->second) ? std::next(stamp) : kept->stamps.erase(stamp);
        return S_OK;
    }
    // Reads into a separate Folder so that a failed read leaves `kept` untouched.
    Folder fresh;
    hr = Read(folder, &fresh);
    if (FAILED(hr)) return hr;
    *kept = std::move(fresh);
    return S_OK;
}

HRESULT ReceiveStampCache::Read(mapi::IMAPIFolder* folder, Folder* kept) {
    mapi::ULONG stampTag = 0;
    HRESULT hr = ReceiveStampTag(folder, &stampTag);
    com::ComPtr<mapi::IMAPITable> table;
    // The contents table is opened only once the stamp's tag is known.
    if (!FAILED(hr)) hr = folder->GetContentsTable(0, table.Put());
    if (FAILED(hr)) return hr;
    mapi::SizedSPropTagArray<3> columns{
        3, {mapi::PR_ENTRYID, mapi::PR_LAST_MODIFICATION_TIME, stampTag}};
    mapi::SRowSet* raw = nullptr;
    hr = mapi::HrQueryAllRows(table.Get(), columns.get(), nullptr, nullptr, 0, &raw);
    mapi::RowsPtr rows(raw);
    if (FAILED(hr)) return hr;
    for (mapi::ULONG r = 0; rows && r < rows->cRows; ++r) {
        const mapi::SRow& row = rows->aRow[r];
        // Rows without an entry identifier are skipped and never enter `seen`.
        if (row.cValues < 3 || row.lpProps[0].ulPropTag != mapi::PR_ENTRYID) continue;
        std::string entry = Bytes(row.lpProps[0].Value.bin);
        Seen seen;
        // A message without a time is never taken as unchanged.
        seen.modified = row.lpProps[1].ulPropTag == mapi::PR_LAST_MODIFICATION_TIME
                            ? Ticks(row.lpProps[1].Value.ft)
                            : -1;
        // An empty or absent stamp counts as none. When two messages carry one stamp, the later
        // row wins the index.
        if (row.lpProps[2].ulPropTag == stampTag && row.lpProps[2].Value.lpszW != nullptr &&
            row.lpProps[2].Value.lpszW[0] != u'\0') {
            seen.stamp = row.lpProps[2].Value.lpszW;
            kept->stamps[seen.stamp] = entry;
        }
        kept->seen.emplace(std::move(entry), std::move(seen));
    }
    return S_OK;
}

HRESULT ReceiveStamps::Find(mapi::IMAPIFolder* folder, const std::string& folderKey,
                            const std::u16string& id, std::vector<mapi::BYTE>* entryId) {
    // Insert succeeds only at the pass's first look-up of this folder.
    const bool check = checked_.insert(folderKey).second;
    HRESULT hr = cache_->Find(folder, folderKey, check, id, entryId);
    // After a failure the folder is checked again at its next look-up in this pass.
    if (FAILED(hr)) checked_.erase(folderKey);
    return hr;
}

HRESULT ReceiveStamps::Tag(mapi::IMAPIProp* object, const std::string& storeKey,
                           mapi::ULONG* tag) {
    // One tag lookup per store per pass.
    if (auto known = tags_.find(storeKey); known != tags_.end()) {
        *tag = known->second;
        return S_OK;
    }
    HRESULT hr = ReceiveStampTag(object, tag);
    if (FAILED(hr)) return hr;
    tags_.emplace(storeKey, *tag);
    return S_OK;
}

void ReceiveStamps::Note(const std::string& folderKey, mapi::IMessage* message,
                         const std::u16string& id) {
    mapi::ULONG count = 0;
    mapi::SPropValue* raw = nullptr;
    mapi::SizedSPropTagArray<2> tags{2, {mapi::PR_ENTRYID, mapi::PR_LAST_MODIFICATION_TIME}};
    HRESULT hr = message->GetProps(tags.get(), 0, &count, &raw);
    mapi::MapiPtr<mapi::SPropValue> values(raw);
    // A message without an entry identifier cannot be recorded, so the cache is left as it is.
    if (FAILED(hr) || count != 2 || values.get()[0].ulPropTag != mapi::PR_ENTRYID) return;
    // A warning result or a missing time means the cache cannot note the message, so the folder is
    // dropped and read whole at its next look-up.
    if (hr != S_OK || values.get()[1].ulPropTag != mapi::PR_LAST_MODIFICATION_TIME)
        return cache_->Forget(folderKey);
    cache_->Note(folderKey, Bytes(values.get()[0].Value.bin), Ticks(values.get()[1].Value.ft), id);
}

}  // namespace korrel
