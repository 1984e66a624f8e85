// The session (coclass Session2): everything that lives for one logon — the MAPI session,
// the library database, the two worker pools, the options, the item-lock and replacement
// tables, the submit lock and event — and the client's callback object, parked in the
// process's global interface table.
//
// Threads: made and logged on by the client's thread (Library::Logon); the members of
// ISession2 are called on the client's thread; GetClient and GetRegSetting on any thread
// (the interface table hands out a proxy where needed); the options and folder collections
// are made under `collectionsMutex_`, the hash databases under `hashMutex_`.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "com/connection.h"
#include "com/marshal.h"
#include "com/variant.h"
#include "hash_db.h"
#include "korrel/dispatch_tables.h"
#include "library_db.h"
#include "mapi/mapiinterfaces.h"
#include "notification_queue.h"
#include "options.h"
#include "receive_stamp.h"
#include "session_link.h"
#include "thread_pool.h"
#include "win/kernel.h"

namespace korrel {

using korrel3::IKorrelExt;
class Item;
class StorageFiles;

// The client registered under `cookie` in the process's interface table, for the calling
// thread; traced as "CSession2::GetKorrelExt".
HRESULT ClientFromCookie(com::DWORD cookie, com::ComPtr<IKorrelExt>* client);

class Session2 final
    : public com::ComObject<Session2, korrel3::Dual<korrel3::ISession2>,
                            korrel3::Dual<korrel3::IKorrelBulk>, com::ISupportErrorInfo,
                            com::IConnectionPointContainer, mapi::IMAPIAdviseSink>,
      com::ModuleCounted {
  public:
    explicit Session2(com::ServerModule& module);
    ~Session2() override;  // the session's shutdown

    // The logon's steps, in order (Library::Logon).
    // Takes over the balancing MAPIUninitialize of the logon's MAPIInitialize.
    void AdoptMapiInitialization() { mapiInitialized_ = true; }
    HRESULT RegisterClient(com::IUnknown* client);  // steps 3-5
    // A value of "Software\Velmora\Korrel\1.0\<ProductCode>\Settings" under
    // HKEY_CURRENT_USER: a string for REG_SZ, a 32-bit integer for REG_DWORD, empty else.
    HRESULT GetRegSetting(const char* name, com::Variant* value);
    HRESULT MapiLogon();       // step 10
    HRESULT OpenDataSource();  // step 11
    HRESULT UpgradeDB();       // step 13
    // What the Library does before it lets the session go.
    void ReleaseOptionsAndStores();
    // The link children keep instead of a reference (see session_link.h).
    const SessionLink& link() const { return link_; }

    // The client's callback interface, fetched for the calling thread.
    HRESULT GetClient(com::ComPtr<IKorrelExt>* client);
    // The client's entry in the process's interface table, for a thread that may outlive the
    // session (ClientFromCookie fails once the session has revoked it).
    com::DWORD clientCookie() const { return clientCookie_; }
    const LibraryDatabase& database() const { return *database_; }
    mapi::IMAPISession* mapiSession() const { return mapiSession_.Get(); }
    // The hash database of a watched folder, made and loaded on first use (from
    // "krdata/<database base name>/" beside the database) and kept until the session ends;
    // it is kept even when its file cannot be used. Any thread.
    HashDb& HashDatabase(const std::string& folderId);
    CustomThreadPool& receivePool() { return *receivePool_; }
    // The registered folders' received-message stamps, kept between receive passes (see
    // receive_stamp.h). Any receive job's thread.
    ReceiveStampCache& receiveStamps() { return receiveStamps_; }
    CustomThreadPool& resendPool() { return *resendPool_; }
    std::mutex& submitLock() { return submitLock_; }
    // Takes the submit lock; a thread of a single-threaded apartment serves its incoming
    // calls while it waits.
    std::unique_lock<std::mutex> HoldSubmitLock();
    // The option "NoListeners" as a boolean; any failure to read it is an error.
    HRESULT NoListeners(bool* result);
    // The queue of the folder sinks' notification batches (a sink keeps it, so a watcher
    // thread that calls a sink after the session's end finds it stopped); none before logon.
    std::shared_ptr<NotificationQueue> notificationQueue() const { return notifications_; }
    // The library's own writes into the store (item submission, under the submit lock,
    // once the written message's fingerprint is stored): a change scan made without the
    // lock looks at its findings again when the count moved meanwhile.
    void NoteOwnWrite() { ownWrites_.fetch_add(1); }
    std::uint64_t ownWrites() const { return ownWrites_.load(); }
    // The replacement table: entries reported as added again under a new ID (key: EntryID
    // text; value: the ID of their record). Any thread.
    void AddReplacement(const std::string& entryId, std::u16string recordId);
    bool IsReplaced(const std::string& entryId);
    void DropReplacement(const std::string& entryId);
    win::HANDLE submitEvent() const { return submitEvent_.get(); }

    // ISession2
    HRESULT get_Folders(korrel3::IFolders** result) override;
    HRESULT get_StorageFiles(korrel3::IStorageFiles** result) override;
    HRESULT ProcessStorageFile(com::BSTR path, com::BSTR tag) override;
    HRESULT ResumeJobs(com::LONG flags) override;
    HRESULT LockItem(com::BSTR entryId, com::BSTR storeId, com::VARIANT_BOOL autoUnlock) override;
    HRESULT UnlockItem(com::BSTR itemId, com::BSTR storeId) override;
    HRESULT IsItemLocked(com::BSTR entryId, com::BSTR storeId, com::VARIANT_BOOL* result) override;
    HRESULT DropLock(com::BSTR entryId, com::BSTR storeId) override;
    HRESULT GetItemFromID(com::VARIANT id, com::VARIANT entryId, com::VARIANT storeId,
                          korrel3::IItem** result) override;
    HRESULT ImportItem(com::BSTR id, com::BSTR entryId, com::BSTR storeId) override;
    HRESULT CancelResend(com::VARIANT id) override;
    HRESULT get_Options(korrel3::IOptions** result) override;
    HRESULT get_DBPath(com::BSTR* result) override;
    HRESULT DeleteItem(com::BSTR id) override;
    HRESULT get_Raw(com::IUnknown** result) override;

    // IKorrelBulk (korrel3.h): while a bulk is open the records session commits without
    // syncing the log; its end syncs log and file once.
    HRESULT BeginBulk() override;
    HRESULT EndBulk() override;

    // ISupportErrorInfo
    HRESULT InterfaceSupportsErrorInfo(com::REFIID iid) override;
    // IConnectionPointContainer (_ISession2Events, which has no members)
    HRESULT EnumConnectionPoints(com::IEnumConnectionPoints** points) override;
    HRESULT FindConnectionPoint(com::REFIID iid, com::IConnectionPoint** point) override;
    // IMAPIAdviseSink
    com::ULONG OnNotify(com::ULONG count, mapi::NOTIFICATION* notifications) override;

  private:
    HRESULT InsertImportedRow(com::BSTR id, com::BSTR entryId, com::BSTR storeId);
    HRESULT RememberImportedMessage(com::BSTR entryId, com::BSTR storeId);
    // recordsDatabase_, opened when it is not yet; the caller holds recordsMutex_.
    HRESULT OpenRecordsSession();
    // Closes the open bulk: every commit syncs again, and the records written so far are
    // synced. The caller holds recordsMutex_.
    HRESULT CloseBulk();
    HRESULT ReadRecord(Item* item, bool byId);

    SessionLink link_;  // cleared by the destructor once the pools have stopped
    com::ConnectionPoints connectionPoints_;
    bool mapiInitialized_ = false;
    com::ComPtr<com::IGlobalInterfaceTable> interfaceTable_;
    com::DWORD clientCookie_ = 0;
    bool clientRegistered_ = false;
    std::unique_ptr<LibraryDatabase> database_;
    // The database session of the client's item records (ImportItem, GetItemFromID,
    // DeleteItem), opened at first use and kept with its prepared statements: a bulk copy
    // looks up, deletes and registers a record for every item, and a session of its own per
    // call cost the opening, the schema read and, as the last one to close, a checkpoint with
    // four syncs. Any thread of the client; one call at a time uses it.
    // A bulk (IKorrelBulk) is kept on that session: while bulkDepth_ > 0 its commits do not
    // sync (see korrel3.h); the other sessions of the database sync as always.
    std::mutex recordsMutex_;  // guards recordsDatabase_ and bulkDepth_
    std::unique_ptr<db::oledb::Session> recordsDatabase_;
    int bulkDepth_ = 0;  // open BeginBulk calls
    com::ComPtr<mapi::IMAPISession> mapiSession_;
    com::ComPtr<korrel3::IMsgStores> msgStores_;
    std::unique_ptr<CustomThreadPool> receivePool_;  // capacity 1: receive jobs
    std::unique_ptr<CustomThreadPool> resendPool_;   // capacity 2: resend jobs
    // Made at logon, stopped (its worker joined) first thing at the end; shared with the
    // folder sinks, which push onto it from the store watchers' threads.
    std::shared_ptr<NotificationQueue> notifications_;
    win::UniqueHandle submitEvent_;  // "ItemSubmitEvent"
    // Held while the library writes into the store: a received item for the whole write,
    // a client's submission from its save until the fingerprint is stored.
    std::mutex submitLock_;
    std::atomic<std::uint64_t> ownWrites_{0};  // changed under submitLock_, read anywhere

    // The collections, made on first read; items of worker threads reach them too.
    std::mutex collectionsMutex_;  // guards options_, folders_ and storageFiles_
    com::ComPtr<Options> options_;
    com::ComPtr<korrel3::IFolders> folders_;
    com::ComPtr<StorageFiles> storageFiles_;

    // Item locks: by EntryID text followed by StoreID text, the AutoUnlock flag. Reached by the
    // client's thread and by notification threads.
    std::mutex locksMutex_;  // guards locks_
    std::map<std::string, bool> locks_;

    std::mutex replacementsMutex_;  // guards replacements_
    std::map<std::string, std::u16string> replacements_;

    std::mutex hashMutex_;  // guards the map (each database guards itself)
    std::map<std::string, std::unique_ptr<HashDb>> hashDatabases_;
    ReceiveStampCache receiveStamps_;  // guards itself
};

}  // namespace korrel
