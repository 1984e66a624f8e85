/*
 * FormHost gives a MAPI form a host for one message in a given session, store and folder. It acts
 * as the form's message site and view context, and as the view advise sink that the form reports
 * to. Connect registers this host with the form and then loads the message into it. SaveMessage
 * and SubmitMessage have the form write its data back before the message is committed or sent.
 * NewMessage creates a message and connects a second host to the form for it.
 */
#include "form_host.h"

#include <utility>

namespace korrel {

using com::ComPtr;
using namespace mapi;

namespace {

// What a form may do with its message here: create new ones, save and submit.
constexpr ULONG kSiteStatus = 0x00680000;
constexpr ULONG kViewStatus = VCSTATUS_INTERACTIVE | VCSTATUS_PREV | VCSTATUS_NEXT;

// Shared by the three plain getters: a null out pointer gives E_POINTER; otherwise the held
// pointer is handed out through CopyTo.
template <class T>
HRESULT HandOut(const ComPtr<T>& held, T** out) {
    if (out == nullptr) return com::E_POINTER;
    return held.CopyTo(out);
}

}  // namespace

// manager_ is only passed on to hosts made by NewMessage; GetFormManager opens a fresh manager
// instead.
FormHost::FormHost(IMAPISession* session, IMsgStore* store, IMAPIFolder* folder,
                   IMessage* message, IMAPIFormMgr* manager)
    : session_(session), store_(store), folder_(folder), message_(message), manager_(manager) {}

// Advise comes before Load so that connection_ is already set when the form starts working;
// OnShutdown later uses it to unadvise. A null form is refused before form_ is replaced.
HRESULT FormHost::Connect(IMAPIForm* form, ULONG status, ULONG messageFlags) {
    if (form == nullptr) return com::E_INVALIDARG;
    form_ = ComPtr<IMAPIForm>(form);
    HRESULT hr = form_->Advise(this, &connection_);
    if (FAILED(hr)) return hr;
    auto persist = com::QueryTo<IPersistMessage>(form);
    if (!persist) return com::E_NOINTERFACE;
    return persist->Load(this, message_.Get(), status, messageFlags);
}

// No extended error text is kept, so the output is cleared and the call reports no support.
HRESULT FormHost::GetLastError(HRESULT, ULONG, MAPIERROR** error) {
    if (error == nullptr) return com::E_POINTER;
    *error = nullptr;
    return com::MAPI_E_NO_SUPPORT;
}

HRESULT FormHost::GetSession(IMAPISession** session) { return HandOut(session_, session); }
HRESULT FormHost::GetStore(IMsgStore** store) { return HandOut(store_, store); }
HRESULT FormHost::GetFolder(IMAPIFolder** folder) { return HandOut(folder_, folder); }

// Unlike the other getters, an empty message gives S_FALSE with a null result, which is the case
// after SubmitMessage has released it.
HRESULT FormHost::GetMessage(IMessage** message) {
    if (message == nullptr) return com::E_POINTER;
    *message = nullptr;
    return message_ ? message_.CopyTo(message) : com::S_FALSE;
}

HRESULT FormHost::GetFormManager(IMAPIFormMgr** manager) {
    return MAPIOpenFormMgr(session_.Get(), manager);
}

// The new message goes into the caller's folder, or this host's folder when none is given. A
// second host shares this session, store and manager but carries that folder and message, and is
// returned as the site and, when asked for, as the view context.
HRESULT FormHost::NewMessage(ULONG, IMAPIFolder* folder, IPersistMessage* persist,
                             IMessage** message, IMAPIMessageSite** site,
                             IMAPIViewContext** context) {
    if (persist == nullptr || message == nullptr || site == nullptr) return com::E_INVALIDARG;
    IMAPIFolder* target = folder != nullptr ? folder : folder_.Get();
    if (target == nullptr) return com::E_UNEXPECTED;
    ComPtr<IMessage> created;
    HRESULT hr = target->CreateMessage(nullptr, 0, created.Put());
    // The new message is committed at once and stays open read-write, so the form can keep writing
    // to it.
    if (SUCCEEDED(hr)) hr = created->SaveChanges(KEEP_OPEN_READWRITE);
    if (FAILED(hr)) return hr;
    auto host = com::MakeObject<FormHost>(session_.Get(), store_.Get(), target, created.Get(),
                                          manager_.Get());
    auto form = com::QueryTo<IMAPIForm>(persist);
    if (!form) return com::E_NOINTERFACE;
    hr = host->Connect(form.Get(), 0, 0);
    if (FAILED(hr)) return hr;
    *message = created.Detach();
    ComPtr<IMAPIMessageSite> newSite(host.Get());
    *site = newSite.Detach();
    if (context != nullptr) {
        ComPtr<IMAPIViewContext> newContext(host.Get());
        *context = newContext.Detach();
    }
    return S_OK;
}

HRESULT FormHost::CopyMessage(IMAPIFolder*) { return com::MAPI_E_NO_SUPPORT; }
HRESULT FormHost::MoveMessage(IMAPIFolder*, IMAPIViewContext*, const RECT*) {
    return com::MAPI_E_NO_SUPPORT;
}
HRESULT FormHost::DeleteMessage(IMAPIViewContext*, const RECT*) { return com::MAPI_E_NO_SUPPORT; }

// Passing 1 marks the save as going to the same message that was loaded; the message is committed
// only if the form's save succeeds.
HRESULT FormHost::SaveMessage() {
    auto persist = com::QueryTo<IPersistMessage>(form_.Get());
    if (!persist || !message_) return com::E_UNEXPECTED;
    HRESULT hr = persist->Save(message_.Get(), 1);
    return FAILED(hr) ? hr : message_->SaveChanges(KEEP_OPEN_READWRITE);
}

HRESULT FormHost::SubmitMessage(ULONG) {
    auto persist = com::QueryTo<IPersistMessage>(form_.Get());
    if (!persist || !message_) return com::E_UNEXPECTED;
    HRESULT hr = persist->Save(message_.Get(), 1);
    if (SUCCEEDED(hr)) hr = persist->SaveCompleted(nullptr);
    if (SUCCEEDED(hr)) hr = message_->SubmitMessage(0);
    // The message is dropped whatever the outcome, so later Save or Submit calls return
    // E_UNEXPECTED.
    message_.Reset();
    return hr;
}

HRESULT FormHost::GetSiteStatus(ULONG* status) {
    if (status == nullptr) return com::E_POINTER;
    *status = kSiteStatus;
    return S_OK;
}

// Replaces any earlier sink; passing null clears it.
HRESULT FormHost::SetAdviseSink(IMAPIFormAdviseSink* sink) {
    formSink_ = ComPtr<IMAPIFormAdviseSink>(sink);
    return S_OK;
}

// Moving between items, printing and save streams are not offered: these do nothing.
HRESULT FormHost::ActivateNext(ULONG, const RECT*) { return S_OK; }
HRESULT FormHost::GetPrintSetup(ULONG, FORMPRINTSETUP**) { return S_OK; }
HRESULT FormHost::GetSaveStream(ULONG*, ULONG*, com::IStream**) { return S_OK; }

HRESULT FormHost::GetViewStatus(ULONG* status) {
    if (status == nullptr) return com::E_POINTER;
    *status = kViewStatus;
    return S_OK;
}

HRESULT FormHost::OnShutdown() {
    // std::exchange zeroes connection_ before Unadvise, so a second shutdown does nothing.
    if (form_ && connection_ != 0) form_->Unadvise(std::exchange(connection_, 0));
    return S_OK;
}
HRESULT FormHost::OnNewMessage() { return S_OK; }
HRESULT FormHost::OnPrint(ULONG, HRESULT) { return S_OK; }
HRESULT FormHost::OnSubmitted() { return S_OK; }
HRESULT FormHost::OnSaved() { return S_OK; }

}  // namespace korrel
