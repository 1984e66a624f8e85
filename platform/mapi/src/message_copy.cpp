// The part of CopyTo and CopyProps beyond properties: recipients, attachments and embedded
// messages, copied through the destination's own interface so that any IMessage (a stored
// one, an embedded one, one on a storage) can receive them.
#include <memory>
#include <vector>

#include "mapi/table_view.h"
#include "mapi/util.h"
#include "prop_object.h"

namespace mapi {

namespace {

// Hands whatever HrQueryAllRows returned to `rows`, even on failure, so the caller's RowsPtr owns
// any row set that came back.
HRESULT AllRows(IMAPITable* table, SPropTagArray* columns, RowsPtr* rows) {
    SRowSet* raw = nullptr;
    HRESULT hr = HrQueryAllRows(table, columns, nullptr, nullptr, 0, &raw);
    rows->reset(raw);
    return hr;
}

// The recipient rows of `source` replace those of `destination` (MAPI_NOREPLACE: only when it
// has none). Row numbers are the destination's own.
HRESULT CopyRecipients(IMessage* source, IMessage* destination, ULONG flags) {
    ComPtr<IMAPITable> table;
    RowsPtr rows;
    if (flags & MAPI_NOREPLACE) {
        HRESULT hr = destination->GetRecipientTable(0, table.Put());
        ULONG count = 0;
        if (SUCCEEDED(hr)) hr = table->GetRowCount(0, &count);
        // A destination that already has recipients ends the copy with hr still S_OK, so the call
        // succeeds and copies nothing; only a failed read is passed on.
        if (FAILED(hr) || count > 0) return hr;
    }
    HRESULT hr = source->GetRecipientTable(0, table.Put());
    if (SUCCEEDED(hr)) hr = AllRows(table.Get(), nullptr, &rows);
    if (FAILED(hr)) return hr;
    void* block = nullptr;
    // CbNewSRowSet sizes a block for cRows entries, and SRow and ADRENTRY share one layout
    // (reserved ULONG, value count, value pointer), so the same size fits an ADRLIST of as many
    // entries.
    hr = MAPIAllocateBuffer(static_cast<ULONG>(CbNewSRowSet(rows->cRows)), &block);
    if (FAILED(hr)) return hr;
    MapiPtr<ADRLIST> list(static_cast<ADRLIST*>(block));
    list->cEntries = rows->cRows;
    for (ULONG i = 0; i < rows->cRows; ++i) {
        // Values the row lacks (PT_ERROR) and the source's row numbers stay behind.
        SRow& row = rows->aRow[i];
        ULONG kept = 0;
        // Compacts the values in place: for [name, PR_ROWID, an error value, address] kept ends at
        // 2, with name and address in the first two slots.
        for (ULONG j = 0; j < row.cValues; ++j) {
            ULONG tag = row.lpProps[j].ulPropTag;
            if (PROP_TYPE(tag) != PT_ERROR && tag != PR_ROWID) row.lpProps[kept++] = row.lpProps[j];
        }
        // Each entry borrows the row's property array, which `rows` still owns until this function
        // returns, so the arrays stay valid through ModifyRecipients.
        list->aEntries[i] = ADRENTRY{0, kept, row.lpProps};
    }
    // For MessageBody, flags 0 drops every existing recipient and adds each entry with a fresh
    // PR_ROWID, so the destination numbers the rows itself.
    return destination->ModifyRecipients(0, list.get());
}

// Collects the PR_ATTACH_NUM of each attachment row in table order; a row without that value is
// skipped.
HRESULT AttachmentNumbers(IMessage* message, std::vector<ULONG>* numbers) {
    ComPtr<IMAPITable> table;
    RowsPtr rows;
    ULONG columns[] = {1, PR_ATTACH_NUM};
    HRESULT hr = message->GetAttachmentTable(0, table.Put());
    if (SUCCEEDED(hr)) hr = AllRows(table.Get(), reinterpret_cast<SPropTagArray*>(columns), &rows);
    if (FAILED(hr)) return hr;
    numbers->clear();
    for (ULONG i = 0; i < rows->cRows; ++i) {
        const SPropValue* number =
            PpropFindProp(rows->aRow[i].lpProps, rows->aRow[i].cValues, PR_ATTACH_NUM);
        if (number) numbers->push_back(static_cast<ULONG>(number->Value.l));
    }
    return S_OK;
}

// Each attachment of `source` (with its embedded message) becomes a new attachment of
// `destination`, after the destination's own are deleted (MAPI_NOREPLACE: kept).
HRESULT CopyAttachments(IMessage* source, IMessage* destination, ULONG flags) {
    std::vector<ULONG> numbers;
    HRESULT hr = S_OK;
    if ((flags & MAPI_NOREPLACE) == 0) {
        hr = AttachmentNumbers(destination, &numbers);
        for (size_t i = 0; i < numbers.size() && SUCCEEDED(hr); ++i)
            hr = destination->DeleteAttach(numbers[i], 0, nullptr, 0);
    }
    if (SUCCEEDED(hr)) hr = AttachmentNumbers(source, &numbers);
    // Each step runs only while hr has succeeded, so the first failure skips every later
    // attachment and is returned; the number CreateAttach assigns goes unused.
    for (ULONG number : numbers) {
        ComPtr<IAttach> from, to;
        ULONG created = 0;
        if (SUCCEEDED(hr)) hr = source->OpenAttach(number, nullptr, 0, from.Put());
        if (SUCCEEDED(hr)) hr = destination->CreateAttach(nullptr, 0, &created, to.Put());
        if (SUCCEEDED(hr))
            hr = from->CopyTo(0, nullptr, nullptr, 0, nullptr, &IidOf<IAttach>(), to.Get(), 0,
                              nullptr);
        // For the Attachment objects in this code, SaveChanges hands the row to the destination
        // message through PutAttachment; it reaches no store until that message is saved.
        if (SUCCEEDED(hr)) hr = to->SaveChanges(0);
    }
    return hr;
}

// The message embedded in attachment `source`, if any, into a new one in `destination`.
HRESULT CopyEmbedded(IAttach* source, IAttach* destination) {
    ComPtr<IUnknown> object;
    HRESULT hr = source->OpenProperty(PR_ATTACH_DATA_OBJ, &IidOf<IMessage>(), 0, 0, object.Put());
    // An attachment with no embedded message answers MAPI_E_NOT_FOUND, as Attachment::OpenProperty
    // does without MAPI_CREATE, which is no error for the copy.
    if (hr == MAPI_E_NOT_FOUND) return S_OK;
    if (FAILED(hr)) return hr;
    ComPtr<IUnknown> created;
    hr = destination->OpenProperty(PR_ATTACH_DATA_OBJ, &IidOf<IMessage>(), 0,
                                   MAPI_CREATE | MAPI_MODIFY, created.Put());
    if (FAILED(hr)) return hr;
    // OpenProperty hands back the interface asked for.
    auto* from = static_cast<IMessage*>(object.Get());
    auto* to = static_cast<IMessage*>(created.Get());
    hr = from->CopyTo(0, nullptr, nullptr, 0, nullptr, &IidOf<IMessage>(), to, 0, nullptr);
    // Saving the embedded message only hands its content to the destination attachment, which must
    // be saved after this, as CopyAttachments does after CopyTo.
    return SUCCEEDED(hr) ? to->SaveChanges(0) : hr;
}

}  // namespace

// Ids from 0x8000 up are named and belong to one store's name map, so each is looked up by name in
// `source` and given that name's id in `destination`, created if needed, keeping its type.
HRESULT MapNamedProperties(IMAPIProp* source, IMAPIProp* destination,
                           std::vector<Property>* props) {
    std::vector<size_t> named;
    for (size_t i = 0; i < props->size(); ++i)
        if (PROP_ID((*props)[i].tag) >= 0x8000) named.push_back(i);
    if (named.empty()) return S_OK;
    void* block = nullptr;
    auto count = static_cast<ULONG>(named.size());
    HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(count)), &block);
    if (FAILED(hr)) return hr;
    MapiPtr<SPropTagArray> tags(static_cast<SPropTagArray*>(block));
    tags->cValues = count;
    for (ULONG i = 0; i < count; ++i)
        tags->aulPropTag[i] = (*props)[named[i]].tag;
    SPropTagArray* asked = tags.get();
    ULONG found = 0;
    MAPINAMEID** names = nullptr;
    hr = source->GetNamesFromIDs(&asked, nullptr, 0, &found, &names);
    if (FAILED(hr)) return hr;
    MapiPtr<MAPINAMEID*> ownedNames(names);
    // An id without a name in the source keeps its number.
    std::vector<MAPINAMEID*> known;
    std::vector<size_t> where;
    for (ULONG i = 0; i < found && i < count; ++i) {
        if (names[i] == nullptr) continue;
        known.push_back(names[i]);
        where.push_back(named[i]);
    }
    if (known.empty()) return S_OK;
    SPropTagArray* ids = nullptr;
    hr = destination->GetIDsFromNames(static_cast<ULONG>(known.size()), known.data(), MAPI_CREATE,
                                      &ids);
    if (FAILED(hr)) return hr;
    MapiPtr<SPropTagArray> ownedIds(ids);
    // An id the destination could not give (PT_ERROR) leaves the property as it was; otherwise
    // 0x8005001F with destination id 0x8012 becomes 0x8012001F.
    for (size_t j = 0; j < where.size() && j < ids->cValues; ++j) {
        if (PROP_TYPE(ids->aulPropTag[j]) == PT_ERROR) continue;
        Property& p = (*props)[where[j]];
        p.tag = PROP_TAG(PROP_TYPE(p.tag), PROP_ID(ids->aulPropTag[j]));
    }
    return S_OK;
}

// Matches by PROP_ID alone, so a listed tag of any type covers the property. A non-null `include`
// decides alone; otherwise the property is taken unless `exclude` lists it, and a null `exclude`
// takes everything.
bool CopyTakes(const SPropTagArray* exclude, const SPropTagArray* include, ULONG tag) {
    auto listed = [tag](const SPropTagArray* list) {
        for (ULONG i = 0; list != nullptr && i < list->cValues; ++i)
            if (PROP_ID(list->aulPropTag[i]) == PROP_ID(tag)) return true;
        return false;
    };
    return include != nullptr ? listed(include) : !listed(exclude);
}

HRESULT CopySubObjects(IMAPIProp* source, IMAPIProp* destination, const SPropTagArray* exclude,
                       const SPropTagArray* include, ULONG flags) {
    auto fromMessage = QueryTo<IMessage>(source);
    auto toMessage = QueryTo<IMessage>(destination);
    // Recipients and attachments are copied only between two messages, and attachments only after
    // the recipients succeeded; a message paired with an attachment falls through to S_OK.
    if (fromMessage && toMessage) {
        HRESULT hr = S_OK;
        if (CopyTakes(exclude, include, PR_MESSAGE_RECIPIENTS))
            hr = CopyRecipients(fromMessage.Get(), toMessage.Get(), flags);
        if (SUCCEEDED(hr) && CopyTakes(exclude, include, PR_MESSAGE_ATTACHMENTS))
            hr = CopyAttachments(fromMessage.Get(), toMessage.Get(), flags);
        return hr;
    }
    auto fromAttach = QueryTo<IAttach>(source);
    auto toAttach = QueryTo<IAttach>(destination);
    // Between two attachments only the embedded message is copied, under PR_ATTACH_DATA_OBJ.
    if (fromAttach && toAttach && CopyTakes(exclude, include, PR_ATTACH_DATA_OBJ))
        return CopyEmbedded(fromAttach.Get(), toAttach.Get());
    return S_OK;
}

}  // namespace mapi
