// The library object (coclass Library), the one class a client creates: Logon turns the
// client's callback object into a running session. Apartment-threaded: used on the client's
// thread.
#pragma once

#include "com/variant.h"
#include "korrel/dispatch_tables.h"

namespace korrel {

class Session2;

class Library final : public com::ComObject<Library, korrel3::Dual<korrel3::ILibrary>>,
                      com::ModuleCounted {
  public:
    explicit Library(com::ServerModule& module);
    ~Library() override;  // "Session shutdown"; the last Library closes the trace log

    com::HRESULT Logon(korrel3::IKorrelExt* addin, korrel3::ISession2** result) override;
    com::HRESULT get_Session(korrel3::ISession2** result) override;
    com::HRESULT ForceLogoff() override;
    com::HRESULT Test() override;

  private:
    com::HRESULT StartSession(Session2& session, korrel3::IKorrelExt* addin);

    com::ComPtr<Session2> session_;  // none before a successful logon
};

}  // namespace korrel
