// Small POSIX file helpers shared by the registry and the ini files.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "win/types.h"

namespace win::detail {

// Owns one file descriptor.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();

  private:
    int fd_ = -1;
};

// An exclusive or shared flock() on a lock file, held for the object's lifetime. Other
// processes of the user that take the same lock wait for it.
class FileLock {
  public:
    enum class Mode { kShared, kExclusive };
    // Opens (creating when missing) and locks `path`; error() tells whether that worked.
    FileLock(const std::filesystem::path& path, Mode mode);
    LONG error() const { return error_; }

  private:
    UniqueFd fd_;
    LONG error_ = ERROR_SUCCESS;
};

// The Win32 error number for an errno value.
LONG Win32FromErrno(int err);

// Reads everything from the current position of an open file.
LONG ReadAll(int fd, std::string* content);

// Reads a whole file. ERROR_FILE_NOT_FOUND when it does not exist.
LONG ReadWholeFile(const std::filesystem::path& path, std::string* content);

// Replaces `path` with `content` so that a reader, or a crash at any moment, sees either the
// old or the new file, never a mixture. The caller serialises writers of the same path
// (the content first goes to "<path>.new").
LONG ReplaceFileAtomically(const std::filesystem::path& path, std::string_view content);

}  // namespace win::detail
