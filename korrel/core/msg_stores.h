// The store subscription object (coclass MsgStores): the session hands it the message
// stores whose changes the library follows. Free-threaded: store notifications reach it on
// MAPI's notification threads.
#pragma once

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

    // IMsgStores: subscribing to a store comes with the folder notifications.
    com::HRESULT Add(com::IUnknown* msgStore) override;
    // IConnectionPointContainer (_IMsgStoresEvents, which has no members)
    com::HRESULT EnumConnectionPoints(com::IEnumConnectionPoints** points) override;
    com::HRESULT FindConnectionPoint(com::REFIID iid, com::IConnectionPoint** point) override;
    // IMAPIAdviseSink
    com::ULONG OnNotify(com::ULONG count, mapi::NOTIFICATION* notifications) override;

  private:
    [[maybe_unused]] Session2* owner_;
    com::ConnectionPoints connectionPoints_;
};

}  // namespace korrel
