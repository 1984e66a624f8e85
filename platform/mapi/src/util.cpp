/*
 * Helpers over MAPI interfaces: reading and writing one property, resolving named property tags,
 * reading a whole table in one call, and flattening notification batches. Flat lays out a batch in
 * two passes, counting with no buffer and then copying into a buffer of the counted size.
 * ScCountNotifications and ScCopyNotifications expose those two passes. ThreadSink uses them to
 * copy each batch and post it to the single-threaded apartment HrThisThreadAdviseSink found, where
 * the wrapped sink receives it.
 */
#include "mapi/util.h"

#include <cstring>
#include <memory>
#include <vector>

#include "com/apartment.h"
#include "mapi/memory.h"
#include "mapi/table_view.h"

namespace mapi {

HRESULT HrGetOneProp(IMAPIProp* object, ULONG tag, SPropValue** value) {
    if (object == nullptr || value == nullptr) return MAPI_E_INVALID_PARAMETER;
    *value = nullptr;
    // Laid out as an SPropTagArray with a count of 1 followed by the one tag.
    ULONG tags[] = {1, tag};
    ULONG count = 0;
    SPropValue* values = nullptr;
    HRESULT hr = object->GetProps(reinterpret_cast<SPropTagArray*>(tags), 0, &count, &values);
    if (FAILED(hr)) return hr;
    // A value that comes back typed PT_ERROR means the object lacks the property.
    if (count != 1 || PROP_TYPE(values[0].ulPropTag) == PT_ERROR) {
        MAPIFreeBuffer(values);
        return MAPI_E_NOT_FOUND;
    }
    *value = values;
    return S_OK;
}

HRESULT GetProperty(IMAPIProp* object, ULONG tag, Property* value) {
    SPropValue* raw = nullptr;
    HRESULT hr = HrGetOneProp(object, tag, &raw);
    if (FAILED(hr)) return hr;
    // owned frees the MAPI value when this returns, after it has been converted into value.
    MapiPtr<SPropValue> owned(raw);
    return Property::FromSPropValue(*raw, value);
}

HRESULT SetProperty(IMAPIProp* object, const Property& value) {
    void* block = nullptr;
    HRESULT hr = MAPIAllocateBuffer(sizeof(SPropValue), &block);
    if (FAILED(hr)) return hr;
    MapiPtr<void> owned(block);
    auto* raw = static_cast<SPropValue*>(block);
    // Parts of the value are allocated with block as their parent, so owned frees them along with
    // it.
    hr = value.ToSPropValue(block, raw);
    return FAILED(hr) ? hr : object->SetProps(1, raw, nullptr);
}

namespace {

HRESULT TagOfName(IMAPIProp* object, MAPINAMEID& name, ULONG type, ULONG* tag) {
    MAPINAMEID* names[] = {&name};
    SPropTagArray* tags = nullptr;
    // MAPI_CREATE asks the object to assign an id to a name it does not yet know.
    HRESULT hr = object->GetIDsFromNames(1, names, MAPI_CREATE, &tags);
    if (FAILED(hr)) return hr;
    MapiPtr<SPropTagArray> owned(tags);
    if (tags->cValues != 1 || PROP_TYPE(tags->aulPropTag[0]) == PT_ERROR) return MAPI_E_NOT_FOUND;
    *tag = PROP_TAG(type, PROP_ID(tags->aulPropTag[0]));
    return S_OK;
}

}  // namespace

HRESULT NamedTag(IMAPIProp* object, const GUID& set, LONG id, ULONG type, ULONG* tag) {
    // MAPINAMEID takes non-const pointers, so the GUID and the text are copied into locals that
    // outlive the call.
    GUID copy = set;
    MAPINAMEID name{&copy, MNID_ID, {}};
    name.Kind.lID = id;
    return TagOfName(object, name, type, tag);
}

HRESULT NamedTag(IMAPIProp* object, const GUID& set, const std::u16string& text, ULONG type,
                 ULONG* tag) {
    GUID copy = set;
    std::u16string buffer = text;
    MAPINAMEID name{&copy, MNID_STRING, {}};
    name.Kind.lpwstrName = buffer.data();
    return TagOfName(object, name, type, tag);
}

HRESULT HrQueryAllRows(IMAPITable* table, SPropTagArray* columns, SRestriction* restriction,
                       SSortOrderSet* sort, LONG maxRows, SRowSet** rows) {
    if (table == nullptr || rows == nullptr) return MAPI_E_INVALID_PARAMETER;
    *rows = nullptr;
    HRESULT hr = columns ? table->SetColumns(columns, TBL_BATCH) : S_OK;
    if (SUCCEEDED(hr) && restriction) hr = table->Restrict(restriction, TBL_BATCH);
    if (SUCCEEDED(hr) && sort) hr = table->SortTable(sort, TBL_BATCH);
    // Rewinds so QueryRows starts at the first row, whatever the cursor was before.
    if (SUCCEEDED(hr)) hr = table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr);
    ULONG count = 0;
    if (SUCCEEDED(hr)) hr = table->GetRowCount(0, &count);
    if (FAILED(hr)) return hr;
    // A maxRows of zero or less sets no limit.
    if (maxRows > 0 && count > static_cast<ULONG>(maxRows)) return MAPI_E_TABLE_TOO_BIG;
    // Asking for exactly the counted rows reads the whole table in one call.
    return table->QueryRows(static_cast<LONG>(count), 0, rows);
}

namespace {

// Lays out a flat copy: first pass counts (no buffer), second pass copies.
class Flat {
  public:
    // A null buffer makes this the counting pass. Both passes must make the same calls, so used_
    // grows by the same amounts.
    explicit Flat(BYTE* buffer) : buffer_(buffer) {}
    ULONG used() const { return static_cast<ULONG>(used_); }

    // Room for `size` bytes (8-byte aligned); null in the counting pass.
    void* Take(size_t size, const void* from = nullptr) {
        size_t at = used_;
        // Each piece is rounded to 8 bytes. For example, 5 bytes advance used_ by 8, and the room
        // is counted even when no buffer is given.
        used_ += (size + 7) & ~size_t{7};
        if (buffer_ == nullptr) return nullptr;
        if (from != nullptr && size > 0) std::memcpy(buffer_ + at, from, size);
        return buffer_ + at;
    }
    template <class T>
    T* Copy(const T* from, size_t count) {
        // A null source takes no room and gives null in both passes.
        return from == nullptr ? nullptr : static_cast<T*>(Take(count * sizeof(T), from));
    }
    template <class Char>
    Char* Text(const Char* text) {
        if (text == nullptr) return nullptr;
        // The terminator is copied too. For example, a three-character string takes 4 characters,
        // rounded up to 8 bytes.
        return Copy(text, std::char_traits<Char>::length(text) + 1);
    }

    void Value(SPropValue* target, const SPropValue& source) {
        // The shallow copy carries counts and fixed-size values. The cases below then replace each
        // pointer with its copy inside the buffer.
        if (target) *target = source;
        const PropValueUnion& v = source.Value;
        switch (PROP_TYPE(source.ulPropTag)) {
            case PT_STRING8:
                Set(target, &PropValueUnion::lpszA, Text(v.lpszA));
                break;
            case PT_UNICODE:
                Set(target, &PropValueUnion::lpszW, Text(v.lpszW));
                break;
            case PT_CLSID:
                Set(target, &PropValueUnion::lpguid, Copy(v.lpguid, 1));
                break;
            case PT_BINARY: {
                BYTE* bytes = Copy(v.bin.lpb, v.bin.cb);
                if (target) target->Value.bin.lpb = bytes;
                break;
            }
            case PT_MV_LONG: {
                LONG* items = Copy(v.MVl.lpl, v.MVl.cValues);
                if (target) target->Value.MVl.lpl = items;
                break;
            }
            case PT_MV_UNICODE: {
                LPWSTR* items = Copy(v.MVszW.lppszW, v.MVszW.cValues);
                // Each string is counted or copied whether or not the pointer array exists, so
                // both passes advance alike.
                for (ULONG i = 0; i < v.MVszW.cValues; ++i) {
                    LPWSTR text = Text(v.MVszW.lppszW[i]);
                    if (items) items[i] = text;
                }
                if (target) target->Value.MVszW.lppszW = items;
                break;
            }
            case PT_MV_BINARY: {
                SBinary* items = Copy(v.MVbin.lpbin, v.MVbin.cValues);
                for (ULONG i = 0; i < v.MVbin.cValues; ++i) {
                    BYTE* bytes = Copy(v.MVbin.lpbin[i].lpb, v.MVbin.lpbin[i].cb);
                    if (items) items[i].lpb = bytes;
                }
                if (target) target->Value.MVbin.lpbin = items;
                break;
            }
            default:
                break;  // fixed-size values live in the SPropValue itself
        }
    }
    SPropValue* Values(const SPropValue* values, ULONG count) {
        SPropValue* copies = Copy(values, count);
        // In the counting pass there are no copies, so each value is only measured.
        for (ULONG i = 0; i < count; ++i)
            Value(copies ? &copies[i] : nullptr, values[i]);
        return copies;
    }
    // Room is taken even for a null id. Callers then store null in its place.
    ENTRYID* Id(const ENTRYID* id, ULONG size) { return static_cast<ENTRYID*>(Take(size, id)); }

  private:
    template <class T>
    static void Set(SPropValue* target, T PropValueUnion::*member, T value) {
        if (target) target->Value.*member = value;
    }
    BYTE* buffer_;
    size_t used_ = 0;
};

void CopyOne(Flat& flat, NOTIFICATION* target, const NOTIFICATION& source) {
    switch (source.ulEventType) {
        case fnevTableModified: {
            const TABLE_NOTIFICATION& t = source.info.tab;
            SPropValue* row = flat.Values(t.row.lpProps, t.row.cValues);
            // Only copied when writing. In the counting pass, the index and prior values are still
            // measured through null targets.
            if (target) {
                target->info.tab.row.lpProps = row;
                flat.Value(&target->info.tab.propIndex, t.propIndex);
                flat.Value(&target->info.tab.propPrior, t.propPrior);
            } else {
                flat.Value(nullptr, t.propIndex);
                flat.Value(nullptr, t.propPrior);
            }
            break;
        }
        case fnevObjectCreated:
        case fnevObjectDeleted:
        case fnevObjectModified:
        case fnevObjectMoved:
        case fnevObjectCopied: {
            const OBJECT_NOTIFICATION& o = source.info.obj;
            // Each identifier takes room of its stated size, whether or not its pointer is set.
            ENTRYID* id = flat.Id(o.lpEntryID, o.cbEntryID);
            ENTRYID* parent = flat.Id(o.lpParentID, o.cbParentID);
            ENTRYID* oldId = flat.Id(o.lpOldID, o.cbOldID);
            ENTRYID* oldParent = flat.Id(o.lpOldParentID, o.cbOldParentID);
            if (target) {
                target->info.obj.lpEntryID = o.lpEntryID ? id : nullptr;
                target->info.obj.lpParentID = o.lpParentID ? parent : nullptr;
                target->info.obj.lpOldID = o.lpOldID ? oldId : nullptr;
                target->info.obj.lpOldParentID = o.lpOldParentID ? oldParent : nullptr;
                // The property tag array is not carried over into the copy.
                target->info.obj.lpPropTagArray = nullptr;
            }
            break;
        }
        default:
            // Other event types have only the shallow copy made with the notification array.
            break;
    }
}

SCODE Lay(int count, const NOTIFICATION* source, BYTE* buffer, ULONG* bytes) {
    if (count < 0 || (source == nullptr && count > 0)) return MAPI_E_INVALID_PARAMETER;
    Flat flat(buffer);
    // The notification array comes first in the buffer, and each notification's own data follows
    // it.
    NOTIFICATION* copies = flat.Copy(source, static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        CopyOne(flat, copies ? &copies[i] : nullptr, source[i]);
    // bytes is the total laid out, which a counting call gives as the size the copying call needs.
    if (bytes) *bytes = flat.used();
    return S_OK;
}

// Carries notifications to a single-threaded apartment: the batch is copied and queued
// for the apartment's thread, which calls the real sink when it pumps.
class ThreadSink final : public ComObject<ThreadSink, IMAPIAdviseSink> {
  public:
    ThreadSink(IMAPIAdviseSink* sink, ApartmentRef owner) : sink_(sink), owner_(std::move(owner)) {}
    ULONG OnNotify(ULONG count, NOTIFICATION* notifications) override {
        ULONG bytes = 0;
        // A batch that cannot be counted is dropped without reaching the sink.
        if (FAILED(ScCountNotifications(static_cast<int>(count), notifications, &bytes))) return 0;
        // Words of 8 bytes keep the buffer aligned. For example, 20 bytes round up to 3 words.
        auto copy = std::make_shared<std::vector<std::uint64_t>>((bytes + 7) / 8);
        ScCopyNotifications(static_cast<int>(count), notifications, copy->data(), nullptr);
        // The lambda holds its own reference to the sink, so the sink stays alive until the queued
        // call runs.
        ComPtr<IMAPIAdviseSink> sink = sink_;
        // Queued, not waited for: the copy carries the batch to the apartment's thread.
        owner_.Post([sink, copy, count] {
            sink->OnNotify(count, reinterpret_cast<NOTIFICATION*>(copy->data()));
        });
        return 0;
    }

  private:
    ComPtr<IMAPIAdviseSink>
        sink_;  // released with the last queued batch, on the owner's thread or here
    ApartmentRef owner_;
};

}  // namespace

// Counting pass only: no buffer is written.
SCODE ScCountNotifications(int count, const NOTIFICATION* notifications, ULONG* bytes) {
    if (bytes == nullptr) return MAPI_E_INVALID_PARAMETER;
    return Lay(count, notifications, nullptr, bytes);
}

SCODE ScCopyNotifications(int count, const NOTIFICATION* source, void* buffer, ULONG* bytes) {
    // The buffer must be at least the size a counting call reported.
    if (buffer == nullptr) return MAPI_E_INVALID_PARAMETER;
    return Lay(count, source, static_cast<BYTE*>(buffer), bytes);
}

HRESULT HrThisThreadAdviseSink(IMAPIAdviseSink* sink, IMAPIAdviseSink** wrapped) {
    if (sink == nullptr || wrapped == nullptr) return MAPI_E_INVALID_PARAMETER;
    ApartmentRef apartment = ApartmentRef::Current();
    // Outside a single-threaded apartment no relay is needed, so the sink itself is returned with
    // an added reference for the caller.
    if (!apartment.singleThreaded()) {
        sink->AddRef();
        *wrapped = sink;
        return S_OK;
    }
    *wrapped = MakeObject<ThreadSink>(sink, std::move(apartment)).Detach();
    return S_OK;
}

}  // namespace mapi
