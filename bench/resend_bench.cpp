// Resend all of a folder of 10 000 messages into one package file: the whole job (change
// finder, a record and a callback per item, the item packed, the fingerprint, one save),
// with the 100 microsecond pauses between items taken out, and for comparison with them
// in. Reported as time per item. Run with scripts/bench resend.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench_library.h"
#include "bench_root.h"
#include "bench_smoke.h"
#include "folder.h"
#include "resend_job.h"
#include "storage_file.h"

namespace {

namespace fs = std::filesystem;
using namespace mapi;

const int kMessages = bench::Sized(10000, 50);
constexpr const char* kRecipients = "bench@example.com";

// A library logged on to a mailbox of its own whose calendar holds 10 000 appointments
// (subject and a short body), registered (without listening), for the whole run.
struct Folder10k : bench::LoggedOnLibrary {
    Folder10k() : LoggedOnLibrary(bench::BenchRoot("resend-bench"), "Resend", false) {
        if (!ok) return;
        const std::u16string body(200, u'x');
        for (int i = 0; i < kMessages; ++i) {
            com::ComPtr<IMessage> message;
            calendar->CreateMessage(nullptr, 0, message.Put());
            bench::SetAppointmentText(message.Get(), i, body);
            message->SaveChanges(KEEP_OPEN_READWRITE);
        }
        RegisterCalendar("{RESEND}");
    }
};

// state.range(0): 1 keeps the pauses between items, 0 takes them out. The job runs on this
// thread (its pool would run it on one of its own); the package file goes after each run.
void ResendAll10k(benchmark::State& state) {
    static Folder10k folder;
    if (!folder.folder) {
        state.SkipWithError("setting up the folder failed");
        return;
    }
    const bool pauses = state.range(0) != 0;
    win::UniqueHandle stop(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
    double seconds = 0;
    for (auto _ : state) {
        korrel::ResendRequest request;
        request.recipients = u"bench@example.com";
        request.jobId = u"BENCH";
        request.resendAll = true;
        std::unique_ptr<korrel::ResendJob> job;
        korrel::ResendJob::Create(folder.session.Get(),
                                  *static_cast<korrel::Folder*>(folder.folder.Get()), folder.store,
                                  std::move(request), &job);
        if (!pauses) job->setPause([](std::int64_t) {});
        const auto start = std::chrono::steady_clock::now();
        job->Run(stop.get());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        com::ComPtr<korrel3::IStorageFiles> files;
        folder.session->get_StorageFiles(files.Put());
        com::Variant file;
        if (files->get_Item(com::Variant(kRecipients).get(), file.Put()) == com::S_OK) {
            com::Bstr path;
            com::QueryTo<korrel3::IStorageFile>(file.get().punkVal)->get_Path(path.Put());
            state.counters["file_MB"] = static_cast<double>(fs::file_size(path.utf8())) / 1e6;
            files->Remove(com::Variant(kRecipients).get());
            fs::remove(path.utf8());
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
    state.counters["us_per_item"] =
        seconds * 1e6 / static_cast<double>(state.iterations() * kMessages);
}

}  // namespace

BENCHMARK(ResendAll10k)->ArgName("pauses")->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK_MAIN();
