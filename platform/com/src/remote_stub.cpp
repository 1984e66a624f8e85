// The object's side of calls from other processes: each call is read on the I/O thread,
// run in the apartment that owns its object, and answered from there.
#include <cstring>

#include "apartment_internal.h"
#include "com/connection.h"
#include "com/errorinfo.h"
#include "com/variant.h"
#include "remote_internal.h"
#include "wire_value.h"

namespace com::wire {

namespace {

constexpr ULONG kMaxFetch = 4096;      // items one IEnumVARIANT::Next call hands out
constexpr size_t kUsualArguments = 4;  // an Invoke's arguments that need no second allocation
// The most arguments an Invoke takes: a peer's longer list is refused before it is read into
// memory (an empty record is only two bytes).
constexpr size_t kMaxArguments = 4096;
// An Invoke's signatures, without and with the list of other values (see InvokeCall).
constexpr const char* kInvokeSignature = "tay";
constexpr const char* kInvokeWithOthersSignature = "taya(qv)";

// What a call does in its object's apartment: its result, and what the reply carries.
using Work = std::function<HRESULT(IUnknown* object, MessageWriter* reply)>;

// Runs `work` on the exported object `id` in its apartment and replies from there.
void Serve(const ConnectionPtr& connection, sd_bus_message* m, std::uint64_t id, Work work) {
    // The object and its apartment in one look-up of the export table.
    std::shared_ptr<detail::Apartment> owner;
    ComPtr<IUnknown> object;
    object.Attach(Endpoint::Get().FindExport(id, VT_UNKNOWN, &owner));
    sd_bus_message* call = connection->Ref(m);
    if (!object) {
        connection->Reply(call, CO_E_OBJNOTCONNECTED, nullptr);
        return;
    }
    auto task = [connection, call, object = std::move(object), work = std::move(work)] {
        MessageWriter reply;
        HRESULT hr = work(object.Get(), &reply);
        connection->Reply(call, hr, reply);
    };
    if (!Endpoint::Get().RunIn(owner, std::move(task)))
        connection->Reply(call, CO_E_OBJNOTCONNECTED, nullptr);
}

void Refuse(const ConnectionPtr& connection, sd_bus_message* m, HRESULT hr) {
    connection->Reply(connection->Ref(m), hr, nullptr);
}

// Invoke: "t" + the arguments as a list of values (see WriteValues: "ay", and "a(qv)" when
// some argument needs it) whose byte array starts with an InvokeHead and the named
// arguments' DISPIDs; the arguments are in DISPPARAMS order. Reply: a list of values with
// the result and then the by-reference arguments as the callee left them (in order), and
// after a failure EXCEPINFO, "u" argument error and error information.
struct InvokeCall {
    DISPID member = 0;
    LCID locale = 0;
    WORD flags = 0;
    bool wantResult = false;
    struct Argument {
        Variant value;  // the argument, or what a by-reference one points to
        VARTYPE sent = 0;
    };
    std::vector<Argument> values;
    std::vector<DISPID> named;

    Variant result;
    HRESULT called = S_OK;  // what Run returned
    EXCEPINFO raised{};
    UINT badArgument = 0;
    ErrorRecord error;

    ~InvokeCall() {
        SysFreeString(raised.bstrSource);
        SysFreeString(raised.bstrDescription);
        SysFreeString(raised.bstrHelpFile);
    }

    HRESULT Read(Connection& connection, sd_bus_message* m) {
        ValuesReader reader(connection, m);
        if (FAILED(reader.Open())) return RPC_E_INVALID_DATA;
        const std::uint8_t* bytes = reader.Head(sizeof(InvokeHead));
        if (bytes == nullptr) return RPC_E_INVALID_DATA;
        InvokeHead head;
        std::memcpy(&head, bytes, sizeof head);
        if (head.wantResult > 1 || head.unused != 0 || head.named > kMaxArguments)
            return RPC_E_INVALID_DATA;
        member = head.member;
        locale = head.locale;
        flags = head.flags;
        wantResult = head.wantResult != 0;
        if (head.named > 0) {
            const std::uint8_t* ids = reader.Head(head.named * sizeof(DISPID));
            if (ids == nullptr) return RPC_E_INVALID_DATA;
            named.resize(head.named);
            std::memcpy(named.data(), ids, head.named * sizeof(DISPID));
        }
        if (FAILED(reader.Start())) return RPC_E_INVALID_DATA;
        // Room for the usual few arguments at once rather than growing one by one.
        values.reserve(kUsualArguments);
        while (!reader.AtEnd()) {
            if (values.size() == kMaxArguments) return RPC_E_INVALID_DATA;
            Argument& read = values.emplace_back();
            HRESULT hr = reader.Next(read.value.ptr(), &read.sent);
            if (FAILED(hr)) return hr;
        }
        // Nothing may follow: a list the byte array did not announce is refused too.
        if (FAILED(reader.Close()) || sd_bus_message_at_end(m, 1) <= 0) return RPC_E_INVALID_DATA;
        return named.size() <= values.size() ? S_OK : RPC_E_INVALID_DATA;
    }

    HRESULT Run(IDispatch* target) {
        // The usual few arguments on the stack.
        VARIANT few[kUsualArguments];
        std::vector<VARIANT> more(values.size() > kUsualArguments ? values.size() : 0);
        VARIANT* arguments = more.empty() ? few : more.data();
        for (size_t i = 0; i < values.size(); ++i) {
            Argument& argument = values[i];
            if (argument.sent & VT_BYREF) {
                arguments[i].vt = argument.sent;
                bool variant = WithoutByRef(argument.sent) == VT_VARIANT;
                arguments[i].byref = variant ? static_cast<void*>(argument.value.ptr())
                                             : static_cast<void*>(&argument.value.ptr()->lVal);
            } else {
                arguments[i] = argument.value.get();  // the values keep ownership
            }
        }
        DISPPARAMS params{arguments, named.data(), static_cast<UINT>(values.size()),
                          static_cast<UINT>(named.size())};
        SetErrorInfo(0, nullptr);
        HRESULT hr = target->Invoke(member, IID{}, locale, flags, &params,
                                    wantResult ? result.ptr() : nullptr, &raised, &badArgument);
        if (FAILED(hr)) error.Take();
        return hr;
    }

    HRESULT Write(Connection& connection, sd_bus_message* m) const {
        ValueRefs back;
        back.Add(&result.get());
        for (const Argument& argument : values)
            if (argument.sent & VT_BYREF) back.Add(&argument.value.get());
        HRESULT hr = WriteValues(connection, m, back.values());
        if (FAILED(called)) {
            if (SUCCEEDED(hr)) hr = WriteExcepInfo(m, raised);
            if (SUCCEEDED(hr)) hr = CheckBus(sd_bus_message_append_basic(m, 'u', &badArgument));
            if (SUCCEEDED(hr)) hr = error.Write(m);
        }
        return hr;
    }
};

void ServeInvoke(const ConnectionPtr& c, sd_bus_message* m, std::uint64_t id) {
    auto call = std::make_shared<InvokeCall>();
    HRESULT hr = call->Read(*c, m);
    if (FAILED(hr)) return Refuse(c, m, hr);
    Serve(c, m, id, [c, call](IUnknown* object, MessageWriter* reply) {
        auto target = QueryTo<IDispatch>(object);
        HRESULT result = target ? call->Run(target.Get()) : E_NOINTERFACE;
        call->called = result;
        // Raw pointers, which std::function holds without an allocation: `call` and `c` are
        // kept by this work, which Serve's task keeps until its Reply (the one use of `reply`)
        // returned.
        *reply = [invoke = call.get(), connection = c.get()](sd_bus_message* out) {
            return invoke->Write(*connection, out);
        };
        return result;
    });
}

void ServeGetIDsOfNames(const ConnectionPtr& c, sd_bus_message* m, std::uint64_t id) {
    auto names = std::make_shared<std::vector<std::u16string>>();
    LCID locale = 0;
    if (sd_bus_message_enter_container(m, 'a', "aq") <= 0) return Refuse(c, m, RPC_E_INVALID_DATA);
    while (sd_bus_message_at_end(m, 0) == 0) {
        const void* data = nullptr;
        size_t size = 0;
        if (sd_bus_message_read_array(m, 'q', &data, &size) < 0)
            return Refuse(c, m, RPC_E_INVALID_DATA);
        names->emplace_back(static_cast<const char16_t*>(data ? data : u""), size / 2);
    }
    if (sd_bus_message_exit_container(m) < 0 || sd_bus_message_read_basic(m, 'u', &locale) <= 0)
        return Refuse(c, m, RPC_E_INVALID_DATA);
    Serve(c, m, id, [names, locale](IUnknown* object, MessageWriter* reply) {
        auto target = QueryTo<IDispatch>(object);
        if (!target) return E_NOINTERFACE;
        std::vector<LPCOLESTR> pointers;
        for (const auto& name : *names)
            pointers.push_back(name.c_str());
        auto ids = std::make_shared<std::vector<DISPID>>(names->size(), DISPID_UNKNOWN);
        HRESULT hr = target->GetIDsOfNames(IID{}, pointers.data(),
                                           static_cast<UINT>(pointers.size()), locale, ids->data());
        *reply = [ids](sd_bus_message* out) {
            return CheckBus(
                sd_bus_message_append_array(out, 'i', ids->data(), ids->size() * sizeof(DISPID)));
        };
        return hr;
    });
}

// A reply that hands out one object.
MessageWriter ObjectReply(const ConnectionPtr& c, ComPtr<IUnknown> object) {
    return [c, object](sd_bus_message* out) { return c->WriteObject(out, object.Get()); };
}

void ServeConnectionMember(const ConnectionPtr& c, const char* member, sd_bus_message* m,
                           std::uint64_t id) {
    if (std::strcmp(member, "FindConnectionPoint") == 0) {
        IID iid{};
        if (ReadGuid(m, &iid) < 0) return Refuse(c, m, RPC_E_INVALID_DATA);
        return Serve(c, m, id, [c, iid](IUnknown* object, MessageWriter* reply) {
            auto container = QueryTo<IConnectionPointContainer>(object);
            if (!container) return E_NOINTERFACE;
            ComPtr<IConnectionPoint> point;
            HRESULT hr = container->FindConnectionPoint(iid, point.Put());
            if (SUCCEEDED(hr)) *reply = ObjectReply(c, QueryTo<IUnknown>(point.Get()));
            return hr;
        });
    }
    if (std::strcmp(member, "GetConnectionInterface") == 0) {
        return Serve(c, m, id, [](IUnknown* object, MessageWriter* reply) {
            auto point = QueryTo<IConnectionPoint>(object);
            if (!point) return E_NOINTERFACE;
            IID iid{};
            HRESULT hr = point->GetConnectionInterface(&iid);
            *reply = [iid](sd_bus_message* out) { return CheckBus(AppendGuid(out, iid)); };
            return hr;
        });
    }
    if (std::strcmp(member, "Advise") == 0) {
        ComPtr<IUnknown> sink;
        HRESULT hr = c->ReadObject(m, VT_UNKNOWN, sink.Put());
        if (FAILED(hr)) return Refuse(c, m, hr);
        return Serve(c, m, id, [sink](IUnknown* object, MessageWriter* reply) {
            auto point = QueryTo<IConnectionPoint>(object);
            if (!point) return E_NOINTERFACE;
            DWORD cookie = 0;
            HRESULT advised = point->Advise(sink.Get(), &cookie);
            *reply = [cookie](sd_bus_message* out) {
                return CheckBus(sd_bus_message_append_basic(out, 'u', &cookie));
            };
            return advised;
        });
    }
    // Unadvise
    DWORD cookie = 0;
    if (sd_bus_message_read_basic(m, 'u', &cookie) <= 0) return Refuse(c, m, RPC_E_INVALID_DATA);
    Serve(c, m, id, [cookie](IUnknown* object, MessageWriter*) {
        auto point = QueryTo<IConnectionPoint>(object);
        return point ? point->Unadvise(cookie) : E_NOINTERFACE;
    });
}

void ServeEnumMember(const ConnectionPtr& c, const char* member, sd_bus_message* m,
                     std::uint64_t id) {
    ULONG count = 0;
    bool counted = std::strcmp(member, "Next") == 0 || std::strcmp(member, "Skip") == 0;
    if (counted && sd_bus_message_read_basic(m, 'u', &count) <= 0)
        return Refuse(c, m, RPC_E_INVALID_DATA);
    std::string name = member;
    Serve(c, m, id, [c, name, count](IUnknown* object, MessageWriter* reply) -> HRESULT {
        auto items = QueryTo<IEnumVARIANT>(object);
        if (!items) return E_NOINTERFACE;
        if (name == "Skip") return items->Skip(count);
        if (name == "Reset") return items->Reset();
        if (name == "Clone") {
            ComPtr<IEnumVARIANT> copy;
            HRESULT hr = items->Clone(copy.Put());
            if (SUCCEEDED(hr)) *reply = ObjectReply(c, QueryTo<IUnknown>(copy.Get()));
            return hr;
        }
        auto fetched = std::make_shared<std::vector<Variant>>(std::min(count, kMaxFetch));
        std::vector<VARIANT> raw(fetched->size());
        ULONG got = 0;
        HRESULT hr = items->Next(static_cast<ULONG>(raw.size()), raw.data(), &got);
        got = std::min<ULONG>(got, static_cast<ULONG>(raw.size()));
        for (ULONG i = 0; i < got; ++i)
            *(*fetched)[i].Put() = raw[i];  // adopted
        fetched->resize(got);
        *reply = [c, fetched](sd_bus_message* out) {
            HRESULT written = CheckBus(sd_bus_message_open_container(out, 'a', "(qv)"));
            for (const auto& item : *fetched)
                if (SUCCEEDED(written)) written = WriteVariant(*c, out, item.get());
            return SUCCEEDED(written) ? CheckBus(sd_bus_message_close_container(out)) : written;
        };
        return hr;
    });
}

}  // namespace

bool DispatchCall(const ConnectionPtr& connection, const char* member, sd_bus_message* m) {
    if (DispatchActivation(connection, member, m)) return true;
    // A peer that lays the arguments out otherwise (another version of this code) is refused
    // with the signature it sent, not misread.
    if (std::strcmp(member, "Invoke") == 0 &&
        sd_bus_message_has_signature(m, kInvokeSignature) <= 0 &&
        sd_bus_message_has_signature(m, kInvokeWithOthersSignature) <= 0)
        return false;
    std::uint64_t id = 0;
    if (sd_bus_message_read_basic(m, 't', &id) <= 0) return false;
    auto is = [member](const char* name) { return std::strcmp(member, name) == 0; };
    if (is("Invoke")) {
        ServeInvoke(connection, m, id);
    } else if (is("GetIDsOfNames")) {
        ServeGetIDsOfNames(connection, m, id);
    } else if (is("QueryInterface")) {
        IID iid{};
        if (ReadGuid(m, &iid) < 0) {
            Refuse(connection, m, RPC_E_INVALID_DATA);
            return true;
        }
        Serve(connection, m, id, [iid](IUnknown* object, MessageWriter*) {
            ComPtr<IUnknown> answered;
            return object->QueryInterface(iid, answered.PutVoid());
        });
    } else if (is("FindConnectionPoint") || is("GetConnectionInterface") || is("Advise") ||
               is("Unadvise")) {
        ServeConnectionMember(connection, member, m, id);
    } else if (is("Next") || is("Skip") || is("Reset") || is("Clone")) {
        ServeEnumMember(connection, member, m, id);
    } else {
        return false;
    }
    return true;
}

}  // namespace com::wire
