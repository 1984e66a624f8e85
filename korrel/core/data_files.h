// The library's own small files beside its database (hash files, their journals, the ledger
// of package files): read whole, written whole through a synced file renamed into place.
#pragma once

#include <string>

#include "com/hresult.h"

namespace korrel {

// ERROR_DISK_FULL: what a write that found no space fails with.
inline constexpr long kErrorDiskFull = 112;

// The whole file, read in one piece; false when it does not open or read.
bool ReadWholeFile(const std::string& path, std::string* data);
// Writes all of `data` at the descriptor's position; false on an error (errno says which).
bool WriteAll(int fd, const std::string& data);
// A failed write or sync as the Win32 error it would have been (from errno).
com::HRESULT ErrnoResult();
// Makes a rename in the file's folder durable.
bool SyncFolderOf(const std::string& path);
// Writes `data` to "<path>.new", syncs it and renames it over `path`; a failure removes the
// temporary file and leaves `path` as it was.
com::HRESULT ReplaceFile(const std::string& path, const std::string& data);

}  // namespace korrel
