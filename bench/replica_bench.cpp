// A first sync of a calendar-server store: a calendar of 1 000 events (as phones write them:
// summary, location, description, an hour each) pulled into a new replica, beside the floor
// on the same server: its own sync-collection listing plus the calendar-multigets that fetch
// every event in the same batches, which any client that keeps a copy must ask for. The
// server is Radicale as the tests run it (a temporary folder under /dev/shm). Wall time: the
// server's work is in another process. Run with scripts/bench replica.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_root.h"
#include "bench_smoke.h"
#include "caldav_server.h"
#include "dav/dav.h"
#include "mapi/replica.h"
#include "mapi/store_file.h"

namespace {

namespace fs = std::filesystem;

const int kEvents = bench::Sized(1000, 20);
constexpr size_t kBatch = 100;  // as the replica's pull fetches them

std::string Events(int count) {
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example Corp.//Phone//EN\r\n";
    for (int i = 0; i < count; ++i) {
        char times[96];
        std::snprintf(times, sizeof times,
                      "DTSTART:202701%02dT%02d0000Z\r\nDTEND:202701%02dT%02d0000Z", 1 + i / 40 % 28,
                      8 + i % 10, 1 + i / 40 % 28, 9 + i % 10);
        text += "BEGIN:VEVENT\r\nUID:bench-" + std::to_string(i) +
                "@example.com\r\nDTSTAMP:20261214T080000Z\r\n" + times + "\r\nSUMMARY:Meeting " +
                std::to_string(i) + "\r\nLOCATION:Room " + std::to_string(i % 40) +
                "\r\nDESCRIPTION:Agenda: the figures of week " + std::to_string(i % 52) +
                ", then questions.\r\nEND:VEVENT\r\n";
    }
    return text + "END:VCALENDAR\r\n";
}

// One account on the server with a calendar of kEvents events, for the whole run.
struct Seeded {
    Seeded() {
        auto& server = testing_support::CaldavServer::Shared();
        if (!server.running()) return;
        testing_support::CaldavAccount account = server.AddUser("bench");
        secret = (bench::BenchRoot("replica-bench") / "bench.secret").string();
        std::ofstream(secret) << account.password << "\n";
        chmod(secret.c_str(), 0600);
        replica = {account.base + "/", account.user, secret};
        dav::Account settings;
        settings.url = replica.url;
        settings.user = replica.user;
        settings.secretFile = secret;
        calendar = "/" + account.user + "/calendar/";
        std::string etag;
        ok = dav::Client::Open(settings, &client).ok() &&
             client->MakeCalendar(calendar, "Calendar").ok() &&
             client->Put(calendar, Events(kEvents), {}, &etag).ok();
    }
    bool ok = false;
    std::string secret, calendar;
    mapi::ReplicaAccount replica;
    std::unique_ptr<dav::Client> client;
};

Seeded& Calendar() {
    static Seeded seeded;
    return seeded;
}

void BM_FirstSyncIntoReplica(benchmark::State& state) {
    Seeded& seeded = Calendar();
    if (!seeded.ok)
        return state.SkipWithError("the calendar server did not start or take the events");
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string path =
            (bench::BenchRoot("replica-bench") / ("cold" + std::to_string(run++) + ".store"))
                .string();
        std::shared_ptr<mapi::StoreFile> store;
        std::string reason;
        if (com::FAILED(
                mapi::CreateReplica(path, u"Mailbox - Bench", 3, seeded.replica, &reason, &store)))
            return state.SkipWithError(reason.c_str());
        state.ResumeTiming();
        mapi::SyncResult result;
        mapi::SyncReplica(*store, seeded.replica, {}, &result);
        state.PauseTiming();
        if (com::FAILED(result.hr) || result.pulled != static_cast<size_t>(kEvents))
            return state.SkipWithError(
                ("pulled " + std::to_string(result.pulled) + ": " + result.error).c_str());
        store.reset();
        for (const char* suffix : {"", "-wal", "-shm", ".sync"})
            fs::remove(path + suffix);
        state.ResumeTiming();
    }
    state.counters["events"] = kEvents;
}

void BM_ServerListingAndMultigets(benchmark::State& state) {
    Seeded& seeded = Calendar();
    if (!seeded.ok)
        return state.SkipWithError("the calendar server did not start or take the events");
    for (auto _ : state) {
        dav::SyncChanges changes;
        if (!seeded.client->SyncCollection(seeded.calendar, "", &changes).ok())
            return state.SkipWithError("sync-collection failed");
        size_t fetched = 0;
        for (size_t at = 0; at < changes.changed.size(); at += kBatch) {
            std::vector<std::string> hrefs;
            for (size_t i = at; i < std::min(changes.changed.size(), at + kBatch); ++i)
                hrefs.push_back(changes.changed[i].href);
            std::vector<dav::Resource> items;
            if (!seeded.client->Multiget(seeded.calendar, hrefs, &items).ok())
                return state.SkipWithError("multiget failed");
            fetched += items.size();
        }
        if (fetched != static_cast<size_t>(kEvents)) return state.SkipWithError("events missing");
        benchmark::DoNotOptimize(fetched);
    }
    state.counters["events"] = kEvents;
}

BENCHMARK(BM_ServerListingAndMultigets)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstSyncIntoReplica)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
