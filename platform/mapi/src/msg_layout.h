// What the reader and the writer of message files share: element names, header sizes, how
// each property type is kept, and whole-stream reads and writes on a storage.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "com/objidl.h"
#include "mapi/imessage.h"
#include "mapi/property.h"
#include "storage/storage.h"

namespace mapi::msg {

using com::IStorage;

inline constexpr char16_t kPropertiesStream[] = u"__properties_version1.0";
inline constexpr char16_t kNameIdStorage[] = u"__nameid_version1.0";
inline constexpr char16_t kGuidStream[] = u"__substg1.0_00020102";
inline constexpr char16_t kEntryStream[] = u"__substg1.0_00030102";
inline constexpr char16_t kStringStream[] = u"__substg1.0_00040102";
inline constexpr const char16_t* kEmbeddedStorage = kEmbeddedMessageStorage;
inline constexpr char16_t kRecipientPrefix[] = u"__recip_version1.0_#";
inline constexpr char16_t kAttachmentPrefix[] = u"__attach_version1.0_#";
inline constexpr char16_t kValuePrefix[] = u"__substg1.0_";

// Entry flags written for every property: readable and writable.
inline constexpr std::uint32_t kEntryFlags = 0x6;
// The size an entry gives for an embedded message.
inline constexpr std::uint32_t kObjectSize = 0xFFFFFFFF;
// Embedded messages nest at most this deep.
inline constexpr int kMostNesting = kMostEmbeddedMessages;

// Which object a property stream belongs to; its header size follows.
enum class Level { kTop, kEmbedded, kPart };
inline size_t HeaderSize(Level level) {
    return level == Level::kTop ? 32 : level == Level::kEmbedded ? 24 : 8;
}

// How a property type is kept: in its entry (fixed, with its byte size), in one stream
// (variable), or as a length stream plus one stream per value (multi-valued strings and
// binaries).
enum class Keeping { kFixed, kStream, kValueStreams, kNotKept };
Keeping KeepingOf(ULONG type);
size_t FixedSize(ULONG type);  // of a kFixed type, or of one element of an MV fixed type

// "__substg1.0_" + the tag in 8 upper-case hex digits, and the value streams of MV types.
std::u16string ValueStreamName(ULONG tag);
std::u16string ValueStreamName(ULONG tag, ULONG index);
// The same into `name`, whose buffer is reused.
void ValueStreamName(ULONG tag, std::u16string* name);
void ValueStreamName(ULONG tag, ULONG index, std::u16string* name);
std::u16string NumberedName(const char16_t* prefix, ULONG number);
void NumberedName(const char16_t* prefix, ULONG number, std::u16string* name);
// The 8 hex digits that end `name` after `prefix`, if it is such a name.
bool ParseNumbered(const std::u16string& name, const char16_t* prefix, ULONG* number);

// The elements of a storage with their kind (STGTY_*) and size, sorted by name: shorter
// first, then by code units.
using Element = storage::ElementStat;
using ElementList = std::vector<Element>;
HRESULT ListElements(IStorage* storage, ElementList* elements);
// The element `name` of kind `type`, if the list has it.
const Element* FindElement(const ElementList& elements, std::u16string_view name, DWORD type);
// The first `size` bytes of a stream that ListElements gave for `storage`;
// MAPI_E_CORRUPT_DATA when it gives fewer.
HRESULT ReadStream(IStorage* storage, const Element& stream, std::uint64_t size, Binary* bytes);
HRESULT WriteStream(IStorage* storage, const std::u16string& name, const Binary& bytes);
// The same from `size` bytes at `data` (a value's own memory, without a copy).
HRESULT WriteStream(IStorage* storage, const std::u16string& name, const void* data, size_t size);

// Little-endian fields.
inline std::uint32_t Get32(const BYTE* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}
inline void Put32(Binary* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out->push_back(static_cast<BYTE>(value >> (8 * i)));
}

// Property sets with fixed GUID indices in the named-property map.
inline constexpr GUID PS_MAPI = MakeGuid("00020328-0000-0000-C000-000000000046");
inline constexpr GUID PS_PUBLIC_STRINGS = MakeGuid("00020329-0000-0000-C000-000000000046");

}  // namespace mapi::msg
