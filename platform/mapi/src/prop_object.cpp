/*
 * Moves property lists between the service's own form (vectors of Property) and MAPI's. GetProps
 * and GetPropList results are built in MAPIAllocateBuffer blocks, SetProps input is checked and
 * merged in, and DeleteProps removes properties by identifier. Properties are matched by
 * identifier alone throughout, so one id holds one value whatever its type. Named properties go
 * through a NameMap, and each result's parts hang off one allocation. PropertiesOf and
 * SetPropertiesOf read and write another IMAPIProp, handing values over directly when the target
 * is a PropertyHolder.
 */
#include "prop_object.h"

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "com/bstr.h"

namespace mapi {

namespace {

SPropValue ErrorValue(ULONG tag, SCODE code) {
    SPropValue value;
    // Keeps the property id so the caller can see which tag failed, and replaces the type with
    // PT_ERROR, with `code` as the value.
    value.ulPropTag = CHANGE_PROP_TYPE(tag, PT_ERROR);
    value.dwAlignPad = 0;
    value.Value.err = code;
    return value;
}

}  // namespace

HRESULT GetPropsFrom(const std::vector<Property>& all, const SPropTagArray* tags, ULONG* count,
                     SPropValue** props) {
    *count = 0;
    *props = nullptr;
    // Without tags, every held property is returned as stored.
    ULONG wanted = tags ? tags->cValues : static_cast<ULONG>(all.size());
    void* block = nullptr;
    HRESULT hr = MAPIAllocateBuffer(
        static_cast<ULONG>(std::max<ULONG>(wanted, 1) * sizeof(SPropValue)), &block);
    if (FAILED(hr)) return hr;
    // MapiPtr frees the block on every early return and only a full success releases it. On
    // failure, *count stays 0 and *props stays null.
    MapiPtr<SPropValue> values(static_cast<SPropValue*>(block));
    bool missing = false;
    for (ULONG i = 0; i < wanted && SUCCEEDED(hr); ++i) {
        SPropValue& slot = values.get()[i];
        slot = SPropValue();
        if (tags == nullptr) {
            hr = all[i].ToSPropValue(values.get(), &slot);
            continue;
        }
        ULONG tag = tags->aulPropTag[i];
        auto found = std::find_if(all.begin(), all.end(), [&](const Property& p) {
            return PROP_ID(p.tag) == PROP_ID(tag);
        });
        Property converted;
        if (found == all.end() || !ConvertType(*found, PROP_TYPE(tag), &converted)) {
            // A stored value the conversion cannot bring to the asked type gives
            // MAPI_E_UNEXPECTED_TYPE rather than MAPI_E_NOT_FOUND.
            slot = ErrorValue(tag, found == all.end() ? MAPI_E_NOT_FOUND : MAPI_E_UNEXPECTED_TYPE);
            missing = true;
            continue;
        }
        hr = converted.ToSPropValue(values.get(), &slot);
    }
    if (FAILED(hr)) return hr;
    *count = wanted;
    *props = values.release();
    // Example: tags {A, B} with only A held give count 2, B as PT_ERROR with MAPI_E_NOT_FOUND, and
    // MAPI_W_ERRORS_RETURNED.
    return missing ? MAPI_W_ERRORS_RETURNED : S_OK;
}

HRESULT GetPropListFrom(const std::vector<Property>& all, SPropTagArray** tags) {
    void* block = nullptr;
    HRESULT hr = MAPIAllocateBuffer(
        static_cast<ULONG>(CbNewSPropTagArray(static_cast<ULONG>(all.size()))), &block);
    if (FAILED(hr)) return hr;
    auto* list = static_cast<SPropTagArray*>(block);
    list->cValues = static_cast<ULONG>(all.size());
    for (size_t i = 0; i < all.size(); ++i)
        list->aulPropTag[i] = all[i].tag;
    *tags = list;
    return S_OK;
}

HRESULT SetPropsIn(std::vector<Property>* all, ULONG count, const SPropValue* props) {
    std::vector<Property> incoming;
    // Every value is converted before `all` is touched. One bad or PT_ERROR value rejects the
    // whole call and leaves the list unchanged.
    for (ULONG i = 0; i < count; ++i) {
        Property p;
        if (FAILED(Property::FromSPropValue(props[i], &p)) || PROP_TYPE(p.tag) == PT_ERROR)
            return MAPI_E_INVALID_PARAMETER;
        incoming.push_back(std::move(p));
    }
    MergeProperties(all, std::move(incoming));
    return S_OK;
}

namespace {

void CutAtNul(std::string* text) {
    // strlen stops at the first NUL. c_str always ends in one, so text without an embedded NUL
    // keeps its length.
    text->resize(std::strlen(text->c_str()));
}

// A body runs to thousands of characters: they are looked at sixteen at a time where the
// processor compares eight 16-bit lanes at once, then four at a time (a 16-bit lane of the
// word that is zero sets its top bit below; none is set when no lane is zero).
void CutAtNul(std::u16string* text) {
    const char16_t* at = text->data();
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= text->size(); i += 16) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + i));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + i + 8));
        // _mm_cmpeq_epi16 sets a lane to all ones where it is zero. On a hit the loop stops at the
        // start of that block of sixteen, and the loops below find the exact place.
        const __m128i nul = _mm_or_si128(_mm_cmpeq_epi16(low, zero), _mm_cmpeq_epi16(high, zero));
        if (_mm_movemask_epi8(nul) != 0) break;
    }
#endif
    for (; i + 4 <= text->size(); i += 4) {
        std::uint64_t word = 0;
        // memcpy reads four lanes without needing 8-byte alignment.
        std::memcpy(&word, at + i, sizeof word);
        // Worked lanes: 0x0000 minus 1 borrows to 0xFFFF, and ~0x0000 is 0xFFFF, so bit 15
        // survives. 0x0041 gives 0x0040 & 0xFFBE = 0. A lane of 0x8000 has bit 15 clear in ~word,
        // so it does not count as a hit.
        if (((word - 0x0001000100010001u) & ~word & 0x8000800080008000u) != 0) break;
    }
    // Checks one by one the last few characters, or the block where a NUL was seen. Without any
    // NUL, the string keeps its size.
    for (; i < text->size(); ++i) {
        if (at[i] != u'\0') continue;
        text->resize(i);
        return;
    }
}

}  // namespace

HRESULT AsSetPropsKeeps(std::vector<Property>* properties) {
    for (Property& p : *properties) {
        // Properties are handled in order and the first failure returns at once, so those before
        // it may already be cut.
        if (!p.Valid()) return MAPI_E_TYPE_NO_SUPPORT;
        if (PROP_TYPE(p.tag) == PT_ERROR) return MAPI_E_INVALID_PARAMETER;
        if (auto* text = std::get_if<std::string>(&p.value)) CutAtNul(text);
        if (auto* text = std::get_if<std::u16string>(&p.value)) CutAtNul(text);
        if (auto* texts = std::get_if<std::vector<std::string>>(&p.value))
            for (auto& text : *texts)
                CutAtNul(&text);
        if (auto* texts = std::get_if<std::vector<std::u16string>>(&p.value))
            for (auto& text : *texts)
                CutAtNul(&text);
    }
    return S_OK;
}

void MergeProperties(std::vector<Property>* all, std::vector<Property> incoming) {
    for (Property& p : incoming) {
        // Matched by identifier, so a value of a new type replaces the old one. Of two incoming
        // values with one id, the later one stays.
        auto same = std::find_if(all->begin(), all->end(), [&](const Property& q) {
            return PROP_ID(q.tag) == PROP_ID(p.tag);
        });
        if (same != all->end())
            *same = std::move(p);
        else
            all->push_back(std::move(p));
    }
}

void DeletePropsIn(std::vector<Property>* all, const SPropTagArray* tags) {
    // Every held value with a listed id is removed, whatever its type; ids not held are ignored.
    // `tags` must not be null.
    for (ULONG i = 0; i < tags->cValues; ++i) {
        ULONG tag = tags->aulPropTag[i];
        all->erase(
            std::remove_if(all->begin(), all->end(),
                           [&](const Property& p) { return PROP_ID(p.tag) == PROP_ID(tag); }),
            all->end());
    }
}

HRESULT IdsFromNames(NameMap& store, ULONG count, MAPINAMEID** names, ULONG flags,
                     SPropTagArray** tags) {
    if (count == 0) return MAPI_E_INVALID_PARAMETER;  // asking for every name is not offered
    void* block = nullptr;
    HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(count)), &block);
    if (FAILED(hr)) return hr;
    MapiPtr<SPropTagArray> list(static_cast<SPropTagArray*>(block));
    list->cValues = count;
    bool missing = false;
    for (ULONG i = 0; i < count; ++i) {
        const MAPINAMEID* name = names[i];
        PropertyName wanted;
        // One malformed name fails the whole call, and MapiPtr frees the list.
        if (name == nullptr || name->lpguid == nullptr) return MAPI_E_INVALID_PARAMETER;
        wanted.set = *name->lpguid;
        wanted.kind = name->ulKind;
        if (name->ulKind == MNID_ID)
            wanted.id = name->Kind.lID;
        else if (name->ulKind == MNID_STRING && name->Kind.lpwstrName)
            wanted.name = name->Kind.lpwstrName;
        else
            return MAPI_E_INVALID_PARAMETER;
        ULONG id = 0;
        hr = store.IdFromName(wanted, (flags & MAPI_CREATE) != 0, &id);
        // Only an unknown name without MAPI_CREATE is handled per entry: its slot gets PT_ERROR
        // with id 0. Any other failure, such as a full name map, ends the call.
        if (hr == MAPI_E_NOT_FOUND) {
            list->aulPropTag[i] = PROP_TAG(PT_ERROR, 0);
            missing = true;
            continue;
        }
        if (FAILED(hr)) return hr;
        // The tag carries only the id, with PT_UNSPECIFIED as its type.
        list->aulPropTag[i] = PROP_TAG(PT_UNSPECIFIED, id);
    }
    *tags = list.release();
    return missing ? MAPI_W_ERRORS_RETURNED : S_OK;
}

HRESULT NamesFromIds(NameMap& store, SPropTagArray** tags, ULONG* count, MAPINAMEID*** names) {
    if (*tags == nullptr) return MAPI_E_NO_SUPPORT;  // listing every name is not offered
    ULONG wanted = (*tags)->cValues;
    void* block = nullptr;
    HRESULT hr = MAPIAllocateBuffer(
        static_cast<ULONG>(std::max<ULONG>(wanted, 1) * sizeof(MAPINAMEID*)), &block);
    if (FAILED(hr)) return hr;
    MapiPtr<MAPINAMEID*> list(static_cast<MAPINAMEID**>(block));
    bool missing = false;
    for (ULONG i = 0; i < wanted && SUCCEEDED(hr); ++i) {
        // An unknown id leaves a null pointer in its slot and sets the warning.
        list.get()[i] = nullptr;
        PropertyName name;
        if (FAILED(store.NameFromId(PROP_ID((*tags)->aulPropTag[i]), &name))) {
            missing = true;
            continue;
        }
        void* entry = nullptr;
        void* set = nullptr;
        // Each entry, its GUID and its string are allocated off the list with MAPIAllocateMore, so
        // freeing the list frees them all. On failure, MapiPtr releases everything.
        hr = MAPIAllocateMore(sizeof(MAPINAMEID), list.get(), &entry);
        if (SUCCEEDED(hr)) hr = MAPIAllocateMore(sizeof(GUID), list.get(), &set);
        if (FAILED(hr)) break;
        auto* out = static_cast<MAPINAMEID*>(entry);
        out->lpguid = static_cast<GUID*>(set);
        *out->lpguid = name.set;
        out->ulKind = name.kind;
        if (name.kind == MNID_ID) {
            out->Kind.lID = name.id;
        } else {
            void* text = nullptr;
            hr = MAPIAllocateMore(static_cast<ULONG>((name.name.size() + 1) * sizeof(char16_t)),
                                  list.get(), &text);
            if (FAILED(hr)) break;
            // Copies the terminating NUL as well: size + 1 characters.
            std::memcpy(text, name.name.c_str(), (name.name.size() + 1) * sizeof(char16_t));
            out->Kind.lpwstrName = static_cast<char16_t*>(text);
        }
        list.get()[i] = out;
    }
    if (FAILED(hr)) return hr;
    *count = wanted;
    *names = list.release();
    return missing ? MAPI_W_ERRORS_RETURNED : S_OK;
}

HRESULT PropertiesOf(IMAPIProp* object, std::vector<Property>* properties) {
    properties->clear();
    ULONG count = 0;
    SPropValue* values = nullptr;
    // Null tags ask for every property. Values the object reports as PT_ERROR are left out, but a
    // value that fails to convert fails the call.
    HRESULT hr = object->GetProps(nullptr, 0, &count, &values);
    if (FAILED(hr)) return hr;
    MapiPtr<SPropValue> owned(values);
    for (ULONG i = 0; i < count; ++i) {
        Property p;
        if (PROP_TYPE(values[i].ulPropTag) == PT_ERROR) continue;
        hr = Property::FromSPropValue(values[i], &p);
        if (FAILED(hr)) return hr;
        properties->push_back(std::move(p));
    }
    return S_OK;
}

HRESULT SetPropertiesOf(IMAPIProp* object, std::vector<Property>&& properties) {
    if (auto* holder = dynamic_cast<PropertyHolder*>(object))
        return holder->TakeProperties(std::move(properties));
    // The cast selects the const& overload; without it, this call would pick itself again.
    return SetPropertiesOf(object, static_cast<const std::vector<Property>&>(properties));
}

HRESULT SetPropertiesOf(IMAPIProp* object, const std::vector<Property>& properties) {
    void* block = nullptr;
    HRESULT hr = MAPIAllocateBuffer(
        static_cast<ULONG>(std::max<size_t>(properties.size(), 1) * sizeof(SPropValue)), &block);
    if (FAILED(hr)) return hr;
    MapiPtr<SPropValue> values(static_cast<SPropValue*>(block));
    for (size_t i = 0; i < properties.size() && SUCCEEDED(hr); ++i)
        hr = properties[i].ToSPropValue(values.get(), &values.get()[i]);
    if (FAILED(hr)) return hr;
    // No problem array is asked for, so per-property problems are not passed back.
    return object->SetProps(static_cast<ULONG>(properties.size()), values.get(), nullptr);
}

}  // namespace mapi
