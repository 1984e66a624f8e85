#include "listing.h"

#include <algorithm>

namespace korrelctl {

namespace {

// Display width of UTF-8 text: one column per character (continuation bytes do not count).
size_t Width(const std::string& text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

}  // namespace

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

void Listing::Print(bool json, std::FILE* out) const {
    if (json) {
        std::fputs("[", out);
        for (size_t r = 0; r < rows_.size(); ++r) {
            std::fputs(r ? ",\n {" : "{", out);
            for (size_t c = 0; c < columns_.size(); ++c)
                std::fprintf(out, "%s%s: %s", c ? ", " : "", JsonString(columns_[c]).c_str(),
                             JsonString(c < rows_[r].size() ? rows_[r][c] : "").c_str());
            std::fputs("}", out);
        }
        std::fputs("]\n", out);
        return;
    }
    std::vector<size_t> widths;
    for (const std::string& column : columns_)
        widths.push_back(Width(column));
    for (const auto& row : rows_)
        for (size_t c = 0; c < row.size() && c < widths.size(); ++c)
            widths[c] = std::max(widths[c], Width(row[c]));
    auto line = [&](const std::vector<std::string>& cells) {
        std::string text;
        for (size_t c = 0; c < cells.size(); ++c) {
            for (char ch : cells[c])  // names from other people's files may hold anything
                text += static_cast<unsigned char>(ch) < 0x20 ? '?' : ch;
            if (c + 1 < cells.size()) text += std::string(widths[c] - Width(cells[c]) + 2, ' ');
        }
        std::fprintf(out, "%s\n", text.c_str());
    };
    line(columns_);
    for (const auto& row : rows_)
        line(row);
}

}  // namespace korrelctl
