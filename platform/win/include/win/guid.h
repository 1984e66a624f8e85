// GUIDs: the 16-byte identifier, its generator and its 38-character registry text
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper-case hexadecimal).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace win {

struct GUID {
    std::uint32_t Data1 = 0;
    std::uint16_t Data2 = 0;
    std::uint16_t Data3 = 0;
    std::uint8_t Data4[8] = {};

    friend constexpr bool operator==(const GUID&, const GUID&) = default;
    friend constexpr auto operator<=>(const GUID&, const GUID&) = default;
};

inline constexpr size_t kGuidTextLength = 38;

// A new random (version 4) GUID.
GUID NewGuid();

// "{8-4-4-4-12}" upper case.
std::string GuidToString(const GUID& guid);

// Parses the registry text, braces included, hexadecimal digits in either case.
std::optional<GUID> GuidFromString(std::string_view text);

}  // namespace win
