/*
 * Converts COM values (VARIANTs, SAFEARRAY vectors, BSTRs, EXCEPINFO and the thread's error
 * object) to and from sd-bus messages and back. Each VARIANT crosses as a (qv) struct: its VARTYPE
 * exactly as held, then a D-Bus variant whose signature Signature derives from that type.
 * WritePayload and ReadPayload dispatch on the type and recurse through the variant and array
 * helpers, with depth capped by kMaxDepth. WriteValues packs a list of values into one byte array
 * of records, followed by an a(qv) list for values a record cannot hold. ValuesReader mirrors this
 * and is used in order: Open, Head for each head part, Start, Next once per value, then Close.
 */
#include "wire_value.h"

#include <cstring>

#include "com/bstr.h"
#include "com/errorinfo.h"
#include "com/safearray.h"
#include "com/variant.h"
#include "safearray_internal.h"

namespace com::wire {

namespace {

// Depth grows by one for each nested VARIANT or array level, and both WritePayload and ReadPayload
// stop once it passes 16, which bounds recursion on received data.
constexpr int kMaxDepth = 16;                 // nested variants and arrays
// ReadArray refuses a count above 1048576 before it creates the vector.
constexpr std::uint32_t kMaxArray = 1 << 20;  // elements of one array

// The D-Bus signature of a value of `type` (without VT_BYREF); null when it cannot cross.
const char* Signature(VARTYPE type) {
    // Every array type maps to one signature (uint count, int lower bound, one variant per
    // element), so the element type travels only in the VARTYPE sent beside it. EMPTY and NULL
    // send a placeholder byte, R4 widens to double, CY goes as its 64-bit integer, BSTR as (baq)
    // and interfaces as (yt), which the Connection writes.
    if (type & VT_ARRAY) return "(uiav)";
    switch (type) {
        case VT_EMPTY:
        case VT_NULL:
        case VT_I1:
        case VT_UI1:
            return "y";
        case VT_I2:
            return "n";
        case VT_UI2:
            return "q";
        case VT_BOOL:
            return "b";
        case VT_I4:
        case VT_INT:
        case VT_ERROR:
            return "i";
        case VT_UI4:
        case VT_UINT:
            return "u";
        case VT_R4:
        case VT_R8:
        case VT_DATE:
            return "d";
        case VT_CY:
        case VT_I8:
            return "x";
        case VT_UI8:
            return "t";
        case VT_BSTR:
            return "(baq)";
        case VT_DISPATCH:
        case VT_UNKNOWN:
            return "(yt)";
        case VT_VARIANT:
            return "(qv)";
        default:
            return nullptr;
    }
}

// Reads a basic D-Bus value of type T into `storage` as U.
template <class T, class U>
int ReadAs(sd_bus_message* m, char code, void* storage) {
    // A zero return means the container held no further item, so it becomes -EBADMSG and the
    // caller sees a failure. Storage gets sizeof(U) bytes, so ReadAs<double, float> reads 8 bytes
    // and stores 4.
    T value{};
    int r = sd_bus_message_read_basic(m, code, &value);
    if (r <= 0) return r < 0 ? r : -EBADMSG;
    U converted = static_cast<U>(value);
    std::memcpy(storage, &converted, sizeof converted);
    return 1;
}

// Takes sizeof(U) bytes from storage and converts them to the D-Bus type T. For VT_BOOL the 16-bit
// VARIANT_BOOL becomes the int that sd-bus takes for 'b'; for VT_R4 four bytes widen to an 8-byte
// double.
template <class T, class U>
int WriteAs(sd_bus_message* m, char code, const void* storage) {
    U value{};
    std::memcpy(&value, storage, sizeof value);
    T converted = static_cast<T>(value);
    return sd_bus_message_append_basic(m, code, &converted);
}

// These are declared up front because payloads, variants and arrays recurse into one another.
HRESULT WritePayload(Connection& c, sd_bus_message* m, VARTYPE type, const void* storage,
                     int depth);
HRESULT ReadPayload(Connection& c, sd_bus_message* m, VARTYPE type, void* storage, int depth);
HRESULT WriteVariantAt(Connection& c, sd_bus_message* m, const VARIANT& value, int depth);
HRESULT ReadVariantAt(Connection& c, sd_bus_message* m, VARIANT* value, VARTYPE* sent, int depth);

// Only the first dimension's count and lower bound are written, so the array crosses as a vector.
// A null array is sent as count 0 and lower bound 0. Element i is read at i times cbElements;
// element 3 of a 4-byte array, for example, starts at byte 12.
HRESULT WriteArray(Connection& c, sd_bus_message* m, VARTYPE element, SAFEARRAY* array, int depth) {
    std::uint32_t count = array ? array->rgsabound[0].cElements : 0;
    std::int32_t lower = array ? array->rgsabound[0].lLbound : 0;
    if (sd_bus_message_append(m, "u", count) < 0 || sd_bus_message_append(m, "i", lower) < 0 ||
        sd_bus_message_open_container(m, 'a', "v") < 0)
        return E_OUTOFMEMORY;
    const char* signature = Signature(element);
    if (signature == nullptr) return DISP_E_BADVARTYPE;
    void* data = nullptr;
    // Data is locked only when there are elements, so a null array never reaches
    // SafeArrayAccessData. The unlock below uses the same condition.
    if (count > 0 && FAILED(SafeArrayAccessData(array, &data))) return E_UNEXPECTED;
    HRESULT hr = S_OK;
    // The loop stops at the first failure, but the array is still unlocked before the function
    // returns.
    for (std::uint32_t i = 0; i < count && SUCCEEDED(hr); ++i) {
        const void* item = static_cast<const BYTE*>(data) + size_t{i} * array->cbElements;
        hr = CheckBus(sd_bus_message_open_container(m, 'v', signature));
        if (SUCCEEDED(hr)) hr = WritePayload(c, m, element, item, depth + 1);
        if (SUCCEEDED(hr)) hr = CheckBus(sd_bus_message_close_container(m));
    }
    if (count > 0) SafeArrayUnaccessData(array);
    if (SUCCEEDED(hr)) hr = CheckBus(sd_bus_message_close_container(m));
    return hr;
}

// Reads the header, checks the count against kMaxArray, then builds a vector of the element type
// and fills it element by element. The new array passes to *out only on success. On any failure it
// is destroyed and *out is left untouched.
HRESULT ReadArray(Connection& c, sd_bus_message* m, VARTYPE element, SAFEARRAY** out, int depth) {
    std::uint32_t count = 0;
    std::int32_t lower = 0;
    if (sd_bus_message_read(m, "u", &count) <= 0 || sd_bus_message_read(m, "i", &lower) <= 0 ||
        count > kMaxArray)
        return RPC_E_INVALID_DATA;
    const char* signature = Signature(element);
    if (signature == nullptr) return DISP_E_BADVARTYPE;
    if (sd_bus_message_enter_container(m, 'a', "v") <= 0) return RPC_E_INVALID_DATA;
    // A null result is reported as DISP_E_BADVARTYPE whatever its cause.
    SAFEARRAY* array = SafeArrayCreateVector(element, lower, count);
    if (array == nullptr) return DISP_E_BADVARTYPE;
    void* data = nullptr;
    // With a count of 0, data stays null, so the unlock below is skipped.
    HRESULT hr = count > 0 ? SafeArrayAccessData(array, &data) : S_OK;
    // Every element the count announces must be there; extra ones are refused.
    for (std::uint32_t i = 0; i < count && SUCCEEDED(hr); ++i) {
        // Each element must be a variant with exactly the element's signature. The enter call
        // returns 0 once the array has run out, so an array with too few elements fails here.
        if (sd_bus_message_enter_container(m, 'v', signature) <= 0) {
            hr = RPC_E_INVALID_DATA;
            break;
        }
        void* item = static_cast<BYTE*>(data) + size_t{i} * array->cbElements;
        hr = ReadPayload(c, m, element, item, depth + 1);
        if (SUCCEEDED(hr)) hr = CheckBus(sd_bus_message_exit_container(m));
    }
    if (count > 0 && data != nullptr) SafeArrayUnaccessData(array);
    if (SUCCEEDED(hr) && sd_bus_message_at_end(m, 0) <= 0) hr = RPC_E_INVALID_DATA;
    if (SUCCEEDED(hr)) hr = CheckBus(sd_bus_message_exit_container(m));
    // SafeArrayDestroy also releases the elements already read, such as BSTRs or interfaces.
    if (FAILED(hr)) {
        SafeArrayDestroy(array);
        return hr;
    }
    *out = array;
    return S_OK;
}

HRESULT WritePayload(Connection& c, sd_bus_message* m, VARTYPE type, const void* storage,
                     int depth) {
    // storage points at the value's bytes as laid out in a VARIANT union or a SAFEARRAY element.
    // For an array type it holds the SAFEARRAY pointer.
    if (depth > kMaxDepth) return DISP_E_BADVARTYPE;
    if (type & VT_ARRAY) {
        // The struct matches the "(uiav)" that Signature gives every array type, so the variant
        // the caller opened holds exactly one struct.
        if (sd_bus_message_open_container(m, 'r', "uiav") < 0) return E_OUTOFMEMORY;
        HRESULT hr = WriteArray(c, m, static_cast<VARTYPE>(type & VT_TYPEMASK),
                                *static_cast<SAFEARRAY* const*>(storage), depth);
        return SUCCEEDED(hr) ? CheckBus(sd_bus_message_close_container(m)) : hr;
    }
    switch (type) {
        // EMPTY and NULL carry no value, but they still fill the variant opened with signature "y"
        // by writing a zero byte.
        case VT_EMPTY:
        case VT_NULL: {
            std::uint8_t none = 0;
            return CheckBus(sd_bus_message_append_basic(m, 'y', &none));
        }
        case VT_I1:
        case VT_UI1:
            return CheckBus(WriteAs<std::uint8_t, std::uint8_t>(m, 'y', storage));
        case VT_I2:
            return CheckBus(WriteAs<std::int16_t, std::int16_t>(m, 'n', storage));
        case VT_UI2:
            return CheckBus(WriteAs<std::uint16_t, std::uint16_t>(m, 'q', storage));
        case VT_BOOL:
            return CheckBus(WriteAs<int, VARIANT_BOOL>(m, 'b', storage));
        case VT_I4:
        case VT_INT:
        case VT_ERROR:
            return CheckBus(WriteAs<std::int32_t, std::int32_t>(m, 'i', storage));
        case VT_UI4:
        case VT_UINT:
            return CheckBus(WriteAs<std::uint32_t, std::uint32_t>(m, 'u', storage));
        case VT_R4:
            return CheckBus(WriteAs<double, float>(m, 'd', storage));
        case VT_R8:
        case VT_DATE:
            return CheckBus(WriteAs<double, double>(m, 'd', storage));
        case VT_CY:
        case VT_I8:
            return CheckBus(WriteAs<std::int64_t, std::int64_t>(m, 'x', storage));
        case VT_UI8:
            return CheckBus(WriteAs<std::uint64_t, std::uint64_t>(m, 't', storage));
        case VT_BSTR:
            return WriteBstr(m, *static_cast<const BSTR*>(storage));
        case VT_DISPATCH:
        case VT_UNKNOWN:
            // Interface pointers are handed to the Connection, which writes the (yt) form.
            return c.WriteObject(m, *static_cast<IUnknown* const*>(storage));
        case VT_VARIANT:
            // This is reached for a VARIANT array element or the target of VT_BYREF|VT_VARIANT.
            // The VARIANT there is written as a full (qv), one level deeper.
            return WriteVariantAt(c, m, *static_cast<const VARIANT*>(storage), depth + 1);
        default:
            return DISP_E_BADVARTYPE;
    }
}

// Mirrors WritePayload, type for type. A bad shape or missing item fails as RPC_E_INVALID_DATA or
// as the error CheckBus returns.
HRESULT ReadPayload(Connection& c, sd_bus_message* m, VARTYPE type, void* storage, int depth) {
    if (depth > kMaxDepth) return RPC_E_INVALID_DATA;
    if (type & VT_ARRAY) {
        if (sd_bus_message_enter_container(m, 'r', "uiav") <= 0) return RPC_E_INVALID_DATA;
        HRESULT hr = ReadArray(c, m, static_cast<VARTYPE>(type & VT_TYPEMASK),
                               static_cast<SAFEARRAY**>(storage), depth);
        return SUCCEEDED(hr) ? CheckBus(sd_bus_message_exit_container(m)) : hr;
    }
    switch (type) {
        case VT_EMPTY:
        case VT_NULL: {
            std::uint8_t none = 0;
            return CheckBus(sd_bus_message_read_basic(m, 'y', &none));
        }
        case VT_I1:
        case VT_UI1:
            return CheckBus(ReadAs<std::uint8_t, std::uint8_t>(m, 'y', storage));
        case VT_I2:
            return CheckBus(ReadAs<std::int16_t, std::int16_t>(m, 'n', storage));
        case VT_UI2:
            return CheckBus(ReadAs<std::uint16_t, std::uint16_t>(m, 'q', storage));
        // The bool is read by hand rather than with ReadAs so that any nonzero value becomes
        // VARIANT_TRUE; a received 1, for example, is stored as -1.
        case VT_BOOL: {
            int value = 0;
            if (sd_bus_message_read_basic(m, 'b', &value) <= 0) return RPC_E_INVALID_DATA;
            VARIANT_BOOL flag = value ? VARIANT_TRUE : VARIANT_FALSE;
            std::memcpy(storage, &flag, sizeof flag);
            return S_OK;
        }
        case VT_I4:
        case VT_INT:
        case VT_ERROR:
            return CheckBus(ReadAs<std::int32_t, std::int32_t>(m, 'i', storage));
        case VT_UI4:
        case VT_UINT:
            return CheckBus(ReadAs<std::uint32_t, std::uint32_t>(m, 'u', storage));
        case VT_R4:
            return CheckBus(ReadAs<double, float>(m, 'd', storage));
        case VT_R8:
        case VT_DATE:
            return CheckBus(ReadAs<double, double>(m, 'd', storage));
        case VT_CY:
        case VT_I8:
            return CheckBus(ReadAs<std::int64_t, std::int64_t>(m, 'x', storage));
        case VT_UI8:
            return CheckBus(ReadAs<std::uint64_t, std::uint64_t>(m, 't', storage));
        case VT_BSTR:
            return ReadBstr(m, static_cast<BSTR*>(storage));
        case VT_DISPATCH:
        case VT_UNKNOWN:
            return c.ReadObject(m, type, static_cast<IUnknown**>(storage));
        case VT_VARIANT: {
            VARTYPE sent = 0;
            auto* nested = static_cast<VARIANT*>(storage);
            HRESULT hr = ReadVariantAt(c, m, nested, &sent, depth + 1);
            // A nested VARIANT must carry a value of its own. If it was sent as a reference, the
            // read is refused.
            return SUCCEEDED(hr) && (sent & VT_BYREF) ? RPC_E_INVALID_DATA : hr;
        }
        default:
            return RPC_E_INVALID_DATA;
    }
}

// Writes (qv): the VARTYPE as held, VT_BYREF included, then the payload. A by-reference value is
// written as the value it points to, so the reader gets the data and learns from the VARTYPE that
// it was a reference. A plain VT_VARIANT is refused because a VARIANT cannot hold one in place;
// only VT_BYREF|VT_VARIANT passes.
HRESULT WriteVariantAt(Connection& c, sd_bus_message* m, const VARIANT& value, int depth) {
    VARTYPE type = WithoutByRef(value.vt);
    bool byRef = (value.vt & VT_BYREF) != 0;
    const char* signature = Signature(type);
    if (signature == nullptr || (type == VT_VARIANT && !byRef)) return DISP_E_BADVARTYPE;
    // In-place values start at lVal, the start of the value union, so one offset serves every
    // type.
    const void* storage = byRef ? value.byref : static_cast<const void*>(&value.lVal);
    if (byRef && storage == nullptr) return E_INVALIDARG;
    if (sd_bus_message_open_container(m, 'r', "qv") < 0 ||
        sd_bus_message_append_basic(m, 'q', &value.vt) < 0 ||
        sd_bus_message_open_container(m, 'v', signature) < 0)
        return E_OUTOFMEMORY;
    HRESULT hr = WritePayload(c, m, type, storage, depth);
    if (SUCCEEDED(hr)) hr = CheckBus(sd_bus_message_close_container(m));
    if (SUCCEEDED(hr)) hr = CheckBus(sd_bus_message_close_container(m));
    return hr;
}

// Reads a (qv) into *value and reports the VARTYPE as sent in *sent, by-reference bit included.
// The result always holds its value in place, with vt stripped of VT_BYREF. *value is overwritten
// without being cleared, and on failures after the payload is entered it goes to VariantClear, so
// callers pass an empty, initialized VARIANT.
HRESULT ReadVariantAt(Connection& c, sd_bus_message* m, VARIANT* value, VARTYPE* sent, int depth) {
    VARTYPE vt = 0;
    if (sd_bus_message_enter_container(m, 'r', "qv") <= 0 ||
        sd_bus_message_read_basic(m, 'q', &vt) <= 0)
        return RPC_E_INVALID_DATA;
    VARTYPE type = WithoutByRef(vt);
    *sent = vt;
    const char* signature = Signature(type);
    // The same rule as on the writing side applies: a VT_VARIANT is accepted only as a reference.
    if (signature == nullptr || (type == VT_VARIANT && !(vt & VT_BYREF)) ||
        sd_bus_message_enter_container(m, 'v', signature) <= 0)
        return RPC_E_INVALID_DATA;
    HRESULT hr = S_OK;
    // The target of a by-reference VARIANT is itself a (qv) and is read straight into *value. A
    // target that was itself a reference is refused, so at most one level of reference crosses.
    if (type == VT_VARIANT) {
        // A by-reference VARIANT: the value it pointed to.
        VARTYPE nested = 0;
        hr = ReadVariantAt(c, m, value, &nested, depth + 1);
        if (SUCCEEDED(hr) && (nested & VT_BYREF)) hr = RPC_E_INVALID_DATA;
    } else {
        // The payload is read into a local VARIANT and copied out only when it is complete. vt is
        // set afterwards, so VT_BYREF never reaches the result.
        VARIANT read;
        VariantInit(&read);
        hr = ReadPayload(c, m, type, &read.lVal, depth);
        if (SUCCEEDED(hr)) {
            read.vt = type;
            *value = read;
        }
    }
    if (SUCCEEDED(hr)) hr = CheckBus(sd_bus_message_exit_container(m));
    if (SUCCEEDED(hr)) hr = CheckBus(sd_bus_message_exit_container(m));
    // This also covers a failure at one of the exits after *value was set, freeing any BSTR or
    // array it took.
    if (FAILED(hr)) VariantClear(value);
    return hr;
}

// Bytes of the value in a record of `type` (without VT_BYREF); -1 when the record holds no
// value (strings have their own layout, other types go in the list of other values).
int ScalarSize(VARTYPE type) {
    // For example, VT_I4 gives 4, VT_CY gives 8 and VT_EMPTY gives 0. BSTR, interfaces, VARIANT
    // and any type ElementSize gives 0 for return -1.
    switch (type) {
        case VT_EMPTY:
        case VT_NULL:
            return 0;
        case VT_BSTR:
        case VT_UNKNOWN:
        case VT_DISPATCH:
        case VT_VARIANT:
            return -1;
        default: {
            const ULONG size = detail::ElementSize(type);  // a scalar's size, 0 for the others
            return size == 0 ? -1 : static_cast<int>(size);
        }
    }
}

// A record is a 2-byte vt. For a scalar, its raw bytes follow. For a BSTR, a 4-byte length
// follows, then that many UTF-16 units. Any other type has nothing after the vt.
constexpr size_t kTypeSize = sizeof(VARTYPE);
constexpr size_t kLengthSize = sizeof(std::uint32_t);
// This length marks a null BSTR, so a null BSTR stays distinct from an empty string, whose length
// is 0.
constexpr std::uint32_t kNullString = 0xFFFFFFFF;
constexpr size_t kFlagSize = 1;  // before the records: whether the list of other values follows

// Where the value of `value` is: in place, or what a by-reference VARIANT points to.
const void* Storage(const VARIANT& value) {
    // A by-reference VARIANT may hold a null pointer here; callers check for it.
    return value.vt & VT_BYREF ? value.byref : static_cast<const void*>(&value.lVal);
}

// True when the record of `value` holds its value.
bool InRecord(const VARIANT& value) {
    // A by-reference value with a null pointer goes to the list of other values, where
    // WriteVariantAt refuses it with E_INVALIDARG.
    VARTYPE type = WithoutByRef(value.vt);
    return (type == VT_BSTR || ScalarSize(type) >= 0) && Storage(value) != nullptr;
}

// Must equal what PutRecord writes, because WriteValues reserves the space in advance. A BSTR of 3
// characters takes 2 + 4 + 6 = 12 bytes, a VT_R8 takes 10, and a value outside the record takes 2.
// A null BSTR takes 6, since SysStringLen of null is 0.
size_t RecordSize(const VARIANT& value) {
    if (!InRecord(value)) return kTypeSize;
    VARTYPE type = WithoutByRef(value.vt);
    if (type != VT_BSTR) return kTypeSize + static_cast<size_t>(ScalarSize(type));
    return kTypeSize + kLengthSize +
           size_t{SysStringLen(*static_cast<const BSTR*>(Storage(value)))} * sizeof(OLECHAR);
}

// Writes vt with its VT_BYREF bit so the reader can tell a reference was sent, copies the bytes it
// points to, and returns the position after the record.
std::uint8_t* PutRecord(std::uint8_t* at, const VARIANT& value) {
    std::memcpy(at, &value.vt, kTypeSize);
    at += kTypeSize;
    if (!InRecord(value)) return at;
    VARTYPE type = WithoutByRef(value.vt);
    if (type != VT_BSTR) {
        const size_t size = static_cast<size_t>(ScalarSize(type));
        std::memcpy(at, Storage(value), size);
        return at + size;
    }
    BSTR text = *static_cast<const BSTR*>(Storage(value));
    std::uint32_t length = text == nullptr ? kNullString : SysStringLen(text);
    std::memcpy(at, &length, kLengthSize);
    at += kLengthSize;
    if (text == nullptr) return at;
    std::memcpy(at, text, size_t{length} * sizeof(OLECHAR));
    return at + size_t{length} * sizeof(OLECHAR);
}

}  // namespace

// Holds up to kFew pointers inline. On the first overflow it copies them into more_ and uses only
// more_ from then on, so readers must use more_ whenever it is non-empty. Only pointers are kept,
// so the VARIANTs must outlive this object.
void ValueRefs::Add(const VARIANT* value) {
    if (more_.empty() && size_ < kFew) {
        few_[size_++] = value;
        return;
    }
    if (more_.empty()) more_.assign(few_, few_ + size_);
    more_.push_back(value);
}

// Builds one 'ay' array from the head parts verbatim, a flag byte and one record per value. If any
// value lacks a record, an a(qv) list of those values follows in order. For example, an 8-byte
// head with an I4 and a VT_UNKNOWN sizes to 8 + 1 + 6 + 2 = 17 bytes, with the flag set to 1 and a
// list of one entry.
HRESULT WriteValues(Connection& connection, sd_bus_message* m,
                    std::span<const VARIANT* const> values,
                    std::initializer_list<std::span<const std::uint8_t>> head) {
    size_t size = kFlagSize;
    for (std::span<const std::uint8_t> part : head)
        size += part.size();
    bool others = false;
    for (const VARIANT* value : values) {
        size += RecordSize(*value);
        others = others || !InRecord(*value);
    }
    void* space = nullptr;
    // The whole array is reserved in one call, so its size has to be known first.
    if (sd_bus_message_append_array_space(m, 'y', size, &space) < 0) return E_OUTOFMEMORY;
    auto* at = static_cast<std::uint8_t*>(space);
    for (std::span<const std::uint8_t> part : head) {
        if (!part.empty()) std::memcpy(at, part.data(), part.size());
        at += part.size();
    }
    *at++ = others ? 1 : 0;
    for (const VARIANT* value : values)
        at = PutRecord(at, *value);
    // When every value fits its record, no list is written at all, so the reader learns from the
    // flag whether to expect one.
    if (!others) return S_OK;
    if (sd_bus_message_open_container(m, 'a', "(qv)") < 0) return E_OUTOFMEMORY;
    for (const VARIANT* value : values)
        if (!InRecord(*value)) {
            HRESULT hr = WriteVariant(connection, m, *value);
            if (FAILED(hr)) return hr;
        }
    return CheckBus(sd_bus_message_close_container(m));
}

// The byte array is used in place inside the message, so the message must outlive reads through
// at_ and end_. An empty array may come back as a null pointer, and then end_ equals at_.
HRESULT ValuesReader::Open() {
    const void* data = nullptr;
    size_t size = 0;
    if (sd_bus_message_read_array(m_, 'y', &data, &size) < 0) return RPC_E_INVALID_DATA;
    at_ = static_cast<const std::uint8_t*>(data);
    end_ = at_ + (data ? size : 0);
    return S_OK;
}

// Returns the next size bytes and advances past them. If fewer bytes remain, it returns null and
// consumes nothing.
const std::uint8_t* ValuesReader::Head(size_t size) {
    if (static_cast<size_t>(end_ - at_) < size) return nullptr;
    const std::uint8_t* head = at_;
    at_ += size;
    return head;
}

// The flag must be 0 or 1. When it is 1, the a(qv) list is entered here; Next reads from it and
// Close leaves it.
HRESULT ValuesReader::Start() {
    const std::uint8_t* flag = Head(kFlagSize);
    if (flag == nullptr || *flag > 1) return RPC_E_INVALID_DATA;
    others_ = *flag == 1;
    if (others_ && sd_bus_message_enter_container(m_, 'a', "(qv)") <= 0) return RPC_E_INVALID_DATA;
    return S_OK;
}

// Reads one record into *value and reports its vt as sent in *sent. Scalars are copied into the
// union at lVal, and a null BSTR leaves bstrVal null. Other types come from the list, and their
// sent VARTYPE must match the record's.
HRESULT ValuesReader::Next(VARIANT* value, VARTYPE* sent) {
    VARTYPE vt = 0;
    if (static_cast<size_t>(end_ - at_) < kTypeSize) return RPC_E_INVALID_DATA;
    std::memcpy(&vt, at_, kTypeSize);
    at_ += kTypeSize;
    const size_t left = static_cast<size_t>(end_ - at_);
    const VARTYPE type = WithoutByRef(vt);
    const int scalar = ScalarSize(type);
    VARIANT read;
    VariantInit(&read);
    if (scalar >= 0) {
        if (left < static_cast<size_t>(scalar)) return RPC_E_INVALID_DATA;
        std::memcpy(&read.lVal, at_, static_cast<size_t>(scalar));
        at_ += scalar;
        // Any nonzero bool received is normalized; a stored 1, for example, becomes VARIANT_TRUE.
        if (type == VT_BOOL) read.boolVal = read.boolVal ? VARIANT_TRUE : VARIANT_FALSE;
    } else if (type == VT_BSTR) {
        std::uint32_t length = 0;
        if (left < kLengthSize) return RPC_E_INVALID_DATA;
        std::memcpy(&length, at_, kLengthSize);
        at_ += kLengthSize;
        if (length != kNullString) {
            const size_t bytes = size_t{length} * sizeof(OLECHAR);
            // left was measured before the length was taken, hence the subtraction; left is
            // already known to be at least kLengthSize. A length of 3, for example, needs 6 more
            // bytes.
            if (bytes > left - kLengthSize) return RPC_E_INVALID_DATA;
            // This allocates length units plus a terminator, and the copy below fills them.
            read.bstrVal = SysAllocStringLen(nullptr, length);
            if (read.bstrVal == nullptr) return E_OUTOFMEMORY;
            std::memcpy(read.bstrVal, at_, bytes);
            at_ += bytes;
        }
    } else {
        // The value is the next of the list, sent as the record says (a list the byte
        // array said is not there: what follows it in the message is no value of it).
        if (!others_) return RPC_E_INVALID_DATA;
        HRESULT hr = ReadVariant(connection_, m_, value, sent);
        if (SUCCEEDED(hr) && *sent != vt) hr = RPC_E_INVALID_DATA;
        if (FAILED(hr)) VariantClear(value);
        return hr;
    }
    // The result holds the value in place without VT_BYREF, while *sent keeps the bit as it was
    // received.
    read.vt = type;
    *value = read;
    *sent = vt;
    return S_OK;
}

// Every byte of the array must have been consumed and, when the list exists, every entry in it, so
// surplus data fails here.
HRESULT ValuesReader::Close() {
    if (at_ != end_) return RPC_E_INVALID_DATA;
    if (!others_) return S_OK;
    if (sd_bus_message_at_end(m_, 0) <= 0) return RPC_E_INVALID_DATA;
    return CheckBus(sd_bus_message_exit_container(m_));
}

// Top-level entry point, starting at depth 0.
HRESULT WriteVariant(Connection& connection, sd_bus_message* m, const VARIANT& value) {
    return WriteVariantAt(connection, m, value, 0);
}

// Top-level entry point, starting at depth 0.
HRESULT ReadVariant(Connection& connection, sd_bus_message* m, VARIANT* value, VARTYPE* sent) {
    return ReadVariantAt(connection, m, value, sent, 0);
}

// The flag separates a null string from an empty one, and both send an empty 'aq'. Characters go
// as raw UTF-16 units; SysStringLen of null is 0, so a null text appends no bytes.
HRESULT WriteBstr(sd_bus_message* m, BSTR text) {
    int isNull = text == nullptr;
    if (sd_bus_message_open_container(m, 'r', "baq") < 0 ||
        sd_bus_message_append_basic(m, 'b', &isNull) < 0 ||
        sd_bus_message_append_array(m, 'q', text ? text : u"",
                                    size_t{SysStringLen(text)} * sizeof(OLECHAR)) < 0 ||
        sd_bus_message_close_container(m) < 0)
        return E_OUTOFMEMORY;
    return S_OK;
}

// When the flag is set, any characters sent are ignored and *text is set to null. Otherwise size /
// 2 units are copied. *text is overwritten without freeing its old value.
HRESULT ReadBstr(sd_bus_message* m, BSTR* text) {
    int isNull = 0;
    const void* data = nullptr;
    size_t size = 0;
    if (sd_bus_message_enter_container(m, 'r', "baq") <= 0 ||
        sd_bus_message_read_basic(m, 'b', &isNull) <= 0 ||
        sd_bus_message_read_array(m, 'q', &data, &size) < 0 || sd_bus_message_exit_container(m) < 0)
        return RPC_E_INVALID_DATA;
    if (isNull) {
        *text = nullptr;
        return S_OK;
    }
    *text = SysAllocStringLen(static_cast<const OLECHAR*>(data ? data : u""),
                              static_cast<UINT>(size / sizeof(OLECHAR)));
    return *text ? S_OK : E_OUTOFMEMORY;
}

// Only wCode, the three strings, the help context and scode are sent; EXCEPINFO's other fields do
// not cross.
HRESULT WriteExcepInfo(sd_bus_message* m, const EXCEPINFO& info) {
    HRESULT hr = CheckBus(sd_bus_message_open_container(m, 'r', "q(baq)(baq)(baq)ui"));
    if (SUCCEEDED(hr)) hr = CheckBus(sd_bus_message_append_basic(m, 'q', &info.wCode));
    if (SUCCEEDED(hr)) hr = WriteBstr(m, info.bstrSource);
    if (SUCCEEDED(hr)) hr = WriteBstr(m, info.bstrDescription);
    if (SUCCEEDED(hr)) hr = WriteBstr(m, info.bstrHelpFile);
    if (SUCCEEDED(hr))
        hr = CheckBus(sd_bus_message_append(m, "ui", info.dwHelpContext, info.scode));
    if (SUCCEEDED(hr)) hr = CheckBus(sd_bus_message_close_container(m));
    return hr;
}

// *info is zeroed first, so strings not yet read stay null on failure. Strings already read stay
// in *info for the caller to free.
HRESULT ReadExcepInfo(sd_bus_message* m, EXCEPINFO* info) {
    *info = EXCEPINFO{};
    HRESULT hr = CheckBus(sd_bus_message_enter_container(m, 'r', "q(baq)(baq)(baq)ui"));
    if (SUCCEEDED(hr)) hr = CheckBus(sd_bus_message_read_basic(m, 'q', &info->wCode));
    if (SUCCEEDED(hr)) hr = ReadBstr(m, &info->bstrSource);
    if (SUCCEEDED(hr)) hr = ReadBstr(m, &info->bstrDescription);
    if (SUCCEEDED(hr)) hr = ReadBstr(m, &info->bstrHelpFile);
    if (SUCCEEDED(hr))
        hr = CheckBus(sd_bus_message_read(m, "ui", &info->dwHelpContext, &info->scode));
    if (SUCCEEDED(hr)) hr = CheckBus(sd_bus_message_exit_container(m));
    return hr;
}

// GetErrorInfo also clears the thread's error object, so the object is taken rather than copied.
// present_ is set only when an object existed.
void ErrorRecord::Take() {
    ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, info.Put()) != S_OK || !info) return;
    present_ = true;
    info->GetSource(source_.Put());
    info->GetDescription(description_.Put());
    info->GetHelpFile(helpFile_.Put());
    info->GetHelpContext(&helpContext_);
    info->GetGUID(&guid_);
}

// The fields are written even when no error is present, so the layout the reader expects never
// changes.
HRESULT ErrorRecord::Write(sd_bus_message* m) const {
    int present = present_;
    HRESULT hr = CheckBus(sd_bus_message_open_container(m, 'r', "b(baq)(baq)(baq)uay"));
    if (SUCCEEDED(hr)) hr = CheckBus(sd_bus_message_append_basic(m, 'b', &present));
    if (SUCCEEDED(hr)) hr = WriteBstr(m, source_.get());
    if (SUCCEEDED(hr)) hr = WriteBstr(m, description_.get());
    if (SUCCEEDED(hr)) hr = WriteBstr(m, helpFile_.get());
    if (SUCCEEDED(hr)) hr = CheckBus(sd_bus_message_append_basic(m, 'u', &helpContext_));
    if (SUCCEEDED(hr)) hr = CheckBus(AppendGuid(m, guid_));
    if (SUCCEEDED(hr)) hr = CheckBus(sd_bus_message_close_container(m));
    return hr;
}

// present_ becomes true only when the whole record was read and its flag was set.
HRESULT ErrorRecord::Read(sd_bus_message* m) {
    int present = 0;
    HRESULT hr = CheckBus(sd_bus_message_enter_container(m, 'r', "b(baq)(baq)(baq)uay"));
    if (SUCCEEDED(hr)) hr = CheckBus(sd_bus_message_read_basic(m, 'b', &present));
    if (SUCCEEDED(hr)) hr = ReadBstr(m, source_.Put());
    if (SUCCEEDED(hr)) hr = ReadBstr(m, description_.Put());
    if (SUCCEEDED(hr)) hr = ReadBstr(m, helpFile_.Put());
    if (SUCCEEDED(hr)) hr = CheckBus(sd_bus_message_read_basic(m, 'u', &helpContext_));
    if (SUCCEEDED(hr)) hr = CheckBus(ReadGuid(m, &guid_));
    if (SUCCEEDED(hr)) hr = CheckBus(sd_bus_message_exit_container(m));
    present_ = SUCCEEDED(hr) && present != 0;
    return hr;
}

// Recreates an error object from the fields and sets it on the calling thread, passing empty
// strings in place of null ones. Nothing happens when no error is present or the object cannot be
// created.
void ErrorRecord::Restore() const {
    if (!present_) return;
    ComPtr<ICreateErrorInfo> created;
    if (FAILED(CreateErrorInfo(created.Put()))) return;
    created->SetGUID(guid_);
    created->SetSource(source_.get() ? source_.get() : u"");
    created->SetDescription(description_.get() ? description_.get() : u"");
    created->SetHelpFile(helpFile_.get() ? helpFile_.get() : u"");
    created->SetHelpContext(helpContext_);
    ComPtr<IErrorInfo> info = QueryTo<IErrorInfo>(created.Get());
    SetErrorInfo(0, info.Get());
}

}  // namespace com::wire
