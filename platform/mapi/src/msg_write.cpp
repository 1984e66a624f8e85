// Writing a message file's layout (see msg_storage.h), as Outlook writes a Unicode message.
#include <algorithm>
#include <cstring>
#include <type_traits>
#include <variant>

#include "com/bstr.h"
#include "message_parts.h"
#include "msg_layout.h"
#include "msg_storage.h"

namespace mapi {

namespace {

using namespace msg;

// Flags for every storage the writer creates: STGM_CREATE replaces an element already there under
// the same name, and the access is exclusive read-write.
constexpr DWORD kCreate = com::STGM_CREATE | com::STGM_READWRITE | com::STGM_SHARE_EXCLUSIVE;

// Copies the characters' bytes as they lie in memory; with `terminated` two more bytes are added.
// For example, u"ab" gives 4 bytes, or 6 with the terminator.
Binary Utf16Bytes(const std::u16string& text, bool terminated) {
    // The format's UTF-16 is little-endian, as this machine: the characters are copied whole.
    const auto* first = reinterpret_cast<const BYTE*>(text.data());
    Binary bytes;
    bytes.reserve(text.size() * 2 + (terminated ? 2 : 0));
    bytes.assign(first, first + text.size() * 2);  // not zeroed first
    // resize value-initialises the two new bytes, so they form the UTF-16 zero terminator.
    if (terminated) bytes.resize(bytes.size() + 2);
    return bytes;
}

// Vectors of plain values, kept as their bytes one after another.
template <class T>
constexpr bool kPlainVector = false;
// True only for a std::vector of trivially copyable elements, so that multi-valued fixed-size
// values can be written byte for byte by ElementBytes; every other type gives false.
template <class T>
constexpr bool kPlainVector<std::vector<T>> = std::is_trivially_copyable_v<T>;

template <class T>
Binary ElementBytes(const std::vector<T>& values) {
    // The size is count times element size, so three 4-byte values give 12 bytes. memcpy is
    // skipped on an empty vector, whose data() may be null.
    Binary bytes(values.size() * sizeof(T));
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// 8-bit strings go out as UTF-16, as they read back the same whatever code page.
Property Widened(const Property& p) {
    // Keeps the property id and changes only the type; any property that is not an 8-bit string
    // comes back as a copy.
    if (PROP_TYPE(p.tag) == PT_STRING8)
        return {CHANGE_PROP_TYPE(p.tag, PT_UNICODE), Utf8ToUtf16(std::get<std::string>(p.value))};
    if (PROP_TYPE(p.tag) != PT_MV_STRING8) return p;
    std::vector<std::u16string> texts;
    for (const std::string& text : std::get<std::vector<std::string>>(p.value))
        texts.push_back(Utf8ToUtf16(text));
    return {CHANGE_PROP_TYPE(p.tag, PT_MV_UNICODE), std::move(texts)};
}

// 4 bytes of tag, 4 of flags and 8 of value make the 16-byte entry that WriteObject's reserve
// counts on.
void PutEntry(Binary* entries, ULONG tag, const BYTE value[8]) {
    Put32(entries, tag);
    Put32(entries, kEntryFlags);
    entries->insert(entries->end(), value, value + 8);
}

// The size fills the first 4 value bytes and the other 4 stay zero.
void PutSizeEntry(Binary* entries, ULONG tag, std::uint32_t size) {
    BYTE value[8] = {};
    std::memcpy(value, &size, 4);
    PutEntry(entries, tag, value);
}

void PutFixedEntry(Binary* entries, const Property& p) {
    BYTE value[8] = {};
    std::visit(
        [&value](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // A bool becomes a single byte of 1 or 0. Other arithmetic values fill the low bytes
            // (4 for an int32, 8 for a double). Any other alternative leaves all 8 bytes zero.
            if constexpr (std::is_same_v<T, bool>)
                value[0] = v ? 1 : 0;
            else if constexpr (std::is_arithmetic_v<T>)
                std::memcpy(value, &v, sizeof v);
        },
        p.value);
    PutEntry(entries, p.tag, value);
}

// The bytes of a value kept in one stream, and the size its entry gives.
Binary StreamBytes(const Property& p, std::uint32_t* entrySize) {
    // A Unicode value's entry size counts a terminator that is not written: "abc" gives 6 bytes
    // and an entry size of 8. A value of a type with no case here and no plain vector gives no
    // bytes and size 0.
    Binary bytes;
    switch (PROP_TYPE(p.tag)) {
        case PT_UNICODE:
            bytes = Utf16Bytes(std::get<std::u16string>(p.value), false);
            *entrySize = static_cast<std::uint32_t>(bytes.size() + 2);
            return bytes;
        case PT_BINARY:
            bytes = std::get<Binary>(p.value);
            break;
        case PT_CLSID:
            bytes.resize(16);
            std::memcpy(bytes.data(), &std::get<GUID>(p.value), 16);
            break;
        default:
            bytes = std::visit(
                [](const auto& v) -> Binary {
                    using T = std::decay_t<decltype(v)>;
                    if constexpr (kPlainVector<T>)
                        return ElementBytes(v);
                    else
                        return Binary();
                },
                p.value);
    }
    *entrySize = static_cast<std::uint32_t>(bytes.size());
    return bytes;
}

// Lists the elements first, then destroys them one by one, stopping at the first failure and
// returning it; an empty storage returns the listing's result.
HRESULT ClearStorage(IStorage* storage) {
    ElementList elements;
    HRESULT hr = ListElements(storage, &elements);
    for (auto it = elements.begin(); it != elements.end() && SUCCEEDED(hr); ++it)
        hr = storage->DestroyElement(it->name.c_str());
    return hr;
}

// One Writer serves a whole write, top message, embedded messages and name map alike, so name_ is
// shared by every call.
class Writer {
  public:
    HRESULT WriteMessage(IStorage* storage, Level level, const MessageContent& content);
    HRESULT WriteNames(IStorage* storage, const MemoryNameMap& names);

  private:
    // Writes `props` into `storage`'s property stream and value streams; `leading`, when
    // given, goes first, and properties tagged `skipped` are left out.
    HRESULT WriteObject(IStorage* storage, Level level, const std::vector<Property>& props,
                        ULONG recipients, ULONG attachments, const Property* leading = nullptr,
                        ULONG skipped = PR_NULL);
    HRESULT WriteProperty(IStorage* storage, const Property& property, Binary* entries);
    HRESULT WriteValueStreams(IStorage* storage, const Property& p, Binary* entries);
    HRESULT WriteParts(IStorage* storage, const char16_t* prefix,
                       const std::vector<std::vector<Property>>& rows);

    // The name of the stream or storage being made, its room kept from one to the next.
    std::u16string name_;
};

// The object's own property stream goes first, then recipients, then attachments; the first
// failure stops the rest.
HRESULT Writer::WriteMessage(IStorage* storage, Level level, const MessageContent& content) {
    HRESULT hr =
        WriteObject(storage, level, content.props, static_cast<ULONG>(content.recipients.size()),
                    static_cast<ULONG>(content.attachments.size()));
    if (SUCCEEDED(hr)) hr = WriteParts(storage, kRecipientPrefix, content.recipients);
    return SUCCEEDED(hr) ? WriteParts(storage, kAttachmentPrefix, content.attachments) : hr;
}

HRESULT Writer::WriteObject(IStorage* storage, Level level, const std::vector<Property>& props,
                            ULONG recipients, ULONG attachments, const Property* leading,
                            ULONG skipped) {
    // The header, then an entry of 16 bytes a property (the embedded message's included).
    constexpr size_t kEntrySize = 16;
    Binary stream;
    // Two entries beyond the props leave room for the leading number entry and the embedded
    // object's entry.
    stream.reserve(HeaderSize(level) + (props.size() + 2) * kEntrySize);
    stream.resize(HeaderSize(level), 0);
    // Part storages carry no counts. Top and embedded headers hold the recipient and attachment
    // counts at offsets 8 and 12, and again at 16 and 20. For example, 2 recipients and 1
    // attachment give 2, 1, 2, 1 there.
    if (level != Level::kPart) {
        for (auto [offset, value] : {std::pair{8, recipients}, std::pair{12, attachments},
                                     std::pair{16, recipients}, std::pair{20, attachments}})
            std::memcpy(&stream[static_cast<size_t>(offset)], &value, 4);
    }
    // The leading property is written before the row so its entry comes first in the stream.
    if (leading != nullptr) {
        HRESULT hr = WriteProperty(storage, *leading, &stream);
        if (FAILED(hr)) return hr;
    }
    for (const Property& p : props) {
        // Drops the row's own copy of the leading property's tag, so the number is not written
        // twice.
        if (skipped != PR_NULL && p.tag == skipped) continue;
        HRESULT hr = WriteProperty(storage, p, &stream);
        if (FAILED(hr)) return hr;
    }
    // The held blob is decoded and written as a full message into kEmbeddedStorage. This goes
    // through WriteMessage, so embeddings inside it nest further down. In the parent it appears
    // only as a PR_ATTACH_DATA_OBJ entry of kObjectSize, since WriteProperty gives
    // PR_HELD_EMBEDDED_MESSAGE itself no entry.
    const Property* embedded = FindProperty(props, PR_HELD_EMBEDDED_MESSAGE);
    if (embedded != nullptr) {
        MessageContent message;
        HRESULT hr = DecodeMessageContent(std::get<Binary>(embedded->value), &message);
        com::ComPtr<IStorage> inner;
        if (SUCCEEDED(hr))
            hr = storage->CreateStorage(kEmbeddedStorage, kCreate, 0, 0, inner.Put());
        if (SUCCEEDED(hr)) hr = WriteMessage(inner.Get(), Level::kEmbedded, message);
        if (FAILED(hr)) return hr;
        PutSizeEntry(&stream, PR_ATTACH_DATA_OBJ, kObjectSize);
    }
    // The property stream is written last, after every value stream and the embedded storage; an
    // earlier failure returns before it is written.
    return WriteStream(storage, kPropertiesStream, stream);
}

HRESULT Writer::WriteProperty(IStorage* storage, const Property& property, Binary* entries) {
    if (property.tag == PR_HELD_EMBEDDED_MESSAGE) return S_OK;  // written as a storage
    // Only 8-bit strings are copied (widened); every other value is written from where it is.
    const ULONG type = PROP_TYPE(property.tag);
    Property widened;
    if (type == PT_STRING8 || type == PT_MV_STRING8) widened = Widened(property);
    const Property& p = type == PT_STRING8 || type == PT_MV_STRING8 ? widened : property;
    // Properties of a kind that is not kept get neither an entry nor a stream.
    switch (KeepingOf(PROP_TYPE(p.tag))) {
        case Keeping::kFixed:
            PutFixedEntry(entries, p);
            return S_OK;
        case Keeping::kStream: {
            ValueStreamName(p.tag, &name_);
            // Strings (without their terminator, which the entry's size counts) and binaries
            // go out from the value's own bytes.
            if (PROP_TYPE(p.tag) == PT_UNICODE) {
                const std::u16string& text = std::get<std::u16string>(p.value);
                // The entry counts the terminator the stream lacks: u"hi" writes 4 bytes with an
                // entry size of 6.
                PutSizeEntry(entries, p.tag, static_cast<std::uint32_t>(text.size() * 2 + 2));
                return WriteStream(storage, name_, text.data(), text.size() * 2);
            }
            if (PROP_TYPE(p.tag) == PT_BINARY) {
                const Binary& bytes = std::get<Binary>(p.value);
                PutSizeEntry(entries, p.tag, static_cast<std::uint32_t>(bytes.size()));
                return WriteStream(storage, name_, bytes.data(), bytes.size());
            }
            // Remaining stream types, such as CLSIDs and multi-valued fixed sizes, are built by
            // StreamBytes.
            std::uint32_t size = 0;
            Binary bytes = StreamBytes(p, &size);
            PutSizeEntry(entries, p.tag, size);
            return WriteStream(storage, name_, bytes);
        }
        case Keeping::kValueStreams:
            return WriteValueStreams(storage, p, entries);
        case Keeping::kNotKept:
            return S_OK;
    }
    return S_OK;
}

// One stream per value (strings with their terminator) and a length stream: 4 bytes a
// string, 8 (length and a reserved zero) a binary.
HRESULT Writer::WriteValueStreams(IStorage* storage, const Property& p, Binary* entries) {
    std::vector<Binary> values;
    if (PROP_TYPE(p.tag) == PT_MV_BINARY) {
        values = std::get<std::vector<Binary>>(p.value);
    } else {
        for (const std::u16string& text : std::get<std::vector<std::u16string>>(p.value))
            values.push_back(Utf16Bytes(text, true));
    }
    Binary lengths;
    HRESULT hr = S_OK;
    // Value i goes to its own indexed stream. For two strings u"a" and u"bc", the value streams
    // hold 4 and 6 bytes and the lengths stream holds 4 then 6. For binaries of 3 and 5 bytes, the
    // lengths stream holds 3, 0, 5, 0.
    for (size_t i = 0; i < values.size() && SUCCEEDED(hr); ++i) {
        Put32(&lengths, static_cast<std::uint32_t>(values[i].size()));
        if (PROP_TYPE(p.tag) == PT_MV_BINARY) Put32(&lengths, 0);
        ValueStreamName(p.tag, static_cast<ULONG>(i), &name_);
        hr = WriteStream(storage, name_, values[i]);
    }
    // The entry and the lengths stream come only after every value stream is written. An empty
    // vector writes no value streams, an empty lengths stream and an entry size of 0.
    if (FAILED(hr)) return hr;
    PutSizeEntry(entries, p.tag, static_cast<std::uint32_t>(lengths.size()));
    ValueStreamName(p.tag, &name_);
    return WriteStream(storage, name_, lengths);
}

// Recipient or attachment storages numbered from 0; each row carries its number.
HRESULT Writer::WriteParts(IStorage* storage, const char16_t* prefix,
                           const std::vector<std::vector<Property>>& rows) {
    // The prefix is compared by content: recipients get PR_ROWID and every other part gets
    // PR_ATTACH_NUM.
    const ULONG numberTag =
        std::u16string_view(prefix) == kRecipientPrefix ? PR_ROWID : PR_ATTACH_NUM;
    // Numbers are the row's position in `rows`, so the third attachment goes in storage 2 with
    // PR_ATTACH_NUM 2.
    for (size_t i = 0; i < rows.size(); ++i) {
        auto number = static_cast<ULONG>(i);
        com::ComPtr<IStorage> part;
        NumberedName(prefix, number, &name_);
        HRESULT hr = storage->CreateStorage(name_.c_str(), kCreate, 0, 0, part.Put());
        if (FAILED(hr)) return hr;
        // The row's number first, in place of any it carries; the row itself is not copied.
        const Property numbered{numberTag, static_cast<std::int32_t>(number)};
        hr = WriteObject(part.Get(), Level::kPart, rows[i], 0, 0, &numbered, numberTag);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// The named-property map: the GUIDs other than PS_MAPI and PS_PUBLIC_STRINGS, one 8-byte
// entry per id (number or string offset; index, GUID index and kind), and the names.
HRESULT Writer::WriteNames(IStorage* storage, const MemoryNameMap& names) {
    Binary guids, entries, strings;
    std::vector<GUID> listed;
    for (size_t index = 0; index < names.names().size(); ++index) {
        const PropertyName& name = names.names()[index];
        std::uint32_t guidIndex = 1;
        if (name.set == PS_PUBLIC_STRINGS) {
            guidIndex = 2;
        } else if (name.set != PS_MAPI) {
            // A set is added to the GUID stream the first time it is seen; later names reuse its
            // position, so the first new set gets index 3.
            auto found = std::find(listed.begin(), listed.end(), name.set);
            if (found == listed.end()) {
                listed.push_back(name.set);
                const auto* bytes = reinterpret_cast<const BYTE*>(&name.set);
                guids.insert(guids.end(), bytes, bytes + 16);
                found = listed.end() - 1;
            }
            guidIndex = 3 + static_cast<std::uint32_t>(found - listed.begin());
        }
        bool named = name.kind == MNID_STRING;
        Put32(&entries, named ? static_cast<std::uint32_t>(strings.size())
                              : static_cast<std::uint32_t>(name.id));
        // The second word packs the name's index in names() above bit 16, the GUID index shifted
        // left one, and 1 for a string name. For example, index 2 in PS_PUBLIC_STRINGS with a
        // string name gives 0x20005.
        Put32(&entries, static_cast<std::uint32_t>(index) << 16 | guidIndex << 1 | (named ? 1 : 0));
        if (named) {
            Binary text = Utf16Bytes(name.name, false);
            // Each string is a 4-byte byte count, then UTF-16 without a terminator, padded to a
            // multiple of 4: "Abc" takes 4 + 6 = 10 bytes, padded to 12.
            Put32(&strings, static_cast<std::uint32_t>(text.size()));
            strings.insert(strings.end(), text.begin(), text.end());
            strings.resize((strings.size() + 3) & ~size_t{3}, 0);
        }
    }
    // All three streams are written even when empty.
    com::ComPtr<IStorage> nameId;
    HRESULT hr = storage->CreateStorage(kNameIdStorage, kCreate, 0, 0, nameId.Put());
    if (SUCCEEDED(hr)) hr = WriteStream(nameId.Get(), kGuidStream, guids);
    if (SUCCEEDED(hr)) hr = WriteStream(nameId.Get(), kEntryStream, entries);
    return SUCCEEDED(hr) ? WriteStream(nameId.Get(), kStringStream, strings) : hr;
}

}  // namespace

// Steps run in order (clear, message, names, class, commit), and the first failure skips the rest,
// leaving the storage partly written and not committed.
HRESULT WriteMessageStorage(IStorage* storage, const MessageContent& content,
                            const MemoryNameMap& names, bool commit) {
    if (storage == nullptr) return MAPI_E_INVALID_PARAMETER;
    Writer writer;
    HRESULT hr = ClearStorage(storage);
    if (SUCCEEDED(hr)) hr = writer.WriteMessage(storage, Level::kTop, content);
    if (SUCCEEDED(hr)) hr = writer.WriteNames(storage, names);
    if (SUCCEEDED(hr)) hr = storage->SetClass(CLSID_MessageFile);
    // Without `commit`, success returns S_OK and leaves committing to the caller.
    return SUCCEEDED(hr) && commit ? storage->Commit(com::STGC_DEFAULT) : hr;
}

}  // namespace mapi
