#include "storage_processor.h"

#include <filesystem>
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

bool Stopped(win::HANDLE stop) {
    return win::WaitForSingleObject(stop, 0) == win::WAIT_OBJECT_0;
}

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

// What an item's callback thread and the job share. The job may stop waiting (shutdown) and
// end while the client still runs; the thread then finishes with its own reference.
struct ItemCall {
    win::UniqueHandle done{win::CreateEvent(win::TRUE, win::FALSE, nullptr)};
    HRESULT result = S_OK;                           // written before `done` is set
    com::VARIANT_BOOL ignore = com::VARIANT_FALSE;  // written before `done` is set
};

// The callback thread: fetches the client for itself from the interface table (which fails
// once the session has revoked it) and offers the item.
void CallClient(std::shared_ptr<ItemCall> call, com::ComPtr<korrel3::IItem> item, com::Bstr tag,
                com::DWORD cookie) {
    HRESULT hr = com::CoInitializeEx(nullptr, com::COINIT_MULTITHREADED);
    if (SUCCEEDED(hr)) {
        com::ComPtr<korrel3::IKorrelExt> client;
        hr = ClientFromCookie(cookie, &client);
        if (SUCCEEDED(hr)) hr = client->onItemReceived(item.Get(), tag.get(), &call->ignore);
        client.Reset();
        item.Reset();
        com::CoUninitialize();
    }
    call->result = hr;
    win::SetEvent(call->done.get());
}

}  // namespace

std::string QuarantineDirectoryFor(const std::string& databasePath) {
    size_t slash = databasePath.find_last_of("\\/");
    std::string folder = slash == std::string::npos ? "." : databasePath.substr(0, slash);
    return folder + "/krdata/failed/";
}

// What one item pass works with; released when the pass ends.
struct StorageProcessor::Pass {
    explicit Pass(mapi::IMAPISession* mapi) : cache(mapi) {}
    std::unique_ptr<db::oledb::Session> database;
    MapiObjectsCache cache;
    ReceiveStamps stamps;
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
// element applied, S_FALSE when some stayed, E_ABORT when stopped, another error when the
// file did not open.
HRESULT StorageProcessor::Apply(win::HANDLE stop) {
    if (!session_) return session_.missing();
    com::ComPtr<com::IStorage> root, version, folders, items;
    HRESULT hr = storage::StgOpenStorage(path_.c_str(), nullptr, kOpen, nullptr, 0, root.Put());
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

HRESULT StorageProcessor::DoItems(com::IStorage* items, win::HANDLE stop) {
    Pass pass(session_->mapiSession());
    std::vector<std::u16string> names;
    HRESULT hr = session_->database().OpenSession(&pass.database);
    if (SUCCEEDED(hr)) hr = StorageNames(items, &names);
    if (FAILED(hr)) return TraceFailure(kDoItems, 1, hr);
    size_t pending = 0;
    for (const std::u16string& name : names) {
        if (Stopped(stop)) return E_ABORT;
        hr = ApplyItem(pass, items, name, stop);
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
    if (SUCCEEDED(hr)) hr = item->Load(element.Get(), pass.database.get(), fileSize_);
    element.Reset();
    if (FAILED(hr)) return hr;  // traced by the item
    com::Bstr id;
    item->get_ID(id.Put());
    if (id.length() > 0) {
        bool ignore = false;
        hr = OfferItem(item.Get(), &ignore, stop);
        if (FAILED(hr)) return hr;
        if (!ignore) {
            HashDb& hashes = session_->HashDatabase(item->folderId().utf8());
            if (pass.hashes.insert(&hashes).second) hashes.BeginScan();
            hr = item->SubmitReceived(pass.database.get(), pass.cache, pass.stamps);
            if (FAILED(hr)) return hr;  // traced by the item
        }
    }
    item.Reset();
    return items->DestroyElement(name.c_str());
}

// onItemReceived on a thread of its own; the job serves its apartment while it waits for the
// answer or for the pool's stop (E_ABORT: the job no longer waits for the client).
HRESULT StorageProcessor::OfferItem(korrel3::IItem* item, bool* ignore, win::HANDLE stop) {
    auto call = std::make_shared<ItemCall>();
    if (!call->done) return com::E_OUTOFMEMORY;
    com::ComPtr<korrel3::IItem> offered(item);
    std::thread thread;
    try {
        thread = std::thread(CallClient, call, offered, com::Bstr(tag_), session_->clientCookie());
    } catch (const std::system_error&) {
        return com::E_OUTOFMEMORY;
    }
    const win::HANDLE handles[] = {call->done.get(), stop};
    com::DWORD index = 0;
    HRESULT hr = com::CoWaitForMultipleHandles(0, win::INFINITE, 2, handles, &index);
    if (FAILED(hr) || index != 0) {
        thread.detach();  // it ends by itself; what it touches is its own
        return FAILED(hr) ? hr : E_ABORT;
    }
    thread.join();
    if (FAILED(call->result)) return call->result;
    *ignore = call->ignore != com::VARIANT_FALSE;
    return S_OK;
}

// A stopped job keeps its file and row; any other end removes the row and the file, which
// is deleted when everything in it applied and quarantined otherwise.
void StorageProcessor::Finish(HRESULT result) {
    if (result == E_ABORT) return;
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
    std::unique_ptr<db::oledb::Session> database;
    std::unique_ptr<db::oledb::Command> remove;
    long changed = 0;
    HRESULT hr = session_->database().OpenSession(&database);
    if (SUCCEEDED(hr)) hr = database->Prepare(kDeleteRecord, &remove);
    if (SUCCEEDED(hr)) hr = remove->SetString(1, path_, kPathReadSize);
    if (SUCCEEDED(hr)) hr = remove->Execute(&changed);
    if (FAILED(hr)) return TraceFailure(kThreadProc, 7, hr);
    return S_OK;
}

}  // namespace korrel
