// A form's caller for the tests: message site, view context and view advise sink that
// count what the form tells its view (used on the test thread only).
#pragma once

#include "mapi/forms.h"

namespace mapi_test {

using namespace mapi;

// The caller's side of a form, counting what the form tells its view.
class View final
    : public ComObject<View, IMAPIMessageSite, IMAPIViewContext, IMAPIViewAdviseSink> {
  public:
    HRESULT GetLastError(HRESULT, ULONG, MAPIERROR**) override { return MAPI_E_NO_SUPPORT; }
    HRESULT GetSession(IMAPISession**) override { return MAPI_E_NO_SUPPORT; }
    HRESULT GetStore(IMsgStore**) override { return MAPI_E_NO_SUPPORT; }
    HRESULT GetFolder(IMAPIFolder**) override { return MAPI_E_NO_SUPPORT; }
    HRESULT GetMessage(IMessage**) override { return MAPI_E_NO_SUPPORT; }
    HRESULT GetFormManager(IMAPIFormMgr**) override { return MAPI_E_NO_SUPPORT; }
    HRESULT NewMessage(ULONG, IMAPIFolder*, IPersistMessage*, IMessage**, IMAPIMessageSite**,
                       IMAPIViewContext**) override {
        return MAPI_E_NO_SUPPORT;
    }
    HRESULT CopyMessage(IMAPIFolder*) override { return MAPI_E_NO_SUPPORT; }
    HRESULT MoveMessage(IMAPIFolder*, IMAPIViewContext*, const RECT*) override {
        return MAPI_E_NO_SUPPORT;
    }
    HRESULT DeleteMessage(IMAPIViewContext*, const RECT*) override { return MAPI_E_NO_SUPPORT; }
    HRESULT SaveMessage() override { return MAPI_E_NO_SUPPORT; }
    HRESULT SubmitMessage(ULONG) override { return MAPI_E_NO_SUPPORT; }
    HRESULT GetSiteStatus(ULONG*) override { return MAPI_E_NO_SUPPORT; }
    HRESULT SetAdviseSink(IMAPIFormAdviseSink*) override { return S_OK; }
    HRESULT ActivateNext(ULONG, const RECT*) override { return S_OK; }
    HRESULT GetPrintSetup(ULONG, FORMPRINTSETUP**) override { return S_OK; }
    HRESULT GetSaveStream(ULONG*, ULONG*, IStream**) override { return S_OK; }
    HRESULT GetViewStatus(ULONG*) override { return S_OK; }
    HRESULT OnShutdown() override {
        ++shutdowns;
        return S_OK;
    }
    HRESULT OnNewMessage() override { return S_OK; }
    HRESULT OnPrint(ULONG, HRESULT) override { return S_OK; }
    HRESULT OnSubmitted() override { return S_OK; }
    HRESULT OnSaved() override {
        ++saves;
        return S_OK;
    }

    int shutdowns = 0;  // test thread only
    int saves = 0;
};

}  // namespace mapi_test
