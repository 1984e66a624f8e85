// One hive file shared by every process of the user, with this process's cached view of it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "file_util.h"
#include "hive.h"

namespace win::detail {

class HiveFile {
  public:
    explicit HiveFile(std::filesystem::path file);

    // Runs `reader` on the current content of the hive. Returns the load error
    // (ERROR_BADDB for a damaged file) or what `reader` returns.
    LONG Read(const std::function<LONG(const RegNode&)>& reader);

    // Runs `writer` on the current content while holding the hive's lock file. `writer`
    // checks before it changes anything and sets `*changed` when it did; a changed tree is
    // written back at once. A failed save leaves the file and, after a reload, the view as
    // they were.
    LONG Write(const std::function<LONG(RegNode&, bool* changed)>& writer);

  private:
    LONG RefreshLocked();
    // After a save: the view is the new file's content; remember that file.
    LONG AdoptWrittenFile();

    const std::filesystem::path file_;
    const std::filesystem::path lockFile_;

    // Guards everything below. Callbacks run under it and must not call the registry.
    std::mutex mutex_;
    RegNode root_;
    LONG loadError_ = ERROR_SUCCESS;
    bool loaded_ = false;
    // The file the view was read from, kept open: while it is open its inode number cannot
    // be reused, so a different inode at the path means another process replaced the file.
    // Size and change time catch a file changed in place by something else.
    UniqueFd loadedFile_;
    struct Stamp {
        ino_t inode = 0;
        off_t size = 0;
        std::int64_t changeNs = 0;
        bool operator==(const Stamp&) const = default;
    } loadedStamp_;
    static Stamp StampOf(const struct stat& info);
};

// The hive file object for a path, shared by all handles of this process.
std::shared_ptr<HiveFile> OpenHiveFile(const std::filesystem::path& file);

}  // namespace win::detail
