// Property values owned by C++ (as the message store keeps them), their conversion to and
// from SPropValue in MAPI memory, and a compact byte encoding for storage.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "mapi/mapidefs.h"

namespace mapi {

using Binary = std::vector<BYTE>;

// One property: its tag and a value whose alternative follows the tag's type:
//   PT_NULL - monostate        PT_I2 - int16       PT_LONG, PT_ERROR - int32
//   PT_R4 - float              PT_DOUBLE, PT_APPTIME - double      PT_BOOLEAN - bool
//   PT_I8, PT_CURRENCY, PT_SYSTIME (FILETIME ticks) - int64
//   PT_STRING8 - std::string (8-bit text as given)  PT_UNICODE - std::u16string
//   PT_CLSID - GUID            PT_BINARY - Binary
//   multi-valued forms - vectors of those (PT_MV_SYSTIME: int64 ticks).
struct Property {
    using Value =
        std::variant<std::monostate, std::int16_t, std::int32_t, float, double, bool, std::int64_t,
                     std::string, std::u16string, GUID, Binary, std::vector<std::int16_t>,
                     std::vector<std::int32_t>, std::vector<double>, std::vector<std::int64_t>,
                     std::vector<std::string>, std::vector<std::u16string>, std::vector<GUID>,
                     std::vector<Binary>>;

    ULONG tag = PR_NULL;
    Value value;

    // The variant index a property type is kept in; -1 for types that are not kept.
    static int IndexFor(ULONG type);
    bool Valid() const { return IndexFor(PROP_TYPE(tag)) == static_cast<int>(value.index()); }

    // From an SPropValue (copied); MAPI_E_TYPE_NO_SUPPORT for types not kept.
    static HRESULT FromSPropValue(const SPropValue& source, Property* property);
    // Into an SPropValue whose pointers are allocated with MAPIAllocateMore on `parent`.
    HRESULT ToSPropValue(void* parent, SPropValue* target) const;

    // Storage form: little-endian, strings without terminators, counted vectors.
    Binary Encode() const;
    // MAPI_E_CORRUPT_DATA when `bytes` is not a value of the tag's type.
    static HRESULT Decode(ULONG tag, const BYTE* bytes, size_t size, Property* property);

    friend bool operator==(const Property&, const Property&) = default;
};

// A list of properties in storage form: a 32-bit count, then per property its tag, the
// byte length of its value and the value's storage form.
Binary EncodePropertyList(const std::vector<Property>& properties);
// MAPI_E_CORRUPT_DATA when `bytes` is not such a list.
HRESULT DecodePropertyList(const BYTE* bytes, size_t size, std::vector<Property>* properties);

// The value of `p` as type `type` (PT_UNSPECIFIED: as it is; 8-bit and Unicode strings
// convert into each other); false when it cannot be.
bool ConvertType(const Property& p, ULONG type, Property* out);

// The property of `row` with `tag` (PT_UNSPECIFIED matches any type of its identifier).
const Property* FindProperty(const std::vector<Property>& row, ULONG tag);
// The property with `tag` in an array; a tag with type PT_UNSPECIFIED matches any type.
const SPropValue* PpropFindProp(const SPropValue* props, ULONG count, ULONG tag);

}  // namespace mapi
