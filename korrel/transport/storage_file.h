// Package files (coclasses StorageFile and StorageFiles): one compound file per recipients
// string in the user's temporary folder, "KRLxxxx.krl", that collects folder descriptions and
// item storages until the client mails it:
//
//   "1.0"                      the version storage, the only element at the root
//   "1.0"/"Folders"/<name>     one storage per folder: stream "Contents"
//   "1.0"/"Items"/<name>       one item storage per item ("Contents", "MAPI_DATA")
//
// <name> is the first 31 lowercase hex digits of the MD5 of the object's ID, so writing an
// object twice replaces its earlier copy. Each file is a row of tblStorageFiles (Recipients,
// Path, Status = the persisted isLocked) and, from before it is made until its row goes, an
// entry of the database's package ledger (package_ledger.h), which brings back a file whose
// row was never written.
//
// Threads: writers (the client's thread, notification threads, resend jobs) take a file with
// Lock (LockForWriting inside the library) and give it back with Unlock; the hold is an
// auto-reset event, so one writer at a time gets through however many wait. The open
// storages belong to the holder, who releases the element storages it was given before
// Unlock: the file closes when the last goes (unless a job keeps it open, when the next
// writer goes on with the open storages), and the next writer opens it exclusively. `mutex_`
// guards the fields that the client may read meanwhile. The collection guards its map with
// its own mutex; it is made and filled under the session's collections lock.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "com/objidl.h"
#include "korrel/dispatch_tables.h"
#include "session_link.h"
#include "win/kernel.h"

namespace korrel {

using com::HRESULT;

// How long a writer waits for the previous one.
inline constexpr win::DWORD kStorageFileLockTimeout = 10000;
// What Lock returns when that wait runs out: HRESULT_FROM_WIN32(WAIT_TIMEOUT).
inline constexpr HRESULT kStorageFileLockTimedOut = static_cast<HRESULT>(0x80070102);

// The element name of an object in a package file: the first 31 lowercase hex digits of the
// MD5 of its ID's bytes.
std::u16string PackageElementName(const std::string& id);

class StorageFile final : public com::ComObject<StorageFile, korrel3::Dual<korrel3::IStorageFile>>,
                          com::ModuleCounted {
  public:
    explicit StorageFile(com::ServerModule& module, Session2* session = nullptr);
    ~StorageFile() override;

    // A file known from its row (the collection's Init).
    void Restore(std::u16string recipients, std::u16string path, bool locked);
    std::u16string recipients() const;
    std::u16string path() const;

    HRESULT get_Recipients(com::BSTR* result) override;
    HRESULT put_Recipients(com::BSTR value) override;  // creates the file
    HRESULT get_Path(com::BSTR* result) override;
    HRESULT put_Path(com::BSTR value) override;
    HRESULT get_isLocked(com::VARIANT_BOOL* result) override;
    HRESULT put_isLocked(com::VARIANT_BOOL value) override;
    HRESULT OpenFolder(com::BSTR id, com::VARIANT* result) override;
    HRESULT OpenItem(com::BSTR id, com::VARIANT* result) override;
    // The item's element for the library's writers: an element the file holds already is
    // opened as it is (OpenItem gives an empty one in its place), so that the item's Save
    // replaces its earlier copy only once the new one is whole.
    HRESULT OpenItemInPlace(com::BSTR id, com::VARIANT* result);
    HRESULT Delete() override;
    // Ends the caller's hold. A hold taken by one of the library's writers is ended only by
    // that writer's own thread: anyone else's Unlock is refused (E_ACCESSDENIED, traced) and
    // leaves the writer's storages open. A client's hold ends with any Unlock. Closing the
    // file commits what was written; a failed commit is returned (traced).
    HRESULT Unlock() override;
    // Takes the file for a client, who may then open it itself.
    HRESULT Lock() override;
    // Takes the file for one of the library's writers (packing an item or a folder): the
    // storages a long job keeps open stay open.
    HRESULT LockForWriting();
    // A job that writes many elements keeps the file open between its writes (opening a
    // package reads its whole directory, so reopening it for each of many items costs time
    // that grows with the file); the last StopKeepingOpen closes it.
    void KeepOpen();
    void StopKeepingOpen();

  private:
    // kEmpty makes the element anew; kAsItIs opens one that is there.
    enum class Element { kEmpty, kAsItIs };
    HRESULT OpenElement(const char* operation, const char16_t* container, com::BSTR id,
                        Element kind, com::VARIANT* result);
    HRESULT OpenRoot(const char* operation);
    void CloseStorages();
    HRESULT CommitAndClose();

    SessionPointer session_;
    win::UniqueHandle hold_;  // auto-reset, signalled while no writer holds the file

    mutable std::mutex mutex_;  // guards the fields below up to the storages
    std::u16string recipients_;
    std::u16string path_;
    bool isLocked_ = false;
    int keptOpen_ = 0;  // jobs keeping the storages open between writers
    // Who holds the file: nobody, a client (Lock) or a library writer (LockForWriting) on
    // `writerThread_`.
    enum class Holder { kNobody, kClient, kWriter };
    Holder holder_ = Holder::kNobody;
    std::thread::id writerThread_;

    // Opened by the writer that holds the file, kept until its Unlock.
    com::ComPtr<com::IStorage> root_, version_, folders_, items_;
};

class StorageFiles final
    : public com::ComObject<StorageFiles, korrel3::Dual<korrel3::IStorageFiles>>,
      com::ModuleCounted {
  public:
    explicit StorageFiles(com::ServerModule& module, Session2* session = nullptr);

    // Loads the rows of tblStorageFiles; a row whose file is gone is traced and forgotten,
    // a file of the database's ledger that has no row is recorded again.
    HRESULT Init();

    HRESULT get__NewEnum(com::IUnknown** result) override;
    HRESULT get_Item(com::VARIANT index, com::VARIANT* result) override;
    HRESULT get_Count(com::LONG* result) override;
    HRESULT Add(com::BSTR recipients, korrel3::IStorageFile** result) override;
    HRESULT Remove(com::VARIANT index) override;

  private:
    // Init's second half: the ledger's files without a row (`recorded` holds the paths of
    // the rows already dealt with).
    void RecordUnrecordedFiles(std::set<std::u16string> recorded);
    HRESULT InsertRow(const std::u16string& recipients, const std::string& path);

    SessionPointer session_;
    std::mutex mutex_;                                          // guards files_
    std::map<std::u16string, com::ComPtr<StorageFile>> files_;  // by Recipients
};

// The session's package file for `recipients` with KeepOpen called on it (a job that packs
// many items into it calls StopKeepingOpen when it is done); none when the session has no
// file for them yet.
com::ComPtr<StorageFile> KeepPackageOpen(Session2& session, const std::u16string& recipients);

// The session's package file for a recipients string, added when it has none yet; the step
// of a failure is `operation`'s step 2 (the collection) or 3 (the new file).
HRESULT PackageFileFor(Session2& session, const std::u16string& recipients, const char* operation,
                       com::ComPtr<korrel3::IStorageFile>* file);

}  // namespace korrel
