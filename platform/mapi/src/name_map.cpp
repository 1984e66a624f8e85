/*
 * Assigns named-property ids by position in an in-memory list: the name at index n gets id 0x8000
 * + n. Names are only appended and never removed, so an id keeps meaning the same name.
 */
#include "mapi/name_map.h"

#include <algorithm>

namespace mapi {

namespace {

constexpr ULONG kFirstNamedId = 0x8000;
constexpr size_t kMostNames = 0x7FFF;  // ids 0x8000 .. 0xFFFE

}  // namespace

HRESULT MemoryNameMap::IdFromName(const PropertyName& name, bool create, ULONG* id) {
    auto found = std::find(names_.begin(), names_.end(), name);
    if (found == names_.end()) {
        if (!create) return MAPI_E_NOT_FOUND;
        HRESULT hr = Append(name);
        if (FAILED(hr)) return hr;
        found = names_.end() - 1;
    }
    *id = kFirstNamedId + static_cast<ULONG>(found - names_.begin());
    return S_OK;
}

HRESULT MemoryNameMap::NameFromId(ULONG id, PropertyName* name) {
    // Ids below 0x8000, or past the last name held, are unknown; 0x8003 maps back to index 3.
    if (id < kFirstNamedId || id - kFirstNamedId >= names_.size()) return MAPI_E_NOT_FOUND;
    *name = names_[id - kFirstNamedId];
    return S_OK;
}

HRESULT MemoryNameMap::Append(PropertyName name) {
    // With 0x7FFF names held, the last id given is 0xFFFE; any further new name fails with
    // MAPI_E_TOO_BIG.
    if (names_.size() >= kMostNames) return MAPI_E_TOO_BIG;
    names_.push_back(std::move(name));
    return S_OK;
}

}  // namespace mapi
