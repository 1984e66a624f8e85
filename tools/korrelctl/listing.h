// What korrelctl prints for a listing: aligned columns for people, or with --json one JSON
// array of objects (one per row, keyed by the column names).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace korrelctl {

class Listing {
  public:
    explicit Listing(std::vector<std::string> columns) : columns_(std::move(columns)) {}
    void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    void Print(bool json, std::FILE* out = stdout) const;

  private:
    std::vector<std::string> columns_;
    std::vector<std::vector<std::string>> rows_;
};

// A JSON string literal of UTF-8 text.
std::string JsonString(const std::string& text);

}  // namespace korrelctl
