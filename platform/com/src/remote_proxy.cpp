// Proxies of objects of other processes (the caller's side) and the calls they make (the
// object's side): IDispatch, connection points, IEnumVARIANT and QueryInterface.
#include <cstring>
#include <set>

#include "apartment_internal.h"
#include "com/connection.h"
#include "com/errorinfo.h"
#include "com/remote.h"
#include "com/safearray.h"
#include "com/variant.h"
#include "safearray_internal.h"
#include "wire_value.h"

namespace com::wire {

using detail::Apartment;

namespace {

// Answers QueryInterface with the ProxyBase of a proxy (not referenced); private.
constexpr IID kProxyMarker = MakeGuid("5C0E9D4B-8F1A-4C3E-9B7D-2A6F1E0C8D41");

// Dispatch interfaces this process knows of; guarded by `mutex`.
struct DispatchInterfaces {
    // Held while the set is read or changed; both IsDispatchInterface and NoteDispatchInterface
    // take it.
    std::mutex mutex;
    std::set<IID> iids;
};

// A function-local static, so the one shared set is built on first use and is the same for every
// proxy in the process.
DispatchInterfaces& KnownDispatch() {
    static DispatchInterfaces known;
    return known;
}

// A call that failed on the way (the serving process ended, or did not answer in time) has
// no error information of the callee: the caller gets the reason in words from here.
void DescribeTransportFailure(HRESULT hr) {
    // Only these three transport results get words. Any other HRESULT, including a callee's own
    // failure, leaves the current error information as it is.
    const char16_t* text =
        hr == RPC_E_DISCONNECTED ? u"The program that served this object has ended, or it has "
                                   u"let the object go."
        : hr == RPC_E_TIMEOUT ? u"The program that serves this object did not answer in time."
        : hr == RPC_E_SERVERFAULT
            ? u"The program that serves this object failed while it ran the call."
            : nullptr;
    if (text != nullptr) ReportError(u"COM", text, IDispatch::kIid, hr);
}

// The set is filled by NoteDispatchInterface. A known IID lets QueryInterface hand out the
// IDispatch face for it, although that still needs the remote object's agreement through Supports.
bool IsDispatchInterface(REFIID iid) {
    auto& known = KnownDispatch();
    std::lock_guard lock(known.mutex);
    return known.iids.count(iid) != 0;
}

// The bytes a by-reference argument of `type` points to.
size_t ValueSize(VARTYPE type) {
    // An array argument points to a SAFEARRAY* slot, so the pointer's size is used; for example,
    // VT_I4 copies four bytes and VT_ARRAY|VT_I4 copies one pointer.
    return (type & VT_ARRAY) ? sizeof(SAFEARRAY*) : detail::ElementSize(type);
}

// Writes what the callee left in a by-reference argument back where the caller's pointer
// points, freeing what was there.
void WriteBack(const VARIANT& argument, Variant& value) {
    // The caller's VT_BYREF flag is dropped, so `type` is the kind of storage the pointer
    // addresses.
    VARTYPE type = WithoutByRef(argument.vt);
    if (argument.byref == nullptr) return;
    // A by-reference VARIANT takes whatever came back, whatever its type, after the old contents
    // are cleared.
    if (type == VT_VARIANT) {
        VariantClear(argument.pvarVal);
        *argument.pvarVal = value.Detach();
        return;
    }
    // A value of another type than the caller's slot is not written; the caller's old value stays.
    if (value.type() != type) return;
    if (type & VT_ARRAY)
        SafeArrayDestroy(*argument.pparray);
    else if (type == VT_BSTR)
        SysFreeString(*argument.pbstrVal);
    else if ((type == VT_DISPATCH || type == VT_UNKNOWN) && *argument.ppunkVal)
        (*argument.ppunkVal)->Release();
    // Detach hands over ownership. The union starts at lVal, so copying ValueSize bytes from there
    // moves a BSTR, interface pointer, SAFEARRAY* or scalar into the caller's slot.
    VARIANT moved = value.Detach();
    std::memcpy(argument.byref, &moved.lVal, ValueSize(type));
}

// One object serves all five faces of the remote object numbered id_ on connection_. Its identity
// is the IDispatch face, and the count refs_ covers every face together.
class RemoteProxy final : public ProxyBase,
                          public IDispatch,
                          public IConnectionPointContainer,
                          public IConnectionPoint,
                          public IEnumVARIANT {
  public:
    using ProxyBase::ProxyBase;

    IUnknown* Identity() { return static_cast<IDispatch*>(this); }

    // The marker is answered with no AddRef. IUnknown is answered without asking the other side.
    // The other faces are answered only when Supports finds the remote object has them.
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (iid == kProxyMarker) {
            *object = static_cast<ProxyBase*>(this);
            return S_OK;
        }
        void* face = nullptr;
        if (iid == IUnknown::kIid)
            face = Identity();
        else if (iid == IDispatch::kIid || IsDispatchInterface(iid))
            face = static_cast<IDispatch*>(this);
        else if (iid == IConnectionPointContainer::kIid)
            face = static_cast<IConnectionPointContainer*>(this);
        else if (iid == IConnectionPoint::kIid)
            face = static_cast<IConnectionPoint*>(this);
        else if (iid == IEnumVARIANT::kIid)
            face = static_cast<IEnumVARIANT*>(this);
        if (face == nullptr) return E_NOINTERFACE;
        // Every object has IUnknown, so only the other IIDs cost a round trip, and only once each
        // because Supports keeps the answers.
        if (iid != IUnknown::kIid) {
            HRESULT hr = Supports(iid);
            if (FAILED(hr)) return hr;
        }
        AddRef();
        *object = face;
        return S_OK;
    }
    ULONG AddRef() override { return refs_.fetch_add(1) + 1; }
    // At zero the connection is told while `this` and id_ are still valid, and only then is the
    // object freed.
    ULONG Release() override {
        ULONG left = refs_.fetch_sub(1) - 1;
        if (left == 0) {
            connection_->ForgetProxy(this, id_);
            delete this;
        }
        return left;
    }

    // IDispatch
    HRESULT GetTypeInfoCount(UINT* count) override {
        // No type information is offered, which agrees with GetTypeInfo returning E_NOTIMPL.
        if (count == nullptr) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPCOLESTR* names, UINT count, LCID locale, DISPID* ids) override;
    HRESULT Invoke(DISPID id, REFIID, LCID locale, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* exception, UINT* argumentError) override;

    // IConnectionPointContainer
    HRESULT EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override;

    // IConnectionPoint
    HRESULT GetConnectionInterface(IID* iid) override;
    HRESULT GetConnectionPointContainer(IConnectionPointContainer**) override { return E_NOTIMPL; }
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
    HRESULT Unadvise(DWORD cookie) override;
    HRESULT EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }

    // IEnumVARIANT
    HRESULT Next(ULONG count, VARIANT* items, ULONG* fetched) override;
    HRESULT Skip(ULONG count) override;
    HRESULT Reset() override;
    HRESULT Clone(IEnumVARIANT** copy) override;

  private:
    // Private, so the only way to free a proxy is the last Release.
    ~RemoteProxy() override = default;

    // Sends `member` with this object's number and what `fill` adds.
    HRESULT Send(const char* member, const MessageWriter& fill,
                 const std::function<HRESULT(sd_bus_message*, HRESULT)>& parse) {
        // Every request starts with the object's number 't'. `fill` may be empty, as in Reset, and
        // then the number is all that is sent.
        return connection_->Call(
            member,
            [&](sd_bus_message* m) {
                HRESULT hr = CheckBus(sd_bus_message_append_basic(m, 't', &id_));
                // This reads as (SUCCEEDED(hr) && fill) ? fill(m) : hr, so a failed append of the
                // number is returned without running fill.
                return SUCCEEDED(hr) && fill ? fill(m) : hr;
            },
            parse);
    }
    // The parser for calls whose reply carries nothing beyond their result.
    static HRESULT JustResult(sd_bus_message*, HRESULT hr) { return hr; }
    HRESULT ReadObjectAs(sd_bus_message* m, REFIID iid, void** object);
    HRESULT Supports(REFIID iid);

    std::mutex answersMutex_;  // guards answers_
    // The remote object's answer to QueryInterface for each IID asked so far.
    std::map<IID, HRESULT> answers_;
};

// The lock is not held across the round trip, so two threads may ask the same IID at once; both
// store the same answer.
HRESULT RemoteProxy::Supports(REFIID iid) {
    {
        std::lock_guard lock(answersMutex_);
        auto it = answers_.find(iid);
        if (it != answers_.end()) return it->second;
    }
    HRESULT hr = Send(
        "QueryInterface", [&](sd_bus_message* m) { return CheckBus(AppendGuid(m, iid)); },
        &JustResult);
    // Only a definite yes or no is kept. A transport failure such as RPC_E_TIMEOUT is asked again
    // next time.
    if (hr == S_OK || hr == E_NOINTERFACE) {
        std::lock_guard lock(answersMutex_);
        answers_[iid] = hr;
    }
    return hr;
}

// The reply holds one object reference, read as IUnknown. A null reference means the other side
// gave no object.
HRESULT RemoteProxy::ReadObjectAs(sd_bus_message* m, REFIID iid, void** object) {
    ComPtr<IUnknown> read;
    HRESULT hr = connection_->ReadObject(m, VT_UNKNOWN, read.Put());
    if (FAILED(hr)) return hr;
    if (!read) return E_NOINTERFACE;
    // The interface is the caller's to ask for; a proxy's own faces need no round trip here.
    if (ProxyBase* proxy = AsProxy(read.Get())) {
        auto* remote = static_cast<RemoteProxy*>(proxy);
        void* face = nullptr;
        if (iid == IConnectionPoint::kIid) face = static_cast<IConnectionPoint*>(remote);
        if (iid == IEnumVARIANT::kIid) face = static_cast<IEnumVARIANT*>(remote);
        if (face != nullptr) {
            read.Detach();
            *object = face;
            return S_OK;
        }
    }
    return read->QueryInterface(iid, object);
}

// The names go as an array of UTF-16 arrays, and a null name is sent as an empty one. The reply
// must carry exactly `count` DISPIDs; for example, 3 names need 12 bytes.
HRESULT RemoteProxy::GetIDsOfNames(REFIID, LPCOLESTR* names, UINT count, LCID locale, DISPID* ids) {
    if (names == nullptr || ids == nullptr) return E_POINTER;
    HRESULT sent = Send(
        "GetIDsOfNames",
        [&](sd_bus_message* m) {
            HRESULT hr = CheckBus(sd_bus_message_open_container(m, 'a', "aq"));
            for (UINT i = 0; i < count && SUCCEEDED(hr); ++i) {
                std::u16string_view name(names[i] ? names[i] : u"");
                hr = CheckBus(sd_bus_message_append_array(m, 'q', name.data(),
                                                          name.size() * sizeof(OLECHAR)));
            }
            if (SUCCEEDED(hr)) hr = CheckBus(sd_bus_message_close_container(m));
            if (SUCCEEDED(hr)) hr = CheckBus(sd_bus_message_append_basic(m, 'u', &locale));
            return hr;
        },
        [&](sd_bus_message* m, HRESULT hr) -> HRESULT {
            const void* data = nullptr;
            size_t size = 0;
            // The serving side sends the ids array even when GetIDsOfNames failed, with unknown
            // names left DISPID_UNKNOWN. So a failed call still fills `ids`, and a malformed reply
            // keeps the call's own failure.
            if (sd_bus_message_read_array(m, 'i', &data, &size) < 0 ||
                size != count * sizeof(DISPID))
                return FAILED(hr) ? hr : RPC_E_INVALID_DATA;
            if (size > 0) std::memcpy(ids, data, size);
            return hr;
        });
    // Has an effect only for the three transport results.
    DescribeTransportFailure(sent);
    return sent;
}

// What one Invoke sends and what its reply brings back. The writer and the reader of the
// call capture only a pointer to it, which std::function holds without an allocation.
struct InvokeExchange {
    InvokeExchange(Connection& c, DISPID member, LCID lcid, WORD how, const DISPPARAMS& arguments,
                   bool want)
        : connection(c), id(member), locale(lcid), flags(how), params(arguments), wantResult(want) {
        // The scan stops at the first VT_BYREF argument; one is enough to expect values back.
        for (UINT i = 0; i < params.cArgs && !byReference; ++i)
            byReference = (params.rgvarg[i].vt & VT_BYREF) != 0;
    }

    Connection& connection;
    const DISPID id;
    const LCID locale;
    const WORD flags;
    // A reference to the caller's DISPPARAMS, so the exchange must not outlive the Invoke that
    // built it.
    const DISPPARAMS& params;
    const bool wantResult;
    bool byReference = false;  // some argument is VT_BYREF: the reply carries it back

    Variant answer;
    std::vector<Variant> back;  // the by-reference arguments as the callee left them
    // For example, with arguments 0 and 2 by reference, a failure while reading argument 2 leaves
    // readBack at 1, and only argument 0 is written back.
    UINT readBack = 0;          // how many of them (in argument order) were read whole
    EXCEPINFO raised{};
    UINT badArgument = 0;
    ErrorRecord error;

    // The fixed fields and the named arguments' DISPIDs go in front of the records, so that
    // a call of scalars and strings is one byte array.
    HRESULT Write(sd_bus_message* m) const {
        // The head and the named DISPIDs travel in the byte array before the values. The serving
        // side reads head.named*sizeof(DISPID) bytes; for example, 2 named arguments take 8 bytes.
        const InvokeHead head{id, locale, params.cNamedArgs, flags,
                              static_cast<std::uint8_t>(wantResult ? 1 : 0)};
        const size_t namedBytes =
            params.rgdispidNamedArgs != nullptr ? params.cNamedArgs * sizeof(DISPID) : 0;
        // A named count with no DISPIDs to send is refused here rather than sent as a head whose
        // ids are missing.
        if (namedBytes == 0 && params.cNamedArgs != 0) return E_INVALIDARG;
        ValueRefs arguments;
        for (UINT i = 0; i < params.cArgs; ++i)
            arguments.Add(&params.rgvarg[i]);
        return WriteValues(
            connection, m, arguments.values(),
            {{reinterpret_cast<const std::uint8_t*>(&head), sizeof head},
             {reinterpret_cast<const std::uint8_t*>(params.rgdispidNamedArgs), namedBytes}});
    }

    HRESULT Read(sd_bus_message* m, HRESULT called) {
        // A reply that is only its result: the server refused the call or the object is gone;
        // the callee never ran, so that result stands and nothing comes back.
        if (FAILED(called) && sd_bus_message_at_end(m, 1) > 0) return called;
        VARTYPE sent = 0;
        ValuesReader values(connection, m);
        HRESULT read = values.Open();
        if (SUCCEEDED(read)) read = values.Start();
        if (SUCCEEDED(read)) read = values.Next(answer.ptr(), &sent);
        // Sized to cArgs so that back[i] lines up with rgvarg[i]. Slots for arguments not passed
        // by reference stay empty.
        if (byReference) back.resize(params.cArgs);
        for (UINT i = 0; i < params.cArgs && byReference && SUCCEEDED(read); ++i) {
            if ((params.rgvarg[i].vt & VT_BYREF) == 0) continue;
            read = values.Next(back[i].ptr(), &sent);
            if (SUCCEEDED(read)) readBack = i + 1;
        }
        if (SUCCEEDED(read)) read = values.Close();
        // After a failure the serving side appends EXCEPINFO, the argument error and error
        // information, in this order.
        if (FAILED(called)) {
            if (SUCCEEDED(read)) read = ReadExcepInfo(m, &raised);
            if (SUCCEEDED(read)) read = CheckBus(sd_bus_message_read_basic(m, 'u', &badArgument));
            if (SUCCEEDED(read)) read = error.Read(m);
        } else if (SUCCEEDED(read) && sd_bus_message_at_end(m, 1) <= 0) {
            read = RPC_E_INVALID_DATA;  // more than the reply announced (objects never released)
        }
        return FAILED(read) ? read : called;
    }
};

// Whether the caller passed `result` decides wantResult. Without it the callee is given no result
// pointer at all.
HRESULT RemoteProxy::Invoke(DISPID id, REFIID, LCID locale, WORD flags, DISPPARAMS* params,
                            VARIANT* result, EXCEPINFO* exception, UINT* argumentError) {
    DISPPARAMS none{};
    // Missing parameters are sent as a call with no arguments.
    if (params == nullptr) params = &none;
    InvokeExchange x(*connection_, id, locale, flags, *params, result != nullptr);
    InvokeExchange* exchange = &x;
    HRESULT hr = Send(
        "Invoke", [exchange](sd_bus_message* m) { return exchange->Write(m); },
        [exchange](sd_bus_message* m, HRESULT called) { return exchange->Read(m, called); });
    // By-reference arguments come back whatever the result: the callee may have written them.
    for (UINT i = 0; i < x.readBack && i < x.back.size() && i < params->cArgs; ++i)
        if (params->rgvarg[i].vt & VT_BYREF) WriteBack(params->rgvarg[i], x.back[i]);
    // An empty answer leaves the caller's result as it was.
    if (result != nullptr && x.answer.type() != VT_EMPTY) {
        VariantClear(result);
        *result = x.answer.Detach();
    }
    // The EXCEPINFO strings become the caller's only on DISP_E_EXCEPTION; in every other case they
    // are freed here.
    if (exception != nullptr && hr == DISP_E_EXCEPTION) {
        *exception = x.raised;
    } else {
        SysFreeString(x.raised.bstrSource);
        SysFreeString(x.raised.bstrDescription);
        SysFreeString(x.raised.bstrHelpFile);
    }
    // Written on every call, and 0 unless the callee reported an argument.
    if (argumentError != nullptr) *argumentError = x.badArgument;
    // The callee's own error information is preferred; failing that, a transport failure is put
    // into words.
    if (FAILED(hr) && x.error.present())
        x.error.Restore();
    else if (FAILED(hr))
        DescribeTransportFailure(hr);
    return hr;
}

// The point arrives as a proxy, and ReadObjectAs hands out its IConnectionPoint face with no
// QueryInterface round trip.
HRESULT RemoteProxy::FindConnectionPoint(REFIID iid, IConnectionPoint** point) {
    if (point == nullptr) return E_POINTER;
    *point = nullptr;
    return Send(
        "FindConnectionPoint", [&](sd_bus_message* m) { return CheckBus(AppendGuid(m, iid)); },
        [&](sd_bus_message* m, HRESULT hr) -> HRESULT {
            if (FAILED(hr)) return hr;
            HRESULT read = ReadObjectAs(m, IConnectionPoint::kIid, reinterpret_cast<void**>(point));
            return FAILED(read) ? read : hr;
        });
}

HRESULT RemoteProxy::GetConnectionInterface(IID* iid) {
    if (iid == nullptr) return E_POINTER;
    // Only the object's number is sent; the reply's GUID is read only on success.
    return Send("GetConnectionInterface", nullptr, [&](sd_bus_message* m, HRESULT hr) -> HRESULT {
        if (FAILED(hr)) return hr;
        return ReadGuid(m, iid) < 0 ? RPC_E_INVALID_DATA : hr;
    });
}

// The sink goes out as an object reference, so the other process can call it back. The reply
// carries the cookie as 'u'.
HRESULT RemoteProxy::Advise(IUnknown* sink, DWORD* cookie) {
    if (sink == nullptr || cookie == nullptr) return E_POINTER;
    return Send(
        "Advise", [&](sd_bus_message* m) { return connection_->WriteObject(m, sink); },
        [&](sd_bus_message* m, HRESULT hr) -> HRESULT {
            if (FAILED(hr)) return hr;
            return sd_bus_message_read_basic(m, 'u', cookie) <= 0 ? RPC_E_INVALID_DATA : hr;
        });
}

HRESULT RemoteProxy::Unadvise(DWORD cookie) {
    return Send(
        "Unadvise",
        [&](sd_bus_message* m) { return CheckBus(sd_bus_message_append_basic(m, 'u', &cookie)); },
        &JustResult);
}

// A null `items` is accepted only when nothing is asked for. The serving side hands out at most
// 4096 items per call.
HRESULT RemoteProxy::Next(ULONG count, VARIANT* items, ULONG* fetched) {
    if (items == nullptr && count > 0) return E_POINTER;
    std::vector<Variant> read;
    HRESULT hr = Send(
        "Next",
        [&](sd_bus_message* m) { return CheckBus(sd_bus_message_append_basic(m, 'u', &count)); },
        [&](sd_bus_message* m, HRESULT called) -> HRESULT {
            if (FAILED(called)) return called;
            if (sd_bus_message_enter_container(m, 'a', "(qv)") <= 0) return RPC_E_INVALID_DATA;
            // At most `count` items are read, so `items` is never overrun whatever the reply
            // holds.
            while (sd_bus_message_at_end(m, 0) == 0 && read.size() < count) {
                VARTYPE sent = 0;
                read.emplace_back();
                HRESULT item = ReadVariant(*connection_, m, read.back().ptr(), &sent);
                if (FAILED(item)) return item;
            }
            return CheckBus(sd_bus_message_exit_container(m)) == S_OK ? called : RPC_E_INVALID_DATA;
        });
    if (FAILED(hr)) return hr;
    // Items are moved out only after the whole reply was read, so a failed read leaves `items`
    // untouched.
    for (size_t i = 0; i < read.size(); ++i)
        items[i] = read[i].Detach();
    if (fetched) *fetched = static_cast<ULONG>(read.size());
    // For example, asking 10 and getting 3 fills items[0..2], sets *fetched to 3 and returns
    // S_FALSE.
    return read.size() == count ? S_OK : S_FALSE;
}

HRESULT RemoteProxy::Skip(ULONG count) {
    return Send(
        "Skip",
        [&](sd_bus_message* m) { return CheckBus(sd_bus_message_append_basic(m, 'u', &count)); },
        &JustResult);
}

HRESULT RemoteProxy::Reset() {
    return Send("Reset", nullptr, &JustResult);
}

HRESULT RemoteProxy::Clone(IEnumVARIANT** copy) {
    if (copy == nullptr) return E_POINTER;
    *copy = nullptr;
    // The copy is another proxy; its IEnumVARIANT face comes back through ReadObjectAs.
    return Send("Clone", nullptr, [&](sd_bus_message* m, HRESULT hr) -> HRESULT {
        if (FAILED(hr)) return hr;
        HRESULT read = ReadObjectAs(m, IEnumVARIANT::kIid, reinterpret_cast<void**>(copy));
        return FAILED(read) ? read : hr;
    });
}

}  // namespace

// The new proxy is tied to `id` on `connection`; its last Release removes it with ForgetProxy.
ProxyBase* MakeProxy(const ConnectionPtr& connection, std::uint64_t id) {
    return new RemoteProxy(connection, id);
}

// The marker answer carries no reference, so the ProxyBase is valid only while the caller holds
// `object`. Any answer other than S_OK means it is not a proxy.
ProxyBase* AsProxy(IUnknown* object) {
    void* proxy = nullptr;
    if (object == nullptr || object->QueryInterface(kProxyMarker, &proxy) != S_OK) return nullptr;
    return static_cast<ProxyBase*>(proxy);
}

IUnknown* ProxyInterface(ProxyBase* proxy, VARTYPE type) {
    auto* remote = static_cast<RemoteProxy*>(proxy);
    // Identity is the IDispatch face too, so both kinds give the same pointer.
    return type == VT_DISPATCH ? static_cast<IDispatch*>(remote) : remote->Identity();
}

}  // namespace com::wire

namespace com::detail {

// Once noted, an IID lets any proxy answer QueryInterface for it with its IDispatch face, provided
// the remote object agrees.
void NoteDispatchInterface(REFIID iid) {
    auto& known = wire::KnownDispatch();
    std::lock_guard lock(known.mutex);
    known.iids.insert(iid);
}

}  // namespace com::detail
