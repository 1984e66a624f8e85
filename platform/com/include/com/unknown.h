// IUnknown and IClassFactory, the ComPtr smart pointer, and ComObject, the base that gives
// an implementation class its reference count and QueryInterface.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "com/guid.h"
#include "com/hresult.h"

namespace com {

using win::BOOL;
using win::BYTE;
using win::DWORD;
using win::FALSE;
using win::LONG;
using win::TRUE;
using win::WORD;
using ULONG = std::uint32_t;
using UINT = unsigned int;
using USHORT = std::uint16_t;
using SHORT = std::int16_t;

struct IUnknown {
    static constexpr IID kIid = MakeGuid("00000000-0000-0000-C000-000000000046");
    virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

  protected:
    ~IUnknown() = default;  // objects go through Release
};

struct IClassFactory : IUnknown {
    static constexpr IID kIid = MakeGuid("00000001-0000-0000-C000-000000000046");
    using Base = IUnknown;
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;

  protected:
    ~IClassFactory() = default;
};

// Owns one reference to an interface. Get() borrows; Put() hands an out-parameter to a
// function that returns a new reference (the old one is released first).
template <class T>
class ComPtr {
  public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    // Takes a new reference to `p`.
    ComPtr(T* p) : p_(p) {
        if (p_) p_->AddRef();
    }
    ComPtr(const ComPtr& other) : ComPtr(other.p_) {}
    ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    ComPtr(const ComPtr<U>& other) : ComPtr(static_cast<T*>(other.Get())) {}
    ~ComPtr() { Reset(); }

    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }

    T* Get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }

    void Reset() {
        if (T* old = std::exchange(p_, nullptr)) old->Release();
    }
    // Adopts a reference the caller already owns.
    void Attach(T* p) {
        Reset();
        p_ = p;
    }
    // Gives up the reference without releasing it.
    T* Detach() { return std::exchange(p_, nullptr); }
    T** Put() {
        Reset();
        return &p_;
    }
    void** PutVoid() { return reinterpret_cast<void**>(Put()); }
    // Hands out a new reference.
    HRESULT CopyTo(T** out) const {
        if (out == nullptr) return E_POINTER;
        *out = p_;
        if (p_) p_->AddRef();
        return S_OK;
    }
    template <class U>
    HRESULT As(ComPtr<U>* out) const {
        if (!p_) return E_POINTER;
        return p_->QueryInterface(IidOf<U>(), out->PutVoid());
    }

    friend bool operator==(const ComPtr& a, const ComPtr& b) { return a.p_ == b.p_; }
    friend bool operator==(const ComPtr& a, std::nullptr_t) { return a.p_ == nullptr; }

  private:
    T* p_ = nullptr;
};

// Queries `from` for interface U.
template <class U, class T>
ComPtr<U> QueryTo(T* from) {
    ComPtr<U> result;
    if (from) from->QueryInterface(IidOf<U>(), result.PutVoid());
    return result;
}

namespace detail {

template <class I, class = void>
struct HasBase : std::false_type {};
template <class I>
struct HasBase<I, std::void_t<typename I::Base>> : std::true_type {};

// True when `iid` names I or one of the interfaces it derives from.
template <class I>
bool InterfaceMatches(REFIID iid) {
    if (iid == I::kIid) return true;
    if constexpr (HasBase<I>::value) return InterfaceMatches<typename I::Base>(iid);
    return iid == IUnknown::kIid;
}

// The interface a base class stands for: the class itself, or its `Interface` typedef
// (for helpers that implement part of an interface, such as a dispatch implementation).
template <class B, class = void>
struct InterfaceOf {
    using type = B;
};
template <class B>
struct InterfaceOf<B, std::void_t<typename B::Interface>> {
    using type = typename B::Interface;
};

}  // namespace detail

// Reference counting and QueryInterface for a class implementing `Interfaces`. The count is
// atomic, so references may be taken and dropped on any thread. The first interface answers
// IID_IUnknown. Create objects with MakeObject.
template <class Derived, class... Interfaces>
class ComObject : public Interfaces... {
  public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        FindInterface<Interfaces...>(iid, object);
        if (*object == nullptr) *object = static_cast<Derived*>(this)->QueryExtra(iid);
        if (*object == nullptr) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override {
        ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete static_cast<Derived*>(this);
        return left;
    }

  protected:
    ComObject() = default;
    virtual ~ComObject() = default;
    // Further interfaces a class answers (without AddRef); none by default.
    void* QueryExtra(REFIID) { return nullptr; }

  private:
    template <class First, class... Rest>
    void FindInterface(REFIID iid, void** object) {
        using I = typename detail::InterfaceOf<First>::type;
        if (detail::InterfaceMatches<I>(iid)) {
            *object = static_cast<I*>(static_cast<First*>(this));
            return;
        }
        if constexpr (sizeof...(Rest) > 0) FindInterface<Rest...>(iid, object);
    }

    std::atomic<ULONG> refs_{0};
};

// Creates a ComObject-derived object and returns the first reference to it.
template <class T, class... Args>
ComPtr<T> MakeObject(Args&&... args) {
    return ComPtr<T>(new T(std::forward<Args>(args)...));
}

// Object and lock counts of one server module, for DllCanUnloadNow. Each module keeps its
// own instance.
class ServerModule {
  public:
    void ObjectCreated() { objects_.fetch_add(1); }
    void ObjectDestroyed() { objects_.fetch_sub(1); }
    void Lock(bool lock) { lock ? locks_.fetch_add(1) : locks_.fetch_sub(1); }
    bool CanUnload() const { return objects_.load() == 0 && locks_.load() == 0; }
    long objects() const { return objects_.load(); }

  private:
    std::atomic<long> objects_{0};
    std::atomic<long> locks_{0};
};

// Counts an object in its module while it lives; a second base of a server's classes.
class ModuleCounted {
  public:
    explicit ModuleCounted(ServerModule& module) : module_(module) { module_.ObjectCreated(); }
    ModuleCounted(const ModuleCounted&) = delete;
    ModuleCounted& operator=(const ModuleCounted&) = delete;
    ~ModuleCounted() { module_.ObjectDestroyed(); }

  private:
    ServerModule& module_;
};

// A class factory that creates T (constructed from the module) for CreateInstance.
// Aggregation is not supported.
template <class T>
class ClassFactory final : public ComObject<ClassFactory<T>, IClassFactory>, ModuleCounted {
  public:
    explicit ClassFactory(ServerModule& module) : ModuleCounted(module), module_(module) {}
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        try {
            ComPtr<T> instance = MakeObject<T>(module_);
            return instance->QueryInterface(iid, object);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }
    HRESULT LockServer(BOOL lock) override {
        module_.Lock(lock != 0);
        return S_OK;
    }

  private:
    ServerModule& module_;
};

}  // namespace com
