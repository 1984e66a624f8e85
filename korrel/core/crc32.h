// CRC-32 (the reflected polynomial 0x04C11DB7 of zip and PNG), for the notification path's
// checksums: the 256-entry table the trace log keeps, and a fast update over a buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace korrel {

// table[n] is the CRC of the single byte n.
std::array<std::uint32_t, 256> MakeCrc32Table();

// The CRC-32 of `data` continued from `crc` (0 to start), as zlib's crc32 computes it.
std::uint32_t Crc32(const void* data, size_t size, std::uint32_t crc = 0);

// The CRC of A followed by B from the CRCs of A and B (B's of `secondSize` bytes from 0).
std::uint32_t Crc32Combine(std::uint32_t first, std::uint32_t second, size_t secondSize);

}  // namespace korrel
