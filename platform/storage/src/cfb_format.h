// The Compound File Binary format, as this implementation reads and writes it.
//
// The file is a header followed by sectors of 2^sectorShift bytes (512 in version 3, 4096
// in version 4); sector N starts at byte (N + 1) << sectorShift, because the header takes
// the first sector's room. Chains of sectors are linked through the FAT (one 32-bit entry
// per sector: the next sector, or a special value). The FAT's own sectors are listed in the
// DIFAT: 109 entries in the header, continued in DIFAT sectors whose last entry links the
// next DIFAT sector. Streams shorter than 4096 bytes live in the mini stream (the root
// entry's stream), in 64-byte mini sectors chained through the mini FAT. The directory is a
// chain of 128-byte entries; the children of a storage form a red-black tree ordered by
// name length, then by the names compared in upper case.
//
// Header (offsets in bytes, integers little-endian):
//   0  signature D0 CF 11 E0 A1 B1 1A E1     8  CLSID (zero)
//  24  minor version (0x3E)                 26  major version (3 or 4)
//  28  byte order (0xFFFE)                  30  sector shift (9 or 12)
//  32  mini sector shift (6)                34  reserved (6 bytes)
//  40  directory sector count (v4, else 0)  44  FAT sector count
//  48  first directory sector               52  transaction signature
//  56  mini stream cutoff (4096)            60  first mini FAT sector
//  64  mini FAT sector count                68  first DIFAT sector
//  72  DIFAT sector count                   76  DIFAT[109]
// Directory entry:
//   0  name, UTF-16, NUL-terminated (64 bytes)   64  name length in bytes with the NUL
//  66  type (0 unused, 1 storage, 2 stream, 5 root)  67  colour (0 red, 1 black)
//  68  left sibling   72 right sibling   76 child   80 CLSID   96 state bits
// 100  creation time 108 modification time  116 start sector  120 size (64-bit)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "com/guid.h"

namespace storage::cfb {

inline constexpr std::uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
inline constexpr std::uint32_t kMaxRegularSector = 0xFFFFFFFA;
inline constexpr std::uint32_t kDifatSector = 0xFFFFFFFC;
inline constexpr std::uint32_t kFatSector = 0xFFFFFFFD;
inline constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
inline constexpr std::uint32_t kFreeSector = 0xFFFFFFFF;
inline constexpr std::uint32_t kNoStream = 0xFFFFFFFF;

inline constexpr std::uint32_t kHeaderDifatEntries = 109;
inline constexpr std::uint32_t kMiniSectorShift = 6;
inline constexpr std::uint32_t kMiniSectorSize = 64;
inline constexpr std::uint32_t kMiniStreamCutoff = 4096;
inline constexpr std::uint32_t kDirEntrySize = 128;

enum class EntryType : std::uint8_t { kUnused = 0, kStorage = 1, kStream = 2, kRoot = 5 };
enum class Color : std::uint8_t { kRed = 0, kBlack = 1 };

struct DirEntry {
    std::u16string name;
    EntryType type = EntryType::kUnused;
    Color color = Color::kBlack;
    std::uint32_t left = kNoStream;
    std::uint32_t right = kNoStream;
    std::uint32_t child = kNoStream;
    com::GUID clsid{};
    std::uint32_t stateBits = 0;
    std::uint64_t created = 0;
    std::uint64_t modified = 0;
    std::uint32_t start = kEndOfChain;
    std::uint64_t size = 0;
    std::uint32_t generation = 0;  // not stored: bumped when the entry is freed
};

// The upper case MS-CFB compares names in (ASCII and Latin-1 letters).
inline char16_t UpperCase(char16_t c) {
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
    return c;
}

// MS-CFB's order of sibling names: shorter first, then code units compared in upper case.
// Inline: it orders every lookup of a child by name.
inline int CompareNames(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == b[i]) continue;  // the same character folds the same
        char16_t x = UpperCase(a[i]), y = UpperCase(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

}  // namespace storage::cfb
