/*
 * Wraps late-bound automation. CreateObject turns a ProgID into a CLSID and creates the object as
 * IDispatch. GetProperty, PutProperty and CallMethod all go through one Invoke helper and differ
 * only in their dispatch flags. Each failure becomes a HostError whose number is the HRESULT and
 * whose text is the server's own description when it gave one. ObjectOf, TextOf and LongOf turn
 * results back into an object, text or a number, giving null, "" or 0 instead of throwing.
 * EventConnection advises a private Sink on the object's connection point, and the sink passes
 * each event to the handler until the destructor disconnects it.
 */
#include "app/automation.h"

#include "app/host_error.h"
#include "com/activation.h"
#include "com/bstr.h"
#include "com/dispatch.h"

namespace plenara {

using namespace com;

namespace {

// The shared path of the three public calls; args come by value so each caller moves its vector
// in. A null object raises error 91 before anything is dispatched.
Variant Invoke(IDispatch* object, std::u16string_view name, WORD flags, std::vector<Variant> args) {
    if (object == nullptr)
        throw HostError(ErrorInfo{91, "Object variable or With block variable not set", "Plenara", 0});
    Variant result;
    // Zero-initialised so that the three BSTR fields stay null when the server fills nothing in;
    // SysFreeString ignores null, so all three are freed below without checks.
    EXCEPINFO exception{};
    HRESULT hr = InvokeByName(object, name, flags, args, result.ptr(), &exception);
    std::string description;
    // The description is converted to UTF-8 before the BSTRs are freed.
    if (exception.bstrDescription != nullptr)
        description = Utf16ToUtf8(BstrView(exception.bstrDescription));
    SysFreeString(exception.bstrDescription);
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrHelpFile);
    if (FAILED(hr)) {
        // A server that fails without a description still gives readable text that names the
        // member, e.g. "Automation error calling GetFolderFromID".
        if (description.empty()) description = "Automation error calling " + Utf16ToUtf8(name);
        throw HostError(ErrorInfo{static_cast<long>(hr), description, "Outlook", 0});
    }
    return result;
}

}  // namespace

ComPtr<IDispatch> CreateObject(std::u16string_view progId) {
    CLSID clsid{};
    std::u16string name(progId);
    HRESULT hr = CLSIDFromProgID(name.c_str(), &clsid);
    ComPtr<IDispatch> object;
    if (SUCCEEDED(hr)) hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IDispatch::kIid, object.PutVoid());
    if (FAILED(hr))
        throw HostError(ErrorInfo{static_cast<long>(hr),
                                  "ActiveX component can't create object " + Utf16ToUtf8(progId),
                                  "Plenara", 0});
    return object;
}

Variant GetProperty(IDispatch* object, std::u16string_view name, std::vector<Variant> args) {
    // Combining PROPERTYGET with METHOD lets one call either read a property or run a member that
    // returns a value, as IDispatch allows.
    return Invoke(object, name, DISPATCH_PROPERTYGET | DISPATCH_METHOD, std::move(args));
}

void PutProperty(IDispatch* object, std::u16string_view name, Variant value) {
    std::vector<Variant> args;
    args.push_back(std::move(value));
    // The new value travels as the only argument; the result of Invoke is dropped.
    Invoke(object, name, DISPATCH_PROPERTYPUT, std::move(args));
}

Variant CallMethod(IDispatch* object, std::u16string_view name, std::vector<Variant> args) {
    return Invoke(object, name, DISPATCH_METHOD, std::move(args));
}

ComPtr<IDispatch> ObjectOf(const Variant& value) {
    // A VT_DISPATCH is taken as it stands, so a null pointer ("Nothing") gives an empty ComPtr.
    if (value.type() == VT_DISPATCH) return ComPtr<IDispatch>(value.get().pdispVal);
    // Only a non-null IUnknown is queried for IDispatch; any other type, such as a string or a
    // number, falls through to an empty pointer.
    if (value.type() == VT_UNKNOWN && value.get().punkVal != nullptr)
        return QueryTo<IDispatch>(value.get().punkVal);
    return {};
}

std::string TextOf(const Variant& value) {
    // Converts a copy, so the caller's Variant keeps its type; a failed conversion and a null BSTR
    // both give "".
    Variant text(value);
    if (FAILED(text.ChangeType(VT_BSTR)) || text.get().bstrVal == nullptr) return "";
    return Utf16ToUtf8(BstrView(text.get().bstrVal));
}

long LongOf(const Variant& value) {
    Variant number(value);
    // Usual variant coercion applies, so the text "42" gives 42; a value that cannot convert gives
    // 0, which cannot be told apart from a real 0.
    if (FAILED(number.ChangeType(VT_I4))) return 0;
    return number.get().lVal;
}

// The sink a server calls: IDispatch, and the source interface by its IID.
class EventConnection::Sink final : public ComObject<Sink, IDispatch> {
  public:
    Sink(const IID& source, Handler handler) : source_(source), handler_(std::move(handler)) {}
    // Answers the source interface's IID with this object's IDispatch, so a server asking for its
    // event interface gets the dispatch sink; other IIDs get null here.
    void* QueryExtra(REFIID iid) { return iid == source_ ? static_cast<IDispatch*>(this) : nullptr; }
    // Clears the handler so that events still arriving after the connection is gone return S_OK
    // without calling out.
    void Disconnect() { handler_ = nullptr; }

    HRESULT GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    // The sink is only ever called by DISPID, so name lookup is refused.
    HRESULT GetIDsOfNames(REFIID, LPCOLESTR*, UINT, LCID, DISPID*) override {
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                   UINT*) override {
        // Events are acknowledged with S_OK even when nobody listens, so the server never sees an
        // error.
        if (!handler_ || params == nullptr) return S_OK;
        // The local copy keeps the callable alive even if the handler destroys its
        // EventConnection, whose destructor clears handler_.
        Handler handler = handler_;  // the handler may drop this connection
        // The extra reference keeps the sink alive through an Unadvise that the handler triggers
        // during the call.
        ComPtr<Sink> keep(this);
        // Exceptions are swallowed so that none crosses the COM boundary back into the server.
        try {
            handler(id, *params);
        } catch (...) {
        }
        return S_OK;
    }

  private:
    IID source_;
    Handler handler_;
};

// sink_ is built first in the initialiser, then the connection point is found and advised; on any
// failure point_ is cleared before the throw.
EventConnection::EventConnection(IDispatch* object, const IID& source, Handler handler)
    : sink_(MakeObject<Sink>(source, std::move(handler))) {
    auto container = QueryTo<IConnectionPointContainer>(object);
    // An object without IConnectionPointContainer fails the same way as an unknown source, with
    // E_NOINTERFACE.
    HRESULT hr = container ? container->FindConnectionPoint(source, point_.Put()) : E_NOINTERFACE;
    if (SUCCEEDED(hr)) hr = point_->Advise(static_cast<IDispatch*>(sink_.Get()), &cookie_);
    if (FAILED(hr)) {
        point_.Reset();
        throw HostError(ErrorInfo{static_cast<long>(hr), "The object offers no such events",
                                  "Outlook", 0});
    }
}

EventConnection::~EventConnection() {
    // Disconnect comes first, so an event delivered during or after Unadvise finds no handler.
    sink_->Disconnect();
    if (point_) point_->Unadvise(cookie_);
}

}  // namespace plenara
