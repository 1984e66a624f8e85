// Text for listings: columns padded by the width names take on a terminal, and JSON strings.
#pragma once

#include <string>
#include <string_view>

namespace storetool {

// Terminal columns UTF-8 text takes: wide East Asian characters two, combining marks none.
size_t DisplayWidth(std::string_view utf8);
// `utf8` followed by spaces up to `width` columns (at least one space when it is wider).
std::string PadToWidth(std::string_view utf8, size_t width);
// A JSON string literal.
std::string Json(std::string_view text);

}  // namespace storetool
