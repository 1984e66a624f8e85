/*
 * Implements the session's logon steps, its shutdown and its ISession2 members. At logon,
 * RegisterClient parks the client in the process's global interface table, MapiLogon makes the
 * pools, the notification queue, the submit event and the MAPI session, OpenDataSource opens the
 * database at the path the client supplies, and UpgradeDB upgrades it and prunes deletion records.
 * The destructor stops the queue and the pools before it clears the link that children hold, and
 * then releases everything else. Collections are made on first request under collectionsMutex_;
 * replacements and hash databases use their own mutexes.
 */
#include "session.h"

#include <cstring>
#include <filesystem>

#include "advise_sink.h"
#include "callback_proxies.h"
#include "com/activation.h"
#include "com/apartment.h"
#include "folder.h"
#include "mapi/session.h"
#include "module.h"
#include "msg_stores.h"
#include "storage_file.h"
#include "storage_processor.h"
#include "trace_log.h"
#include "win/registry.h"

namespace korrel {

using com::E_NOTIMPL;
using com::E_POINTER;
using com::FAILED;
using com::S_OK;
using com::SUCCEEDED;

namespace {

constexpr const char* kSettingsKey = "Software\\Velmora\\Korrel\\1.0\\%s\\Settings";

// Replaces the first "%s" with the product code; a code "ABC" gives a key ending in
// "\ABC\Settings".
std::string SettingsKeyFor(const std::string& productCode) {
    std::string key = kSettingsKey;
    key.replace(key.find("%s"), 2, productCode);
    return key;
}

// REG_SZ data as text: the system code page's bytes up to the first terminator.
com::Variant SettingValue(win::DWORD type, const std::vector<win::BYTE>& data) {
    if (type == win::REG_SZ) {
        std::string text(data.begin(), data.end());
        // Cuts the text at the first zero byte, whether or not the stored data included a
        // terminator: the bytes "60\0" give "60".
        text.resize(std::strlen(text.c_str()));
        return com::Variant(text.c_str());
    }
    // A REG_DWORD with fewer than four bytes, or any other type, yields an empty variant.
    if (type == win::REG_DWORD && data.size() >= 4) {
        com::LONG number = 0;
        std::memcpy(&number, data.data(), 4);
        return com::Variant(number);
    }
    return com::Variant();
}

}  // namespace

SessionPointer::SessionPointer(Session2* session) {
    // A null session leaves link_ empty.
    if (session != nullptr) link_ = session->link();
}

// link_ shares an atomic pointer to this session; children hold the link rather than a reference,
// and the destructor stores null in it.
Session2::Session2(com::ServerModule& module)
    : ModuleCounted(module),
      link_(std::make_shared<std::atomic<Session2*>>(this)),
      connectionPoints_(this, {korrel3::DIID__ISession2Events}) {}

Session2::~Session2() {
    TraceLog::Process().Trace("CSession2::FinalRelease", 1, "Shutdown");
    // No batch starts from now on; the running one ends (the sinks may keep the queue).
    if (notifications_) notifications_->Stop();
    receivePool_.reset();  // each waits for its jobs
    resendPool_.reset();
    link_->store(nullptr);  // children kept by the client now answer kSessionEnded
    options_.Reset();
    msgStores_.Reset();
    // Revoking the cookie makes later ClientFromCookie calls fail on every thread.
    if (clientRegistered_) interfaceTable_->RevokeInterfaceFromGlobal(clientCookie_);
    interfaceTable_.Reset();
    hashDatabases_.clear();  // each saves its file
    folders_.Reset();
    storageFiles_.Reset();
    {
        // The bulk is closed under recordsMutex_ before the records session is reset, so that the
        // records written during the bulk get synced.
        std::lock_guard lock(recordsMutex_);
        if (bulkDepth_ > 0) CloseBulk();  // traced
    }
    recordsDatabase_.reset();
    database_.reset();
    mapiSession_.Reset();
    // Only when AdoptMapiInitialization was called; this balances the logon's MAPIInitialize and
    // comes after the MAPI session has been released.
    if (mapiInitialized_) mapi::MAPIUninitialize();
}

HRESULT Session2::RegisterClient(com::IUnknown* client) {
    RegisterCallbackProxies();
    com::ComPtr<com::IUnknown> unknown;
    // A null client gives E_POINTER, traced as the logon's step 3.
    HRESULT hr =
        client ? client->QueryInterface(com::IUnknown::kIid, unknown.PutVoid()) : E_POINTER;
    if (FAILED(hr)) return TraceFailure("CLibrary::Logon", 3, hr);
    hr = com::CoCreateInstance(com::CLSID_StdGlobalInterfaceTable, nullptr,
                               com::CLSCTX_INPROC_SERVER, com::IGlobalInterfaceTable::kIid,
                               interfaceTable_.PutVoid());
    if (FAILED(hr)) return TraceFailure("CSession2::CreateGIT", 1, hr);
    hr = interfaceTable_->RegisterInterfaceInGlobal(unknown.Get(), com::IUnknown::kIid,
                                                    &clientCookie_);
    if (FAILED(hr)) return TraceFailure("CLibrary::Logon", 5, hr);
    // Set only once registration has succeeded, so GetClient and the destructor use only a real
    // cookie.
    clientRegistered_ = true;
    return S_OK;
}

// A free function, so that a thread holding only the cookie can reach the client after the session
// object is gone; failures are traced as steps 1 and 2.
HRESULT ClientFromCookie(com::DWORD cookie, com::ComPtr<IKorrelExt>* client) {
    com::ComPtr<com::IGlobalInterfaceTable> table;
    HRESULT hr = com::GetGlobalInterfaceTable(table.Put());
    com::ComPtr<com::IUnknown> unknown;
    if (SUCCEEDED(hr))
        hr = table->GetInterfaceFromGlobal(cookie, com::IUnknown::kIid, unknown.PutVoid());
    if (FAILED(hr)) return TraceFailure("CSession2::GetKorrelExt", 1, hr);
    hr = unknown.As(client);
    if (FAILED(hr)) return TraceFailure("CSession2::GetKorrelExt", 2, hr);
    return S_OK;
}

HRESULT Session2::GetClient(com::ComPtr<IKorrelExt>* client) {
    // Before RegisterClient has succeeded, there is no cookie to look up.
    if (!clientRegistered_) return com::E_FAIL;
    return ClientFromCookie(clientCookie_, client);
}

HRESULT Session2::GetRegSetting(const char* name, com::Variant* value) {
    com::ComPtr<IKorrelExt> client;
    HRESULT hr = GetClient(&client);
    if (FAILED(hr)) return TraceFailure("CSession2::GetRegSetting", 1, hr);
    com::Bstr productCode;
    hr = client->get_ProductCode(productCode.Put());
    if (FAILED(hr)) return TraceFailure("CSession2::GetRegSetting", 2, hr);

    win::RegKey key;
    win::LONG error = key.Open(win::HKEY_CURRENT_USER, SettingsKeyFor(productCode.utf8()));
    // Failing to open the key or to find the value returns the error untraced; UpgradeDB then
    // falls back to its default.
    if (error != win::ERROR_SUCCESS) return HresultFromWin32(error);
    win::DWORD type = 0;
    win::DWORD size = 0;
    // The first query passes no buffer and only learns the value's size and type.
    error = win::RegQueryValueEx(key.get(), name, &type, nullptr, &size);
    if (error != win::ERROR_SUCCESS) return HresultFromWin32(error);
    std::vector<win::BYTE> data(size);
    error = win::RegQueryValueEx(key.get(), name, &type, data.data(), &size);
    if (error != win::ERROR_SUCCESS)
        return TraceFailure("CSession2::GetRegSetting", 3, HresultFromWin32(error));
    // Shrinks the buffer to the size the second read actually reported.
    data.resize(size);
    *value = SettingValue(type, data);
    return S_OK;
}

HRESULT Session2::NoListeners(bool* result) {
    com::ComPtr<korrel3::IOptions> options;
    HRESULT hr = get_Options(options.Put());
    // get_Options makes the collection on first use, so this works before the client has asked for
    // the options.
    return com::SUCCEEDED(hr) ? ReadBooleanOption(options.Get(), "NoListeners", result) : hr;
}

std::unique_lock<std::mutex> Session2::HoldSubmitLock() {
    // If the lock is free, it is taken here at once, without any wait.
    std::unique_lock lock(submitLock_, std::try_to_lock);
    if (lock.owns_lock()) return lock;
    // The event is never signalled; it only gives CoWaitForMultipleHandles something to wait on.
    // Each 1 ms timeout retries the lock, and a single-threaded apartment's incoming calls are
    // served during the wait.
    win::UniqueHandle never(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
    const win::HANDLE handle = never.get();
    while (!lock.try_lock()) {
        com::DWORD index = 0;
        com::CoWaitForMultipleHandles(0, 1, 1, &handle, &index);
    }
    return lock;
}

void Session2::AddReplacement(const std::string& entryId, std::u16string recordId) {
    std::lock_guard lock(replacementsMutex_);
    // A later add for the same EntryID replaces the recorded ID.
    replacements_[entryId] = std::move(recordId);
}

bool Session2::IsReplaced(const std::string& entryId) {
    std::lock_guard lock(replacementsMutex_);
    return replacements_.count(entryId) != 0;
}

void Session2::DropReplacement(const std::string& entryId) {
    std::lock_guard lock(replacementsMutex_);
    replacements_.erase(entryId);
}

HRESULT Session2::MapiLogon() {
    msgStores_ = com::MakeObject<MsgStores>(Module(), this);
    receivePool_ = std::make_unique<CustomThreadPool>();
    resendPool_ = std::make_unique<CustomThreadPool>();
    notifications_ = std::make_shared<NotificationQueue>();
    // A failed queue start is returned untraced, because Start traces it itself. Members already
    // made are left for the destructor to release.
    HRESULT hr = notifications_->Start();  // traced
    if (FAILED(hr)) return hr;
    // Capacities 1 and 2; either failure is traced as step 3.
    hr = receivePool_->Init(1);
    if (FAILED(hr)) return TraceFailure("CSession2::MAPILogon", 3, hr);
    hr = resendPool_->Init(2);
    if (FAILED(hr)) return TraceFailure("CSession2::MAPILogon", 3, hr);
    // A named, manual-reset event that starts out signalled.
    submitEvent_ = win::UniqueHandle(win::CreateEvent(win::TRUE, win::TRUE, "ItemSubmitEvent"));
    if (!submitEvent_)
        return TraceFailure("CSession2::MAPILogon", 4, HresultFromWin32(win::GetLastError()));
    // Logs on with the default MAPI profile.
    hr = mapi::MAPILogonEx(0, nullptr, nullptr, mapi::MAPI_EXTENDED | mapi::MAPI_USE_DEFAULT,
                           mapiSession_.Put());
    if (FAILED(hr)) return TraceFailure("CSession2::MAPILogon", 5, hr);
    return S_OK;
}

HRESULT Session2::OpenDataSource() {
    com::ComPtr<IKorrelExt> client;
    HRESULT hr = GetClient(&client);
    if (FAILED(hr)) return TraceFailure("CSession2::OpenDataSource", 1, hr);
    com::Bstr path;
    hr = client->get_DatabasePath(path.Put());
    if (FAILED(hr)) return TraceFailure("CSession2::OpenDataSource", 2, hr);
    auto database = std::make_unique<LibraryDatabase>();
    hr = database->Open(path.utf8());
    if (FAILED(hr)) return hr;  // traced by the database
    // Assigned only after Open succeeds, so a failed open leaves database_ null and later steps
    // return kNoDataSource.
    database_ = std::move(database);
    return S_OK;
}

// The upgrade, then the deletion records older than the setting "DeletedItemDays" (days, a
// number or its text; 60 when missing or unreadable) go.
HRESULT Session2::UpgradeDB() {
    if (!database_) return kNoDataSource;
    HRESULT hr = database_->Upgrade();
    if (FAILED(hr)) return hr;
    double days = kDefaultDeletedItemDays;
    com::Variant setting, number;
    // A REG_SZ "30" or a REG_DWORD 30 gives 30 days; a missing value, text that does not convert,
    // or "-5" keeps the default.
    if (SUCCEEDED(GetRegSetting("DeletedItemDays", &setting)) &&
        SUCCEEDED(com::VariantChangeType(number.ptr(), setting.ptr(), 0, com::VT_R8)) &&
        number.get().dblVal >= 0)
        days = number.get().dblVal;
    database_->PruneDeletedItems(days);  // traced
    // The pruning's own result is dropped; the upgrade's result is returned.
    return hr;
}

HashDb& Session2::HashDatabase(const std::string& folderId) {
    std::lock_guard lock(hashMutex_);
    // Creation and Init both happen under hashMutex_, so a second caller for the same folder waits
    // until the file has loaded. Entries are never erased before the destructor, so the returned
    // reference stays valid.
    std::unique_ptr<HashDb>& slot = hashDatabases_[folderId];
    if (!slot) {
        slot = std::make_unique<HashDb>(folderId);
        // Without a database there is no place for the file: the database works unsaved.
        if (!database_) return *slot;
        const std::string directory = HashDirectoryFor(database_->path());
        std::error_code ignored;  // a folder that cannot be made fails Init, which is traced
        std::filesystem::create_directories(directory, ignored);
        slot->Init(directory);
    }
    return *slot;
}

void Session2::ReleaseOptionsAndStores() {
    {
        std::lock_guard lock(collectionsMutex_);
        // options_ is reset under collectionsMutex_ because get_Options may be making it from
        // another thread.
        options_.Reset();
    }
    msgStores_.Reset();
}

// Records the job (one row per path, the later tag winning) and queues it; a statement that
// fails is traced and does not stop the job.
HRESULT Session2::ProcessStorageFile(com::BSTR path, com::BSTR tag) {
    constexpr const char* kOperation = "CSession2::ProcessStorageFile";
    if (!database_) return TraceFailure(kOperation, 1, kNoDataSource);
    const std::string file = com::Utf16ToUtf8(com::BstrView(path));
    const std::string clientTag = com::Utf16ToUtf8(com::BstrView(tag));
    std::unique_ptr<db::oledb::Session> database;
    HRESULT hr = database_->OpenSession(&database);
    if (FAILED(hr)) return TraceFailure(kOperation, 1, hr);
    // Deleting before inserting keeps one row per path, with the newest tag.
    const std::pair<const char*, bool> statements[] = {
        {"\n\t\t\tDELETE * FROM tblUnfinishedReceiveJob WHERE Path=?\n\t\t", false},
        {"\n\t\tINSERT INTO tblUnfinishedReceiveJob (Path,Tag) VALUES (?,?)\n\t", true}};
    for (const auto& [sql, withTag] : statements) {
        std::unique_ptr<db::oledb::Command> command;
        long changed = 0;
        hr = database->Prepare(sql, &command);
        if (SUCCEEDED(hr)) hr = command->SetString(1, file, kPathSize);
        if (SUCCEEDED(hr) && withTag) hr = command->SetString(2, clientTag, kTagSize);
        if (SUCCEEDED(hr)) hr = command->Execute(&changed);
        // A failed statement is only traced, and the next statement still runs.
        if (FAILED(hr)) TraceFailure(kOperation, 2, hr);
    }
    // The job is queued even when recording its row failed.
    return receivePool_->Add(std::make_unique<StorageProcessor>(this, file, clientTag));
}

HRESULT Session2::get_Folders(korrel3::IFolders** result) {
    if (result == nullptr) return E_POINTER;
    std::lock_guard lock(collectionsMutex_);
    // Made once; every later caller gets the same collection.
    if (!folders_) folders_ = com::MakeObject<Folders>(Module(), this);
    return folders_.CopyTo(result);
}

// Loaded from the database on the first request; a load that fails is retried by the next.
HRESULT Session2::get_StorageFiles(korrel3::IStorageFiles** result) {
    if (result == nullptr) return E_POINTER;
    *result = nullptr;
    std::lock_guard lock(collectionsMutex_);
    if (!storageFiles_) {
        auto files = com::MakeObject<StorageFiles>(Module(), this);
        HRESULT hr = files->Init();
        if (FAILED(hr)) return hr;
        // Stored only after Init succeeds, so a failed load is not cached.
        storageFiles_ = files;
    }
    *result = com::ComPtr<korrel3::IStorageFiles>(storageFiles_).Detach();
    return S_OK;
}

HRESULT Session2::get_Options(korrel3::IOptions** result) {
    if (result == nullptr) return E_POINTER;
    std::lock_guard lock(collectionsMutex_);
    if (!options_) options_ = Options::ForSession(Module());
    *result = com::ComPtr<korrel3::IOptions>(options_).Detach();
    return S_OK;
}

HRESULT Session2::get_DBPath(com::BSTR* result) {
    if (result == nullptr) return E_POINTER;
    *result = com::Bstr(database_ ? database_->path() : std::string()).Detach();
    return S_OK;
}

HRESULT Session2::get_Raw(com::IUnknown** result) {
    if (result == nullptr) return E_POINTER;
    *result = nullptr;
    // Returns E_HANDLE before MapiLogon has made the MAPI session.
    if (!mapiSession_) return com::E_HANDLE;
    return mapiSession_->QueryInterface(com::IUnknown::kIid, reinterpret_cast<void**>(result));
}

HRESULT Session2::InterfaceSupportsErrorInfo(com::REFIID iid) {
    // Only ISession2 reports rich error information; all other interfaces get S_FALSE.
    return iid == korrel3::ISession2::kIid ? S_OK : com::S_FALSE;
}

HRESULT Session2::EnumConnectionPoints(com::IEnumConnectionPoints** points) {
    return connectionPoints_.EnumConnectionPoints(points);
}

HRESULT Session2::FindConnectionPoint(com::REFIID iid, com::IConnectionPoint** point) {
    return connectionPoints_.FindConnectionPoint(iid, point);
}

// Store events reach the session's folders through MsgStores; the session itself has
// nothing to do with them yet.
com::ULONG Session2::OnNotify(com::ULONG, mapi::NOTIFICATION*) {
    return 0;
}

}  // namespace korrel
