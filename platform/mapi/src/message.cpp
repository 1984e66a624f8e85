#include <algorithm>

#include "objects.h"
#include "prop_object.h"

namespace mapi {

namespace {

// A message as a client holds it: the stored properties plus its changes, which reach the
// store only with SaveChanges. Used by one client thread at a time, as MAPI objects are.
class Message final : public ComObject<Message, MapiProp<IMessage>, IServiceObject> {
  public:
    Message(std::shared_ptr<StoreFile> store, StoreFile::Key folder, StoreFile::Key key,
            bool writable)
        : store_(std::move(store)), folder_(folder), key_(key), writable_(writable) {}

    HRESULT Load() {
        if (key_ == 0) {
            properties_ = {{PR_MESSAGE_FLAGS, std::int32_t{MSGFLAG_READ | MSGFLAG_UNSENT}}};
            return S_OK;
        }
        return store_->MessageProperties(key_, &properties_);
    }

    StoreFile& Store() override { return *store_; }
    StoreFile::Key ObjectKey() override { return key_; }

    HRESULT GetAttachmentTable(ULONG, IMAPITable** table) override {
        return MakeTable(TableView({PR_ATTACH_NUM, PR_INSTANCE_KEY}), table);
    }
    HRESULT OpenAttach(ULONG, LPCIID, ULONG, IAttach**) override { return MAPI_E_NOT_FOUND; }
    HRESULT CreateAttach(LPCIID, ULONG, ULONG*, IAttach**) override { return MAPI_E_NO_SUPPORT; }
    HRESULT DeleteAttach(ULONG, ULONG_PTR, IMAPIProgress*, ULONG) override {
        return MAPI_E_NOT_FOUND;
    }
    HRESULT GetRecipientTable(ULONG, IMAPITable** table) override {
        return MakeTable(TableView({PR_DISPLAY_NAME_W, PR_ENTRYID}), table);
    }
    HRESULT ModifyRecipients(ULONG, ADRLIST*) override { return MAPI_E_NO_SUPPORT; }
    HRESULT SubmitMessage(ULONG) override { return MAPI_E_NO_SUPPORT; }
    HRESULT SetReadFlag(ULONG flags) override {
        auto found = std::find_if(properties_.begin(), properties_.end(),
                                  [](const Property& p) { return p.tag == PR_MESSAGE_FLAGS; });
        std::int32_t value = found != properties_.end() ? std::get<std::int32_t>(found->value) : 0;
        value = (flags & CLEAR_READ_FLAG) ? (value & ~MSGFLAG_READ) : (value | MSGFLAG_READ);
        if (found != properties_.end())
            found->value = value;
        else
            properties_.push_back({PR_MESSAGE_FLAGS, value});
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
    HRESULT CurrentProperties(std::vector<Property>* all) override {
        *all = properties_;
        return S_OK;
    }
    HRESULT ChangeProperties(ULONG count, const SPropValue* props) override {
        if (!writable_) return MAPI_E_NO_ACCESS;
        return SetPropsIn(&properties_, count, props);
    }
    HRESULT RemoveProperties(const SPropTagArray* tags) override {
        if (!writable_) return MAPI_E_NO_ACCESS;
        DeletePropsIn(&properties_, tags);
        return S_OK;
    }
    // Writes the whole message in one transaction. Without KEEP_OPEN_READWRITE the object
    // takes no more changes afterwards.
    HRESULT Save(ULONG flags) override {
        if (!writable_) return MAPI_E_NO_ACCESS;
        HRESULT hr = store_->SaveMessage(folder_, properties_, &key_);
        if (SUCCEEDED(hr)) hr = store_->MessageProperties(key_, &properties_);
        if (SUCCEEDED(hr) && (flags & KEEP_OPEN_READWRITE) == 0) writable_ = false;
        return hr;
    }
    StoreFile& NamesStore() override { return *store_; }

  private:
    std::shared_ptr<StoreFile> store_;
    const StoreFile::Key folder_;
    StoreFile::Key key_;  // 0 until first saved
    bool writable_;
    std::vector<Property> properties_;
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
