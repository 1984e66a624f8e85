/*
 * Moves interface pointers between apartments. A process-wide table stores each registered
 * interface with its owning apartment under a numeric cookie. A lookup hands back the object
 * itself when the caller may use it directly, and otherwise a proxy made by a per-interface
 * factory. Proxies wrap a shared RemoteObject that runs calls in the owning apartment and sends
 * its final release there. The stream functions pack a table cookie into a memory stream on one
 * side; on the other they read it, unmarshal it and revoke it, so each stream yields its object
 * once.
 */
#include "com/marshal.h"

#include <cstring>
#include <map>
#include <mutex>

#include "apartment_internal.h"

namespace com {

using detail::Apartment;

namespace {

// Proxy classes by interface; IUnknown and IDispatch are always there. Guarded by `mutex`.
struct ProxyFactories {
    // Guards only the map lookup and update; FindFactory copies the factory out, so a proxy is
    // built with the lock already dropped.
    std::mutex mutex;
    std::map<IID, ProxyRegistration::Factory> byIid;
};

// A function-local static is built on first use, so a ProxyRegistration constructed during any
// file's static initialization still finds a constructed map.
ProxyFactories& Factories() {
    static ProxyFactories factories;
    return factories;
}

class UnknownProxy final : public Proxy<IUnknown> {
  public:
    using Proxy::Proxy;
};

class PlainDispatchProxy final : public DispatchProxy<IDispatch> {
  public:
    using DispatchProxy::DispatchProxy;
};

// Static registrations, made when this file is initialized, that give FindFactory an entry for the
// two proxy classes above.
const ProxyRegistration kUnknownProxy = ProxyRegistration::Of<UnknownProxy>();
const ProxyRegistration kDispatchProxy = ProxyRegistration::Of<PlainDispatchProxy>();

// Returns nullptr when no proxy class is registered for `iid`, which MakeProxy turns into
// E_NOINTERFACE.
ProxyRegistration::Factory FindFactory(REFIID iid) {
    auto& factories = Factories();
    std::lock_guard lock(factories.mutex);
    auto it = factories.byIid.find(iid);
    return it == factories.byIid.end() ? nullptr : it->second;
}

struct Entry {
    ComPtr<IUnknown> object;  // the registered interface
    IID iid;
    std::shared_ptr<Apartment> owner;
};

// The process's global interface table. Entries are guarded by `mutex_`; objects are
// released outside it.
class InterfaceTable final : public ComObject<InterfaceTable, IGlobalInterfaceTable> {
  public:
    // Queries `object` for `iid` first, so the stored pointer is that interface, and an object
    // without it is refused with the query's own error before a cookie is used. Cookies start at 1
    // and grow by one per registration.
    HRESULT RegisterInterfaceInGlobal(IUnknown* object, REFIID iid, DWORD* cookie) override {
        if (object == nullptr || cookie == nullptr) return E_INVALIDARG;
        auto owner = Apartment::Current();
        if (!owner) return CO_E_NOTINITIALIZED;
        ComPtr<IUnknown> registered;
        HRESULT hr = object->QueryInterface(iid, registered.PutVoid());
        if (FAILED(hr)) return hr;
        std::lock_guard lock(mutex_);
        *cookie = ++lastCookie_;
        entries_[*cookie] = Entry{registered, iid, owner};
        return S_OK;
    }
    // The entry is moved out under the lock and released after it, so a Release that re-enters the
    // table cannot deadlock. An unknown or already revoked cookie gives E_INVALIDARG.
    HRESULT RevokeInterfaceFromGlobal(DWORD cookie) override {
        Entry gone;
        {
            std::lock_guard lock(mutex_);
            auto it = entries_.find(cookie);
            if (it == entries_.end()) return E_INVALIDARG;
            gone = std::move(it->second);
            entries_.erase(it);
        }
        // The owner releases its object; if it has ended, the reference goes here.
        IUnknown* object = gone.object.Detach();
        if (!gone.owner->Post([object] { object->Release(); })) object->Release();
        return S_OK;
    }
    // The entry is copied out so the lock is not held during Unmarshal, which may call into the
    // owner apartment.
    HRESULT GetInterfaceFromGlobal(DWORD cookie, REFIID iid, void** object) override {
        if (object == nullptr) return E_INVALIDARG;
        *object = nullptr;
        if (!Apartment::Current()) return CO_E_NOTINITIALIZED;
        Entry entry;
        {
            std::lock_guard lock(mutex_);
            auto it = entries_.find(cookie);
            if (it == entries_.end()) return E_INVALIDARG;
            entry = it->second;
        }
        return Unmarshal(entry, iid, object);
    }

    // A multithreaded owner or the caller's own apartment gets the object directly. Any other
    // caller gets a proxy over a new RemoteObject, whose calls run in the owner.
    static HRESULT Unmarshal(const Entry& entry, REFIID iid, void** object) {
        if (entry.owner->kind() == Apartment::Kind::kMulti || entry.owner->IsCurrent())
            return entry.object->QueryInterface(iid, object);
        auto remote = std::make_shared<RemoteObject>(entry.object, entry.owner);
        return remote->MakeProxy(remote, iid, object);
    }

    // Keeps the table alive for the whole process: it is process-wide state.
    ULONG Release() override { return 1; }

  private:
    std::mutex mutex_;
    std::map<DWORD, Entry> entries_;
    DWORD lastCookie_ = 0;
};

// Heap-allocated and never deleted, matching the Release above that never frees it.
InterfaceTable& Table() {
    static InterfaceTable* table = new InterfaceTable();  // lives as long as the process
    return *table;
}

// Leads every stream record, so CoGetInterfaceAndReleaseStream can reject a stream it did not get
// from CoMarshalInterThreadInterfaceInStream.
constexpr std::uint32_t kMarshalMagic = 0x4D415253;  // "MARS"

}  // namespace

// Hands out the table without AddRef; this is harmless because its Release does nothing.
HRESULT GetGlobalInterfaceTable(IGlobalInterfaceTable** table) {
    if (table == nullptr) return E_POINTER;
    *table = &Table();
    return S_OK;
}

RemoteObject::RemoteObject(ComPtr<IUnknown> object, std::shared_ptr<Apartment> owner)
    : object_(std::move(object)), owner_(std::move(owner)) {}

// The last reference to the remote object is given back through the owner apartment, as
// ReleaseRemote does.
RemoteObject::~RemoteObject() {
    ReleaseRemote(object_.Detach());
}

HRESULT RemoteObject::Call(const std::function<HRESULT()>& call) const {
    return owner_->Call(call);
}

// If the owner can no longer take posted work, the release runs on the calling thread instead.
void RemoteObject::ReleaseRemote(IUnknown* remote) const {
    if (remote == nullptr) return;
    if (!owner_->Post([remote] { remote->Release(); })) remote->Release();
}

HRESULT RemoteObject::MakeProxy(const std::shared_ptr<RemoteObject>& self, REFIID iid,
                                void** proxy) const {
    *proxy = nullptr;
    // The factory is looked up before any call into the owner, so an interface without a proxy
    // class fails without a cross-apartment round trip.
    ProxyRegistration::Factory factory = FindFactory(iid);
    if (factory == nullptr) return E_NOINTERFACE;
    IUnknown* target = nullptr;
    // The query runs inside the owner apartment; `target` then holds a reference that the proxy
    // takes over, or that ReleaseRemote returns if the proxy cannot be allocated.
    HRESULT hr = owner_->Call(
        [&] { return object_->QueryInterface(iid, reinterpret_cast<void**>(&target)); });
    if (FAILED(hr)) return hr;
    try {
        *proxy = factory(self, target);
    } catch (const std::bad_alloc&) {
        ReleaseRemote(target);
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// A second registration for the same IID replaces the first in the map.
ProxyRegistration::ProxyRegistration(const IID& iid, Factory factory) : iid_(iid) {
    auto& factories = Factories();
    std::lock_guard lock(factories.mutex);
    factories.byIid[iid] = factory;
}

ProxyRegistration::~ProxyRegistration() {
    if (!active_) return;
    auto& factories = Factories();
    std::lock_guard lock(factories.mutex);
    factories.byIid.erase(iid_);
}

// Writes an 8-byte record {magic, cookie} into a new memory stream and rewinds it, so the reader
// starts at the record. Any failure after registration revokes the cookie, leaving no table entry
// behind.
HRESULT CoMarshalInterThreadInterfaceInStream(REFIID iid, IUnknown* object, IStream** stream) {
    if (stream == nullptr) return E_INVALIDARG;
    *stream = nullptr;
    DWORD cookie = 0;
    HRESULT hr = Table().RegisterInterfaceInGlobal(object, iid, &cookie);
    if (FAILED(hr)) return hr;
    ComPtr<IStream> created;
    hr = CreateMemoryStream(created.Put());
    std::uint32_t record[2] = {kMarshalMagic, cookie};
    if (SUCCEEDED(hr)) hr = created->Write(record, sizeof record, nullptr);
    if (SUCCEEDED(hr)) hr = created->Seek(0, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr)) {
        Table().RevokeInterfaceFromGlobal(cookie);
        return hr;
    }
    *stream = created.Detach();
    return S_OK;
}

// Takes over the caller's reference to `stream`. It reads the 8-byte record; a short read or a
// wrong magic is E_INVALIDARG.
HRESULT CoGetInterfaceAndReleaseStream(IStream* stream, REFIID iid, void** object) {
    if (stream == nullptr || object == nullptr) return E_INVALIDARG;
    ComPtr<IStream> owned;
    owned.Attach(stream);  // released however this ends
    *object = nullptr;
    std::uint32_t record[2] = {};
    ULONG read = 0;
    HRESULT hr = stream->Read(record, sizeof record, &read);
    if (FAILED(hr)) return hr;
    if (read != sizeof record || record[0] != kMarshalMagic) return E_INVALIDARG;
    hr = Table().GetInterfaceFromGlobal(record[1], iid, object);
    // The cookie is revoked whether or not the get succeeded, so a stream can be unmarshaled only
    // once.
    Table().RevokeInterfaceFromGlobal(record[1]);
    return hr;
}

}  // namespace com
