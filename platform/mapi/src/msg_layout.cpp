/*
 * Shared helpers for reading and writing message files: how each property type is kept and its
 * byte size, element names made from a prefix and 8 upper-case hex digits and parsed back, and
 * whole-stream reads and writes. ListElements sorts a storage's elements with shorter names first,
 * then by code units, and FindElement binary-searches that order, so it needs a list that came
 * from ListElements. Listing and reading first try the storage layer's direct calls and fall back
 * to the COM enumerator and stream interfaces only when those return E_NOINTERFACE.
 */
#include "msg_layout.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "storage/storage.h"

namespace mapi::msg {

Keeping KeepingOf(ULONG type) {
    // Types that Property::IndexFor rejects are not kept, whatever the switch below would say.
    if (Property::IndexFor(type) < 0) return Keeping::kNotKept;
    switch (type) {
        case PT_NULL:
            return Keeping::kNotKept;
        case PT_STRING8:
        case PT_UNICODE:
        case PT_BINARY:
        case PT_CLSID:
            return Keeping::kStream;
        case PT_MV_STRING8:
        case PT_MV_UNICODE:
        case PT_MV_BINARY:
            return Keeping::kValueStreams;
        default:
            // Multi-valued fixed types are packed into one stream, so PT_MV_LONG gives kStream
            // while PT_LONG gives kFixed.
            return (type & MV_FLAG) ? Keeping::kStream : Keeping::kFixed;
    }
}

size_t FixedSize(ULONG type) {
    // The multi-valued flag is cleared, so a multi-valued type gives the size of one element;
    // every type not listed takes 8 bytes.
    switch (type & ~MV_FLAG) {
        case PT_I2:
            return 2;
        case PT_BOOLEAN:
            return 1;
        case PT_LONG:
        case PT_ERROR:
        case PT_R4:
            return 4;
        case PT_CLSID:
            return 16;
        default:
            return 8;
    }
}

namespace {

void AppendHex8(ULONG value, std::u16string* text) {
    char16_t digits[8];
    // Digits are filled from the last one backwards, 4 bits at a time, so leading zeros are kept:
    // 0x1A gives "0000001A".
    for (int i = 7; i >= 0; --i, value >>= 4)
        digits[i] = u"0123456789ABCDEF"[value & 0xF];
    text->append(digits, 8);
}

}  // namespace

void ValueStreamName(ULONG tag, std::u16string* name) {
    // Room for the whole name at once (the index of a value stream included).
    name->reserve(std::size(kValuePrefix) + 17);
    name->assign(kValuePrefix);
    AppendHex8(tag, name);
}

void ValueStreamName(ULONG tag, ULONG index, std::u16string* name) {
    ValueStreamName(tag, name);
    name->push_back(u'-');
    AppendHex8(index, name);
}

std::u16string ValueStreamName(ULONG tag) {
    std::u16string name;
    ValueStreamName(tag, &name);
    return name;
}

std::u16string ValueStreamName(ULONG tag, ULONG index) {
    std::u16string name;
    ValueStreamName(tag, index, &name);
    return name;
}

void NumberedName(const char16_t* prefix, ULONG number, std::u16string* name) {
    name->assign(prefix);
    AppendHex8(number, name);
}

std::u16string NumberedName(const char16_t* prefix, ULONG number) {
    std::u16string name;
    NumberedName(prefix, number, &name);
    return name;
}

bool ParseNumbered(const std::u16string& name, const char16_t* prefix, ULONG* number) {
    std::u16string_view head(prefix);
    // The name must be exactly the prefix plus 8 digits. Lower-case digits are accepted here,
    // although the names made above use upper case.
    if (name.size() != head.size() + 8 || std::u16string_view(name).substr(0, head.size()) != head)
        return false;
    ULONG value = 0;
    for (size_t i = head.size(); i < name.size(); ++i) {
        char16_t c = name[i];
        ULONG digit = c >= u'0' && c <= u'9'   ? static_cast<ULONG>(c - u'0')
                      : c >= u'A' && c <= u'F' ? static_cast<ULONG>(c - u'A' + 10)
                      : c >= u'a' && c <= u'f' ? static_cast<ULONG>(c - u'a' + 10)
                                               : 16;
        if (digit == 16) return false;
        // Eight digits at 4 bits each give at most 32 bits.
        value = value << 4 | digit;
    }
    *number = value;
    return true;
}

namespace {

// Shorter names first, then by code units: among names of one length (the numbered names of
// one kind) that is code-unit order. A compound file lists its elements shorter names first
// too, so its list is mostly in this order already.
bool NameBefore(std::u16string_view a, std::u16string_view b) {
    // Names are ordered by length first, so "B" sorts before "AA".
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

void SortByName(ElementList* elements) {
    auto before = [](const Element& a, const Element& b) { return NameBefore(a.name, b.name); };
    // Sorting happens only when the list is out of order.
    if (!std::is_sorted(elements->begin(), elements->end(), before))
        std::sort(elements->begin(), elements->end(), before);
}

}  // namespace

HRESULT ListElements(IStorage* storage, ElementList* elements) {
    elements->clear();
    HRESULT direct = storage::ListElementStats(storage, elements);
    // Any result other than E_NOINTERFACE, success or failure, is final.
    if (direct != E_NOINTERFACE) {
        if (FAILED(direct)) return direct;
        SortByName(elements);
        return S_OK;
    }
    com::ComPtr<com::IEnumSTATSTG> list;
    HRESULT hr = storage->EnumElements(0, nullptr, 0, list.Put());
    if (FAILED(hr)) return hr;
    com::STATSTG batch[32];
    ULONG fetched = 0;
    do {
        hr = list->Next(32, batch, &fetched);
        if (FAILED(hr)) return hr;
        for (ULONG i = 0; i < fetched; ++i) {
            // Entries without a name are skipped.
            if (batch[i].pwcsName == nullptr) continue;
            elements->push_back({batch[i].pwcsName, batch[i].type, batch[i].cbSize});
            // The name is freed only after it has been copied into the element.
            com::CoTaskMemFree(batch[i].pwcsName);
        }
    } while (hr == S_OK && fetched > 0);
    SortByName(elements);
    return S_OK;
}

const Element* FindElement(const ElementList& elements, std::u16string_view name, DWORD type) {
    // A name match also needs the requested kind, so a storage never stands in for a stream of the
    // same name.
    auto found =
        std::lower_bound(elements.begin(), elements.end(), name,
                         [](const Element& e, std::u16string_view n) { return NameBefore(e.name, n); });
    return found != elements.end() && found->name == name && found->type == type ? &*found
                                                                                 : nullptr;
}

HRESULT ReadStream(IStorage* storage, const Element& element, std::uint64_t size, Binary* bytes) {
    // More bytes than one ULONG-sized Read can return are treated as corrupt.
    if (size > std::numeric_limits<ULONG>::max()) return MAPI_E_CORRUPT_DATA;
    HRESULT direct = storage::ReadElementStart(storage, element, size, bytes);
    if (direct != E_NOINTERFACE)
        return FAILED(direct) ? direct : bytes->size() == size ? S_OK : MAPI_E_CORRUPT_DATA;
    com::ComPtr<com::IStream> stream;
    HRESULT hr = storage->OpenStream(element.name.c_str(), nullptr,
                                     com::STGM_READ | com::STGM_SHARE_EXCLUSIVE, 0, stream.Put());
    if (FAILED(hr)) return hr;
    bytes->resize(static_cast<size_t>(size));
    ULONG read = 0;
    // Read is not called for zero bytes, and the result is an empty value.
    hr = bytes->empty() ? S_OK : stream->Read(bytes->data(), static_cast<ULONG>(size), &read);
    if (FAILED(hr)) return hr;
    // A short read means the stream holds fewer bytes than the size asked for.
    return read == size ? S_OK : MAPI_E_CORRUPT_DATA;
}

HRESULT WriteStream(IStorage* storage, const std::u16string& name, const Binary& bytes) {
    return WriteStream(storage, name, bytes.data(), bytes.size());
}

HRESULT WriteStream(IStorage* storage, const std::u16string& name, const void* data, size_t size) {
    // More than one Write can take is reported as a full medium.
    if (size > std::numeric_limits<ULONG>::max()) return STG_E_MEDIUMFULL;
    com::ComPtr<com::IStream> stream;
    HRESULT hr = storage->CreateStream(
        name.c_str(), com::STGM_CREATE | com::STGM_READWRITE | com::STGM_SHARE_EXCLUSIVE, 0, 0,
        stream.Put());
    // STGM_CREATE replaces any existing stream, so a zero size leaves an empty stream.
    if (FAILED(hr) || size == 0) return hr;
    ULONG written = 0;
    hr = stream->Write(data, static_cast<ULONG>(size), &written);
    // A short write is reported as a full medium, not as success.
    return SUCCEEDED(hr) && written != size ? STG_E_MEDIUMFULL : hr;
}

}  // namespace mapi::msg
