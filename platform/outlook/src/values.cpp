// Property values as automation values: numbers, booleans, dates in local time, text,
// binary values as byte arrays, multi-valued properties as arrays of variants.
#include <cmath>

#include "com/safearray.h"
#include "rdo_objects.h"

namespace rdo {

using namespace mapi;
using com::Variant;

namespace {

// Copies a Binary into a new zero-based, one-dimensional VT_UI1 safe array. It returns null only
// when the array cannot be created, which the PT_BINARY case reports as E_OUTOFMEMORY. An empty
// Binary gives a zero-element array, not null.
SAFEARRAY* ByteArray(const Binary& bytes) {
    SAFEARRAY* array = com::SafeArrayCreateVector(com::VT_UI1, 0, static_cast<ULONG>(bytes.size()));
    void* data = nullptr;
    // The data pointer is valid only between SafeArrayAccessData and SafeArrayUnaccessData, so the
    // copy stays inside that pair.
    if (array && SUCCEEDED(com::SafeArrayAccessData(array, &data))) {
        std::copy(bytes.begin(), bytes.end(), static_cast<BYTE*>(data));
        com::SafeArrayUnaccessData(array);
    }
    return array;
}

// Builds a zero-based VT_ARRAY | VT_VARIANT array for the multi-valued types, turning each value
// into a Variant with `make`.
template <class T, class Make>
HRESULT VariantArray(const std::vector<T>& values, Make make, VARIANT* out) {
    SAFEARRAY* array =
        com::SafeArrayCreateVector(com::VT_VARIANT, 0, static_cast<ULONG>(values.size()));
    if (array == nullptr) return E_OUTOFMEMORY;
    for (size_t i = 0; i < values.size(); ++i) {
        Variant element = make(values[i]);
        LONG index = static_cast<LONG>(i);
        com::SafeArrayPutElement(array, &index, element.ptr());
    }
    // `out` is set only once every element is in place, so on E_OUTOFMEMORY it keeps the empty
    // value that VariantOfProperty's VariantInit gave it.
    out->vt = com::VT_ARRAY | com::VT_VARIANT;
    out->parray = array;
    return S_OK;
}

// The elements of an array argument (or of a single value) as variants.
std::vector<Variant> Elements(const VARIANT& value) {
    std::vector<Variant> elements;
    // A value without VT_ARRAY counts as a one-element list, so a single value can be stored in a
    // multi-valued property.
    if ((value.vt & com::VT_ARRAY) == 0) {
        elements.emplace_back(value);
        return elements;
    }
    // Bounds of 0 and -1 describe an empty range, so the loop does nothing if the bound calls
    // fail. Only dimension 1 is read: bounds 1..3 give three elements.
    LONG low = 0, high = -1;
    com::VARTYPE type = com::VT_EMPTY;
    com::SafeArrayGetLBound(value.parray, 1, &low);
    com::SafeArrayGetUBound(value.parray, 1, &high);
    com::SafeArrayGetVartype(value.parray, &type);
    for (LONG i = low; i <= high; ++i) {
        Variant element;
        // Only VARIANT and BSTR arrays are read. An element of any other array type stays an empty
        // Variant.
        if (type == com::VT_VARIANT) {
            com::SafeArrayGetElement(value.parray, &i, element.Put());
        } else if (type == com::VT_BSTR) {
            BSTR text = nullptr;
            // The string received here is owned by this code: it is copied into the Variant and
            // then freed.
            com::SafeArrayGetElement(value.parray, &i, &text);
            element = Variant(com::BstrView(text));
            com::SysFreeString(text);
        }
        elements.push_back(std::move(element));
    }
    return elements;
}

// Accepts anything VariantChangeType can turn into a BSTR, for example the number 42 into "42". On
// failure `text` is left unchanged and the HRESULT is returned.
HRESULT TextOf(const VARIANT& value, std::u16string* text) {
    Variant converted;
    HRESULT hr = com::VariantChangeType(converted.ptr(), &value, 0, com::VT_BSTR);
    if (SUCCEEDED(hr)) *text = std::u16string(com::BstrView(converted.get().bstrVal));
    return hr;
}

HRESULT BytesOf(const VARIANT& value, Binary* bytes) {
    // A byte array is copied whole: bounds 0..3 give 3 - 0 + 1 = 4 bytes, and an empty array
    // (0..-1) gives none.
    if (value.vt == (com::VT_ARRAY | com::VT_UI1)) {
        LONG low = 0, high = -1;
        com::SafeArrayGetLBound(value.parray, 1, &low);
        com::SafeArrayGetUBound(value.parray, 1, &high);
        void* data = nullptr;
        HRESULT hr = com::SafeArrayAccessData(value.parray, &data);
        if (FAILED(hr)) return hr;
        const auto* start = static_cast<const BYTE*>(data);
        bytes->assign(start, start + (high - low + 1));
        // The unaccess result becomes the return value, so a failed unlock is reported even though
        // the bytes were already copied.
        return com::SafeArrayUnaccessData(value.parray);
    }
    // Unlike the other types, this one has no VariantChangeType fallback. Anything but a byte
    // array or a BSTR is a type mismatch.
    if (value.vt != com::VT_BSTR) return com::DISP_E_TYPEMISMATCH;
    auto parsed = BytesOfHex(value.bstrVal);  // hex text stands for bytes, as entry IDs do
    if (!parsed) return com::DISP_E_TYPEMISMATCH;
    *bytes = std::move(*parsed);
    return S_OK;
}

// `out` is written only when the conversion succeeds, so callers keep their zero default on
// failure.
template <class T>
HRESULT Scalar(const VARIANT& value, com::VARTYPE type, T (*read)(const VARIANT&), T* out) {
    Variant converted;
    HRESULT hr = com::VariantChangeType(converted.ptr(), &value, 0, type);
    if (SUCCEEDED(hr)) *out = read(converted.get());
    return hr;
}

}  // namespace

HRESULT VariantOfProperty(const Property& p, VARIANT* out) {
    com::VariantInit(out);
    const ULONG type = PROP_TYPE(p.tag);
    Variant result;
    switch (type) {
        case PT_I2:
            result = Variant(std::get<std::int16_t>(p.value));
            break;
        case PT_LONG:
            result = Variant(static_cast<LONG>(std::get<std::int32_t>(p.value)));
            break;
        case PT_R4:
            result = Variant(static_cast<double>(std::get<float>(p.value)));
            break;
        case PT_DOUBLE:
            result = Variant(std::get<double>(p.value));
            break;
        case PT_APPTIME:
            // An APPTIME value is already an OLE date number and is only tagged as a date. SYSTIME
            // ticks are first converted to a local date.
            result = Variant::Date(std::get<double>(p.value));
            break;
        case PT_BOOLEAN:
            result = Variant(std::get<bool>(p.value));
            break;
        case PT_SYSTIME:
            result = Variant::Date(LocalDateOfTicks(std::get<std::int64_t>(p.value)));
            break;
        case PT_I8:
        case PT_CURRENCY:
            result = Variant(static_cast<double>(std::get<std::int64_t>(p.value)));
            break;
        case PT_STRING8:
            result = Variant(std::get<std::string>(p.value).c_str());
            break;
        case PT_UNICODE:
            result = Variant(std::u16string_view(std::get<std::u16string>(p.value)));
            break;
        case PT_BINARY:
            // Binary is written into `out` directly because the result is a raw SAFEARRAY rather
            // than a Variant.
            out->vt = com::VT_ARRAY | com::VT_UI1;
            out->parray = ByteArray(std::get<Binary>(p.value));
            return out->parray ? S_OK : E_OUTOFMEMORY;
        case PT_MV_UNICODE:
            return VariantArray(
                std::get<std::vector<std::u16string>>(p.value),
                [](const std::u16string& s) { return Variant(std::u16string_view(s)); }, out);
        case PT_MV_STRING8:
            return VariantArray(
                std::get<std::vector<std::string>>(p.value),
                [](const std::string& s) { return Variant(s.c_str()); }, out);
        case PT_MV_LONG:
            return VariantArray(
                std::get<std::vector<std::int32_t>>(p.value),
                [](std::int32_t v) { return Variant(static_cast<LONG>(v)); }, out);
        default:
            return com::DISP_E_TYPEMISMATCH;
    }
    *out = result.Detach();
    return S_OK;
}

// The tag is set first. For every handled type, out->value is assigned even when conversion fails,
// holding the zero or empty default, so callers must check the HRESULT before using it. Unknown
// types return DISP_E_TYPEMISMATCH and leave the value untouched.
HRESULT PropertyOfVariant(ULONG tag, const VARIANT& value, Property* out) {
    out->tag = tag;
    HRESULT hr = S_OK;
    switch (PROP_TYPE(tag)) {
        case PT_I2: {
            std::int16_t v = 0;
            hr = Scalar<std::int16_t>(
                value, com::VT_I2, [](const VARIANT& c) { return c.iVal; }, &v);
            out->value = v;
            break;
        }
        case PT_LONG: {
            std::int32_t v = 0;
            hr = Scalar<std::int32_t>(
                value, com::VT_I4, [](const VARIANT& c) { return c.lVal; }, &v);
            out->value = v;
            break;
        }
        case PT_DOUBLE:
        // APPTIME converts to VT_DATE, whose dblVal is the same date number that VariantOfProperty
        // returns for it.
        case PT_APPTIME: {
            double v = 0;
            hr = Scalar<double>(
                value, PROP_TYPE(tag) == PT_APPTIME ? com::VT_DATE : com::VT_R8,
                [](const VARIANT& c) { return c.dblVal; }, &v);
            out->value = v;
            break;
        }
        case PT_BOOLEAN: {
            bool v = false;
            hr = Scalar<bool>(
                value, com::VT_BOOL, [](const VARIANT& c) { return c.boolVal != 0; }, &v);
            out->value = v;
            break;
        }
        case PT_SYSTIME:
        case PT_I8: {
            double v = 0;
            bool date = PROP_TYPE(tag) == PT_SYSTIME;
            hr = Scalar<double>(
                value, date ? com::VT_DATE : com::VT_R8, [](const VARIANT& c) { return c.dblVal; },
                &v);
            // SYSTIME goes from a local date back to ticks. I8 is rounded half away from zero, so
            // 2.5 becomes 3.
            out->value = date ? TicksOfLocalDate(v) : static_cast<std::int64_t>(std::llround(v));
            break;
        }
        case PT_UNICODE: {
            std::u16string text;
            hr = TextOf(value, &text);
            out->value = std::move(text);
            break;
        }
        case PT_STRING8: {
            std::u16string text;
            hr = TextOf(value, &text);
            // The text is converted from UTF-16 to UTF-8 before it is stored.
            out->value = com::Utf16ToUtf8(text);
            break;
        }
        case PT_BINARY: {
            Binary bytes;
            hr = BytesOf(value, &bytes);
            out->value = std::move(bytes);
            break;
        }
        case PT_MV_UNICODE: {
            std::vector<std::u16string> texts;
            for (const Variant& element : Elements(value)) {
                std::u16string text;
                // After the first failure, later elements are not converted. With three elements
                // where the second fails, the list holds the first text and two empty strings, and
                // the second element's HRESULT is returned.
                if (SUCCEEDED(hr)) hr = TextOf(element.get(), &text);
                texts.push_back(std::move(text));
            }
            out->value = std::move(texts);
            break;
        }
        default:
            return com::DISP_E_TYPEMISMATCH;
    }
    return hr;
}

}  // namespace rdo
