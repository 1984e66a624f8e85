// Handing interfaces between apartments: the global interface table, marshalling through a
// stream, and the proxies that carry calls into an object's apartment.
//
// An interface fetched in the apartment that registered it is the object itself; fetched
// elsewhere it is a proxy when the owner is an STA (an MTA object is handed out directly).
// A proxy runs every call on the owner's thread and waits for the answer, so in/out
// arguments and the HRESULT come back as from a direct call. Proxies exist for IUnknown,
// IDispatch and every interface registered with a ProxyRegistration; declaring one takes a
// line per method:
//
//   class ProgressProxy : public com::DispatchProxy<IKorrelProgress> {
//   public:
//       using DispatchProxy::DispatchProxy;
//       HRESULT SetLimits(LONG min, LONG max) override { return
//       Forward(&IKorrelProgress::SetLimits, min, max); } HRESULT Progress(LONG count, LONG total)
//       override { return Forward(&IKorrelProgress::Progress, count, total); }
//   };
//   static const com::ProxyRegistration progressProxy =
//   com::ProxyRegistration::Of<ProgressProxy>();
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "com/automation.h"
#include "com/objidl.h"

namespace com {

struct IGlobalInterfaceTable : IUnknown {
    static constexpr IID kIid = MakeGuid("00000146-0000-0000-C000-000000000046");
    using Base = IUnknown;
    virtual HRESULT RegisterInterfaceInGlobal(IUnknown* object, REFIID iid, DWORD* cookie) = 0;
    virtual HRESULT RevokeInterfaceFromGlobal(DWORD cookie) = 0;
    virtual HRESULT GetInterfaceFromGlobal(DWORD cookie, REFIID iid, void** object) = 0;

  protected:
    ~IGlobalInterfaceTable() = default;
};

inline constexpr CLSID CLSID_StdGlobalInterfaceTable =
    MakeGuid("00000323-0000-0000-C000-000000000046");

// The process's table (what CoCreateInstance of CLSID_StdGlobalInterfaceTable gives).
HRESULT GetGlobalInterfaceTable(IGlobalInterfaceTable** table);

// Marshals `object` for use in another apartment of the process; the stream is unmarshalled
// once with CoGetInterfaceAndReleaseStream, which also releases it.
HRESULT CoMarshalInterThreadInterfaceInStream(REFIID iid, IUnknown* object, IStream** stream);
HRESULT CoGetInterfaceAndReleaseStream(IStream* stream, REFIID iid, void** object);

// An in-memory stream (growable, seekable, clonable).
HRESULT CreateMemoryStream(IStream** stream);

namespace detail {
class Apartment;
}  // namespace detail

// One object in another apartment, shared by all proxies of it.
class RemoteObject {
  public:
    RemoteObject(ComPtr<IUnknown> object, std::shared_ptr<detail::Apartment> owner);
    ~RemoteObject();  // the object is released in its own apartment
    RemoteObject(const RemoteObject&) = delete;
    RemoteObject& operator=(const RemoteObject&) = delete;

    // Runs `call` in the owner's apartment and waits for its result.
    HRESULT Call(const std::function<HRESULT()>& call) const;
    // Releases an interface pointer of the object in the owner's apartment.
    void ReleaseRemote(IUnknown* remote) const;
    // A proxy for `iid` of this object, or E_NOINTERFACE.
    HRESULT MakeProxy(const std::shared_ptr<RemoteObject>& self, REFIID iid, void** proxy) const;

  private:
    ComPtr<IUnknown> object_;  // touched only in the owner's apartment
    std::shared_ptr<detail::Apartment> owner_;
};

// Base of a proxy for interface I: IUnknown with a local count, QueryInterface through the
// owner, and Forward to carry a method call over.
template <class I>
class Proxy : public I {
  public:
    using Interface = I;
    Proxy(std::shared_ptr<RemoteObject> remote, I* target)
        : remote_(std::move(remote)), target_(target) {}
    virtual ~Proxy() { remote_->ReleaseRemote(target_); }

    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (iid == I::kIid || iid == IUnknown::kIid) {
            *object = static_cast<I*>(this);
            AddRef();
            return S_OK;
        }
        return remote_->MakeProxy(remote_, iid, object);
    }
    ULONG AddRef() override { return refs_.fetch_add(1) + 1; }
    ULONG Release() override {
        ULONG left = refs_.fetch_sub(1) - 1;
        if (left == 0) delete this;
        return left;
    }

  protected:
    // Calls `method` on the real object in its apartment with `args` (pointers included:
    // the caller waits, so what the callee writes through them reaches the caller).
    template <class C, class... Params, class... Args>
    HRESULT Forward(HRESULT (C::*method)(Params...), Args&&... args) {
        C* target = target_;
        return remote_->Call(
            [&]() -> HRESULT { return (target->*method)(std::forward<Args>(args)...); });
    }

  private:
    std::shared_ptr<RemoteObject> remote_;
    I* target_;  // one reference, owned; released in the owner's apartment
    std::atomic<ULONG> refs_{1};
};

// A proxy for a dual interface: the IDispatch members are carried over as well.
template <class I>
class DispatchProxy : public Proxy<I> {
  public:
    using Proxy<I>::Proxy;
    HRESULT GetTypeInfoCount(UINT* count) override {
        return this->Forward(&IDispatch::GetTypeInfoCount, count);
    }
    HRESULT GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) override {
        return this->Forward(&IDispatch::GetTypeInfo, index, locale, info);
    }
    HRESULT GetIDsOfNames(REFIID reserved, LPCOLESTR* names, UINT count, LCID locale,
                          DISPID* ids) override {
        return this->Forward(&IDispatch::GetIDsOfNames, reserved, names, count, locale, ids);
    }
    HRESULT Invoke(DISPID id, REFIID reserved, LCID locale, WORD flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* exception, UINT* argumentError) override {
        return this->Forward(&IDispatch::Invoke, id, reserved, locale, flags, params, result,
                             exception, argumentError);
    }
};

// Makes proxies of one interface available while it lives.
class ProxyRegistration {
  public:
    using Factory = IUnknown* (*)(std::shared_ptr<RemoteObject> remote, IUnknown* target);

    ProxyRegistration(const IID& iid, Factory factory);
    ~ProxyRegistration();
    ProxyRegistration(ProxyRegistration&& other) noexcept
        : iid_(other.iid_), active_(std::exchange(other.active_, false)) {}
    ProxyRegistration(const ProxyRegistration&) = delete;
    ProxyRegistration& operator=(const ProxyRegistration&) = delete;

    // The registration for a proxy class P (derived from Proxy<I> or DispatchProxy<I>).
    template <class P>
    static ProxyRegistration Of() {
        using I = typename P::Interface;
        return ProxyRegistration(
            I::kIid, [](std::shared_ptr<RemoteObject> remote, IUnknown* target) -> IUnknown* {
                return static_cast<I*>(new P(std::move(remote), static_cast<I*>(target)));
            });
    }

  private:
    IID iid_;
    bool active_ = true;
};

}  // namespace com
