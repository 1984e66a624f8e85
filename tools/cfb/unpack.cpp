// `cfb extract`: a compound file unpacked into a folder. Element names come from other people's
// files: each must be one file name inside the target (no "..", no separators), and nothing
// is ever written outside the target: every file and folder is made relative to an open
// folder, without following symbolic links.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cfb_tool.h"
#include "com/bstr.h"

namespace fs = std::filesystem;

namespace cfbtool {

namespace {

// Nesting deeper than this is refused: each level holds a folder open while unpacking.
constexpr int kMaxDepth = 256;

// A file descriptor that closes with it.
class Fd {
  public:
    // Owns the descriptor it is given; a negative value, as a failed open returns, is kept but
    // never closed. Copying is deleted so each descriptor is closed once.
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Walks the UTF-16 units: a high surrogate (D800–DBFF) directly followed by a low one (DC00–DFFF)
// is a pair, and both units are stepped over. A high one at the end or before a non-low unit, or a
// low one on its own, is unpaired. Example: D83D DE00 passes; DE00 alone, or D83D as the last
// unit, fails.
bool UnpairedSurrogate(std::u16string_view name) {
    for (size_t i = 0; i < name.size(); ++i) {
        bool high = name[i] >= 0xD800 && name[i] <= 0xDBFF;
        bool low = name[i] >= 0xDC00 && name[i] <= 0xDFFF;
        bool pairs = high && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF;
        if (pairs) ++i;
        if ((high && !pairs) || low) return true;
    }
    return false;
}

// Checks the whole tree before anything is written, so a bad name deep inside stops the extraction
// with nothing unpacked. Paths are built from Shown names under "/", e.g. "/A/B". A badly named
// storage is reported but not entered. With the root at depth 1, a storage found inside one at
// depth kMaxDepth is refused, so at most kMaxDepth folders are open at once. A storage that cannot
// be opened is skipped here.
void FindProblems(IStorage* storage, const std::string& path, int depth,
                  std::vector<std::string>* problems) {
    std::vector<Element> children;
    if (FAILED(Elements(storage, &children))) return;  // the unpacking reports it
    for (const Element& child : children) {
        std::string childPath = path + Shown(child.name);
        std::string why = UnsafeName(child.name);
        const char* kind = child.storage ? "storage" : "stream";
        if (!why.empty()) {
            problems->push_back(std::string(kind) + " \"" + childPath +
                                "\" cannot be unpacked: " + why);
            continue;
        }
        if (!child.storage) continue;
        if (depth >= kMaxDepth) {
            problems->push_back("storage \"" + childPath +
                                "\" cannot be unpacked: nested deeper than " +
                                std::to_string(kMaxDepth) + " storages");
            continue;
        }
        ComPtr<IStorage> sub;
        if (SUCCEEDED(storage->OpenStorage(child.name.c_str(), nullptr, kElementRead, nullptr, 0,
                                           sub.Put())))
            FindProblems(sub.Get(), childPath + "/", depth + 1, problems);
    }
}

// Message for an errno value; callers pass errno straight from the failing call, before anything
// else can change it.
std::string Errno(int error) {
    return std::strerror(error);
}

// Writes `stream` into a new or emptied regular file `name` of `folder`.
int WriteStream(IStream* stream, int folder, const std::string& name, const std::string& shown) {
    // No O_TRUNC before the checks: a link or a FIFO someone left there stays untouched.
    Fd out(openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  0666));
    // O_NOFOLLOW makes a symbolic link in the last component fail with ELOOP, and O_NONBLOCK keeps
    // the open from waiting for a reader if a FIFO sits there.
    if (out.get() < 0)
        return Complain(shown, errno == ELOOP ? "is a symbolic link; it is not followed"
                                              : "cannot be created: " + Errno(errno));
    struct stat info {};
    if (fstat(out.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return Complain(shown, "exists and is not a regular file");
    // Writing through a file with more than one link would change the content seen under its other
    // names.
    if (info.st_nlink > 1)
        return Complain(shown, "exists with other hard links; it is not overwritten");
    // Emptied only after both checks pass; without it, an older, longer file would keep its tail
    // after the new bytes.
    if (ftruncate(out.get(), 0) != 0) return Complain(shown, "cannot be emptied: " + Errno(errno));
    std::vector<char> buffer(1 << 16);
    for (;;) {
        ULONG got = 0;
        HRESULT hr = stream->Read(buffer.data(), static_cast<ULONG>(buffer.size()), &got);
        if (FAILED(hr)) return Complain(shown, "the stream cannot be read: " + Explain(hr));
        if (got == 0) return 0;
        // write may take fewer bytes than asked or be interrupted; the loop resumes at done until
        // all got bytes are out.
        for (ULONG done = 0; done < got;) {
            ssize_t put = write(out.get(), buffer.data() + done, got - done);
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) return Complain(shown, "cannot be written: " + Errno(errno));
            done += static_cast<ULONG>(put);
        }
    }
}

// Mirrors one storage into the open folder: each child storage becomes a subfolder opened relative
// to folder, and each stream becomes a file. Names are used as they are, so FindUnpackProblems
// must have passed first. The first failure stops the walk and returns what Complain gives,
// leaving whatever was already written.
int Unpack(IStorage* storage, int folder, const std::string& shownFolder) {
    std::vector<Element> children;
    HRESULT hr = Elements(storage, &children);
    if (FAILED(hr)) return Complain(shownFolder, "cannot be listed: " + Explain(hr));
    for (const Element& child : children) {
        std::string name = Utf16ToUtf8(child.name);
        std::string shown = shownFolder + "/" + Shown(child.name);
        if (child.storage) {
            ComPtr<IStorage> sub;
            hr = storage->OpenStorage(child.name.c_str(), nullptr, kElementRead, nullptr, 0,
                                      sub.Put());
            if (FAILED(hr)) return Complain(shown, "the storage cannot be read: " + Explain(hr));
            // An existing folder is reused (EEXIST), so extracting again merges into it; the open
            // below checks what that entry really is.
            if (mkdirat(folder, name.c_str(), 0777) != 0 && errno != EEXIST)
                return Complain(shown, "cannot be created: " + Errno(errno));
            // O_DIRECTORY with O_NOFOLLOW refuses a symbolic link (ELOOP) or a non-folder
            // (ENOTDIR) in its place. All writes below go through this descriptor, so the name is
            // not resolved again.
            Fd inner(openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (inner.get() < 0)
                return Complain(shown, errno == ELOOP || errno == ENOTDIR
                                           ? "exists and is not a folder (links are not followed)"
                                           : "cannot be opened: " + Errno(errno));
            if (int failed = Unpack(sub.Get(), inner.get(), shown)) return failed;
        } else {
            ComPtr<IStream> stream;
            hr = storage->OpenStream(child.name.c_str(), nullptr, kElementRead, 0, stream.Put());
            if (FAILED(hr)) return Complain(shown, "the stream cannot be read: " + Explain(hr));
            if (int failed = WriteStream(stream.Get(), folder, name, shown)) return failed;
        }
    }
    return 0;
}

}  // namespace

// Empty text means the name can be used as one file name in the target; any other text is the
// reason it cannot. A backslash is refused as well as "/".
std::string UnsafeName(std::u16string_view name) {
    if (name.empty()) return "the name is empty";
    if (name == u"." || name == u"..")
        return "the name \"" + Utf16ToUtf8(name) + "\" means a folder";
    if (name.find_first_of(u"/\\") != std::u16string_view::npos)
        return "the name holds a path separator";
    if (name.find(u'\0') != std::u16string_view::npos) return "the name holds a NUL character";
    if (UnpairedSurrogate(name)) return "the name is not valid UTF-16";
    return "";
}

void FindUnpackProblems(IStorage* root, std::vector<std::string>* problems) {
    FindProblems(root, "/", 1, problems);
}

// Every problem is reported against the compound file before anything is refused, so one run lists
// them all.
int Extract(IStorage* root, const std::string& file, const std::string& folder) {
    std::vector<std::string> problems;
    FindUnpackProblems(root, &problems);
    for (const std::string& problem : problems)
        Complain(file, problem);
    if (!problems.empty()) return Complain(folder, "nothing was unpacked");
    std::error_code error;
    if (fs::exists(folder, error) && !fs::is_directory(folder, error))
        return Complain(folder, "not a folder");
    fs::create_directories(folder, error);
    if (error) return Complain(folder, "cannot be created: " + error.message());
    // Only the target itself is opened by path; everything under it is made relative to this
    // descriptor.
    Fd target(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (target.get() < 0) return Complain(folder, "cannot be opened: " + Errno(errno));
    // Trailing slashes are cut for messages: "out//" shows its children as "out/A", and a lone "/"
    // is kept.
    std::string shown = folder;
    while (shown.size() > 1 && shown.back() == '/')
        shown.pop_back();
    return Unpack(root, target.get(), shown);
}

}  // namespace cfbtool
