// The in-memory tree of one registry hive and its file format.
//
// Hive file layout (all integers little-endian):
//   offset 0   8 bytes  magic "REGHIVE1"
//   offset 8   u32      format version (1)
//   offset 12  u32      reserved, 0
//   offset 16  u64      payload length in bytes
//   offset 24  u64      FNV-1a 64 checksum of the payload
//   offset 32  payload: the root key record
// Key record:   string name, u64 last-write FILETIME, u32 value count, value records,
//               u32 sub-key count, key records.
// Value record: string name, u32 type, u32 data length, data bytes.
// String:       u32 byte length, UTF-8 bytes (no NUL).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "win/types.h"

namespace win::detail {

struct RegValue {
    std::string name;
    DWORD type = 0;
    std::vector<BYTE> data;
};

struct RegNode {
    std::string name;
    std::uint64_t lastWrite = 0;                              // FILETIME ticks
    std::vector<RegValue> values;                             // in creation order
    std::map<std::string, std::unique_ptr<RegNode>> subkeys;  // by folded name

    RegValue* FindValue(std::string_view valueName);
    const RegValue* FindValue(std::string_view valueName) const;
    RegNode* FindSubkey(std::string_view keyName) const;
    // Updates lastWrite to now.
    void Touch();
};

std::string SerializeHive(const RegNode& root);
// ERROR_BADDB when `bytes` is not a sound hive file.
LONG ParseHive(std::string_view bytes, RegNode* root);

}  // namespace win::detail
