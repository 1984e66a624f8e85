/*
 * Manages the lifetime of VARIANT values: initialisation, release of what a variant owns, deep
 * copy, copy through a VT_BYREF reference, and constructors of the Variant wrapper. VariantClear
 * and VariantCopy call the SAFEARRAY functions for VT_ARRAY payloads, and those call back into
 * them for arrays of VARIANT. Both copy functions build the result in a local VARIANT and clear
 * the destination only after the copy has succeeded, so a failure leaves the destination as it
 * was.
 */
#include "com/variant.h"

#include "com/safearray.h"

namespace com {

void VariantInit(VARIANT* v) {
    if (v == nullptr) return;
    // Resets the type and reserved words and zeroes the eight-byte llVal member of the value
    // union.
    v->vt = VT_EMPTY;
    v->wReserved1 = v->wReserved2 = v->wReserved3 = 0;
    v->llVal = 0;
}

HRESULT VariantClear(VARIANT* v) {
    if (v == nullptr) return E_INVALIDARG;
    // A VT_BYREF variant does not own what it points to, so only the variant itself is reset.
    if ((v->vt & VT_BYREF) == 0) {
        if ((v->vt & VT_ARRAY) != 0) {
            // If the array is locked, the error is returned and the variant keeps its array.
            HRESULT hr = SafeArrayDestroy(v->parray);
            if (FAILED(hr)) return hr;
        } else if (v->vt == VT_BSTR) {
            SysFreeString(v->bstrVal);
        } else if ((v->vt == VT_UNKNOWN || v->vt == VT_DISPATCH) && v->punkVal != nullptr) {
            v->punkVal->Release();
        }
    }
    VariantInit(v);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* destination, const VARIANT* source) {
    if (destination == nullptr || source == nullptr) return E_INVALIDARG;
    if (destination == source) return S_OK;
    // Starts as a shallow copy. The branches below duplicate or add a reference to each owned
    // part, so both variants own theirs independently. A VT_BYREF source is copied as is and
    // shares the referenced storage.
    VARIANT copy = *source;
    if ((source->vt & VT_BYREF) == 0) {
        if ((source->vt & VT_ARRAY) != 0) {
            HRESULT hr = SafeArrayCopy(source->parray, &copy.parray);
            if (FAILED(hr)) return hr;
        } else if (source->vt == VT_BSTR && source->bstrVal != nullptr) {
            copy.bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
            if (copy.bstrVal == nullptr) return E_OUTOFMEMORY;
        } else if ((source->vt == VT_UNKNOWN || source->vt == VT_DISPATCH) &&
                   source->punkVal != nullptr) {
            // The pointer is shared, so the copy takes its own reference.
            source->punkVal->AddRef();
        }
    }
    // The old contents are released only once the copy is complete.
    VariantClear(destination);
    *destination = copy;
    return S_OK;
}

HRESULT VariantCopyInd(VARIANT* destination, const VARIANT* source) {
    if (destination == nullptr || source == nullptr) return E_INVALIDARG;
    // Without VT_BYREF this is a plain deep copy.
    if ((source->vt & VT_BYREF) == 0) return VariantCopy(destination, source);
    if (source->byref == nullptr) return E_INVALIDARG;
    VARTYPE type = static_cast<VARTYPE>(source->vt & ~VT_BYREF);
    // A reference to a VARIANT is followed again, so a chain of VT_VARIANT references resolves to
    // its final value.
    if (type == VT_VARIANT) return VariantCopyInd(destination, source->pvarVal);
    VARIANT value;
    VariantInit(&value);
    value.vt = type;
    if ((type & VT_ARRAY) != 0) {
        // `value` only borrows the referenced data, including this array pointer, and is never
        // cleared itself.
        value.parray = *source->pparray;
    } else {
        switch (type) {
            case VT_UI1:
                value.bVal = *source->pbVal;
                break;
            case VT_I2:
                value.iVal = *source->piVal;
                break;
            case VT_BOOL:
                value.boolVal = *source->pboolVal;
                break;
            case VT_I4:
                value.lVal = *source->plVal;
                break;
            case VT_UI4:
                value.ulVal = *source->pulVal;
                break;
            case VT_ERROR:
                value.scode = *source->pscode;
                break;
            case VT_R8:
                value.dblVal = *source->pdblVal;
                break;
            case VT_DATE:
                value.date = *source->pdate;
                break;
            case VT_BSTR:
                value.bstrVal = *source->pbstrVal;
                break;
            case VT_UNKNOWN:
                value.punkVal = *source->ppunkVal;
                break;
            case VT_DISPATCH:
                value.pdispVal = *source->ppdispVal;
                break;
            default:
                // Referenced types not listed here are rejected, and the destination is left
                // untouched.
                return DISP_E_BADVARTYPE;
        }
    }
    // `value` borrows; VariantCopy takes the copy.
    VARIANT copy;
    VariantInit(&copy);
    // The deep copy is made before destination is cleared, so destination may be the very variant
    // whose referenced storage is being read.
    HRESULT hr = VariantCopy(&copy, &value);
    if (FAILED(hr)) return hr;
    VariantClear(destination);
    *destination = copy;
    return S_OK;
}

Variant::Variant(IDispatch* object) : Variant() {
    Set(VT_DISPATCH).pdispVal = object;
    // The wrapper takes its own reference to a non-null object.
    if (object) object->AddRef();
}

Variant::Variant(IUnknown* object) : Variant() {
    Set(VT_UNKNOWN).punkVal = object;
    if (object) object->AddRef();
}

Variant Variant::Date(DATE date) {
    Variant v;
    v.Set(VT_DATE).date = date;
    return v;
}

Variant Variant::Null() {
    Variant v;
    v.Set(VT_NULL);
    return v;
}

Variant Variant::Error(SCODE code) {
    Variant v;
    v.Set(VT_ERROR).scode = code;
    return v;
}

}  // namespace com
