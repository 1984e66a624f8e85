// The form manager and the form it loads: a message opened in desk's item editor through
// desk's object model, with the editor's save and close reported to the form's views.
//
// Threads: a form, its item-event sink and the form manager belong to the apartment that
// loaded the form and are used on its thread only (desk's events are calls into that
// apartment, queued for it by the COM layer like any other incoming call).
#include "mapi/forms.h"

#include <map>
#include <vector>

#include "com/activation.h"
#include "com/connection.h"
#include "com/dispatch.h"
#include "mapi/entryid.h"
#include "mapi/memory.h"
#include "mapi/util.h"

namespace mapi {

namespace {

// The item events of desk's object model that the form follows.
constexpr IID kItemEvents = MakeGuid("0006303A-0000-0000-C000-000000000046");
constexpr DISPID kItemWrite = 0xF002;
constexpr DISPID kItemClose = 0xF004;
// The class this form manager's forms answer GetClassID with.
constexpr CLSID kDeskFormClass = MakeGuid("6C2F1E84-3B5A-4D17-9E60-2A8F4C1D7B93");

class Form;

// Receives the item's events for its form; the form holds the sink, the sink only points
// back at the form until the form lets go (Detach).
class ItemEventSink final : public ComObject<ItemEventSink, IDispatch> {
  public:
    explicit ItemEventSink(Form* form) : form_(form) {}
    void Detach() { form_ = nullptr; }

    void* QueryExtra(REFIID iid) {
        return iid == kItemEvents ? static_cast<IDispatch*>(this) : nullptr;
    }
    HRESULT GetTypeInfoCount(UINT* count) override {
        if (count == nullptr) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPCOLESTR*, UINT, LCID, DISPID*) override {
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                   UINT*) override;

  private:
    Form* form_;
};

// An entry identifier property of `message` as hex text.
HRESULT HexProperty(IMessage* message, ULONG tag, std::u16string* text) {
    SPropValue* raw = nullptr;
    HRESULT hr = HrGetOneProp(message, tag, &raw);
    MapiPtr<SPropValue> value(raw);
    if (FAILED(hr)) return hr;
    if (value->ulPropTag != tag || value->Value.bin.cb == 0) return MAPI_E_NOT_FOUND;
    *text = Utf8ToUtf16(HexFromBin(value->Value.bin.lpb, value->Value.bin.cb));
    return S_OK;
}

HRESULT GetObject(IDispatch* from, std::u16string_view name, WORD flags,
                  std::vector<Variant> args, ComPtr<IDispatch>* object) {
    Variant result;
    HRESULT hr = InvokeByName(from, name, flags, args, result.ptr());
    if (FAILED(hr)) return hr;
    if (result.type() != VT_DISPATCH || result.get().pdispVal == nullptr) return E_NOINTERFACE;
    *object = ComPtr<IDispatch>(result.get().pdispVal);
    return S_OK;
}

class Form final : public ComObject<Form, IMAPIForm, IPersistMessage> {
  public:
    ~Form() override { Disconnect(); }

    // IPersistMessage
    HRESULT GetClassID(CLSID* clsid) override {
        if (clsid == nullptr) return E_POINTER;
        *clsid = kDeskFormClass;
        return S_OK;
    }
    HRESULT GetLastError(HRESULT, ULONG, MAPIERROR** error) override {
        if (error == nullptr) return E_POINTER;
        *error = nullptr;  // nothing beyond the result itself
        return S_OK;
    }
    HRESULT IsDirty() override { return S_FALSE; }  // the editor saves into the store itself
    HRESULT InitNew(IMAPIMessageSite* site, IMessage* message) override {
        return Load(site, message, 0, 0);
    }
    HRESULT Load(IMAPIMessageSite* site, IMessage* message, ULONG, ULONG) override {
        if (site == nullptr || message == nullptr) return E_INVALIDARG;
        site_ = ComPtr<IMAPIMessageSite>(site);
        message_ = ComPtr<IMessage>(message);
        return S_OK;
    }
    HRESULT Save(IMessage* message, ULONG) override {
        // What the editor saved is in the store already; the form keeps nothing unsaved.
        return message != nullptr || message_ ? S_OK : E_UNEXPECTED;
    }
    HRESULT SaveCompleted(IMessage* message) override {
        if (message != nullptr) message_ = ComPtr<IMessage>(message);
        return S_OK;
    }
    HRESULT HandsOffMessage() override {
        message_.Reset();
        return S_OK;
    }

    // IMAPIForm
    HRESULT SetViewContext(IMAPIViewContext* context) override {
        viewContext_ = ComPtr<IMAPIViewContext>(context);
        return S_OK;
    }
    HRESULT GetViewContext(IMAPIViewContext** context) override {
        if (context == nullptr) return E_POINTER;
        *context = nullptr;
        return viewContext_ ? viewContext_.CopyTo(context) : S_FALSE;
    }
    HRESULT ShutdownForm(ULONG saveOptions) override {
        ComPtr<Form> keep(this);
        if (ComPtr<IDispatch> item = item_) {
            // Close's event shuts the form down (and drops item_ while the call is under
            // way: `item` keeps the proxy); a desk that is gone cannot send it.
            std::vector<Variant> args{Variant(static_cast<LONG>(saveOptions))};
            Variant ignored;
            InvokeByName(item.Get(), u"Close", DISPATCH_METHOD, args, ignored.ptr());
        }
        if (!shutDown_) Shutdown();
        return S_OK;
    }
    HRESULT DoVerb(LONG verb, IMAPIViewContext* context, ULONG_PTR, const RECT*) override {
        if (verb != kVerbOpen) return MAPI_E_NO_SUPPORT;
        if (shutDown_) return E_UNEXPECTED;
        if (context != nullptr) viewContext_ = ComPtr<IMAPIViewContext>(context);
        if (!item_) {
            HRESULT hr = OpenItem();
            if (FAILED(hr)) return hr;
        }
        ComPtr<IDispatch> item = item_;  // an event during the call may end the form
        std::vector<Variant> none;
        Variant ignored;
        HRESULT hr = InvokeByName(item.Get(), u"Display", DISPATCH_METHOD, none, ignored.ptr());
        if (FAILED(hr)) Disconnect();
        return hr;
    }
    HRESULT Advise(IMAPIViewAdviseSink* sink, ULONG* connection) override {
        if (sink == nullptr || connection == nullptr) return E_INVALIDARG;
        *connection = ++lastConnection_;
        viewSinks_[*connection] = ComPtr<IMAPIViewAdviseSink>(sink);
        return S_OK;
    }
    HRESULT Unadvise(ULONG connection) override {
        return viewSinks_.erase(connection) != 0 ? S_OK : MAPI_E_NOT_FOUND;
    }

    // From the item's events.
    void OnItemEvent(DISPID id) {
        if (id == kItemWrite) {
            for (const auto& sink : ViewSinks())
                sink->OnSaved();
        } else if (id == kItemClose) {
            Shutdown();
        }
    }

  private:
    std::vector<ComPtr<IMAPIViewAdviseSink>> ViewSinks() const {
        std::vector<ComPtr<IMAPIViewAdviseSink>> sinks;  // a sink may unadvise when told
        for (const auto& [connection, sink] : viewSinks_)
            sinks.push_back(sink);
        return sinks;
    }

    // desk's object of the stored message, with this form following its events.
    HRESULT OpenItem() {
        if (!message_) return E_UNEXPECTED;
        std::u16string entry, store;
        HRESULT hr = HexProperty(message_.Get(), PR_ENTRYID, &entry);
        if (SUCCEEDED(hr)) hr = HexProperty(message_.Get(), PR_STORE_ENTRYID, &store);
        if (FAILED(hr)) return hr;
        CLSID clsid{};
        hr = CLSIDFromProgID(kFormApplicationProgId, &clsid);
        if (FAILED(hr)) return hr;
        ComPtr<IDispatch> application, session, item;
        hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::kIid,
                              application.PutVoid());
        if (SUCCEEDED(hr))
            hr = GetObject(application.Get(), u"Session", DISPATCH_PROPERTYGET, {}, &session);
        if (SUCCEEDED(hr))
            hr = GetObject(session.Get(), u"GetItemFromID", DISPATCH_METHOD,
                           {Variant(std::u16string_view(entry)), Variant(std::u16string_view(store))},
                           &item);
        if (FAILED(hr)) return hr;
        auto container = QueryTo<IConnectionPointContainer>(item.Get());
        if (!container) return E_NOINTERFACE;
        ComPtr<IConnectionPoint> point;
        hr = container->FindConnectionPoint(kItemEvents, point.Put());
        auto sink = MakeObject<ItemEventSink>(this);
        if (SUCCEEDED(hr)) hr = point->Advise(static_cast<IDispatch*>(sink.Get()), &cookie_);
        if (FAILED(hr)) {
            sink->Detach();
            return hr;
        }
        item_ = item;
        events_ = point;
        eventSink_ = sink;
        return S_OK;
    }

    // Stops following the item and lets go of desk's objects.
    void Disconnect() {
        if (eventSink_) eventSink_->Detach();
        if (events_) events_->Unadvise(cookie_);
        events_.Reset();
        eventSink_.Reset();
        item_.Reset();
    }

    // The editor has closed (or the form was told to end): the views learn of it first,
    // then the form lets go of everything its host gave it.
    void Shutdown() {
        if (shutDown_) return;
        shutDown_ = true;
        ComPtr<Form> keep(this);
        Disconnect();
        for (const auto& sink : ViewSinks())
            sink->OnShutdown();
        viewSinks_.clear();
        viewContext_.Reset();
        message_.Reset();
        site_.Reset();
    }

    ComPtr<IMAPIMessageSite> site_;
    ComPtr<IMessage> message_;
    ComPtr<IMAPIViewContext> viewContext_;
    std::map<ULONG, ComPtr<IMAPIViewAdviseSink>> viewSinks_;
    ULONG lastConnection_ = 0;
    ComPtr<IDispatch> item_;  // desk's object of the message while the editor shows it
    ComPtr<IConnectionPoint> events_;
    ComPtr<ItemEventSink> eventSink_;
    DWORD cookie_ = 0;
    bool shutDown_ = false;
};

HRESULT ItemEventSink::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                              UINT*) {
    if (form_ != nullptr) form_->OnItemEvent(id);
    return S_OK;
}

class FormManager final : public ComObject<FormManager, IMAPIFormMgr> {
  public:
    explicit FormManager(IMAPISession* session) : session_(session) {}

    HRESULT LoadForm(ULONG_PTR, ULONG, const char*, ULONG status, ULONG messageFlags,
                     IMAPIFolder*, IMAPIMessageSite* site, IMessage* message,
                     IMAPIViewContext* context, REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (site == nullptr || message == nullptr) return E_INVALIDARG;
        auto form = MakeObject<Form>();
        HRESULT hr = form->Load(site, message, status, messageFlags);
        if (SUCCEEDED(hr) && context != nullptr) hr = form->SetViewContext(context);
        if (FAILED(hr)) return hr;
        return form->QueryInterface(iid, object);
    }

  private:
    ComPtr<IMAPISession> session_;  // the session the forms' messages come from
};

}  // namespace

HRESULT MAPIOpenFormMgr(IMAPISession* session, IMAPIFormMgr** manager) {
    if (session == nullptr || manager == nullptr) return E_INVALIDARG;
    *manager = MakeObject<FormManager>(session).Detach();
    return S_OK;
}

}  // namespace mapi
