// RDORecipients and RDORecipient: the recipients of an item, read from its recipient table
// and added with ModifyRecipients (saved with the item).
#include "com/enumerator.h"
#include "mapi/table_view.h"
#include "mapi/util.h"
#include "rdo_objects.h"

namespace rdo {

using namespace mapi;

namespace {

// One recipient as read from the recipient table or passed to Add; type is the PR_RECIPIENT_TYPE
// value, MAPI_TO when the row has none.
struct RecipientRow {
    std::u16string name;
    std::u16string address;
    LONG type = MAPI_TO;
};

// A snapshot of one recipient: it keeps only its copied row and not the message, so later changes
// to the item do not show through it.
class RDORecipient final
    : public com::ComObject<RDORecipient, Dual<IRDORecipient, &RecipientTable>>,
      com::ModuleCounted {
  public:
    explicit RDORecipient(RecipientRow row) : ModuleCounted(Module()), row_(std::move(row)) {}
    HRESULT get_Name(BSTR* name) override {
        if (name == nullptr) return E_POINTER;
        *name = com::Bstr(row_.name).Detach();
        return S_OK;
    }
    HRESULT get_Address(BSTR* address) override {
        if (address == nullptr) return E_POINTER;
        *address = com::Bstr(row_.address).Detach();
        return S_OK;
    }
    HRESULT get_Type(LONG* type) override {
        if (type == nullptr) return E_POINTER;
        *type = row_.type;
        return S_OK;
    }

  private:
    const RecipientRow row_;
};

// The Unicode string of property tag in a table row, or empty text when the row lacks the property
// or its string pointer is null.
std::u16string TextOf(const SRow& row, ULONG tag) {
    const SPropValue* v = PpropFindProp(row.lpProps, row.cValues, tag);
    return v && v->Value.lpszW ? v->Value.lpszW : u"";
}

// Holds the item's message and rereads its recipient table on every Count, Item and enumeration,
// so each call reflects the table at that moment.
class RDORecipients final
    : public com::ComObject<RDORecipients, Dual<IRDORecipients, &RecipientsTable>>,
      com::ModuleCounted {
  public:
    explicit RDORecipients(ComPtr<IMessage> message)
        : ModuleCounted(Module()), message_(std::move(message)) {}

    HRESULT get_Count(LONG* count) override {
        if (count == nullptr) return E_POINTER;
        std::vector<RecipientRow> rows;
        // Rows only fills the vector after a successful query, so when the table cannot be read
        // *count is 0 beside the returned error.
        HRESULT hr = Rows(&rows);
        *count = static_cast<LONG>(rows.size());
        return FAILED(hr) ? Fail(hr, u"The recipients could not be read") : S_OK;
    }
    HRESULT Item(LONG index, IRDORecipient** recipient) override {
        if (recipient == nullptr) return E_POINTER;
        *recipient = nullptr;
        std::vector<RecipientRow> rows;
        HRESULT hr = Rows(&rows);
        if (FAILED(hr)) return Fail(hr, u"The recipients could not be read");
        // Positions are 1-based: with three recipients, index 1 gives rows[0] and index 3 gives
        // rows[2], while 0 or 4 gives DISP_E_BADINDEX.
        if (index < 1 || static_cast<size_t>(index) > rows.size())
            return Fail(com::DISP_E_BADINDEX, u"No recipient at that position");
        *recipient = com::MakeObject<RDORecipient>(rows[static_cast<size_t>(index - 1)]).Detach();
        return S_OK;
    }
    HRESULT Add(BSTR name, IRDORecipient** recipient) override {
        if (recipient == nullptr) return E_POINTER;
        *recipient = nullptr;
        RecipientRow row{std::u16string(com::BstrView(name)), {}, MAPI_TO};
        // Splits "Name <address>" text, trimming spaces before the bracket: "Ann Lee <X>" gives
        // name "Ann Lee" and address "X"; "<X>" gives "X" for both; text with no bracket pair is
        // used whole for both.
        size_t open = row.name.find(u'<'), close = row.name.rfind(u'>');
        if (open != std::u16string::npos && close != std::u16string::npos && close > open) {
            row.address = row.name.substr(open + 1, close - open - 1);
            row.name.erase(open);
            while (!row.name.empty() && row.name.back() == u' ')
                row.name.pop_back();
            if (row.name.empty()) row.name = row.address;
        } else {
            row.address = row.name;
        }
        std::u16string smtp = u"SMTP";
        // The values point into row.name, row.address and smtp, which must stay alive and unmoved
        // until ModifyRecipients returns; row is moved only afterwards. Every added recipient is
        // an SMTP To recipient.
        SPropValue values[4] = {};
        values[0].ulPropTag = PR_DISPLAY_NAME_W;
        values[0].Value.lpszW = row.name.data();
        values[1].ulPropTag = PR_EMAIL_ADDRESS_W;
        values[1].Value.lpszW = row.address.data();
        values[2].ulPropTag = PR_ADDRTYPE_W;
        values[2].Value.lpszW = smtp.data();
        values[3].ulPropTag = PR_RECIPIENT_TYPE;
        values[3].Value.l = MAPI_TO;
        // One entry, reserved field 0, carrying the four values.
        ADRLIST list{1, {{0, 4, values}}};
        HRESULT hr = message_->ModifyRecipients(MODRECIP_ADD, &list);
        if (FAILED(hr)) return Fail(hr, u"The recipient could not be added");
        *recipient = com::MakeObject<RDORecipient>(std::move(row)).Detach();
        return S_OK;
    }
    HRESULT get__NewEnum(IUnknown** enumerator) override {
        if (enumerator == nullptr) return E_POINTER;
        std::vector<RecipientRow> rows;
        HRESULT hr = Rows(&rows);
        if (FAILED(hr)) return Fail(hr, u"The recipients could not be read");
        std::vector<com::Variant> items;
        for (RecipientRow& row : rows) {
            // Each row is moved into a new recipient object, which the list holds as an IDispatch
            // Variant for the enumerator to hand out.
            auto recipient = com::MakeObject<RDORecipient>(std::move(row));
            items.emplace_back(static_cast<IDispatch*>(recipient.Get()));
        }
        *enumerator = com::MakeObject<com::VariantEnumerator>(std::move(items)).Detach();
        return S_OK;
    }

  private:
    HRESULT Rows(std::vector<RecipientRow>* rows) {
        ComPtr<IMAPITable> table;
        SRowSet* raw = nullptr;
        HRESULT hr = message_->GetRecipientTable(MAPI_UNICODE, table.Put());
        // No column set, restriction or sort order, and a row limit of 0, so every row comes back
        // with the table's current columns.
        if (SUCCEEDED(hr)) hr = HrQueryAllRows(table.Get(), nullptr, nullptr, nullptr, 0, &raw);
        RowsPtr owned(raw);
        // SUCCEEDED(hr) is tested first, so raw, still null after a failed open or query, is never
        // dereferenced; RowsPtr frees the row set on every path.
        for (ULONG i = 0; SUCCEEDED(hr) && i < raw->cRows; ++i) {
            const SRow& row = raw->aRow[i];
            const SPropValue* type = PpropFindProp(row.lpProps, row.cValues, PR_RECIPIENT_TYPE);
            rows->push_back({TextOf(row, PR_DISPLAY_NAME_W), TextOf(row, PR_EMAIL_ADDRESS_W),
                             type ? type->Value.l : MAPI_TO});
        }
        return hr;
    }

    const ComPtr<IMessage> message_;
};

}  // namespace

// Takes over the message reference; the collection reads recipients only when asked.
HRESULT NewRecipients(ComPtr<IMessage> message, IRDORecipients** out) {
    *out = com::MakeObject<RDORecipients>(std::move(message)).Detach();
    return S_OK;
}

}  // namespace rdo
