// VariantChangeType: OLE's coercion rules for the types automation clients exchange.
//
//   source \ target   numbers (I2 I4 UI1 UI4 R8 DATE)   BOOL              BSTR
//   EMPTY             0                                 FALSE             ""
//   NULL, ERROR       DISP_E_TYPEMISMATCH
//   numbers, DATE     range-checked, banker's rounding  non-zero = TRUE   en-US text
//   BOOL              -1 / 0                            copy              "-1"/"0" ("True"/"False")
//   BSTR              parsed (en-US, &H hex)            "True"/"False"    copy
//                                                       or a number
//   DISPATCH          the object's default property (DISPID_VALUE), converted in turn
// DISPATCH and UNKNOWN convert into each other through QueryInterface.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "com/variant.h"
#include "win/time.h"

namespace com {

namespace {

// Types that carry a plain number. VT_BOOL is left out because ToText and ToValue handle it in
// their own cases.
bool IsNumeric(VARTYPE type) {
    switch (type) {
        case VT_I1:
        case VT_UI1:
        case VT_I2:
        case VT_UI2:
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_I8:
        case VT_UI8:
        case VT_R4:
        case VT_R8:
        case VT_DATE:
            return true;
        default:
            return false;
    }
}

// Reads any numeric type, or VT_BOOL, as a double. VT_I1 and VT_UI2 reinterpret the shared bVal
// and iVal storage with the other signedness, so an iVal of -1 read as VT_UI2 gives 65535. VT_BOOL
// gives -1 for VARIANT_TRUE.
double NumericValue(const VARIANT& v) {
    switch (v.vt) {
        case VT_I1:
            return static_cast<signed char>(v.bVal);
        case VT_UI1:
            return v.bVal;
        case VT_I2:
            return v.iVal;
        case VT_UI2:
            return static_cast<std::uint16_t>(v.iVal);
        case VT_I4:
        case VT_INT:
            return v.lVal;
        case VT_UI4:
        case VT_UINT:
            return v.ulVal;
        case VT_I8:
            return static_cast<double>(v.llVal);
        case VT_UI8:
            return static_cast<double>(static_cast<std::uint64_t>(v.llVal));
        case VT_R4:
            return v.fltVal;
        case VT_R8:
            return v.dblVal;
        case VT_DATE:
            return v.date;
        case VT_BOOL:
            return v.boolVal;
        default:
            return 0;
    }
}

// Converts the BSTR's UTF-16 text to UTF-8 so the parsers can work on std::string.
std::string Narrow(BSTR text) {
    return Utf16ToUtf8(BstrView(text));
}

// Strips only spaces and tabs from both ends, so '  12 ' gives '12'. An all-blank string becomes
// empty.
std::string Trim(std::string text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Only `a` is upper-cased, so `b` must be written in upper case to match.
bool EqualsNoCase(const std::string& a, const char* b) {
    std::string upper = a;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper == b;
}

// A number written in en-US: blanks around, a sign, thousands separators, a decimal point,
// an exponent; or "&H" hexadecimal and "&O" octal integers.
std::optional<double> ParseNumber(const std::string& raw) {
    std::string text = Trim(raw);
    // The size test requires at least one digit after the two-character prefix.
    if (text.size() > 2 && text[0] == '&' &&
        (text[1] == 'H' || text[1] == 'h' || text[1] == 'O' || text[1] == 'o')) {
        int base = (text[1] == 'H' || text[1] == 'h') ? 16 : 8;
        char* end = nullptr;
        errno = 0;
        // strtoull must consume every remaining character, and a value too large for it (ERANGE)
        // is rejected.
        unsigned long long value = std::strtoull(text.c_str() + 2, &end, base);
        if (*end != '\0' || errno != 0) return std::nullopt;
        // Hexadecimal literals of up to 16 bits are 16-bit values, as in Basic.
        if (value <= 0xFFFF && text.size() <= 6)
            return static_cast<double>(static_cast<std::int16_t>(value));
        // Longer literals and larger values are read as 32-bit. '&HFFFF' gives -1 through the
        // 16-bit branch, while '&H0FFFF' is seven characters long and gives 65535; '&O17' gives
        // 15.
        return static_cast<double>(static_cast<std::int32_t>(value));
    }
    std::string cleaned;
    bool digits = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A comma is dropped once any digit has been seen, so '1,234.5' becomes '1234.5'. A
        // leading comma stays, strtod stops at it at once, and the parse fails.
        if (c == ',' && digits) continue;  // thousands separator
        if (std::isdigit(static_cast<unsigned char>(c))) digits = true;
        cleaned += c;
    }
    // Requiring a digit keeps strtod from accepting words such as 'inf' or 'nan'.
    if (!digits) return std::nullopt;
    char* end = nullptr;
    double value = std::strtod(cleaned.c_str(), &end);
    // The whole cleaned text must be consumed and the value must be finite, so '1e999' is
    // rejected.
    if (end == cleaned.c_str() || *end != '\0' || std::isinf(value) || std::isnan(value))
        return std::nullopt;
    if (cleaned.find_first_of("xXpP") != std::string::npos) return std::nullopt;  // no C hex floats
    return value;
}

// Reads "h:mm[:ss] [AM|PM]" at the start of `text`.
std::optional<double> ParseTimeOfDay(std::string text) {
    int hour = 0, minute = 0, second = 0, used = 0;
    // %n records how many characters the hour and minute used so the rest can be examined; %d also
    // skips leading blanks.
    if (std::sscanf(text.c_str(), "%d:%d%n", &hour, &minute, &used) != 2) return std::nullopt;
    text = text.substr(static_cast<size_t>(used));
    if (!text.empty() && text[0] == ':') {
        int more = 0;
        if (std::sscanf(text.c_str(), ":%d%n", &second, &more) != 1) return std::nullopt;
        text = text.substr(static_cast<size_t>(more));
    }
    // What follows the time must be empty, or AM or PM in any case. '1:30 PM' gives hour 13 and
    // returns 48600 / 86400 = 0.5625, and '12:05 AM' maps hour 12 to 0.
    std::string marker = Trim(text);
    if (EqualsNoCase(marker, "PM") && hour < 12)
        hour += 12;
    else if (EqualsNoCase(marker, "AM") && hour == 12)
        hour = 0;
    else if (!marker.empty() && !EqualsNoCase(marker, "AM") && !EqualsNoCase(marker, "PM"))
        return std::nullopt;
    // Out-of-range fields fail rather than carrying over into the next unit.
    if (hour > 23 || minute > 59 || second > 59 || hour < 0 || minute < 0 || second < 0)
        return std::nullopt;
    return (hour * 3600 + minute * 60 + second) / 86400.0;
}

// "M/d/yyyy[ time]", "yyyy-MM-dd[ time]" or a time alone (which lies on day 0).
std::optional<DATE> ParseDate(const std::string& raw) {
    std::string text = Trim(raw);
    // A time alone is tried first and returned as a fraction of day 0. Text such as '1/2/2003'
    // fails that attempt because the hour is not followed by a colon.
    if (auto time = ParseTimeOfDay(text)) return *time;
    int a = 0, b = 0, c = 0, used = 0;
    win::SYSTEMTIME st;
    // The slash form is month/day/year and the dash form is year-month-day; %n marks where any
    // time part begins.
    if (std::sscanf(text.c_str(), "%d/%d/%d%n", &a, &b, &c, &used) == 3) {
        st.wMonth = static_cast<WORD>(a), st.wDay = static_cast<WORD>(b),
        st.wYear = static_cast<WORD>(c);
    } else if (std::sscanf(text.c_str(), "%d-%d-%d%n", &a, &b, &c, &used) == 3) {
        st.wYear = static_cast<WORD>(a), st.wMonth = static_cast<WORD>(b),
        st.wDay = static_cast<WORD>(c);
    } else {
        return std::nullopt;
    }
    // The checks use the int values, because the WORD fields would already have wrapped a negative
    // number.
    if (a < 0 || b < 0 || c < 0) return std::nullopt;
    // Two-digit years map 0-29 to 2000-2029 and 30-99 to 1930-1999, so '1/2/29' is 2029 and
    // '1/2/45' is 1945. Four-digit years pass unchanged.
    if (st.wYear < 30)
        st.wYear = static_cast<WORD>(st.wYear + 2000);
    else if (st.wYear < 100)
        st.wYear = static_cast<WORD>(st.wYear + 1900);
    DATE date = 0;
    // Fails when SystemTimeToVariantTime reports that the fields do not form a valid date.
    if (!win::SystemTimeToVariantTime(&st, &date)) return std::nullopt;
    std::string rest = Trim(text.substr(static_cast<size_t>(used)));
    if (rest.empty()) return date;
    auto time = ParseTimeOfDay(rest);
    if (!time) return std::nullopt;
    // For negative days the time fraction counts away from day 0, so it is subtracted there: day
    // -1 at 6:00 becomes -1.25.
    return date >= 0 ? date + *time : date - *time;
}

std::string FormatDouble(double value) {
    char text[64];
    // %.15G keeps 15 significant digits, drops trailing zeros and switches to an exponent for very
    // large or small values. 0.1 + 0.2 prints 0.3, and 1e20 prints 1E+20.
    std::snprintf(text, sizeof text, "%.15G", value);
    return text;
}

std::string FormatDateValue(DATE date) {
    win::SYSTEMTIME st;
    // An unconvertible date yields empty text rather than an error.
    if (!win::VariantTimeToSystemTime(date, &st)) return {};
    // A value whose whole part is 0 shows only the time, so 0.5 gives just a time. Otherwise the
    // short date is shown, with the time appended only when there is a fraction; 2.0 gives just a
    // date.
    bool hasTime = std::fabs(date - std::trunc(date)) > 0;
    if (std::trunc(date) == 0) return win::FormatTime(win::LOCALE_NOUSEROVERRIDE, st);
    std::string text = win::FormatDate(win::DATE_SHORTDATE | win::LOCALE_NOUSEROVERRIDE, st);
    if (hasTime) text += " " + win::FormatTime(win::LOCALE_NOUSEROVERRIDE, st);
    return text;
}

// Reads the default property of an object.
HRESULT DefaultValue(IDispatch* object, VARIANT* value) {
    // A null object cannot supply a value and counts as a type mismatch.
    if (object == nullptr) return DISP_E_TYPEMISMATCH;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    // The call passes no arguments and accepts either a property get or a method call. Any failure
    // becomes DISP_E_TYPEMISMATCH, while success codes pass through unchanged.
    HRESULT hr = object->Invoke(DISPID_VALUE, GUID_NULL, 0, DISPATCH_PROPERTYGET | DISPATCH_METHOD,
                                &none, value, nullptr, nullptr);
    return FAILED(hr) ? DISP_E_TYPEMISMATCH : hr;
}

// A number in range for the target, rounded half to even for integer targets.
HRESULT StoreNumber(double value, VARTYPE type, VARIANT* out) {
    // nearbyint rounds in the current rounding mode (half to even by default) before the range
    // check. For VT_I2, 2.5 gives 2, 3.5 gives 4, 32767.4 gives 32767, and 32767.5 overflows.
    auto integral = [&](double low, double high) -> std::optional<double> {
        double rounded = std::nearbyint(value);
        if (rounded < low || rounded > high) return std::nullopt;
        return rounded;
    };
    // vt is set before any check. On failure VariantChangeType clears this result, which releases
    // nothing for these value types.
    out->vt = type;
    switch (type) {
        case VT_I2: {
            auto v = integral(-32768, 32767);
            if (!v) return DISP_E_OVERFLOW;
            out->iVal = static_cast<SHORT>(*v);
            return S_OK;
        }
        case VT_I4: {
            auto v = integral(-2147483648.0, 2147483647.0);
            if (!v) return DISP_E_OVERFLOW;
            out->lVal = static_cast<LONG>(*v);
            return S_OK;
        }
        case VT_UI1: {
            auto v = integral(0, 255);
            if (!v) return DISP_E_OVERFLOW;
            out->bVal = static_cast<BYTE>(*v);
            return S_OK;
        }
        case VT_UI4: {
            auto v = integral(0, 4294967295.0);
            if (!v) return DISP_E_OVERFLOW;
            out->ulVal = static_cast<ULONG>(*v);
            return S_OK;
        }
        // VT_R8 takes the value unchanged.
        case VT_R8:
            out->dblVal = value;
            return S_OK;
        case VT_DATE:
            // Values at or beyond either bound are outside the DATE range this code accepts.
            if (value <= -657435.0 || value >= 2958466.0) return DISP_E_OVERFLOW;
            out->date = value;
            return S_OK;
        case VT_BOOL:
            // Any non-zero value is TRUE without rounding, so 0.4 becomes VARIANT_TRUE.
            out->boolVal = value != 0 ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        default:
            return DISP_E_BADVARTYPE;
    }
}

HRESULT ToText(const VARIANT& source, USHORT flags, VARIANT* out) {
    std::string text;
    switch (source.vt) {
        // VT_EMPTY leaves the text empty.
        case VT_EMPTY:
            break;
        case VT_BOOL:
            // VARIANT_ALPHABOOL selects the words; otherwise the numeric form -1 or 0 is used.
            text = (flags & VARIANT_ALPHABOOL) ? (source.boolVal ? "True" : "False")
                                               : (source.boolVal ? "-1" : "0");
            break;
        case VT_DATE:
            text = FormatDateValue(source.date);
            break;
        case VT_R4:
        case VT_R8:
            text = FormatDouble(NumericValue(source));
            break;
        default:
            // Only numeric types remain, so VT_UNKNOWN and other kinds cannot become text. VT_BSTR
            // never reaches here, because Convert copies same-type values.
            if (!IsNumeric(source.vt)) return DISP_E_TYPEMISMATCH;
            text = FormatDouble(NumericValue(source));
    }
    out->vt = VT_BSTR;
    // Detach hands ownership of the new string to `out`; a null result is reported as out of
    // memory.
    out->bstrVal = Bstr(text).Detach();
    return out->bstrVal ? S_OK : E_OUTOFMEMORY;
}

HRESULT ToValue(const VARIANT& source, VARTYPE type, VARIANT* out) {
    switch (source.vt) {
        case VT_EMPTY:
            // VT_EMPTY counts as 0, so it becomes FALSE, 0 or the zero date.
            return StoreNumber(0, type, out);
        case VT_BOOL:
            // VARIANT_TRUE is -1, so converting it to VT_UI1 or VT_UI4 overflows, while VT_I2 gets
            // -1.
            return StoreNumber(source.boolVal, type, out);
        case VT_BSTR: {
            std::string text = Narrow(source.bstrVal);
            // Boolean words win for a VT_BOOL target, with or without surrounding # signs. Any
            // other text falls through to the number parse, so '2' becomes TRUE.
            if (type == VT_BOOL) {
                std::string trimmed = Trim(text);
                if (EqualsNoCase(trimmed, "TRUE") || EqualsNoCase(trimmed, "#TRUE#"))
                    return StoreNumber(-1, type, out);
                if (EqualsNoCase(trimmed, "FALSE") || EqualsNoCase(trimmed, "#FALSE#"))
                    return StoreNumber(0, type, out);
            }
            if (type == VT_DATE) {
                // For VT_DATE, date text is tried before a number, so '1/2/2003' is read as a date
                // while '45000' is read as a day count.
                if (auto date = ParseDate(text)) return StoreNumber(*date, type, out);
            }
            auto number = ParseNumber(text);
            // Text with no readable number, including empty text, is a type mismatch.
            if (!number) return DISP_E_TYPEMISMATCH;
            return StoreNumber(*number, type, out);
        }
        default:
            if (!IsNumeric(source.vt)) return DISP_E_TYPEMISMATCH;
            return StoreNumber(NumericValue(source), type, out);
    }
}

HRESULT ToInterface(const VARIANT& source, VARTYPE type, VARIANT* out) {
    // VT_EMPTY converts to a null interface of the target type.
    if (source.vt == VT_EMPTY) {
        out->vt = type;
        out->punkVal = nullptr;
        return S_OK;
    }
    // Only an interface can become an interface. Same-type pairs were already copied by Convert,
    // so this handles DISPATCH to UNKNOWN and back.
    if (source.vt != VT_DISPATCH && source.vt != VT_UNKNOWN) return DISP_E_TYPEMISMATCH;
    out->vt = type;
    out->punkVal = nullptr;
    // A null pointer stays null.
    if (source.punkVal == nullptr) return S_OK;
    const IID& iid = type == VT_DISPATCH ? IDispatch::kIid : IUnknown::kIid;
    // QueryInterface stores into out->punkVal, so a successful result holds its own reference; a
    // failure code is returned as is.
    return source.punkVal->QueryInterface(iid, reinterpret_cast<void**>(&out->punkVal));
}

HRESULT Convert(const VARIANT& source, USHORT flags, VARTYPE type, VARIANT* out) {
    // A same-type conversion is a deep copy.
    if (source.vt == type) return VariantCopy(out, &source);
    // A VT_EMPTY target leaves `out` untouched.
    if (type == VT_EMPTY) return S_OK;
    // Null and error values, and arrays on either side, have no conversion.
    if (source.vt == VT_NULL || source.vt == VT_ERROR || (source.vt & VT_ARRAY) != 0 ||
        (type & VT_ARRAY) != 0)
        return DISP_E_TYPEMISMATCH;
    // Interface targets are handled before the default property, so a DISPATCH going to UNKNOWN is
    // queried rather than read.
    if (type == VT_DISPATCH || type == VT_UNKNOWN) return ToInterface(source, type, out);
    // Unless VARIANT_NOVALUEPROP is set, an object is replaced by its default property and
    // converted once more. A default value that is itself an object is rejected, which stops the
    // recursion after one step.
    if (source.vt == VT_DISPATCH && (flags & VARIANT_NOVALUEPROP) == 0) {
        Variant value;
        HRESULT hr = DefaultValue(source.pdispVal, value.Put());
        if (FAILED(hr)) return hr;
        if (value.type() == VT_DISPATCH) return DISP_E_TYPEMISMATCH;
        return Convert(value.get(), flags, type, out);
    }
    if (type == VT_BSTR) return ToText(source, flags, out);
    switch (type) {
        case VT_I2:
        case VT_I4:
        case VT_UI1:
        case VT_UI4:
        case VT_R8:
        case VT_DATE:
        case VT_BOOL:
            return ToValue(source, type, out);
        default:
            // Targets outside this list, such as VT_UI2 or VT_I8, are reported as
            // DISP_E_BADVARTYPE.
            return DISP_E_BADVARTYPE;
    }
}

}  // namespace

HRESULT VariantChangeType(VARIANT* destination, const VARIANT* source, USHORT flags, VARTYPE type) {
    if (destination == nullptr || source == nullptr) return E_INVALIDARG;
    Variant value;  // the source with references followed
    // References are followed first, so a VT_BYREF source converts by its referenced value and
    // Convert never sees VT_BYREF.
    HRESULT hr = VariantCopyInd(value.ptr(), source);
    if (FAILED(hr)) return hr;
    VARIANT result;
    // The result is built apart from destination, which is cleared and replaced only on success.
    // Destination may therefore be the same variant as source.
    VariantInit(&result);
    hr = Convert(value.get(), flags, type, &result);
    if (FAILED(hr)) {
        // A failed conversion may have partly filled result, for example by setting its vt, so it
        // is cleared before returning.
        VariantClear(&result);
        return hr;
    }
    VariantClear(destination);
    *destination = result;
    return S_OK;
}

}  // namespace com
