#include "mapi/imessage.h"

#include <malloc.h>

#include <cstdlib>
#include <memory>

#include "message_parts.h"
#include "msg_storage.h"
#include "storage/storage.h"

namespace mapi {

struct MessageSession {
    ULONG flags = 0;
};

namespace {

// malloc and free behind IMalloc; one object for the process, never released.
class DefaultMalloc final : public IMalloc {
  public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (iid != IidOf<IUnknown>() && iid != IidOf<IMalloc>()) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        *object = static_cast<IMalloc*>(this);
        return S_OK;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    void* Alloc(size_t size) override { return std::malloc(size); }
    void* Realloc(void* memory, size_t size) override { return std::realloc(memory, size); }
    void Free(void* memory) override { std::free(memory); }
    size_t GetSize(void* memory) override {
        return memory ? malloc_usable_size(memory) : static_cast<size_t>(-1);
    }
    int DidAlloc(void*) override { return -1; }  // cannot tell
    void HeapMinimize() override {}
};

// A message on a storage. The message is held in memory but for the data of its attachments
// (4 KB and more), which is read from the storage when an attachment is opened or the message
// saved; SaveChanges writes it all.
class StorageMessage final : public ComObject<StorageMessage, MessageBody> {
  public:
    StorageMessage(ComPtr<IStorage> storage, ULONG flags)
        : storage_(std::move(storage)), flags_(flags) {
        writable_ = true;
    }
    void CallOnRelease(MsgCallReleaseFn* callRelease, ULONG callerData) {
        callRelease_ = callRelease;
        callerData_ = callerData;
    }
    ~StorageMessage() override {
        if (callRelease_ != nullptr) callRelease_(callerData_, this);
    }

    HRESULT Load() {
        MessageContent content;
        HRESULT hr = ReadMessageStorage(storage_.Get(), &content, &names_, &deferred_);
        if (SUCCEEDED(hr)) SetContent(std::move(content));
        return hr;
    }

  protected:
    HRESULT Save(ULONG flags) override {
        if (!writable_) return MAPI_E_NO_ACCESS;
        // Read before the storage is written over.
        HRESULT hr = LoadAllDeferred();
        if (FAILED(hr)) return hr;
        const bool commit = (flags_ & IMSG_NO_ISTG_COMMIT) == 0;
        // A storage of our own never calls back, so it may write the content as this message
        // holds it; another one (a caller's) may read or change this message meanwhile, so it
        // writes a copy.
        if (storage::IsOwnStorage(storage_.Get()))
            hr = WriteContentToSave([this, commit](const MessageContent& content) {
                return WriteMessageStorage(storage_.Get(), content, names_, commit);
            });
        else
            hr = WriteMessageStorage(storage_.Get(), ContentToSave(), names_, commit);
        if (SUCCEEDED(hr) && (flags & KEEP_OPEN_READWRITE) == 0) writable_ = false;
        return hr;
    }
    NameMap& NamesStore() override { return names_; }
    HRESULT LoadDeferred(ULONG number, std::vector<Property>* row) override {
        for (const DeferredValue& value : deferred_) {
            if (value.number != number) continue;
            Property property;
            HRESULT hr = ReadDeferredValue(value, &property);
            if (FAILED(hr)) return hr;
            row->push_back(std::move(property));
        }
        ForgetDeferred(number);
        return S_OK;
    }
    void ForgetDeferred(ULONG number) override {
        std::erase_if(deferred_, [number](const DeferredValue& v) { return v.number == number; });
    }

  private:
    ComPtr<IStorage> storage_;
    const ULONG flags_;
    MsgCallReleaseFn* callRelease_ = nullptr;  // with callerData_, told when this goes
    ULONG callerData_ = 0;
    MemoryNameMap names_;
    // Attachment data still in storage_ (and the attachments' storages it is in).
    std::vector<DeferredValue> deferred_;
};

}  // namespace

IMalloc* MAPIGetDefaultMalloc() {
    static DefaultMalloc malloc;  // process-wide and stateless
    return &malloc;
}

SCODE OpenIMsgSession(IMalloc*, ULONG flags, MessageSession** session) {
    if (session == nullptr) return MAPI_E_INVALID_PARAMETER;
    auto created = std::make_unique<MessageSession>();
    created->flags = flags;
    *session = created.release();  // the caller's handle until CloseIMsgSession
    return S_OK;
}

void CloseIMsgSession(MessageSession* session) {
    std::unique_ptr<MessageSession> closed(session);
}

SCODE OpenIMsgOnIStg(MessageSession*, AllocateBufferFn*, AllocateMoreFn*, FreeBufferFn*, IMalloc*,
                     void*, IStorage* storage, MsgCallReleaseFn* callRelease, ULONG callerData,
                     ULONG flags, IMessage** message) {
    if (storage == nullptr || message == nullptr) return MAPI_E_INVALID_PARAMETER;
    *message = nullptr;
    auto opened = MakeObject<StorageMessage>(ComPtr<IStorage>(storage), flags);
    HRESULT hr = opened->Load();
    if (FAILED(hr)) return hr;
    opened->CallOnRelease(callRelease, callerData);
    *message = opened.Detach();
    return S_OK;
}

}  // namespace mapi
