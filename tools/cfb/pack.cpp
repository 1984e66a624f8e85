// `cfb create`: a folder tree packed into a compound file. The tree is looked at whole before
// anything is written, and every entry that cannot be packed is named: names that are not
// element names or that only differ in case, symbolic links that lead nowhere or in a
// circle, FIFOs and other special files, what cannot be read. The file is written beside
// FILE under a temporary name and renamed over FILE only when it is complete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "cfb_tool.h"
#include "com/bstr.h"
#include "storage/storage.h"

namespace fs = std::filesystem;

namespace cfbtool {

namespace {

// One entry of the folder tree to pack.
struct Entry {
    fs::path path;
    std::u16string name;
    bool folder = false;
    std::vector<Entry> children;
};

// Looks at a folder tree; the names are tried in a scratch storage, so that the storage's
// own rules decide what is a valid and what a repeated name.
class Scan {
  public:
    std::vector<std::string> problems;

    // The tree below `root`; `names` is an empty storage.
    void Root(const fs::path& root, IStorage* names, std::vector<Entry>* entries) {
        struct stat info {};
        if (stat(root.c_str(), &info) == 0) ancestors_.insert({info.st_dev, info.st_ino});
        Folder(root, names, entries);
    }

  private:
    void Folder(const fs::path& path, IStorage* names, std::vector<Entry>* entries) {
        std::error_code error;
        std::vector<fs::path> paths;
        for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error))
            paths.push_back(it->path());
        if (error) return Problem(path, "cannot be read: " + error.message());
        std::sort(paths.begin(), paths.end());
        for (const fs::path& child : paths) {
            Entry entry;
            if (Look(child, names, &entry)) entries->push_back(std::move(entry));
        }
    }

    void Problem(const fs::path& path, const std::string& what) {
        problems.push_back(path.string() + ": " + what);
    }

    bool Look(const fs::path& path, IStorage* names, Entry* entry) {
        std::string name = path.filename().string();
        entry->path = path;
        entry->name = Utf8ToUtf16(name);
        if (Utf16ToUtf8(entry->name) != name) {
            Problem(path, "the name is not valid UTF-8");
            return false;
        }
        struct stat info {};
        if (stat(path.c_str(), &info) != 0) {
            int error = errno;
            struct stat link {};
            bool isLink = lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
            Problem(path, error == ELOOP ? "a loop of symbolic links"
                          : isLink && error == ENOENT
                              ? "a symbolic link to nothing"
                              : std::string("cannot be read: ") + std::strerror(error));
            return false;
        }
        entry->folder = S_ISDIR(info.st_mode);
        if (!entry->folder && !S_ISREG(info.st_mode)) {
            Problem(path, S_ISFIFO(info.st_mode)   ? "a FIFO, not a file"
                          : S_ISSOCK(info.st_mode) ? "a socket, not a file"
                                                   : "a device, not a file");
            return false;
        }
        if (!Named(path, names, entry)) return false;
        if (!entry->folder) {
            int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) Problem(path, std::string("cannot be read: ") + std::strerror(errno));
            if (fd >= 0) close(fd);
            return fd >= 0;
        }
        if (!ancestors_.insert({info.st_dev, info.st_ino}).second) {
            Problem(path, "a symbolic link to a folder that holds it (a loop)");
            return false;
        }
        ComPtr<IStorage> sub;
        names->OpenStorage(entry->name.c_str(), nullptr, kWrite & ~STGM_CREATE, nullptr, 0,
                           sub.Put());
        Folder(path, sub.Get(), &entry->children);
        ancestors_.erase({info.st_dev, info.st_ino});
        return true;
    }

    // Adds the entry's name to `names`; false (with the problem) when it cannot be packed.
    bool Named(const fs::path& path, IStorage* names, Entry* entry) {
        const DWORD mode = kWrite & ~STGM_CREATE;  // fails if there
        HRESULT hr = S_OK;
        if (entry->folder) {
            ComPtr<IStorage> sub;
            hr = names->CreateStorage(entry->name.c_str(), mode, 0, 0, sub.Put());
        } else {
            ComPtr<IStream> stream;
            hr = names->CreateStream(entry->name.c_str(), mode, 0, 0, stream.Put());
        }
        if (hr == STG_E_INVALIDNAME) {
            Problem(path, "the name cannot be an element name (at most " +
                              std::to_string(storage::kMaxElementName) +
                              " characters, none of / \\ : !)");
        } else if (hr == STG_E_FILEALREADYEXISTS) {
            Problem(path, "has the same name as \"" + TakenName(names, entry->name) +
                              "\" (element names do not tell case apart)");
        } else if (FAILED(hr)) {
            Problem(path, "cannot be packed: " + Explain(hr));
        }
        return SUCCEEDED(hr);
    }

    // The name of the element of `names` that `name` collides with.
    static std::string TakenName(IStorage* names, const std::u16string& name) {
        STATSTG stat{};
        ComPtr<IStream> stream;
        ComPtr<IStorage> storage;
        if (SUCCEEDED(names->OpenStream(name.c_str(), nullptr, kElementRead, 0, stream.Put())))
            stream->Stat(&stat, STATFLAG_DEFAULT);
        else if (SUCCEEDED(names->OpenStorage(name.c_str(), nullptr, kElementRead, nullptr, 0,
                                              storage.Put())))
            storage->Stat(&stat, STATFLAG_DEFAULT);
        std::string taken = stat.pwcsName ? Shown(stat.pwcsName) : "?";
        CoTaskMemFree(stat.pwcsName);
        return taken;
    }

    std::set<std::pair<dev_t, ino_t>> ancestors_;  // the folders being looked at
};

// Copies a file into a new stream; the failure as a message.
int PackFile(IStorage* storage, const Entry& entry) {
    int fd = open(entry.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return Complain(entry.path.string(),
                        std::string("cannot be read: ") + std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return Complain(entry.path.string(), "is no longer a regular file");
    ComPtr<IStream> stream;
    HRESULT hr = storage->CreateStream(entry.name.c_str(), kWrite, 0, 0, stream.Put());
    std::vector<char> buffer(1 << 16);
    while (SUCCEEDED(hr)) {
        ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0)
            return Complain(entry.path.string(),
                            std::string("cannot be read: ") + std::strerror(errno));
        if (got == 0) break;
        hr = stream->Write(buffer.data(), static_cast<ULONG>(got), nullptr);
    }
    return FAILED(hr) ? Complain(entry.path.string(), "cannot be packed: " + Explain(hr)) : 0;
}

int Pack(IStorage* storage, const std::vector<Entry>& entries) {
    for (const Entry& entry : entries) {
        if (!entry.folder) {
            if (int failed = PackFile(storage, entry)) return failed;
            continue;
        }
        ComPtr<IStorage> sub;
        HRESULT hr = storage->CreateStorage(entry.name.c_str(), kWrite, 0, 0, sub.Put());
        if (FAILED(hr)) return Complain(entry.path.string(), "cannot be packed: " + Explain(hr));
        if (int failed = Pack(sub.Get(), entry.children)) return failed;
    }
    return 0;
}

// A temporary file beside the target, removed unless it was renamed into place.
class TempFile {
  public:
    explicit TempFile(const fs::path& target) {
        std::string pattern =
            (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
        int fd = mkstemp(pattern.data());
        if (fd < 0) return;
        close(fd);
        path_ = pattern;
    }
    ~TempFile() {
        if (!path_.empty()) unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }
    // Gives the file `mode`, puts it on disk and renames it to `target`.
    int MoveTo(const std::string& target, mode_t mode) {
        int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        bool synced = fd >= 0 && fchmod(fd, mode) == 0 && fsync(fd) == 0;
        if (fd >= 0) close(fd);
        if (!synced || rename(path_.c_str(), target.c_str()) != 0)
            return Complain(target, std::string("cannot be replaced: ") + std::strerror(errno));
        path_.clear();
        return 0;
    }

  private:
    std::string path_;
};

// The mode for the new file: the old file's, or what a new file gets.
mode_t ModeFor(const std::string& file) {
    struct stat info {};
    if (stat(file.c_str(), &info) == 0) return info.st_mode & 07777;
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

}  // namespace

int Create(const std::string& file, const std::string& folder) {
    std::error_code error;
    if (!fs::is_directory(folder, error))
        return Complain(folder, fs::exists(folder, error) ? "not a folder" : "no such folder");
    if (fs::is_directory(file, error)) return Complain(file, "is a folder; give a file name");
    if (fs::exists(file, error) && !fs::is_regular_file(file, error))
        return Complain(file, "exists and is not a regular file");
    Scan scan;
    std::vector<Entry> tree;
    {
        ComPtr<ILockBytes> bytes;
        ComPtr<IStorage> names;
        storage::CreateILockBytesOnHGlobal(nullptr, win::TRUE, bytes.Put());
        storage::StgCreateDocfileOnILockBytes(bytes.Get(), kWrite, 0, names.Put());
        scan.Root(folder, names.Get(), &tree);
    }
    for (const std::string& problem : scan.problems)
        std::fprintf(stderr, "cfb: %s\n", problem.c_str());
    if (!scan.problems.empty())
        return Complain(file, "not written: " + std::to_string(scan.problems.size()) +
                                  (scan.problems.size() == 1 ? " entry" : " entries") +
                                  " cannot be packed");
    // The old file stays locked until it is replaced, as it is while a writer has it.
    ComPtr<ILockBytes> old;
    HRESULT hr = storage::CreateFileLockBytes(file.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                                              false, old.Put());
    if (FAILED(hr) && hr != STG_E_FILENOTFOUND) return Complain(file, Explain(hr));
    TempFile temp(fs::path(file).lexically_normal());
    if (temp.path().empty())
        return Complain(file, std::string("no temporary file beside it: ") + std::strerror(errno));
    {
        ComPtr<ILockBytes> bytes;
        ComPtr<IStorage> root;
        hr = storage::CreateFileLockBytes(temp.path().c_str(), kWrite, true, bytes.Put());
        if (SUCCEEDED(hr))
            hr = storage::StgCreateDocfileOnILockBytes(bytes.Get(), kWrite, 0, root.Put());
        if (FAILED(hr)) return Complain(temp.path(), "cannot be written: " + Explain(hr));
        if (int failed = Pack(root.Get(), tree)) return failed;
        hr = root->Commit(STGC_DEFAULT);
        if (FAILED(hr)) return Complain(temp.path(), "cannot be written: " + Explain(hr));
    }
    return temp.MoveTo(file, ModeFor(file));
}

}  // namespace cfbtool
