// Lock-bytes on memory and on files.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "com/marshal.h"
#include "file_stamp.h"
#include "fixed_bytes.h"
#include "storage/storage.h"

namespace storage {

namespace {

// Lock-bytes in memory. The block grows by doubling through realloc (which can move large
// blocks without copying); only bytes that nobody wrote are zeroed.
class MemoryLockBytes final : public ComObject<MemoryLockBytes, ILockBytes> {
  public:
    // The block is released with free because Reserve grows it with realloc; a block never
    // reserved is null, which free accepts.
    ~MemoryLockBytes() override { std::free(data_); }

    // Reads past the end give fewer bytes, not an error: with size_ 10, offset 8 and size 5, count
    // is 2, and an offset at or beyond 10 reads 0.
    HRESULT ReadAt(std::uint64_t offset, void* data, ULONG size, ULONG* read) override {
        if (data == nullptr && size > 0) return STG_E_INVALIDPOINTER;
        std::lock_guard lock(mutex_);
        std::uint64_t count = offset >= size_ ? 0 : std::min<std::uint64_t>(size, size_ - offset);
        if (count > 0) std::memcpy(data, data_ + offset, count);
        if (read) *read = static_cast<ULONG>(count);
        return S_OK;
    }
    HRESULT WriteAt(std::uint64_t offset, const void* data, ULONG size, ULONG* written) override {
        if (data == nullptr && size > 0) return STG_E_INVALIDPOINTER;
        std::lock_guard lock(mutex_);
        // A write that reaches past the end first grows the block, then zeroes any gap between the
        // old end and the offset: writing at offset 20 when size_ is 10 zeroes bytes 10 to 19 and
        // sets size_ to 20 plus size.
        if (offset + size > size_) {
            if (!Reserve(offset + size)) return STG_E_MEDIUMFULL;
            // The block between size_ and capacity_ may still hold bytes from before a SetSize
            // that shrank it, so the gap is zeroed rather than trusted.
            if (offset > size_) std::memset(data_ + size_, 0, offset - size_);
            size_ = offset + size;
        }
        if (size > 0) std::memcpy(data_ + offset, data, size);
        if (written) *written = size;
        return S_OK;
    }
    HRESULT Flush() override { return S_OK; }
    HRESULT SetSize(std::uint64_t size) override {
        std::lock_guard lock(mutex_);
        // Shrinking only lowers size_ and keeps the block; growing zeroes the new bytes for the
        // same reason as in WriteAt, since a shrink leaves old bytes behind the end.
        if (size > size_) {
            if (!Reserve(size)) return STG_E_MEDIUMFULL;
            std::memset(data_ + size_, 0, size - size_);
        }
        size_ = size;
        return S_OK;
    }
    // This object does not support region locks; callers get STG_E_INVALIDFUNCTION.
    HRESULT LockRegion(std::uint64_t, std::uint64_t, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT UnlockRegion(std::uint64_t, std::uint64_t, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT Stat(STATSTG* stat, DWORD) override {
        if (stat == nullptr) return STG_E_INVALIDPOINTER;
        std::lock_guard lock(mutex_);
        *stat = STATSTG{};
        stat->type = STGTY_LOCKBYTES;
        stat->cbSize = size_;
        return S_OK;
    }

  private:
    // Growth at least doubles, so repeated small appends cost amortised constant copying: capacity
    // 100 asked for 150 becomes 200, and capacity 0 asked for 100 becomes exactly 100. Requests
    // above 2^40 bytes fail as a full medium before realloc is tried.
    bool Reserve(std::uint64_t needed) {
        if (needed <= capacity_) return true;
        if (needed > (std::uint64_t{1} << 40)) return false;
        std::uint64_t grown = std::max<std::uint64_t>(needed, capacity_ * 2);
        void* moved = std::realloc(data_, static_cast<size_t>(grown));
        // On failure realloc leaves the old block in place, so data_ and capacity_ stay valid and
        // the write reports STG_E_MEDIUMFULL.
        if (moved == nullptr) return false;
        data_ = static_cast<BYTE*>(moved);
        capacity_ = grown;
        return true;
    }

    std::mutex mutex_;  // guards the block
    // Bytes 0 to size_ are the content; bytes from size_ to capacity_ are spare room.
    BYTE* data_ = nullptr;
    std::uint64_t size_ = 0;
    std::uint64_t capacity_ = 0;
};

// The bytes of a file read whole (ReadFileLockBytes): read-only, so they never change and
// need no lock; a compound file on them reads its sectors in place (FixedBytesOf).
class FixedMemoryLockBytes final : public ComObject<FixedMemoryLockBytes, ILockBytes> {
  public:
    // Takes ownership of a malloc-ed block of `size` bytes, freed in the destructor.
    FixedMemoryLockBytes(BYTE* data, std::uint64_t size) : data_(data), size_(size) {}
    ~FixedMemoryLockBytes() override { std::free(data_); }

    HRESULT ReadAt(std::uint64_t offset, void* data, ULONG size, ULONG* read) override {
        if (data == nullptr && size > 0) return STG_E_INVALIDPOINTER;
        std::uint64_t count = offset >= size_ ? 0 : std::min<std::uint64_t>(size, size_ - offset);
        if (count > 0) std::memcpy(data, data_ + offset, count);
        if (read) *read = static_cast<ULONG>(count);
        return S_OK;
    }
    // Every write and every size change is refused, which is what lets the bytes be read without
    // the mutex the in-memory writer needs.
    HRESULT WriteAt(std::uint64_t, const void*, ULONG, ULONG* written) override {
        if (written) *written = 0;
        return STG_E_ACCESSDENIED;
    }
    HRESULT Flush() override { return S_OK; }
    HRESULT SetSize(std::uint64_t) override { return STG_E_ACCESSDENIED; }
    HRESULT LockRegion(std::uint64_t, std::uint64_t, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT UnlockRegion(std::uint64_t, std::uint64_t, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT Stat(STATSTG* stat, DWORD) override {
        if (stat == nullptr) return STG_E_INVALIDPOINTER;
        *stat = STATSTG{};
        stat->type = STGTY_LOCKBYTES;
        stat->cbSize = size_;
        return S_OK;
    }

    const BYTE* data() const { return data_; }
    std::uint64_t size() const { return size_; }

  private:
    BYTE* const data_;  // malloc-ed, owned
    const std::uint64_t size_;
};

// A full disk or exceeded quota maps to STG_E_MEDIUMFULL; every other errno becomes a generic
// write fault.
HRESULT SyncFailure(int err) {
    return err == ENOSPC || err == EDQUOT ? STG_E_MEDIUMFULL : STG_E_WRITEFAULT;
}

// A file, locked against other opens for as long as the object lives: exclusively for
// writers and exclusive sharing, shared for readers that deny writing. Flush syncs the
// file's data to the medium (and, the first time for a file this object created, the
// folder that names it), so a commit knows what survives a power loss.
class FileLockBytes final : public ComObject<FileLockBytes, ILockBytes> {
  public:
    // `createdIn`: the folder of a file just created ("" for a file that existed).
    FileLockBytes(int fd, std::string createdIn) : fd_(fd), createdIn_(std::move(createdIn)) {}
    ~FileLockBytes() override { ::close(fd_); }

    // Loops until all bytes are read, retrying on EINTR; a return of 0 marks the end of the file,
    // so a read past the end succeeds with a smaller count in `read` that callers must check.
    HRESULT ReadAt(std::uint64_t offset, void* data, ULONG size, ULONG* read) override {
        auto* out = static_cast<BYTE*>(data);
        ULONG total = 0;
        while (total < size) {
            ssize_t got =
                ::pread(fd_, out + total, size - total, static_cast<off_t>(offset + total));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return STG_E_READFAULT;
            if (got == 0) break;
            total += static_cast<ULONG>(got);
        }
        if (read) *read = total;
        return S_OK;
    }
    // pwrite may write fewer bytes than asked, so the loop resumes at the first unwritten byte and
    // retries on EINTR.
    HRESULT WriteAt(std::uint64_t offset, const void* data, ULONG size, ULONG* written) override {
        const auto* in = static_cast<const BYTE*>(data);
        ULONG total = 0;
        while (total < size) {
            ssize_t put =
                ::pwrite(fd_, in + total, size - total, static_cast<off_t>(offset + total));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) return SyncFailure(errno);
            total += static_cast<ULONG>(put);
        }
        if (written) *written = total;
        return S_OK;
    }
    HRESULT Flush() override {
        // The commit that calls this holds the Docfile's lock, so Flush calls do not overlap.
        if (::fdatasync(fd_) != 0) return SyncFailure(errno);
        // On success the folder is synced only once: createdIn_ is cleared, so later Flush calls
        // only sync the file's data. If opening or syncing the folder fails, createdIn_ stays set
        // and the next Flush tries again.
        if (createdIn_.empty()) return S_OK;
        int folder = ::open(createdIn_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0) return STG_E_WRITEFAULT;
        int synced = ::fsync(folder);
        // errno is saved before close, because close may overwrite it.
        int err = errno;
        ::close(folder);
        if (synced != 0) return SyncFailure(err);
        createdIn_.clear();
        return S_OK;
    }
    HRESULT SetSize(std::uint64_t size) override {
        // Any ftruncate failure is reported as a full medium.
        return ::ftruncate(fd_, static_cast<off_t>(size)) == 0 ? S_OK : STG_E_MEDIUMFULL;
    }
    HRESULT LockRegion(std::uint64_t, std::uint64_t, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT UnlockRegion(std::uint64_t, std::uint64_t, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT Stat(STATSTG* stat, DWORD) override {
        if (stat == nullptr) return STG_E_INVALIDPOINTER;
        struct stat info {};
        if (::fstat(fd_, &info) != 0) return STG_E_ACCESSDENIED;
        *stat = STATSTG{};
        stat->type = STGTY_LOCKBYTES;
        stat->cbSize = static_cast<std::uint64_t>(info.st_size);
        // Whole seconds since the Unix epoch become 100-nanosecond ticks since the FILETIME epoch
        // by scaling and adding the fixed offset between the two epochs; sub-second precision is
        // dropped.
        stat->mtime =
            win::UInt64ToFileTime(static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 10'000'000 +
                                  116'444'736'000'000'000ull);
        return S_OK;
    }

    int fd() const { return fd_; }

  private:
    const int fd_;
    // Holds the folder that must be synced so the new file's name is kept; it stays empty for a
    // file that already existed.
    std::string createdIn_;  // cleared once the folder's entry for the file is synced
};

// Maps the errno of a failed open to a storage error; any errno not listed becomes STG_E_UNKNOWN.
HRESULT FromErrno(int err) {
    switch (err) {
        case ENOENT:
            return STG_E_FILENOTFOUND;
        case ENOTDIR:
            return STG_E_PATHNOTFOUND;
        case EACCES:
        case EPERM:
        case EROFS:
            return STG_E_ACCESSDENIED;
        case EEXIST:
            return STG_E_FILEALREADYEXISTS;
        case EMFILE:
        case ENFILE:
            return STG_E_TOOMANYOPENFILES;
        default:
            return STG_E_UNKNOWN;
    }
}

}  // namespace

HRESULT CreateILockBytesOnHGlobal(void* memory, BOOL, ILockBytes** bytes) {
    if (bytes == nullptr) return E_POINTER;
    // Only a null `memory` is accepted, which gives a new empty in-memory lock-bytes; the BOOL
    // argument plays no part.
    if (memory != nullptr) return E_INVALIDARG;  // only fresh blocks exist on this platform
    *bytes = MakeObject<MemoryLockBytes>().Detach();
    return S_OK;
}

HRESULT CreateStreamOnHGlobal(void* memory, BOOL, IStream** stream) {
    if (memory != nullptr) return E_INVALIDARG;
    return CreateMemoryStream(stream);
}

HRESULT CreateFileLockBytes(const char* path, DWORD mode, bool create, ILockBytes** bytes) {
    if (path == nullptr || bytes == nullptr) return STG_E_INVALIDPOINTER;
    bool writer = (mode & (STGM_WRITE | STGM_READWRITE)) != 0;
    // 0x70 masks the STGM_SHARE_* bits of the mode.
    DWORD share = mode & 0x70;
    // Non-blocking, so that a FIFO in place of the file cannot stop the caller; only regular
    // files hold compound files.
    int flags = (writer || create ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK |
                (create ? O_CREAT : 0);
    // Without STGM_CREATE, O_EXCL makes creation fail on an existing file, which FromErrno maps
    // from EEXIST to STG_E_FILEALREADYEXISTS.
    if (create && (mode & STGM_CREATE) == 0) flags |= O_EXCL;
    int fd = ::open(path, flags, 0644);
    if (fd < 0) return FromErrno(errno);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return STG_E_ACCESSDENIED;
    }
    // Writers and exclusive openers hold the file alone; readers that deny writing share it.
    int lock = (writer || create || share == STGM_SHARE_EXCLUSIVE || share == STGM_SHARE_DENY_READ)
                   ? LOCK_EX
               : share == STGM_SHARE_DENY_WRITE ? LOCK_SH
                                                : 0;
    // LOCK_NB makes a conflicting lock fail at once with STG_E_SHAREVIOLATION instead of waiting.
    // Readers that deny nothing take no lock at all.
    if (lock != 0 && ::flock(fd, lock | LOCK_NB) != 0) {
        ::close(fd);
        return STG_E_SHAREVIOLATION;
    }
    // Truncation comes only after the lock is taken, so a file another opener holds is never cut;
    // with STGM_CREATE an existing file starts empty.
    if (create && ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return STG_E_ACCESSDENIED;
    }
    std::string folder;
    if (create) {
        // A bare file name has an empty parent path, so "doc.stg" syncs the current folder ".".
        folder = std::filesystem::path(path).parent_path().string();
        if (folder.empty()) folder = ".";
    }
    *bytes = MakeObject<FileLockBytes>(fd, std::move(folder)).Detach();
    return S_OK;
}

HRESULT ReadFileLockBytes(const char* path, ILockBytes** bytes) {
    if (path == nullptr || bytes == nullptr) return STG_E_INVALIDPOINTER;
    *bytes = nullptr;
    // Non-blocking for the same reason as CreateFileLockBytes: a FIFO cannot stop the caller.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return FromErrno(errno);
    // Closes the descriptor on every return, the successful one included, since the content is
    // copied into memory and the descriptor is not kept.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return STG_E_ACCESSDENIED;
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // Files above 2^40 bytes are refused before any allocation, the same limit as the in-memory
    // writer's Reserve.
    if (size > (std::uint64_t{1} << 40)) return STG_E_INSUFFICIENTMEMORY;
    // Not zeroed first: every byte kept is read.
    std::unique_ptr<BYTE, decltype(&std::free)> data(
        static_cast<BYTE*>(std::malloc(std::max<size_t>(static_cast<size_t>(size), 1))),
        &std::free);
    if (data == nullptr) return STG_E_INSUFFICIENTMEMORY;
    std::uint64_t total = 0;
    while (total < size) {
        ssize_t got = ::read(fd, data.get() + total, static_cast<size_t>(size - total));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return STG_E_READFAULT;
        if (got == 0) break;  // the file was cut short since: what was read is the file
        total += static_cast<std::uint64_t>(got);
    }
    *bytes = MakeObject<FixedMemoryLockBytes>(data.release(), total).Detach();
    return S_OK;
}

const BYTE* FixedBytesOf(ILockBytes* bytes, std::uint64_t* size) {
    // Only lock-bytes made by ReadFileLockBytes match; for any other object `size` is left
    // untouched and null is returned.
    const auto* fixed = dynamic_cast<const FixedMemoryLockBytes*>(bytes);
    if (fixed == nullptr) return nullptr;
    *size = fixed->size();
    return fixed->data();
}

bool StampOfFile(ILockBytes* bytes, FileStamp* stamp) {
    // Only lock-bytes from CreateFileLockBytes have a descriptor to ask; an fstat failure also
    // gives false and leaves `stamp` unchanged.
    const auto* file = dynamic_cast<const FileLockBytes*>(bytes);
    struct stat info {};
    if (file == nullptr || ::fstat(file->fd(), &info) != 0) return false;
    *stamp = FileStamp{static_cast<std::uint64_t>(info.st_dev),
                       static_cast<std::uint64_t>(info.st_ino),
                       static_cast<std::uint64_t>(info.st_size),
                       info.st_mtim.tv_sec,
                       info.st_mtim.tv_nsec,
                       info.st_ctim.tv_sec,
                       info.st_ctim.tv_nsec};
    return true;
}

// Works on any lock-bytes: Stat gives the size, then a single ReadAt fetches everything into
// `content`.
HRESULT ReadAllBytes(ILockBytes* bytes, std::vector<BYTE>* content) {
    if (bytes == nullptr || content == nullptr) return STG_E_INVALIDPOINTER;
    STATSTG stat{};
    HRESULT hr = bytes->Stat(&stat, STATFLAG_NONAME);
    if (FAILED(hr)) return hr;
    content->resize(static_cast<size_t>(stat.cbSize));
    ULONG read = 0;
    // An empty object skips ReadAt, so `read` stays 0 and matches the empty size.
    hr = content->empty()
             ? S_OK
             : bytes->ReadAt(0, content->data(), static_cast<ULONG>(content->size()), &read);
    // A short read, such as a file shrinking between Stat and ReadAt, is reported as
    // STG_E_READFAULT rather than returning partial content.
    if (SUCCEEDED(hr) && read != content->size()) hr = STG_E_READFAULT;
    return hr;
}

}  // namespace storage
