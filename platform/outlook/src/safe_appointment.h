// SafeAppointmentItem, the creatable copy helper.
#pragma once

#include "rdo_objects.h"

namespace rdo {

// Keeps the source item given to put_Item; CopyTo reaches the MAPI messages of source and target
// through IRDOMail's MAPIOBJECT and copies one onto the other.
class SafeAppointmentItem final
    : public com::ComObject<SafeAppointmentItem, Dual<ISafeAppointmentItem, &SafeAppointmentTable>>,
      com::ModuleCounted {
  public:
    explicit SafeAppointmentItem(com::ServerModule& module);
    HRESULT get_Item(IDispatch** item) override;
    HRESULT put_Item(IDispatch* item) override;
    HRESULT CopyTo(IDispatch* target) override;

  private:
    ComPtr<IDispatch> item_;  // the source
};

}  // namespace rdo
