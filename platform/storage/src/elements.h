// The COM objects of a compound file: storages, streams and the element enumerator.
#pragma once

#include <memory>

#include "docfile.h"

namespace storage {

// A storage object for directory entry `id` (the root is entry 0).
HRESULT MakeStorage(std::shared_ptr<Docfile> file, std::uint32_t id, DWORD mode,
                    IStorage** storage);
HRESULT MakeStream(std::shared_ptr<Docfile> file, std::uint32_t id, DWORD mode, IStream** stream);

// Element names: at most 31 characters, none of "/\:!" and not empty. The second form gives
// the name's length as well.
bool ValidElementName(LPCOLESTR name);
bool ValidElementName(LPCOLESTR name, size_t* length);

// Fills a STATSTG for an entry (the name CoTaskMemAlloc-ed unless STATFLAG_NONAME).
HRESULT FillStat(const cfb::DirEntry& entry, DWORD mode, DWORD flags, STATSTG* stat);

}  // namespace storage
