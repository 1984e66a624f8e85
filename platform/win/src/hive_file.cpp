#include "hive_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

namespace win::detail {

HiveFile::Stamp HiveFile::StampOf(const struct stat& info) {
    // Combines the inode, the size and the change time in nanoseconds; for example, 5 s and 20 ns
    // become 5000000020.
    return Stamp{info.st_ino, info.st_size,
                 info.st_ctim.tv_sec * 1'000'000'000LL + info.st_ctim.tv_nsec};
}

HiveFile::HiveFile(std::filesystem::path file)
    : file_(std::move(file)), lockFile_(std::filesystem::path(file_) += ".lock") {}

LONG HiveFile::RefreshLocked() {
    struct stat current {};
    if (::stat(file_.c_str(), &current) != 0) {
        if (errno != ENOENT) return Win32FromErrno(errno);
        // No file yet: an empty hive.
        if (!loaded_ || loadedFile_.valid()) {
            root_ = RegNode{};
            loadedFile_ = UniqueFd{};
            loadError_ = ERROR_SUCCESS;
            loaded_ = true;
        }
        return ERROR_SUCCESS;
    }
    // For an unchanged file this returns the remembered parse result, so a damaged file keeps
    // reporting ERROR_BADDB without being read again.
    if (loaded_ && loadedFile_.valid() && StampOf(current) == loadedStamp_) return loadError_;

    UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return Win32FromErrno(errno);
    // Stamps the opened descriptor rather than the earlier stat, so the stamp belongs to the bytes
    // actually read even if the file was replaced in between.
    struct stat opened {};
    std::string bytes;
    if (::fstat(fd.get(), &opened) != 0) return ERROR_CANTREAD;
    if (ReadAll(fd.get(), &bytes) != ERROR_SUCCESS) return ERROR_CANTREAD;
    RegNode parsed;
    loadError_ = ParseHive(bytes, &parsed);
    // A damaged file still counts as loaded, with an empty tree, so its error is cached against
    // its stamp.
    root_ = loadError_ == ERROR_SUCCESS ? std::move(parsed) : RegNode{};
    loadedStamp_ = StampOf(opened);
    loadedFile_ = std::move(fd);
    loaded_ = true;
    return loadError_;
}

LONG HiveFile::Read(const std::function<LONG(const RegNode&)>& reader) {
    std::lock_guard lock(mutex_);
    LONG result = RefreshLocked();
    return result != ERROR_SUCCESS ? result : reader(root_);
}

LONG HiveFile::Write(const std::function<LONG(RegNode&, bool* changed)>& writer) {
    std::lock_guard lock(mutex_);
    // Taken after mutex_ and released before it, so the other threads of this process queue on the
    // mutex, and only one of them waits on the file lock.
    FileLock fileLock(lockFile_, FileLock::Mode::kExclusive);
    if (fileLock.error() != ERROR_SUCCESS) return fileLock.error();
    LONG result = RefreshLocked();
    if (result != ERROR_SUCCESS) return result;
    bool changed = false;
    result = writer(root_, &changed);
    if (result == ERROR_SUCCESS && changed) {
        result = ReplaceFileAtomically(file_, SerializeHive(root_));
    }
    if (result == ERROR_SUCCESS && changed) result = AdoptWrittenFile();
    // Clearing loaded_ discards a tree the writer may have changed in part; the next call reads
    // the file again.
    if (result != ERROR_SUCCESS) loaded_ = false;  // read the file again next time
    return result;
}

LONG HiveFile::AdoptWrittenFile() {
    UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat written {};
    if (!fd.valid() || ::fstat(fd.get(), &written) != 0) {
        loaded_ = false;
        // Reports success because the rename has already happened; only the cached identity is
        // lost.
        return ERROR_SUCCESS;  // the change is saved; the view is read again next time
    }
    loadedStamp_ = StampOf(written);
    loadedFile_ = std::move(fd);
    loadError_ = ERROR_SUCCESS;
    return ERROR_SUCCESS;
}

std::shared_ptr<HiveFile> OpenHiveFile(const std::filesystem::path& file) {
    // Process-wide cache of hive views, one per file; guarded by its own mutex. Never
    // destroyed: threads that outlive main (a pool still ending at exit) may read the
    // registry while static objects are torn down.
    struct Cache {
        std::mutex mutex;
        std::map<std::filesystem::path, std::shared_ptr<HiveFile>> hives;
    };
    static Cache* cache = new Cache();
    std::lock_guard lock(cache->mutex);
    std::shared_ptr<HiveFile>& entry = cache->hives[file];
    // The first call for a path creates the HiveFile, and later calls share it, so all handles see
    // one view and one mutex; paths are compared as given, so two spellings of the same file get
    // separate objects.
    if (!entry) entry = std::make_shared<HiveFile>(file);
    return entry;
}

}  // namespace win::detail
