/*
 * Wraps POSIX file calls for the registry and ini code and reports failures as Win32 error
 * numbers. UniqueFd owns a descriptor and closes it on destruction or move-assignment, so the read
 * and replace helpers close their descriptors on every early return. FileLock keeps its
 * descriptor, and with it the flock, for as long as the FileLock exists. ReplaceFileAtomically
 * writes a sibling "<path>.new" and renames it over the target, so the caller must make concurrent
 * writers of one path take turns, for example with a FileLock.
 */
#include "file_util.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace win::detail {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Self-move is skipped; otherwise the descriptor would be closed and then adopted again after
    // it was already closed.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release() {
    // Leaves -1 behind, so the destructor and move-assignment see an empty object and close
    // nothing.
    return std::exchange(fd_, -1);
}

// Codes without a case fall through to ERROR_ACCESS_DENIED, and ENOSPC becomes ERROR_WRITE_FAULT,
// the same code WriteAll uses.
LONG Win32FromErrno(int err) {
    switch (err) {
        case 0:
            return ERROR_SUCCESS;
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case EEXIST:
            return ERROR_FILE_EXISTS;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case ENAMETOOLONG:
            return ERROR_INVALID_NAME;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case ENOSPC:
            return ERROR_WRITE_FAULT;
        default:
            return ERROR_ACCESS_DENIED;
    }
}

FileLock::FileLock(const std::filesystem::path& path, Mode mode)
    : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (!fd_.valid()) {
        error_ = Win32FromErrno(errno);
        return;
    }
    int op = mode == Mode::kExclusive ? LOCK_EX : LOCK_SH;
    // flock blocks until the lock is granted; a signal during the wait gives EINTR, and the lock
    // is requested again instead of being reported as a failure.
    while (::flock(fd_.get(), op) != 0) {
        if (errno != EINTR) {
            error_ = Win32FromErrno(errno);
            return;
        }
    }
}

LONG ReadWholeFile(const std::filesystem::path& path, std::string* content) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return Win32FromErrno(errno);
    return ReadAll(fd.get(), content);
}

LONG ReadAll(int fd, std::string* content) {
    content->clear();
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) return ERROR_SUCCESS;
        if (got < 0) {
            if (errno == EINTR) continue;
            // Any read error other than EINTR becomes ERROR_READ_FAULT whatever errno says, and
            // content keeps the bytes read so far.
            return ERROR_READ_FAULT;
        }
        content->append(buffer, static_cast<size_t>(got));
    }
}

namespace {

LONG WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t put = ::write(fd, data.data(), data.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return errno == ENOSPC ? ERROR_WRITE_FAULT : ERROR_CANTWRITE;
        }
        // A short write leaves the rest in data, and the loop writes again from there.
        data.remove_prefix(static_cast<size_t>(put));
    }
    return ERROR_SUCCESS;
}

}  // namespace

LONG ReplaceFileAtomically(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::path temp = path;
    temp += ".new";
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid()) return Win32FromErrno(errno);
    LONG result = WriteAll(fd.get(), content);
    if (result == ERROR_SUCCESS && ::fdatasync(fd.get()) != 0) result = ERROR_CANTWRITE;
    if (result == ERROR_SUCCESS && ::rename(temp.c_str(), path.c_str()) != 0) {
        result = Win32FromErrno(errno);
    }
    // On any failure the temporary file is removed; the target is untouched because the rename is
    // the last step.
    if (result != ERROR_SUCCESS) ::unlink(temp.c_str());
    return result;
}

}  // namespace win::detail
