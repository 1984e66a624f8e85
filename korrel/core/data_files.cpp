/*
 * Reads files whole and replaces them whole: ReplaceFile writes "<path>.new" through WriteAll,
 * syncs its data and renames it over the path, and callers may then call SyncFolderOf to make the
 * rename itself durable. ErrnoResult turns the errno of a failed step into a Win32-style HRESULT.
 */
#include "data_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "module.h"
#include "win/types.h"

namespace korrel {

bool ReadWholeFile(const std::string& path, std::string* data) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0;
    // The size comes from fstat, so a file that grows while it is read is cut at its earlier size.
    data->resize(ok ? static_cast<size_t>(info.st_size) : 0);
    size_t done = 0;
    while (ok && done < data->size()) {
        ssize_t n = ::read(fd, data->data() + done, data->size() - done);
        // An interrupted read is retried at the same offset.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    data->resize(done);  // a file that shrank meanwhile is read as far as it goes
    ::close(fd);
    return ok;
}

com::HRESULT ErrnoResult() {
    // Only ENOSPC becomes disk full; every other errno reads as ERROR_WRITE_FAULT.
    return HresultFromWin32(errno == ENOSPC ? kErrorDiskFull : win::ERROR_WRITE_FAULT);
}

bool WriteAll(int fd, const std::string& data) {
    size_t written = 0;
    while (written < data.size()) {
        ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<size_t>(n);
    }
    return true;
}

bool SyncFolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    // The folder keeps its trailing slash, as "a/b.dat" gives "a/"; a bare name syncs ".".
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

com::HRESULT ReplaceFile(const std::string& path, const std::string& data) {
    const std::string temporary = path + ".new";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return ErrnoResult();
    // The data is synced before the rename, so a crash leaves either the old contents or the
    // complete new ones.
    bool ok = WriteAll(fd, data) && ::fdatasync(fd) == 0;
    com::HRESULT hr = ok ? com::S_OK : ErrnoResult();
    ::close(fd);
    if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) hr = ErrnoResult();
    // After any failed step the temporary file is removed.
    if (com::FAILED(hr)) ::unlink(temporary.c_str());
    return hr;
}

}  // namespace korrel
