/*
 * Keeps a message's recipients and attachments as in-memory property rows numbered by PR_ROWID and
 * PR_ATTACH_NUM, shows them as tables and changes them through MessageBody. Saved content climbs
 * one level per SaveChanges: an EmbeddedMessage hands its encoded content to its Attachment
 * through PutEmbedded, and an Attachment hands its row to MessageBody through PutAttachment, where
 * it waits for the message's own Save. Each child holds a COM reference on its parent, which keeps
 * its raw owner pointer valid.
 */
#include "message_parts.h"

#include <algorithm>
#include <optional>

#include "objects.h"

namespace mapi {

namespace {

// Reads the number as a 32-bit value; a row without the tag counts as 0.
ULONG RowNumber(const std::vector<Property>& row, ULONG tag) {
    const Property* found = FindProperty(row, tag);
    return found ? static_cast<ULONG>(std::get<std::int32_t>(found->value)) : 0;
}

// The next free number in rows numbered by `tag` (PR_ROWID, PR_ATTACH_NUM), from 1.
ULONG NextNumber(const PropertyRows& rows, ULONG tag) {
    // Rows numbered 1 and 4 give 5 and no rows give 1; rows without the tag count as 0 and so only
    // give 1.
    ULONG next = 1;
    for (const auto& row : rows)
        next = std::max(next, RowNumber(row, tag) + 1);
    return next;
}

void SetNumber(std::vector<Property>* row, ULONG tag, ULONG number) {
    std::erase_if(*row, [tag](const Property& p) { return p.tag == tag; });
    row->insert(row->begin(), Property{tag, static_cast<std::int32_t>(number)});
}

// Puts `row` in place of the row with the same number, or at the end.
void PutNumbered(PropertyRows* rows, ULONG tag, std::vector<Property> row) {
    // Only the first row with the same number is replaced; a row lacking the tag has number 0 and
    // matches another such row.
    ULONG number = RowNumber(row, tag);
    for (auto& existing : *rows) {
        if (RowNumber(existing, tag) == number) {
            existing = std::move(row);
            return;
        }
    }
    rows->push_back(std::move(row));
}

// A table over `rows` showing `columns`, then (with `everyProperty`) every other property
// the rows carry, so that a copy of the rows loses nothing.
HRESULT MakeRowsTable(const PropertyRows& rows, ULONG keyTag, std::vector<ULONG> columns,
                      bool everyProperty, IMAPITable** table) {
    if (table == nullptr) return MAPI_E_INVALID_PARAMETER;
    // With everyProperty, each further tag is added as a column in the order first met; tags are
    // compared exactly, so one id under two types gives two columns. PR_HELD_EMBEDDED_MESSAGE is
    // never a column.
    for (const auto& row : rows) {
        for (const Property& p : row) {
            if (!everyProperty || p.tag == PR_HELD_EMBEDDED_MESSAGE) continue;
            if (std::find(columns.begin(), columns.end(), p.tag) == columns.end())
                columns.push_back(p.tag);
        }
    }
    TableView view(std::move(columns));
    std::vector<TableView::Row> tableRows;
    for (const auto& row : rows)
        tableRows.push_back({RowNumber(row, keyTag), row});
    view.SetRows(std::move(tableRows));
    return MakeTable(std::move(view), table);
}

// Where an embedded message's saved content goes: the attachment that holds it.
struct EmbeddedOwner {
    virtual void PutEmbedded(Binary content) = 0;
    virtual NameMap& OwnerStore() = 0;

  protected:
    ~EmbeddedOwner() = default;
};

// A message inside an attachment. SaveChanges hands its content to the attachment, which
// hands it on to its message when it is saved itself. Holds a reference on the attachment.
class EmbeddedMessage final : public ComObject<EmbeddedMessage, MessageBody> {
  public:
    EmbeddedMessage(ComPtr<IUnknown> keepAlive, EmbeddedOwner* owner, MessageContent content,
                    bool writable)
        : keepAlive_(std::move(keepAlive)), owner_(owner) {
        SetContent(std::move(content));
        writable_ = writable;
    }

  protected:
    HRESULT Save(ULONG flags) override {
        if (!writable_) return MAPI_E_NO_ACCESS;
        MessageContent content = ContentToSave();
        // The size is measured on the content as it stands, any old PR_MESSAGE_SIZE included; that
        // old value is then replaced and the content encoded again for the owner.
        auto size = static_cast<std::int32_t>(EncodeMessageContent(content).size());
        std::erase_if(content.props, [](const Property& p) { return p.tag == PR_MESSAGE_SIZE; });
        content.props.push_back({PR_MESSAGE_SIZE, size});
        // The object itself now shows the new size; the owner's copy reaches a store only after
        // the attachment and then its message are saved.
        SetContent(content);
        owner_->PutEmbedded(EncodeMessageContent(content));
        if ((flags & KEEP_OPEN_READWRITE) == 0) writable_ = false;
        return S_OK;
    }
    NameMap& NamesStore() override { return owner_->OwnerStore(); }

  private:
    ComPtr<IUnknown> keepAlive_;
    EmbeddedOwner* owner_;  // kept alive by keepAlive_
};

// An attachment as a client holds it. SaveChanges hands its properties to the message, which
// writes them when it is saved itself. Holds a reference on the message through `keepAlive`.
class Attachment final : public ComObject<Attachment, HeldProps<IAttach>>, public EmbeddedOwner {
  public:
    Attachment(ComPtr<IUnknown> keepAlive, AttachmentOwner* owner, std::vector<Property> props,
               bool writable)
        : keepAlive_(std::move(keepAlive)), owner_(owner) {
        // The encoded embedded message moves out of the visible properties into embedded_, so
        // clients never see PR_HELD_EMBEDDED_MESSAGE among them.
        if (const Property* held = FindProperty(props, PR_HELD_EMBEDDED_MESSAGE))
            embedded_ = std::get<Binary>(held->value);
        std::erase_if(props, [](const Property& p) { return p.tag == PR_HELD_EMBEDDED_MESSAGE; });
        properties_ = std::move(props);
        writable_ = writable;
    }

    // PR_ATTACH_DATA_OBJ as IMessage: the embedded message; MAPI_CREATE starts a new one.
    HRESULT OpenProperty(ULONG tag, LPCIID iid, ULONG, ULONG flags, IUnknown** object) override {
        if (object == nullptr) return MAPI_E_INVALID_PARAMETER;
        *object = nullptr;
        if (tag != PR_ATTACH_DATA_OBJ) return MAPI_E_NO_SUPPORT;
        if (iid == nullptr || *iid != IidOf<IMessage>()) return MAPI_E_INTERFACE_NOT_SUPPORTED;
        bool create = (flags & MAPI_CREATE) != 0;
        if (create && !writable_) return MAPI_E_NO_ACCESS;
        MessageContent content;
        // A new embedded message starts with only read-and-unsent flags; the old embedded_ stays
        // until the new message is saved and PutEmbedded replaces it.
        if (create) {
            content.props = {{PR_MESSAGE_FLAGS, std::int32_t{MSGFLAG_READ | MSGFLAG_UNSENT}}};
            if (!FindProperty(properties_, PR_ATTACH_METHOD))
                properties_.push_back({PR_ATTACH_METHOD, std::int32_t{ATTACH_EMBEDDED_MSG}});
        } else if (!embedded_) {
            return MAPI_E_NOT_FOUND;
        } else {
            HRESULT hr = DecodeMessageContent(*embedded_, &content);
            if (FAILED(hr)) return hr;
        }
        // The embedded message is writable only when the attachment is and the caller asked for
        // MAPI_MODIFY or MAPI_CREATE.
        bool writable = writable_ && (flags & (MAPI_MODIFY | MAPI_CREATE)) != 0;
        // The embedded message takes a reference on this attachment, so `this` as its owner
        // outlives it.
        ComPtr<IUnknown> self(static_cast<IAttach*>(this));
        auto message =
            MakeObject<EmbeddedMessage>(std::move(self), this, std::move(content), writable);
        *object = static_cast<IMessage*>(message.Detach());
        return S_OK;
    }

  protected:
    // PR_ATTACH_NUM names the attachment and stays as the message gave it.
    HRESULT ChangeHeld(std::vector<Property> incoming) override {
        std::vector<Property> before = properties_;
        // Whatever PR_ATTACH_NUM the incoming values carried is dropped and the number held before
        // is put back first; an attachment without one stays without.
        HRESULT hr = HeldProps<IAttach>::ChangeHeld(std::move(incoming));
        if (FAILED(hr)) return hr;
        std::erase_if(properties_, [](const Property& p) { return p.tag == PR_ATTACH_NUM; });
        if (const Property* number = FindProperty(before, PR_ATTACH_NUM))
            properties_.insert(properties_.begin(), *number);
        return S_OK;
    }
    HRESULT Save(ULONG flags) override {
        if (!writable_) return MAPI_E_NO_ACCESS;
        std::vector<Property> saved = properties_;
        // PR_ATTACH_SIZE is measured over every other saved property with the embedded message in,
        // then appended, so it counts the embedded content but not itself.
        std::erase_if(saved, [](const Property& p) { return p.tag == PR_ATTACH_SIZE; });
        if (embedded_) saved.push_back({PR_HELD_EMBEDDED_MESSAGE, *embedded_});
        size_t size = EncodePropertyList(saved).size();
        saved.push_back({PR_ATTACH_SIZE, static_cast<std::int32_t>(size)});
        properties_.swap(saved);
        // The message receives the row with the embedded message, which is then removed from this
        // object's own view again.
        owner_->PutAttachment(properties_);
        std::erase_if(properties_,
                      [](const Property& p) { return p.tag == PR_HELD_EMBEDDED_MESSAGE; });
        if ((flags & KEEP_OPEN_READWRITE) == 0) writable_ = false;
        return S_OK;
    }
    NameMap& NamesStore() override { return owner_->OwnerStore(); }

  private:
    void PutEmbedded(Binary content) override { embedded_ = std::move(content); }
    NameMap& OwnerStore() override { return owner_->OwnerStore(); }

    ComPtr<IUnknown> keepAlive_;
    AttachmentOwner* owner_;          // kept alive by keepAlive_
    std::optional<Binary> embedded_;  // the embedded message, in EncodeMessageContent form
};

}  // namespace

HRESULT MessageBody::GetAttachmentTable(ULONG, IMAPITable** table) {
    // Shows only these five columns (everyProperty false), whatever else the rows hold.
    return MakeRowsTable(attachments_, PR_ATTACH_NUM,
                         {PR_ATTACH_NUM, PR_ATTACH_METHOD, PR_ATTACH_LONG_FILENAME_W,
                          PR_ATTACH_SIZE, PR_RENDERING_POSITION},
                         false, table);
}

HRESULT MessageBody::OpenAttach(ULONG number, LPCIID, ULONG flags, IAttach** attach) {
    if (attach == nullptr) return MAPI_E_INVALID_PARAMETER;
    for (auto& row : attachments_) {
        if (RowNumber(row, PR_ATTACH_NUM) != number) continue;
        // Only the first row with the number is opened; LoadDeferred runs on that row before the
        // attachment copies it, so the copy holds what was loaded.
        HRESULT hr = LoadDeferred(number, &row);
        if (FAILED(hr)) return hr;
        return NewAttachment(row, writable_ && (flags & MAPI_MODIFY) != 0, attach);
    }
    return MAPI_E_NOT_FOUND;
}

HRESULT MessageBody::CreateAttach(LPCIID, ULONG, ULONG* number, IAttach** attach) {
    if (number == nullptr || attach == nullptr) return MAPI_E_INVALID_PARAMETER;
    if (!writable_) return MAPI_E_NO_ACCESS;
    // Numbers handed out are not reused while this object lives, even if never saved.
    nextAttachNumber_ = std::max(nextAttachNumber_, NextNumber(attachments_, PR_ATTACH_NUM));
    *number = nextAttachNumber_++;
    // With rows 1 and 3 and nextAttachNumber_ at 2 the number is 4. The row joins attachments_
    // only when the attachment is saved.
    return NewAttachment({{PR_ATTACH_NUM, static_cast<std::int32_t>(*number)}}, true, attach);
}

HRESULT MessageBody::DeleteAttach(ULONG number, ULONG_PTR, IMAPIProgress*, ULONG) {
    if (!writable_) return MAPI_E_NO_ACCESS;
    auto removed = std::erase_if(attachments_, [number](const std::vector<Property>& row) {
        return RowNumber(row, PR_ATTACH_NUM) == number;
    });
    if (removed == 0) return MAPI_E_NOT_FOUND;
    ForgetDeferred(number);  // its data goes with it
    return S_OK;
}

HRESULT MessageBody::GetRecipientTable(ULONG, IMAPITable** table) {
    return MakeRowsTable(recipients_, PR_ROWID,
                         {PR_ROWID, PR_DISPLAY_NAME_W, PR_RECIPIENT_TYPE, PR_ADDRTYPE_W,
                          PR_EMAIL_ADDRESS_W, PR_ENTRYID},
                         true, table);
}

HRESULT MessageBody::ModifyRecipients(ULONG flags, ADRLIST* changes) {
    if (changes == nullptr) return MAPI_E_INVALID_PARAMETER;
    if (!writable_) return MAPI_E_NO_ACCESS;
    if (flags & ~(MODRECIP_ADD | MODRECIP_MODIFY | MODRECIP_REMOVE)) return MAPI_E_UNKNOWN_FLAGS;
    // Flags 0 starts from an empty list, so the entries replace every recipient; other flags work
    // on a copy of the current rows, stored in recipients_ only at the end.
    PropertyRows result = flags == 0 ? PropertyRows() : recipients_;
    for (ULONG i = 0; i < changes->cEntries; ++i) {
        const ADRENTRY& entry = changes->aEntries[i];
        if (entry.rgPropVals == nullptr && entry.cValues > 0) return MAPI_E_INVALID_PARAMETER;
        std::vector<Property> row;
        HRESULT hr = SetPropsIn(&row, entry.cValues, entry.rgPropVals);
        if (FAILED(hr)) return hr;  // nothing changes unless every entry applies
        // Adding wins over the other flags: each added row gets the next PR_ROWID in `result`, so
        // with rows 1 and 2 two added entries become 3 and 4.
        if (flags == 0 || (flags & MODRECIP_ADD)) {
            SetNumber(&row, PR_ROWID, NextNumber(result, PR_ROWID));
            result.push_back(std::move(row));
            continue;
        }
        // Modify and remove find the row by the entry's PR_ROWID; an entry without one (0) fails
        // with MAPI_E_NOT_FOUND. Modify replaces the whole row, the entry's PR_ROWID included.
        ULONG rowId = RowNumber(row, PR_ROWID);
        auto found = std::find_if(result.begin(), result.end(), [rowId](const auto& existing) {
            return RowNumber(existing, PR_ROWID) == rowId;
        });
        if (rowId == 0 || found == result.end()) return MAPI_E_NOT_FOUND;
        if (flags & MODRECIP_REMOVE)
            result.erase(found);
        else
            *found = std::move(row);
    }
    recipients_ = std::move(result);
    return S_OK;
}

void MessageBody::SetContent(MessageContent content) {
    properties_ = std::move(content.props);
    recipients_ = std::move(content.recipients);
    attachments_ = std::move(content.attachments);
}

HRESULT MessageBody::SetReadFlag(ULONG flags) {
    SetFlags((flags & CLEAR_READ_FLAG) ? 0 : MSGFLAG_READ,
             (flags & CLEAR_READ_FLAG) ? MSGFLAG_READ : 0);
    return S_OK;
}

MessageContent MessageBody::ContentToSave() {
    PrepareContentToSave();
    return Content();
}

void MessageBody::PrepareContentToSave() {
    // MSGFLAG_HASATTACH follows attachments_ alone, so an attachment created but never saved does
    // not count.
    bool attached = !attachments_.empty();
    SetFlags(attached ? MSGFLAG_HASATTACH : 0, attached ? 0 : MSGFLAG_HASATTACH);
    const std::pair<ULONG, LONG> displays[] = {
        {PR_DISPLAY_TO_W, MAPI_TO}, {PR_DISPLAY_CC_W, MAPI_CC}, {PR_DISPLAY_BCC_W, MAPI_BCC}};
    for (const auto& kind : displays) {
        ULONG tag = kind.first;
        LONG type = kind.second;
        // Display properties are removed by id, whatever their type, and rebuilt; with no
        // recipients all three stay absent, otherwise all three are written, possibly empty.
        std::erase_if(properties_,
                      [tag](const Property& p) { return PROP_ID(p.tag) == PROP_ID(tag); });
        if (recipients_.empty()) continue;
        std::u16string names;
        for (const auto& row : recipients_) {
            const Property* recipientType = FindProperty(row, PR_RECIPIENT_TYPE);
            Property name;
            const Property* display = FindProperty(row, PROP_TAG(PT_UNSPECIFIED, 0x3001));
            // Rows of another type, or whose display name is missing or won't convert to Unicode,
            // are skipped. For To A, Cc B, To C: To "A; C", Cc "B", Bcc empty.
            if (recipientType == nullptr || std::get<std::int32_t>(recipientType->value) != type ||
                display == nullptr || !ConvertType(*display, PT_UNICODE, &name))
                continue;
            names += (names.empty() ? u"" : u"; ") + std::get<std::u16string>(name.value);
        }
        properties_.push_back({tag, std::move(names)});
    }
}

void MessageBody::SetFlags(std::int32_t set, std::int32_t clear) {
    for (Property& p : properties_) {
        if (p.tag != PR_MESSAGE_FLAGS) continue;
        auto& flags = std::get<std::int32_t>(p.value);
        // Set bits are applied before clear bits, so a bit in both ends cleared. Without
        // PR_MESSAGE_FLAGS the property is added holding `set` alone.
        flags = (flags | set) & ~clear;
        return;
    }
    properties_.push_back({PR_MESSAGE_FLAGS, set});
}

void MessageBody::PutAttachment(std::vector<Property> properties) {
    // The row saved replaces everything of the old one, deferred values too.
    ForgetDeferred(RowNumber(properties, PR_ATTACH_NUM));
    // Replaces the row with the same PR_ATTACH_NUM, or appends it on the first save of a created
    // attachment.
    PutNumbered(&attachments_, PR_ATTACH_NUM, std::move(properties));
}

HRESULT MessageBody::LoadAllDeferred() {
    for (auto& row : attachments_) {
        HRESULT hr = LoadDeferred(RowNumber(row, PR_ATTACH_NUM), &row);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT MessageBody::NewAttachment(std::vector<Property> props, bool writable, IAttach** attach) {
    // The attachment holds a reference on this message, which keeps its owner pointer valid, and
    // works on its own copy of the row.
    ComPtr<IUnknown> self(static_cast<IMessage*>(this));
    auto object = MakeObject<Attachment>(std::move(self), this, std::move(props), writable);
    *attach = object.Detach();
    return S_OK;
}

}  // namespace mapi
