// The change finder's costs: MD5 and CRC-32 beside OpenSSL's MD5 and zlib's crc32 (same
// inputs, same run), loading and saving a 100 000-entry hash database, and a full change
// scan of a 100 000-message folder where nothing changed, per row with the scan's 1 ms
// pauses between batches taken out, and the process's CPU time per row. Run with
// scripts/bench korrel.
#include <benchmark/benchmark.h>
#include <openssl/md5.h>
#include <stdlib.h>
#include <time.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_calendar.h"
#include "bench_root.h"
#include "bench_smoke.h"
#include "change_finder.h"
#include "crc32.h"
#include "hash_db.h"
#include "md5.h"

namespace {

namespace fs = std::filesystem;
using namespace mapi;

constexpr int64_t kMiB = 1 << 20;
const int kEntries = bench::Sized(100000, 500);

const fs::path& BenchRoot() {
    return bench::BenchRoot("korrel-bench");
}

const std::vector<unsigned char>& Buffer() {
    static const std::vector<unsigned char> buffer = [] {
        std::vector<unsigned char> bytes(static_cast<size_t>(kMiB));
        std::mt19937 random(7);
        for (auto& b : bytes)
            b = static_cast<unsigned char>(random());
        return bytes;
    }();
    return buffer;
}

void Md5Ours1MiB(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(korrel::Md5::Of(Buffer().data(), Buffer().size()));
    state.SetBytesProcessed(state.iterations() * kMiB);
}

void Md5OpenSsl1MiB(benchmark::State& state) {
    unsigned char digest[MD5_DIGEST_LENGTH];
    for (auto _ : state) {
        MD5(Buffer().data(), Buffer().size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * kMiB);
}

void Md5Ours8Bytes(benchmark::State& state) {
    std::uint64_t time = 0x01D9A1B2C3D4E5F6;
    for (auto _ : state) {
        ++time;
        benchmark::DoNotOptimize(korrel::Md5::Of(&time, sizeof time));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void Md5OpenSsl8Bytes(benchmark::State& state) {
    std::uint64_t time = 0x01D9A1B2C3D4E5F6;
    unsigned char digest[MD5_DIGEST_LENGTH];
    for (auto _ : state) {
        ++time;
        MD5(reinterpret_cast<const unsigned char*>(&time), sizeof time, digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void Crc32Ours1MiB(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(korrel::Crc32(Buffer().data(), Buffer().size()));
    state.SetBytesProcessed(state.iterations() * kMiB);
}

void Crc32Zlib1MiB(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32(0, Buffer().data(), static_cast<uInt>(Buffer().size())));
    state.SetBytesProcessed(state.iterations() * kMiB);
}

// A hash database of 100 000 entries as the change finder leaves them: keys are the hex of
// 32-byte entry identifiers, values fingerprint and flags.
std::string FilledDatabaseDirectory() {
    static const std::string directory = [] {
        std::string dir = (BenchRoot() / "hashes").string() + "/";
        fs::create_directories(dir);
        korrel::HashDb database("{FILLED}");
        database.Init(dir);
        database.BeginScan();
        for (int i = 0; i < kEntries; ++i) {
            std::string key = "00000000A19F007AB6608A4CBAAE0D1DDF8F9AE105000000" +
                              std::to_string(10000000 + i) + "00000000";
            std::string hash = korrel::Fingerprint(static_cast<std::uint32_t>(i), 0x01D9A1B2);
            database.SetHash(key, &hash, 1);
        }
        database.EndScan();
        return dir;
    }();
    return directory;
}

void HashDbFillMap100k(benchmark::State& state) {
    korrel::HashDb database("{FILLED}");
    database.Init(FilledDatabaseDirectory());
    for (auto _ : state)
        database.FillMap();
    state.counters["entries"] = static_cast<double>(database.size());
}

void HashDbSaveMap100k(benchmark::State& state) {
    korrel::HashDb database("{FILLED}");
    database.Init(FilledDatabaseDirectory());
    for (auto _ : state)
        database.SaveMap();
    state.counters["entries"] = static_cast<double>(database.size());
}

// A calendar of 100 000 saved messages and its hash database after a first scan.
struct ScannedFolder {
    ScannedFolder() {
        const std::string path = (BenchRoot() / "scan.store").string();
        CreateStore(path, u"Mailbox - Scan", kStoreKindMailbox);
        CreateProfile("Scan");
        AddProfileStore("Scan", {path, "Mailbox - Scan", kStoreKindMailbox});
        MAPIInitialize(nullptr);
        MAPILogonEx(0, u"Scan", nullptr, MAPI_EXTENDED, session.Put());
        bench::OpenFirstCalendar(session.Get(), &store, &calendar);
        for (int i = 0; i < kEntries; ++i) {
            ComPtr<IMessage> message;
            calendar->CreateMessage(nullptr, 0, message.Put());
            SPropValue subject{};
            subject.ulPropTag = PR_SUBJECT_W;
            subject.Value.lpszW = const_cast<char16_t*>(u"Appointment");
            message->SetProps(1, &subject, nullptr);
            message->SaveChanges(0);
        }
        const std::string dir = (BenchRoot() / "scan-hashes").string() + "/";
        fs::create_directories(dir);
        database = std::make_unique<korrel::HashDb>("{SCAN}");
        database->Init(dir);
        korrel::ChangeLists first = Scan();
        database->BeginScan();  // one save at the end
        for (size_t i = 0; i < first.changed.size(); ++i)
            database->SetHash(first.changed[i], &first.hashes[i], first.flags[i]);
        database->EndScan();
    }
    // `pauses` (optional) gets the seconds the scan spent in its pauses.
    korrel::ChangeLists Scan(double* pauses = nullptr) {
        ComPtr<IMAPITable> table;
        calendar->GetContentsTable(0, table.Put());
        // The columns the notification path reads, so no message has to be opened.
        SizedSPropTagArray<4> columns{
            4, {PR_ENTRYID, PR_MESSAGE_SIZE, PR_LAST_MODIFICATION_TIME, PR_MESSAGE_FLAGS}};
        table->SetColumns(columns.get(), 0);
        korrel::ChangeLists lists;
        korrel::FindChangedItems finder(*database);
        if (pauses) {
            *pauses = 0;
            finder.setPause([pauses] {
                auto start = std::chrono::steady_clock::now();
                korrel::PauseBetweenBatches();
                *pauses +=
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            });
        }
        finder.GetChangedItems(store.Get(), table.Get(), nullptr, nullptr, false, 0, false, &lists);
        return lists;
    }
    ComPtr<IMAPISession> session;
    ComPtr<IMsgStore> store;
    ComPtr<IMAPIFolder> calendar;
    std::unique_ptr<korrel::HashDb> database;
};

// The CPU time of the whole process (every thread) in seconds.
double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The wall time per row beyond the pauses depends on how soon the machine wakes the scan
// after each 1 ms pause, and how cold the caches are then; the process's CPU time per row
// does not wait on wake-ups.
void ChangeScan100kUnchanged(benchmark::State& state) {
    static ScannedFolder folder;
    using Clock = std::chrono::steady_clock;
    double perRow = 0, cpuPerRow = 0;
    double pauses = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        const double cpuStart = ProcessCpuSeconds();
        korrel::ChangeLists lists = folder.Scan(&pauses);
        cpuPerRow = (ProcessCpuSeconds() - cpuStart) / kEntries * 1e6;
        double scan = std::chrono::duration<double>(Clock::now() - start).count();
        if (!lists.changed.empty() || !lists.deleted.empty()) state.SkipWithError("changes found");
        perRow = (scan - pauses) / kEntries * 1e6;
        state.SetIterationTime(scan);
    }
    state.counters["us_per_row_without_pauses"] = perRow;
    state.counters["cpu_us_per_row"] = cpuPerRow;
    state.counters["pauses_s"] = pauses;
}

}  // namespace

BENCHMARK(Md5Ours1MiB);
BENCHMARK(Md5OpenSsl1MiB);
BENCHMARK(Md5Ours8Bytes);
BENCHMARK(Md5OpenSsl8Bytes);
BENCHMARK(Crc32Ours1MiB);
BENCHMARK(Crc32Zlib1MiB);
BENCHMARK(HashDbFillMap100k)->Unit(benchmark::kMillisecond);
BENCHMARK(HashDbSaveMap100k)->Unit(benchmark::kMillisecond);
BENCHMARK(ChangeScan100kUnchanged)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(bench::Sized(2, 1));

BENCHMARK_MAIN();
