#include "receive_stamp.h"

#include "mapi/table_view.h"
#include "mapi/util.h"

namespace korrel {

using com::FAILED;
using com::S_OK;

namespace {

constexpr com::GUID kLibraryPropertySet = com::MakeGuid("A3D8F1C2-7E54-4B19-9C6D-2F08E5B7D431");

}  // namespace

HRESULT ReceiveStampTag(mapi::IMAPIProp* object, mapi::ULONG* tag) {
    com::GUID set = kLibraryPropertySet;
    mapi::MAPINAMEID name{&set, mapi::MNID_STRING, {}};
    name.Kind.lpwstrName = const_cast<char16_t*>(u"ItemID");
    mapi::MAPINAMEID* names[] = {&name};
    mapi::SPropTagArray* tags = nullptr;
    HRESULT hr = object->GetIDsFromNames(1, names, mapi::MAPI_CREATE, &tags);
    mapi::MapiPtr<mapi::SPropTagArray> owned(tags);
    if (FAILED(hr) || tags == nullptr || tags->cValues != 1 ||
        mapi::PROP_TYPE(tags->aulPropTag[0]) == mapi::PT_ERROR)
        return FAILED(hr) ? hr : com::E_FAIL;
    *tag = mapi::PROP_TAG(mapi::PT_UNICODE, mapi::PROP_ID(tags->aulPropTag[0]));
    return S_OK;
}

HRESULT StampReceivedMessage(mapi::IMessage* message, const std::u16string& id) {
    mapi::SPropValue value{};
    HRESULT hr = ReceiveStampTag(message, &value.ulPropTag);
    if (FAILED(hr)) return hr;
    value.Value.lpszW = const_cast<char16_t*>(id.c_str());
    return message->SetProps(1, &value, nullptr);
}

HRESULT ReceiveStamps::Find(mapi::IMAPIFolder* folder, const std::string& folderKey,
                            const std::u16string& id, std::vector<mapi::BYTE>* entryId) {
    auto known = folders_.find(folderKey);
    if (known == folders_.end()) {
        Stamped stamped;
        HRESULT hr = Read(folder, &stamped);
        if (FAILED(hr)) return hr;
        known = folders_.emplace(folderKey, std::move(stamped)).first;
    }
    auto found = known->second.find(id);
    if (found == known->second.end()) return com::S_FALSE;
    *entryId = found->second;
    return S_OK;
}

HRESULT ReceiveStamps::Read(mapi::IMAPIFolder* folder, Stamped* stamped) {
    mapi::ULONG stampTag = 0;
    HRESULT hr = ReceiveStampTag(folder, &stampTag);
    com::ComPtr<mapi::IMAPITable> table;
    if (!FAILED(hr)) hr = folder->GetContentsTable(0, table.Put());
    if (FAILED(hr)) return hr;
    mapi::SizedSPropTagArray<2> columns{2, {mapi::PR_ENTRYID, stampTag}};
    mapi::SRowSet* raw = nullptr;
    hr = mapi::HrQueryAllRows(table.Get(), columns.get(), nullptr, nullptr, 0, &raw);
    mapi::RowsPtr rows(raw);
    if (FAILED(hr)) return hr;
    for (mapi::ULONG r = 0; rows && r < rows->cRows; ++r) {
        const mapi::SRow& row = rows->aRow[r];
        if (row.cValues < 2 || row.lpProps[0].ulPropTag != mapi::PR_ENTRYID ||
            row.lpProps[1].ulPropTag != stampTag || row.lpProps[1].Value.lpszW == nullptr)
            continue;
        const mapi::SBinary& entry = row.lpProps[0].Value.bin;
        (*stamped)[row.lpProps[1].Value.lpszW].assign(entry.lpb, entry.lpb + entry.cb);
    }
    return S_OK;
}

}  // namespace korrel
