/*
 * Measures and lays out UTF-8 text for terminal listings, and quotes text as JSON. DisplayWidth
 * decodes code points one at a time and sums the columns each takes, judged by fixed range tables.
 * PadToWidth builds on that width to align columns.
 */
#include "store_text.h"

#include <cstdio>

namespace storetool {

namespace {

// The code point starting at `at` (a stray byte counts as one character); `at` moves past it.
char32_t NextCodePoint(std::string_view text, size_t* at) {
    auto byte = static_cast<unsigned char>(text[*at]);
    // The lead byte gives the sequence length, e.g. 0xE4 >> 4 == 14 gives 3; any other byte counts
    // alone.
    size_t length = byte < 0x80         ? 1
                    : (byte >> 5) == 6  ? 2
                    : (byte >> 4) == 14 ? 3
                    : (byte >> 3) == 30 ? 4
                                        : 1;
    // A sequence cut off by the end of the text decodes as its lead byte only.
    if (*at + length > text.size()) length = 1;
    // The mask keeps the lead byte's payload bits: length 3 gives 0x7F >> 3 = 0x0F, four bits.
    char32_t point = length == 1 ? char32_t{byte} : char32_t{byte} & (0x7Fu >> length);
    for (size_t i = 1; i < length; ++i)
        point = (point << 6) | (static_cast<unsigned char>(text[*at + i]) & 0x3F);
    *at += length;
    return point;
}

bool InRanges(char32_t c, std::initializer_list<std::pair<char32_t, char32_t>> ranges) {
    for (const auto& [first, last] : ranges)
        if (c >= first && c <= last) return true;
    return false;
}

int ColumnsOf(char32_t c) {
    // Zero-width ranges are tested before wide ones; anything in neither takes one column.
    if (InRanges(c, {{0x0300, 0x036F},
                     {0x0483, 0x0489},
                     {0x0591, 0x05BD},
                     {0x1AB0, 0x1AFF},
                     {0x1DC0, 0x1DFF},
                     {0x200B, 0x200F},
                     {0x20D0, 0x20FF},
                     {0xFE00, 0xFE0F},
                     {0xFE20, 0xFE2F}}))
        return 0;
    if (InRanges(c, {{0x1100, 0x115F},
                     {0x2E80, 0x303E},
                     {0x3041, 0x33FF},
                     {0x3400, 0x4DBF},
                     {0x4E00, 0x9FFF},
                     {0xA000, 0xA4CF},
                     {0xAC00, 0xD7A3},
                     {0xF900, 0xFAFF},
                     {0xFE30, 0xFE4F},
                     {0xFF00, 0xFF60},
                     {0xFFE0, 0xFFE6},
                     {0x1F300, 0x1F64F},
                     {0x1F900, 0x1F9FF},
                     {0x20000, 0x3FFFD}}))
        return 2;
    return 1;
}

}  // namespace

size_t DisplayWidth(std::string_view utf8) {
    size_t width = 0;
    // NextCodePoint always advances `at` by at least one byte, so the loop ends.
    for (size_t at = 0; at < utf8.size();)
        width += static_cast<size_t>(ColumnsOf(NextCodePoint(utf8, &at)));
    return width;
}

std::string PadToWidth(std::string_view utf8, size_t width) {
    size_t taken = DisplayWidth(utf8);
    // Text at or past `width` still gets one space: "日本" (4 columns) padded to 3 gives one space,
    // padded to 6 gives two.
    return std::string(utf8) + std::string(taken < width ? width - taken : 1, ' ');
}

std::string Json(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
            continue;
        }
        out += c;
    }
    return out + "\"";
}

}  // namespace storetool
