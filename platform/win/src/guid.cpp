/*
 * Creates random GUIDs and converts them to and from the 38-character braced text form. NewGuid
 * fills every byte from FillRandom and then overwrites the version and variant bits.
 * GuidFromString first checks the length, the braces and the dash positions, then lets ReadHex
 * parse each field from left to right through one shared cursor.
 */
#include "win/guid.h"

#include <sys/random.h>

#include <cstdio>
#include <random>

namespace win {

namespace {

void FillRandom(void* buffer, size_t size) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    size_t filled = 0;
    while (filled < size) {
        ssize_t got = getrandom(bytes + filled, size - filled, 0);
        // A failed or empty call stops the loop, and the remaining bytes come from
        // std::random_device below.
        if (got <= 0) break;
        filled += static_cast<size_t>(got);
    }
    if (filled < size) {  // no kernel entropy call: fall back to the library's device
        std::random_device device;
        for (; filled < size; ++filled)
            bytes[filled] = static_cast<unsigned char>(device());
    }
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads `digits` hexadecimal digits from `text` at `*pos`.
bool ReadHex(std::string_view text, size_t* pos, int digits, std::uint64_t* value) {
    *value = 0;
    // Advances *pos past each digit it reads, so the next call continues where this one stopped;
    // the caller has already checked the length, which keeps text[*pos] in range.
    for (int i = 0; i < digits; ++i, ++*pos) {
        int digit = HexDigit(text[*pos]);
        if (digit < 0) return false;
        *value = (*value << 4) | static_cast<unsigned>(digit);
    }
    return true;
}

}  // namespace

GUID NewGuid() {
    GUID guid;
    FillRandom(&guid, sizeof guid);
    // Sets the top nibble of Data3 to 4 and the top two bits of Data4[0] to binary 10; for
    // example, Data3 0xABCD becomes 0x4BCD.
    guid.Data3 = static_cast<std::uint16_t>((guid.Data3 & 0x0FFF) | 0x4000);
    guid.Data4[0] = static_cast<std::uint8_t>((guid.Data4[0] & 0x3F) | 0x80);
    return guid;
}

std::string GuidToString(const GUID& g) {
    char text[kGuidTextLength + 1];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

std::optional<GUID> GuidFromString(std::string_view text) {
    // The layout is fixed, with braces at both ends and dashes at 9, 14, 19 and 24, as in
    // {01234567-89AB-CDEF-0123-456789ABCDEF}.
    if (text.size() != kGuidTextLength || text.front() != '{' || text.back() != '}' ||
        text[9] != '-' || text[14] != '-' || text[19] != '-' || text[24] != '-')
        return std::nullopt;
    GUID guid;
    std::uint64_t value = 0;
    size_t pos = 1;
    if (!ReadHex(text, &pos, 8, &value)) return std::nullopt;
    guid.Data1 = static_cast<std::uint32_t>(value);
    // Skips the dash at 9; pos is now 10.
    ++pos;
    if (!ReadHex(text, &pos, 4, &value)) return std::nullopt;
    guid.Data2 = static_cast<std::uint16_t>(value);
    ++pos;
    if (!ReadHex(text, &pos, 4, &value)) return std::nullopt;
    guid.Data3 = static_cast<std::uint16_t>(value);
    ++pos;
    for (int i = 0; i < 8; ++i) {
        // Data4 bytes 0 and 1 sit at 20 to 23; when i is 2, pos is 24, the dash, so it is skipped
        // before the last twelve digits.
        if (i == 2) ++pos;  // the dash inside the last two groups
        if (!ReadHex(text, &pos, 2, &value)) return std::nullopt;
        guid.Data4[i] = static_cast<std::uint8_t>(value);
    }
    return guid;
}

}  // namespace win
