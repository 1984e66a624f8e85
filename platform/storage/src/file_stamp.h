// Which file lies under a file's lock-bytes and how it stood when last looked at.
#pragma once

#include <cstdint>

#include "com/objidl.h"

namespace storage {

// The identity of a file (device and inode) with its size and the times of its last change:
// any write through the file system moves the times on (to the file system's clock tick).
struct FileStamp {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modifiedSeconds = 0, modifiedNanoseconds = 0;
    std::int64_t changedSeconds = 0, changedNanoseconds = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of the file under `bytes` when they are a file's (CreateFileLockBytes); false for
// any other lock-bytes or when the file cannot be asked.
bool StampOfFile(com::ILockBytes* bytes, FileStamp* stamp);

}  // namespace storage
