#include "resend_job.h"

#include "change_finder.h"
#include "com/apartment.h"
#include "com/marshal.h"
#include "folder.h"
#include "item.h"
#include "mapi_objects.h"
#include "module.h"
#include "session.h"
#include "storage_file.h"
#include "trace_log.h"

namespace korrel {

using com::FAILED;
using com::S_OK;
using com::SUCCEEDED;

namespace {

constexpr const char* kThreadProc = "CResendFolder::ResendThreadProc";
constexpr double kCurrentVersion = 3.0;
constexpr const char* kDeleteResendJob =
    "\n\t\tDELETE * FROM tblUnfinishedResendJob WHERE JobID=? AND FolderID=?\n\t";

// Marshals `object` for the worker; none when there is no object.
template <typename I>
HRESULT MarshalFor(I* object, com::IStream** stream) {
    *stream = nullptr;
    if (object == nullptr) return S_OK;
    return com::CoMarshalInterThreadInterfaceInStream(I::kIid, object, stream);
}

template <typename I>
HRESULT UnmarshalFrom(com::IStream** stream, com::ComPtr<I>* object) {
    if (*stream == nullptr) return S_OK;
    return com::CoGetInterfaceAndReleaseStream(std::exchange(*stream, nullptr), I::kIid,
                                               object->PutVoid());
}

// A marshalled stream nobody unmarshalled gives its table entry back.
void DropStream(com::IStream*& stream) {
    if (stream == nullptr) return;
    com::ComPtr<com::IUnknown> unused;
    com::CoGetInterfaceAndReleaseStream(std::exchange(stream, nullptr), com::IUnknown::kIid,
                                        unused.PutVoid());
}

}  // namespace

HRESULT ForgetResendJob(Session2& session, const std::u16string& jobId,
                        const std::u16string& folderId, const char* operation) {
    LibraryStatement remove(session.database(), operation);
    HRESULT hr = remove.Prepare(kDeleteResendJob);
    if (SUCCEEDED(hr)) hr = remove.command().SetString(1, com::Utf16ToUtf8(jobId), kJobIdSize);
    if (SUCCEEDED(hr)) hr = remove.command().SetString(2, com::Utf16ToUtf8(folderId), kJobIdSize);
    if (hr == com::E_INVALIDARG) return TraceFailure(operation, 12, hr);
    if (SUCCEEDED(hr)) hr = remove.Execute();
    return FAILED(hr) ? hr : S_OK;  // traced
}

// What one run works with.
struct ResendJob::Scan {
    std::unique_ptr<db::oledb::Session> database;
    HashDb* hashes = nullptr;
    com::ComPtr<korrel3::IKorrelExt> client;
    ChangeLists lists;
    com::LONG total = 0;
    com::LONG count = 0;
    // The recipients' package file, kept open from the first item packed until the end.
    com::ComPtr<StorageFile> keptOpen;
};

HRESULT ResendJob::Create(Session2* session, Folder& folder, com::ComPtr<mapi::IMsgStore> store,
                          ResendRequest request, std::unique_ptr<ResendJob>* job) {
    std::unique_ptr<ResendJob> made(new (std::nothrow) ResendJob);
    if (!made) return com::E_FAIL;
    made->session_ = SessionPointer(session);
    made->folder_ = com::ComPtr<Folder>(&folder);
    made->recipients_ = std::move(request.recipients);
    made->jobId_ = std::move(request.jobId);
    made->resendAll_ = request.resendAll;
    made->recorded_ = request.recorded;
    made->entryId_ = folder.entryId();
    made->folderId_ = folder.id();
    made->storeId_ = folder.storeId();
    made->store_ = std::move(store);
    HRESULT hr = MarshalFor(request.progress.Get(), &made->progressStream_);
    if (SUCCEEDED(hr)) hr = MarshalFor(request.restriction.Get(), &made->restrictionStream_);
    if (FAILED(hr)) return hr;
    *job = std::move(made);
    return S_OK;
}

ResendJob::~ResendJob() {
    DropStream(progressStream_);
    DropStream(restrictionStream_);
}

// Only the resend that ended before it got through the folder keeps its row: a finished
// one, or one that failed, is no unfinished job.
void ResendJob::Run(win::HANDLE stop) {
    HRESULT hr = com::CoInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) TraceFailure(kThreadProc, 1, hr);
    if (SUCCEEDED(hr)) RunInApartment(stop);
    if (recorded_ && !interrupted_) {
        if (Session2* owner = session_.get())
            ForgetResendJob(*owner, jobId_, folderId_, kThreadProc);
    }
    if (FAILED(hr)) return;
    // The client's objects and the job's library objects go inside the apartment.
    progress_.Reset();
    restriction_.Reset();
    folder_.Reset();
    store_.Reset();
    com::CoUninitialize();
}

// A later request does nothing this job, not started yet, will not do: same folder, same
// recipients and resend all, and neither narrows the folder nor follows its progress.
bool ResendJob::Covers(const PoolJob& later) const {
    const auto* other = dynamic_cast<const ResendJob*>(&later);
    return other != nullptr && other->folderId_ == folderId_ && other->recipients_ == recipients_ &&
           other->resendAll_ == resendAll_ && restrictionStream_ == nullptr &&
           other->restrictionStream_ == nullptr && other->progressStream_ == nullptr;
}

HRESULT ResendJob::Unmarshal() {
    HRESULT hr = UnmarshalFrom(&progressStream_, &progress_);
    if (SUCCEEDED(hr)) hr = UnmarshalFrom(&restrictionStream_, &restriction_);
    return hr;
}

void ResendJob::RunInApartment(win::HANDLE stop) {
    MapiThreadInit mapi;
    HRESULT hr = mapi.Init();
    Scan scan;
    Session2* owner = nullptr;
    if (SUCCEEDED(hr)) {
        owner = session_.get();
        hr = owner ? owner->database().OpenSession(&scan.database) : session_.missing();
    }
    if (FAILED(hr)) return void(TraceFailure(kThreadProc, 1, hr));
    hr = Unmarshal();
    if (FAILED(hr)) return void(TraceFailure(kThreadProc, 2, hr));
    com::ComPtr<com::IUnknown> raw;
    com::ComPtr<mapi::IMAPITable> table;
    hr = folder_->get_Raw(raw.Put());
    if (SUCCEEDED(hr)) {
        auto mapiFolder = com::QueryTo<mapi::IMAPIFolder>(raw.Get());
        hr = mapiFolder ? mapiFolder->GetContentsTable(0, table.Put()) : com::E_NOINTERFACE;
    }
    if (FAILED(hr)) return void(TraceFailure(kThreadProc, 3, hr));
    scan.hashes = &owner->HashDatabase(com::Utf16ToUtf8(folderId_));
    if (Stopped(stop)) return void(interrupted_ = true);  // the finder calls the restriction
    FindChangedItems finder(*scan.hashes);
    if (batchPause_) finder.setPause(batchPause_);
    finder.GetChangedItems(store_.Get(), table.Get(), restriction_.Get(), nullptr, false, 0,
                           resendAll_, &scan.lists);
    hr = owner->GetClient(&scan.client);
    if (FAILED(hr)) return void(TraceFailure(kThreadProc, 6, hr));
    scan.total = static_cast<com::LONG>(scan.lists.changed.size() + scan.lists.deleted.size());
    if (Stopped(stop)) return void(interrupted_ = true);
    if (progress_ && scan.total > 0) progress_->SetLimits(0, scan.total);
    scan.hashes->BeginScan();
    ResendChanged(scan, stop);
    if (scan.keptOpen) scan.keptOpen->StopKeepingOpen();
    scan.keptOpen.Reset();
    ResendDeleted(scan, stop);
    scan.hashes->EndScan();
    hr = scan.hashes->SaveMap();
    if (FAILED(hr)) TraceFailure(kThreadProc, 11, hr);
}

void ResendJob::Pause(std::int64_t units) {
    if (pause_) return pause_(units);
    if (!timer_) timer_.reset(win::CreateWaitableTimer(win::TRUE, nullptr));
    const std::int64_t due = -units;
    if (!timer_ || !win::SetWaitableTimer(timer_.get(), &due, 0)) return;
    const win::HANDLE handle = timer_.get();
    com::DWORD index = 0;
    com::CoWaitForMultipleHandles(0, win::INFINITE, 1, &handle, &index);
}

void ResendJob::Progress(Scan& scan, win::HANDLE stop) {
    ++scan.count;
    if (progress_ && !Stopped(stop)) progress_->Progress(scan.count, scan.total);
}

// An item of the job's folder for a key of the change finder.
com::ComPtr<Item> ResendJob::MakeItem(const std::string& key, korrel3::kr_Action action) const {
    com::ComPtr<Item> item = com::MakeObject<Item>(Module(), session_.get());
    item->put_EntryID(com::Bstr(key).get());
    item->setStoreId(com::Bstr(storeId_));
    item->setParentFolderEntryId(com::Bstr(entryId_));
    item->setFolderId(com::Bstr(folderId_));
    item->put_Action(action);
    return item;
}

void ResendJob::ResendChanged(Scan& scan, win::HANDLE stop) {
    for (size_t i = 0; i < scan.lists.changed.size(); ++i) {
        Pause(kChangedItemPause);
        if (Stopped(stop)) return void(interrupted_ = true);
        Progress(scan, stop);
        HRESULT hr = ResendOne(scan, i, stop);
        if (hr == com::E_ABORT && Stopped(stop)) return void(interrupted_ = true);
        if (FAILED(hr)) TraceFailure(kThreadProc, 9, hr);
    }
}

// One changed message. A record older than the current version (a row from before the
// upgrade) is rewritten silently for this item only: an item whose record is old says
// nothing about the items after it, which may be real changes of the user.
HRESULT ResendJob::ResendOne(Scan& scan, size_t index, win::HANDLE stop) {
    const std::string& key = scan.lists.changed[index];
    com::ComPtr<Item> item = MakeItem(key, korrel3::kr_ac_NoAction);
    // A failing read is not taken for a missing record: a second record would give the
    // message a second identity.
    HRESULT hr = item->DBRead(scan.database.get());
    if (FAILED(hr)) return hr;
    const bool recorded = hr == S_OK;
    if (!recorded) {
        hr = item->DBAppend(scan.database.get());
        if (FAILED(hr)) return hr;
    }
    const bool oldRecord = recorded && item->version() < kCurrentVersion;
    if (!oldRecord || resendAll_) {
        if (Stopped(stop)) return com::E_ABORT;  // a stopped job calls the client no more
        com::VARIANT_BOOL ignore = com::VARIANT_FALSE;
        hr = scan.client->onItemResend(item.Get(), com::Bstr(jobId_).get(), &ignore);
        if (FAILED(hr)) return hr;
        if (ignore == com::VARIANT_FALSE) {
            com::ComPtr<com::IUnknown> raw;
            hr = item->get_Raw(raw.Put());
            if (SUCCEEDED(hr)) hr = item->Send(com::Bstr(recipients_).get());
            if (FAILED(hr)) return hr;
            if (!scan.keptOpen) scan.keptOpen = KeepPackageOpen(*session_.get(), recipients_);
        }
    }
    hr = item->DBUpdate(scan.database.get());
    if (SUCCEEDED(hr))
        hr = scan.hashes->SetHash(key, &scan.lists.hashes[index], scan.lists.flags[index]);
    return hr;
}

void ResendJob::ResendDeleted(Scan& scan, win::HANDLE stop) {
    for (const std::string& key : scan.lists.deleted) {
        Pause(kDeletedItemPause);
        if (Stopped(stop)) return void(interrupted_ = true);
        HRESULT hr = ForgetOne(scan, key, stop);
        if (hr == com::E_ABORT && Stopped(stop)) return void(interrupted_ = true);
        if (FAILED(hr)) {
            TraceFailure(kThreadProc, 10, hr);
            Progress(scan, stop);
            continue;  // the hash entry stays: the deletion is found again
        }
        hr = scan.hashes->SetHash(key, static_cast<const std::string*>(nullptr), 0);
        if (FAILED(hr)) {
            TraceFailure(kThreadProc, 10, hr);
            continue;
        }
        Progress(scan, stop);
    }
}

// A vanished message: reported and packed (into the folder's own package file, as every
// deletion) only when it had a record, which then goes.
HRESULT ResendJob::ForgetOne(Scan& scan, const std::string& key, win::HANDLE stop) {
    com::ComPtr<Item> item = MakeItem(key, korrel3::kr_ac_Deleted);
    HRESULT hr = item->DBRead(scan.database.get());
    if (FAILED(hr) || hr != S_OK) return FAILED(hr) ? hr : S_OK;
    if (Stopped(stop)) return com::E_ABORT;
    com::VARIANT_BOOL ignore = com::VARIANT_FALSE;
    hr = scan.client->onItemDeleted(item.Get(), &ignore);
    if (SUCCEEDED(hr) && ignore == com::VARIANT_FALSE) hr = item->Send(com::Bstr(entryId_).get());
    if (SUCCEEDED(hr)) hr = item->DBDelete(scan.database.get());
    return hr;
}

}  // namespace korrel
