// Interface and class identifiers. Every interface declares its IID as `kIid`; identifiers
// are written in their registry text and checked when compiled.
#pragma once

#include <string_view>

#include "win/guid.h"

namespace com {

using win::GUID;
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline constexpr GUID GUID_NULL{};

namespace detail {
constexpr unsigned HexValue(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    throw "not a hexadecimal digit";
}
constexpr unsigned long long Hex(std::string_view text, size_t pos, size_t digits) {
    unsigned long long value = 0;
    for (size_t i = 0; i < digits; ++i)
        value = value * 16 + HexValue(text[pos + i]);
    return value;
}
}  // namespace detail

// A GUID from "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (braces optional), at compile time.
consteval GUID MakeGuid(std::string_view text) {
    if (text.size() == 38) text = text.substr(1, 36);
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
        text[23] != '-')
        throw "not a GUID";
    GUID guid{static_cast<std::uint32_t>(detail::Hex(text, 0, 8)),
              static_cast<std::uint16_t>(detail::Hex(text, 9, 4)),
              static_cast<std::uint16_t>(detail::Hex(text, 14, 4)),
              {}};
    guid.Data4[0] = static_cast<std::uint8_t>(detail::Hex(text, 19, 2));
    guid.Data4[1] = static_cast<std::uint8_t>(detail::Hex(text, 21, 2));
    for (size_t i = 0; i < 6; ++i)
        guid.Data4[2 + i] = static_cast<std::uint8_t>(detail::Hex(text, 24 + 2 * i, 2));
    return guid;
}

// The IID of an interface type.
template <class I>
constexpr const IID& IidOf() {
    return I::kIid;
}

}  // namespace com
