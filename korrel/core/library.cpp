/*
 * Runs the client's logon and holds the session it produces. Logon initializes MAPI, creates a
 * Session2 that takes over the matching uninitialize, and drives it through client registration,
 * trace setup, MAPI logon, and opening and upgrading the library database. get_Session then hands
 * out that same session. The destructor releases the session's options and stores before dropping
 * it, and gives up the trace log hold taken in the constructor.
 */
#include "library.h"

#include "com/errorinfo.h"
#include "mapi/mapi.h"
#include "module.h"
#include "session.h"
#include "trace_log.h"

namespace korrel {

using com::FAILED;
using com::S_OK;

Library::Library(com::ServerModule& module) : ModuleCounted(module) {
    // Each Library holds the process trace log; the destructor releases this hold.
    TraceLog::Process().AddHolder();
}

Library::~Library() {
    TraceLog::Process().Trace("CLibrary::FinalRelease", 1, "Session shutdown");
    if (session_) {
        session_->ReleaseOptionsAndStores();
        session_.Reset();
    }
    TraceLog::Process().ReleaseHolder();
}

// A second logon on a Library that holds a session gives that session (the host logs on once
// per Library object).
com::HRESULT Library::Logon(korrel3::IKorrelExt* addin, korrel3::ISession2** result) {
    if (result == nullptr) return com::E_POINTER;
    *result = nullptr;
    if (session_) return get_Session(result);
    // Notifications are delivered on MAPI's own threads rather than the caller's.
    mapi::MAPIINIT_0 init{mapi::MAPI_INIT_VERSION, mapi::MAPI_MULTITHREAD_NOTIFICATIONS};
    com::HRESULT hr = mapi::MAPIInitialize(&init);
    if (FAILED(hr)) return TraceFailure("CLibrary::Logon", 1, hr);
    com::ComPtr<Session2> session;
    try {
        session = com::MakeObject<Session2>(Module());
    } catch (const std::bad_alloc&) {
        // The session never took over the initialization, so it is undone here; on every later
        // path the session undoes it.
        mapi::MAPIUninitialize();
        return TraceFailure("CLibrary::Logon", 2, com::E_OUTOFMEMORY);
    }
    // From here the session owns the MAPI initialization, so a failure below does not call
    // MAPIUninitialize.
    session->AdoptMapiInitialization();
    hr = StartSession(*session, addin);
    if (FAILED(hr)) return hr;  // the session goes with its shutdown
    // session_ is set only after every step has succeeded, so a failed logon leaves the Library
    // empty and can be tried again.
    session_ = session;
    return session_->QueryInterface(korrel3::ISession2::kIid, reinterpret_cast<void**>(result));
}

// Steps 3 to 13 of the logon; each failure is traced where it happens.
com::HRESULT Library::StartSession(Session2& session, korrel3::IKorrelExt* addin) {
    com::HRESULT hr = session.RegisterClient(addin);
    if (FAILED(hr)) return hr;
    unsigned flags = kTraceToFile;
    com::Variant setting;
    // Any S_OK read of EnableConsole turns on console output, whatever the value is.
    if (session.GetRegSetting("EnableConsole", &setting) == S_OK) flags |= kTraceToConsole;
    std::string path;
    // Cleared so that a value left from EnableConsole cannot be taken as the Logs path.
    setting = com::Variant();
    bool hasPath =
        session.GetRegSetting("Logs", &setting) == S_OK && setting.type() == com::VT_BSTR;
    if (hasPath) path = com::Utf16ToUtf8(com::BstrView(setting.get().bstrVal));
    TraceLog::Process().Initialize(flags, hasPath ? &path : nullptr);
    TraceLog::Process().Trace("CLibrary::Logon", 9, "Startup");
    hr = session.MapiLogon();
    if (com::SUCCEEDED(hr)) hr = session.OpenDataSource();
    if (FAILED(hr)) return hr;
    hr = session.UpgradeDB();
    // Only the upgrade's failure is traced here, as step 13.
    if (FAILED(hr)) return TraceFailure("CLibrary::Logon", 13, hr);
    return S_OK;
}

com::HRESULT Library::get_Session(korrel3::ISession2** result) {
    if (result == nullptr) return com::E_POINTER;
    *result = nullptr;
    if (!session_)
        return com::ReportError(u"korrel3.Library.1", u"Please login first.", com::GUID_NULL,
                                com::DISP_E_EXCEPTION);
    return session_->QueryInterface(korrel3::ISession2::kIid, reinterpret_cast<void**>(result));
}

// Both ForceLogoff and Test do nothing and report success.
com::HRESULT Library::ForceLogoff() {
    return S_OK;
}

com::HRESULT Library::Test() {
    return S_OK;
}

}  // namespace korrel
