// Automation by name: IDispatch for an interface from a table of its members.
//
//   const com::DispatchTable<ILibrary>& Table() {
//       static const auto table = com::DispatchTable<ILibrary>()
//           .Add("Logon", 1, com::MemberKind::kMethod, &ILibrary::Logon, {{"Addin"}})
//           .Add("Session", 2, com::MemberKind::kGet, &ILibrary::get_Session);
//       return table;
//   }
//
// Each C++ parameter of the member function is described by a ParamInfo (name, direction,
// optional flag, automation type); one more trailing pointer parameter than described is
// the [out, retval] result. Types map as: BSTR - VT_BSTR, LONG and enums - VT_I4,
// std::int16_t - VT_BOOL (or VT_I2 when the ParamInfo says so), ULONG - VT_UI4,
// BYTE - VT_UI1, double - VT_R8 (or VT_DATE), VARIANT - as passed, SAFEARRAY* - an array,
// interface pointers - VT_DISPATCH or VT_UNKNOWN. In/out parameters are T* and take
// VT_BYREF arguments. A missing optional VARIANT argument arrives as VT_ERROR /
// DISP_E_PARAMNOTFOUND.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "com/bstr.h"
#include "com/errorinfo.h"
#include "com/safearray.h"
#include "com/variant.h"

namespace com {

enum class ParamDir { kIn, kOut, kInOut };
enum class MemberKind : WORD {
    kMethod = DISPATCH_METHOD,
    kGet = DISPATCH_PROPERTYGET,
    kPut = DISPATCH_PROPERTYPUT
};

struct ParamInfo {
    std::string name;
    ParamDir dir = ParamDir::kIn;
    bool optional = false;
    VARTYPE type = VT_EMPTY;  // VT_EMPTY: follow the C++ type
    // What a left-out optional argument stands for (IDL's defaultvalue); without it the
    // zero value of the type, or a missing VARIANT.
    std::optional<LONG> defaultValue = std::nullopt;
};

struct MemberInfo {
    std::string name;
    DISPID id = 0;
    MemberKind kind = MemberKind::kMethod;
    std::vector<ParamInfo> params;
    bool hasResult = false;
};

namespace dispatch_detail {

// The automation type a C++ parameter type stands for.
template <class T>
constexpr VARTYPE NaturalType() {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<U, BSTR>)
        return VT_BSTR;
    else if constexpr (std::is_same_v<U, std::int16_t>)
        return VT_BOOL;
    else if constexpr (std::is_same_v<U, LONG> || std::is_enum_v<U>)
        return VT_I4;
    else if constexpr (std::is_same_v<U, ULONG>)
        return VT_UI4;
    else if constexpr (std::is_same_v<U, BYTE>)
        return VT_UI1;
    else if constexpr (std::is_same_v<U, double>)
        return VT_R8;
    else if constexpr (std::is_same_v<U, VARIANT>)
        return VT_VARIANT;
    else if constexpr (std::is_same_v<U, SAFEARRAY*>)
        return VT_ARRAY | VT_VARIANT;
    else if constexpr (std::is_pointer_v<U> &&
                       std::is_base_of_v<IDispatch, std::remove_pointer_t<U>>)
        return VT_DISPATCH;
    else if constexpr (std::is_pointer_v<U> &&
                       std::is_base_of_v<IUnknown, std::remove_pointer_t<U>>)
        return VT_UNKNOWN;
    else
        static_assert(sizeof(U) == 0, "parameter type without an automation type");
}

// Reads one VARIANT field of a value of type T (the VARIANT already holds type `vt`).
template <class T>
T FieldOf(const VARIANT& v) {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<U, BSTR>)
        return v.bstrVal;
    else if constexpr (std::is_same_v<U, std::int16_t>)
        return v.vt == VT_BOOL ? v.boolVal : v.iVal;
    else if constexpr (std::is_same_v<U, LONG>)
        return v.lVal;
    else if constexpr (std::is_enum_v<U>)
        return static_cast<U>(v.lVal);
    else if constexpr (std::is_same_v<U, ULONG>)
        return v.ulVal;
    else if constexpr (std::is_same_v<U, BYTE>)
        return v.bVal;
    else if constexpr (std::is_same_v<U, double>)
        return v.vt == VT_DATE ? v.date : v.dblVal;
    else if constexpr (std::is_same_v<U, SAFEARRAY*>)
        return v.parray;
    else
        return nullptr;
}

// Stores a result of type T into `out` (taking over strings, arrays and references).
template <class T>
void StoreResult(T value, VARTYPE type, VARIANT* out) {
    using U = std::remove_cv_t<T>;
    VariantInit(out);
    out->vt = type;
    if constexpr (std::is_same_v<U, BSTR>)
        out->bstrVal = value;
    else if constexpr (std::is_same_v<U, std::int16_t>)
        (type == VT_BOOL ? out->boolVal : out->iVal) = value;
    else if constexpr (std::is_same_v<U, LONG> || std::is_enum_v<U>)
        out->lVal = static_cast<LONG>(value);
    else if constexpr (std::is_same_v<U, ULONG>)
        out->ulVal = value;
    else if constexpr (std::is_same_v<U, BYTE>)
        out->bVal = value;
    else if constexpr (std::is_same_v<U, double>)
        (type == VT_DATE ? out->date : out->dblVal) = value;
    else if constexpr (std::is_same_v<U, VARIANT>)
        *out = value;
    else if constexpr (std::is_same_v<U, SAFEARRAY*>) {
        VARTYPE element = VT_VARIANT;
        if (value) SafeArrayGetVartype(value, &element);
        out->vt = static_cast<VARTYPE>(VT_ARRAY | element);
        out->parray = value;
    } else {
        out->punkVal = value;  // the reference the callee handed out
    }
}

// The automation type of a member function parameter: interface pointers and arrays are
// values; other pointers are in/out or result slots of the type they point to.
template <class P>
constexpr VARTYPE ParamType() {
    if constexpr (std::is_same_v<P, BSTR>) {
        return VT_BSTR;
    } else if constexpr (std::is_pointer_v<P>) {
        using T = std::remove_pointer_t<P>;
        if constexpr (std::is_base_of_v<IUnknown, T> || std::is_same_v<T, SAFEARRAY>)
            return NaturalType<P>();
        else
            return NaturalType<T>();
    } else {
        return NaturalType<P>();
    }
}

// An in argument as the member function receives it; it borrows from the caller.
template <class T>
class InArg {
  public:
    HRESULT Load(VARIANT* arg, const ParamInfo& info) {
        using U = std::remove_cv_t<T>;
        if constexpr (std::is_same_v<U, VARIANT>) {
            HRESULT hr = arg == nullptr ? VariantCopy(holder_.ptr(), &Variant::Missing().get())
                                        : VariantCopyInd(holder_.ptr(), arg);
            value_ = holder_.get();
            return hr;
        } else {
            if (arg == nullptr && info.defaultValue) {
                Variant fallback(*info.defaultValue);
                return Load(fallback.ptr(), info);
            }
            if (arg == nullptr) return S_OK;  // an optional argument left out: the zero value
            if constexpr (std::is_pointer_v<U> &&
                          std::is_base_of_v<IUnknown, std::remove_pointer_t<U>>) {
                HRESULT hr = VariantChangeType(holder_.ptr(), arg, 0, VT_UNKNOWN);
                if (FAILED(hr) || holder_.get().punkVal == nullptr) return hr;
                using I = std::remove_pointer_t<U>;
                hr = holder_.get().punkVal->QueryInterface(I::kIid,
                                                           reinterpret_cast<void**>(&value_));
                if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
                interface_.Attach(value_);
                return S_OK;
            } else if constexpr (std::is_same_v<U, SAFEARRAY*>) {
                HRESULT hr = VariantCopyInd(holder_.ptr(), arg);
                if (FAILED(hr)) return hr;
                if ((holder_.type() & VT_ARRAY) == 0) return DISP_E_TYPEMISMATCH;
                value_ = holder_.get().parray;
                return S_OK;
            } else {
                HRESULT hr = VariantChangeType(holder_.ptr(), arg, 0, info.type);
                if (FAILED(hr)) return hr;
                value_ = FieldOf<T>(holder_.get());
                return S_OK;
            }
        }
    }
    T Get() const { return value_; }

  private:
    Variant holder_;
    T value_{};
    ComPtr<IUnknown> interface_;  // keeps a queried interface argument alive
};

// Values that an in/out slot owns: copies made on the way in, freed unless handed out.
template <class T>
HRESULT OwnCopy(T source, T* target) {
    if constexpr (std::is_same_v<T, BSTR>) {
        *target = source ? SysAllocStringLen(source, SysStringLen(source)) : nullptr;
        return source && !*target ? E_OUTOFMEMORY : S_OK;
    } else if constexpr (std::is_same_v<T, VARIANT>) {
        VariantInit(target);
        return VariantCopy(target, &source);
    } else if constexpr (std::is_pointer_v<T> &&
                         std::is_base_of_v<IUnknown, std::remove_pointer_t<T>>) {
        if (source) source->AddRef();
        *target = source;
        return S_OK;
    } else if constexpr (std::is_same_v<T, SAFEARRAY*>) {
        return SafeArrayCopy(source, target);
    } else {
        *target = source;
        return S_OK;
    }
}

template <class T>
void FreeOwned(T* value) {
    if constexpr (std::is_same_v<T, BSTR>)
        SysFreeString(*value);
    else if constexpr (std::is_same_v<T, VARIANT>)
        VariantClear(value);
    else if constexpr (std::is_pointer_v<T> &&
                       std::is_base_of_v<IUnknown, std::remove_pointer_t<T>>) {
        if (*value) (*value)->Release();
    } else if constexpr (std::is_same_v<T, SAFEARRAY*>)
        SafeArrayDestroy(*value);
}

// An in/out argument or the result slot. A VT_BYREF argument of the right type is passed
// straight through, so the callee writes into the caller's variable; any other argument is
// copied into a slot of its own.
template <class T>
class InOutArg {
  public:
    InOutArg() = default;
    InOutArg(const InOutArg&) = delete;
    InOutArg& operator=(const InOutArg&) = delete;
    ~InOutArg() {
        if (pointer_ == &value_ && !handedOut_) FreeOwned(&value_);
    }
    HRESULT Load(VARIANT* arg, const ParamInfo& info) {
        if (arg != nullptr && (arg->vt & VT_BYREF) != 0) {
            if ((arg->vt & ~VT_BYREF) != info.type) return DISP_E_TYPEMISMATCH;
            pointer_ = static_cast<T*>(arg->byref);
            return pointer_ ? S_OK : E_POINTER;
        }
        InArg<T> in;
        HRESULT hr = in.Load(arg, info);
        if (SUCCEEDED(hr)) hr = OwnCopy(in.Get(), &value_);
        pointer_ = &value_;
        return hr;
    }
    // The slot of an [out, retval] parameter; its value goes to the caller.
    void PrepareResult() {
        if constexpr (std::is_same_v<T, VARIANT>) VariantInit(&value_);
        pointer_ = &value_;
    }
    T* Get() const { return pointer_; }
    T TakeResult() {
        handedOut_ = true;
        return value_;
    }

  private:
    T value_{};
    T* pointer_ = nullptr;
    bool handedOut_ = false;
};

template <class P>
struct ArgFor {
    using type = InArg<P>;
};
template <class T>
struct ArgFor<T*> {
    // Strings, interface pointers and arrays are passed in; other pointers are in/out.
    using type = std::conditional_t<std::is_base_of_v<IUnknown, T> ||
                                        std::is_same_v<T, SAFEARRAY> || std::is_same_v<T, OLECHAR>,
                                    InArg<T*>, InOutArg<T>>;
};

// The positional argument `index` of `params` (DISPPARAMS holds them in reverse order);
// null when absent.
inline VARIANT* Argument(DISPPARAMS* params, UINT index, UINT positional) {
    if (index >= positional) return nullptr;
    VARIANT* arg = &params->rgvarg[params->cArgs - 1 - index];
    if (arg->vt == VT_ERROR && arg->scode == DISP_E_PARAMNOTFOUND) return nullptr;
    return arg;
}

}  // namespace dispatch_detail

template <class I>
class DispatchTable {
  public:
    using Invoker = std::function<HRESULT(I* self, DISPPARAMS* params, UINT positional,
                                          VARIANT* result, UINT* argumentError)>;

    template <class C, class... P>
    DispatchTable& Add(const char* name, DISPID id, MemberKind kind, HRESULT (C::*method)(P...),
                       std::vector<ParamInfo> params = {}) {
        static_assert(std::is_base_of_v<C, I>, "member of another interface");
        constexpr size_t count = sizeof...(P);
        if (params.size() != count && params.size() + 1 != count)
            throw std::logic_error(std::string("parameters of ") + name + " not described");
        bool hasResult = params.size() + 1 == count;
        for (size_t i = 0; i < params.size(); ++i)
            if (params[i].type == VT_EMPTY) params[i].type = TypeAt<P...>(i);
        if constexpr (count > 0) {
            if (params.size() < count &&
                !std::is_pointer_v<std::tuple_element_t<count - 1, std::tuple<P...>>>)
                throw std::logic_error(std::string("result of ") + name + " is not a pointer");
        }
        entries_.push_back(
            {MemberInfo{name, id, kind, params, hasResult},
             MakeInvoker<C, P...>(method, params, hasResult, std::index_sequence_for<P...>{})});
        return *this;
    }

    const std::vector<MemberInfo> members() const {
        std::vector<MemberInfo> list;
        for (const Entry& e : entries_)
            list.push_back(e.info);
        return list;
    }

    // Names compare without regard to case; further names are parameter names.
    HRESULT GetIDsOfNames(LPCOLESTR* names, UINT count, DISPID* ids) const {
        if (names == nullptr || ids == nullptr || count == 0) return E_INVALIDARG;
        const Entry* found = nullptr;
        for (const Entry& e : entries_)
            if (SameName(e.info.name, names[0])) found = found ? found : &e;
        for (UINT i = 0; i < count; ++i)
            ids[i] = DISPID_UNKNOWN;
        if (found == nullptr) return DISP_E_UNKNOWNNAME;
        ids[0] = found->info.id;
        HRESULT hr = S_OK;
        for (UINT n = 1; n < count; ++n) {
            for (size_t p = 0; p < found->info.params.size(); ++p)
                if (SameName(found->info.params[p].name, names[n])) ids[n] = static_cast<DISPID>(p);
            if (ids[n] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
        }
        return hr;
    }

    HRESULT Invoke(I* self, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* exception, UINT* argumentError) const {
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        if (params == nullptr) params = &none;
        const Entry* entry = Find(id, flags);
        if (entry == nullptr) return DISP_E_MEMBERNOTFOUND;
        UINT positional = params->cArgs;
        if (entry->info.kind == MemberKind::kPut) {
            // The value comes as the one named argument DISPID_PROPERTYPUT, first in rgvarg.
            if (params->cNamedArgs != 1 || params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT)
                return DISP_E_PARAMNOTOPTIONAL;
        } else if (params->cNamedArgs != 0) {
            return DISP_E_NONAMEDARGS;
        }
        if (positional > entry->info.params.size()) return DISP_E_BADPARAMCOUNT;
        Variant ignored;
        HRESULT hr =
            entry->invoke(self, params, positional, result ? result : ignored.Put(), argumentError);
        if (hr == DISP_E_EXCEPTION && exception != nullptr) FillException(exception);
        return hr;
    }

  private:
    struct Entry {
        MemberInfo info;
        Invoker invoke;
    };

    template <class... P>
    static constexpr VARTYPE TypeAt(size_t index) {
        constexpr VARTYPE types[] = {dispatch_detail::ParamType<P>()..., VT_EMPTY};
        return types[index];
    }

    template <class C, class... P, size_t... Index>
    static Invoker MakeInvoker(HRESULT (C::*method)(P...), std::vector<ParamInfo> infos,
                               bool hasResult, std::index_sequence<Index...>) {
        return [=](I* self, DISPPARAMS* params, UINT positional, VARIANT* result,
                   UINT* argumentError) -> HRESULT {
            constexpr size_t count = sizeof...(P);
            std::tuple<typename dispatch_detail::ArgFor<P>::type...> args;
            HRESULT hr = S_OK;
            // Loads every described argument; the retval slot (if any) stays local.
            [[maybe_unused]] auto load = [&](auto& arg, size_t index) {
                if (FAILED(hr)) return;
                if (hasResult && index == count - 1) {
                    if constexpr (requires { arg.PrepareResult(); }) arg.PrepareResult();
                    return;
                }
                VARIANT* value =
                    dispatch_detail::Argument(params, static_cast<UINT>(index), positional);
                if (infos[index].dir != ParamDir::kIn || infos[index].optional ||
                    value != nullptr) {
                    hr = arg.Load(value, infos[index]);
                } else {
                    hr = DISP_E_PARAMNOTFOUND;
                }
                if (FAILED(hr) && argumentError) *argumentError = static_cast<UINT>(index);
            };
            (load(std::get<Index>(args), Index), ...);
            if (FAILED(hr)) return hr;
            hr = (static_cast<C*>(self)->*method)(std::get<Index>(args).Get()...);
            if constexpr (count > 0) {
                using Last = std::tuple_element_t<count - 1, std::tuple<P...>>;
                if constexpr (std::is_pointer_v<Last>) {
                    using Value = std::remove_pointer_t<Last>;
                    auto& slot = std::get<count - 1>(args);
                    if constexpr (requires { slot.TakeResult(); }) {
                        if (SUCCEEDED(hr) && hasResult)
                            dispatch_detail::StoreResult<Value>(
                                slot.TakeResult(), dispatch_detail::ParamType<Last>(), result);
                    }
                }
            }
            return hr;
        };
    }

    static bool SameName(const std::string& name, LPCOLESTR candidate) {
        if (candidate == nullptr) return false;
        std::u16string wide = Utf8ToUtf16(name);
        size_t i = 0;
        for (; candidate[i] != 0 && i < wide.size(); ++i) {
            auto fold = [](char16_t c) {
                return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
            };
            if (fold(candidate[i]) != fold(wide[i])) return false;
        }
        return candidate[i] == 0 && i == wide.size();
    }

    const Entry* Find(DISPID id, WORD flags) const {
        for (const Entry& e : entries_)
            if (e.info.id == id && (flags & static_cast<WORD>(e.info.kind)) != 0) return &e;
        return nullptr;
    }

    static void FillException(EXCEPINFO* exception) {
        *exception = EXCEPINFO{};
        ComPtr<IErrorInfo> info;
        if (GetErrorInfo(0, info.Put()) != S_OK) return;
        info->GetSource(&exception->bstrSource);
        info->GetDescription(&exception->bstrDescription);
        exception->scode = DISP_E_EXCEPTION;
    }

    std::vector<Entry> entries_;
};

// The IDispatch part of a dual interface I, served from its table; an object derives from
// ComObject<Object, DispatchImpl<I, &TableOfI>> and implements I's own members.
template <class I, const DispatchTable<I>& (*TableOf)()>
class DispatchImpl : public I {
  public:
    using Interface = I;
    HRESULT GetTypeInfoCount(UINT* count) override {
        if (count == nullptr) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPCOLESTR* names, UINT count, LCID, DISPID* ids) override {
        return TableOf().GetIDsOfNames(names, count, ids);
    }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* exception, UINT* argumentError) override {
        return TableOf().Invoke(this, id, flags, params, result, exception, argumentError);
    }

  protected:
    ~DispatchImpl() = default;
};

// Calls a member of an object by name: DISP_E_MEMBERNOTFOUND when it has none of that name.
// `args` are in order (the first argument first).
HRESULT InvokeByName(IDispatch* object, std::u16string_view name, WORD flags,
                     std::vector<Variant>& args, VARIANT* result, EXCEPINFO* exception = nullptr);

}  // namespace com
