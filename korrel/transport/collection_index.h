// The Index argument of the library's collections (Item, Remove): a string is a key, any other
// value a 1-based position.
#pragma once

#include <iterator>
#include <string>
#include <vector>

#include "com/enumerator.h"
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

// The entry at a 1-based position of an ordered map: E_INVALIDARG at 0 or less, `pastEnd`
// beyond the last entry.
template <class Map>
com::HRESULT EntryAt(Map& map, long position, com::HRESULT pastEnd, typename Map::iterator* entry) {
    if (position <= 0) return com::E_INVALIDARG;
    if (static_cast<size_t>(position) > map.size()) return pastEnd;
    *entry = std::next(map.begin(), position - 1);
    return com::S_OK;
}

// The entry an Index names in a map keyed by text: a key that is not there is E_FAIL, a
// position as EntryAt.
template <class Map>
com::HRESULT FindEntry(Map& map, const CollectionIndex& at, com::HRESULT pastEnd,
                       typename Map::iterator* entry) {
    if (!at.byKey) return EntryAt(map, at.position, pastEnd, entry);
    *entry = map.find(at.key);
    return *entry == map.end() ? com::E_FAIL : com::S_OK;
}

// An enumerator over a map's objects (as VARIANTs holding IDispatch), in map order.
template <class Map>
com::HRESULT EnumerateValues(const Map& map, com::IUnknown** result) {
    if (result == nullptr) return com::E_POINTER;
    std::vector<com::Variant> items;
    for (const auto& entry : map)
        items.emplace_back(static_cast<com::IDispatch*>(entry.second.Get()));
    *result = com::MakeObject<com::VariantEnumerator>(std::move(items)).Detach();
    return com::S_OK;
}

// A text field handed out as a new BSTR.
inline com::HRESULT CopyOutText(std::u16string_view text, com::BSTR* result) {
    if (result == nullptr) return com::E_POINTER;
    *result = com::Bstr(text).Detach();
    return com::S_OK;
}

// A VARIANT argument given as a string (optional arguments come as VT_ERROR when missing).
inline bool IsString(const com::VARIANT& value) {
    return value.vt == com::VT_BSTR || value.vt == (com::VT_BSTR | com::VT_BYREF);
}
inline std::u16string StringOf(const com::VARIANT& value) {
    return std::u16string(
        com::BstrView(value.vt == com::VT_BSTR ? value.bstrVal : *value.pbstrVal));
}

}  // namespace korrel
