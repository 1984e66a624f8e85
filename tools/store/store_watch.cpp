// store watch: a folder's contents table, or a whole store's objects, advised, printing each
// notification as one line with a time stamp, until interrupted (SIGINT, SIGTERM) or after a
// given number of them.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "com/bstr.h"
#include "mapi/entryid.h"
#include "mapi/replica_agent.h"
#include "mapi/session.h"
#include "mapi/table_view.h"
#include "mapi/util.h"
#include "store_commands.h"

namespace storetool {

namespace {

const char* EventName(ULONG event) {
    switch (event) {
        case TABLE_ROW_ADDED:
            return "added";
        case TABLE_ROW_DELETED:
            return "deleted";
        case TABLE_ROW_MODIFIED:
            return "modified";
        case TABLE_CHANGED:
            return "changed";
        case TABLE_RELOAD:
            return "reload";
        default:
            return "other";
    }
}

const char* ObjectEventName(ULONG event) {
    switch (event) {
        case fnevObjectCreated:
            return "created";
        case fnevObjectDeleted:
            return "deleted";
        case fnevObjectModified:
            return "modified";
        case fnevObjectMoved:
            return "moved";
        case fnevObjectCopied:
            return "copied";
        default:
            return "other";
    }
}

std::string Hex(const void* bytes, ULONG size) {
    return bytes ? HexFromBin(static_cast<const BYTE*>(bytes), size) : "-";
}

std::string TimeStamp() {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    char stamped[40];
    std::snprintf(stamped, sizeof stamped, "%s.%03d", text, static_cast<int>(millis.count()));
    return stamped;
}

// The entry identifiers of a table's rows by instance key: a deleted row's notification
// carries only its instance key. Filled from the rows a table had when advised and from the
// rows its notifications bring; `mutex_` guards it (the notification thread adds while the
// advising thread reads the first rows).
class RowIds {
  public:
    void Remember(const SBinary& instanceKey, std::string id) {
        std::lock_guard lock(mutex_);
        ids_[Key(instanceKey)] = std::move(id);
    }
    // Remembers the rows that are not known yet (a notification may have told of them).
    void RememberRows(const SRowSet& rows) {
        std::lock_guard lock(mutex_);
        for (ULONG i = 0; i < rows.cRows; ++i) {
            const SRow& row = rows.aRow[i];
            const SPropValue* key = PpropFindProp(row.lpProps, row.cValues, PR_INSTANCE_KEY);
            const SPropValue* id = PpropFindProp(row.lpProps, row.cValues, PR_ENTRYID);
            if (key && id)
                ids_.emplace(Key(key->Value.bin), Hex(id->Value.bin.lpb, id->Value.bin.cb));
        }
    }
    std::string Forget(const SBinary& instanceKey) {
        std::lock_guard lock(mutex_);
        auto found = ids_.find(Key(instanceKey));
        if (found == ids_.end()) return "-";
        std::string id = std::move(found->second);
        ids_.erase(found);
        return id;
    }

  private:
    static std::string Key(const SBinary& bin) {
        return std::string(reinterpret_cast<const char*>(bin.lpb), bin.cb);
    }
    std::mutex mutex_;
    std::map<std::string, std::string> ids_;
};

// One line for a table notification: event, entry identifier, subject.
std::string TableLine(const NOTIFICATION& notification, RowIds* ids) {
    const TABLE_NOTIFICATION& table = notification.info.tab;
    const SPropValue* id = PpropFindProp(table.row.lpProps, table.row.cValues, PR_ENTRYID);
    const SPropValue* subject = PpropFindProp(table.row.lpProps, table.row.cValues, PR_SUBJECT_W);
    bool keyed = PROP_TYPE(table.propIndex.ulPropTag) == PT_BINARY;
    std::string idText = id ? Hex(id->Value.bin.lpb, id->Value.bin.cb) : "-";
    if (keyed && table.ulTableEvent == TABLE_ROW_DELETED)
        idText = ids->Forget(table.propIndex.Value.bin);
    else if (keyed && id)
        ids->Remember(table.propIndex.Value.bin, idText);
    char line[64];
    std::snprintf(line, sizeof line, "%-8s ", EventName(table.ulTableEvent));
    return line + idText + " " + (subject ? Utf16ToUtf8(subject->Value.lpszW) : "");
}

// One line for an object notification: event, kind, entry identifier, parent.
std::string ObjectLine(const NOTIFICATION& notification) {
    const OBJECT_NOTIFICATION& object = notification.info.obj;
    char line[64];
    std::snprintf(line, sizeof line, "%-8s %-7s ", ObjectEventName(notification.ulEventType),
                  object.ulObjType == MAPI_FOLDER ? "folder" : "message");
    return line + Hex(object.lpEntryID, object.cbEntryID) + " in " +
           Hex(object.lpParentID, object.cbParentID);
}

// Prints notifications; on the service's notification thread, one at a time. After `limit`
// lines (0: no limit) it asks the process to end.
class PrintingSink final : public ComObject<PrintingSink, IMAPIAdviseSink> {
  public:
    PrintingSink(bool objects, long limit) : objects_(objects), limit_(limit) {}

    ULONG OnNotify(ULONG count, NOTIFICATION* notifications) override {
        for (ULONG i = 0; i < count; ++i) {
            std::string line =
                objects_ ? ObjectLine(notifications[i]) : TableLine(notifications[i], &ids_);
            std::printf("%s %s\n", TimeStamp().c_str(), line.c_str());
            std::fflush(stdout);
            if (limit_ > 0 && ++printed_ == limit_) kill(getpid(), SIGTERM);
        }
        return 0;
    }

    RowIds& ids() { return ids_; }

  private:
    RowIds ids_;
    const bool objects_;  // object notifications of a store, else table notifications
    const long limit_;
    long printed_ = 0;  // notification thread only
};

}  // namespace

namespace {

// What a watch follows: a folder's contents table, or (folderKey 0) every object of the store.
struct WatchTarget {
    const OpenStore* store = nullptr;
    StoreFile::Key folderKey = 0;
    std::string label;
};

HRESULT AdviseTable(IMAPISession* session, const WatchTarget& target, PrintingSink* sink,
                    ComPtr<IMAPITable>* table, ULONG* connection) {
    ComPtr<IUnknown> object;
    HRESULT hr =
        OpenByEntryId(session, target.store->file->EntryIdOf(ObjectKind::kFolder, target.folderKey),
                      object.Put());
    ComPtr<IMAPIFolder> folder = QueryTo<IMAPIFolder>(object.Get());
    if (SUCCEEDED(hr)) hr = folder ? folder->GetContentsTable(0, table->Put()) : MAPI_E_NOT_FOUND;
    ULONG columns[] = {3, PR_ENTRYID, PR_SUBJECT_W, PR_INSTANCE_KEY};
    if (SUCCEEDED(hr)) hr = (*table)->SetColumns(reinterpret_cast<SPropTagArray*>(columns), 0);
    if (SUCCEEDED(hr)) hr = (*table)->Advise(fnevTableModified, sink, connection);
    // The rows there are now, read after advising so that none is missed.
    SRowSet* rows = nullptr;
    if (SUCCEEDED(hr)) hr = HrQueryAllRows(table->Get(), nullptr, nullptr, nullptr, 0, &rows);
    if (SUCCEEDED(hr)) sink->ids().RememberRows(*rows);
    FreeProws(rows);
    return hr;
}

HRESULT AdviseStore(IMAPISession* session, const WatchTarget& target, IMAPIAdviseSink* sink,
                    ComPtr<IMsgStore>* store, ULONG* connection) {
    std::vector<BYTE> id = target.store->file->EntryIdOf(ObjectKind::kStore, 0);
    HRESULT hr = session->OpenMsgStore(0, static_cast<ULONG>(id.size()),
                                       reinterpret_cast<ENTRYID*>(id.data()), nullptr, MDB_NO_MAIL,
                                       store->Put());
    ULONG events = fnevObjectCreated | fnevObjectDeleted | fnevObjectModified | fnevObjectMoved |
                   fnevObjectCopied;
    return SUCCEEDED(hr) ? (*store)->Advise(0, nullptr, events, sink, connection) : hr;
}

// Advises the target with a printing sink and waits for one of `stop`.
HRESULT WatchTargetUntil(const std::string& profile, const WatchTarget& target, long count,
                         const sigset_t& stop) {
    ComPtr<IMAPISession> session;
    HRESULT hr = LogOn(profile, &session);
    if (FAILED(hr)) return hr;
    bool wholeStore = target.folderKey == 0;
    auto sink = MakeObject<PrintingSink>(wholeStore, count);
    ComPtr<IMAPITable> table;
    ComPtr<IMsgStore> store;
    ULONG connection = 0;
    hr = wholeStore ? AdviseStore(session.Get(), target, sink.Get(), &store, &connection)
                    : AdviseTable(session.Get(), target, sink.Get(), &table, &connection);
    if (FAILED(hr)) return hr;
    std::fprintf(stderr, "watching %s%s\n", target.label.c_str(),
                 wholeStore ? ""
                            : " (rows as the table reads them when each change reaches it: an "
                              "item added and removed before then shows no line; --store "
                              "lists every change)");
    int signal = 0;
    sigwait(&stop, &signal);
    return wholeStore ? store->Unadvise(connection) : table->Unadvise(connection);
}

}  // namespace

int Watch(const std::vector<OpenStore>& stores, const std::string& profile, const std::string& path,
          bool wholeStore, long count) {
    // The service's threads inherit the mask: the signals wait for sigwait.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    WatchTarget target{nullptr, 0, path};
    HRESULT hr = S_OK;
    if (wholeStore) {
        for (const OpenStore& store : stores)
            if (SameNameNoCase(store.ref.displayName, path)) target.store = &store;
        if (target.store == nullptr) hr = MAPI_E_NOT_FOUND;
    } else {
        hr = FindFolderByPath(stores, path, &target.store, &target.folderKey);
    }
    if (FAILED(hr)) return Fail(path, hr);
    MAPIInitialize(nullptr);
    // While it watches, this process syncs the profile's calendar-server stores (unless
    // another process's agent does), so the server's changes show here as they come. The
    // agents' threads inherit the blocked signals; they end before the service does.
    std::vector<std::unique_ptr<ReplicaAgent>> agents;
    StartReplicaAgents(profile, ReplicaAgentTimesFromEnvironment(), &agents);
    hr = WatchTargetUntil(profile, target, count, stop);
    agents.clear();
    MAPIUninitialize();  // after every object of the session went
    return FAILED(hr) ? Fail(path, hr) : 0;
}

}  // namespace storetool
