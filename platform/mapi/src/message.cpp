#include "delivery.h"
#include "message_parts.h"
#include "objects.h"

namespace mapi {

namespace {

// A message as a client holds it: the stored properties plus its changes, which reach the
// store only with SaveChanges. Used by one client thread at a time, as MAPI objects are.
class Message final : public ComObject<Message, MessageBody, IServiceObject> {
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
        SetContent(std::move(content));
        return S_OK;
    }

    StoreFile& Store() override { return *store_; }
    StoreFile::Key ObjectKey() override { return key_; }

    // Saves the message, which then passes through the Outbox and, there being no transport
    // to wait for, lands in Sent Items as sent, and is delivered to the recipients' mailboxes
    // on this machine (DeliverLocally; the others get a non-delivery report). The object
    // takes no more changes.
    HRESULT SubmitMessage(ULONG) override {
        if (!writable_) return MAPI_E_NO_ACCESS;
        if (!HasRecipients()) return MAPI_E_NO_RECIPIENTS;
        StoreFile::Key outbox = store_->DefaultFolderKey(DefaultFolder::kOutbox);
        StoreFile::Key sent = store_->DefaultFolderKey(DefaultFolder::kSentItems);
        if (outbox == 0 || sent == 0) return MAPI_E_NOT_FOUND;
        SetFlags(MSGFLAG_SUBMIT, MSGFLAG_UNSENT);
        HRESULT hr = Save(KEEP_OPEN_READWRITE);
        if (SUCCEEDED(hr) && folder_ != outbox) hr = Move(outbox);
        SetFlags(MSGFLAG_READ, MSGFLAG_SUBMIT | MSGFLAG_UNSENT);
        if (SUCCEEDED(hr)) hr = Save(KEEP_OPEN_READONLY);
        if (SUCCEEDED(hr)) hr = Move(sent);
        return SUCCEEDED(hr) ? DeliverLocally(store_, this, Content().recipients) : hr;
    }
    HRESULT SetReadFlag(ULONG flags) override {
        if (flags & CLEAR_READ_FLAG)
            SetFlags(0, MSGFLAG_READ);
        else
            SetFlags(MSGFLAG_READ, 0);
        std::int32_t value =
            std::get<std::int32_t>(FindProperty(properties_, PR_MESSAGE_FLAGS)->value);
        // On a stored message the read state changes at once, without the other changes
        // (and without a new modification time).
        if (key_ == 0) return S_OK;
        return store_->SetMessageFlags(folder_, key_, static_cast<ULONG>(value));
    }

  protected:
    // Writes the whole message in one transaction. Without KEEP_OPEN_READWRITE the object
    // takes no more changes afterwards.
    HRESULT Save(ULONG flags) override {
        if (!writable_) return MAPI_E_NO_ACCESS;
        HRESULT hr = store_->SaveMessageContent(folder_, ContentToSave(), &key_);
        if (SUCCEEDED(hr)) hr = store_->MessageProperties(key_, &properties_);
        if (SUCCEEDED(hr) && (flags & KEEP_OPEN_READWRITE) == 0) writable_ = false;
        return hr;
    }
    NameMap& NamesStore() override { return *store_; }

  private:
    HRESULT Move(StoreFile::Key folder) {
        HRESULT hr = store_->MoveMessage(key_, folder);
        if (SUCCEEDED(hr)) folder_ = folder;
        return SUCCEEDED(hr) ? store_->MessageProperties(key_, &properties_) : hr;
    }

    std::shared_ptr<StoreFile> store_;
    StoreFile::Key folder_;
    StoreFile::Key key_;  // 0 until first saved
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
