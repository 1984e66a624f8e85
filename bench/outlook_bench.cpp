// The RDO layer: store events from another process to the subscriber's thread (the writer
// process of store_bench stamps each save), and walking a folder's items by index, with the
// kept cursor (1..Count) and with a seek for every item (Count..1) beside it.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench_calendar.h"
#include "bench_root.h"
#include "bench_smoke.h"
#include "com/activation.h"
#include "com/apartment.h"
#include "com/connection.h"
#include "com/variant.h"
#include "outlook/rdo.h"

namespace {

using namespace rdo;
using com::ComPtr;
using com::FAILED;
using com::Variant;
using Clock = std::chrono::steady_clock;

// The test thread's STA, the RDO server registered and a session on profile NAME (one store).
class Session {
  public:
    // Builds everything the session needs, in this order: a store file named after the profile in
    // the bench root, a profile holding that one store, the apartment, the registered server, then
    // an RDO session that logs on to the profile. The store and profile must exist before Logon,
    // and CoInitializeEx must come before CoCreateInstance.
    explicit Session(const std::string& name) {
        bench::BenchRoot("outlook-bench");
        std::string path = (bench::BenchRoot("outlook-bench") / (name + ".store")).string();
        mapi::CreateStore(path, u"Mailbox - Bench", mapi::kStoreKindMailbox);
        mapi::CreateProfile(name);
        mapi::AddProfileStore(name, {path, "Mailbox - Bench", mapi::kStoreKindMailbox});
        com::CoInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED);
        void* library = dlopen(REDEMPTION_LIBRARY, RTLD_NOW);
        // DllRegisterServer is looked up in the loaded library and called only if found, so the
        // ProgID below can resolve to a class.
        auto registerServer = reinterpret_cast<HRESULT (*)()>(dlsym(library, "DllRegisterServer"));
        if (registerServer) registerServer();
        com::CLSID clsid;
        com::CLSIDFromProgID(u"Redemption.RDOSession", &clsid);
        com::CoCreateInstance(clsid, nullptr, com::CLSCTX_INPROC_SERVER, IRDOSession::kIid,
                              session_.PutVoid());
        // Logon takes the profile name as a UTF-16 string variant, and its five other arguments
        // are passed as the same Missing variant.
        Variant profile(std::u16string_view(com::Utf8ToUtf16(name)));
        Variant missing = Variant::Missing();
        const VARIANT& m = missing.get();
        // If creation failed, session_ stays empty and get() returns null, which every benchmark
        // checks before use.
        if (session_) session_->Logon(profile.get(), m, m, m, m, m);
    }
    // Logs off and drops the session pointer before CoUninitialize, so the COM object is released
    // while the apartment still exists.
    ~Session() {
        if (session_) session_->Logoff();
        session_.Reset();
        com::CoUninitialize();
    }
    IRDOSession* get() const { return session_.Get(); }
    // Returns an empty pointer when there is no session or the calendar cannot be fetched.
    ComPtr<IRDOFolder> Calendar() const {
        ComPtr<IRDOFolder> folder;
        if (session_) session_->GetDefaultFolder(olFolderCalendar, folder.Put());
        return folder;
    }

  private:
    ComPtr<IRDOSession> session_;
};

// Takes the arrival time of each event on the subscriber's thread.
class TimingSink final : public com::ComObject<TimingSink, com::IDispatch> {
  public:
    // Hands out the IDispatch base for the store-events IID, so the connection point's Advise
    // accepts this sink for that interface.
    void* QueryExtra(com::REFIID iid) {
        return iid == IRDOStoreEvents::kIid ? static_cast<com::IDispatch*>(this) : nullptr;
    }
    // Type information and name lookup are not supported, because the source calls Invoke
    // directly.
    HRESULT GetTypeInfoCount(com::UINT*) override { return com::E_NOTIMPL; }
    HRESULT GetTypeInfo(com::UINT, com::LCID, com::ITypeInfo**) override { return com::E_NOTIMPL; }
    HRESULT GetIDsOfNames(com::REFIID, com::LPCOLESTR*, com::UINT, com::LCID,
                          com::DISPID*) override {
        return com::E_NOTIMPL;
    }
    // The DISPID is ignored, so every event counts as one arrival. Its first argument, rgvarg[0],
    // is read as a BSTR holding the item's ID, which is later used to look the item up.
    HRESULT Invoke(com::DISPID, com::REFIID, com::LCID, com::WORD, com::DISPPARAMS* params,
                   VARIANT*, com::EXCEPINFO*, com::UINT*) override {
        arrivals.push_back(
            {std::u16string(com::BstrView(params->rgvarg[0].bstrVal)), Clock::now()});
        return com::S_OK;
    }
    // Pairs of item ID and arrival time, in arrival order; never cleared between iterations.
    std::vector<std::pair<std::u16string, Clock::time_point>> arrivals;
};

// Subscribes to the default store's events, spawns the writer to save `count` items, and pumps
// until `count` events have arrived. It then reads each item's save stamp and turns the gap
// between save and arrival into microseconds.
void BM_StoreEventLatency_OtherProcess(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    Session session("events");
    ComPtr<IRDOStores> stores;
    ComPtr<IRDOStore> store;
    ComPtr<com::IConnectionPoint> point;
    if (!session.get() || FAILED(session.get()->get_Stores(stores.Put())) ||
        FAILED(stores->get_DefaultStore(store.Put())))
        return state.SkipWithError("no session");
    com::QueryTo<com::IConnectionPointContainer>(store.Get())
        ->FindConnectionPoint(IRDOStoreEvents::kIid, point.Put());
    auto sink = com::MakeObject<TimingSink>();
    com::DWORD cookie = 0;
    // Advise happens before the writer starts, so no save precedes the subscription.
    point->Advise(sink.Get(), &cookie);
    for (auto _ : state) {
        std::string program = STORE_BENCH_WRITER, profile = "events", saves = std::to_string(count);
        char* argv[] = {program.data(), profile.data(), saves.data(), nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0)
            return state.SkipWithError("cannot start store_bench_writer");
        // The loop ends only once `count` arrivals are recorded. Events reach this STA only while
        // it pumps, so each pass waits up to 5 ms on an event that is never set, which lets queued
        // calls run.
        while (sink->arrivals.size() < static_cast<size_t>(count)) {
            com::DWORD index = 0;
            win::HANDLE never = win::CreateEvent(win::TRUE, win::FALSE, nullptr);
            com::CoWaitForMultipleHandles(0, 5, 1, &never, &index);  // serves the queued events
            win::CloseHandle(never);
        }
        // Reaps the writer so that each iteration's child is collected.
        int status = 0;
        waitpid(pid, &status, 0);
    }
    point->Unadvise(cookie);
    std::vector<double> micros;
    // The stamp field holds the save time as nanoseconds of the same steady clock, stored as a
    // number and converted to a double below.
    const LONG stampTag = static_cast<LONG>(bench::kSavedAtTag);
    for (const auto& [id, arrived] : sink->arrivals) {
        ComPtr<IRDOMail> item;
        com::Bstr text(id);
        Variant stamp;
        // Items that cannot be opened, or whose stamp is missing or not numeric, are skipped, so
        // `micros` may hold fewer than `count` values.
        if (FAILED(session.get()->GetMessageFromID(text.get(), Variant::Missing().get(),
                                                   item.Put())) ||
            FAILED(item->get_Fields(stampTag, stamp.Put())) || FAILED(stamp.ChangeType(com::VT_R8)))
            continue;
        Clock::time_point saved{
            std::chrono::nanoseconds(static_cast<std::int64_t>(stamp.get().dblVal))};
        micros.push_back(std::chrono::duration<double, std::micro>(arrived - saved).count());
    }
    if (micros.empty()) return state.SkipWithError("no event arrived");
    std::sort(micros.begin(), micros.end());
    // Indexes into the sorted list. With 300 samples: median at 150, p99 at 297. With 5 samples: 2
    // and 4.
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

// A calendar of `count` items, made once per process.
ComPtr<IRDOFolder> FilledCalendar(const Session& session, LONG count) {
    // Counts the items already present and adds only the rest. When both walk benchmarks share one
    // session, the second call adds nothing if the first already reached `count`. It returns an
    // empty pointer if the calendar or its items cannot be read.
    ComPtr<IRDOFolder> calendar = session.Calendar();
    ComPtr<IRDOItems> items;
    LONG have = 0;
    if (!calendar || FAILED(calendar->get_Items(items.Put())) || FAILED(items->get_Count(&have)))
        return {};
    for (LONG i = have; i < count; ++i) {
        ComPtr<IRDOMail> item;
        items->Add(Variant(LONG{1}).get(), item.Put());
        com::Bstr subject("Item " + std::to_string(i));
        item->put_Subject(subject.get());
        item->Save();
    }
    return calendar;
}

// The static session is made on the first call and shared by both walk benchmarks. Only the walk
// is timed by hand: fetching Items, reading Count and one Item call per index.
void WalkItems(benchmark::State& state, bool forward) {
    const LONG count = static_cast<LONG>(state.range(0));
    static Session session("items");
    ComPtr<IRDOFolder> calendar = FilledCalendar(session, count);
    if (!calendar) return state.SkipWithError("no calendar");
    double seconds = 0, walked = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        ComPtr<IRDOItems> items;
        LONG total = 0;
        calendar->get_Items(items.Put());
        items->get_Count(&total);
        for (LONG n = 1; n <= total; ++n) {
            ComPtr<IRDOMail> item;
            // Backwards, n = 1..total maps to total..1. For total 50 that is 50, 49, … 1.
            if (FAILED(items->Item(forward ? n : total + 1 - n, item.Put())))
                return state.SkipWithError("Item failed");
        }
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        walked += total;
    }
    // Average over every iteration, as seconds × 1e6 ÷ items walked. It falls back to 0 when
    // nothing was walked.
    state.counters["us_per_item"] = walked > 0 ? seconds * 1e6 / walked : 0;
}

void BM_ItemsInOrder_Cursor(benchmark::State& state) {
    WalkItems(state, true);
}
void BM_ItemsBackwards_SeekEach(benchmark::State& state) {
    WalkItems(state, false);
}

}  // namespace

// A single iteration, because arrivals accumulate in the sink and a second writer would make the
// wait and the counters mix runs.
BENCHMARK(BM_StoreEventLatency_OtherProcess)
    ->Arg(bench::Sized(300, 5))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ItemsInOrder_Cursor)
    ->Arg(bench::Sized(10000, 50))
    ->Iterations(bench::Sized(3, 1))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ItemsBackwards_SeekEach)
    ->Arg(bench::Sized(10000, 50))
    ->Iterations(bench::Sized(3, 1))
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
