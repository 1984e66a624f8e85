// A calendar-server store's passes beside the floor on the same server, over a calendar of
// 1 000 events (as phones write them: summary, location, description, an hour each):
// - a first sync into a new replica, beside the server's own sync-collection listing plus the
//   calendar-multigets that fetch every event in the same batches, which any client that
//   keeps a copy must ask for (through one dav::Client, as a pass uses one; Radicale closes
//   the connection after every answer, so each request of either side makes a new one);
// - a pass over an unchanged replica, beside the server's answer to a sync-collection from
//   the current token (nothing changed);
// - a pass that sends 100 modified events, beside 100 conditional PUTs (If-Match) of the same
//   texts through platform/dav.
// The server is Radicale as the tests run it (a temporary folder under /dev/shm). Wall time:
// the server's work is in another process. The time of one pass swings with what else the
// machine runs, so each benchmark runs five times, the runs of all of them interleaved at
// random (a pass and its floor see the same machine states over the run), and the medians
// are what to compare. Beside wall time, per pass: the CPU time of this process (all its
// threads; the column CPU counts the timing thread alone) and of the server's process.
// Run with scripts/bench replica.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_root.h"
#include "bench_smoke.h"
#include "interleaved.h"
#include "process_cpu.h"
#include "caldav_server.h"
#include "dav/dav.h"
#include "mapi/mapi.h"
#include "mapi/replica.h"
#include "mapi/store_file.h"

namespace {

namespace fs = std::filesystem;

const int kEvents = bench::Sized(1000, 20);
constexpr size_t kBatch = 100;  // as the replica's pull fetches them
// The events a pass sends, and the conditional PUTs beside it.
const size_t kChanged = bench::Sized<size_t>(100, 5);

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

// The CPU time of this process and of the server over the timed parts of a benchmark (Pause
// and Resume bracket what is timed), reported per iteration in milliseconds.
class CpuPerPass {
  public:
    explicit CpuPerPass(benchmark::State& state)
        : state_(state), server_(testing_support::CaldavServer::Shared().pid()) {}
    void Resume() {
        ours_ -= bench::CpuSeconds(0);
        theirs_ -= bench::CpuSeconds(server_);
    }
    void Pause() {
        ours_ += bench::CpuSeconds(0);
        theirs_ += bench::CpuSeconds(server_);
    }
    void Report() {
        const double passes = static_cast<double>(state_.iterations());
        if (passes == 0) return;
        state_.counters["cpu_ms"] = ours_ / passes * 1e3;
        state_.counters["server_cpu_ms"] = theirs_ / passes * 1e3;
    }

  private:
    benchmark::State& state_;
    const pid_t server_;
    double ours_ = 0, theirs_ = 0;
};

void BM_FirstSyncIntoReplica(benchmark::State& state) {
    Seeded& seeded = Calendar();
    if (!seeded.ok)
        return state.SkipWithError("the calendar server did not start or take the events");
    int run = 0;
    CpuPerPass cpu(state);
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
        cpu.Resume();
        mapi::SyncResult result;
        mapi::SyncReplica(*store, seeded.replica, {}, &result);
        cpu.Pause();
        state.PauseTiming();
        if (com::FAILED(result.hr) || result.pulled != static_cast<size_t>(kEvents))
            return state.SkipWithError(
                ("pulled " + std::to_string(result.pulled) + ": " + result.error).c_str());
        store.reset();
        for (const char* suffix : {"", "-wal", "-shm", ".sync"})
            fs::remove(path + suffix);
        state.ResumeTiming();
    }
    cpu.Report();
    state.counters["events"] = kEvents;
}

void BM_ServerListingAndMultigets(benchmark::State& state) {
    Seeded& seeded = Calendar();
    if (!seeded.ok)
        return state.SkipWithError("the calendar server did not start or take the events");
    CpuPerPass cpu(state);
    cpu.Resume();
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
    cpu.Pause();
    cpu.Report();
    state.counters["events"] = kEvents;
}

// A replica of the calendar synced up to the server's present state, for one benchmark.
struct SyncedReplica {
    explicit SyncedReplica(const std::string& name) {
        path = (bench::BenchRoot("replica-bench") / (name + ".store")).string();
        Remove();
        const Seeded& seeded = Calendar();
        if (com::FAILED(
                mapi::CreateReplica(path, u"Mailbox - Bench", 3, seeded.replica, &error, &store)))
            return;
        mapi::SyncResult result;
        mapi::SyncReplica(*store, seeded.replica, {}, &result);
        if (com::FAILED(result.hr) || result.pulled != static_cast<size_t>(kEvents))
            error = "pulled " + std::to_string(result.pulled) + ": " + result.error;
    }
    ~SyncedReplica() {
        store.reset();
        Remove();
    }
    void Remove() const {
        for (const char* suffix : {"", "-wal", "-shm", ".sync"})
            fs::remove(path + suffix);
    }
    std::string path, error;
    std::shared_ptr<mapi::StoreFile> store;
};

void BM_NoChangePass(benchmark::State& state) {
    Seeded& seeded = Calendar();
    if (!seeded.ok)
        return state.SkipWithError("the calendar server did not start or take the events");
    SyncedReplica replica("unchanged");
    if (!replica.error.empty()) return state.SkipWithError(replica.error.c_str());
    for (auto _ : state) {
        mapi::SyncResult result;
        mapi::SyncReplica(*replica.store, seeded.replica, {}, &result);
        if (com::FAILED(result.hr) || result.pulled + result.removed + result.pushed != 0)
            return state.SkipWithError(("a pass with nothing changed moved items: " +
                                        std::to_string(result.pulled) + " " + result.error)
                                           .c_str());
    }
    state.counters["events"] = kEvents;
}

void BM_ServerNoChangeSyncCollection(benchmark::State& state) {
    Seeded& seeded = Calendar();
    if (!seeded.ok)
        return state.SkipWithError("the calendar server did not start or take the events");
    dav::SyncChanges listed;
    if (!seeded.client->SyncCollection(seeded.calendar, "", &listed).ok())
        return state.SkipWithError("sync-collection failed");
    for (auto _ : state) {
        dav::SyncChanges changes;
        if (!seeded.client->SyncCollection(seeded.calendar, listed.token, &changes).ok())
            return state.SkipWithError("sync-collection failed");
        if (!changes.changed.empty() || !changes.removed.empty())
            return state.SkipWithError("the server listed changes");
    }
    state.counters["events"] = kEvents;
}

// Gives the first `count` events of the replica's calendar a new summary (queued for sending),
// with a mark no earlier call gave (Google Benchmark runs each benchmark several times, and
// a summary the event has already would send nothing); `*mark` gets it.
bool ModifyEvents(mapi::StoreFile& store, size_t count, std::string* mark) {
    static int round = 0;
    *mark = "(moved " + std::to_string(++round) + ")";
    mapi::StoreFile::Key calendar = store.DefaultFolderKey(mapi::DefaultFolder::kCalendar);
    std::vector<std::pair<mapi::StoreFile::Key, std::vector<mapi::Property>>> messages;
    if (com::FAILED(store.FolderMessages(calendar, &messages)) || messages.size() < count)
        return false;
    for (size_t i = 0; i < count; ++i) {
        auto& [key, props] = messages[i];
        std::string subject = "Meeting " + std::to_string(i) + " " + *mark;
        std::erase_if(props, [](const mapi::Property& p) { return p.tag == mapi::PR_SUBJECT_W; });
        props.push_back({mapi::PR_SUBJECT_W, std::u16string(subject.begin(), subject.end())});
        mapi::StoreFile::Key written = key;
        if (com::FAILED(store.SaveMessage(calendar, props, &written))) return false;
    }
    return true;
}

void BM_PassSendingChanges(benchmark::State& state) {
    Seeded& seeded = Calendar();
    if (!seeded.ok)
        return state.SkipWithError("the calendar server did not start or take the events");
    SyncedReplica replica("changed");
    if (!replica.error.empty()) return state.SkipWithError(replica.error.c_str());
    for (auto _ : state) {
        state.PauseTiming();
        std::string mark;
        if (!ModifyEvents(*replica.store, kChanged, &mark))
            return state.SkipWithError("the events could not be modified");
        state.ResumeTiming();
        mapi::SyncResult result;
        mapi::SyncReplica(*replica.store, seeded.replica, {}, &result);
        if (com::FAILED(result.hr) || result.pushed != kChanged || !result.notSent.empty())
            return state.SkipWithError(
                ("pushed " + std::to_string(result.pushed) + ": " + result.error).c_str());
    }
    state.counters["items"] = static_cast<double>(kChanged);
}

// The texts a pass sent (as the server keeps them), each PUT again with If-Match and its
// summary changed as the pass's were.
void BM_ServerConditionalPuts(benchmark::State& state) {
    Seeded& seeded = Calendar();
    if (!seeded.ok)
        return state.SkipWithError("the calendar server did not start or take the events");
    std::vector<dav::Resource> items;
    std::string mark;
    {
        SyncedReplica replica("puts");
        if (!replica.error.empty()) return state.SkipWithError(replica.error.c_str());
        mapi::SyncResult result;
        if (!ModifyEvents(*replica.store, kChanged, &mark) ||
            com::FAILED(mapi::SyncReplica(*replica.store, seeded.replica, {}, &result)) ||
            result.pushed != kChanged)
            return state.SkipWithError("the replica did not send its changes");
        dav::SyncChanges changes;
        if (!seeded.client->SyncCollection(seeded.calendar, "", &changes).ok())
            return state.SkipWithError("sync-collection failed");
        std::vector<std::string> hrefs;
        for (const dav::Resource& item : changes.changed)
            hrefs.push_back(item.href);
        for (size_t at = 0; at < hrefs.size(); at += kBatch) {
            std::vector<std::string> batch(
                hrefs.begin() + static_cast<std::ptrdiff_t>(at),
                hrefs.begin() + static_cast<std::ptrdiff_t>(std::min(hrefs.size(), at + kBatch)));
            std::vector<dav::Resource> got;
            if (!seeded.client->Multiget(seeded.calendar, batch, &got).ok())
                return state.SkipWithError("multiget failed");
            for (dav::Resource& item : got)
                if (item.data.find(mark) != std::string::npos) items.push_back(item);
        }
        if (items.size() != kChanged) return state.SkipWithError("the sent events are missing");
    }
    int round = 0;
    for (auto _ : state) {
        std::string again = mark.substr(0, mark.size() - 1) + "." + std::to_string(++round) + ")";
        for (dav::Resource& item : items) {
            std::string text = item.data;
            text.replace(text.find(mark), mark.size(), again);
            dav::Condition condition;
            condition.ifMatch = item.etag;
            if (!seeded.client->Put(item.href, text, condition, &item.etag).ok())
                return state.SkipWithError("a conditional PUT failed");
        }
    }
    state.counters["items"] = static_cast<double>(kChanged);
}

// Five runs of each, interleaved with the others' (see main), in milliseconds of wall time.
void Runs(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Repetitions(bench::Sized(5, 1))
        ->ReportAggregatesOnly(!bench::Smoke());
}
BENCHMARK(BM_ServerListingAndMultigets)->Apply(Runs);
BENCHMARK(BM_FirstSyncIntoReplica)->Apply(Runs);
BENCHMARK(BM_ServerNoChangeSyncCollection)->Apply(Runs);
BENCHMARK(BM_NoChangePass)->Apply(Runs);
BENCHMARK(BM_ServerConditionalPuts)->Apply(Runs);
BENCHMARK(BM_PassSendingChanges)->Apply(Runs);

}  // namespace

int main(int argc, char** argv) {
    bench::RunInterleaved(argc, argv);
    return 0;
}
