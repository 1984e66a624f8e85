#include "objects.h"
#include "prop_object.h"

namespace mapi {

namespace {

class MsgStore final : public ComObject<MsgStore, MapiProp<IMsgStore>, IServiceObject> {
  public:
    MsgStore(std::shared_ptr<StoreFile> store, bool writable)
        : store_(std::move(store)), writable_(writable) {}

    StoreFile& Store() override { return *store_; }
    StoreFile::Key ObjectKey() override { return 0; }

    HRESULT Advise(ULONG, ENTRYID*, ULONG, IMAPIAdviseSink*, ULONG*) override {
        return MAPI_E_NO_SUPPORT;
    }
    HRESULT Unadvise(ULONG) override { return MAPI_E_NO_SUPPORT; }
    HRESULT CompareEntryIDs(ULONG cb1, ENTRYID* id1, ULONG cb2, ENTRYID* id2, ULONG,
                            ULONG* result) override {
        if (result == nullptr) return MAPI_E_INVALID_PARAMETER;
        EntryId a, b;
        HRESULT hr = EntryId::Decode(reinterpret_cast<const BYTE*>(id1), cb1, &a);
        if (SUCCEEDED(hr)) hr = EntryId::Decode(reinterpret_cast<const BYTE*>(id2), cb2, &b);
        if (FAILED(hr)) return hr;
        *result = a.SameObject(b) ? 1 : 0;
        return S_OK;
    }
    HRESULT OpenEntry(ULONG cb, ENTRYID* entryId, LPCIID, ULONG flags, ULONG* type,
                      IUnknown** object) override {
        return OpenStoreEntry(store_, this, cb, entryId, writable_ ? flags : (flags & ~MAPI_MODIFY),
                              type, object);
    }
    HRESULT SetReceiveFolder(LPWSTR, ULONG, ULONG, ENTRYID*) override { return MAPI_E_NO_SUPPORT; }
    HRESULT GetReceiveFolder(LPWSTR, ULONG, ULONG* cb, ENTRYID** entryId,
                             LPWSTR* explicitClass) override {
        if (cb == nullptr || entryId == nullptr) return MAPI_E_INVALID_PARAMETER;
        if (explicitClass) *explicitClass = nullptr;
        std::vector<BYTE> inbox =
            store_->EntryIdOf(ObjectKind::kFolder, store_->DefaultFolderKey(DefaultFolder::kInbox));
        void* block = nullptr;
        HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(inbox.size()), &block);
        if (FAILED(hr)) return hr;
        std::copy(inbox.begin(), inbox.end(), static_cast<BYTE*>(block));
        *cb = static_cast<ULONG>(inbox.size());
        *entryId = static_cast<ENTRYID*>(block);
        return S_OK;
    }
    HRESULT GetReceiveFolderTable(ULONG, IMAPITable**) override { return MAPI_E_NO_SUPPORT; }
    HRESULT StoreLogoff(ULONG*) override { return S_OK; }
    HRESULT AbortSubmit(ULONG, ENTRYID*, ULONG) override { return MAPI_E_NO_SUPPORT; }
    HRESULT GetOutgoingQueue(ULONG, IMAPITable**) override { return MAPI_E_NO_SUPPORT; }
    HRESULT SetLockState(IMessage*, ULONG) override { return MAPI_E_NO_SUPPORT; }
    HRESULT FinishedMsg(ULONG, ULONG, ENTRYID*) override { return MAPI_E_NO_SUPPORT; }
    HRESULT NotifyNewMail(NOTIFICATION*) override { return MAPI_E_NO_SUPPORT; }

  protected:
    HRESULT CurrentProperties(std::vector<Property>* all) override {
        *all = store_->StoreProperties();
        return S_OK;
    }
    StoreFile& NamesStore() override { return *store_; }

  private:
    std::shared_ptr<StoreFile> store_;
    const bool writable_;
};

}  // namespace

HRESULT MakeMsgStore(std::shared_ptr<StoreFile> store, bool writable, IMsgStore** object) {
    if (object == nullptr) return MAPI_E_INVALID_PARAMETER;
    *object = MakeObject<MsgStore>(std::move(store), writable).Detach();
    return S_OK;
}

HRESULT OpenStoreEntry(const std::shared_ptr<StoreFile>& store, IMsgStore* self, ULONG cbEntryId,
                       ENTRYID* entryId, ULONG flags, ULONG* objectType, IUnknown** object) {
    if (object == nullptr) return MAPI_E_INVALID_PARAMETER;
    *object = nullptr;
    bool writable = (flags & (MAPI_MODIFY | MAPI_BEST_ACCESS)) != 0;
    EntryId id;
    if (entryId == nullptr) {
        id.provider = store->provider();
        id.kind = ObjectKind::kFolder;
        id.key = store->DefaultFolderKey(DefaultFolder::kRoot);
    } else {
        HRESULT hr = EntryId::Decode(reinterpret_cast<const BYTE*>(entryId), cbEntryId, &id);
        if (FAILED(hr)) return hr;
        if (id.provider != store->provider()) return MAPI_E_INVALID_ENTRYID;
    }
    HRESULT hr = S_OK;
    switch (id.kind) {
        case ObjectKind::kStore: {
            if (self == nullptr) return MAPI_E_NO_SUPPORT;
            if (objectType) *objectType = MAPI_STORE;
            return self->QueryInterface(IMsgStore::kIid, reinterpret_cast<void**>(object));
        }
        case ObjectKind::kFolder: {
            ComPtr<IMAPIFolder> folder;
            hr = MakeFolder(store, id.key, writable, folder.Put());
            if (SUCCEEDED(hr) && objectType) *objectType = MAPI_FOLDER;
            *object = folder.Detach();
            return hr;
        }
        case ObjectKind::kMessage: {
            StoreFile::Key folder = 0;
            hr = store->MessageFolder(id.key, &folder);
            ComPtr<IMessage> message;
            if (SUCCEEDED(hr)) hr = MakeMessage(store, folder, id.key, writable, message.Put());
            if (SUCCEEDED(hr) && objectType) *objectType = MAPI_MESSAGE;
            *object = message.Detach();
            return hr;
        }
        default:
            return MAPI_E_INVALID_ENTRYID;
    }
}

}  // namespace mapi
