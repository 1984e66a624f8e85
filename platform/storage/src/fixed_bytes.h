// Read-only lock-bytes in memory (ReadFileLockBytes), whose bytes never change while the
// object lives: a compound file on them reads its sectors in place.
#pragma once

#include <cstdint>

#include "com/objidl.h"

namespace storage {

// The bytes of `bytes` when they are such lock-bytes, with their count; null otherwise.
const std::uint8_t* FixedBytesOf(com::ILockBytes* bytes, std::uint64_t* size);

}  // namespace storage
