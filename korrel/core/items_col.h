// ItemsCol carries a folder's contents table to the client's IKorrelRestrict, which takes it
// back out with RawTable and restricts it; MDBImport is registered and creatable and has no
// operations. Both apartment-threaded.
#pragma once

#include "com/errorinfo.h"
#include "korrel/dispatch_tables.h"
#include "mapi/mapiinterfaces.h"

namespace korrel {

class ItemsCol final : public com::ComObject<ItemsCol, korrel3::Dual<korrel3::IItemsCol>>,
                       com::ModuleCounted {
  public:
    explicit ItemsCol(com::ServerModule& module) : ModuleCounted(module) {}

    // The table the object wraps: `table` is asked for IMAPITable, whose code is returned.
    com::HRESULT SetTable(com::IUnknown* table);

    // The wrapped table with a new reference; E_POINTER when there is none.
    com::HRESULT get_RawTable(com::IUnknown** result) override;

  private:
    com::ComPtr<mapi::IMAPITable> table_;  // set once, right after creation
};

class MDBImport final
    : public com::ComObject<MDBImport, korrel3::Dual<korrel3::IMDBImport>, com::ISupportErrorInfo>,
      com::ModuleCounted {
  public:
    explicit MDBImport(com::ServerModule& module) : ModuleCounted(module) {}
    com::HRESULT InterfaceSupportsErrorInfo(com::REFIID iid) override;
};

}  // namespace korrel
