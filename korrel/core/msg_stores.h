// The store subscription object (coclass MsgStores): the session hands it the message
// stores whose changes the library follows. Free-threaded: store notifications reach it on
// MAPI's notification threads; `mutex_` guards the store map.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "com/connection.h"
#include "korrel/dispatch_tables.h"
#include "mapi/mapiinterfaces.h"

namespace korrel {

class Session2;

class MsgStores final
    : public com::ComObject<MsgStores, korrel3::Dual<korrel3::IMsgStores>,
                            com::IConnectionPointContainer, mapi::IMAPIAdviseSink>,
      com::ModuleCounted {
  public:
    // `owner` reaches the session; the session owns this object, not the other way round.
    explicit MsgStores(com::ServerModule& module, Session2* owner = nullptr);
    ~MsgStores() override;  // every subscription is taken off

    // IMsgStores: subscribes to a store's object events once (unless "NoListeners"). What
    // the subscription hears is not reported to anyone.
    com::HRESULT Add(com::IUnknown* msgStore) override;
    // IConnectionPointContainer (_IMsgStoresEvents, which has no members)
    com::HRESULT EnumConnectionPoints(com::IEnumConnectionPoints** points) override;
    com::HRESULT FindConnectionPoint(com::REFIID iid, com::IConnectionPoint** point) override;
    // IMAPIAdviseSink
    com::ULONG OnNotify(com::ULONG count, mapi::NOTIFICATION* notifications) override;

  private:
    struct Subscription {
        com::ComPtr<mapi::IMsgStore> store;
        com::ULONG connection = 0;
        com::ComPtr<mapi::IMAPIAdviseSink> sink;  // wrapped for the subscribing thread
    };

    Session2* owner_;
    com::ConnectionPoints connectionPoints_;
    std::mutex mutex_;
    std::map<std::string, Subscription> stores_;  // by the store's EntryID, upper-case hex
};

}  // namespace korrel
