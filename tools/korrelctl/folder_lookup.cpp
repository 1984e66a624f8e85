/*
 * Resolves Outlook-style folder paths against the MAPI session and lists every folder path. Both
 * tasks start from the profile's stores table, open each store without mail, and begin at its top
 * of information store. FindFolderByPath walks one hierarchy table per path part, matching display
 * names without regard to case. AllFolderPaths recurses depth first through the hierarchy and
 * records each folder before the folders below it. Entry identifiers are returned as hex text, and
 * row memory is released by the RowsPtr and MapiPtr owners.
 */
#include "folder_lookup.h"

#include <vector>

#include "com/bstr.h"
#include "mapi/entryid.h"
#include "mapi/memory.h"
#include "mapi/store_file.h"
#include "mapi/table_view.h"
#include "mapi/util.h"

namespace korrelctl {

namespace {

using com::ComPtr;
using com::FAILED;
using com::HRESULT;
using com::S_OK;

// "\\Store\A\B" as {"Store", "A", "B"}; empty when the text is not such a path.
std::vector<std::string> PathParts(const std::string& path) {
    // Only text that starts with two backslashes is a path; anything else gives no parts, and
    // FindFolderByPath rejects it.
    if (path.rfind("\\\\", 0) != 0) return {};
    std::vector<std::string> parts;
    std::string part;
    // Running to i == size flushes the last part. Empty parts are dropped, so "\\S\\A\" gives
    // {"S","A"}.
    for (size_t i = 2; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '\\') {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part += path[i];
        }
    }
    return parts;
}

std::string RowText(const mapi::SRow& row, mapi::ULONG tag) {
    const mapi::SPropValue* value = mapi::PpropFindProp(row.lpProps, row.cValues, tag);
    // A missing column yields an empty name, which cannot match a non-empty path part.
    return value ? com::Utf16ToUtf8(value->Value.lpszW) : std::string();
}

const mapi::SBinary* RowBinary(const mapi::SRow& row, mapi::ULONG tag) {
    const mapi::SPropValue* value = mapi::PpropFindProp(row.lpProps, row.cValues, tag);
    // The pointer refers into the row set and is valid only while that set is alive.
    return value ? &value->Value.bin : nullptr;
}

// The entry identifier of the row whose display name is `name` (case-insensitive, as
// Outlook compares folder names); null when there is none.
const mapi::SBinary* FindByName(const mapi::SRowSet* rows, const std::string& name) {
    // Only ASCII letters are folded, so non-ASCII names must match exactly in case.
    auto lower = [](std::string text) {
        for (char& c : text)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return text;
    };
    // The first row with a matching name wins when two names differ only in case.
    for (mapi::ULONG r = 0; rows && r < rows->cRows; ++r)
        if (lower(RowText(rows->aRow[r], mapi::PR_DISPLAY_NAME_W)) == lower(name))
            return RowBinary(rows->aRow[r], mapi::PR_ENTRYID);
    return nullptr;
}

HRESULT AllRows(mapi::IMAPITable* table, mapi::SRowSet** rows) {
    mapi::SizedSPropTagArray<2> columns{2, {mapi::PR_DISPLAY_NAME_W, mapi::PR_ENTRYID}};
    // Only name and entry ID are fetched, with no restriction or sort, so rows come in the table's
    // own order.
    return mapi::HrQueryAllRows(table, columns.get(), nullptr, nullptr, 0, rows);
}

// Adds the paths of the folders below `parent` (whose path is `path`), depth first.
void AddChildPaths(mapi::IMsgStore* store, const mapi::SBinary& parent, const std::string& path,
                   std::vector<std::string>* paths) {
    mapi::ULONG type = 0;
    ComPtr<com::IUnknown> object;
    // A folder that does not open, or has no readable hierarchy, contributes nothing; the walk
    // goes on with its siblings.
    if (FAILED(store->OpenEntry(parent.cb, reinterpret_cast<mapi::ENTRYID*>(parent.lpb), nullptr, 0,
                                &type, object.Put())))
        return;
    auto folder = com::QueryTo<mapi::IMAPIFolder>(object.Get());
    ComPtr<mapi::IMAPITable> children;
    mapi::SRowSet* raw = nullptr;
    if (!folder || FAILED(folder->GetHierarchyTable(0, children.Put())) ||
        FAILED(AllRows(children.Get(), &raw)))
        return;
    mapi::RowsPtr rows(raw);
    for (mapi::ULONG r = 0; r < rows->cRows; ++r) {
        const mapi::SBinary* child = RowBinary(rows->aRow[r], mapi::PR_ENTRYID);
        // Rows without an entry ID are skipped together with their whole subtree.
        if (child == nullptr) continue;
        const std::string childPath = path + "\\" + RowText(rows->aRow[r], mapi::PR_DISPLAY_NAME_W);
        // The parent is added before the recursion, which gives the parents-first order the header
        // promises.
        paths->push_back(childPath);
        AddChildPaths(store, *child, childPath, paths);
    }
}

// The rows of the profile's stores table.
HRESULT StoreRows(mapi::IMAPISession* session, mapi::RowsPtr* stores, std::string* problem) {
    ComPtr<mapi::IMAPITable> storesTable;
    mapi::SRowSet* raw = nullptr;
    HRESULT hr = session->GetMsgStoresTable(0, storesTable.Put());
    if (!FAILED(hr)) hr = AllRows(storesTable.Get(), &raw);
    // Taking ownership even on failure frees any partial row set; on failure raw is null.
    stores->reset(raw);
    if (FAILED(hr)) *problem = "the profile's stores cannot be listed";
    return hr;
}

}  // namespace

HRESULT AllFolderPaths(mapi::IMAPISession* session, std::vector<std::string>* paths,
                       std::string* problem) {
    mapi::RowsPtr stores;
    HRESULT hr = StoreRows(session, &stores, problem);
    if (FAILED(hr)) return hr;
    // Paths are appended to what the caller passed in, and a store that cannot be walked is
    // skipped, so S_OK does not mean that every store was listed.
    for (mapi::ULONG s = 0; s < stores->cRows; ++s) {
        const mapi::SBinary* storeId = RowBinary(stores->aRow[s], mapi::PR_ENTRYID);
        ComPtr<mapi::IMsgStore> store;
        if (storeId == nullptr ||
            FAILED(session->OpenMsgStore(0, storeId->cb,
                                         reinterpret_cast<mapi::ENTRYID*>(storeId->lpb), nullptr,
                                         mapi::MDB_NO_MAIL, store.Put())))
            continue;  // a store that does not open has no folders to list
        mapi::SPropValue* subtree = nullptr;
        if (FAILED(mapi::HrGetOneProp(store.Get(), mapi::PR_IPM_SUBTREE_ENTRYID, &subtree)))
            continue;
        // Owning the property here frees it when the iteration ends, after AddChildPaths has used
        // its entry ID.
        mapi::MapiPtr<mapi::SPropValue> subtreeOwner(subtree);
        AddChildPaths(store.Get(), subtree->Value.bin,
                      "\\\\" + RowText(stores->aRow[s], mapi::PR_DISPLAY_NAME_W), paths);
    }
    return S_OK;
}

HRESULT FindFolderByPath(mapi::IMAPISession* session, const std::string& path,
                         FolderLocation* location, std::string* problem) {
    const std::vector<std::string> parts = PathParts(path);
    // A store name alone is refused: "\\Mailbox\Inbox" gives two parts, while "\\Mailbox" gives
    // one.
    if (parts.size() < 2) {
        *problem = "\"" + path + "\" is not a folder path like \"\\\\Mailbox - Ann\\Calendar\"";
        return com::E_INVALIDARG;
    }
    mapi::RowsPtr stores;
    HRESULT hr = StoreRows(session, &stores, problem);
    if (FAILED(hr)) return hr;
    const mapi::SBinary* storeId = FindByName(stores.get(), parts[0]);
    if (storeId == nullptr) {
        *problem = "the profile has no store \"" + parts[0] + "\"";
        return com::MAPI_E_NOT_FOUND;
    }
    ComPtr<mapi::IMsgStore> store;
    hr = session->OpenMsgStore(0, storeId->cb, reinterpret_cast<mapi::ENTRYID*>(storeId->lpb),
                               nullptr, mapi::MDB_NO_MAIL, store.Put());
    if (FAILED(hr)) {
        *problem = "the store \"" + parts[0] + "\" does not open";
        return hr;
    }
    // storeId is written before the walk, so on a later failure location holds a store ID but no
    // entryId.
    location->storeId = mapi::HexFromBin(storeId->lpb, storeId->cb);
    mapi::SPropValue* subtree = nullptr;
    hr = mapi::HrGetOneProp(store.Get(), mapi::PR_IPM_SUBTREE_ENTRYID, &subtree);
    // Ownership is taken before hr is checked, so the property is freed on both paths.
    mapi::MapiPtr<mapi::SPropValue> subtreeOwner(subtree);
    if (FAILED(hr)) {
        *problem = "the store \"" + parts[0] + "\" has no top of information store";
        return hr;
    }
    // The entry ID is copied because each child pointer refers into a row set that is freed at the
    // end of its iteration.
    std::vector<mapi::BYTE> current(subtree->Value.bin.lpb,
                                    subtree->Value.bin.lpb + subtree->Value.bin.cb);
    std::string walked = "\\\\" + parts[0];
    for (size_t i = 1; i < parts.size(); ++i) {
        mapi::ULONG type = 0;
        ComPtr<com::IUnknown> object;
        hr = store->OpenEntry(static_cast<mapi::ULONG>(current.size()),
                              reinterpret_cast<mapi::ENTRYID*>(current.data()), nullptr, 0, &type,
                              object.Put());
        auto folder = com::QueryTo<mapi::IMAPIFolder>(object.Get());
        ComPtr<mapi::IMAPITable> children;
        if (!FAILED(hr))
            hr = folder ? folder->GetHierarchyTable(0, children.Put()) : com::E_NOINTERFACE;
        mapi::SRowSet* childRows = nullptr;
        if (!FAILED(hr)) hr = AllRows(children.Get(), &childRows);
        mapi::RowsPtr owned(childRows);
        const mapi::SBinary* child = FAILED(hr) ? nullptr : FindByName(owned.get(), parts[i]);
        if (child == nullptr) {
            *problem = "the folder \"" + walked + "\" has no sub-folder \"" + parts[i] + "\"";
            // A MAPI error is passed on as it is; a name that simply is not there becomes
            // MAPI_E_NOT_FOUND. For "\\S\A\B" with no B, the message names "\\S\A".
            return FAILED(hr) ? hr : com::MAPI_E_NOT_FOUND;
        }
        current.assign(child->lpb, child->lpb + child->cb);
        walked += "\\" + parts[i];
    }
    // After the loop, current holds the last part's entry ID.
    location->entryId = mapi::HexFromBin(current.data(), current.size());
    return S_OK;
}

}  // namespace korrelctl
