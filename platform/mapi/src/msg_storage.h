// A message kept on a storage in the Outlook item file layout (.msg, MS-OXMSG): reading it
// into a MessageContent and writing one out.
//
// On the storage a message is a property stream "__properties_version1.0" (a header, then
// 16-byte entries: tag, flags, and the value for fixed-size types or the byte count for the
// others), one stream "__substg1.0_TTTTTTTT" per variable-size value (multi-valued strings
// and binaries: a length stream plus "-NNNNNNNN" value streams), a storage per recipient
// ("__recip_version1.0_#NNNNNNNN") and attachment ("__attach_version1.0_#NNNNNNNN"), an
// embedded message in its attachment's "__substg1.0_3701000D", and, at the top only, the
// named-property map "__nameid_version1.0" (GUID, entry and string streams).
#pragma once

#include <vector>

#include "com/objidl.h"
#include "mapi/name_map.h"
#include "mapi/store_file.h"
#include "storage/storage.h"

namespace mapi {

using com::IStorage;

// Reads the message on `storage`: its properties (8-bit strings decoded with the message's
// code page into the service's UTF-8), recipients, attachments and embedded messages (kept
// as PR_HELD_EMBEDDED_MESSAGE in their attachment rows), and the names of its named
// properties, whose ids stay those of the file. An empty storage is an empty message.
// MAPI_E_CORRUPT_DATA for a layout that does not hold together (or the storage's error).
//
// With `deferred`, the data of the top message's attachments (PR_ATTACH_DATA_BIN of
// kDeferredValueSize bytes and more) stays in the file: its stream is found and its size
// checked, the rows lack the property and `deferred` says where it is (ReadDeferredValue).
struct DeferredValue {
    ULONG number = 0;  // PR_ATTACH_NUM of the attachment's row
    ULONG tag = 0;
    com::ComPtr<IStorage> part;   // the attachment's storage
    storage::ElementStat stream;  // the value's stream in it, as listed
};
inline constexpr std::uint64_t kDeferredValueSize = 4096;
HRESULT ReadMessageStorage(IStorage* storage, MessageContent* content, MemoryNameMap* names,
                           std::vector<DeferredValue>* deferred = nullptr);
// The property a DeferredValue stands for, read now: MAPI_E_CORRUPT_DATA when the stream no
// longer holds it, or the storage's error.
HRESULT ReadDeferredValue(const DeferredValue& value, Property* property);

// Replaces whatever `storage` holds by the message: strings are written as UTF-16 (8-bit ones
// too), named properties with the ids and names of `names`. The storage is committed unless
// `commit` is false.
HRESULT WriteMessageStorage(IStorage* storage, const MessageContent& content,
                            const MemoryNameMap& names, bool commit = true);

// The class id of a message file's root storage.
inline constexpr CLSID CLSID_MessageFile = MakeGuid("00020D0B-0000-0000-C000-000000000046");

}  // namespace mapi
