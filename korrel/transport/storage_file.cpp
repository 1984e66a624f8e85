#include "storage_file.h"

#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include "collection_index.h"
#include "com/apartment.h"
#include "library_db.h"
#include "md5.h"
#include "package_ledger.h"
#include "module.h"
#include "session.h"
#include "storage/storage.h"
#include "trace_log.h"
#include "win/paths.h"

namespace korrel {

using com::E_FAIL;
using com::E_INVALIDARG;
using com::E_POINTER;
using com::FAILED;
using com::S_OK;
using com::SUCCEEDED;

namespace {

constexpr const char* kUpdateStatus = "\n\t\tUPDATE tblStorageFiles SET Status=? WHERE Path=?\n\t";
constexpr const char* kDeleteRow = "\n\t\t\tDELETE * FROM tblStorageFiles WHERE Path=?\n\t\t";
constexpr const char* kInsertRow =
    "\n\t\t\tINSERT INTO tblStorageFiles (Recipients,Path,Status)\n\t\t\t\tVALUES (?,?,?)\n\t\t";
constexpr const char* kSelectRows = "SELECT Recipients, Path, Status FROM tblStorageFiles";

constexpr com::DWORD kCreateMode =
    com::STGM_CREATE | com::STGM_READWRITE | com::STGM_SHARE_EXCLUSIVE;
constexpr com::DWORD kOpenMode = com::STGM_READWRITE | com::STGM_SHARE_EXCLUSIVE;

constexpr const char16_t* kVersionStorage = u"1.0";
constexpr const char16_t* kFoldersStorage = u"Folders";
constexpr const char16_t* kItemsStorage = u"Items";

std::string Narrow(const std::u16string& text) {
    return com::Utf16ToUtf8(text);
}

bool Exists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

// "KRLxxxx.krl" in the temporary folder. The name's number comes from a "KRLxxxx.tmp" that
// is made and removed; a number whose ".krl" already exists belongs to another package file
// and is passed over (its ".tmp" is held until a free number is found, so it is not offered
// again), instead of that file being deleted.
HRESULT NewPackagePath(std::string* path) {
    const std::string folder = win::GetTempPath();
    if (folder.size() > win::MAX_PATH) return com::DISP_E_BUFFERTOOSMALL;
    std::vector<std::string> held;
    HRESULT hr = E_FAIL;
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string temporary;
        win::LONG error = win::GetTempFileName(folder, "KRL", 0, &temporary);
        if (error != win::ERROR_SUCCESS) {
            hr = HresultFromWin32(error);
            break;
        }
        held.push_back(temporary);
        std::string candidate = temporary.substr(0, temporary.size() - 3) + "krl";
        if (!Exists(candidate)) {
            *path = std::move(candidate);
            hr = S_OK;
            break;
        }
    }
    std::error_code ignored;
    for (const std::string& temporary : held)
        std::filesystem::remove(temporary, ignored);
    return hr;
}

// The empty layout: "1.0" with "Folders" and "Items".
HRESULT CreateLayout(const std::string& path) {
    com::ComPtr<com::IStorage> root, version, folders, items;
    HRESULT hr = storage::StgCreateDocfile(path.c_str(), kCreateMode, 0, root.Put());
    if (SUCCEEDED(hr)) hr = root->CreateStorage(kVersionStorage, kCreateMode, 0, 0, version.Put());
    if (SUCCEEDED(hr))
        hr = version->CreateStorage(kFoldersStorage, kCreateMode, 0, 0, folders.Put());
    if (SUCCEEDED(hr)) hr = version->CreateStorage(kItemsStorage, kCreateMode, 0, 0, items.Put());
    return hr;
}

}  // namespace

std::u16string PackageElementName(const std::string& id) {
    const std::string hex = Md5::Hex(Md5::Of(id.data(), id.size()));
    return std::u16string(hex.begin(), hex.begin() + storage::kMaxElementName);
}

// StorageFile -------------------------------------------------------------------------------

StorageFile::StorageFile(com::ServerModule& module, Session2* session)
    : ModuleCounted(module),
      session_(session),
      hold_(win::CreateEvent(win::FALSE, win::TRUE, nullptr)) {}

StorageFile::~StorageFile() {
    CloseStorages();
}

void StorageFile::Restore(std::u16string recipients, std::u16string path, bool locked) {
    std::lock_guard lock(mutex_);
    recipients_ = std::move(recipients);
    path_ = std::move(path);
    isLocked_ = locked;
}

std::u16string StorageFile::recipients() const {
    std::lock_guard lock(mutex_);
    return recipients_;
}

std::u16string StorageFile::path() const {
    std::lock_guard lock(mutex_);
    return path_;
}

HRESULT StorageFile::get_Recipients(com::BSTR* result) {
    return CopyOutText(recipients(), result);
}

// A file of a session is noted in its database's ledger before it is made, so that it is
// found again should its row never be written (see PackageLedger); a ledger that cannot be
// written is traced and the file made all the same.
HRESULT StorageFile::put_Recipients(com::BSTR value) {
    std::string path;
    HRESULT hr = NewPackagePath(&path);
    if (FAILED(hr)) return TraceFailure("CStorageFile::put_Recipients", 1, hr);
    std::optional<PackageLedger> ledger;
    if (session_) ledger.emplace(session_->database().path());
    if (ledger) {
        HRESULT noted = ledger->Note(path, Narrow(std::u16string(com::BstrView(value))));
        if (FAILED(noted)) TraceFailure("CStorageFile::put_Recipients", 3, noted);
    }
    hr = CreateLayout(path);
    if (FAILED(hr)) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        if (ledger) ledger->Forget(path);
        std::lock_guard lock(mutex_);
        path_.clear();
        return TraceFailure("CStorageFile::put_Recipients", 2, hr);
    }
    std::lock_guard lock(mutex_);
    path_ = com::Utf8ToUtf16(path);
    recipients_ = std::u16string(com::BstrView(value));
    return S_OK;
}

HRESULT StorageFile::get_Path(com::BSTR* result) {
    return CopyOutText(path(), result);
}

HRESULT StorageFile::put_Path(com::BSTR value) {
    std::lock_guard lock(mutex_);
    path_ = std::u16string(com::BstrView(value));
    return S_OK;
}

HRESULT StorageFile::get_isLocked(com::VARIANT_BOOL* result) {
    if (result == nullptr) return E_POINTER;
    std::lock_guard lock(mutex_);
    *result = isLocked_ ? com::VARIANT_TRUE : com::VARIANT_FALSE;
    return S_OK;
}

// The flag is persisted as the row's Status, 1 or 0 (the column is a byte: a 16-bit TRUE,
// -1, does not fit it); a database failure is traced and the flag is set all the same.
HRESULT StorageFile::put_isLocked(com::VARIANT_BOOL value) {
    const bool locked = value != com::VARIANT_FALSE;
    if (session_) {
        LibraryStatement update(session_->database(), "CStorageFile::put_isLocked");
        HRESULT hr = update.Prepare(kUpdateStatus);
        if (SUCCEEDED(hr)) hr = update.command().SetByte(1, locked ? 1 : 0);
        if (SUCCEEDED(hr)) hr = update.command().SetString(2, Narrow(path()), kPathReadSize);
        if (SUCCEEDED(hr)) hr = update.Execute();
        if (hr == E_INVALIDARG) TraceFailure("CStorageFile::put_isLocked", 1, hr);
    }
    std::lock_guard lock(mutex_);
    isLocked_ = locked;
    return S_OK;
}

// Waits, serving the apartment's calls, until no other writer holds the file; the
// auto-reset event lets exactly one waiter through. A wait that runs out fails: the caller
// writes nothing.
// A client that takes the file may open it itself: what a long job kept open is closed.
HRESULT StorageFile::Lock() {
    HRESULT hr = LockForWriting();
    if (FAILED(hr)) return hr;
    {
        std::lock_guard lock(mutex_);
        holder_ = Holder::kClient;
    }
    hr = CommitAndClose();
    if (FAILED(hr)) {  // what a job kept open did not reach the file: the client gets nothing
        {
            std::lock_guard lock(mutex_);
            holder_ = Holder::kNobody;
            isLocked_ = false;
        }
        if (hold_) win::SetEvent(hold_.get());
        return TraceFailure("CStorageFile::Lock", 2, hr);
    }
    return hr;
}

HRESULT StorageFile::LockForWriting() {
    if (!hold_) return E_FAIL;
    win::HANDLE hold = hold_.get();
    com::DWORD index = 0;
    HRESULT hr = com::CoWaitForMultipleHandles(0, kStorageFileLockTimeout, 1, &hold, &index);
    if (hr != S_OK)
        return TraceFailure("CStorageFile::Lock", 1,
                            hr == com::RPC_S_CALLPENDING ? kStorageFileLockTimedOut : hr);
    std::lock_guard lock(mutex_);
    isLocked_ = true;
    holder_ = Holder::kWriter;
    writerThread_ = std::this_thread::get_id();
    return S_OK;
}

HRESULT StorageFile::Unlock() {
    bool keep = false;
    {
        std::lock_guard lock(mutex_);
        if (holder_ == Holder::kWriter && writerThread_ != std::this_thread::get_id())
            return TraceFailure("CStorageFile::Unlock", 1, com::E_ACCESSDENIED);
        holder_ = Holder::kNobody;
        isLocked_ = false;
        keep = keptOpen_ > 0;
    }
    const HRESULT hr = keep ? S_OK : CommitAndClose();
    if (hold_) win::SetEvent(hold_.get());
    return FAILED(hr) ? TraceFailure("CStorageFile::Unlock", 2, hr) : S_OK;
}

// What the holders wrote reaches the file with the commit, whose failure (a full disk, a
// write error) is the caller's to report; the storages are closed either way, and the
// file then holds its last commit.
HRESULT StorageFile::CommitAndClose() {
    const HRESULT hr = root_ ? root_->Commit(com::STGC_DEFAULT) : S_OK;
    CloseStorages();
    return hr;
}

void StorageFile::CloseStorages() {
    folders_.Reset();
    items_.Reset();
    version_.Reset();
    root_.Reset();
}

// The file is opened once per hold. A file that does not open is reported, never deleted:
// it may hold what was packed before, or be on its way to the recipients.
HRESULT StorageFile::OpenRoot(const char* operation) {
    if (!root_) {
        HRESULT hr = storage::StgOpenStorage(Narrow(path()).c_str(), nullptr, kOpenMode, nullptr, 0,
                                             root_.Put());
        if (FAILED(hr)) return TraceFailure(operation, 1, hr);
    }
    if (!version_) {
        HRESULT hr =
            root_->OpenStorage(kVersionStorage, nullptr, kOpenMode, nullptr, 0, version_.Put());
        if (FAILED(hr)) return TraceFailure(operation, 2, hr);
    }
    return S_OK;
}

HRESULT StorageFile::OpenElement(const char* operation, const char16_t* container, com::BSTR id,
                                 Element kind, com::VARIANT* result) {
    if (result == nullptr) return E_POINTER;
    com::VariantInit(result);
    HRESULT hr = OpenRoot(operation);
    if (FAILED(hr)) return hr;
    com::ComPtr<com::IStorage>& parent = container == kFoldersStorage ? folders_ : items_;
    if (!parent) {
        hr = version_->OpenStorage(container, nullptr, kOpenMode, nullptr, 0, parent.Put());
        if (FAILED(hr)) return TraceFailure(operation, 3, hr);
    }
    const std::u16string name = PackageElementName(com::Utf16ToUtf8(com::BstrView(id)));
    com::ComPtr<com::IStorage> element;
    hr = kind == Element::kAsItIs
             ? parent->OpenStorage(name.c_str(), nullptr, kOpenMode, nullptr, 0, element.Put())
             : com::STG_E_FILENOTFOUND;
    if (FAILED(hr)) hr = parent->CreateStorage(name.c_str(), kCreateMode, 0, 0, element.Put());
    if (FAILED(hr)) return TraceFailure(operation, 4, hr);
    *result = com::Variant(static_cast<com::IUnknown*>(element.Get())).Detach();
    return S_OK;
}

HRESULT StorageFile::OpenFolder(com::BSTR id, com::VARIANT* result) {
    return OpenElement("CStorageFile::OpenFolder", kFoldersStorage, id, Element::kEmpty, result);
}

HRESULT StorageFile::OpenItem(com::BSTR id, com::VARIANT* result) {
    return OpenElement("CStorageFile::OpenItem", kItemsStorage, id, Element::kEmpty, result);
}

HRESULT StorageFile::OpenItemInPlace(com::BSTR id, com::VARIANT* result) {
    return OpenElement("CStorageFile::OpenItem", kItemsStorage, id, Element::kAsItIs, result);
}

void StorageFile::KeepOpen() {
    std::lock_guard lock(mutex_);
    ++keptOpen_;
}

// The last to stop closes the storages, as their holder.
void StorageFile::StopKeepingOpen() {
    const bool locked = SUCCEEDED(LockForWriting());
    {
        std::lock_guard lock(mutex_);
        if (keptOpen_ > 0) --keptOpen_;
    }
    if (locked) Unlock();
}

// Forgets the file: its row goes, the file itself stays (it belongs to the mail that
// carries it, or has gone already). The ledger lets go of it first: killed in between, the
// row still records the file. A ledger that cannot be written fails the call with the row
// kept, since the next logon would otherwise claim the client's file back.
HRESULT StorageFile::Delete() {
    HRESULT hr = Lock();
    if (FAILED(hr)) return hr;
    if (session_) {
        hr = PackageLedger(session_->database().path()).Forget(Narrow(path()));
        if (FAILED(hr)) {
            TraceFailure("CStorageFile::Delete", 5, hr);
            Unlock();
            return hr;
        }
        LibraryStatement remove(session_->database(), "CStorageFile::Delete");
        if (SUCCEEDED(remove.Prepare(kDeleteRow))) {
            std::u16string oldPath;
            {
                std::lock_guard lock(mutex_);
                oldPath = std::exchange(path_, std::u16string());
                recipients_.clear();
                isLocked_ = false;
            }
            hr = remove.command().SetString(1, Narrow(oldPath), kPathSize);
            if (SUCCEEDED(hr)) hr = remove.Execute();
            if (hr == E_INVALIDARG) TraceFailure("CStorageFile::Delete", 4, hr);
        }
    }
    return Unlock();
}

// Reopened for each item, a growing package would be read whole again every time.
com::ComPtr<StorageFile> KeepPackageOpen(Session2& session, const std::u16string& recipients) {
    com::ComPtr<korrel3::IStorageFiles> files;
    com::Variant found;
    if (FAILED(session.get_StorageFiles(files.Put())) ||
        FAILED(files->get_Item(com::Variant(recipients).get(), found.Put())))
        return {};
    auto file = com::QueryTo<korrel3::IStorageFile>(found.get().punkVal);
    if (!file) return {};
    com::ComPtr<StorageFile> kept(static_cast<StorageFile*>(file.Get()));
    kept->KeepOpen();
    return kept;
}

// StorageFiles ------------------------------------------------------------------------------

StorageFiles::StorageFiles(com::ServerModule& module, Session2* session)
    : ModuleCounted(module), session_(session) {}

HRESULT StorageFiles::Init() {
    if (!session_) return session_.missing();
    LibraryStatement select(session_->database(), "CStorageFiles::Init");
    std::unique_ptr<db::oledb::Rowset> rows;
    HRESULT hr = select.Prepare(kSelectRows);
    if (SUCCEEDED(hr)) hr = select.Execute(nullptr, &rows);
    if (FAILED(hr)) return hr;  // traced
    std::vector<com::ComPtr<StorageFile>> gone;
    while (rows->MoveNext() == S_OK) {
        std::string recipients, path;
        short status = 0;
        bool isNull = false;
        rows->GetString(0, kRecipientsSize + 1, &recipients, &isNull);
        rows->GetString(1, kPathSize + 2, &path, &isNull);
        rows->GetShort(2, &status, &isNull);
        auto file = com::MakeObject<StorageFile>(Module(), session_.get());
        file->Restore(com::Utf8ToUtf16(recipients), com::Utf8ToUtf16(path), status != 0);
        if (!Exists(path)) {
            TraceLog::Process().Trace("CStorageFiles::Init", 3,
                                      "Warning: Storage Directory was deleted from Outbox "
                                      "without sending");
            gone.push_back(file);
            continue;
        }
        std::lock_guard lock(mutex_);
        files_[com::Utf8ToUtf16(recipients)] = file;
    }
    rows.reset();
    std::set<std::u16string> recorded;
    for (auto& file : gone) {
        recorded.insert(file->path());
        hr = file->Delete();
        if (FAILED(hr)) TraceFailure("CStorageFiles::Init", 3, hr);
    }
    RecordUnrecordedFiles(std::move(recorded));
    return S_OK;
}

// The files of the ledger that have no row: one still on disk is recorded again (a process
// killed between making it and writing its row, or an insert that failed); one that has
// gone leaves the ledger. One whose recipients have another file by now waits in the
// ledger until that file is taken.
void StorageFiles::RecordUnrecordedFiles(std::set<std::u16string> recorded) {
    PackageLedger ledger(session_->database().path());
    std::vector<PackageLedger::Entry> entries;
    HRESULT hr = ledger.Read(&entries);
    if (FAILED(hr)) {
        TraceFailure("CStorageFiles::Init", 4, hr);
        return;
    }
    std::lock_guard lock(mutex_);
    for (const auto& file : files_)
        recorded.insert(file.second->path());
    for (const auto& entry : entries) {
        if (recorded.count(com::Utf8ToUtf16(entry.path)) != 0) continue;
        if (!Exists(entry.path)) {
            ledger.Forget(entry.path);
            continue;
        }
        const std::u16string key = com::Utf8ToUtf16(entry.recipients);
        if (files_.count(key) != 0) {
            TraceLog::Process().Trace("CStorageFiles::Init", 5,
                                      "Warning: package file %s of %s waits for the one "
                                      "recorded now",
                                      entry.path.c_str(), entry.recipients.c_str());
            continue;
        }
        auto file = com::MakeObject<StorageFile>(Module(), session_.get());
        file->Restore(key, com::Utf8ToUtf16(entry.path), false);
        if (FAILED(InsertRow(key, entry.path))) continue;  // traced; kept for the next logon
        TraceLog::Process().Trace("CStorageFiles::Init", 6,
                                  "Warning: package file %s of %s had no row and was "
                                  "recorded again",
                                  entry.path.c_str(), entry.recipients.c_str());
        files_[key] = file;
    }
}

HRESULT StorageFiles::InsertRow(const std::u16string& recipients, const std::string& path) {
    LibraryStatement insert(session_->database(), "CStorageFiles::Add");
    HRESULT hr = insert.Prepare(kInsertRow);
    if (SUCCEEDED(hr)) hr = insert.command().SetString(1, Narrow(recipients), kRecipientsSize);
    if (SUCCEEDED(hr)) hr = insert.command().SetString(2, path, kPathSize);
    if (SUCCEEDED(hr)) hr = insert.command().SetByte(3, 0);
    if (SUCCEEDED(hr)) hr = insert.Execute();
    if (hr == E_INVALIDARG) TraceFailure("CStorageFiles::Add", 3, hr);
    return hr;
}

HRESULT StorageFiles::get__NewEnum(com::IUnknown** result) {
    std::lock_guard lock(mutex_);
    return EnumerateValues(files_, result);
}

HRESULT StorageFiles::get_Item(com::VARIANT index, com::VARIANT* result) {
    if (result == nullptr) return E_POINTER;
    com::VariantInit(result);
    CollectionIndex at;
    HRESULT hr = ReadCollectionIndex(index, &at);
    if (FAILED(hr)) return hr;
    std::lock_guard lock(mutex_);
    auto it = files_.end();
    hr = FindEntry(files_, at, E_FAIL, &it);
    if (FAILED(hr)) return hr;
    *result = com::Variant(static_cast<com::IDispatch*>(it->second.Get())).Detach();
    return S_OK;
}

HRESULT StorageFiles::get_Count(com::LONG* result) {
    if (result == nullptr) return E_POINTER;
    std::lock_guard lock(mutex_);
    *result = static_cast<com::LONG>(files_.size());
    return S_OK;
}

HRESULT StorageFiles::Add(com::BSTR recipients, korrel3::IStorageFile** result) {
    if (result == nullptr) return E_POINTER;
    *result = nullptr;
    if (!session_) return session_.missing();
    const std::u16string key(com::BstrView(recipients));
    // The map's lock is held throughout, so two writers adding one recipients string at
    // once make one file.
    std::lock_guard lock(mutex_);
    if (files_.count(key) != 0) return E_FAIL;
    auto file = com::MakeObject<StorageFile>(Module(), session_.get());
    HRESULT hr = file->put_Recipients(recipients);
    if (FAILED(hr)) return hr;
    hr = InsertRow(key, Narrow(file->path()));
    if (FAILED(hr)) return hr;  // the new file stays on disk, in the ledger for the next logon
    files_[key] = file;
    return file->QueryInterface(korrel3::IStorageFile::kIid, reinterpret_cast<void**>(result));
}

HRESULT StorageFiles::Remove(com::VARIANT index) {
    CollectionIndex at;
    HRESULT hr = ReadCollectionIndex(index, &at);
    if (FAILED(hr)) return hr;
    std::lock_guard lock(mutex_);
    auto it = files_.end();
    hr = FindEntry(files_, at, E_INVALIDARG, &it);
    if (FAILED(hr)) return hr;
    hr = it->second->Delete();
    if (FAILED(hr)) return hr;
    files_.erase(it);
    return S_OK;
}

HRESULT PackageFileFor(Session2& session, const std::u16string& recipients, const char* operation,
                       com::ComPtr<korrel3::IStorageFile>* file) {
    com::ComPtr<korrel3::IStorageFiles> files;
    HRESULT hr = session.get_StorageFiles(files.Put());
    if (FAILED(hr)) return TraceFailure(operation, 2, hr);
    com::Variant found;
    if (SUCCEEDED(files->get_Item(com::Variant(recipients).get(), found.Put())))
        *file = com::QueryTo<korrel3::IStorageFile>(found.get().punkVal);
    if (*file) return com::S_OK;
    hr = files->Add(com::Bstr(recipients).get(), file->Put());
    return FAILED(hr) ? TraceFailure(operation, 3, hr) : com::S_OK;
}

}  // namespace korrel
