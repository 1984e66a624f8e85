// RDOSession, the class clients create ("Redemption.RDOSession").
#pragma once

#include "rdo_objects.h"

namespace rdo {

// Owned by its client's apartment; MAPI is started on the thread that logs on, so the
// session is used (and logged off) on that thread.
class RDOSession final : public com::ComObject<RDOSession, Dual<IRDOSession, &SessionTable>>,
                         com::ModuleCounted {
  public:
    explicit RDOSession(com::ServerModule& module);
    ~RDOSession() override;

    HRESULT Logon(VARIANT profileName, VARIANT password, VARIANT showDialog, VARIANT newSession,
                  VARIANT parentWindow, VARIANT noMailbox) override;
    HRESULT Logoff() override;
    HRESULT get_LoggedOn(VARIANT_BOOL* loggedOn) override;
    HRESULT GetMessageFromID(BSTR entryId, VARIANT storeId, IRDOMail** item) override;
    HRESULT GetFolderFromID(BSTR entryId, VARIANT storeId, IRDOFolder** folder) override;
    HRESULT GetDefaultFolder(LONG kind, IRDOFolder** folder) override;
    HRESULT GetFolderFromPath(BSTR path, IRDOFolder** folder) override;
    HRESULT get_Stores(IRDOStores** stores) override;
    HRESULT get_OutlookVersion(BSTR* version) override;
    HRESULT get_ProfileName(BSTR* name) override;

  private:
    SessionPtr state_;
    bool mapiStarted_ = false;  // this object's MAPIInitialize, balanced in Logoff
};

}  // namespace rdo
