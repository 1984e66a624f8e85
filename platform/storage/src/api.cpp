// The Stg* calls: compound files on files and on lock-bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "cfb_format.h"
#include "elements.h"
#include "storage/storage.h"

namespace storage {

namespace {

// A failed Create or Open result passes through unchanged, so a storage is built only for a
// Docfile that was opened, and always on its root entry.
HRESULT RootOf(HRESULT hr, const std::shared_ptr<Docfile>& file, DWORD mode, IStorage** storage) {
    if (FAILED(hr)) return hr;
    return MakeStorage(file, Docfile::kRoot, mode, storage);
}

}  // namespace

// The output is nulled before any work, so every failure leaves the caller a null pointer. The
// root's mode always includes STGM_READWRITE, whatever `mode` asks.
HRESULT StgCreateDocfileOnILockBytes(ILockBytes* bytes, DWORD mode, DWORD, IStorage** storage) {
    if (storage == nullptr) return STG_E_INVALIDPOINTER;
    *storage = nullptr;
    std::shared_ptr<Docfile> file;
    return RootOf(Docfile::Create(bytes, mode, &file), file, mode | STGM_READWRITE, storage);
}

HRESULT StgOpenStorageOnILockBytes(ILockBytes* bytes, IStorage*, DWORD mode, SNB, DWORD,
                                   IStorage** storage) {
    if (storage == nullptr) return STG_E_INVALIDPOINTER;
    *storage = nullptr;
    std::shared_ptr<Docfile> file;
    return RootOf(Docfile::Open(bytes, mode, &file), file, mode, storage);
}

HRESULT StgCreateDocfile(const char* path, DWORD mode, DWORD reserved, IStorage** storage) {
    if (storage == nullptr) return STG_E_INVALIDPOINTER;
    *storage = nullptr;
    ComPtr<ILockBytes> bytes;
    // The file is created (or, with STGM_CREATE, replaced) with read-write access added to the
    // caller's mode.
    HRESULT hr = CreateFileLockBytes(path, mode | STGM_READWRITE, true, bytes.Put());
    return FAILED(hr) ? hr : StgCreateDocfileOnILockBytes(bytes.Get(), mode, reserved, storage);
}

HRESULT StgOpenStorage(const char* path, IStorage* priority, DWORD mode, SNB exclude,
                       DWORD reserved, IStorage** storage) {
    if (storage == nullptr) return STG_E_INVALIDPOINTER;
    *storage = nullptr;
    ComPtr<ILockBytes> bytes;
    // Opening passes create=false and the caller's mode unchanged, so sharing and read-only access
    // come from `mode` alone.
    HRESULT hr = CreateFileLockBytes(path, mode, false, bytes.Put());
    return FAILED(hr) ? hr
                      : StgOpenStorageOnILockBytes(bytes.Get(), priority, mode, exclude, reserved,
                                                   storage);
}

HRESULT StgIsStorageFile(const char* path) {
    // Any failure to open, whatever its cause, reports STG_E_FILENOTFOUND. A file shorter than the
    // 8-byte signature gives S_FALSE.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return STG_E_FILENOTFOUND;
    BYTE signature[8] = {};
    ssize_t got = ::read(fd, signature, sizeof signature);
    ::close(fd);
    return got == sizeof signature && std::memcmp(signature, cfb::kSignature, sizeof signature) == 0
               ? S_OK
               : S_FALSE;
}

}  // namespace storage

#include "storage/storage_check.h"

namespace storage {

HRESULT CheckFile(const char* path, std::vector<std::string>* problems) {
    problems->clear();
    ComPtr<ILockBytes> bytes;
    // STGM_SHARE_DENY_WRITE keeps writers out while the file is being checked.
    HRESULT hr = CreateFileLockBytes(path, STGM_READ | STGM_SHARE_DENY_WRITE, false, bytes.Put());
    if (FAILED(hr)) return hr;
    std::shared_ptr<Docfile> file;
    hr = Docfile::Open(bytes.Get(), STGM_READ, &file);
    if (FAILED(hr)) {
        // Open failed before a Docfile existed to ask; open once more to learn why.
        problems->push_back(Docfile::Diagnose(bytes.Get()));
        return hr;
    }
    // The lock is held for the whole of CheckAll.
    auto lock = file->Lock();
    *problems = file->CheckAll();
    for (const std::string& problem : *problems)
        if (problem.rfind("note: ", 0) != 0) return STG_E_DOCFILECORRUPT;
    return S_OK;
}

}  // namespace storage
