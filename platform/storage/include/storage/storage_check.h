// Checking a compound file's structure, for tools.
#pragma once

#include <string>
#include <vector>

#include "com/hresult.h"

namespace storage {

// Opens `path` read-only and checks every chain, entry and sibling tree. `problems` lists
// what is wrong (empty for a sound file); entries beginning with "note: " are departures
// from the format that readers accept (such as sibling trees that are not red-black).
// The result is S_OK when nothing but notes was found.
com::HRESULT CheckFile(const char* path, std::vector<std::string>* problems);

}  // namespace storage
