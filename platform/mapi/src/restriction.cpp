/*
 * Evaluates a MAPI restriction tree against one row of properties and gives a yes/no match.
 * Matches clears the result and starts Evaluate, which recurses through AND, OR and NOT nodes with
 * a depth count and handles each leaf kind by looking up the row's property with FindProperty.
 * Comparisons go through CompareValues, which gives a three-way order only for values of the same
 * type and variant alternative; Relate then turns that order into the node's relational test.
 * Content tests go through ContentMatches and Contains. A missing or incomparable property makes a
 * leaf false rather than an error, while unknown node kinds fail with MAPI_E_TOO_COMPLEX.
 */
#include "mapi/restriction.h"

#include <algorithm>
#include <cstring>

namespace mapi {

namespace {

// Nesting limit for AND, OR and NOT. Evaluate starts at depth 0 and fails with MAPI_E_TOO_COMPLEX
// once a nested node would sit at depth 65, which bounds the recursion on deep or cyclic trees.
constexpr int kMaxDepth = 64;

template <class T>
int Order(const T& a, const T& b) {
    // Three-way order built only from operator<: for example Order(3, 7) is -1, Order(7, 3) is 1
    // and Order(7, 7) is 0.
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Applies a relational operator to a three-way order. For an operator it does not know it returns
// false and leaves *result untouched, and callers turn that into MAPI_E_TOO_COMPLEX.
bool Relate(ULONG relop, int order, bool* result) {
    switch (relop) {
        case RELOP_LT:
            *result = order < 0;
            return true;
        case RELOP_LE:
            *result = order <= 0;
            return true;
        case RELOP_GT:
            *result = order > 0;
            return true;
        case RELOP_GE:
            *result = order >= 0;
            return true;
        case RELOP_EQ:
            *result = order == 0;
            return true;
        case RELOP_NE:
            *result = order != 0;
            return true;
        default:
            return false;
    }
}

// Folds only the ASCII letters a to z to upper case by subtracting 32, so u'a' becomes u'A'. Every
// other code unit, including non-ASCII letters, compares as it is.
char16_t Fold(char16_t c) {
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
}

template <class Text>
bool Contains(const Text& haystack, const Text& needle, ULONG fuzzy) {
    // With FL_IGNORECASE, each element is converted to char16_t and folded, so narrow strings are
    // also matched without regard to case, but only for ASCII letters.
    auto equal = [&](auto x, auto y) {
        return (fuzzy & FL_IGNORECASE)
                   ? Fold(static_cast<char16_t>(x)) == Fold(static_cast<char16_t>(y))
                   : x == y;
    };
    // The low 16 bits pick the match mode. FL_FULLSTRING needs equal length and equal elements,
    // FL_PREFIX compares the needle with the start of the haystack, and any other value searches
    // for the needle anywhere.
    switch (fuzzy & 0xFFFF) {
        case FL_FULLSTRING:
            return haystack.size() == needle.size() &&
                   std::equal(haystack.begin(), haystack.end(), needle.begin(), equal);
        case FL_PREFIX:
            // An empty needle is a prefix of every haystack, including an empty one.
            return haystack.size() >= needle.size() &&
                   std::equal(needle.begin(), needle.end(), haystack.begin(), equal);
        default:
            return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                               equal) != haystack.end();
    }
}

// RES_CONTENT: text and binary values, and each element of multi-valued strings.
bool ContentMatches(const Property& value, const Property& pattern, ULONG fuzzy) {
    if (auto* text = std::get_if<std::u16string>(&value.value)) {
        auto* wanted = std::get_if<std::u16string>(&pattern.value);
        return wanted && Contains(*text, *wanted, fuzzy);
    }
    if (auto* text = std::get_if<std::string>(&value.value)) {
        auto* wanted = std::get_if<std::string>(&pattern.value);
        return wanted && Contains(*text, *wanted, fuzzy);
    }
    if (auto* bytes = std::get_if<Binary>(&value.value)) {
        auto* wanted = std::get_if<Binary>(&pattern.value);
        // Only the mode bits are passed for binary values, so FL_IGNORECASE never applies to
        // bytes.
        return wanted && Contains(*bytes, *wanted, fuzzy & 0xFFFF);
    }
    // A multi-valued Unicode string matches when any one of its elements contains the pattern; the
    // pattern itself must be a single Unicode string.
    if (auto* texts = std::get_if<std::vector<std::u16string>>(&value.value)) {
        auto* wanted = std::get_if<std::u16string>(&pattern.value);
        return wanted && std::any_of(texts->begin(), texts->end(), [&](const std::u16string& t) {
                   return Contains(t, *wanted, fuzzy);
               });
    }
    // Other value types, and patterns of another type (for example an 8-bit pattern against
    // Unicode text), never match.
    return false;
}

HRESULT Evaluate(const SRestriction& r, const std::vector<Property>& row, int depth, bool* result) {
    if (depth > kMaxDepth) return MAPI_E_TOO_COMPLEX;
    switch (r.rt) {
        case RES_AND:
        case RES_OR: {
            // The result starts as the operator's identity, true for AND and false for OR, so an
            // empty AND matches and an empty OR does not.
            bool isAnd = r.rt == RES_AND;
            const SRestriction* parts = isAnd ? r.res.resAnd.lpRes : r.res.resOr.lpRes;
            ULONG count = isAnd ? r.res.resAnd.cRes : r.res.resOr.cRes;
            *result = isAnd;
            for (ULONG i = 0; i < count; ++i) {
                bool part = false;
                HRESULT hr = Evaluate(parts[i], row, depth + 1, &part);
                if (FAILED(hr)) return hr;
                // Short-circuit: the first part that differs from the identity (a false under AND,
                // a true under OR) decides the whole node. Later parts are not evaluated, so their
                // errors are not reported.
                if (part != isAnd) {
                    *result = part;
                    return S_OK;
                }
            }
            return S_OK;
        }
        case RES_NOT: {
            if (r.res.resNot.lpRes == nullptr) return MAPI_E_INVALID_PARAMETER;
            HRESULT hr = Evaluate(*r.res.resNot.lpRes, row, depth + 1, result);
            *result = !*result;
            return hr;
        }
        case RES_EXIST:
            *result = FindProperty(row, r.res.resExist.ulPropTag) != nullptr;
            return S_OK;
        case RES_PROPERTY: {
            if (r.res.resProperty.lpProp == nullptr) return MAPI_E_INVALID_PARAMETER;
            Property wanted;
            HRESULT hr = Property::FromSPropValue(*r.res.resProperty.lpProp, &wanted);
            if (FAILED(hr)) return hr;
            const Property* have = FindProperty(row, r.res.resProperty.ulPropTag);
            // A missing property, or values of different types, leave order empty, and that reads
            // as no match rather than an error. For example, comparing a 32-bit integer property
            // with a string value is simply false.
            std::optional<int> order = have ? CompareValues(*have, wanted) : std::nullopt;
            *result = false;
            // An unknown relop fails only when the values could be compared; with order empty it
            // is never looked at.
            if (order && !Relate(r.res.resProperty.relop, *order, result))
                return MAPI_E_TOO_COMPLEX;
            return S_OK;
        }
        case RES_COMPAREPROPS: {
            const Property* a = FindProperty(row, r.res.resCompareProps.ulPropTag1);
            const Property* b = FindProperty(row, r.res.resCompareProps.ulPropTag2);
            // Both properties must be present and comparable to each other; otherwise the node is
            // false.
            std::optional<int> order = a && b ? CompareValues(*a, *b) : std::nullopt;
            *result = false;
            if (order && !Relate(r.res.resCompareProps.relop, *order, result))
                return MAPI_E_TOO_COMPLEX;
            return S_OK;
        }
        case RES_CONTENT: {
            if (r.res.resContent.lpProp == nullptr) return MAPI_E_INVALID_PARAMETER;
            Property pattern;
            HRESULT hr = Property::FromSPropValue(*r.res.resContent.lpProp, &pattern);
            if (FAILED(hr)) return hr;
            // A single-valued tag also searches the multi-valued property of the same id.
            const Property* have = FindProperty(row, r.res.resContent.ulPropTag);
            if (have == nullptr) have = FindProperty(row, r.res.resContent.ulPropTag | MV_FLAG);
            *result =
                have != nullptr && ContentMatches(*have, pattern, r.res.resContent.ulFuzzyLevel);
            return S_OK;
        }
        case RES_BITMASK: {
            const Property* have = FindProperty(row, r.res.resBitMask.ulPropTag);
            const auto* number = have ? std::get_if<std::int32_t>(&have->value) : nullptr;
            // Only 32-bit integer properties are tested, so a missing property or another type is
            // false under either operator. Any relBMR other than BMR_EQZ acts as the nonzero test;
            // for example, value 0x6 with mask 0x1 gives zero true, so BMR_EQZ matches.
            bool zero =
                number != nullptr && (static_cast<ULONG>(*number) & r.res.resBitMask.ulMask) == 0;
            *result = number != nullptr && (r.res.resBitMask.relBMR == BMR_EQZ ? zero : !zero);
            return S_OK;
        }
        case RES_SIZE: {
            const Property* have = FindProperty(row, r.res.resSize.ulPropTag);
            *result = false;
            if (have == nullptr) return S_OK;
            // The size tested is the byte length of the property as Encode produces it.
            auto size = static_cast<ULONG>(have->Encode().size());
            if (!Relate(r.res.resSize.relop, Order(size, r.res.resSize.cb), result))
                return MAPI_E_TOO_COMPLEX;
            return S_OK;
        }
        default:
            return MAPI_E_TOO_COMPLEX;
    }
}

}  // namespace

std::optional<int> CompareValues(const Property& a, const Property& b) {
    // Comparable only when both the property types in the tags and the stored variant alternatives
    // agree, which also means the std::get below cannot throw.
    if (PROP_TYPE(a.tag) != PROP_TYPE(b.tag) || a.value.index() != b.value.index())
        return std::nullopt;
    return std::visit(
        [&](const auto& left) -> std::optional<int> {
            using T = std::decay_t<decltype(left)>;
            const T& right = std::get<T>(b.value);
            if constexpr (std::is_same_v<T, GUID>) {
                // GUIDs are ordered by their raw bytes, with memcmp's sign reduced to -1, 0 or 1.
                return Order(std::memcmp(&left, &right, sizeof(GUID)), 0);
            } else if constexpr (std::is_same_v<T, std::monostate> ||
                                 std::is_same_v<T, std::vector<GUID>>) {
                // Empty values and GUID arrays have no order.
                return std::nullopt;
            } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string> ||
                                 std::is_same_v<T, std::u16string> || std::is_same_v<T, Binary>) {
                // Numbers and strings use operator<; for the standard string types that compares
                // lexicographically by code unit.
                return Order(left, right);
            } else {
                return std::nullopt;  // multi-valued properties have no order here
            }
        },
        a.value);
}

HRESULT Matches(const SRestriction& restriction, const std::vector<Property>& row, bool* result) {
    // result is required, and it is cleared before evaluation starts at depth 0.
    if (result == nullptr) return MAPI_E_INVALID_PARAMETER;
    *result = false;
    return Evaluate(restriction, row, 0, result);
}

}  // namespace mapi
