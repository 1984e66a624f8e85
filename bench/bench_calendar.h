// The calendar of the first store of a logged-on session, opened for writing: what the store
// benchmark and its writer process (store_bench_writer) save into.
#pragma once

#include <string>
#include <vector>

#include "com/bstr.h"
#include "mapi/entryid.h"
#include "mapi/property.h"
#include "mapi/session.h"
#include "mapi/store_file.h"
#include "mapi/table_view.h"
#include "mapi/util.h"

namespace bench {

// A save's stamp for the latency benchmarks: steady-clock nanoseconds (one clock for every
// process of the machine) taken just before SaveChanges.
inline constexpr mapi::ULONG kSavedAtTag = mapi::PROP_TAG(mapi::PT_I8, 0x6720);

inline mapi::HRESULT OpenFirstCalendar(mapi::IMAPISession* session,
                                       com::ComPtr<mapi::IMsgStore>* store,
                                       com::ComPtr<mapi::IMAPIFolder>* calendar) {
    using namespace mapi;
    ComPtr<IMAPITable> stores;
    SRowSet* rows = nullptr;
    HRESULT hr = session->GetMsgStoresTable(0, stores.Put());
    if (SUCCEEDED(hr)) hr = stores->QueryRows(1, 0, &rows);
    if (FAILED(hr)) return hr;
    const SPropValue* id =
        rows->cRows ? PpropFindProp(rows->aRow[0].lpProps, rows->aRow[0].cValues, PR_ENTRYID)
                    : nullptr;
    hr = id ? session->OpenMsgStore(0, id->Value.bin.cb,
                                    reinterpret_cast<ENTRYID*>(id->Value.bin.lpb), nullptr,
                                    MDB_WRITE, store->Put())
            : MAPI_E_NOT_FOUND;
    FreeProws(rows);
    SPropValue* calendarId = nullptr;
    if (SUCCEEDED(hr)) hr = HrGetOneProp(store->Get(), PR_IPM_APPOINTMENT_ENTRYID, &calendarId);
    if (FAILED(hr)) return hr;
    ULONG type = 0;
    ComPtr<IUnknown> folder;
    hr = (*store)->OpenEntry(calendarId->Value.bin.cb,
                             reinterpret_cast<ENTRYID*>(calendarId->Value.bin.lpb), nullptr,
                             MAPI_MODIFY, &type, folder.Put());
    MAPIFreeBuffer(calendarId);
    *calendar = QueryTo<IMAPIFolder>(folder.Get());
    return SUCCEEDED(hr) && !*calendar ? MAPI_E_NOT_FOUND : hr;
}

// An appointment's text: "Appointment N" as its subject and `body` as its body.
inline mapi::HRESULT SetAppointmentText(mapi::IMessage* message, int number,
                                        const std::u16string& body) {
    using namespace mapi;
    std::u16string subject = u"Appointment " + com::Utf8ToUtf16(std::to_string(number));
    SPropValue values[2]{};
    values[0].ulPropTag = PR_SUBJECT_W;
    values[0].Value.lpszW = subject.data();
    values[1].ulPropTag = PROP_TAG(PT_UNICODE, 0x1000);  // PR_BODY_W
    values[1].Value.lpszW = const_cast<char16_t*>(body.c_str());
    return message->SetProps(2, values, nullptr);
}

// A binary property of an object as upper-case hex ("" when it cannot be read).
inline std::string HexProp(mapi::IMAPIProp* object, mapi::ULONG tag) {
    mapi::SPropValue* value = nullptr;
    if (com::FAILED(mapi::HrGetOneProp(object, tag, &value))) return "";
    std::string hex = mapi::HexFromBin(value->Value.bin.lpb, value->Value.bin.cb);
    mapi::MAPIFreeBuffer(value);
    return hex;
}

// The entry identifiers of a folder's messages, in table order.
inline mapi::HRESULT EntryIds(mapi::IMAPIFolder* folder, std::vector<mapi::Binary>* ids) {
    using namespace mapi;
    ComPtr<IMAPITable> table;
    HRESULT hr = folder->GetContentsTable(0, table.Put());
    SizedSPropTagArray<1> columns{1, {PR_ENTRYID}};
    if (SUCCEEDED(hr)) hr = table->SetColumns(columns.get(), 0);
    for (;;) {
        SRowSet* raw = nullptr;
        if (SUCCEEDED(hr)) hr = table->QueryRows(500, 0, &raw);
        RowsPtr rows(raw);
        if (FAILED(hr) || !rows || rows->cRows == 0) return hr;
        for (ULONG r = 0; r < rows->cRows; ++r) {
            const SBinary& id = rows->aRow[r].lpProps[0].Value.bin;
            ids->emplace_back(id.lpb, id.lpb + id.cb);
        }
    }
}

}  // namespace bench
