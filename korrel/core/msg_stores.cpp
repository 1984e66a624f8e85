/*
 * Implements MsgStores, which subscribes once to each message store the session hands it and takes
 * every subscription off when it is destroyed. Add first asks the session for NoListeners. It keys
 * the store by the hex of its PR_ENTRYID and, under the mutex, skips a store it already holds;
 * otherwise it wraps a new AdviseSink for this thread and advises the store. OnNotify here returns
 * 0, and the connection-point calls go to connectionPoints_.
 */
#include "msg_stores.h"

#include "advise_sink.h"
#include "mapi/entryid.h"
#include "mapi/memory.h"
#include "mapi/util.h"
#include "module.h"
#include "session.h"

namespace korrel {

MsgStores::MsgStores(com::ServerModule& module, Session2* owner)
    : ModuleCounted(module),
      owner_(owner),
      connectionPoints_(this, {korrel3::DIID__IMsgStoresEvents}) {}

MsgStores::~MsgStores() {
    // Each store is unadvised with the connection number its Advise returned.
    for (auto& [key, subscription] : stores_)
        subscription.store->Unadvise(subscription.connection);
}

namespace {
// Object created, deleted, modified, moved and copied.
constexpr com::ULONG kStoreEvents = 0x7C;
constexpr mapi::ULONG kPrTestLineSpeed = 0x662B0102;
}  // namespace

com::HRESULT MsgStores::Add(com::IUnknown* msgStore) {
    if (owner_ == nullptr) return com::E_UNEXPECTED;
    bool noListeners = false;
    com::HRESULT hr = owner_->NoListeners(&noListeners);
    if (com::FAILED(hr)) return hr;
    // With no listeners, Add succeeds without subscribing and remembers nothing, so a later Add
    // asks the session again.
    if (noListeners) return com::S_OK;
    auto store = com::QueryTo<mapi::IMsgStore>(msgStore);
    if (!store) return com::E_INVALIDARG;
    mapi::SPropValue* value = nullptr;
    hr = mapi::HrGetOneProp(store.Get(), mapi::PR_ENTRYID, &value);
    // MapiPtr frees the property on every return path below.
    const mapi::MapiPtr<mapi::SPropValue> entryId(value);
    if (com::FAILED(hr) || value == nullptr || value->ulPropTag != mapi::PR_ENTRYID)
        return com::E_INVALIDARG;
    const std::string key = mapi::HexFromBin(value->Value.bin.lpb, value->Value.bin.cb);
    // The lock covers both the lookup and the emplace, so two threads adding the same store make
    // one subscription.
    std::lock_guard lock(mutex_);
    if (stores_.count(key) != 0) return com::S_OK;
    // A sink of no folder: it lets the store's events pass.
    com::ComPtr<mapi::IMAPIAdviseSink> sink = com::MakeObject<AdviseSink>(Module());
    Subscription subscription{store, 0, nullptr};
    hr = mapi::HrThisThreadAdviseSink(sink.Get(), subscription.sink.Put());
    // If the wrap or the Advise fails, nothing is stored and the subscription's pointers are
    // released as it goes out of scope.
    if (com::FAILED(hr)) return hr;
    hr = store->Advise(0, nullptr, kStoreEvents, subscription.sink.Get(), &subscription.connection);
    if (com::FAILED(hr)) return hr;
    mapi::SPropValue* speed = nullptr;
    mapi::HrGetOneProp(store.Get(), kPrTestLineSpeed, &speed);
    mapi::MAPIFreeBuffer(speed);
    // A store is recorded only once its Advise has succeeded, so the destructor unadvises only
    // real connections.
    stores_.emplace(key, std::move(subscription));
    return com::S_OK;
}

com::HRESULT MsgStores::EnumConnectionPoints(com::IEnumConnectionPoints** points) {
    return connectionPoints_.EnumConnectionPoints(points);
}

com::HRESULT MsgStores::FindConnectionPoint(com::REFIID iid, com::IConnectionPoint** point) {
    return connectionPoints_.FindConnectionPoint(iid, point);
}

com::ULONG MsgStores::OnNotify(com::ULONG, mapi::NOTIFICATION*) {
    return 0;
}

}  // namespace korrel
