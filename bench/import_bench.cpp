// Registering a bulk copy: 2 000 messages saved into a registered calendar whose hash
// database already holds 10 000 fingerprints, then ImportItem for each (a tblItem row and
// the message's fingerprint, as the host does after copying an item), beside the floor:
// 2 000 plain saves of the same messages into the same calendar. Only the ImportItem calls
// are timed in the first; the saves they register happen with the timer paused. Reported
// as items per second. Run with scripts/bench import.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_library.h"
#include "bench_root.h"
#include "bench_smoke.h"
#include "hash_db.h"
#include "win/guid.h"

namespace {

using namespace mapi;

const int kFingerprints = bench::Sized(10000, 100);
const int kItems = bench::Sized(2000, 20);
constexpr const char* kFolderId = "{IMPORT}";

// Saves appointment `number` (a subject and a 5 KB body, as a copied item has) into the
// calendar; the saved message, or none when the save failed.
com::ComPtr<IMessage> SaveAppointment(IMAPIFolder* calendar, int number) {
    static const std::u16string body(2500, u'x');
    com::ComPtr<IMessage> message;
    if (FAILED(calendar->CreateMessage(nullptr, 0, message.Put()))) return {};
    bench::SetAppointmentText(message.Get(), number, body);
    if (FAILED(message->SaveChanges(KEEP_OPEN_READWRITE))) return {};
    return message;
}

// A library logged on to a mailbox of its own (without listening), its calendar registered
// with 10 000 appointments whose fingerprints are in the folder's hash database, for the
// whole run.
struct ImportFolder : bench::LoggedOnLibrary {
    ImportFolder() : LoggedOnLibrary(bench::BenchRoot("import-bench"), "Import", false) {
        if (!RegisterCalendar(kFolderId)) return;
        korrel::HashDb& hashes = session->HashDatabase(kFolderId);
        hashes.BeginScan();  // one save for all of them
        for (int i = 0; i < kFingerprints && ok; ++i) {
            com::ComPtr<IMessage> message;
            calendar->CreateMessage(nullptr, 0, message.Put());
            bench::SetAppointmentText(message.Get(), i, u"Filled before the run");
            ok =
                SUCCEEDED(message->SaveChanges(KEEP_OPEN_READWRITE)) &&
                SUCCEEDED(hashes.SetHash(bench::HexProp(message.Get(), PR_ENTRYID), message.Get()));
        }
        hashes.EndScan();
        storeHex = bench::HexProp(store.Get(), PR_STORE_ENTRYID);
    }
    std::string storeHex;
    int saved = 0;  // appointments saved by the benchmarks, for their numbers
};

ImportFolder& Shared() {
    static ImportFolder* folder = new ImportFolder;  // lives as long as the run
    return *folder;
}

void ImportItem2000(benchmark::State& state) {
    ImportFolder& folder = Shared();
    if (!folder.ok) return state.SkipWithError("setting up the folder failed");
    korrel::HashDb& hashes = folder.session->HashDatabase(kFolderId);
    const com::Bstr store(folder.storeHex);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::pair<com::Bstr, com::Bstr>> copies;  // ID, EntryID
        for (int i = 0; i < kItems; ++i) {
            auto message = SaveAppointment(folder.calendar.Get(), ++folder.saved);
            if (!message) return state.SkipWithError("a save failed");
            copies.emplace_back(com::Bstr(win::GuidToString(win::NewGuid())),
                                com::Bstr(bench::HexProp(message.Get(), PR_ENTRYID)));
        }
        const size_t before = hashes.size();
        state.ResumeTiming();
        for (const auto& [id, entryId] : copies) {
            if (folder.session->ImportItem(id.get(), entryId.get(), store.get()) != com::S_OK)
                return state.SkipWithError("ImportItem failed");
        }
        state.PauseTiming();
        if (hashes.size() != before + static_cast<size_t>(kItems))
            state.SkipWithError("fingerprints are missing");
        state.counters["fingerprints"] = static_cast<double>(hashes.size());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

void PlainSave2000(benchmark::State& state) {
    ImportFolder& folder = Shared();
    if (!folder.ok) return state.SkipWithError("setting up the folder failed");
    for (auto _ : state) {
        for (int i = 0; i < kItems; ++i) {
            if (!SaveAppointment(folder.calendar.Get(), ++folder.saved))
                return state.SkipWithError("a save failed");
        }
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

}  // namespace

BENCHMARK(PlainSave2000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Sized(3, 1))
    ->UseRealTime();
BENCHMARK(ImportItem2000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Sized(3, 1))
    ->UseRealTime();

BENCHMARK_MAIN();
