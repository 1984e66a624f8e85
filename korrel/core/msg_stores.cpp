#include "msg_stores.h"

namespace korrel {

MsgStores::MsgStores(com::ServerModule& module, Session2* owner)
    : ModuleCounted(module),
      owner_(owner),
      connectionPoints_(this, {korrel3::DIID__IMsgStoresEvents}) {}

com::HRESULT MsgStores::Add(com::IUnknown*) {
    return com::E_NOTIMPL;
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
