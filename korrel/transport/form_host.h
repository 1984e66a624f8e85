// The host of a message form (message site, view context and view advise sink in one
// object): what IItem.Display hands the form manager's form so that the form can reach the
// item's session, store, folder and message.
//
// Lives in the apartment of the thread that displays the item; the form holds it (as site,
// view context and sink) until the form shuts down, and it holds the form.
#pragma once

#include "mapi/forms.h"

namespace korrel {

using com::HRESULT;

class FormHost final
    : public com::ComObject<FormHost, mapi::IMAPIMessageSite, mapi::IMAPIViewContext,
                            mapi::IMAPIViewAdviseSink> {
  public:
    FormHost(mapi::IMAPISession* session, mapi::IMsgStore* store, mapi::IMAPIFolder* folder,
             mapi::IMessage* message, mapi::IMAPIFormMgr* manager);

    // Keeps `form`, advises it with this host and hands it the message.
    HRESULT Connect(mapi::IMAPIForm* form, mapi::ULONG status, mapi::ULONG messageFlags);

    // IMAPIMessageSite
    HRESULT GetLastError(HRESULT result, mapi::ULONG flags, mapi::MAPIERROR** error) override;
    HRESULT GetSession(mapi::IMAPISession** session) override;
    HRESULT GetStore(mapi::IMsgStore** store) override;
    HRESULT GetFolder(mapi::IMAPIFolder** folder) override;
    HRESULT GetMessage(mapi::IMessage** message) override;
    HRESULT GetFormManager(mapi::IMAPIFormMgr** manager) override;
    HRESULT NewMessage(mapi::ULONG composeInFolder, mapi::IMAPIFolder* folder,
                       mapi::IPersistMessage* persist, mapi::IMessage** message,
                       mapi::IMAPIMessageSite** site, mapi::IMAPIViewContext** context) override;
    HRESULT CopyMessage(mapi::IMAPIFolder* destination) override;
    HRESULT MoveMessage(mapi::IMAPIFolder* destination, mapi::IMAPIViewContext* context,
                        const mapi::RECT* position) override;
    HRESULT DeleteMessage(mapi::IMAPIViewContext* context, const mapi::RECT* position) override;
    HRESULT SaveMessage() override;
    HRESULT SubmitMessage(mapi::ULONG flags) override;
    HRESULT GetSiteStatus(mapi::ULONG* status) override;

    // IMAPIViewContext
    HRESULT SetAdviseSink(mapi::IMAPIFormAdviseSink* sink) override;
    HRESULT ActivateNext(mapi::ULONG direction, const mapi::RECT* position) override;
    HRESULT GetPrintSetup(mapi::ULONG flags, mapi::FORMPRINTSETUP** setup) override;
    HRESULT GetSaveStream(mapi::ULONG* flags, mapi::ULONG* format, com::IStream** stream) override;
    HRESULT GetViewStatus(mapi::ULONG* status) override;

    // IMAPIViewAdviseSink
    HRESULT OnShutdown() override;
    HRESULT OnNewMessage() override;
    HRESULT OnPrint(mapi::ULONG pageNumber, HRESULT status) override;
    HRESULT OnSubmitted() override;
    HRESULT OnSaved() override;

  private:
    com::ComPtr<mapi::IMAPISession> session_;
    com::ComPtr<mapi::IMsgStore> store_;
    com::ComPtr<mapi::IMAPIFolder> folder_;
    com::ComPtr<mapi::IMessage> message_;
    com::ComPtr<mapi::IMAPIFormMgr> manager_;
    com::ComPtr<mapi::IMAPIForm> form_;
    com::ComPtr<mapi::IMAPIFormAdviseSink> formSink_;
    mapi::ULONG connection_ = 0;  // this host's advise on form_, 0 when none
};

}  // namespace korrel
