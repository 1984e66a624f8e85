/*
 * Implements the store object over a shared StoreFile. Its properties and named-property map come
 * from the file. OpenEntry decodes an entry id through OpenStoreEntry into a store, folder or
 * message object. The first Advise subscribes the object to the ChangeWatcher for the file's path.
 * That watcher's thread calls OnChange for each journal entry, which turns it into an object
 * notification for the matching subscribers; sinksMutex_ guards the subscriber list against Advise
 * and Unadvise running on other threads. The watcher subscription lasts until the object is
 * destroyed, even when every sink has gone.
 */
#include <algorithm>
#include <mutex>

#include "change_watcher.h"
#include "objects.h"
#include "prop_object.h"

namespace mapi {

namespace {

// writable_ caps what OpenEntry may ask for; store_ is shared with the objects it opens.
class MsgStore final : public ComObject<MsgStore, MapiProp<IMsgStore>, IServiceObject> {
  public:
    MsgStore(std::shared_ptr<StoreFile> store, bool writable)
        : store_(std::move(store)), writable_(writable) {}

    StoreFile& Store() override { return *store_; }
    StoreFile::Key ObjectKey() override { return 0; }

    // Object notifications for the whole store, or for one object (or the objects of one
    // folder) when `entryId` names it. Delivered on the store's change-watcher thread.
    HRESULT Advise(ULONG cb, ENTRYID* entryId, ULONG mask, IMAPIAdviseSink* sink,
                   ULONG* connection) override {
        if (sink == nullptr || connection == nullptr || mask == 0) return MAPI_E_INVALID_PARAMETER;
        // Fields in order: connection, mask, filter, after, sink. A zero filter means the whole
        // store.
        Subscriber subscriber{0, mask, 0, 0, ComPtr<IMAPIAdviseSink>(sink)};
        // The subscription starts at the journal's end now: the watcher thread may read
        // older lines only later (a busy machine), and they are not this subscriber's. A
        // journal that restarts before the subscriber is in the list counts from 1 again.
        std::uint64_t restarts = 0;
        {
            std::lock_guard lock(sinksMutex_);
            restarts = restarts_;
        }
        HRESULT ended = store_->JournalEnd(&subscriber.after);
        if (FAILED(ended)) return ended;
        if (entryId != nullptr) {
            EntryId id;
            HRESULT hr = EntryId::Decode(reinterpret_cast<const BYTE*>(entryId), cb, &id);
            if (FAILED(hr)) return hr;
            if (id.provider != store_->provider()) return MAPI_E_INVALID_ENTRYID;
            // A store id watches everything. Any other id filters on its key, which OnChange
            // matches against object, parent and old parent, so a folder's id also receives events
            // for its contents.
            subscriber.filter = id.kind == ObjectKind::kStore ? 0 : id.key;
        }
        std::lock_guard lock(sinksMutex_);
        // The watcher subscription is made once, on the first Advise, and its callback captures
        // `this`; the destructor unsubscribes it.
        if (!watcher_) {
            watcher_ = ChangeWatcher::For(store_->path());
            subscription_ =
                watcher_->Subscribe([this](const JournalEntry& entry) { OnChange(entry); });
        }
        if (restarts_ != restarts) subscriber.after = 0;
        // Connection numbers start at 1 and only increase, so the one returned is the number
        // Unadvise expects.
        subscriber.connection = *connection = nextConnection_++;
        sinks_.push_back(std::move(subscriber));
        return S_OK;
    }
    HRESULT Unadvise(ULONG connection) override {
        {
            std::lock_guard lock(sinksMutex_);
            auto it = std::find_if(sinks_.begin(), sinks_.end(),
                                   [&](const Subscriber& s) { return s.connection == connection; });
            if (it == sinks_.end()) return MAPI_E_NOT_FOUND;
            sinks_.erase(it);
        }
        // Waiting happens outside the lock, since OnChange takes sinksMutex_ while a delivery is
        // in progress.
        if (watcher_) watcher_->WaitForDelivery();  // no notification starts after this returns
        return S_OK;
    }
    HRESULT CompareEntryIDs(ULONG cb1, ENTRYID* id1, ULONG cb2, ENTRYID* id2, ULONG,
                            ULONG* result) override {
        return CompareEntryIds(cb1, id1, cb2, id2, result);
    }
    HRESULT OpenEntry(ULONG cb, ENTRYID* entryId, LPCIID, ULONG flags, ULONG* type,
                      IUnknown** object) override {
        // A read-only store strips MAPI_MODIFY from the caller's flags.
        return OpenStoreEntry(store_, this, cb, entryId, writable_ ? flags : (flags & ~MAPI_MODIFY),
                              type, object);
    }
    HRESULT SetReceiveFolder(LPWSTR, ULONG, ULONG, ENTRYID*) override { return MAPI_E_NO_SUPPORT; }
    HRESULT GetReceiveFolder(LPWSTR, ULONG, ULONG* cb, ENTRYID** entryId,
                             LPWSTR* explicitClass) override {
        if (cb == nullptr || entryId == nullptr) return MAPI_E_INVALID_PARAMETER;
        if (explicitClass) *explicitClass = nullptr;
        // Every message class gets the inbox. The id is copied into a MAPIAllocateBuffer block,
        // which the caller frees with MAPIFreeBuffer.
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

    ~MsgStore() override {
        if (watcher_) watcher_->Unsubscribe(subscription_);
    }

  protected:
    HRESULT CurrentProperties(std::vector<Property>* all) override {
        *all = store_->StoreProperties();
        return S_OK;
    }
    NameMap& NamesStore() override { return *store_; }

  private:
    struct Subscriber {
        ULONG connection;
        ULONG mask;
        StoreFile::Key filter;  // 0: every object
        std::int64_t after;     // the journal's last line when it subscribed
        ComPtr<IMAPIAdviseSink> sink;
    };

    // One journal entry as an object notification, to the sinks that asked for it.
    void OnChange(const JournalEntry& entry) {
        // Object events name one object; a break in the journal names none (tables tell
        // their sinks with TABLE_CHANGED / TABLE_RELOAD).
        if (entry.continuity == Continuity::kJournalRestarted) {
            // Existing subscribers restart at 0 so they receive every line of the new journal; the
            // restart entry itself is then dropped at 498.
            std::lock_guard lock(sinksMutex_);  // a new journal counts from 1 again
            ++restarts_;
            for (Subscriber& s : sinks_) s.after = 0;
        }
        if (entry.continuity != Continuity::kFollowed) return;
        // The notification points into these local buffers, so its ids are valid only during the
        // OnNotify calls below.
        Binary id = store_->EntryIdOf(entry.kind, entry.object);
        Binary parent = store_->EntryIdOf(ObjectKind::kFolder, entry.parent);
        Binary oldParent = store_->EntryIdOf(ObjectKind::kFolder, entry.oldParent);
        NOTIFICATION notification;
        notification.ulEventType = entry.event;
        notification.ulAlignPad = 0;
        OBJECT_NOTIFICATION& o = notification.info.obj;
        o = OBJECT_NOTIFICATION();
        o.cbEntryID = static_cast<ULONG>(id.size());
        o.lpEntryID = reinterpret_cast<ENTRYID*>(id.data());
        o.ulObjType = entry.kind == ObjectKind::kFolder ? MAPI_FOLDER : MAPI_MESSAGE;
        // A zero parent or old parent leaves that id empty in the notification.
        if (entry.parent != 0) {
            o.cbParentID = static_cast<ULONG>(parent.size());
            o.lpParentID = reinterpret_cast<ENTRYID*>(parent.data());
        }
        if (entry.event == fnevObjectMoved && entry.oldParent != 0) {
            o.cbOldParentID = static_cast<ULONG>(oldParent.size());
            o.lpOldParentID = reinterpret_cast<ENTRYID*>(oldParent.data());
        }
        std::vector<ComPtr<IMAPIAdviseSink>> targets;
        {
            std::lock_guard lock(sinksMutex_);
            for (const Subscriber& s : sinks_) {
                // An entry is delivered only when it is newer than the subscription, its event is
                // in the mask, and the filter matches. For example, filter 7 accepts a message
                // whose parent is 7.
                bool wanted = entry.seq > s.after && (s.mask & entry.event) != 0 &&
                              (s.filter == 0 || s.filter == entry.object ||
                               s.filter == entry.parent || s.filter == entry.oldParent);
                if (wanted) targets.push_back(s.sink);
            }
        }
        // Sinks are called without the mutex held, so a sink calling Advise does not block on it.
        // The ComPtr copies keep each sink alive even if it is unadvised meanwhile.
        for (const auto& sink : targets)
            sink->OnNotify(1, &notification);
    }

    std::shared_ptr<StoreFile> store_;
    const bool writable_;
    std::mutex sinksMutex_;  // guards sinks_, nextConnection_, restarts_, watcher_, subscription_
    std::vector<Subscriber> sinks_;
    ULONG nextConnection_ = 1;
    std::uint64_t restarts_ = 0;  // journal restarts the watcher has reported
    std::shared_ptr<ChangeWatcher> watcher_;
    std::uint64_t subscription_ = 0;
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
    // MAPI_BEST_ACCESS opens for writing just as MAPI_MODIFY does.
    bool writable = (flags & (MAPI_MODIFY | MAPI_BEST_ACCESS)) != 0;
    EntryId id;
    // A null entry id opens the store's root folder.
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
            // Store ids resolve only when a store object is at hand to return.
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
            // A message is opened within its folder, so the folder is looked up first and a
            // failure there is returned.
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
