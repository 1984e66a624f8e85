// What a message holds until it is saved: its properties, recipients and attachments, with
// the messages embedded in attachments. Stored messages and embedded messages share it; they
// differ only in where SaveChanges puts the content.
#pragma once

#include <vector>

#include "mapi/store_file.h"
#include "prop_object.h"

namespace mapi {

using PropertyRows = std::vector<std::vector<Property>>;

// The message inside an ATTACH_EMBEDDED_MSG attachment travels in the attachment's row under
// this provider-private tag, in EncodeMessageContent form. Clients never see the tag; they
// reach the message with OpenProperty(PR_ATTACH_DATA_OBJ, IID_IMessage).
inline constexpr ULONG PR_HELD_EMBEDDED_MESSAGE = PROP_TAG(PT_BINARY, 0x67F1);

// Where an attachment's saved properties go: the message it belongs to.
struct AttachmentOwner {
    virtual void PutAttachment(std::vector<Property> properties) = 0;
    virtual NameMap& OwnerStore() = 0;

  protected:
    ~AttachmentOwner() = default;
};

// IMessage over content held in memory. Recipient and attachment changes stay here until the
// derived class saves Content(). Used by one client thread at a time, as MAPI objects are.
class MessageBody : public HeldProps<IMessage>, public AttachmentOwner {
  public:
    HRESULT GetAttachmentTable(ULONG flags, IMAPITable** table) override;
    HRESULT OpenAttach(ULONG number, LPCIID iid, ULONG flags, IAttach** attach) override;
    HRESULT CreateAttach(LPCIID iid, ULONG flags, ULONG* number, IAttach** attach) override;
    HRESULT DeleteAttach(ULONG number, ULONG_PTR, IMAPIProgress*, ULONG) override;
    HRESULT GetRecipientTable(ULONG flags, IMAPITable** table) override;
    // No flags: the list replaces every recipient. MODRECIP_ADD adds rows (new PR_ROWIDs),
    // MODRECIP_MODIFY replaces and MODRECIP_REMOVE removes the rows their PR_ROWID names.
    HRESULT ModifyRecipients(ULONG flags, ADRLIST* changes) override;
    // Messages outside stores: no transport, and the read state changes with the rest.
    HRESULT SubmitMessage(ULONG) override { return MAPI_E_NO_SUPPORT; }
    HRESULT SetReadFlag(ULONG flags) override;

  protected:
    ~MessageBody() = default;

    MessageContent Content() const { return {properties_, recipients_, attachments_}; }
    void SetContent(MessageContent content);
    void SetFlags(std::int32_t set, std::int32_t clear);
    // The content to save, with what follows from the recipients and attachments:
    // PR_DISPLAY_TO/CC/BCC (the names of each kind, "; " between) and MSGFLAG_HASATTACH.
    MessageContent ContentToSave();
    // Calls `write` with the content to save as this object holds it (lent for the call, not
    // copied: a body and every other value would be copied once more only to be written).
    // While it is lent this object looks empty, so `write` must not reach back into it (a
    // caller lends only to writers that cannot, such as our own storages); it comes back
    // also when `write` throws.
    template <class Write>
    HRESULT WriteContentToSave(Write write) {
        PrepareContentToSave();
        struct Lent {
            MessageBody& owner;
            MessageContent content;
            ~Lent() {
                owner.properties_ = std::move(content.props);
                owner.recipients_ = std::move(content.recipients);
                owner.attachments_ = std::move(content.attachments);
            }
        } lent{*this,
               {std::move(properties_), std::move(recipients_), std::move(attachments_)}};
        return write(static_cast<const MessageContent&>(lent.content));
    }
    bool HasRecipients() const { return !recipients_.empty(); }

    // Values of attachment rows that a derived class left where they are kept (a message
    // file's attachment data): it adds those of attachment `number` to `row` when the row is
    // first needed (OpenAttach), and forgets them when the row is replaced or deleted. The
    // attachment table does not show them.
    virtual HRESULT LoadDeferred(ULONG /*number*/, std::vector<Property>* /*row*/) { return S_OK; }
    virtual void ForgetDeferred(ULONG /*number*/) {}
    // Every row with its deferred values added (before the content is saved).
    HRESULT LoadAllDeferred();

  private:
    // PR_DISPLAY_TO/CC/BCC and MSGFLAG_HASATTACH as the recipients and attachments are now.
    void PrepareContentToSave();
    void PutAttachment(std::vector<Property> properties) override;
    NameMap& OwnerStore() override { return NamesStore(); }
    HRESULT NewAttachment(std::vector<Property> props, bool writable, IAttach** attach);

    PropertyRows recipients_;   // each with PR_ROWID
    PropertyRows attachments_;  // each with PR_ATTACH_NUM
    ULONG nextAttachNumber_ = 1;
};

}  // namespace mapi
