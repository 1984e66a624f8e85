// VARIANT handling with OLE's rules, and the Variant owner.
#pragma once

#include <string>
#include <string_view>

#include "com/automation.h"
#include "com/bstr.h"

namespace com {

inline constexpr USHORT VARIANT_NOVALUEPROP = 0x1;
inline constexpr USHORT VARIANT_ALPHABOOL = 0x2;

void VariantInit(VARIANT* v);
// Frees what the variant owns (string, interface, array) and leaves it VT_EMPTY.
HRESULT VariantClear(VARIANT* v);
// Deep copy: strings and arrays are copied, interfaces AddRef-ed.
HRESULT VariantCopy(VARIANT* destination, const VARIANT* source);
// As VariantCopy, but a by-reference source is copied as the value it refers to.
HRESULT VariantCopyInd(VARIANT* destination, const VARIANT* source);
// Converts to `type` as OLE does (see variant_convert.cpp): numbers with range checks
// (DISP_E_OVERFLOW) and banker's rounding, strings parsed and formatted in en-US,
// booleans as -1/0 (or "True"/"False" with VARIANT_ALPHABOOL), objects through their
// default property. VT_NULL and VT_ERROR (an omitted argument) do not convert
// (DISP_E_TYPEMISMATCH). `destination` may be `source`.
HRESULT VariantChangeType(VARIANT* destination, const VARIANT* source, USHORT flags, VARTYPE type);

// Owns one VARIANT.
class Variant {
  public:
    Variant() { VariantInit(&v_); }
    Variant(const Variant& other) : Variant() { VariantCopy(&v_, &other.v_); }
    Variant(Variant&& other) noexcept : v_(other.v_) { VariantInit(&other.v_); }
    Variant& operator=(Variant other) noexcept {
        std::swap(v_, other.v_);
        return *this;
    }
    ~Variant() { VariantClear(&v_); }

    explicit Variant(const VARIANT& copied) : Variant() { VariantCopy(&v_, &copied); }
    explicit Variant(LONG value) : Variant() { Set(VT_I4).lVal = value; }
    explicit Variant(SHORT value) : Variant() { Set(VT_I2).iVal = value; }
    explicit Variant(BYTE value) : Variant() { Set(VT_UI1).bVal = value; }
    explicit Variant(ULONG value) : Variant() { Set(VT_UI4).ulVal = value; }
    explicit Variant(double value) : Variant() { Set(VT_R8).dblVal = value; }
    explicit Variant(bool value) : Variant() {
        Set(VT_BOOL).boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    }
    explicit Variant(std::u16string_view text) : Variant() {
        Set(VT_BSTR).bstrVal = Bstr(text).Detach();
    }
    explicit Variant(const char* utf8) : Variant(std::u16string_view(Utf8ToUtf16(utf8))) {}
    explicit Variant(IDispatch* object);
    explicit Variant(IUnknown* object);

    static Variant Date(DATE date);
    static Variant Null();
    static Variant Error(SCODE code);
    // An optional argument that was left out.
    static Variant Missing() { return Error(DISP_E_PARAMNOTFOUND); }

    VARTYPE type() const { return v_.vt; }
    const VARIANT& get() const { return v_; }
    VARIANT* ptr() { return &v_; }
    // Clears the variant for use as an out-parameter.
    VARIANT* Put() {
        VariantClear(&v_);
        return &v_;
    }
    VARIANT Detach() {
        VARIANT out = v_;
        VariantInit(&v_);
        return out;
    }
    // Converts in place; the variant is unchanged on failure.
    HRESULT ChangeType(VARTYPE type, USHORT flags = 0) {
        return VariantChangeType(&v_, &v_, flags, type);
    }

  private:
    VARIANT& Set(VARTYPE type) {
        v_.vt = type;
        return v_;
    }
    VARIANT v_;
};

}  // namespace com
