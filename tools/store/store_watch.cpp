// store watch: a folder's contents table, advised, printing each notification as one line
// with a time stamp, until interrupted (SIGINT, SIGTERM) or after a given number of them.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "com/bstr.h"
#include "mapi/entryid.h"
#include "mapi/session.h"
#include "mapi/table_view.h"
#include "store_model.h"

using namespace storetool;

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

// Prints table notifications; on the service's notification thread, one at a time. After
// `limit` lines (0: no limit) it asks the process to end.
class PrintingSink final : public ComObject<PrintingSink, IMAPIAdviseSink> {
  public:
    explicit PrintingSink(long limit) : limit_(limit) {}

    ULONG OnNotify(ULONG count, NOTIFICATION* notifications) override {
        for (ULONG i = 0; i < count; ++i) {
            const TABLE_NOTIFICATION& table = notifications[i].info.tab;
            const SPropValue* id = PpropFindProp(table.row.lpProps, table.row.cValues, PR_ENTRYID);
            const SPropValue* subject =
                PpropFindProp(table.row.lpProps, table.row.cValues, PR_SUBJECT_W);
            std::string hex = id ? HexFromBin(id->Value.bin.lpb, id->Value.bin.cb) : "-";
            std::string text = subject ? Utf16ToUtf8(subject->Value.lpszW) : "";
            std::printf("%s %-8s %s %s\n", TimeStamp().c_str(), EventName(table.ulTableEvent),
                        hex.c_str(), text.c_str());
            std::fflush(stdout);
            if (limit_ > 0 && ++printed_ == limit_) kill(getpid(), SIGTERM);
        }
        return 0;
    }

  private:
    const long limit_;
    long printed_ = 0;  // notification thread only
};

}  // namespace

namespace {

// Advises the folder's contents table with a printing sink and waits for one of `stop`.
HRESULT WatchFolder(const std::string& profile, const OpenStore& store, StoreFile::Key folderKey,
                    const std::string& folderPath, long count, const sigset_t& stop) {
    ComPtr<IMAPISession> session;
    std::u16string name = Utf8ToUtf16(profile);
    HRESULT hr =
        MAPILogonEx(0, profile.empty() ? nullptr : name.c_str(), nullptr,
                    MAPI_EXTENDED | (profile.empty() ? MAPI_USE_DEFAULT : 0), session.Put());
    if (FAILED(hr)) return hr;
    std::vector<BYTE> id = store.file->EntryIdOf(ObjectKind::kFolder, folderKey);
    ULONG type = 0;
    ComPtr<IUnknown> object;
    hr = session->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<ENTRYID*>(id.data()),
                            nullptr, 0, &type, object.Put());
    if (FAILED(hr)) return hr;
    ComPtr<IMAPIFolder> folder = QueryTo<IMAPIFolder>(object.Get());
    ComPtr<IMAPITable> table;
    hr = folder ? folder->GetContentsTable(0, table.Put()) : MAPI_E_NOT_FOUND;
    ULONG columns[] = {2, PR_ENTRYID, PR_SUBJECT_W};
    if (SUCCEEDED(hr)) hr = table->SetColumns(reinterpret_cast<SPropTagArray*>(columns), 0);
    auto sink = MakeObject<PrintingSink>(count);
    ULONG connection = 0;
    if (SUCCEEDED(hr)) hr = table->Advise(fnevTableModified, sink.Get(), &connection);
    if (FAILED(hr)) return hr;
    std::fprintf(stderr, "watching %s\n", folderPath.c_str());
    int signal = 0;
    sigwait(&stop, &signal);
    return table->Unadvise(connection);
}

}  // namespace

int Watch(const std::vector<OpenStore>& stores, const std::string& profile,
          const std::string& folderPath, long count) {
    // The service's threads inherit the mask: the signals wait for sigwait.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    const OpenStore* store = nullptr;
    StoreFile::Key folderKey = 0;
    HRESULT hr = FindFolderByPath(stores, folderPath, &store, &folderKey);
    if (FAILED(hr)) return Fail(folderPath, hr);
    MAPIInitialize(nullptr);
    hr = WatchFolder(profile, *store, folderKey, folderPath, count, stop);
    MAPIUninitialize();  // after every object of the session went
    return FAILED(hr) ? Fail(folderPath, hr) : 0;
}
