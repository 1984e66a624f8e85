// Evaluating restrictions (RES_AND, RES_OR, RES_NOT, RES_PROPERTY, RES_CONTENT, RES_EXIST,
// RES_BITMASK, RES_SIZE, RES_COMPAREPROPS) against the properties of one row, and the
// ordering of property values they rely on.
#pragma once

#include <optional>
#include <vector>

#include "mapi/mapiinterfaces.h"
#include "mapi/property.h"

namespace mapi {

// -1, 0 or 1 for two values of the same type; nothing when they cannot be ordered (different
// types, multi-valued or null). Strings compare by code unit, binaries by bytes.
std::optional<int> CompareValues(const Property& a, const Property& b);

// Whether `row` satisfies `restriction`. A property the row lacks fails every test but
// RES_NOT of it. MAPI_E_TOO_COMPLEX for kinds not supported (sub-object restrictions,
// RELOP_RE) and for nesting deeper than 64 levels.
HRESULT Matches(const SRestriction& restriction, const std::vector<Property>& row, bool* result);

}  // namespace mapi
