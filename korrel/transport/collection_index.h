// The Index argument of the library's collections (Item, Remove): a string is a key, any other
// value a 1-based position.
#pragma once

#include <string>

#include "com/variant.h"

namespace korrel {

struct CollectionIndex {
    bool byKey = false;
    std::u16string key;
    long position = 0;
};

// E_INVALIDARG for a value that is neither a string nor convertible to a number.
inline com::HRESULT ReadCollectionIndex(const com::VARIANT& index, CollectionIndex* result) {
    com::Variant value;
    if (com::FAILED(com::VariantCopyInd(value.ptr(), &index))) return com::E_INVALIDARG;
    if (value.type() == com::VT_BSTR) {
        result->byKey = true;
        result->key = std::u16string(com::BstrView(value.get().bstrVal));
        return com::S_OK;
    }
    if (com::FAILED(value.ChangeType(com::VT_I4))) return com::E_INVALIDARG;
    result->position = value.get().lVal;
    return com::S_OK;
}

// A VARIANT argument given as a string (optional arguments come as VT_ERROR when missing).
inline bool IsString(const com::VARIANT& value) {
    return value.vt == com::VT_BSTR || value.vt == (com::VT_BSTR | com::VT_BYREF);
}
inline std::u16string StringOf(const com::VARIANT& value) {
    return std::u16string(com::BstrView(value.vt == com::VT_BSTR ? value.bstrVal : *value.pbstrVal));
}

}  // namespace korrel
