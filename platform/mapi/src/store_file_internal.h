// What the parts of the store file (store_file.cpp: schema, opening and the store's own
// properties; store_file_objects.cpp: folders and messages; store_file_tables.cpp: the reads
// contents and hierarchy tables are built from; store_file_journal.cpp: the change journal)
// share: result mapping, times, keys, and the storage form of recipient and attachment rows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mapi/property.h"

namespace mapi::storefile {

// Store notification events, as fnevObject* of the store's Advise.
inline constexpr int kObjectCreated = 0x4;
inline constexpr int kObjectDeleted = 0x8;
inline constexpr int kObjectModified = 0x10;
inline constexpr int kObjectMoved = 0x20;

// The HRESULT for a SQLite result code.
HRESULT FromSqlite(int rc);
// The current time as a FILETIME count.
std::int64_t Now();
// A key as the 8 bytes of PR_INSTANCE_KEY.
Binary KeyBytes(std::uint64_t key);
std::string Utf8(const std::u16string& text);

// Rows of property lists: a 32-bit row count, then per row its 32-bit length and its list.
Binary EncodeRows(const std::vector<std::vector<Property>>& rows);
HRESULT DecodeRows(const Binary& bytes, std::vector<std::vector<Property>>* rows);

}  // namespace mapi::storefile
