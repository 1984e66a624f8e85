/*
 * Converts entry ids to and from a fixed kSize-byte form and to and from hex text. Encode writes a
 * flag byte, three zero bytes, the 16-byte provider at offset 4, the kind in 4 bytes at 20 and the
 * 8-byte key at 24. Decode checks that same layout and the kind before filling its result.
 * CompareEntryIds decodes both ids and compares them with SameObject.
 */
#include "mapi/entryid.h"

#include <cstring>

namespace mapi {

std::vector<BYTE> EntryId::Encode() const {
    std::vector<BYTE> bytes(kSize, 0);
    // Bytes 1 to 3 stay zero, which Decode requires.
    bytes[0] = shortTerm ? kShortTermFlag : 0;
    std::memcpy(&bytes[4], &provider, 16);
    auto kindValue = static_cast<std::uint32_t>(kind);
    // memcpy stores the kind and the key in the host's byte order.
    std::memcpy(&bytes[20], &kindValue, 4);
    std::memcpy(&bytes[24], &key, 8);
    return bytes;
}

HRESULT EntryId::Decode(const BYTE* bytes, ULONG size, EntryId* id) {
    // Rejects null input, any size other than kSize, and nonzero bytes 1 to 3; any nonzero byte 0
    // counts as short-term.
    if (bytes == nullptr || size != kSize || bytes[1] != 0 || bytes[2] != 0 || bytes[3] != 0)
        return MAPI_E_INVALID_ENTRYID;
    EntryId decoded;
    decoded.shortTerm = bytes[0] != 0;
    std::memcpy(&decoded.provider, &bytes[4], 16);
    std::uint32_t kindValue = 0;
    std::memcpy(&kindValue, &bytes[20], 4);
    // Only the four known kinds are accepted.
    switch (static_cast<ObjectKind>(kindValue)) {
        case ObjectKind::kStore:
        case ObjectKind::kFolder:
        case ObjectKind::kMessage:
        case ObjectKind::kAttachment:
            break;
        default:
            return MAPI_E_INVALID_ENTRYID;
    }
    decoded.kind = static_cast<ObjectKind>(kindValue);
    std::memcpy(&decoded.key, &bytes[24], 8);
    *id = decoded;
    return S_OK;
}

// text needs room for 2*count+1 characters; bytes 0x1F 0xA0 give "1FA0", and a count of zero or
// less gives an empty string.
void HexFromBin(const BYTE* data, int count, char* text) {
    static const char kDigits[] = "0123456789ABCDEF";
    for (int i = 0; i < count; ++i) {
        text[2 * i] = kDigits[data[i] >> 4];
        text[2 * i + 1] = kDigits[data[i] & 0xF];
    }
    text[2 * (count > 0 ? count : 0)] = '\0';
}

std::string HexFromBin(const BYTE* data, size_t count) {
    // The extra character holds the terminator that HexFromBin writes; it is then dropped.
    std::string text(2 * count + 1, '\0');
    HexFromBin(data, static_cast<int>(count), text.data());
    text.pop_back();
    return text;
}

namespace {

int Nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

// Odd length or any non-hex character gives nullopt; either letter case is accepted; empty text
// gives an empty vector.
std::optional<std::vector<BYTE>> BinFromHex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<BYTE> bytes(text.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        int high = Nibble(text[2 * i]), low = Nibble(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes[i] = static_cast<BYTE>((high << 4) | low);
    }
    return bytes;
}

// data must hold half as many bytes as text has characters; nothing is written when text is not
// valid hex.
BOOL FBinFromHex(const char* text, BYTE* data) {
    if (text == nullptr || data == nullptr) return FALSE;
    auto bytes = BinFromHex(text);
    if (!bytes) return FALSE;
    if (!bytes->empty()) std::memcpy(data, bytes->data(), bytes->size());
    return TRUE;
}

HRESULT CompareEntryIds(ULONG cb1, const ENTRYID* id1, ULONG cb2, const ENTRYID* id2,
                        ULONG* result) {
    if (result == nullptr) return MAPI_E_INVALID_PARAMETER;
    EntryId a, b;
    HRESULT hr = EntryId::Decode(reinterpret_cast<const BYTE*>(id1), cb1, &a);
    if (SUCCEEDED(hr)) hr = EntryId::Decode(reinterpret_cast<const BYTE*>(id2), cb2, &b);
    // If either id fails to decode, its error is returned and *result is left unchanged.
    if (FAILED(hr)) return hr;
    *result = a.SameObject(b) ? 1 : 0;
    return S_OK;
}

}  // namespace mapi
