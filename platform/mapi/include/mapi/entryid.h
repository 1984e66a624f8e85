// Entry identifiers of the message-store service, and their hexadecimal text.
//
// Layout (32 bytes): 4 flag bytes (all zero in a long-term identifier; a short-term one has
// a non-zero first byte), the store's 16-byte provider uid, the object kind (32-bit) and the
// object's key in its store (64-bit), integers little-endian.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mapi/mapidefs.h"

namespace mapi {

enum class ObjectKind : std::uint32_t { kStore = 1, kFolder = 3, kMessage = 5, kAttachment = 7 };

struct EntryId {
    static constexpr size_t kSize = 32;
    static constexpr BYTE kShortTermFlag = 0x80;

    bool shortTerm = false;
    GUID provider{};
    ObjectKind kind = ObjectKind::kMessage;
    std::uint64_t key = 0;

    std::vector<BYTE> Encode() const;
    // MAPI_E_INVALID_ENTRYID for identifiers of another size or with an unknown kind.
    static HRESULT Decode(const BYTE* bytes, ULONG size, EntryId* id);
    // Equal when both name the same object (the short- and long-term forms are equal).
    bool SameObject(const EntryId& other) const {
        return provider == other.provider && kind == other.kind && key == other.key;
    }
};

// CompareEntryIDs for the session and the stores: 1 in `*result` when both identifiers (long-
// or short-term) name one object, else 0; the decoding error for a malformed one.
HRESULT CompareEntryIds(ULONG cb1, const ENTRYID* id1, ULONG cb2, const ENTRYID* id2,
                        ULONG* result);

// Upper-case hexadecimal, two characters a byte; `text` has room for 2 * count + 1.
void HexFromBin(const BYTE* data, int count, char* text);
std::string HexFromBin(const BYTE* data, size_t count);
// The bytes of hexadecimal text (either case); FALSE for odd lengths or other characters.
BOOL FBinFromHex(const char* text, BYTE* data);
std::optional<std::vector<BYTE>> BinFromHex(std::string_view text);

}  // namespace mapi
