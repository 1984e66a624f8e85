/*
 * Keeps the state of each event, mutex, semaphore and timer in one shared-memory SharedObject, and
 * arranges how state changes wake the waits on it. Unnamed objects get an anonymous mapping in the
 * process-private name space. Named objects are page-sized files in the root's objects folder,
 * opened under an exclusive folder lock and marked in use by an open-file-description read lock on
 * byte 0; the last process to let go unlinks the file. A named change bumps and futex-wakes its
 * name space's wake word, while a local change moves the word of each registered Waiter. StateLock
 * repairs the robust mutex after a dead holder, and OwnerId pairs a pid with its start time.
 */
#include "kernel_object.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <utility>

#include "win/root.h"

namespace win::detail {

namespace fs = std::filesystem;

namespace {

constexpr size_t kPageSize = 4096;
// Named object files are truncated to exactly one page in AttachNamed, so the mapped struct must
// fit inside it.
static_assert(sizeof(SharedObject) <= kPageSize);

// The start time of a process in clock ticks since boot, from /proc; 0 when unknown.
std::uint64_t ProcessStartTime(pid_t pid) {
    std::string stat;
    if (ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", &stat) != ERROR_SUCCESS) return 0;
    // The command name in parentheses may itself contain spaces or ')', so counting starts after
    // the last ')'.
    size_t pos = stat.rfind(')');
    if (pos == std::string::npos) return 0;
    // Field 22 (starttime); the text after ")" begins with field 3.
    int field = 2;
    // Each space moves to the next field: the space right after ')' starts field 3, and the
    // nineteenth space after that starts field 22, whose number is parsed.
    for (size_t i = pos + 1; i < stat.size(); ++i) {
        if (stat[i] == ' ' && ++field == 22)
            return std::strtoull(stat.c_str() + i + 1, nullptr, 10);
    }
    return 0;
}

void* MapShared(int fd, size_t size) {
    // With fd -1 the page is anonymous, which serves unnamed objects and the private wake page.
    int flags = fd >= 0 ? MAP_SHARED : MAP_SHARED | MAP_ANONYMOUS;
    void* address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, fd, 0);
    return address == MAP_FAILED ? nullptr : address;
}

void InitHeader(SharedObject& object, ObjectKind kind) {
    // Zeroing everything lets ObjectInit fill only its kind's fields. Process-shared lets every
    // mapping process lock the mutex, and robust makes a dead holder surface as EOWNERDEAD (see
    // StateLock) instead of a lock held forever.
    std::memset(static_cast<void*>(&object), 0, sizeof object);
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&object.lock, &attributes);
    pthread_mutexattr_destroy(&attributes);
    object.kind = kind;
    object.magic = kObjectMagic;
}

// Tells whether any open file description other than ours holds a lock on the object file,
// that is whether some process has the object open.
bool HasHolders(int fd) {
    // A write-lock query conflicts with any read lock held through another open file description,
    // never with our own, so a reported lock means another holder.
    struct flock query {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    query.l_start = 0;
    query.l_len = 1;
    // Counting a failed query as in use keeps the file from being reset or unlinked.
    if (::fcntl(fd, F_OFD_GETLK, &query) != 0) return true;  // be safe: assume in use
    return query.l_type != F_UNLCK;
}

// An OFD lock lasts until its description is closed, so dropping the fd (or process death)
// releases the holder mark.
bool TakeHolderLock(int fd) {
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// A file name for an object name: safe characters kept, the rest as %XX.
std::string ObjectFileName(std::string name) {
    // Stripping these prefixes maps "Global\x", "Local\x" and "x" to the same file.
    for (const char* prefix : {"Global\\", "Local\\"}) {
        if (name.rfind(prefix, 0) == 0) name.erase(0, std::strlen(prefix));
    }
    std::string file = "o-";
    for (char ch : name) {
        auto c = static_cast<unsigned char>(ch);
        // For example, the name "a b" becomes "o-a%20b".
        if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
            file += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            file += escaped;
        }
    }
    // A long name keeps its first 180 characters plus '#' and 16 hex digits of the hash, 197 in
    // all.
    if (file.size() > 200) {  // keep file names within the file system's limit
        char hash[24];
        std::snprintf(hash, sizeof hash, "#%016zx", std::hash<std::string>{}(file));
        file = file.substr(0, 180) + hash;
    }
    return file;
}

std::shared_ptr<KernelObject> MakeObject(std::shared_ptr<NameSpace> space, int fd, fs::path path,
                                         LONG* error) {
    // On failure this closes fd itself; on success UniqueFd takes ownership. An fd of -1 leaves
    // the object without a file.
    void* address = MapShared(fd, sizeof(SharedObject));
    if (address == nullptr) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    return std::make_shared<KernelObject>(std::move(space), Mapping(address, sizeof(SharedObject)),
                                          UniqueFd(fd), std::move(path));
}

// Opens the object file under the name space's folder lock. With `create` a missing or
// unused file is (re)initialised by `init`.
std::shared_ptr<KernelObject> AttachNamed(ObjectKind kind, const std::string& name,
                                          const ObjectInit* init, bool* created, LONG* error) {
    std::shared_ptr<NameSpace> space = NameSpace::Named(error);
    if (!space) return nullptr;
    // An object of another kind is let go only after the folder lock, which its release takes.
    std::shared_ptr<KernelObject> rejected;
    // The folder lock makes the holder check, reset and lock taking below one step against other
    // attaches and against a last holder's destructor deciding to unlink.
    FileLock folderLock(space->folder() / ".lock", FileLock::Mode::kExclusive);
    if (folderLock.error() != ERROR_SUCCESS) {
        *error = folderLock.error();
        return nullptr;
    }
    fs::path path = space->folder() / ObjectFileName(name);
    int flags = O_RDWR | O_CLOEXEC | (init != nullptr ? O_CREAT : 0);
    UniqueFd fd(::open(path.c_str(), flags, 0600));
    if (!fd.valid()) {
        *error = errno == ENOENT ? ERROR_FILE_NOT_FOUND : Win32FromErrno(errno);
        return nullptr;
    }
    // No holders means the file is new or left behind by processes that all ended, whose locks
    // died with them; either way its contents are stale.
    bool fresh = !HasHolders(fd.get());
    if (fresh && init == nullptr) {
        *error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    // Truncating to 0 before growing to a page discards any stale state, so the new object starts
    // zeroed.
    if (fresh && (::ftruncate(fd.get(), 0) != 0 || ::ftruncate(fd.get(), kPageSize) != 0)) {
        *error = Win32FromErrno(errno);
        return nullptr;
    }
    // Taken while the folder lock is still held, so the next attach or destructor already counts
    // this process.
    if (!TakeHolderLock(fd.get())) {
        *error = Win32FromErrno(errno);
        return nullptr;
    }
    auto object = MakeObject(space, fd.release(), path, error);
    if (!object) return nullptr;
    SharedObject& state = object->state();
    if (fresh) {
        InitHeader(state, kind);
        (*init)(state);
    } else if (state.magic != kObjectMagic || state.kind != kind) {
        *error = ERROR_INVALID_HANDLE;
        rejected = std::move(object);
        return nullptr;
    }
    // Reported only on success; failure paths leave `*created` untouched.
    if (created != nullptr) *created = fresh;
    *error = ERROR_SUCCESS;
    return object;
}

}  // namespace

std::int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // For example, 2 s and 5 ns give 2000000005.
    return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

// The source loses its address so its destructor does not unmap the region now owned here.
Mapping::Mapping(Mapping&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)), size_(other.size_) {}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
    if (this != &other) {
        // Assigning over a live mapping unmaps the old region first.
        if (address_ != nullptr) ::munmap(address_, size_);
        address_ = std::exchange(other.address_, nullptr);
        size_ = other.size_;
    }
    return *this;
}

Mapping::~Mapping() {
    if (address_ != nullptr) ::munmap(address_, size_);
}

NameSpace::NameSpace(fs::path folder, Mapping wakePage, bool shared)
    : folder_(std::move(folder)),
      wakePage_(std::move(wakePage)),
      wake_(static_cast<std::atomic<std::uint32_t>*>(wakePage_.get())),
      shared_(shared) {}

void WakePrivateWord(std::atomic<std::uint32_t>& word) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX,
              nullptr, nullptr, 0);
}

void NameSpace::WakeAll() const {
    // Bumping before waking means a waiter that read the old value either fails its futex wait at
    // once or is asleep and gets woken.
    wake_->fetch_add(1, std::memory_order_seq_cst);
    // Named spaces map a file shared with other processes, so they need the non-private futex
    // operation.
    int op = shared_ ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE;
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(wake_), op, INT_MAX, nullptr, nullptr, 0);
}

std::shared_ptr<NameSpace> NameSpace::Private() {
    // If mapping fails, bad_alloc leaves the static uninitialised and a later call retries it.
    static const std::shared_ptr<NameSpace> space = [] {
        void* page = MapShared(-1, kPageSize);
        if (page == nullptr) throw std::bad_alloc();
        return std::make_shared<NameSpace>(fs::path(), Mapping(page, kPageSize), false);
    }();
    return space;
}

std::shared_ptr<NameSpace> NameSpace::Named(LONG* error) {
    fs::path folder;
    try {
        folder = RootFolder("objects");
    } catch (const fs::filesystem_error&) {
        *error = ERROR_PATH_NOT_FOUND;
        return nullptr;
    }
    // One name space per root folder in this process; guarded by its mutex. Never destroyed:
    // threads that outlive main may still open objects while static objects are torn down.
    struct Cache {
        std::mutex mutex;
        std::map<fs::path, std::weak_ptr<NameSpace>> spaces;
    };
    static Cache* cache = new Cache();
    std::lock_guard lock(cache->mutex);
    // The cache holds weak pointers, so a space lives only while someone uses it; operator[] adds
    // an empty entry that is filled below.
    if (auto space = cache->spaces[folder].lock()) return space;

    // Under the folder lock, one process creates and sizes the wake file; growing only a short
    // file keeps an existing wake word intact.
    FileLock folderLock(folder / ".lock", FileLock::Mode::kExclusive);
    UniqueFd fd(::open((folder / ".wake").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    struct stat info {};
    // All of these failures are reported as ERROR_ACCESS_DENIED.
    if (folderLock.error() != ERROR_SUCCESS || !fd.valid() || ::fstat(fd.get(), &info) != 0 ||
        (info.st_size < static_cast<off_t>(kPageSize) && ::ftruncate(fd.get(), kPageSize) != 0)) {
        *error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    void* page = MapShared(fd.get(), kPageSize);
    if (page == nullptr) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    auto space = std::make_shared<NameSpace>(folder, Mapping(page, kPageSize), true);
    cache->spaces[folder] = space;
    return space;
}

KernelObject::KernelObject(std::shared_ptr<NameSpace> space, Mapping mapping, UniqueFd file,
                           fs::path path)
    : space_(std::move(space)),
      mapping_(std::move(mapping)),
      file_(std::move(file)),
      path_(std::move(path)) {}

KernelObject::~KernelObject() {
    // Unnamed objects have no file and nothing to remove.
    if (!file_.valid()) return;
    // The last process to let go of a named object removes its file.
    FileLock folderLock(space_->folder() / ".lock", FileLock::Mode::kExclusive);
    // Our own descriptor closes first so its read lock no longer counts; the fresh probe then sees
    // only other holders, and the folder lock keeps new attaches out until the unlink.
    file_ = UniqueFd{};
    UniqueFd probe(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
    if (folderLock.error() == ERROR_SUCCESS && probe.valid() && !HasHolders(probe.get())) {
        ::unlink(path_.c_str());
    }
}

void KernelObject::AddWaiter(Waiter* waiter) {
    // Waits on named objects sleep on the name space's wake word, so registering is skipped.
    if (!local()) return;
    std::lock_guard lock(waitersMutex_);
    waiters_.push_back(waiter);
}

void KernelObject::RemoveWaiter(Waiter* waiter) {
    if (!local()) return;
    std::lock_guard lock(waitersMutex_);
    auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
    if (it != waiters_.end()) waiters_.erase(it);
}

void KernelObject::Wake() {
    if (!local()) {
        space_->WakeAll();
        return;
    }
    // A wait registers before it reads its word and looks at the state; the change came
    // before this call under the state lock. So a wait either sees the change or is in
    // the list by now, and its word moves on whether or not it sleeps yet.
    std::lock_guard lock(waitersMutex_);
    for (Waiter* waiter : waiters_) {
        waiter->word.fetch_add(1, std::memory_order_seq_cst);
        WakePrivateWord(waiter->word);
    }
}

StateLock::StateLock(SharedObject& object) : object_(object) {
    int result = pthread_mutex_lock(&object_.lock);
    // EOWNERDEAD still grants the lock; marking it consistent keeps the mutex usable after unlock
    // instead of failing for every later locker.
    if (result == EOWNERDEAD) pthread_mutex_consistent(&object_.lock);
    locked_ = result == 0 || result == EOWNERDEAD;
}

StateLock::StateLock(SharedObject& object, std::try_to_lock_t) : object_(object) {
    // A busy lock (EBUSY) leaves locked_ false, which TryAll uses to back off.
    int result = pthread_mutex_trylock(&object_.lock);
    if (result == EOWNERDEAD) pthread_mutex_consistent(&object_.lock);
    locked_ = result == 0 || result == EOWNERDEAD;
}

StateLock::~StateLock() {
    if (locked_) pthread_mutex_unlock(&object_.lock);
}

OwnerId CurrentOwner() {
    // The start time is read once per process; gettid below differs per thread.
    static const std::uint64_t start = ProcessStartTime(::getpid());
    return OwnerId{static_cast<std::int32_t>(::getpid()), static_cast<std::int32_t>(::gettid()),
                   start};
}

bool OwnerAlive(const OwnerId& owner) {
    if (owner.pid == ::getpid()) return true;  // threads of this process report their own end
    // Signal 0 only probes for existence; any error but ESRCH, such as EPERM, means the process
    // exists.
    if (::kill(owner.pid, 0) != 0 && errno == ESRCH) return false;
    std::uint64_t start = ProcessStartTime(owner.pid);
    // An unreadable start time counts as alive, so a mutex is freed only when the pid has surely
    // gone or been reused.
    return start == 0 || start == owner.processStart;
}

std::shared_ptr<KernelObject> CreateUnnamed(ObjectKind kind, const ObjectInit& init, LONG* error) {
    // Unnamed objects use the private space with no file and no path.
    auto object = MakeObject(NameSpace::Private(), -1, {}, error);
    if (!object) return nullptr;
    InitHeader(object->state(), kind);
    init(object->state());
    *error = ERROR_SUCCESS;
    return object;
}

std::shared_ptr<KernelObject> CreateNamed(ObjectKind kind, const std::string& name,
                                          const ObjectInit& init, bool* created, LONG* error) {
    // A non-null init makes AttachNamed pass O_CREAT and reset an unheld file.
    return AttachNamed(kind, name, &init, created, error);
}

std::shared_ptr<KernelObject> OpenNamed(ObjectKind kind, const std::string& name, LONG* error) {
    // Without init nothing is created, so a missing file or one nobody holds gives
    // ERROR_FILE_NOT_FOUND.
    return AttachNamed(kind, name, nullptr, nullptr, error);
}

}  // namespace win::detail
