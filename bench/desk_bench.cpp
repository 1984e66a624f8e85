// desk on a big calendar: a new window opening on a folder of 10 000 appointments up to its
// calendar's first painted frame (what a user waits for when desk starts), showing the folder
// in week and month view up to the first paint, switching weeks, a change and a new folder from
// another process reaching the open explorer. Widgets draw on the offscreen platform.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QTreeWidget>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bench_root.h"
#include "bench_smoke.h"
#include "com/bstr.h"
#include "core/appointment_props.h"
#include "core/occurrences.h"
#include "mapi/session.h"
#include "mapi/store_file.h"
#include "ui/calendar_pane.h"
#include "ui/desk_app.h"
#include "ui/explorer_window.h"

namespace {

using namespace mapi;

const int kAppointments = bench::Sized(10'000, 200);
constexpr int kDays = 4 * 365;  // spread over four years around today: about 7 a day
constexpr std::int64_t kTicksPerMinute = 600'000'000LL;

// What the benchmarks share: set up once in main, used on the main thread only.
struct Fixture {
    std::unique_ptr<desk::DeskApp> app;
    desk::ExplorerWindow* explorer = nullptr;
    desk::FolderInfo calendar, inbox;
};
Fixture* g_fixture = nullptr;

ULONG Named(StoreFile& store, const desk::NamedProp& prop, ULONG type) {
    ULONG id = 0;
    store.IdFromName({*prop.set, MNID_ID, prop.id, u""}, true, &id);
    return PROP_TAG(type, id);
}

HRESULT FillCalendar(const std::string& path) {
    std::shared_ptr<StoreFile> store;
    HRESULT hr = StoreFile::Open(path, &store);
    if (FAILED(hr)) return hr;
    ULONG start = Named(*store, desk::kApptStart, PT_SYSTIME), end = Named(*store, desk::kApptEnd, PT_SYSTIME),
          label = Named(*store, desk::kApptLabel, PT_LONG), location = Named(*store, desk::kApptLocation, PT_UNICODE),
          allDay = Named(*store, desk::kApptAllDay, PT_BOOLEAN);
    QDateTime firstDay(QDate::currentDate().addDays(-kDays / 2), QTime(0, 0));
    std::int64_t first = (firstDay.toMSecsSinceEpoch() * 10'000) + 116444736000000000LL;
    StoreFile::Key calendar = store->DefaultFolderKey(DefaultFolder::kCalendar);
    for (int i = 0; i < kAppointments && SUCCEEDED(hr); ++i) {
        int day = static_cast<int>((static_cast<long long>(i) * 7919) % kDays);
        bool wholeDay = i % 23 == 0;
        std::int64_t from = first + day * 1440 * kTicksPerMinute +
                            (wholeDay ? 0 : (7 * 60 + (i * 37) % (11 * 60)) * kTicksPerMinute);
        std::int64_t to = from + (wholeDay ? 1440 : 30 + (i % 4) * 30) * kTicksPerMinute;
        std::vector<Property> props = {
            {PR_MESSAGE_CLASS_W, std::u16string(u"IPM.Appointment")},
            {PR_SUBJECT_W, u"Appointment " + Utf8ToUtf16(std::to_string(i))},
            {PR_MESSAGE_FLAGS, std::int32_t{MSGFLAG_READ}},
            {start, from},
            {end, to},
            {location, std::u16string(u"Room ") + Utf8ToUtf16(std::to_string(i % 9))},
            {label, std::int32_t{i % 11}},
            {allDay, wholeDay},
        };
        StoreFile::Key key = 0;
        hr = store->SaveMessage(calendar, props, &key);
    }
    return hr;
}

// Runs the event loop until `pane` has painted a frame; false after 10 s without one.
bool WaitForPaint(desk::CalendarPane* pane) {
    bool painted = false, late = false;
    QEventLoop loop;
    QObject::connect(pane, &desk::CalendarPane::painted, &loop, [&] {
        painted = true;
        loop.quit();
    });
    QTimer::singleShot(10000, &loop, [&] {
        late = true;
        loop.quit();
    });
    while (!painted && !late)
        loop.exec();
    return painted;
}

// A new window on the calendar (the start of desk after the log-on) up to the first frame
// its calendar paints, as the paint event queued by showing it draws it.
void BM_OpenWindowToFirstPaint(benchmark::State& state) {
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        desk::ExplorerWindow* explorer = g_fixture->app->NewExplorer(g_fixture->calendar.entryId);
        if (!WaitForPaint(explorer->calendar())) {
            state.SkipWithError("no paint within 10 s");
            break;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        state.counters["appointments"] =
            static_cast<double>(explorer->appointments().items().size());
        explorer->close();  // deletes itself later
        QApplication::processEvents();
    }
}

// Shows the inbox (not timed), then the calendar in `view` up to its first paint.
void OpenCalendar(benchmark::State& state, desk::CalendarView view) {
    desk::ExplorerWindow* explorer = g_fixture->explorer;
    for (auto _ : state) {
        state.PauseTiming();
        explorer->ShowFolder(g_fixture->inbox);
        explorer->SetView(view);
        QApplication::processEvents();
        state.ResumeTiming();
        explorer->ShowFolder(g_fixture->calendar);
        if (!WaitForPaint(explorer->calendar())) {
            state.SkipWithError("no paint within 10 s");
            break;
        }
    }
    state.counters["appointments"] = static_cast<double>(explorer->appointments().items().size());
}

void BM_OpenCalendarWeekView(benchmark::State& state) { OpenCalendar(state, desk::CalendarView::kWeek); }
void BM_OpenCalendarMonthView(benchmark::State& state) { OpenCalendar(state, desk::CalendarView::kMonth); }

// The next or previous week, drawn.
void BM_SwitchWeek(benchmark::State& state) {
    desk::ExplorerWindow* explorer = g_fixture->explorer;
    explorer->ShowFolder(g_fixture->calendar);
    explorer->SetView(desk::CalendarView::kWeek);
    QDate today = QDate::currentDate();
    int step = 0;
    for (auto _ : state) {
        explorer->GoToDate(today.addDays(7 * (step++ % 2 ? -1 : 1)));
        explorer->calendar()->repaint();
    }
}

// The store's part of opening: the contents table's 10 000 rows, converted.
void BM_ReadCalendarRows(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<desk::ItemRow> rows;
        g_fixture->app->session().ReadRows(g_fixture->calendar, &rows);
        benchmark::DoNotOptimize(rows.data());
    }
}

// A change another process commits (the store tool adds an appointment) up to the open
// explorer applying it; timed from the tool's end, so the process start is left out.
void BM_ChangeFromAnotherProcess(benchmark::State& state) {
    desk::ExplorerWindow* explorer = g_fixture->explorer;
    explorer->ShowFolder(g_fixture->calendar);
    std::string today = QDate::currentDate().toString(Qt::ISODate).toStdString();
    int n = 0;
    for (auto _ : state) {
        size_t before = explorer->appointments().items().size();
        std::string command = std::string(STORE_TOOL) +
                              " put '\\\\Mailbox - Ann\\Calendar' --subject 'Change " +
                              std::to_string(n++) + "' --start '" + today + " 10:00' --end '" +
                              today + " 11:00' >/dev/null";
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("the store tool failed");
            break;
        }
        auto start = std::chrono::steady_clock::now();
        // The change is applied by a queued call, so only inside the loop.
        QEventLoop loop;
        QObject::connect(explorer, &desk::ExplorerWindow::contentsChanged, &loop, &QEventLoop::quit);
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        while (explorer->appointments().items().size() == before) loop.exec();
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

// A folder another process makes (the store tool) up to the open explorer's folder pane
// showing it; timed from the tool's end.
void BM_FolderFromAnotherProcess(benchmark::State& state) {
    desk::ExplorerWindow* explorer = g_fixture->explorer;
    int n = 0;
    for (auto _ : state) {
        QString name = QStringLiteral("Folder %1").arg(n++);
        std::string command = std::string(STORE_TOOL) + " mkfolder '\\\\Mailbox - Ann\\Calendar\\" +
                              name.toStdString() + "' >/dev/null";
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("the store tool failed");
            break;
        }
        auto start = std::chrono::steady_clock::now();
        auto shown = [&] {
            return !explorer->folderTree()
                        ->findItems(name, Qt::MatchExactly | Qt::MatchRecursive)
                        .isEmpty();
        };
        QEventLoop loop;
        QObject::connect(g_fixture->app.get(), &desk::DeskApp::foldersChanged, &loop,
                         &QEventLoop::quit);
        QTimer::singleShot(10000, &loop, [&] {
            state.SkipWithError("the folder did not show within 10 s");
            loop.quit();
        });
        while (!shown() && !state.error_occurred())
            loop.exec();
        if (state.error_occurred()) break;
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

// Reading the folder trees again, as a folder notification does (the pane is filled by
// the explorer).
void BM_RefreshFolders(benchmark::State& state) {
    for (auto _ : state)
        g_fixture->app->RefreshFolders();
}

// 200 recurring series that started a year ago (daily, every weekday, weekly on two days,
// monthly by day and by weekday, without end or after many occurrences), each with an
// occurrence moved and one deleted, expanded for a month view (six weeks) and for the
// window the explorer keeps around a month view (five more weeks either side).
std::vector<desk::Appointment> RecurringSeries() {
    namespace recur = mapi::recur;
    const QDateTime yearAgo(QDate::currentDate().addYears(-1), QTime(0, 0));
    std::vector<desk::Appointment> series;
    for (int i = 0; i < 200; ++i) {
        desk::Appointment a;
        a.subject = QStringLiteral("Series %1").arg(i);
        a.instanceKey = QByteArray::number(i);
        a.start = yearAgo.addDays(i % 30).addSecs((8 * 60 + (i * 15) % 600) * 60).toUTC();
        a.end = a.start.addSecs(30 * 60 * (1 + i % 3));
        recur::Choice c;
        const auto u = static_cast<std::uint32_t>(i);
        switch (u % 5) {
            case 0: c.frequency = recur::Frequency::kDaily; c.interval = 1 + u % 3; break;
            case 1: c.frequency = recur::Frequency::kDaily; c.dayMask = 0x3E; break;
            case 2: c.dayMask = recur::day::kMonday | recur::day::kThursday; break;
            case 3: c.frequency = recur::Frequency::kMonthly; c.dayOfMonth = 1 + u % 31; break;
            default: c.frequency = recur::Frequency::kMonthly; c.nth = 1 + u % 5; c.dayMask = 1u << (u % 7); break;
        }
        if (i % 2) c.end = recur::EndType::kEndAfterCount, c.count = 999;
        desk::SetRecurrence(&a, &c);
        std::vector<desk::Appointment> recent = desk::Occurrences(a, a.start.addDays(300), a.start.addDays(400));
        if (recent.size() >= 2) {
            desk::Appointment moved = recent[0];
            moved.subject += QStringLiteral(" (moved)");
            moved.start = moved.start.addSecs(3600);
            moved.end = moved.end.addSecs(3600);
            desk::WriteException(&a, moved);
            desk::WriteDeletedInstance(&a, recent[1].originalStart);
        }
        series.push_back(std::move(a));
    }
    return series;
}

void ExpandSeries(benchmark::State& state, int weeksAround) {
    const std::vector<desk::Appointment> series = RecurringSeries();
    const QDate monday = QDate::currentDate().addDays(1 - QDate::currentDate().dayOfWeek());
    const QDateTime from = QDateTime(monday.addDays(-7 * weeksAround), QTime(0, 0)).toUTC();
    const QDateTime to = QDateTime(monday.addDays(42 + 7 * weeksAround), QTime(0, 0)).toUTC();
    size_t occurrences = 0;
    for (auto _ : state) {
        std::vector<desk::Appointment> shown = desk::ExpandAll(series, from, to);
        occurrences = shown.size();
        benchmark::DoNotOptimize(shown.data());
    }
    state.counters["occurrences"] = static_cast<double>(occurrences);
}
void BM_ExpandSeriesForMonthView(benchmark::State& state) { ExpandSeries(state, 0); }
void BM_ExpandSeriesForExplorerWindow(benchmark::State& state) { ExpandSeries(state, 5); }

BENCHMARK(BM_ExpandSeriesForMonthView)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpandSeriesForExplorerWindow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChangeFromAnotherProcess)
    ->UseManualTime()
    ->Iterations(bench::Sized(30, 1))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadCalendarRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenWindowToFirstPaint)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCalendarWeekView)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCalendarMonthView)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwitchWeek)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FolderFromAnotherProcess)
    ->UseManualTime()
    ->Iterations(bench::Sized(30, 1))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshFolders)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const auto& root = bench::BenchRoot("desk-bench");
    std::string path = (root / "ann.store").string();
    MAPIINIT_0 init{MAPI_INIT_VERSION, MAPI_MULTITHREAD_NOTIFICATIONS};
    HRESULT hr = CreateStore(path, u"Mailbox - Ann", kStoreKindMailbox);
    if (SUCCEEDED(hr)) hr = CreateProfile("Outlook");
    if (SUCCEEDED(hr)) hr = AddProfileStore("Outlook", {path, "Mailbox - Ann", kStoreKindMailbox});
    if (SUCCEEDED(hr)) hr = SetDefaultProfile("Outlook");
    if (SUCCEEDED(hr)) hr = FillCalendar(path);
    if (SUCCEEDED(hr)) hr = MAPIInitialize(&init);
    std::unique_ptr<desk::DeskSession> session;
    if (SUCCEEDED(hr)) hr = desk::DeskSession::Logon(&session);
    if (FAILED(hr)) {
        std::fprintf(stderr, "desk_bench: set-up failed (0x%08X)\n", static_cast<unsigned>(hr));
        return 1;
    }
    QApplication application(argc, argv);
    {
        Fixture fixture;
        fixture.calendar = *session->DefaultCalendar();
        for (const desk::FolderInfo& f : session->stores()[0].folders)
            if (f.name == QLatin1String("Inbox")) fixture.inbox = f;
        fixture.app = std::make_unique<desk::DeskApp>(std::move(session), 11);
        fixture.explorer = fixture.app->NewExplorer(fixture.inbox.entryId);
        QApplication::processEvents();
        g_fixture = &fixture;
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        g_fixture = nullptr;
    }
    MAPIUninitialize();
    return 0;
}
