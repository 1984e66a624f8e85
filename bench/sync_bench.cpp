// The library-driven merge's synchronisation passes, as the host runs them every SyncTime
// seconds: one resend without recipients per registered folder, nothing changed.
//   SyncPass        ten folders of 2 000 appointments each: time per pass with the pauses
//                   between items and between the change scan's batches of 20 rows (1 ms
//                   each, 1 000 a pass) taken out (the jobs run on this thread, as their
//                   pool would run them on its own).
//   SyncIdleDay     10 000 passes over ten idle folders (a day at SyncTime 10 is 8 640):
//                   the growth of the library's files (database, hash files) reported.
//   IdleBetween     CPU time the logged-on library (listening to its folders) takes while
//                   nothing happens, per second of wall time.
// Run with scripts/bench sync.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_library.h"
#include "bench_root.h"
#include "bench_smoke.h"
#include "folder.h"
#include "resend_job.h"

namespace {

namespace fs = std::filesystem;
using namespace mapi;

constexpr int kFolders = 10;
const int kItemsPerFolder = bench::Sized(2000, 10);

// A library logged on to a mailbox with ten calendars of `items` appointments each, each
// registered with the library, and one pass already made (every item fingerprinted).
struct SyncWorld : bench::LoggedOnLibrary {
    SyncWorld(const char* prefix, int items) : LoggedOnLibrary(bench::BenchRoot(prefix), "Sync", true) {
        com::ComPtr<korrel3::IFolders> folders;
        ok = ok && session->get_Folders(folders.Put()) == com::S_OK;
        for (int f = 0; f < kFolders && ok; ++f) {
            com::ComPtr<IMAPIFolder> calendarOf;
            const std::u16string name = u"Member " + com::Utf8ToUtf16(std::to_string(f));
            ok = calendar->CreateFolder(FOLDER_GENERIC, const_cast<char16_t*>(name.c_str()), nullptr,
                                        nullptr, MAPI_UNICODE, calendarOf.Put()) == com::S_OK;
            for (int i = 0; i < items && ok; ++i) {
                com::ComPtr<IMessage> message;
                ok = calendarOf->CreateMessage(nullptr, 0, message.Put()) == com::S_OK &&
                     bench::SetAppointmentText(message.Get(), i, u"Agenda") == com::S_OK &&
                     message->SaveChanges(0) == com::S_OK;
            }
            com::ComPtr<korrel3::IFolder> registered;
            ok = ok && folders->Add(com::Bstr(bench::HexProp(calendarOf.Get(), PR_ENTRYID)).get(),
                                    com::Bstr(bench::HexProp(store.Get(), PR_STORE_ENTRYID)).get(),
                                    com::Variant(("{SYNC-" + std::to_string(f) + "}").c_str()).get(),
                                    com::Variant::Missing().get(), registered.Put()) == com::S_OK;
            registered->put_IgnoreEvents(com::VARIANT_TRUE);  // as the host registers mailboxes
            members.push_back(registered);
        }
        // The host answers every resent item with ignoreEvent TRUE.
        client->onResend = [](korrel3::IItem*, com::BSTR, com::VARIANT_BOOL* ignore) {
            *ignore = com::VARIANT_TRUE;
        };
        Pass();
    }
    // One resend without recipients per folder, the pauses taken out.
    void Pass() {
        win::UniqueHandle stop(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
        for (auto& member : members) {
            korrel::ResendRequest request;
            std::unique_ptr<korrel::ResendJob> job;
            if (korrel::ResendJob::Create(session.Get(), *static_cast<korrel::Folder*>(member.Get()), store,
                                          std::move(request), &job) != com::S_OK) {
                ok = false;
                return;
            }
            job->setPause([](std::int64_t) {});
            job->setBatchPause([] {});
            job->Run(stop.get());
        }
    }
    // The bytes of the library's own files under the root (not the message store).
    std::uintmax_t LibraryBytes() const {
        std::uintmax_t bytes = 0;
        std::error_code error;
        for (const auto& entry : fs::recursive_directory_iterator(bench::BenchRoot(""), error))
            if (entry.is_regular_file(error) && entry.path().extension() != ".store" &&
                entry.path().string().find(".store-") == std::string::npos)
                bytes += entry.file_size(error);
        return bytes;
    }

    std::vector<com::ComPtr<korrel3::IFolder>> members;
};

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

SyncWorld& BigWorld() {
    static SyncWorld world("sync-bench", kItemsPerFolder);
    return world;
}

void SyncPass(benchmark::State& state) {
    SyncWorld& world = BigWorld();
    if (!world.ok) return state.SkipWithError("set-up failed");
    for (auto _ : state) world.Pass();
    state.counters["items_per_pass"] = kFolders * kItemsPerFolder;
    state.counters["us_per_item"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kFolders * kItemsPerFolder,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void SyncIdleDay(benchmark::State& state) {
    SyncWorld& world = BigWorld();
    if (!world.ok) return state.SkipWithError("set-up failed");
    const std::uintmax_t before = world.LibraryBytes();
    for (auto _ : state)
        for (int pass = 0; pass < bench::Sized(10000, 3); ++pass)
            world.Pass();
    const std::uintmax_t after = world.LibraryBytes();
    state.counters["library_bytes_before"] = static_cast<double>(before);
    state.counters["library_bytes_after"] = static_cast<double>(after);
    state.counters["growth_bytes"] = static_cast<double>(after) - static_cast<double>(before);
}

void IdleBetween(benchmark::State& state) {
    SyncWorld& world = BigWorld();
    if (!world.ok) return state.SkipWithError("set-up failed");
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const double start = CpuSeconds();
        const auto began = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(
            bench::Sized(std::chrono::milliseconds(2000), std::chrono::milliseconds(10)));
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        cpu += CpuSeconds() - start;
    }
    state.counters["cpu_ms_per_s"] = cpu * 1000 / wall;
}

}  // namespace

BENCHMARK(SyncPass)->Unit(benchmark::kMillisecond)->MinTime(bench::Sized(3.0, 0.001));
BENCHMARK(IdleBetween)->Unit(benchmark::kSecond)->Iterations(bench::Sized(2, 1));
BENCHMARK(SyncIdleDay)->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK_MAIN();
