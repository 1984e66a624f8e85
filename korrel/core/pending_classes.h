// Classes whose behaviour arrives with the notification code: the table sink exists (class
// factory, dispatch by name, advised on a shared folder's contents table) and lets the
// notifications pass until then.
#pragma once

#include "korrel/dispatch_tables.h"
#include "mapi/mapiinterfaces.h"

namespace korrel {

using com::BSTR;
using com::HRESULT;
using com::IUnknown;
using com::LONG;
using com::SAFEARRAY;
using com::ULONG;
using com::VARIANT;
using com::VARIANT_BOOL;
using namespace korrel3;

inline constexpr HRESULT kPending = com::E_NOTIMPL;

class AdviseSink final
    : public com::ComObject<AdviseSink, Dual<IMyAdviseSink>, mapi::IMAPIAdviseSink>,
      com::ModuleCounted {
  public:
    explicit AdviseSink(com::ServerModule& module) : ModuleCounted(module) {}
    ULONG OnNotify(ULONG, mapi::NOTIFICATION*) override { return 0; }
};

}  // namespace korrel
