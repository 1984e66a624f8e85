/*
 * Converts MAPI property values between three forms: the SPropValue structures MAPI calls use, the
 * Property class that holds a tag and a std::variant value, and a flat byte encoding.
 * FromSPropValue copies everything out of the MAPI structure into owned C++ containers.
 * ToSPropValue copies back into memory chained to a caller's parent block with MAPIAllocateMore,
 * so freeing the parent frees every piece. Encode and Decode handle one value, and
 * EncodePropertyList and DecodePropertyList wrap a list of them with tags and byte lengths.
 * ConvertType and the two finders serve callers that match properties by tag, where a
 * PT_UNSPECIFIED query matches any type.
 */
#include "mapi/property.h"

#include <cstring>

#include "com/bstr.h"
#include "mapi/memory.h"

namespace mapi {

namespace {

template <class T>
using Vec = std::vector<T>;

// Copies `count` elements into MAPI memory tied to `parent`.
template <class T>
HRESULT CopyOut(void* parent, const T* data, size_t count, T** out) {
    *out = nullptr;
    // An empty array is left as a null pointer with S_OK, so MAPIAllocateMore is never asked for
    // zero bytes; callers store the element count themselves.
    if (count == 0) return S_OK;
    void* block = nullptr;
    // Chaining the block to parent means it is freed together with parent and needs no free of its
    // own.
    HRESULT hr = MAPIAllocateMore(static_cast<ULONG>(count * sizeof(T)), parent, &block);
    if (FAILED(hr)) return hr;
    std::memcpy(block, data, count * sizeof(T));
    *out = static_cast<T*>(block);
    return S_OK;
}

// Copies a string with its terminator into memory chained to parent, so size() + 1 code units are
// allocated; a three-unit u16string takes 8 bytes. An empty string still yields a one-unit buffer
// holding only the terminator, never a null pointer.
template <class Char>
HRESULT CopyText(void* parent, const std::basic_string<Char>& text, Char** out) {
    void* block = nullptr;
    HRESULT hr =
        MAPIAllocateMore(static_cast<ULONG>((text.size() + 1) * sizeof(Char)), parent, &block);
    if (FAILED(hr)) return hr;
    std::memcpy(block, text.c_str(), (text.size() + 1) * sizeof(Char));
    *out = static_cast<Char*>(block);
    return S_OK;
}

// Sets the byte count before copying, so after an allocation failure cb still holds the size while
// lpb stays null; an empty Binary gives cb 0 and a null lpb.
HRESULT CopyBinary(void* parent, const Binary& bytes, SBinary* out) {
    out->cb = static_cast<ULONG>(bytes.size());
    return CopyOut(parent, bytes.data(), bytes.size(), &out->lpb);
}

// Fills a MAPI string array: first the pointer array, then each string as its own block chained to
// parent. The count is stored up front; an empty list yields count 0 and a null array. The loop
// stops at the first failed copy and returns that HRESULT.
template <class Char>
HRESULT CopyTexts(void* parent, const Vec<std::basic_string<Char>>& texts, ULONG* count,
                  Char*** out) {
    *count = static_cast<ULONG>(texts.size());
    *out = nullptr;
    if (texts.empty()) return S_OK;
    void* block = nullptr;
    HRESULT hr = MAPIAllocateMore(static_cast<ULONG>(texts.size() * sizeof(Char*)), parent, &block);
    if (FAILED(hr)) return hr;
    *out = static_cast<Char**>(block);
    for (size_t i = 0; i < texts.size() && SUCCEEDED(hr); ++i)
        hr = CopyText(parent, texts[i], &(*out)[i]);
    return hr;
}

// Appends little-endian fixed-size values (the machine is little-endian).
template <class T>
void Put(Binary* out, const T& value) {
    // Copies the value's object bytes in memory order, so a std::uint32_t of 5 appends four bytes
    // with 5 first; Encode writes bool as an explicit byte instead of passing it here.
    const auto* bytes = reinterpret_cast<const BYTE*>(&value);
    out->insert(out->end(), bytes, bytes + sizeof(T));
}

// Writes a byte length as a 32-bit prefix followed by the bytes, the form Reader::Counted reads
// back; three bytes of data become seven bytes of output.
void PutCounted(Binary* out, const void* data, size_t size) {
    Put(out, static_cast<std::uint32_t>(size));
    const auto* bytes = static_cast<const BYTE*>(data);
    out->insert(out->end(), bytes, bytes + size);
}

// Walks a byte range front to back; every read first checks left_ and returns false instead of
// running past the end, and a failed Get leaves the position where it was. Decode treats anything
// short of AtEnd() after the last read as corrupt, so each read must consume exactly its share.
class Reader {
  public:
    Reader(const BYTE* data, size_t size) : data_(data), left_(size) {}
    template <class T>
    bool Get(T* value) {
        if (left_ < sizeof(T)) return false;
        std::memcpy(value, data_, sizeof(T));
        data_ += sizeof(T);
        left_ -= sizeof(T);
        return true;
    }
    // The rest of the bytes, as elements of T.
    template <class T>
    bool Rest(Vec<T>* values) {
        // Only a remainder that splits evenly is accepted: 5 bytes left fail for char16_t. Zero
        // bytes left give an empty vector without a copy.
        if (left_ % sizeof(T) != 0) return false;
        values->resize(left_ / sizeof(T));
        if (left_ > 0) std::memcpy(values->data(), data_, left_);
        left_ = 0;
        return true;
    }
    template <class T>
    bool Counted(Vec<T>* values) {
        std::uint32_t bytes = 0;
        // The length counts bytes, not elements, and must fit in what is left and split evenly
        // into T. Once read, the prefix stays consumed even if a check fails; callers give up on
        // false.
        if (!Get(&bytes) || bytes > left_ || bytes % sizeof(T) != 0) return false;
        values->resize(bytes / sizeof(T));
        if (bytes > 0) std::memcpy(values->data(), data_, bytes);
        data_ += bytes;
        left_ -= bytes;
        return true;
    }
    bool AtEnd() const { return left_ == 0; }
    // Marks everything consumed for the cases that take the whole input straight from the caller's
    // buffer, so the final AtEnd() check passes.
    void Skip() { left_ = 0; }
    size_t left() const { return left_; }

  private:
    const BYTE* data_;
    size_t left_;
};

// Reads a 32-bit count and then that many length-prefixed texts. Each text takes at least its
// 4-byte prefix, so a count above left()/4 cannot be satisfied and is rejected before the loop;
// with 10 bytes left at most 2 texts are allowed. Texts are appended to whatever the vector
// already holds.
template <class Char>
bool ReadTexts(Reader& reader, Vec<std::basic_string<Char>>* texts) {
    std::uint32_t count = 0;
    if (!reader.Get(&count) || count > reader.left() / 4) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        Vec<Char> chars;
        if (!reader.Counted(&chars)) return false;
        // The string is built from the code units as read, so embedded zero units stay in it.
        texts->emplace_back(chars.begin(), chars.end());
    }
    return true;
}

// Reads a 32-bit count and that many fixed-size values. The count is checked against
// left()/sizeof(T) before resize, so the allocation never exceeds what the input could hold: 12
// bytes left allow at most three int32 values.
template <class T>
bool ReadFixed(Reader& reader, Vec<T>* values) {
    std::uint32_t count = 0;
    if (!reader.Get(&count) || count > reader.left() / sizeof(T)) return false;
    values->resize(count);
    for (T& value : *values)
        if (!reader.Get(&value)) return false;
    return true;
}

}  // namespace

// Groups property types by how their values are stored. Types sharing a representation share an
// index, such as PT_LONG and PT_ERROR as 32-bit integers or PT_I8, PT_CURRENCY and PT_SYSTIME as
// 64-bit integers, and Decode switches on that index. Any type not listed, PT_UNSPECIFIED
// included, gives -1.
int Property::IndexFor(ULONG type) {
    switch (type) {
        case PT_NULL:
            return 0;
        case PT_I2:
            return 1;
        case PT_LONG:
        case PT_ERROR:
            return 2;
        case PT_R4:
            return 3;
        case PT_DOUBLE:
        case PT_APPTIME:
            return 4;
        case PT_BOOLEAN:
            return 5;
        case PT_I8:
        case PT_CURRENCY:
        case PT_SYSTIME:
            return 6;
        case PT_STRING8:
            return 7;
        case PT_UNICODE:
            return 8;
        case PT_CLSID:
            return 9;
        case PT_BINARY:
            return 10;
        case PT_MV_I2:
            return 11;
        case PT_MV_LONG:
            return 12;
        case PT_MV_DOUBLE:
            return 13;
        case PT_MV_I8:
        case PT_MV_SYSTIME:
            return 14;
        case PT_MV_STRING8:
            return 15;
        case PT_MV_UNICODE:
            return 16;
        case PT_MV_CLSID:
            return 17;
        case PT_MV_BINARY:
            return 18;
        default:
            return -1;
    }
}

// Builds the value in a local variant and touches property only after the switch succeeds, so an
// unsupported type or a null PT_CLSID pointer leaves property as it was. Null string pointers
// become empty strings, and a binary with a null pointer becomes empty whatever its cb says.
HRESULT Property::FromSPropValue(const SPropValue& source, Property* property) {
    const PropValueUnion& v = source.Value;
    Value value;
    switch (PROP_TYPE(source.ulPropTag)) {
        case PT_NULL:
            break;
        case PT_I2:
            value = std::int16_t{v.i};
            break;
        case PT_LONG:
            value = std::int32_t{v.l};
            break;
        case PT_ERROR:
            value = std::int32_t{v.err};
            break;
        case PT_R4:
            value = v.flt;
            break;
        case PT_DOUBLE:
            value = v.dbl;
            break;
        case PT_APPTIME:
            value = v.at;
            break;
        case PT_BOOLEAN:
            // Any nonzero value becomes true, so converting back writes 1.
            value = v.b != 0;
            break;
        case PT_I8:
            value = std::int64_t{v.li};
            break;
        case PT_CURRENCY:
            value = std::int64_t{v.cur};
            break;
        case PT_SYSTIME:
            // FILETIME is kept as its 64-bit tick count reinterpreted as signed; ToSPropValue
            // casts back the same way, so the round trip is exact.
            value = static_cast<std::int64_t>(win::FileTimeToUInt64(v.ft));
            break;
        case PT_STRING8:
            value = std::string(v.lpszA ? v.lpszA : "");
            break;
        case PT_UNICODE:
            value = std::u16string(v.lpszW ? v.lpszW : u"");
            break;
        case PT_CLSID:
            if (v.lpguid == nullptr) return MAPI_E_INVALID_PARAMETER;
            value = *v.lpguid;
            break;
        case PT_BINARY:
            value = Binary(v.bin.lpb, v.bin.lpb + (v.bin.lpb ? v.bin.cb : 0));
            break;
        case PT_MV_I2:
            // Multi-valued arrays are copied as pointer plus cValues; with cValues 0 the range is
            // empty and the pointer is not read.
            value = Vec<std::int16_t>(v.MVi.lpi, v.MVi.lpi + v.MVi.cValues);
            break;
        case PT_MV_LONG:
            value = Vec<std::int32_t>(v.MVl.lpl, v.MVl.lpl + v.MVl.cValues);
            break;
        case PT_MV_DOUBLE:
            value = Vec<double>(v.MVdbl.lpdbl, v.MVdbl.lpdbl + v.MVdbl.cValues);
            break;
        case PT_MV_I8:
            value = Vec<std::int64_t>(v.MVli.lpli, v.MVli.lpli + v.MVli.cValues);
            break;
        case PT_MV_SYSTIME: {
            Vec<std::int64_t> times;
            for (ULONG i = 0; i < v.MVft.cValues; ++i)
                times.push_back(static_cast<std::int64_t>(win::FileTimeToUInt64(v.MVft.lpft[i])));
            value = std::move(times);
            break;
        }
        case PT_MV_STRING8: {
            Vec<std::string> texts;
            for (ULONG i = 0; i < v.MVszA.cValues; ++i)
                texts.emplace_back(v.MVszA.lppszA[i] ? v.MVszA.lppszA[i] : "");
            value = std::move(texts);
            break;
        }
        case PT_MV_UNICODE: {
            Vec<std::u16string> texts;
            for (ULONG i = 0; i < v.MVszW.cValues; ++i)
                texts.emplace_back(v.MVszW.lppszW[i] ? v.MVszW.lppszW[i] : u"");
            value = std::move(texts);
            break;
        }
        case PT_MV_CLSID:
            value = Vec<GUID>(v.MVguid.lpguid, v.MVguid.lpguid + v.MVguid.cValues);
            break;
        case PT_MV_BINARY: {
            Vec<Binary> items;
            for (ULONG i = 0; i < v.MVbin.cValues; ++i) {
                const SBinary& b = v.MVbin.lpbin[i];
                items.emplace_back(b.lpb, b.lpb + (b.lpb ? b.cb : 0));
            }
            value = std::move(items);
            break;
        }
        default:
            return MAPI_E_TYPE_NO_SUPPORT;
    }
    property->tag = source.ulPropTag;
    property->value = std::move(value);
    return S_OK;
}

// Writes tag and value into target, copying strings, GUIDs and arrays into blocks chained to
// parent. Valid() is checked first; each std::get below throws std::bad_variant_access if value
// holds a different alternative than its case names.
HRESULT Property::ToSPropValue(void* parent, SPropValue* target) const {
    if (!Valid()) return MAPI_E_TYPE_NO_SUPPORT;
    target->ulPropTag = tag;
    target->dwAlignPad = 0;
    PropValueUnion& v = target->Value;
    // Zeroing the union first means pointer members not set by an empty or failed copy stay null.
    v = PropValueUnion();
    switch (PROP_TYPE(tag)) {
        case PT_NULL:
            return S_OK;
        case PT_I2:
            v.i = std::get<std::int16_t>(value);
            return S_OK;
        case PT_LONG:
            v.l = std::get<std::int32_t>(value);
            return S_OK;
        case PT_ERROR:
            v.err = std::get<std::int32_t>(value);
            return S_OK;
        case PT_R4:
            v.flt = std::get<float>(value);
            return S_OK;
        case PT_DOUBLE:
            v.dbl = std::get<double>(value);
            return S_OK;
        case PT_APPTIME:
            v.at = std::get<double>(value);
            return S_OK;
        case PT_BOOLEAN:
            v.b = std::get<bool>(value) ? 1 : 0;
            return S_OK;
        case PT_I8:
            v.li = std::get<std::int64_t>(value);
            return S_OK;
        case PT_CURRENCY:
            v.cur = std::get<std::int64_t>(value);
            return S_OK;
        case PT_SYSTIME:
            // The signed 64-bit value returns to FILETIME through the same unsigned cast
            // FromSPropValue used.
            v.ft = win::UInt64ToFileTime(static_cast<std::uint64_t>(std::get<std::int64_t>(value)));
            return S_OK;
        case PT_STRING8:
            return CopyText(parent, std::get<std::string>(value), &v.lpszA);
        case PT_UNICODE:
            return CopyText(parent, std::get<std::u16string>(value), &v.lpszW);
        case PT_CLSID:
            // A single GUID is still copied into chained memory because the union holds only a
            // pointer to it.
            return CopyOut(parent, &std::get<GUID>(value), 1, &v.lpguid);
        case PT_BINARY:
            return CopyBinary(parent, std::get<Binary>(value), &v.bin);
        case PT_MV_I2: {
            const auto& items = std::get<Vec<std::int16_t>>(value);
            v.MVi.cValues = static_cast<ULONG>(items.size());
            return CopyOut(parent, items.data(), items.size(), &v.MVi.lpi);
        }
        case PT_MV_LONG: {
            const auto& items = std::get<Vec<std::int32_t>>(value);
            v.MVl.cValues = static_cast<ULONG>(items.size());
            return CopyOut(parent, items.data(), items.size(), &v.MVl.lpl);
        }
        case PT_MV_DOUBLE: {
            const auto& items = std::get<Vec<double>>(value);
            v.MVdbl.cValues = static_cast<ULONG>(items.size());
            return CopyOut(parent, items.data(), items.size(), &v.MVdbl.lpdbl);
        }
        case PT_MV_I8: {
            const auto& items = std::get<Vec<std::int64_t>>(value);
            v.MVli.cValues = static_cast<ULONG>(items.size());
            return CopyOut(parent, items.data(), items.size(), &v.MVli.lpli);
        }
        case PT_MV_SYSTIME: {
            Vec<FILETIME> times;
            for (std::int64_t t : std::get<Vec<std::int64_t>>(value))
                times.push_back(win::UInt64ToFileTime(static_cast<std::uint64_t>(t)));
            v.MVft.cValues = static_cast<ULONG>(times.size());
            return CopyOut(parent, times.data(), times.size(), &v.MVft.lpft);
        }
        case PT_MV_STRING8:
            return CopyTexts(parent, std::get<Vec<std::string>>(value), &v.MVszA.cValues,
                             &v.MVszA.lppszA);
        case PT_MV_UNICODE:
            return CopyTexts(parent, std::get<Vec<std::u16string>>(value), &v.MVszW.cValues,
                             &v.MVszW.lppszW);
        case PT_MV_CLSID: {
            const auto& items = std::get<Vec<GUID>>(value);
            v.MVguid.cValues = static_cast<ULONG>(items.size());
            return CopyOut(parent, items.data(), items.size(), &v.MVguid.lpguid);
        }
        case PT_MV_BINARY: {
            const auto& items = std::get<Vec<Binary>>(value);
            v.MVbin.cValues = static_cast<ULONG>(items.size());
            void* block = nullptr;
            // An empty list keeps the null lpbin from the union reset. Otherwise the SBinary array
            // is allocated first and each item's bytes are chained after it, stopping at the first
            // failure.
            if (items.empty()) return S_OK;
            HRESULT hr = MAPIAllocateMore(static_cast<ULONG>(items.size() * sizeof(SBinary)),
                                          parent, &block);
            if (FAILED(hr)) return hr;
            v.MVbin.lpbin = static_cast<SBinary*>(block);
            for (size_t i = 0; i < items.size() && SUCCEEDED(hr); ++i)
                hr = CopyBinary(parent, items[i], &v.MVbin.lpbin[i]);
            return hr;
        }
        default:
            return MAPI_E_TYPE_NO_SUPPORT;
    }
}

// Produces the byte form of the value alone, without tag or outer length: nothing for PT_NULL, raw
// code units without terminator for strings, the bytes themselves for binary, one byte 0 or 1 for
// a boolean, and raw object bytes for other scalars. Lists start with a 32-bit count; fixed-size
// items follow raw, while strings and binaries each carry a 32-bit byte length. A
// Vec<std::int32_t> of {5, 7} takes 4 + 8 = 12 bytes; a list of one two-unit u16string takes 4 + 4
// + 4.
Binary Property::Encode() const {
    Binary out;
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
            } else if constexpr (std::is_same_v<T, std::string> ||
                                 std::is_same_v<T, std::u16string>) {
                const auto* bytes = reinterpret_cast<const BYTE*>(v.data());
                out.assign(bytes, bytes + v.size() * sizeof(typename T::value_type));
            } else if constexpr (std::is_same_v<T, Binary>) {
                out = v;
            } else if constexpr (std::is_same_v<T, Vec<std::string>> ||
                                 std::is_same_v<T, Vec<std::u16string>> ||
                                 std::is_same_v<T, Vec<Binary>>) {
                Put(&out, static_cast<std::uint32_t>(v.size()));
                for (const auto& item : v)
                    PutCounted(&out, item.data(), item.size() * sizeof(item[0]));
            } else if constexpr (std::is_same_v<T, Vec<std::int16_t>> ||
                                 std::is_same_v<T, Vec<std::int32_t>> ||
                                 std::is_same_v<T, Vec<double>> ||
                                 std::is_same_v<T, Vec<std::int64_t>> ||
                                 std::is_same_v<T, Vec<GUID>>) {
                Put(&out, static_cast<std::uint32_t>(v.size()));
                for (const auto& item : v)
                    Put(&out, item);
            } else if constexpr (std::is_same_v<T, bool>) {
                Put(&out, static_cast<BYTE>(v ? 1 : 0));
            } else {
                Put(&out, v);
            }
        },
        value);
    return out;
}

// Reverses Encode for a known tag: the tag's type picks the reading, and the result is accepted
// only if the read succeeds and uses every byte. A PT_LONG given 5 bytes or a PT_UNICODE given an
// odd length is MAPI_E_CORRUPT_DATA. property is written only on success.
HRESULT Property::Decode(ULONG tag, const BYTE* bytes, size_t size, Property* property) {
    int index = IndexFor(PROP_TYPE(tag));
    if (index < 0) return MAPI_E_TYPE_NO_SUPPORT;
    Reader reader(bytes, size);
    Value value;
    bool ok = true;
    // Each lambda takes a sample only to fix the type it reads and records success in ok. value is
    // assigned even on failure, since the check after the switch discards it.
    auto fixed = [&](auto sample) {
        ok = reader.Get(&sample);
        value = sample;
    };
    auto fixedList = [&](auto items) {
        ok = ReadFixed(reader, &items);
        value = std::move(items);
    };
    auto textList = [&](auto items) {
        ok = ReadTexts(reader, &items);
        value = std::move(items);
    };
    switch (index) {
        case 0:
            // PT_NULL carries no bytes, so any input at all is corrupt.
            ok = size == 0;
            break;
        case 1:
            fixed(std::int16_t{});
            break;
        case 2:
            fixed(std::int32_t{});
            break;
        case 3:
            fixed(float{});
            break;
        case 4:
            fixed(double{});
            break;
        case 5: {
            BYTE flag = 0;
            ok = reader.Get(&flag);
            value = flag != 0;
            break;
        }
        case 6:
            fixed(std::int64_t{});
            break;
        case 7:
            // String8 and binary take the caller's bytes as they stand, and Skip() lets the
            // AtEnd() check pass.
            value = std::string(reinterpret_cast<const char*>(bytes), size);
            reader.Skip();
            break;
        case 8: {
            Vec<char16_t> chars;
            ok = reader.Rest(&chars);
            value = std::u16string(chars.begin(), chars.end());
            break;
        }
        case 9:
            fixed(GUID{});
            break;
        case 10:
            value = Binary(bytes, bytes + size);
            reader.Skip();
            break;
        case 11:
            fixedList(Vec<std::int16_t>{});
            break;
        case 12:
            fixedList(Vec<std::int32_t>{});
            break;
        case 13:
            fixedList(Vec<double>{});
            break;
        case 14:
            fixedList(Vec<std::int64_t>{});
            break;
        case 15:
            textList(Vec<std::string>{});
            break;
        case 16:
            textList(Vec<std::u16string>{});
            break;
        case 17:
            fixedList(Vec<GUID>{});
            break;
        case 18: {
            Vec<Binary> items;
            std::uint32_t count = 0;
            // Each binary needs at least its 4-byte length, so counts above left()/4 are rejected
            // before any item is read.
            ok = reader.Get(&count) && count <= reader.left() / 4;
            for (std::uint32_t i = 0; ok && i < count; ++i) {
                Binary item;
                ok = reader.Counted(&item);
                items.push_back(std::move(item));
            }
            value = std::move(items);
            break;
        }
        default:
            ok = false;
    }
    if (!ok || !reader.AtEnd()) return MAPI_E_CORRUPT_DATA;
    property->tag = tag;
    property->value = std::move(value);
    return S_OK;
}

// Writes a 32-bit count, then for each property its tag and its Encode() bytes behind a 32-bit
// length, so every entry takes at least 8 bytes.
Binary EncodePropertyList(const std::vector<Property>& properties) {
    Binary out;
    Put(&out, static_cast<std::uint32_t>(properties.size()));
    for (const Property& p : properties) {
        Put(&out, p.tag);
        Binary value = p.Encode();
        PutCounted(&out, value.data(), value.size());
    }
    return out;
}

HRESULT DecodePropertyList(const BYTE* bytes, size_t size, std::vector<Property>* properties) {
    properties->clear();
    Reader reader(bytes, size);
    std::uint32_t count = 0;
    // Since every entry needs at least 8 bytes, a count above size / 8 cannot fit and is refused
    // before reserve; a 20-byte input allows at most two entries.
    if (!reader.Get(&count) || count > size / 8) return MAPI_E_CORRUPT_DATA;
    properties->reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        ULONG tag = 0;
        Binary value;
        if (!reader.Get(&tag) || !reader.Counted(&value)) return MAPI_E_CORRUPT_DATA;
        Property p;
        // A value that fails its own decode makes the whole list corrupt; entries already pushed
        // stay in properties.
        HRESULT hr = Property::Decode(tag, value.data(), value.size(), &p);
        if (FAILED(hr)) return MAPI_E_CORRUPT_DATA;
        properties->push_back(std::move(p));
    }
    // Bytes left after the last entry also count as corruption.
    return reader.AtEnd() ? S_OK : MAPI_E_CORRUPT_DATA;
}

// Copies p into out with its type changed to type. Asking for the same type or PT_UNSPECIFIED
// copies tag and value unchanged; only PT_UNICODE and PT_STRING8 convert into each other, through
// UTF-8. Any other pair returns false with out->tag already set to the requested type and
// out->value untouched.
bool ConvertType(const Property& p, ULONG type, Property* out) {
    out->tag = CHANGE_PROP_TYPE(p.tag, type);
    ULONG have = PROP_TYPE(p.tag);
    if (type == have || type == PT_UNSPECIFIED) {
        out->tag = p.tag;
        out->value = p.value;
        return true;
    }
    if (have == PT_UNICODE && type == PT_STRING8) {
        out->value = Utf16ToUtf8(std::get<std::u16string>(p.value));
        return true;
    }
    if (have == PT_STRING8 && type == PT_UNICODE) {
        out->value = Utf8ToUtf16(std::get<std::string>(p.value));
        return true;
    }
    return false;
}

// Returns the first property in row whose tag equals tag. A query of type PT_UNSPECIFIED matches
// by property id alone, so the first entry with that id wins whatever its type.
const Property* FindProperty(const std::vector<Property>& row, ULONG tag) {
    for (const Property& p : row) {
        if (p.tag == tag || (PROP_TYPE(tag) == PT_UNSPECIFIED && PROP_ID(p.tag) == PROP_ID(tag)))
            return &p;
    }
    return nullptr;
}

// Does the same lookup over a raw SPropValue array of count entries; a null array gives null.
const SPropValue* PpropFindProp(const SPropValue* props, ULONG count, ULONG tag) {
    if (props == nullptr) return nullptr;
    for (ULONG i = 0; i < count; ++i) {
        ULONG have = props[i].ulPropTag;
        if (have == tag || (PROP_TYPE(tag) == PT_UNSPECIFIED && PROP_ID(have) == PROP_ID(tag)))
            return &props[i];
    }
    return nullptr;
}

}  // namespace mapi
