#include <algorithm>

#include "objects.h"
#include "prop_object.h"

namespace mapi {

namespace {

using PropertyRows = std::vector<std::vector<Property>>;

ULONG RowNumber(const std::vector<Property>& row, ULONG tag) {
    const Property* found = FindProperty(row, tag);
    return found ? static_cast<ULONG>(std::get<std::int32_t>(found->value)) : 0;
}

// The next free number in rows numbered by `tag` (PR_ROWID, PR_ATTACH_NUM), from 1.
ULONG NextNumber(const PropertyRows& rows, ULONG tag) {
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
    ULONG number = RowNumber(row, tag);
    for (auto& existing : *rows) {
        if (RowNumber(existing, tag) == number) {
            existing = std::move(row);
            return;
        }
    }
    rows->push_back(std::move(row));
}

HRESULT MakeRowsTable(const PropertyRows& rows, ULONG keyTag, std::vector<ULONG> columns,
                      IMAPITable** table) {
    if (table == nullptr) return MAPI_E_INVALID_PARAMETER;
    TableView view(std::move(columns));
    std::vector<TableView::Row> tableRows;
    for (const auto& row : rows)
        tableRows.push_back({RowNumber(row, keyTag), row});
    view.SetRows(std::move(tableRows));
    return MakeTable(std::move(view), table);
}

// Where an attachment's saved properties go: the message it belongs to.
struct AttachmentOwner {
    virtual void PutAttachment(std::vector<Property> properties) = 0;
    virtual StoreFile& OwnerStore() = 0;

  protected:
    ~AttachmentOwner() = default;
};

// An attachment as a client holds it. SaveChanges hands its properties to the message, which
// writes them when it is saved itself. Holds a reference on the message through `keepAlive`.
class Attachment final : public ComObject<Attachment, HeldProps<IAttach>> {
  public:
    Attachment(ComPtr<IUnknown> keepAlive, AttachmentOwner* owner, std::vector<Property> props,
               bool writable)
        : keepAlive_(std::move(keepAlive)), owner_(owner) {
        properties_ = std::move(props);
        writable_ = writable;
    }

  protected:
    HRESULT Save(ULONG flags) override {
        if (!writable_) return MAPI_E_NO_ACCESS;
        std::vector<Property> saved = properties_;
        std::erase_if(saved, [](const Property& p) { return p.tag == PR_ATTACH_SIZE; });
        size_t size = EncodePropertyList(saved).size();
        saved.push_back({PR_ATTACH_SIZE, static_cast<std::int32_t>(size)});
        properties_ = saved;
        owner_->PutAttachment(std::move(saved));
        if ((flags & KEEP_OPEN_READWRITE) == 0) writable_ = false;
        return S_OK;
    }
    StoreFile& NamesStore() override { return owner_->OwnerStore(); }

  private:
    ComPtr<IUnknown> keepAlive_;
    AttachmentOwner* owner_;  // kept alive by keepAlive_
};

// A message as a client holds it: the stored properties plus its changes, which reach the
// store only with SaveChanges. Used by one client thread at a time, as MAPI objects are.
class Message final : public ComObject<Message, HeldProps<IMessage>, IServiceObject>,
                      public AttachmentOwner {
  public:
    Message(std::shared_ptr<StoreFile> store, StoreFile::Key folder, StoreFile::Key key,
            bool writable)
        : store_(std::move(store)), folder_(folder), key_(key) {
        writable_ = writable;
    }

    HRESULT Load() {
        if (key_ == 0) {
            properties_ = {{PR_MESSAGE_FLAGS, std::int32_t{MSGFLAG_READ | MSGFLAG_UNSENT}}};
            return S_OK;
        }
        MessageContent content;
        HRESULT hr = store_->MessageContentOf(key_, &content);
        if (FAILED(hr)) return hr;
        properties_ = std::move(content.props);
        recipients_ = std::move(content.recipients);
        attachments_ = std::move(content.attachments);
        return S_OK;
    }

    StoreFile& Store() override { return *store_; }
    StoreFile::Key ObjectKey() override { return key_; }

    HRESULT GetAttachmentTable(ULONG, IMAPITable** table) override {
        return MakeRowsTable(attachments_, PR_ATTACH_NUM,
                             {PR_ATTACH_NUM, PR_ATTACH_METHOD, PR_ATTACH_LONG_FILENAME_W,
                              PR_ATTACH_SIZE, PR_RENDERING_POSITION},
                             table);
    }
    HRESULT OpenAttach(ULONG number, LPCIID, ULONG flags, IAttach** attach) override {
        if (attach == nullptr) return MAPI_E_INVALID_PARAMETER;
        for (const auto& row : attachments_) {
            if (RowNumber(row, PR_ATTACH_NUM) == number)
                return NewAttachment(row, writable_ && (flags & MAPI_MODIFY) != 0, attach);
        }
        return MAPI_E_NOT_FOUND;
    }
    HRESULT CreateAttach(LPCIID, ULONG, ULONG* number, IAttach** attach) override {
        if (number == nullptr || attach == nullptr) return MAPI_E_INVALID_PARAMETER;
        if (!writable_) return MAPI_E_NO_ACCESS;
        // Numbers handed out are not reused while this object lives, even if never saved.
        nextAttachNumber_ = std::max(nextAttachNumber_, NextNumber(attachments_, PR_ATTACH_NUM));
        *number = nextAttachNumber_++;
        return NewAttachment({{PR_ATTACH_NUM, static_cast<std::int32_t>(*number)}}, true, attach);
    }
    HRESULT DeleteAttach(ULONG number, ULONG_PTR, IMAPIProgress*, ULONG) override {
        if (!writable_) return MAPI_E_NO_ACCESS;
        auto removed = std::erase_if(attachments_, [number](const std::vector<Property>& row) {
            return RowNumber(row, PR_ATTACH_NUM) == number;
        });
        return removed > 0 ? S_OK : MAPI_E_NOT_FOUND;
    }
    HRESULT GetRecipientTable(ULONG, IMAPITable** table) override {
        return MakeRowsTable(recipients_, PR_ROWID,
                             {PR_ROWID, PR_DISPLAY_NAME_W, PR_RECIPIENT_TYPE, PR_ADDRTYPE_W,
                              PR_EMAIL_ADDRESS_W, PR_ENTRYID},
                             table);
    }
    // No flags: the list replaces every recipient. MODRECIP_ADD adds rows (new PR_ROWIDs),
    // MODRECIP_MODIFY replaces and MODRECIP_REMOVE removes the rows their PR_ROWID names.
    HRESULT ModifyRecipients(ULONG flags, ADRLIST* changes) override {
        if (changes == nullptr) return MAPI_E_INVALID_PARAMETER;
        if (!writable_) return MAPI_E_NO_ACCESS;
        if (flags & ~(MODRECIP_ADD | MODRECIP_MODIFY | MODRECIP_REMOVE))
            return MAPI_E_UNKNOWN_FLAGS;
        PropertyRows result = flags == 0 ? PropertyRows() : recipients_;
        for (ULONG i = 0; i < changes->cEntries; ++i) {
            HRESULT hr = ApplyRecipientChange(flags, changes->aEntries[i], &result);
            if (FAILED(hr)) return hr;  // nothing changes unless every entry applies
        }
        recipients_ = std::move(result);
        return S_OK;
    }
    // Saves the message, which then passes through the Outbox and, there being no transport
    // to wait for, lands in Sent Items as sent. The object takes no more changes.
    HRESULT SubmitMessage(ULONG) override {
        if (!writable_) return MAPI_E_NO_ACCESS;
        if (recipients_.empty()) return MAPI_E_NO_RECIPIENTS;
        StoreFile::Key outbox = store_->DefaultFolderKey(DefaultFolder::kOutbox);
        StoreFile::Key sent = store_->DefaultFolderKey(DefaultFolder::kSentItems);
        if (outbox == 0 || sent == 0) return MAPI_E_NOT_FOUND;
        SetFlags(MSGFLAG_SUBMIT, MSGFLAG_UNSENT);
        HRESULT hr = Save(KEEP_OPEN_READWRITE);
        if (SUCCEEDED(hr) && folder_ != outbox) hr = Move(outbox);
        SetFlags(MSGFLAG_READ, MSGFLAG_SUBMIT | MSGFLAG_UNSENT);
        if (SUCCEEDED(hr)) hr = Save(KEEP_OPEN_READONLY);
        return SUCCEEDED(hr) ? Move(sent) : hr;
    }
    HRESULT SetReadFlag(ULONG flags) override {
        if (flags & CLEAR_READ_FLAG)
            SetFlags(0, MSGFLAG_READ);
        else
            SetFlags(MSGFLAG_READ, 0);
        std::int32_t value =
            std::get<std::int32_t>(FindProperty(properties_, PR_MESSAGE_FLAGS)->value);
        // On a stored message the read state changes at once, without the other changes.
        if (key_ == 0) return S_OK;
        std::vector<Property> stored;
        HRESULT hr = store_->MessageProperties(key_, &stored);
        for (Property& p : stored)
            if (p.tag == PR_MESSAGE_FLAGS) p.value = value;
        StoreFile::Key key = key_;
        return SUCCEEDED(hr) ? store_->SaveMessage(folder_, stored, &key) : hr;
    }

  protected:
    // Writes the whole message in one transaction. Without KEEP_OPEN_READWRITE the object
    // takes no more changes afterwards.
    HRESULT Save(ULONG flags) override {
        if (!writable_) return MAPI_E_NO_ACCESS;
        MessageContent content{properties_, recipients_, attachments_};
        HRESULT hr = store_->SaveMessageContent(folder_, content, &key_);
        if (SUCCEEDED(hr)) hr = store_->MessageProperties(key_, &properties_);
        if (SUCCEEDED(hr) && (flags & KEEP_OPEN_READWRITE) == 0) writable_ = false;
        return hr;
    }
    StoreFile& NamesStore() override { return *store_; }

  private:
    void PutAttachment(std::vector<Property> properties) override {
        PutNumbered(&attachments_, PR_ATTACH_NUM, std::move(properties));
    }
    StoreFile& OwnerStore() override { return *store_; }

    HRESULT NewAttachment(std::vector<Property> props, bool writable, IAttach** attach) {
        ComPtr<IUnknown> self(static_cast<IMessage*>(this));
        auto object = MakeObject<Attachment>(std::move(self), this, std::move(props), writable);
        *attach = object.Detach();
        return S_OK;
    }

    void SetFlags(std::int32_t set, std::int32_t clear) {
        for (Property& p : properties_) {
            if (p.tag != PR_MESSAGE_FLAGS) continue;
            auto& flags = std::get<std::int32_t>(p.value);
            flags = (flags | set) & ~clear;
            return;
        }
        properties_.push_back({PR_MESSAGE_FLAGS, set});
    }
    HRESULT Move(StoreFile::Key folder) {
        HRESULT hr = store_->MoveMessage(key_, folder);
        if (SUCCEEDED(hr)) folder_ = folder;
        return SUCCEEDED(hr) ? store_->MessageProperties(key_, &properties_) : hr;
    }

    HRESULT ApplyRecipientChange(ULONG flags, const ADRENTRY& entry, PropertyRows* rows) {
        if (entry.rgPropVals == nullptr && entry.cValues > 0) return MAPI_E_INVALID_PARAMETER;
        std::vector<Property> row;
        HRESULT hr = SetPropsIn(&row, entry.cValues, entry.rgPropVals);
        if (FAILED(hr)) return hr;
        if (flags == 0 || (flags & MODRECIP_ADD)) {
            SetNumber(&row, PR_ROWID, NextNumber(*rows, PR_ROWID));
            rows->push_back(std::move(row));
            return S_OK;
        }
        ULONG rowId = RowNumber(row, PR_ROWID);
        auto found = std::find_if(rows->begin(), rows->end(), [rowId](const auto& existing) {
            return RowNumber(existing, PR_ROWID) == rowId;
        });
        if (rowId == 0 || found == rows->end()) return MAPI_E_NOT_FOUND;
        if (flags & MODRECIP_REMOVE)
            rows->erase(found);
        else
            *found = std::move(row);
        return S_OK;
    }

    std::shared_ptr<StoreFile> store_;
    StoreFile::Key folder_;
    StoreFile::Key key_;        // 0 until first saved
    PropertyRows recipients_;   // each with PR_ROWID
    PropertyRows attachments_;  // each with PR_ATTACH_NUM
    ULONG nextAttachNumber_ = 1;
};

}  // namespace

HRESULT MakeMessage(std::shared_ptr<StoreFile> store, StoreFile::Key folder, StoreFile::Key key,
                    bool writable, IMessage** object) {
    if (object == nullptr) return MAPI_E_INVALID_PARAMETER;
    auto message = MakeObject<Message>(std::move(store), folder, key, writable);
    HRESULT hr = message->Load();
    if (FAILED(hr)) return hr;
    *object = message.Detach();
    return S_OK;
}

}  // namespace mapi
