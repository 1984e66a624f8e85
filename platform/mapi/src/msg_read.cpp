// Reading a message file's layout (see msg_storage.h). Every count, size and index the file
// gives is checked against what the storage really holds before it is used.
#include <algorithm>
#include <cstring>

#include "codepage.h"
#include "message_parts.h"
#include "msg_layout.h"
#include "msg_storage.h"

namespace mapi {

namespace {

using namespace msg;
using Elements = ElementList;

constexpr ULONG PR_MESSAGE_CODEPAGE = PROP_TAG(PT_LONG, 0x3FFD);
constexpr ULONG PR_INTERNET_CPID = PROP_TAG(PT_LONG, 0x3FDE);

struct Counts {
    std::uint32_t recipients = 0;
    std::uint32_t attachments = 0;
};

template <class T>
T Load(const BYTE* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// A fixed-size value from its bytes (an entry's value field, or one element of an MV stream).
Property::Value FixedValue(ULONG type, const BYTE* at) {
    switch (type & ~MV_FLAG) {
        case PT_I2:
            return Load<std::int16_t>(at);
        case PT_LONG:
        case PT_ERROR:
            return Load<std::int32_t>(at);
        case PT_R4:
            return Load<float>(at);
        case PT_DOUBLE:
        case PT_APPTIME:
            return Load<double>(at);
        case PT_BOOLEAN:
            return at[0] != 0;
        case PT_CLSID:
            return Load<GUID>(at);
        default:
            return Load<std::int64_t>(at);
    }
}

template <class T>
std::vector<T> FixedVector(ULONG type, const Binary& bytes) {
    std::vector<T> values;
    size_t size = FixedSize(type);
    for (size_t at = 0; at + size <= bytes.size(); at += size)
        values.push_back(std::get<T>(FixedValue(type, bytes.data() + at)));
    return values;
}

std::string Text8(const Binary& bytes) {
    std::string text(bytes.begin(), bytes.end());
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    return text;
}

// UTF-16LE bytes; a file may or may not keep the terminator in the stream.
HRESULT Text16(const Binary& bytes, std::u16string* text) {
    if (bytes.size() % 2 != 0) return MAPI_E_CORRUPT_DATA;
    text->resize(bytes.size() / 2);
    for (size_t i = 0; i < text->size(); ++i)
        (*text)[i] = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    while (!text->empty() && text->back() == u'\0')
        text->pop_back();
    return S_OK;
}

// Turns a stream's bytes into the value of a type kept in one stream.
HRESULT StreamValue(ULONG type, Binary bytes, Property::Value* value) {
    switch (type) {
        case PT_STRING8:
            *value = Text8(bytes);
            return S_OK;
        case PT_UNICODE: {
            std::u16string text;
            HRESULT hr = Text16(bytes, &text);
            *value = std::move(text);
            return hr;
        }
        case PT_BINARY:
            *value = std::move(bytes);
            return S_OK;
        case PT_CLSID:
            if (bytes.size() != 16) return MAPI_E_CORRUPT_DATA;
            *value = Load<GUID>(bytes.data());
            return S_OK;
        default:
            break;
    }
    if (bytes.size() % FixedSize(type) != 0) return MAPI_E_CORRUPT_DATA;
    switch (type) {
        case PT_MV_I2:
            *value = FixedVector<std::int16_t>(type, bytes);
            return S_OK;
        case PT_MV_LONG:
            *value = FixedVector<std::int32_t>(type, bytes);
            return S_OK;
        case PT_MV_DOUBLE:
            *value = FixedVector<double>(type, bytes);
            return S_OK;
        case PT_MV_CLSID:
            *value = FixedVector<GUID>(type, bytes);
            return S_OK;
        default:
            *value = FixedVector<std::int64_t>(type, bytes);
            return S_OK;
    }
}

class Reader {
  public:
    // The property identifiers of the object being read, a bit each. Objects are read one
    // at a time (a part's object is done before the next one starts), so one set serves all;
    // it is empty between objects.
    class IdSet {
      public:
        bool Has(ULONG tag) const { return (bits_[Id(tag) >> 6] >> (Id(tag) & 63)) & 1; }
        void Add(ULONG tag) { bits_[Id(tag) >> 6] |= std::uint64_t{1} << (Id(tag) & 63); }
        void Remove(ULONG tag) { bits_[Id(tag) >> 6] &= ~(std::uint64_t{1} << (Id(tag) & 63)); }

      private:
        static ULONG Id(ULONG tag) { return PROP_ID(tag); }
        std::vector<std::uint64_t> bits_ = std::vector<std::uint64_t>(0x10000 / 64);
    };

    Reader(MemoryNameMap* names, CodePageDecoder& decoder, IdSet& ids,
           std::vector<DeferredValue>* deferred)
        : names_(names), decoder_(decoder), ids_(ids), deferred_(deferred) {}

    HRESULT ReadMessage(IStorage* storage, Level level, int depth, ULONG parentCodePage,
                        MessageContent* content);

  private:
    HRESULT ReadObject(IStorage* storage, const Elements& elements, Level level,
                       std::vector<Property>* props, Counts* counts);
    HRESULT ReadValue(IStorage* storage, const Elements& elements, ULONG tag,
                      std::vector<Property>* props);
    HRESULT ReadValueStreams(IStorage* storage, const Elements& elements, ULONG tag,
                             const Binary& lengths, Property::Value* value);
    HRESULT ReadParts(IStorage* storage, const Elements& elements, const char16_t* prefix,
                      int depth, ULONG codePage, std::vector<std::vector<Property>>* rows);
    HRESULT ReadNames(IStorage* storage, const Elements& elements);

    // The value streams of the object being read by tag, those named as the writer names
    // them ("__substg1.0_" and the tag in upper-case hex), sorted by tag.
    std::vector<std::pair<ULONG, const Element*>> valueStreams_;
    // All the object's streams named "__substg1.0_" and 8 hex digits, in element order.
    std::vector<std::pair<ULONG, const Element*>> numbered_;
    const Element* ValueStream(ULONG tag) const;

    MemoryNameMap* names_;
    CodePageDecoder& decoder_;  // this thread's
    std::u16string name_;       // the stream name looked up last, its buffer reused
    IdSet& ids_;                // this thread's
    // Where attachment data left in the file is noted (null: everything is read), and
    // whether the object being read is an attachment of the top message.
    std::vector<DeferredValue>* deferred_;
    bool deferring_ = false;
};

// What ReadValue leaves in a row for a value it defers: the tag without a value, taken out
// again by ReadParts (so the value counts as read while the object is).
bool IsDeferredMark(const Property& p) {
    return p.tag == PR_ATTACH_DATA_BIN && std::holds_alternative<std::monostate>(p.value);
}

// Numbered names (ParseNumbered) whose 8 hex digits are upper case, as ValueStreamName makes
// them.
bool UpperCaseDigits(const std::u16string& name) {
    for (size_t i = name.size() - 8; i < name.size(); ++i)
        if (name[i] >= u'a' && name[i] <= u'f') return false;
    return true;
}

const Element* Reader::ValueStream(ULONG tag) const {
    auto found = std::lower_bound(
        valueStreams_.begin(), valueStreams_.end(), tag,
        [](const std::pair<ULONG, const Element*>& entry, ULONG t) { return entry.first < t; });
    return found != valueStreams_.end() && found->first == tag ? found->second : nullptr;
}

const Element* Find(const Elements& elements, std::u16string_view name, DWORD type) {
    return FindElement(elements, name, type);
}

HRESULT Reader::ReadObject(IStorage* storage, const Elements& elements, Level level,
                           std::vector<Property>* props, Counts* counts) {
    const Element* stream = Find(elements, kPropertiesStream, com::STGTY_STREAM);
    if (stream == nullptr) return MAPI_E_CORRUPT_DATA;
    Binary bytes;
    HRESULT hr = ReadStream(storage, *stream, stream->size, &bytes);
    if (FAILED(hr)) return hr;
    size_t header = HeaderSize(level);
    if (bytes.size() < header || (bytes.size() - header) % 16 != 0) return MAPI_E_CORRUPT_DATA;
    if (level != Level::kPart) *counts = Counts{Get32(&bytes[16]), Get32(&bytes[20])};
    numbered_.clear();
    valueStreams_.clear();
    for (const Element& element : elements) {
        ULONG tag = 0;
        if (element.type != com::STGTY_STREAM || !ParseNumbered(element.name, kValuePrefix, &tag))
            continue;
        numbered_.push_back({tag, &element});
        if (UpperCaseDigits(element.name)) valueStreams_.push_back({tag, &element});
    }
    std::sort(valueStreams_.begin(), valueStreams_.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // The identifiers in `props` are marked in ids_ while it is read, and unmarked after.
    struct Marks {
        IdSet& ids;
        const std::vector<Property>& props;
        ~Marks() {
            for (const Property& p : props)
                ids.Remove(p.tag);
        }
    } marks{ids_, *props};
    for (const Property& p : *props)
        ids_.Add(p.tag);
    auto has = [this](ULONG tag) { return ids_.Has(tag); };
    auto read = [&](ULONG tag, auto&& reading) {
        size_t before = props->size();
        HRESULT result = reading();
        if (props->size() > before) ids_.Add(tag);
        return result;
    };
    for (size_t at = header; at < bytes.size(); at += 16) {
        ULONG tag = Get32(&bytes[at]);
        ULONG type = PROP_TYPE(tag);
        if (has(tag)) continue;  // the first entry of a tag counts
        Keeping keeping = KeepingOf(type);
        hr = read(tag, [&] {
            if (keeping == Keeping::kFixed)
                props->push_back({tag, FixedValue(type, &bytes[at + 8])});
            else if (keeping != Keeping::kNotKept)
                return ReadValue(storage, elements, tag, props);
            return S_OK;
        });
        if (FAILED(hr)) return hr;
    }
    // Values kept in streams that the property stream does not list (some writers leave
    // them out) are properties too.
    for (const auto& numbered : numbered_) {
        const ULONG tag = numbered.first;
        if (has(tag)) continue;
        Keeping keeping = KeepingOf(PROP_TYPE(tag));
        if (keeping != Keeping::kStream && keeping != Keeping::kValueStreams) continue;
        hr = read(tag, [&] { return ReadValue(storage, elements, tag, props); });
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT Reader::ReadValue(IStorage* storage, const Elements& elements, ULONG tag,
                          std::vector<Property>* props) {
    const Element* stream = ValueStream(tag);
    if (stream == nullptr) return MAPI_E_CORRUPT_DATA;  // listed, but its value is missing
    if (deferring_ && tag == PR_ATTACH_DATA_BIN && stream->size >= kDeferredValueSize) {
        // The open checked that the stream's chain holds its size: left where it is.
        deferred_->push_back({0, tag, com::ComPtr<IStorage>(storage), *stream});
        props->push_back({tag, {}});
        return S_OK;
    }
    Binary bytes;
    HRESULT hr = ReadStream(storage, *stream, stream->size, &bytes);
    if (FAILED(hr)) return hr;
    Property property{tag, {}};
    hr = KeepingOf(PROP_TYPE(tag)) == Keeping::kValueStreams
             ? ReadValueStreams(storage, elements, tag, bytes, &property.value)
             : StreamValue(PROP_TYPE(tag), std::move(bytes), &property.value);
    if (SUCCEEDED(hr)) props->push_back(std::move(property));
    return hr;
}

// A length stream (4 bytes a value for strings, 8 for binaries) and the value streams.
HRESULT Reader::ReadValueStreams(IStorage* storage, const Elements& elements, ULONG tag,
                                 const Binary& lengths, Property::Value* value) {
    ULONG type = PROP_TYPE(tag);
    size_t step = type == PT_MV_BINARY ? 8 : 4;
    if (lengths.size() % step != 0) return MAPI_E_CORRUPT_DATA;
    std::vector<std::string> texts8;
    std::vector<std::u16string> texts16;
    std::vector<Binary> binaries;
    for (size_t i = 0; i < lengths.size() / step; ++i) {
        ValueStreamName(tag, static_cast<ULONG>(i), &name_);
        const Element* stream = Find(elements, name_, com::STGTY_STREAM);
        std::uint32_t length = Get32(&lengths[i * step]);
        if (stream == nullptr || length > stream->size) return MAPI_E_CORRUPT_DATA;
        Binary bytes;
        HRESULT hr = ReadStream(storage, *stream, length, &bytes);
        if (FAILED(hr)) return hr;
        if (type == PT_MV_BINARY) {
            binaries.push_back(std::move(bytes));
        } else if (type == PT_MV_STRING8) {
            texts8.push_back(Text8(bytes));
        } else {
            texts16.emplace_back();
            hr = Text16(bytes, &texts16.back());
            if (FAILED(hr)) return hr;
        }
    }
    if (type == PT_MV_BINARY)
        *value = std::move(binaries);
    else if (type == PT_MV_STRING8)
        *value = std::move(texts8);
    else
        *value = std::move(texts16);
    return S_OK;
}

// 8-bit strings as read are in the message's code page; the service keeps UTF-8.
void DecodeStrings(CodePageDecoder& decoder, std::vector<Property>* props, ULONG codePage) {
    for (Property& p : *props) {
        if (PROP_TYPE(p.tag) == PT_STRING8) {
            auto& text = std::get<std::string>(p.value);
            text = decoder.ToUtf8(text, codePage);
        } else if (PROP_TYPE(p.tag) == PT_MV_STRING8) {
            for (std::string& text : std::get<std::vector<std::string>>(p.value))
                text = decoder.ToUtf8(text, codePage);
        }
    }
}

// The message's code page, else the ANSI one of its internet code page, else the parent's.
ULONG CodePageOf(const std::vector<Property>& props, ULONG otherwise) {
    for (ULONG tag : {PR_MESSAGE_CODEPAGE, PR_INTERNET_CPID}) {
        const Property* found = FindProperty(props, tag);
        if (found == nullptr || std::get<std::int32_t>(found->value) <= 0) continue;
        auto codePage = static_cast<ULONG>(std::get<std::int32_t>(found->value));
        return tag == PR_INTERNET_CPID ? AnsiCodePageFor(codePage) : codePage;
    }
    return otherwise;
}

void SetNumber(std::vector<Property>* row, ULONG tag, ULONG number) {
    std::erase_if(*row, [tag](const Property& p) { return PROP_ID(p.tag) == PROP_ID(tag); });
    row->insert(row->begin(), Property{tag, static_cast<std::int32_t>(number)});
}

HRESULT Reader::ReadMessage(IStorage* storage, Level level, int depth, ULONG parentCodePage,
                            MessageContent* content) {
    Elements elements;
    HRESULT hr = ListElements(storage, &elements);
    if (FAILED(hr)) return hr;
    *content = MessageContent();
    if (level == Level::kTop && elements.empty()) return S_OK;  // a new, empty message
    Counts counts;
    hr = ReadObject(storage, elements, level, &content->props, &counts);
    if (FAILED(hr)) return hr;
    ULONG codePage = CodePageOf(content->props, parentCodePage);
    DecodeStrings(decoder_, &content->props, codePage);
    hr = ReadParts(storage, elements, kRecipientPrefix, depth, codePage, &content->recipients);
    if (SUCCEEDED(hr))
        hr =
            ReadParts(storage, elements, kAttachmentPrefix, depth, codePage, &content->attachments);
    if (FAILED(hr)) return hr;
    if (counts.recipients != content->recipients.size() ||
        counts.attachments != content->attachments.size())
        return MAPI_E_CORRUPT_DATA;
    return level == Level::kTop ? ReadNames(storage, elements) : S_OK;
}

// The recipient or attachment storages, in the order of their numbers; row numbers follow
// the storages. An attachment's embedded message comes along in its row.
HRESULT Reader::ReadParts(IStorage* storage, const Elements& elements, const char16_t* prefix,
                          int depth, ULONG codePage, std::vector<std::vector<Property>>* rows) {
    bool recipients = std::u16string(prefix) == kRecipientPrefix;
    for (const Element& element : elements) {
        ULONG number = 0;
        if (element.type != com::STGTY_STORAGE || !ParseNumbered(element.name, prefix, &number))
            continue;
        com::ComPtr<IStorage> part;
        HRESULT hr = storage->OpenStorage(element.name.c_str(), nullptr,
                                          com::STGM_READ | com::STGM_SHARE_EXCLUSIVE, nullptr, 0,
                                          part.Put());
        Elements inside;
        if (SUCCEEDED(hr)) hr = ListElements(part.Get(), &inside);
        std::vector<Property> row;
        Counts unused;
        const size_t deferredBefore = deferred_ ? deferred_->size() : 0;
        deferring_ = deferred_ != nullptr && !recipients && depth == 0;
        if (SUCCEEDED(hr)) hr = ReadObject(part.Get(), inside, Level::kPart, &row, &unused);
        deferring_ = false;
        if (FAILED(hr)) return hr;
        if (deferred_ != nullptr) {
            std::erase_if(row, IsDeferredMark);
            for (size_t i = deferredBefore; i < deferred_->size(); ++i)
                (*deferred_)[i].number = number;
        }
        DecodeStrings(decoder_, &row, codePage);
        SetNumber(&row, recipients ? PR_ROWID : PR_ATTACH_NUM, number);
        if (!recipients && Find(inside, kEmbeddedStorage, com::STGTY_STORAGE)) {
            if (depth + 1 > kMostNesting) return MAPI_E_CORRUPT_DATA;
            com::ComPtr<IStorage> embedded;
            hr = part->OpenStorage(kEmbeddedStorage, nullptr,
                                   com::STGM_READ | com::STGM_SHARE_EXCLUSIVE, nullptr, 0,
                                   embedded.Put());
            MessageContent message;
            if (SUCCEEDED(hr))
                hr = ReadMessage(embedded.Get(), Level::kEmbedded, depth + 1, codePage, &message);
            if (FAILED(hr)) return hr;
            row.push_back({PR_HELD_EMBEDDED_MESSAGE, EncodeMessageContent(message)});
        }
        rows->push_back(std::move(row));
    }
    return S_OK;
}

HRESULT Reader::ReadNames(IStorage* storage, const Elements& elements) {
    if (!Find(elements, kNameIdStorage, com::STGTY_STORAGE)) return S_OK;
    com::ComPtr<IStorage> nameId;
    HRESULT hr =
        storage->OpenStorage(kNameIdStorage, nullptr, com::STGM_READ | com::STGM_SHARE_EXCLUSIVE,
                             nullptr, 0, nameId.Put());
    Elements inside;
    if (SUCCEEDED(hr)) hr = ListElements(nameId.Get(), &inside);
    Binary guids, entries, strings;
    for (auto [name, bytes] : {std::pair{kGuidStream, &guids}, std::pair{kEntryStream, &entries},
                               std::pair{kStringStream, &strings}}) {
        const Element* stream = Find(inside, name, com::STGTY_STREAM);
        if (SUCCEEDED(hr) && stream != nullptr)
            hr = ReadStream(nameId.Get(), *stream, stream->size, bytes);
    }
    if (FAILED(hr)) return hr;
    if (guids.size() % 16 != 0 || entries.size() % 8 != 0) return MAPI_E_CORRUPT_DATA;
    std::vector<PropertyName> byIndex;
    for (size_t at = 0; at < entries.size(); at += 8) {
        std::uint32_t first = Get32(&entries[at]), second = Get32(&entries[at + 4]);
        ULONG guidIndex = (second >> 1) & 0x7FFF, index = second >> 16;
        PropertyName name;
        if (guidIndex == 1) {
            name.set = PS_MAPI;
        } else if (guidIndex == 2) {
            name.set = PS_PUBLIC_STRINGS;
        } else if (guidIndex >= 3 && (guidIndex - 3) * 16 < guids.size()) {
            name.set = Load<GUID>(&guids[(guidIndex - 3) * 16]);
        } else {
            return MAPI_E_CORRUPT_DATA;
        }
        if ((second & 1) == 0) {
            name.kind = MNID_ID;
            name.id = static_cast<LONG>(first);
        } else {
            name.kind = MNID_STRING;
            if (strings.size() < 4 || first > strings.size() - 4) return MAPI_E_CORRUPT_DATA;
            std::uint32_t length = Get32(&strings[first]);
            if (length > strings.size() - 4 - first) return MAPI_E_CORRUPT_DATA;
            Binary text(strings.begin() + first + 4, strings.begin() + first + 4 + length);
            hr = Text16(text, &name.name);
            if (FAILED(hr)) return hr;
        }
        if (index >= 0x7FFF) return MAPI_E_CORRUPT_DATA;
        if (index >= byIndex.size()) {
            // Ids a file skips get names nobody asks for.
            for (size_t gap = byIndex.size(); gap <= index; ++gap)
                byIndex.push_back({GUID{}, MNID_ID, -1 - static_cast<LONG>(gap), u""});
        }
        byIndex[index] = std::move(name);
    }
    for (PropertyName& name : byIndex) {
        hr = names_->Append(std::move(name));
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

}  // namespace

HRESULT ReadMessageStorage(IStorage* storage, MessageContent* content, MemoryNameMap* names,
                           std::vector<DeferredValue>* deferred) {
    if (storage == nullptr || content == nullptr || names == nullptr)
        return MAPI_E_INVALID_PARAMETER;
    *names = MemoryNameMap();
    if (deferred != nullptr) deferred->clear();
    // Opening a converter costs more than reading a small message: each thread keeps its own.
    thread_local CodePageDecoder decoder;
    thread_local Reader::IdSet ids;
    return Reader(names, decoder, ids, deferred)
        .ReadMessage(storage, Level::kTop, 0, kDefaultCodePage, content);
}

HRESULT ReadDeferredValue(const DeferredValue& value, Property* property) {
    Binary bytes;
    HRESULT hr = ReadStream(value.part.Get(), value.stream, value.stream.size, &bytes);
    if (FAILED(hr)) return hr == STG_E_FILENOTFOUND ? MAPI_E_CORRUPT_DATA : hr;
    *property = {value.tag, std::move(bytes)};
    return S_OK;
}

}  // namespace mapi
