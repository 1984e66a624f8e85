// The notification path as a client sees it: saves made in another process
// (store_bench_writer) reach the client's onItemAdded / onItemChanged in its
// single-threaded apartment. Two measurements: the latency of one save at a time (saves
// 150-200 ms apart, so batches never queue), and a burst of 1 000 changed messages in one
// folder (every one must be reported exactly once). Both are given beyond the pauses the
// notification path takes on purpose: 50 ms before each notification of a batch and 10 ms
// before each reported entry. The client answers ignoreEvent TRUE, as the host does.
//   scripts/bench notify
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "advise_sink.h"
#include "bench_calendar.h"
#include "bench_root.h"
#include "bench_smoke.h"
#include "com/apartment.h"
#include "library.h"
#include "library_schema.h"
#include "mapi/entryid.h"
#include "module.h"
#include "session.h"
#include "test_client.h"

extern char** environ;

namespace {

using namespace mapi;
using Clock = std::chrono::steady_clock;

// Counts the table notifications the folder's sink gets as well (one watcher serves both).
class CountingSink final : public ComObject<CountingSink, IMAPIAdviseSink> {
  public:
    ULONG OnNotify(ULONG count, NOTIFICATION*) override {
        notifications += count;
        return S_OK;
    }
    std::atomic<long> notifications{0};
};

// A logged-on library watching the calendar of a fresh mailbox, the client on this thread.
class Watched {
  public:
    Watched() {
        const auto& root = bench::BenchRoot("notify-bench");
        const std::string store = (root / "ann.store").string();
        CreateStore(store, u"Mailbox - Ann", kStoreKindMailbox);
        CreateProfile("notify");
        AddProfileStore("notify", {store, "Mailbox - Ann", kStoreKindMailbox});
        SetDefaultProfile("notify");
        const std::string database = (root / "korrel.mdb").string();
        jetdb::CreateLibraryDatabase(database);
        com::CoInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED);
        library_ = com::MakeObject<korrel::Library>(korrel::Module());
        client_ = com::MakeObject<korrel_test::TestClient>(database);
        client_->onReport = [this](korrel3::IItem* item, com::VARIANT_BOOL* ignore) {
            Arrived(item);
            *ignore = com::VARIANT_TRUE;
        };
        com::ComPtr<korrel3::ISession2> session;
        ok_ = library_->Logon(client_.Get(), session.Put()) == S_OK;
        session_ = session;
        auto* raw = static_cast<korrel::Session2*>(session.Get());
        ok_ = ok_ && bench::OpenFirstCalendar(raw->mapiSession(), &store_, &calendar_) == S_OK;
        if (!ok_) return;
        com::ComPtr<korrel3::IFolders> folders;
        session_->get_Folders(folders.Put());
        ok_ = folders->Add(com::Bstr(bench::HexProp(calendar_.Get(), PR_ENTRYID)).get(),
                           com::Bstr(bench::HexProp(store_.Get(), PR_STORE_ENTRYID)).get(),
                           com::Variant("{CALENDAR}").get(), com::Variant::Missing().get(),
                           folder_.Put()) == S_OK;
        calendar_->GetContentsTable(0, table_.Put());
        counter_ = com::MakeObject<CountingSink>();
        table_->Advise(fnevTableModified, counter_.Get(), &connection_);
    }
    ~Watched() {
        if (table_) table_->Unadvise(connection_);
        table_.Reset();
        folder_.Reset();
        calendar_.Reset();
        store_.Reset();
        session_.Reset();
        library_.Reset();
        client_.Reset();
        com::CoUninitialize();
    }
    bool ok() const { return ok_; }

    // Runs the writer and serves the client's apartment until `reports` entries were
    // reported, then a quiet second more (a late duplicate would show).
    bool Write(long count, int minMs, int maxMs, bool modify, size_t reports) {
        std::string program = STORE_BENCH_WRITER, profile = "notify", saves = std::to_string(count),
                    low = std::to_string(minMs), high = std::to_string(maxMs), mode = "modify";
        char* argv[] = {program.data(), profile.data(), saves.data(),
                        low.data(),     high.data(),    modify ? mode.data() : nullptr,
                        nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
        const auto limit = Clock::now() + std::chrono::minutes(5);
        while (Reported() < reports && Clock::now() < limit)
            Serve(20);
        const auto quiet = Clock::now() + std::chrono::seconds(1);
        while (Clock::now() < quiet)
            Serve(20);
        int status = 0;
        waitpid(pid, &status, 0);
        return Reported() >= reports && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    // Delays from the writer's stamp to the callback, in milliseconds, in arrival order.
    std::vector<double> delays() const {
        std::lock_guard lock(mutex_);
        return delays_;
    }
    size_t Reported() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    // How often each entry was reported.
    std::map<std::string, int> perEntry() const {
        std::lock_guard lock(mutex_);
        return perEntry_;
    }
    long notifications() const { return counter_->notifications; }
    // From the first save's stamp to the last callback, in milliseconds.
    double span() const {
        std::lock_guard lock(mutex_);
        return lastArrival_ - firstStamp_;
    }
    void Reset() {
        std::lock_guard lock(mutex_);
        delays_.clear();
        perEntry_.clear();
        reports_ = 0;
        firstStamp_ = 1e300;
        lastArrival_ = 0;
        counter_->notifications = 0;
    }

  private:
    static void Serve(com::DWORD milliseconds) {
        static const win::UniqueHandle never(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
        const win::HANDLE handle = never.get();
        com::DWORD index = 0;
        com::CoWaitForMultipleHandles(0, milliseconds, 1, &handle, &index);
    }
    void Arrived(korrel3::IItem* item) {
        const auto now = Clock::now().time_since_epoch();
        com::ComPtr<com::IUnknown> raw;
        SPropValue* stamp = nullptr;
        double delay = -1;
        if (SUCCEEDED(item->get_Raw(raw.Put())) &&
            SUCCEEDED(
                HrGetOneProp(com::QueryTo<IMessage>(raw.Get()).Get(), bench::kSavedAtTag, &stamp)))
            delay = std::chrono::duration<double, std::milli>(
                        now - std::chrono::nanoseconds(stamp->Value.li))
                        .count();
        const bool stamped = stamp != nullptr;
        MAPIFreeBuffer(stamp);
        stamp = nullptr;
        com::Bstr entry;
        item->get_EntryID(entry.Put());
        std::lock_guard lock(mutex_);
        ++reports_;
        ++perEntry_[entry.utf8()];
        if (delay >= 0) delays_.push_back(delay);
        if (stamped && delay >= 0) {
            const double nowMs = std::chrono::duration<double, std::milli>(now).count();
            firstStamp_ = std::min(firstStamp_, nowMs - delay);
            lastArrival_ = std::max(lastArrival_, nowMs);
        }
    }

    bool ok_ = false;
    com::ComPtr<korrel::Library> library_;
    com::ComPtr<korrel_test::TestClient> client_;
    com::ComPtr<korrel3::ISession2> session_;
    com::ComPtr<IMsgStore> store_;
    com::ComPtr<IMAPIFolder> calendar_;
    com::ComPtr<korrel3::IFolder> folder_;
    com::ComPtr<IMAPITable> table_;
    com::ComPtr<CountingSink> counter_;
    ULONG connection_ = 0;
    mutable std::mutex mutex_;  // guards what the callbacks record
    std::vector<double> delays_;
    std::map<std::string, int> perEntry_;
    size_t reports_ = 0;
    double firstStamp_ = 1e300, lastArrival_ = 0;  // steady-clock milliseconds
};

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One save at a time: from just before SaveChanges in the writer to the client's callback.
void SaveToCallbackLatency(benchmark::State& state) {
    const long saves = state.range(0);
    Watched watched;
    if (!watched.ok()) return state.SkipWithError("logon or registration failed");
    for (auto _ : state) {
        if (!watched.Write(saves, 150, 200, false, static_cast<size_t>(saves)))
            return state.SkipWithError("not every save was reported");
    }
    const std::vector<double> delays = watched.delays();
    const double pauses = korrel::kNotificationPauseMs *
                              static_cast<double>(watched.notifications()) /
                              static_cast<double>(saves) +
                          korrel::kEntryPauseMs;
    const double median = Median(delays);
    state.counters["median_ms"] = median;
    state.counters["pauses_ms"] = pauses;
    state.counters["beyond_pauses_ms"] = median - pauses;
    std::vector<double> sorted = delays;
    std::sort(sorted.begin(), sorted.end());
    state.counters["p90_ms"] = sorted.empty() ? 0 : sorted[sorted.size() * 9 / 10];
    state.counters["reports"] = static_cast<double>(watched.Reported());
}

// 1 000 messages of the folder changed by another process as fast as it can: every one is
// reported exactly once; the time per item beyond the pauses.
void BurstOfChanges(benchmark::State& state) {
    const long count = state.range(0);
    Watched watched;
    if (!watched.ok()) return state.SkipWithError("logon or registration failed");
    // The messages exist and are known (recorded and fingerprinted) before the burst.
    if (!watched.Write(count, 0, 0, false, static_cast<size_t>(count)))
        return state.SkipWithError("the messages were not all reported when created");
    for (auto _ : state) {
        watched.Reset();
        if (!watched.Write(count, 0, 0, true, static_cast<size_t>(count)))
            return state.SkipWithError("not every change was reported");
        const std::map<std::string, int> perEntry = watched.perEntry();
        const long once = std::count_if(perEntry.begin(), perEntry.end(),
                                        [](const auto& entry) { return entry.second == 1; });
        const double last = watched.span();
        const double pauses =
            korrel::kNotificationPauseMs * static_cast<double>(watched.notifications()) +
            korrel::kEntryPauseMs * static_cast<double>(count);
        state.counters["reported_once"] = static_cast<double>(once);
        state.counters["entries"] = static_cast<double>(perEntry.size());
        state.counters["reports"] = static_cast<double>(watched.Reported());
        state.counters["notifications"] = static_cast<double>(watched.notifications());
        state.counters["first_save_to_last_report_ms"] = last;
        state.counters["pauses_ms"] = pauses;
        state.counters["per_item_beyond_pauses_ms"] = (last - pauses) / static_cast<double>(count);
    }
}

}  // namespace

BENCHMARK(SaveToCallbackLatency)
    ->Arg(bench::Sized(40, 3))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BurstOfChanges)
    ->Arg(bench::Sized(1000, 20))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
