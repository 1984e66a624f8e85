// The libgsf side of the compound-file benchmark (MS OLE writer and reader).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "workloads.h"

namespace gsfside {

void Init();

// A file written in memory (its bytes) or on disk (empty; the file is at `path`).
using Image = std::vector<std::uint8_t>;

// Writes the workload to `path`, or in memory when `path` is null.
Image Write(const bench::Workload& w, const char* path, const std::uint8_t* data);
// Reads every stream of the workload back; returns the bytes read.
size_t Read(const bench::Workload& w, const char* path, const Image& image);

}  // namespace gsfside
