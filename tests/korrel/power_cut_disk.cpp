/*
 * Wraps SQLite's default file layer so that a test can see what a power cut would leave of its
 * databases. Each file opened through it is a small header followed by the real file in the same
 * allocation, and every I/O call is forwarded to that real file. Main databases and logs whose
 * names contain ".mdb" are snapshotted whole into a shared map. A snapshot is taken when such a
 * file is first opened and again after each successful sync. CopyAfterPowerCut writes those
 * snapshots out as files, and construction and destruction switch the layer in and out.
 */
#include "power_cut_disk.h"

#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

namespace korrel_test {

namespace {

// What the disk holds of each kept file, by name; no entry for a file never opened here.
struct Kept {
    std::mutex mutex;  // guards files and active
    // Keyed by the name SQLite passed to xOpen, with the file's whole byte content as the value,
    // not the changes since the last snapshot.
    std::map<std::string, std::string> files;
    // While false, Keep records nothing, so connections that outlive the installer's destruction
    // leave the cleared map empty.
    bool active = false;
};

Kept& State() {
    static Kept* kept = new Kept;  // left alive: files opened through it may outlive a test
    return *kept;
}

sqlite3_vfs* real = nullptr;  // the default before the first install; set once
// Filled only by the first construction; later constructions register this same struct again.
sqlite3_vfs disk{};

// A file of ours: the real file follows it in the same allocation.
struct File {
    // Must stay the first member: SQLite hands back this sqlite3_file pointer, and the forwarding
    // functions cast it to File.
    sqlite3_file base;
    const char* name;  // SQLite keeps it valid until xClose
    bool kept;
};
// The space past sizeof(File) exists because szOsFile adds the real layer's size to ours.
sqlite3_file* Real(sqlite3_file* file) {
    return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(File));
}

std::string ContentOf(const char* name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads the file's current content back from disk by name; a file that cannot be opened is
// recorded as empty. With onlyFirst, an existing snapshot is left alone, so a reopened file keeps
// the content from its last sync rather than its current unsynced content.
void Keep(const char* name, bool onlyFirst) {
    Kept& state = State();
    std::lock_guard lock(state.mutex);
    if (!state.active || (onlyFirst && state.files.count(name) != 0)) return;
    state.files[name] = ContentOf(name);
}

int Close(sqlite3_file* f) {
    sqlite3_file* r = Real(f);
    return r->pMethods->xClose(r);
}
int Read(sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
    sqlite3_file* r = Real(f);
    return r->pMethods->xRead(r, data, amount, offset);
}
int Write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
    sqlite3_file* r = Real(f);
    return r->pMethods->xWrite(r, data, amount, offset);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
    sqlite3_file* r = Real(f);
    return r->pMethods->xTruncate(r, size);
}
// The snapshot is taken only after the real sync has succeeded, so the map never holds content the
// disk did not confirm.
int Sync(sqlite3_file* f, int flags) {
    sqlite3_file* r = Real(f);
    int rc = r->pMethods->xSync(r, flags);
    auto* file = reinterpret_cast<File*>(f);
    if (rc == SQLITE_OK && file->kept) Keep(file->name, false);
    return rc;
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) {
    sqlite3_file* r = Real(f);
    return r->pMethods->xFileSize(r, size);
}
int Lock(sqlite3_file* f, int level) {
    sqlite3_file* r = Real(f);
    return r->pMethods->xLock(r, level);
}
int Unlock(sqlite3_file* f, int level) {
    sqlite3_file* r = Real(f);
    return r->pMethods->xUnlock(r, level);
}
int CheckReservedLock(sqlite3_file* f, int* out) {
    sqlite3_file* r = Real(f);
    return r->pMethods->xCheckReservedLock(r, out);
}
int FileControl(sqlite3_file* f, int op, void* arg) {
    sqlite3_file* r = Real(f);
    return r->pMethods->xFileControl(r, op, arg);
}
int SectorSize(sqlite3_file* f) {
    sqlite3_file* r = Real(f);
    return r->pMethods->xSectorSize(r);
}
int DeviceCharacteristics(sqlite3_file* f) {
    sqlite3_file* r = Real(f);
    return r->pMethods->xDeviceCharacteristics(r);
}
int ShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** memory) {
    sqlite3_file* r = Real(f);
    return r->pMethods->xShmMap(r, page, size, extend, memory);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
    sqlite3_file* r = Real(f);
    return r->pMethods->xShmLock(r, offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) {
    sqlite3_file* r = Real(f);
    r->pMethods->xShmBarrier(r);
}
int ShmUnmap(sqlite3_file* f, int deleteFlag) {
    sqlite3_file* r = Real(f);
    return r->pMethods->xShmUnmap(r, deleteFlag);
}
// No memory-mapped reads: every read goes through xRead.
int Fetch(sqlite3_file*, sqlite3_int64, int, void** pointer) {
    *pointer = nullptr;
    return SQLITE_OK;
}
int Unfetch(sqlite3_file*, sqlite3_int64, void*) {
    return SQLITE_OK;
}

// Version 3 makes SQLite use the shared-memory slots, which a log needs, and the Fetch and Unfetch
// slots.
const sqlite3_io_methods kMethods = {
    3,
    Close,
    Read,
    Write,
    Truncate,
    Sync,
    FileSize,
    Lock,
    Unlock,
    CheckReservedLock,
    FileControl,
    SectorSize,
    DeviceCharacteristics,
    ShmMap,
    ShmLock,
    ShmBarrier,
    ShmUnmap,
    Fetch,
    Unfetch,
};

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
    auto* file = reinterpret_cast<File*>(f);
    // Cleared first so that if the real open fails, SQLite sees no methods and will not call
    // xClose on this file.
    file->base.pMethods = nullptr;
    int rc = real->xOpen(real, name, Real(f), flags, outFlags);
    if (rc != SQLITE_OK || Real(f)->pMethods == nullptr) return rc;
    file->base.pMethods = &kMethods;
    file->name = name;
    // A log's name is its database's name plus "-wal", so it passes the ".mdb" test whenever its
    // database does. Names without ".mdb", including temporary files with a null name, are
    // forwarded but never snapshotted.
    file->kept = name != nullptr && (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) != 0 &&
                 std::strstr(name, ".mdb") != nullptr;
    // The opening snapshot covers a file that is never synced: a power cut leaves it as it was
    // when first opened here.
    if (file->kept) Keep(name, true);
    return rc;
}

int Delete(sqlite3_vfs*, const char* name, int syncDir) {
    return real->xDelete(real, name, syncDir);
}
int Access(sqlite3_vfs*, const char* name, int flags, int* result) {
    return real->xAccess(real, name, flags, result);
}
int FullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
    return real->xFullPathname(real, name, size, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) {
    return real->xDlOpen(real, name);
}
void DlError(sqlite3_vfs*, int size, char* out) {
    real->xDlError(real, size, out);
}
void (*DlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
    return real->xDlSym(real, handle, symbol);
}
void DlClose(sqlite3_vfs*, void* handle) {
    real->xDlClose(real, handle);
}
int Randomness(sqlite3_vfs*, int size, char* out) {
    return real->xRandomness(real, size, out);
}
int Sleep(sqlite3_vfs*, int microseconds) {
    return real->xSleep(real, microseconds);
}
int CurrentTime(sqlite3_vfs*, double* now) {
    return real->xCurrentTime(real, now);
}
int GetLastError(sqlite3_vfs*, int size, char* out) {
    // The real layer may leave this slot empty; 0 is then reported.
    return real->xGetLastError ? real->xGetLastError(real, size, out) : 0;
}
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* now) {
    return real->xCurrentTimeInt64(real, now);
}

}  // namespace

PowerCutDisk::PowerCutDisk() {
    // The real default is looked up once, so a second construction does not capture this layer as
    // its own "real" default.
    if (real == nullptr) {
        real = sqlite3_vfs_find(nullptr);
        // Version 2 covers xCurrentTimeInt64 and leaves the system-call slots unused.
        disk.iVersion = 2;
        // Each file allocation is sized to hold our header and the real file one after the other.
        disk.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
        disk.mxPathname = real->mxPathname;
        disk.zName = "power-cut-disk";
        disk.xOpen = Open;
        disk.xDelete = Delete;
        disk.xAccess = Access;
        disk.xFullPathname = FullPathname;
        disk.xDlOpen = DlOpen;
        disk.xDlError = DlError;
        disk.xDlSym = DlSym;
        disk.xDlClose = DlClose;
        disk.xRandomness = Randomness;
        disk.xSleep = Sleep;
        disk.xCurrentTime = CurrentTime;
        disk.xGetLastError = GetLastError;
        disk.xCurrentTimeInt64 = CurrentTimeInt64;
    }
    {
        std::lock_guard lock(State().mutex);
        State().active = true;
    }
    // Registered as the default, so every connection opened from now on goes through this layer.
    sqlite3_vfs_register(&disk, 1);
}

PowerCutDisk::~PowerCutDisk() {
    // Files already open keep using kMethods, which still forward to the real layer.
    sqlite3_vfs_unregister(&disk);
    sqlite3_vfs_register(real, 1);
    std::lock_guard lock(State().mutex);
    State().active = false;
    State().files.clear();
}

void PowerCutDisk::CopyAfterPowerCut(const std::string& path, const std::string& copy) {
    namespace fs = std::filesystem;
    // A leftover "-shm" from an earlier copy is removed too, because none is ever written back.
    for (const char* suffix : {"", "-wal", "-shm"})
        fs::remove(copy + suffix);
    const std::string name = fs::weakly_canonical(path).string();  // as SQLite spells it
    std::lock_guard lock(State().mutex);
    // Only the database and its log are copied; a missing snapshot is skipped, so a database never
    // opened here yields no copy file at all.
    for (const char* suffix : {"", "-wal"}) {
        auto kept = State().files.find(name + suffix);
        if (kept == State().files.end()) continue;
        std::ofstream out(copy + suffix, std::ios::binary | std::ios::trunc);
        out << kept->second;
    }
}

}  // namespace korrel_test
