// The message store: saving appointments one SaveChanges each, reading a contents table in
// batches, and the delay from a save to the table sink, through the MAPI objects; beside it
// the same inserts and selects written directly against sqlite3 on a file with the same
// settings (WAL, synchronous=FULL), the floor the service is measured against.
// Run with scripts/bench; counters are items per second (and latency in microseconds).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "bench_calendar.h"
#include "bench_root.h"
#include "bench_smoke.h"

namespace {

using namespace mapi;
namespace fs = std::filesystem;

// The property set under which ResolveNames asks for the six named properties of an appointment.
constexpr GUID PSETID_Appointment = MakeGuid("00062002-0000-0000-C000-000000000046");

const fs::path& BenchRoot() {
    return bench::BenchRoot("store-bench");
}

// A mailbox store in its own profile, logged on, with its calendar open.
class Mailbox {
  public:
    // The order matters: the store file must exist before the profile can list it, and
    // MAPIInitialize must precede MAPILogonEx.
    explicit Mailbox(const std::string& name) {
        path_ = (BenchRoot() / (name + ".store")).string();
        // Removing the file left by an earlier run means every Mailbox starts from an empty store.
        fs::remove(path_);
        CreateStore(path_, u"Mailbox - Bench", kStoreKindMailbox);
        CreateProfile(name);
        AddProfileStore(name, {path_, "Mailbox - Bench", kStoreKindMailbox});
        MAPIInitialize(nullptr);
        // This widens each byte to one char16_t, so profile names only match when they are plain
        // ASCII, as all names here are.
        std::u16string profile(name.begin(), name.end());
        MAPILogonEx(0, profile.c_str(), nullptr, MAPI_EXTENDED, session_.Put());
        bench::OpenFirstCalendar(session_.Get(), &store_, &calendar_);
    }
    // The calendar, store and session are released before MAPIUninitialize, so no MAPI object
    // outlives the subsystem.
    ~Mailbox() {
        calendar_.Reset();
        store_.Reset();
        session_.Reset();
        MAPIUninitialize();
    }
    IMAPIFolder* calendar() { return calendar_.Get(); }

    // The 25 properties of a realistic appointment (6 of them named).
    std::vector<SPropValue> Appointment(std::int64_t index) {
        // Named IDs are resolved on first use, through the calendar the constructor opened.
        if (named_.empty()) ResolveNames();
        // The body and the key below are static, and the text values are literals, so the pointers
        // in the returned values stay valid after this returns.
        static const std::u16string body(200, u'x');
        std::vector<SPropValue> props(25);
        auto text = [&](size_t i, ULONG tag, const char16_t* value) {
            props[i].ulPropTag = tag;
            props[i].Value.lpszW = const_cast<char16_t*>(value);
        };
        auto number = [&](size_t i, ULONG tag, LONG value) {
            props[i].ulPropTag = tag;
            props[i].Value.l = value;
        };
        // `minutes` times 600,000,000 ticks is minutes in the 100-nanosecond units of a FILETIME,
        // added to a fixed base and split into low and high DWORDs; for index 3, the start is base
        // + 90 minutes and the end base + 150.
        auto time = [&](size_t i, ULONG tag, std::int64_t minutes) {
            std::uint64_t ticks =
                133000000000000000ULL + static_cast<std::uint64_t>(minutes) * 600000000ULL;
            props[i].ulPropTag = tag;
            props[i].Value.ft = {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
        };
        text(0, PR_SUBJECT_W, u"Weekly planning with the product team");
        text(1, PR_MESSAGE_CLASS_W, u"IPM.Appointment");
        text(2, PROP_TAG(PT_UNICODE, 0x1000), body.c_str());
        text(3, PROP_TAG(PT_UNICODE, 0x0042), u"Ann Example");
        text(4, named_[0], u"Room 4.12");
        time(5, named_[1], index * 30);
        time(6, named_[2], index * 30 + 60);
        number(7, named_[3], 2);
        number(8, named_[4], static_cast<LONG>(index % 10));
        props[9].ulPropTag = named_[5];
        props[9].Value.b = 0;
        // Tags 0x670A to 0x6713 carry index + i, so for index 5 the first is 15; 0x6714 to 0x6716
        // are times, and 0x6717 and 0x6718 follow, leaving all 25 tags distinct.
        for (ULONG i = 10; i < 20; ++i)
            number(i, PROP_TAG(PT_LONG, 0x6700 + i),
                   static_cast<LONG>(index) + static_cast<LONG>(i));
        for (ULONG i = 20; i < 23; ++i)
            time(i, PROP_TAG(PT_SYSTIME, 0x6700 + i), index);
        props[23].ulPropTag = PROP_TAG(PT_BOOLEAN, 0x6717);
        props[23].Value.b = 1;
        static BYTE key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        props[24].ulPropTag = PROP_TAG(PT_BINARY, 0x6718);
        props[24].Value.bin = {sizeof key, key};
        return props;
    }

    void Save(std::int64_t index) {
        ComPtr<IMessage> message;
        calendar_->CreateMessage(nullptr, 0, message.Put());
        auto props = Appointment(index);
        message->SetProps(static_cast<ULONG>(props.size()), props.data(), nullptr);
        // One SaveChanges per message, so each appointment is its own commit, which is what
        // RawSqlite::Save mirrors.
        message->SaveChanges(0);
    }

  private:
    // The order of `names` fixes `named_[0..5]`, which Appointment uses by position; MAPI_CREATE
    // makes the store allocate an ID for a name it has not seen.
    void ResolveNames() {
        const std::pair<LONG, ULONG> names[] = {{0x8208, PT_UNICODE}, {0x820D, PT_SYSTIME},
                                                {0x820E, PT_SYSTIME}, {0x8205, PT_LONG},
                                                {0x8214, PT_LONG},    {0x8215, PT_BOOLEAN}};
        GUID set = PSETID_Appointment;
        for (const auto& [lid, type] : names) {
            MAPINAMEID name{&set, MNID_ID, {}};
            name.Kind.lID = lid;
            MAPINAMEID* list[] = {&name};
            SPropTagArray* tags = nullptr;
            calendar_->GetIDsFromNames(1, list, MAPI_CREATE, &tags);
            // The type of each returned tag is replaced with the one in the pair, so SetProps
            // receives complete tags; the buffer GetIDsFromNames allocated is then freed.
            named_.push_back(CHANGE_PROP_TYPE(tags->aulPropTag[0], type));
            MAPIFreeBuffer(tags);
        }
    }

    std::string path_;
    ComPtr<IMAPISession> session_;
    ComPtr<IMsgStore> store_;
    ComPtr<IMAPIFolder> calendar_;
    // Empty until the first Appointment call fills it with exactly six tags.
    std::vector<ULONG> named_;
};

// The raw side: one table like the service's messages table, on a file with the same settings.
class RawSqlite {
  public:
    explicit RawSqlite(const std::string& name) {
        std::string path = (BenchRoot() / (name + ".sqlite")).string();
        fs::remove(path);
        sqlite3_open(path.c_str(), &db_);
        // sqlite3_exec runs all four statements in order; the index on (folder, id) serves
        // ReadAll's WHERE and ORDER BY.
        sqlite3_exec(db_,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                     "CREATE TABLE messages(id INTEGER PRIMARY KEY, folder INTEGER NOT NULL,"
                     " flags INTEGER NOT NULL, size INTEGER NOT NULL, created INTEGER NOT NULL,"
                     " modified INTEGER NOT NULL, props BLOB NOT NULL);"
                     "CREATE INDEX messages_by_folder ON messages(folder, id);",
                     nullptr, nullptr, nullptr);
        // Prepared once and reused by every Save; ?2 fills both `created` and `modified`, so they
        // are always equal, and folder 7 is the one ReadAll selects.
        sqlite3_prepare_v2(db_,
                           "INSERT INTO messages(folder, flags, size, created, modified, props)"
                           " VALUES(7, 1, ?1, ?2, ?2, ?3)",
                           -1, &insert_, nullptr);
    }
    ~RawSqlite() {
        sqlite3_finalize(insert_);
        sqlite3_close(db_);
    }
    // One message per transaction, as one SaveChanges is.
    void Save(std::int64_t index, const Binary& blob) {
        // BEGIN IMMEDIATE takes the write lock at the start, so the commit below is the single
        // durable write for this message.
        sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_bind_int64(insert_, 1, static_cast<sqlite3_int64>(blob.size()));
        sqlite3_bind_int64(insert_, 2, index);
        // SQLITE_STATIC means sqlite does not copy the bytes, so `blob` must stay unchanged until
        // the statement has stepped.
        sqlite3_bind_blob(insert_, 3, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
        sqlite3_step(insert_);
        // Resetting lets the same prepared insert be stepped again on the next Save; the bindings
        // stay until they are replaced.
        sqlite3_reset(insert_);
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    }
    // The four standard columns of every row, fetched `batch` rows at a time.
    std::int64_t ReadAll(int batch) {
        // Preparing inside the call puts the cost of preparation in the timed loop, as opening a
        // contents table is on the service side.
        sqlite3_stmt* select = nullptr;
        sqlite3_prepare_v2(db_,
                           "SELECT id, size, modified, flags FROM messages WHERE folder = 7 "
                           "ORDER BY id",
                           -1, &select, nullptr);
        std::int64_t rows = 0, sum = 0;
        std::vector<std::int64_t> page;
        while (sqlite3_step(select) == SQLITE_ROW) {
            page.push_back(sqlite3_column_int64(select, 0) + sqlite3_column_int64(select, 1) +
                           sqlite3_column_int64(select, 2) + sqlite3_column_int64(select, 3));
            // Rows are folded into `sum` a page at a time; with 200 rows and a batch of 20 that is
            // 10 pages.
            if (static_cast<int>(page.size()) == batch) {
                for (auto v : page)
                    sum += v;
                page.clear();
            }
            ++rows;
        }
        // Keeps the compiler from dropping the column reads whose results go nowhere else.
        benchmark::DoNotOptimize(sum);
        sqlite3_finalize(select);
        return rows;
    }

  private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
};

void BM_SaveAppointments_Service(benchmark::State& state) {
    const std::int64_t count = state.range(0);
    for (auto _ : state) {
        // Store creation and logon are excluded from timing; the Mailbox destructor at the end of
        // the iteration is timed.
        state.PauseTiming();
        Mailbox mailbox("save");
        state.ResumeTiming();
        for (std::int64_t i = 0; i < count; ++i)
            mailbox.Save(i);
    }
    // kIsRate divides count × iterations by the elapsed time, giving messages per second.
    state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(count * state.iterations()),
                                                  benchmark::Counter::kIsRate);
}

void BM_SaveAppointments_RawSqlite(benchmark::State& state) {
    const std::int64_t count = state.range(0);
    // The blob is one encoded appointment, built from the same 25 properties; its Mailbox is
    // closed before the timed loop.
    Binary blob;
    {
        Mailbox mailbox("blob");
        auto props = mailbox.Appointment(1);
        std::vector<Property> list;
        for (const SPropValue& p : props) {
            Property property;
            Property::FromSPropValue(p, &property);
            list.push_back(std::move(property));
        }
        blob = EncodePropertyList(list);
    }
    for (auto _ : state) {
        state.PauseTiming();
        RawSqlite raw("save");
        state.ResumeTiming();
        for (std::int64_t i = 0; i < count; ++i)
            raw.Save(i, blob);
    }
    state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(count * state.iterations()),
                                                  benchmark::Counter::kIsRate);
}

// A calendar of `count` appointments, filled once per run and shared by the read benchmarks.
Mailbox& FilledMailbox(std::int64_t count) {
    // Shared by both read arguments: it is only filled up to the largest count asked so far, so a
    // second call with the same count saves nothing.
    static Mailbox mailbox("read");
    static std::int64_t filled = 0;
    for (; filled < count; ++filled)
        mailbox.Save(filled);
    return mailbox;
}

void BM_ReadContents_Service(benchmark::State& state) {
    const std::int64_t count = state.range(0);
    const auto batch = static_cast<LONG>(state.range(1));
    Mailbox& mailbox = FilledMailbox(count);
    std::int64_t read = 0;
    for (auto _ : state) {
        ComPtr<IMAPITable> table;
        mailbox.calendar()->GetContentsTable(0, table.Put());
        // Laid out as an SPropTagArray, with the count 4 first and then the four tags, which is
        // what the cast below relies on.
        ULONG columns[] = {4, PR_ENTRYID, PR_MESSAGE_SIZE, PR_LAST_MODIFICATION_TIME,
                           PR_MESSAGE_FLAGS};
        table->SetColumns(reinterpret_cast<SPropTagArray*>(columns), 0);
        for (;;) {
            SRowSet* rows = nullptr;
            table->QueryRows(batch, 0, &rows);
            ULONG got = rows->cRows;
            FreeProws(rows);
            // Each iteration opens a new table and pages through all of it until QueryRows returns
            // no rows; `read` accumulates over iterations.
            if (got == 0) break;
            read += got;
        }
    }
    // kIsRate turns the total rows read into rows per second.
    state.counters["rows/s"] =
        benchmark::Counter(static_cast<double>(read), benchmark::Counter::kIsRate);
}

void BM_ReadContents_RawSqlite(benchmark::State& state) {
    const std::int64_t count = state.range(0);
    const auto batch = static_cast<int>(state.range(1));
    // Static, like FilledMailbox, so the file is filled once and shared by both batch sizes; the
    // 600-byte blob stands in for the properties.
    static RawSqlite raw("read");
    static std::int64_t filled = 0;
    const Binary blob(600, 7);
    for (; filled < count; ++filled)
        raw.Save(filled, blob);
    std::int64_t read = 0;
    for (auto _ : state)
        read += raw.ReadAll(batch);
    state.counters["rows/s"] =
        benchmark::Counter(static_cast<double>(read), benchmark::Counter::kIsRate);
}

// Takes the time a table notification arrives and wakes the waiting benchmark.
// For rows that carry bench::kSavedAtTag it also keeps the delay since that stamp.
class TimingSink final : public ComObject<TimingSink, IMAPIAdviseSink> {
  public:
    ULONG OnNotify(ULONG count, NOTIFICATION* notifications) override {
        // The time is taken before the lock, so waiting for WaitFor's lock does not add to the
        // arrival time.
        auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex_);
        arrived_ = now;
        for (ULONG i = 0; i < count; ++i) {
            const TABLE_NOTIFICATION& table = notifications[i].info.tab;
            const SPropValue* stamp =
                PpropFindProp(table.row.lpProps, table.row.cValues, bench::kSavedAtTag);
            if (stamp == nullptr) continue;
            // The stamp holds nanoseconds since the steady_clock epoch, the same units the writer
            // used when it took it.
            auto saved =
                std::chrono::steady_clock::time_point(std::chrono::nanoseconds(stamp->Value.li));
            delays_.push_back(std::chrono::duration<double, std::micro>(now - saved).count());
        }
        // `count_` counts notifications, not rows; a row without the stamp still counts.
        count_ += static_cast<int>(count);
        signal_.notify_all();
        return 0;
    }
    std::vector<double> Delays() {
        std::lock_guard lock(mutex_);
        return delays_;
    }
    // Waits for notification number `n` and gives its arrival time.
    std::chrono::steady_clock::time_point WaitFor(int n) {
        std::unique_lock lock(mutex_);
        // `n` is cumulative over the sink's lifetime; the time returned is that of the latest
        // notification, which may be later than number `n`.
        signal_.wait(lock, [&] { return count_ >= n; });
        return arrived_;
    }

  private:
    std::mutex
        mutex_;  // guards arrived_, delays_ and count_; the sink runs on the service's thread
    std::condition_variable signal_;
    std::chrono::steady_clock::time_point arrived_;
    std::vector<double> delays_;
    int count_ = 0;
};

// Median and 99th percentile of `micros` as the benchmark's counters.
void ReportLatency(benchmark::State& state, std::vector<double> micros) {
    // The median index is size / 2 and the p99 index size × 99 / 100: for 500 samples, 250 and
    // 495; for 5, 2 and 4.
    if (micros.empty()) return state.SkipWithError("no notification arrived");
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

void BM_NotificationLatency_SameProcess(benchmark::State& state) {
    Mailbox mailbox("notify");
    ComPtr<IMAPITable> table;
    mailbox.calendar()->GetContentsTable(0, table.Put());
    auto sink = MakeObject<TimingSink>();
    ULONG connection = 0;
    // The table stays open and advised for the whole run, so each Save can raise a
    // fnevTableModified notification.
    table->Advise(fnevTableModified, sink.Get(), &connection);
    std::vector<double> micros;
    std::int64_t index = 0;
    for (auto _ : state) {
        // The measured delay covers SaveChanges itself and the delivery of the notification.
        auto before = std::chrono::steady_clock::now();
        mailbox.Save(index++);
        // `index` has already been incremented, so this waits for as many notifications as there
        // have been saves, one per save.
        auto arrived = sink->WaitFor(static_cast<int>(index));
        micros.push_back(std::chrono::duration<double, std::micro>(arrived - before).count());
    }
    table->Unadvise(connection);
    ReportLatency(state, std::move(micros));
}

// Saves made by another process (store_bench_writer), stamped there just before SaveChanges.
void BM_NotificationLatency_OtherProcess(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    Mailbox mailbox("remote");
    ComPtr<IMAPITable> table;
    mailbox.calendar()->GetContentsTable(0, table.Put());
    // Restricting the columns to the stamp makes each notification row carry the writer's save
    // time.
    ULONG columns[] = {1, bench::kSavedAtTag};
    table->SetColumns(reinterpret_cast<SPropTagArray*>(columns), 0);
    auto sink = MakeObject<TimingSink>();
    ULONG connection = 0;
    table->Advise(fnevTableModified, sink.Get(), &connection);
    for (auto _ : state) {
        // The writer logs on to the same "remote" profile this Mailbox created, so both processes
        // use the one store.
        std::string program = STORE_BENCH_WRITER, profile = "remote", saves = std::to_string(count);
        char* argv[] = {program.data(), profile.data(), saves.data(), nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0)
            return state.SkipWithError("cannot start store_bench_writer");
        // Returns once `count` notifications have arrived; the child is then reaped with waitpid.
        sink->WaitFor(count);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    table->Unadvise(connection);
    // The latency is taken from the stamps in the rows, not from WaitFor, because the saves happen
    // in the other process.
    ReportLatency(state, sink->Delays());
}

}  // namespace

// One iteration only, since each iteration builds a new store and saves every message into it.
BENCHMARK(BM_SaveAppointments_Service)
    ->Arg(bench::Sized(100000, 200))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveAppointments_RawSqlite)
    ->Arg(bench::Sized(100000, 200))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
// Each pair is the number of appointments and the batch size for QueryRows (20 or 200).
BENCHMARK(BM_ReadContents_Service)
    ->Args({bench::Sized(100000, 200), 20})
    ->Args({bench::Sized(100000, 200), 200})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadContents_RawSqlite)
    ->Args({bench::Sized(100000, 200), 20})
    ->Args({bench::Sized(100000, 200), 200})
    ->Unit(benchmark::kMillisecond);
// The iteration count is the number of saves, so it is also the number of latency samples.
BENCHMARK(BM_NotificationLatency_SameProcess)
    ->Iterations(bench::Sized(500, 5))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NotificationLatency_OtherProcess)
    ->Arg(bench::Sized(300, 5))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
