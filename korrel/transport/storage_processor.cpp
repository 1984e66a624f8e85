#include "storage_processor.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "com/apartment.h"
#include "folder.h"
#include "item.h"
#include "mapi_objects.h"
#include "module.h"
#include "receive_stamp.h"
#include "session.h"
#include "storage/storage.h"
#include "trace_log.h"

namespace korrel {

using com::E_ABORT;
using com::FAILED;
using com::S_FALSE;
using com::S_OK;
using com::SUCCEEDED;

namespace fs = std::filesystem;

namespace {

constexpr const char* kThreadProc = "CStorageProcessor::ThreadProc";
constexpr const char* kDoFolders = "CStorageProcessor::DoFolders";
constexpr const char* kDoItems = "CStorageProcessor::DoItems";
constexpr com::DWORD kOpen = com::STGM_READWRITE | com::STGM_SHARE_EXCLUSIVE;
constexpr const char* kDeleteRecord =
    "\n\t\t\t\t\tDELETE * FROM tblUnfinishedReceiveJob WHERE Path=?\n\t\t\t\t";

HRESULT OpenChild(com::IStorage* parent, const char16_t* name, com::ComPtr<com::IStorage>* child) {
    return parent->OpenStorage(name, nullptr, kOpen, nullptr, 0, child->Put());
}

// The names of the storages in a container, read before any of them is destroyed.
HRESULT StorageNames(com::IStorage* container, std::vector<std::u16string>* names) {
    com::ComPtr<com::IEnumSTATSTG> elements;
    HRESULT hr = container->EnumElements(0, nullptr, 0, elements.Put());
    if (FAILED(hr)) return hr;
    com::STATSTG stat{};
    while ((hr = elements->Next(1, &stat, nullptr)) == S_OK) {
        if (stat.type == com::STGTY_STORAGE && stat.pwcsName != nullptr)
            names->emplace_back(stat.pwcsName);
        com::CoTaskMemFree(stat.pwcsName);
    }
    return FAILED(hr) ? hr : S_OK;
}

// The thread that talks to the client for a pass: it offers the pass's items
// (onItemReceived), one at a time, and tells it of each written one (onPostprocess), in the
// order the job hands them on. It fetches the client for itself from the interface table
// (which fails once the session has revoked it). The job waits for an offer's answer or for
// the pool's stop; a postprocess it does not wait for (its failure fails nothing): it is
// queued without waking the thread, which delivers it when the next offer or the pass's end
// wakes it, before that offer. After a stop the job no
// longer waits, and the thread ends by itself once the client has answered, with the state
// it shares with the job by reference count; postprocesses handed on are delivered first.
// The thread waits for its work on a condition variable of its own: it serves no apartment.
class ItemOfferer {
  public:
    ItemOfferer(com::DWORD cookie, const std::string& tag) : cookie_(cookie), tag_(tag) {}
    ~ItemOfferer() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->quit = true;
        }
        shared_->wake.notify_one();
        if (!abandoned_) {
            // The job's apartment is served until the thread has let its client go, or until
            // the stop: the client may stop the pool from inside the pass's last postprocess,
            // and then waits for this job while the thread waits for the client.
            const win::HANDLE handles[] = {shared_->ended.get(), stop_};
            com::DWORD index = 0;
            const HRESULT hr = com::CoWaitForMultipleHandles(0, win::INFINITE,
                                                             stop_ != nullptr ? 2 : 1, handles,
                                                             &index);
            abandoned_ = FAILED(hr) || index != 0;
        }
        if (abandoned_) {
            thread_.detach();  // still in the client: it ends when the client answers
            return;
        }
        thread_.join();
    }
    ItemOfferer(const ItemOfferer&) = delete;
    ItemOfferer& operator=(const ItemOfferer&) = delete;

    // S_OK with the client's answer, the client's error, or E_ABORT when the stop came first.
    HRESULT Offer(korrel3::IItem* item, win::HANDLE stop, bool* ignore) {
        HRESULT hr = Start();
        if (FAILED(hr)) return hr;
        stop_ = stop;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->item = com::ComPtr<korrel3::IItem>(item);
        }
        shared_->wake.notify_one();
        const win::HANDLE handles[] = {shared_->done.get(), stop};
        com::DWORD index = 0;
        hr = com::CoWaitForMultipleHandles(0, win::INFINITE, 2, handles, &index);
        if (FAILED(hr) || index != 0) {
            abandoned_ = true;
            // Taken back, so the thread, still in a postprocess maybe, never offers it.
            com::ComPtr<korrel3::IItem> givenUp;
            {
                std::lock_guard lock(shared_->mutex);
                givenUp = std::move(shared_->item);
            }
            return FAILED(hr) ? hr : E_ABORT;
        }
        std::lock_guard lock(shared_->mutex);
        *ignore = shared_->ignore != com::VARIANT_FALSE;
        return shared_->result;
    }

    // Queues onPostprocess for a written item (after an offer, so the thread runs). The
    // thread is not woken for it: the next offer, or the pass's end, wakes it once for both,
    // and it delivers the postprocess first.
    void Postprocess(const com::Bstr& entryId, const com::Bstr& storeId) {
        if (!shared_) return;
        std::lock_guard lock(shared_->mutex);
        shared_->written.push_back({entryId, storeId});
    }

  private:
    struct Written {
        com::Bstr entryId, storeId;
    };
    // Guarded by `mutex`: item, written, result, ignore, quit. `wake` tells the thread an
    // item, a written item or the end is there, `done` tells the job the answer is (reset
    // automatically), and `ended` that the thread has let its client go.
    struct Shared {
        std::condition_variable wake;
        win::UniqueHandle done{win::CreateEvent(win::FALSE, win::FALSE, nullptr)};
        win::UniqueHandle ended{win::CreateEvent(win::TRUE, win::FALSE, nullptr)};
        std::mutex mutex;
        com::ComPtr<korrel3::IItem> item;
        std::deque<Written> written;
        HRESULT result = S_OK;
        com::VARIANT_BOOL ignore = com::VARIANT_FALSE;
        bool quit = false;
    };

    HRESULT Start() {
        if (thread_.joinable()) return S_OK;
        auto shared = std::make_shared<Shared>();
        if (!shared->done || !shared->ended) return com::E_OUTOFMEMORY;
        try {
            thread_ = std::thread(Serve, shared, cookie_, com::Bstr(tag_));
        } catch (const std::system_error&) {
            return com::E_OUTOFMEMORY;
        }
        shared_ = std::move(shared);
        return S_OK;
    }

    static void Serve(std::shared_ptr<Shared> shared, com::DWORD cookie, com::Bstr tag) {
        HRESULT ready = com::CoInitializeEx(nullptr, com::COINIT_MULTITHREADED);
        const bool initialized = SUCCEEDED(ready);
        com::ComPtr<korrel3::IKorrelExt> client;
        if (initialized) ready = ClientFromCookie(cookie, &client);
        while (ServeQueued(*shared, client.Get(), ready, tag)) {
            std::unique_lock lock(shared->mutex);
            shared->wake.wait(
                lock, [&] { return !shared->written.empty() || shared->item || shared->quit; });
        }
        client.Reset();
        if (initialized) com::CoUninitialize();
        win::SetEvent(shared->ended.get());
    }

    // Delivers what is queued, written items before the next offer; false once told to quit
    // with nothing left.
    static bool ServeQueued(Shared& shared, korrel3::IKorrelExt* client, HRESULT ready,
                            const com::Bstr& tag) {
        for (;;) {
            std::optional<Written> written;
            com::ComPtr<korrel3::IItem> item;
            com::ComPtr<korrel3::IItem> givenUp;  // released after the lock
            {
                std::lock_guard lock(shared.mutex);
                if (!shared.written.empty()) {
                    written = std::move(shared.written.front());
                    shared.written.pop_front();
                } else if (shared.item && !shared.quit) {
                    item = std::move(shared.item);
                } else {
                    // An offer the job gave up on (it was stopped while this thread was still
                    // in a postprocess) is not made: the item stays in the file for
                    // ResumeJobs, which offers it then.
                    givenUp = std::move(shared.item);
                    return !shared.quit;
                }
            }
            if (written) {
                HRESULT hr = FAILED(ready) ? ready
                                           : client->onPostprocess(written->entryId.get(),
                                                                   written->storeId.get());
                if (FAILED(hr)) TraceFailure("CItem::PostprocessThreadProc", 1, hr);
                continue;
            }
            com::VARIANT_BOOL ignore = com::VARIANT_FALSE;
            HRESULT hr =
                FAILED(ready) ? ready : client->onItemReceived(item.Get(), tag.get(), &ignore);
            item.Reset();
            {
                std::lock_guard lock(shared.mutex);
                shared.result = hr;
                shared.ignore = ignore;
            }
            win::SetEvent(shared.done.get());
        }
    }

    const com::DWORD cookie_;
    const std::string tag_;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
    bool abandoned_ = false;
    win::HANDLE stop_ = nullptr;  // the pool's stop, as the last offer was given it
};

}  // namespace

std::string QuarantineDirectoryFor(const std::string& databasePath) {
    return DataDirectoryFor(databasePath) + "failed/";
}

// What one item pass works with; released when the pass ends.
//
// The pass's database session commits each item's row on its own (an item that fails takes
// no other with it, and no write transaction stays open while the client is asked), but
// without a sync of the log per commit: a commit is seen by every reader at once and
// survives the end of the process, and the pass syncs once, when it ends (SyncRows), before
// the package file is flushed and deleted. A power cut during a pass may cost the rows of
// the items it wrote so far; their messages carry the receive stamp.
struct StorageProcessor::Pass {
    Pass(Session2& session, const std::string& tag)
        : cache(session.mapiSession()),
          stamps(&session.receiveStamps()),
          offerer(session.clientCookie(), tag) {}
    // Opens the pass's database session, its commits unsynced.
    HRESULT OpenDatabase(const LibraryDatabase& library) {
        HRESULT hr = library.OpenSession(&database);
        if (FAILED(hr)) return hr;
        // Left syncing every commit if refused: slower, as durable.
        if (database->connection().SetSyncEveryCommit(false) != SQLITE_OK)
            TraceFailure(kDoItems, 3, com::E_FAIL);
        return S_OK;
    }
    // Makes every row the pass committed durable.
    HRESULT SyncRows() {
        if (!database) return S_OK;
        return database->connection().SyncFiles() == SQLITE_OK ? S_OK : com::STG_E_WRITEFAULT;
    }
    std::unique_ptr<db::oledb::Session> database;
    MapiObjectsCache cache;
    ReceiveStamps stamps;
    Item::ValidatedFolders folders;
    ItemOfferer offerer;
    // The hash databases written in this pass save once, when it ends.
    std::set<HashDb*> hashes;
    ~Pass() {
        for (HashDb* hashDb : hashes) hashDb->EndScan();
    }
};

StorageProcessor::StorageProcessor(Session2* session, std::string path, std::string tag)
    : session_(session), path_(std::move(path)), tag_(std::move(tag)) {}

void StorageProcessor::Run(win::HANDLE stop) {
    HRESULT hr = com::CoInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) return void(TraceFailure(kThreadProc, 1, hr));
    {
        MapiThreadInit mapi;
        hr = mapi.Init();
        if (SUCCEEDED(hr)) hr = Apply(stop);
        if (session_) Finish(hr);
    }
    com::CoUninitialize();
}

// Opens the file exclusively and applies its folders, then its items. S_OK when every
// element applied, S_FALSE when some stayed, E_ABORT when stopped, STG_E_SHAREVIOLATION when
// another job holds the file, another error when the file did not open.
HRESULT StorageProcessor::Apply(win::HANDLE stop) {
    if (!session_) return session_.missing();
    com::ComPtr<com::IStorage> root, version, folders, items;
    HRESULT hr = storage::StgOpenStorage(path_.c_str(), nullptr, kOpen, nullptr, 0, root.Put());
    if (hr == com::STG_E_SHAREVIOLATION) {
        // Another job (a second receive of the file, or a resume in another process) is
        // applying it: the file and its row are that job's.
        TraceLog::Process().Trace(kThreadProc, 2, "%s is being applied by another job",
                                  path_.c_str());
        return hr;
    }
    if (SUCCEEDED(hr)) hr = OpenChild(root.Get(), u"1.0", &version);
    if (FAILED(hr)) return TraceFailure(kThreadProc, 2, hr);
    std::error_code ignored;
    fileSize_ = fs::file_size(path_, ignored);
    HRESULT folderResult = S_OK, itemResult = S_OK;
    hr = OpenChild(version.Get(), u"Folders", &folders);
    if (SUCCEEDED(hr))
        folderResult = DoFolders(folders.Get());
    else if (hr != com::STG_E_FILENOTFOUND)
        folderResult = TraceFailure(kThreadProc, 3, hr);
    folders.Reset();
    hr = OpenChild(version.Get(), u"Items", &items);
    if (SUCCEEDED(hr))
        itemResult = DoItems(items.Get(), stop);
    else if (hr != com::STG_E_FILENOTFOUND)
        itemResult = TraceFailure(kThreadProc, 4, hr);
    if (itemResult == E_ABORT) return E_ABORT;
    return folderResult == S_OK && itemResult == S_OK ? S_OK : S_FALSE;
}

HRESULT StorageProcessor::DoFolders(com::IStorage* folders) {
    com::ComPtr<korrel3::IKorrelExt> client;
    HRESULT hr = session_ ? session_->GetClient(&client) : session_.missing();
    std::vector<std::u16string> names;
    if (SUCCEEDED(hr)) hr = StorageNames(folders, &names);
    if (FAILED(hr)) return TraceFailure(kDoFolders, 1, hr);
    const com::Bstr tag(tag_);
    size_t pending = 0;
    for (const std::u16string& name : names) {
        com::ComPtr<com::IStorage> element;
        hr = OpenChild(folders, name.c_str(), &element);
        auto folder = com::MakeObject<Folder>(Module(), session_.get());
        if (SUCCEEDED(hr)) hr = folder->Load(element.Get());
        element.Reset();
        if (SUCCEEDED(hr)) hr = client->onFolderReceived(folder.Get(), tag.get());
        if (SUCCEEDED(hr)) hr = folders->DestroyElement(name.c_str());
        if (FAILED(hr)) {
            TraceFailure(kDoFolders, 2, hr);
            ++pending;
        }
    }
    return pending == 0 ? S_OK : S_FALSE;
}

// The pass's rows are synced however it ends; a pass whose rows did not sync did not apply
// wholly.
HRESULT StorageProcessor::DoItems(com::IStorage* items, win::HANDLE stop) {
    Pass pass(*session_.get(), tag_);
    std::vector<std::u16string> names;
    // A session that has let its client go applies nothing.
    com::ComPtr<korrel3::IKorrelExt> client;
    HRESULT hr = session_->GetClient(&client);
    client.Reset();
    if (SUCCEEDED(hr)) hr = pass.OpenDatabase(session_->database());
    if (SUCCEEDED(hr)) hr = StorageNames(items, &names);
    if (FAILED(hr)) return TraceFailure(kDoItems, 1, hr);
    HRESULT result = ApplyItems(pass, items, names, stop);
    hr = pass.SyncRows();
    if (FAILED(hr)) {
        TraceFailure(kDoItems, 4, hr);
        if (result == S_OK) result = S_FALSE;
    }
    return result;
}

HRESULT StorageProcessor::ApplyItems(Pass& pass, com::IStorage* items,
                                     const std::vector<std::u16string>& names, win::HANDLE stop) {
    size_t pending = 0;
    for (const std::u16string& name : names) {
        if (Stopped(stop)) return E_ABORT;
        HRESULT hr = ApplyItem(pass, items, name, stop);
        // An element cut short by the stop is no failed element: it stays for ResumeJobs,
        // with the file and the row, also when it was the last one.
        if (FAILED(hr) && Stopped(stop)) return E_ABORT;
        if (FAILED(hr)) {
            TraceFailure(kDoItems, 2, hr);
            ++pending;
        }
    }
    return pending == 0 ? S_OK : S_FALSE;
}

// One item element: loaded, offered, written unless declined, then destroyed. An item
// without an ID is neither offered nor written.
HRESULT StorageProcessor::ApplyItem(Pass& pass, com::IStorage* items, const std::u16string& name,
                                    win::HANDLE stop) {
    auto item = com::MakeObject<Item>(Module(), session_.get());
    com::ComPtr<com::IStorage> element;
    HRESULT hr = OpenChild(items, name.c_str(), &element);
    if (SUCCEEDED(hr))
        hr = item->Load(element.Get(), pass.database.get(), fileSize_, &pass.folders);
    element.Reset();
    if (FAILED(hr)) return hr;  // traced by the item
    com::Bstr id;
    item->get_ID(id.Put());
    if (id.length() > 0) {
        bool ignore = false;
        hr = pass.offerer.Offer(item.Get(), stop, &ignore);
        if (FAILED(hr)) return hr;
        if (!ignore) {
            HashDb& hashes = session_->HashDatabase(item->folderId().utf8());
            if (pass.hashes.insert(&hashes).second) hashes.BeginScan();
            ItemOfferer& offerer = pass.offerer;
            hr = item->SubmitReceived(
                {pass.database.get(), &pass.cache, &pass.stamps,
                 [&offerer](const com::Bstr& entryId, const com::Bstr& storeId) {
                     offerer.Postprocess(entryId, storeId);
                 }});
            if (FAILED(hr)) return hr;  // traced by the item
        }
    }
    item.Reset();
    return items->DestroyElement(name.c_str());
}

// A stopped job keeps its file and row, and so does one that found the file in another
// job's hands (that job ends it); any other end removes the row and the file, which is
// deleted when everything in it applied and quarantined otherwise.
void StorageProcessor::Finish(HRESULT result) {
    if (result == E_ABORT || result == com::STG_E_SHAREVIOLATION) return;
    if (result == S_OK) {
        std::error_code error;
        if (!fs::remove(path_, error) && error) TraceFailure(kThreadProc, 5, com::E_FAIL);
    } else {
        HRESULT hr = Quarantine();
        if (FAILED(hr)) TraceFailure(kThreadProc, 6, hr);
    }
    ForgetRecord();
}

// The file goes into the quarantine folder under its own name (numbered when taken).
HRESULT StorageProcessor::Quarantine() {
    std::error_code error;
    if (!fs::is_regular_file(path_, error)) return com::STG_E_FILENOTFOUND;
    const fs::path directory = QuarantineDirectoryFor(session_->database().path());
    fs::create_directories(directory, error);
    const fs::path source(path_);
    fs::path target = directory / source.filename();
    for (int n = 1; fs::exists(target, error) && n < 10000; ++n)
        target = directory / (source.stem().string() + "-" + std::to_string(n) +
                              source.extension().string());
    fs::rename(source, target, error);
    if (error) {  // another file system: copied, then removed
        error.clear();
        fs::copy_file(source, target, error);
        if (!error) fs::remove(source, error);
    }
    if (error) return com::E_FAIL;
    TraceLog::Process().Trace(kThreadProc, 6, "Kept %s as %s: not every element applied",
                              path_.c_str(), target.string().c_str());
    return S_OK;
}

HRESULT StorageProcessor::ForgetRecord() {
    LibraryStatement remove(session_->database(), kThreadProc);
    HRESULT hr = remove.Prepare(kDeleteRecord);
    if (SUCCEEDED(hr)) hr = remove.command().SetString(1, path_, kPathReadSize);
    if (hr == com::E_INVALIDARG) return TraceFailure(kThreadProc, 7, hr);
    if (SUCCEEDED(hr)) hr = remove.Execute();
    return FAILED(hr) ? hr : S_OK;  // traced
}

}  // namespace korrel
