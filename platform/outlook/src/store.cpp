// RDOStore with its events, and RDOStores, the stores of the session's profile.
//
// Store events. Each subscription (IConnectionPoint::Advise) is its own store notification
// connection, so it sees the changes from its start and none before. The store service calls
// the connection's MAPI sink on its watcher thread; the sink queues each event for the
// subscriber's apartment (captured at Advise), where the subscriber's sink is called when
// that thread serves its queue - for a host, inside its event loop. Unadvise marks the
// connection closed before anything else, so events still queued for it are dropped.
#include <mutex>

#include "com/apartment.h"
#include "com/connection.h"
#include "com/enumerator.h"
#include "mapi/entryid.h"
#include "mapi/store_file.h"
#include "mapi/table_view.h"
#include "mapi/util.h"
#include "rdo_objects.h"

namespace rdo {

using namespace mapi;

namespace {

// One subscription. `closed` and `sink` are guarded by `mutex`; the apartment and the MAPI
// connection number are set before the connection is shared and not changed after.
struct Connection {
    std::mutex mutex;
    ComPtr<IDispatch> sink;
    bool closed = false;
    com::ApartmentRef apartment;
    // The number IMsgStore::Advise returned, handed back to Unadvise when the subscription ends.
    ULONG mapiConnection = 0;
    // The subscriber's cookie, assigned under EventPoint's mutex after the MAPI advise succeeds; 0
    // until then.
    com::DWORD cookie = 0;

    // On the subscriber's thread: one event to the sink, unless the subscription ended.
    // A failing handler does not stop later events.
    void Deliver(com::DISPID id, const std::u16string& entryId) {
        // The sink is copied under the lock but called outside it, so a handler that calls
        // Unadvise does not deadlock when Close locks this mutex again.
        ComPtr<IDispatch> target;
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            target = sink;
        }
        com::Variant argument{std::u16string_view(entryId)};
        // One positional argument, the entry identifier text, and no named arguments; the
        // handler's result and error information are discarded.
        com::DISPPARAMS params{argument.ptr(), nullptr, 1, 0};
        com::Variant ignored;
        target->Invoke(id, com::GUID_NULL, 0, com::DISPATCH_METHOD, &params, ignored.Put(),
                       nullptr, nullptr);
    }
    // Closes the subscription and gives up the sink (released by the caller, outside the lock).
    ComPtr<IDispatch> Close() {
        std::lock_guard lock(mutex);
        closed = true;
        return std::move(sink);
    }
};
using ConnectionPtr = std::shared_ptr<Connection>;

// Called on the store's watcher thread; queues message events for the subscriber's thread.
class EventSink final : public com::ComObject<EventSink, IMAPIAdviseSink> {
  public:
    // Holds the connection shared, so it stays alive as long as MAPI keeps this sink, even after
    // the EventPoint that made it is gone.
    explicit EventSink(ConnectionPtr connection) : connection_(std::move(connection)) {}
    ULONG OnNotify(ULONG count, NOTIFICATION* notifications) override {
        for (ULONG i = 0; i < count; ++i) {
            const NOTIFICATION& n = notifications[i];
            // Only creations and modifications are forwarded; every other event type in the batch
            // is skipped.
            if (n.ulEventType != fnevObjectCreated && n.ulEventType != fnevObjectModified) continue;
            // Notifications about objects other than messages, or without an entry identifier, are
            // skipped too.
            if (n.info.obj.ulObjType != MAPI_MESSAGE || n.info.obj.lpEntryID == nullptr) continue;
            const auto* bytes = reinterpret_cast<const BYTE*>(n.info.obj.lpEntryID);
            // The entry identifier bytes become hex text, which is the string passed to the
            // subscriber's handler.
            std::u16string id = com::Utf8ToUtf16(HexFromBin(bytes, n.info.obj.cbEntryID));
            com::DISPID dispid = n.ulEventType == fnevObjectCreated
                                     ? IRDOStoreEvents::kOnMessageCreated
                                     : IRDOStoreEvents::kOnMessageModified;
            // The lambda captures its own shared_ptr, so a queued event keeps the connection alive
            // until it runs; by then Deliver may find it closed and do nothing.
            ConnectionPtr connection = connection_;
            connection_->apartment.Post(
                [connection, dispid, id] { connection->Deliver(dispid, id); });
        }
        return 0;
    }

  private:
    const ConnectionPtr connection_;
};

class RDOStore;

// The store's one connection point (IRDOStoreEvents); it lives inside the store and shares
// its reference count.
class EventPoint final : public com::IConnectionPoint {
  public:
    // owner_ is not reference counted: the point is a member of its store, so the store outlives
    // it, and AddRef and Release forward to the store.
    EventPoint(com::IConnectionPointContainer* owner, ComPtr<IMsgStore> store)
        : owner_(owner), store_(std::move(store)) {}
    // Disconnects subscriptions still open when the store goes away; the list is swapped out under
    // the lock and each disconnect runs outside it.
    ~EventPoint() {
        std::vector<ConnectionPtr> open;
        {
            std::lock_guard lock(mutex_);
            open.swap(connections_);
        }
        for (const ConnectionPtr& connection : open)
            Disconnect(connection);
    }

    HRESULT QueryInterface(com::REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        // Only IUnknown and IConnectionPoint are answered here; the store's own interfaces are
        // reached through GetConnectionPointContainer.
        if (iid != IUnknown::kIid && iid != com::IConnectionPoint::kIid) return E_NOINTERFACE;
        *object = static_cast<com::IConnectionPoint*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return owner_->AddRef(); }
    ULONG Release() override { return owner_->Release(); }

    HRESULT GetConnectionInterface(com::IID* iid) override {
        if (iid == nullptr) return E_POINTER;
        *iid = IRDOStoreEvents::kIid;
        return S_OK;
    }
    HRESULT GetConnectionPointContainer(com::IConnectionPointContainer** container) override {
        if (container == nullptr) return E_POINTER;
        owner_->AddRef();
        *container = owner_;
        return S_OK;
    }
    HRESULT Advise(IUnknown* sink, com::DWORD* cookie) override {
        if (sink == nullptr || cookie == nullptr) return E_POINTER;
        auto connection = std::make_shared<Connection>();
        // The sink is taken as IRDOStoreEvents when it offers that, otherwise as plain IDispatch;
        // a sink with neither cannot connect.
        if (FAILED(sink->QueryInterface(IRDOStoreEvents::kIid, connection->sink.PutVoid())) &&
            FAILED(sink->QueryInterface(IDispatch::kIid, connection->sink.PutVoid())))
            return com::CONNECT_E_CANNOTCONNECT;
        // The calling thread's apartment is captured so that events are posted back to it; when
        // none can be captured the call fails before any MAPI advise.
        connection->apartment = com::ApartmentRef::Current();
        if (!connection->apartment) return com::CO_E_NOTINITIALIZED;
        auto mapiSink = com::MakeObject<EventSink>(connection);
        // A null entry identifier asks for notifications on the whole store, so messages created
        // or modified in any of its folders are reported.
        HRESULT hr = store_->Advise(0, nullptr, fnevObjectCreated | fnevObjectModified,
                                    mapiSink.Get(), &connection->mapiConnection);
        // On failure nothing is recorded, and the MAPI sink is released along with mapiSink.
        if (FAILED(hr)) return hr;
        std::lock_guard lock(mutex_);
        // Cookies start at 1 and grow by one per subscription to this store, so 0 is never handed
        // out.
        connection->cookie = *cookie = ++lastCookie_;
        connections_.push_back(connection);
        return S_OK;
    }
    // An unknown or already used cookie gives CONNECT_E_NOCONNECTION; a found entry leaves the
    // list under the lock and is disconnected outside it.
    HRESULT Unadvise(com::DWORD cookie) override {
        ConnectionPtr connection;
        {
            std::lock_guard lock(mutex_);
            auto it = std::find_if(connections_.begin(), connections_.end(),
                                   [&](const ConnectionPtr& c) { return c->cookie == cookie; });
            if (it == connections_.end()) return com::CONNECT_E_NOCONNECTION;
            connection = *it;
            connections_.erase(it);
        }
        Disconnect(connection);
        return S_OK;
    }
    HRESULT EnumConnections(com::IEnumConnections**) override { return E_NOTIMPL; }

  private:
    // The sink returned by Close is released when this function returns, after every mutex has
    // been dropped.
    void Disconnect(const ConnectionPtr& connection) {
        ComPtr<IDispatch> sink = connection->Close();  // queued events are dropped from now on
        store_->Unadvise(connection->mapiConnection);  // and no new ones are queued after this
    }

    com::IConnectionPointContainer* owner_;
    const ComPtr<IMsgStore> store_;
    std::mutex mutex_;  // guards connections_ and lastCookie_
    std::vector<ConnectionPtr> connections_;
    com::DWORD lastCookie_ = 0;
};

// store_ and events_ hold the same IMsgStore, and the store also serves as the connection point
// container for its events.
class RDOStore final
    : public com::ComObject<RDOStore, Dual<IRDOStore, &StoreTable>, com::IConnectionPointContainer>,
      com::ModuleCounted {
  public:
    // store is copied rather than moved into store_ because events_ is built from it afterwards,
    // in member order.
    RDOStore(SessionPtr session, ComPtr<IMsgStore> store)
        : ModuleCounted(Module()),
          session_(std::move(session)),
          store_(store),
          events_(this, store) {}

    // A missing display name gives empty text and S_OK, not an error.
    HRESULT get_Name(BSTR* name) override {
        if (name == nullptr) return E_POINTER;
        Property value;
        HRESULT hr = GetProperty(store_.Get(), PR_DISPLAY_NAME_W, &value);
        *name = com::Bstr(SUCCEEDED(hr) ? std::get<std::u16string>(value.value) : u"").Detach();
        return S_OK;
    }
    // Reports 0 when the store has no PR_STORE_KIND.
    HRESULT get_StoreKind(LONG* kind) override {
        if (kind == nullptr) return E_POINTER;
        Property value;
        HRESULT hr = GetProperty(store_.Get(), PR_STORE_KIND, &value);
        *kind = SUCCEEDED(hr) ? std::get<std::int32_t>(value.value) : 0;
        return S_OK;
    }
    HRESULT get_EntryID(BSTR* entryId) override {
        return HexProperty(store_.Get(), PR_ENTRYID, entryId);
    }
    // The root is the folder named by PR_IPM_SUBTREE_ENTRYID, not the store's top-level folder.
    HRESULT get_RootFolder(IRDOFolder** folder) override {
        HRESULT hr = FolderOfProperty(session_, store_.Get(), PR_IPM_SUBTREE_ENTRYID, folder);
        return FAILED(hr) ? Fail(hr, u"The store's root folder could not be opened") : S_OK;
    }
    HRESULT GetDefaultFolder(LONG kind, IRDOFolder** folder) override {
        if (folder == nullptr) return E_POINTER;
        *folder = nullptr;
        ComPtr<IMAPIFolder> opened;
        HRESULT hr = OpenDefaultFolder(session_, store_.Get(), kind, &opened);
        if (FAILED(hr)) return Fail(hr, u"No such default folder");
        return NewFolder(session_, opened, folder);
    }

    HRESULT EnumConnectionPoints(com::IEnumConnectionPoints**) override { return E_NOTIMPL; }
    HRESULT FindConnectionPoint(com::REFIID iid, com::IConnectionPoint** point) override {
        if (point == nullptr) return E_POINTER;
        *point = nullptr;
        if (iid != IRDOStoreEvents::kIid) return com::CONNECT_E_NOCONNECTION;
        // Counting goes through EventPoint to the store, so a client holding the point keeps the
        // store alive.
        events_.AddRef();
        *point = &events_;
        return S_OK;
    }

  private:
    const SessionPtr session_;
    const ComPtr<IMsgStore> store_;
    // Declared last, so it is destroyed first and closes its subscriptions while the rest of the
    // store is still intact.
    EventPoint events_;
};

// A store table row: the entry identifier copied out of the row set, and the display name or empty
// text.
struct StoreRow {
    Binary entryId;
    std::u16string name;
};

class RDOStores final : public com::ComObject<RDOStores, Dual<IRDOStores, &StoresTable>>,
                        com::ModuleCounted {
  public:
    RDOStores(SessionPtr session, std::vector<StoreRow> rows)
        : ModuleCounted(Module()), session_(std::move(session)), rows_(std::move(rows)) {}

    HRESULT get_Count(LONG* count) override {
        if (count == nullptr) return E_POINTER;
        *count = static_cast<LONG>(rows_.size());
        return S_OK;
    }
    // A string index matches names case-insensitively, and with duplicate names the last match
    // wins; any other index converts to a 1-based number, so 2.0 gives rows_[1], while the string
    // "2" is treated as a name.
    HRESULT Item(VARIANT index, IRDOStore** store) override {
        if (store == nullptr) return E_POINTER;
        *store = nullptr;
        const StoreRow* row = nullptr;
        if (index.vt == com::VT_BSTR) {
            for (const StoreRow& r : rows_)
                if (SameName(r.name, com::BstrView(index.bstrVal))) row = &r;
        } else {
            com::Variant number;
            if (FAILED(com::VariantChangeType(number.ptr(), &index, 0, com::VT_I4)))
                return com::DISP_E_TYPEMISMATCH;
            LONG at = number.get().lVal;
            if (at >= 1 && static_cast<size_t>(at) <= rows_.size())
                row = &rows_[static_cast<size_t>(at - 1)];
        }
        if (row == nullptr) return Fail(com::DISP_E_BADINDEX, u"No such store");
        return Open(*row, store);
    }
    // Opens every store up front; the first store that fails to open fails the whole enumeration.
    HRESULT get__NewEnum(IUnknown** enumerator) override {
        if (enumerator == nullptr) return E_POINTER;
        std::vector<com::Variant> items;
        for (const StoreRow& row : rows_) {
            ComPtr<IRDOStore> store;
            HRESULT hr = Open(row, store.Put());
            if (FAILED(hr)) return hr;
            items.emplace_back(static_cast<IDispatch*>(store.Get()));
        }
        *enumerator = com::MakeObject<com::VariantEnumerator>(std::move(items)).Detach();
        return S_OK;
    }
    // The first row in the store table's order, as captured when the collection was made.
    HRESULT get_DefaultStore(IRDOStore** store) override {
        if (store == nullptr) return E_POINTER;
        *store = nullptr;
        if (rows_.empty()) return Fail(MAPI_E_NOT_FOUND, u"The profile has no stores");
        return Open(rows_.front(), store);
    }

  private:
    HRESULT Open(const StoreRow& row, IRDOStore** store) {
        // Checked on every open because the collection can outlive a Logoff.
        if (!session_->mapi) return Fail(MAPI_E_NOT_INITIALIZED, u"Not logged on");
        ComPtr<IMsgStore> opened;
        // Opened for writing, with MDB_NO_MAIL so the store is not opened for sending or receiving
        // mail.
        HRESULT hr = session_->mapi->OpenMsgStore(
            0, static_cast<ULONG>(row.entryId.size()),
            reinterpret_cast<ENTRYID*>(const_cast<BYTE*>(row.entryId.data())), nullptr,
            MDB_WRITE | MDB_NO_MAIL, opened.Put());
        if (FAILED(hr)) return Fail(hr, u"The store could not be opened");
        return NewStore(session_, opened, store);
    }

    const SessionPtr session_;
    const std::vector<StoreRow> rows_;  // the profile's stores when the collection was made
};

}  // namespace

HRESULT NewStore(const SessionPtr& session, ComPtr<IMsgStore> store, IRDOStore** out) {
    // An empty store pointer, such as an open that yielded no IMsgStore, becomes MAPI_E_NOT_FOUND.
    if (!store) return MAPI_E_NOT_FOUND;
    *out = com::MakeObject<RDOStore>(session, std::move(store)).Detach();
    return S_OK;
}

// Expects a logged-on session, which get_Stores checks; the store table is read once, so the
// collection does not follow later profile changes.
HRESULT NewStores(const SessionPtr& session, IRDOStores** out) {
    ComPtr<IMAPITable> table;
    HRESULT hr = session->mapi->GetMsgStoresTable(0, table.Put());
    SRowSet* raw = nullptr;
    if (SUCCEEDED(hr)) hr = HrQueryAllRows(table.Get(), nullptr, nullptr, nullptr, 0, &raw);
    if (FAILED(hr)) return Fail(hr, u"The stores could not be listed");
    // The row set is freed when rows goes out of scope, after each entry identifier has been
    // copied into a Binary.
    RowsPtr rows(raw);
    std::vector<StoreRow> list;
    for (ULONG i = 0; i < raw->cRows; ++i) {
        const SRow& row = raw->aRow[i];
        const SPropValue* id = PpropFindProp(row.lpProps, row.cValues, PR_ENTRYID);
        const SPropValue* name = PpropFindProp(row.lpProps, row.cValues, PR_DISPLAY_NAME_W);
        // Rows without an entry identifier cannot be opened and are left out, so positions count
        // only the listed rows.
        if (id == nullptr) continue;
        list.push_back({Binary(id->Value.bin.lpb, id->Value.bin.lpb + id->Value.bin.cb),
                        name && name->Value.lpszW ? name->Value.lpszW : u""});
    }
    *out = com::MakeObject<RDOStores>(session, std::move(list)).Detach();
    return S_OK;
}

}  // namespace rdo
