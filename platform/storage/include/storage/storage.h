// Structured storage: compound files (the published Compound File Binary format) behind
// IStorage / IStream, on files or on memory, with OLE's calls.
//
// Files of major version 3 (512-byte sectors) are written; versions 3 and 4 (4096-byte
// sectors) are read and may be changed. Storages work in direct mode: stream data reaches
// the lock-bytes as it is written, the bookkeeping (allocation tables, directory, header)
// when a storage is committed and when the last object of the file is released, so a file
// whose objects are released in any order is complete and valid.
//
// Damaged input never crashes, loops or allocates beyond what the file's size justifies:
// a wrong signature or header gives STG_E_INVALIDHEADER, broken chains, trees or sizes
// STG_E_DOCFILECORRUPT, as do a sector that two chains claim and a file cut short inside
// data (a short last sector is accepted when only its padding is missing); bytes missing
// at the end otherwise STG_E_READFAULT.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "com/objidl.h"

namespace storage {

using namespace com;

// Creates a compound file. Without STGM_CREATE an existing file gives
// STG_E_FILEALREADYEXISTS; with it the file is replaced. STGM_SHARE_EXCLUSIVE holds
// against other opens in every process of the user until the storage is released.
HRESULT StgCreateDocfile(const char* path, DWORD mode, DWORD reserved, IStorage** storage);
// Opens a compound file. A second exclusive open (or a writer while STGM_SHARE_DENY_WRITE
// readers hold it) gives STG_E_SHAREVIOLATION.
HRESULT StgOpenStorage(const char* path, IStorage* priority, DWORD mode, SNB exclude,
                       DWORD reserved, IStorage** storage);
HRESULT StgCreateDocfileOnILockBytes(ILockBytes* bytes, DWORD mode, DWORD reserved,
                                     IStorage** storage);
HRESULT StgOpenStorageOnILockBytes(ILockBytes* bytes, IStorage* priority, DWORD mode, SNB exclude,
                                   DWORD reserved, IStorage** storage);
// S_OK when the file starts with the compound-file signature, S_FALSE when it does not.
HRESULT StgIsStorageFile(const char* path);

// Lock-bytes in memory. `memory` must be null (a new, empty block); with
// `deleteOnRelease` the block goes with the object, as it always does here.
HRESULT CreateILockBytesOnHGlobal(void* memory, BOOL deleteOnRelease, ILockBytes** bytes);
// A new memory stream (the same rules for `memory`).
HRESULT CreateStreamOnHGlobal(void* memory, BOOL deleteOnRelease, IStream** stream);
// Lock-bytes on a file, opened (or with `create` created/truncated) with the sharing of
// `mode`.
HRESULT CreateFileLockBytes(const char* path, DWORD mode, bool create, ILockBytes** bytes);
// The whole of the regular file at `path` read into read-only lock-bytes in memory, for
// readers that parse a file at once (an item file): one open, fstat, read and close, and the
// compound file is then parsed from memory. The file is neither locked nor kept open;
// writing to the result gives STG_E_ACCESSDENIED. Errors as for StgOpenStorage.
HRESULT ReadFileLockBytes(const char* path, ILockBytes** bytes);

// Every byte of a lock-bytes object, for handing a memory storage on.
HRESULT ReadAllBytes(ILockBytes* bytes, std::vector<BYTE>* content);

// Reading a whole storage without an object per element, for readers of item files: the
// elements of `storage` with their kind (STGTY_*) and size (0 for storages), in the format's
// order, and the first `count` bytes of its stream `name` (all of them when it is shorter).
// Storages of other implementations give E_NOINTERFACE: use EnumElements and OpenStream with
// them.
struct ElementStat {
    std::u16string name;
    DWORD type = 0;
    std::uint64_t size = 0;
    // Where the file keeps the element, for ReadElementStart.
    std::uint32_t parent = 0, entry = 0, generation = 0;
};
HRESULT ListElementStats(IStorage* storage, std::vector<ElementStat>* elements);
// Whether `storage` is one of this library's own, which never calls back into its caller.
bool IsOwnStorage(IStorage* storage);
HRESULT ReadStreamStart(IStorage* storage, std::u16string_view name, std::uint64_t count,
                        std::vector<BYTE>* bytes);
// As ReadStreamStart, for a stream that ListElementStats gave for `storage`, without looking
// its name up again: STG_E_FILENOTFOUND when it has gone since.
HRESULT ReadElementStart(IStorage* storage, const ElementStat& element, std::uint64_t count,
                         std::vector<BYTE>* bytes);

// The file format's limits for element names: at most 31 characters, none of "/\:!".
inline constexpr size_t kMaxElementName = 31;

}  // namespace storage
