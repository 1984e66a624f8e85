// desk: the desktop calendar client that plays Outlook on the stand-in platform.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "automation/object_model.h"
#include "com/apartment.h"
#include "com/remote.h"
#include "core/instance.h"
#include "core/registration.h"
#include "first_start.h"
#include "mapi/mapi.h"
#include "ui/appointment_editor.h"
#include "ui/desk_app.h"
#include "ui/explorer_window.h"
#include "ui/screenshot.h"
#include "win/kernel.h"
#include "win/paths.h"

namespace {

// After answering a start by COM, the running desk stays this long even without clients, so
// the client that started the newcomer reaches it before it ends. A desk started by COM
// waits as long for its first use: a client that went to another desk meanwhile, or gave
// up, never comes, and nothing else would end it.
constexpr int kPingGraceMs = 5000;

constexpr const char* kUsage =
    R"(desk: the calendar client (it plays Outlook on this platform).

  desk                          open an explorer on the default calendar of the default profile
  desk -Embedding               start without a window (as a local server is started); it
                                writes nothing to the caller's streams, only to its log
                                <AppData>/Desk/desk.log
  desk --register [--outlook-version 11|12]
                                register desk as "outlook.exe" under App Paths and as the
                                local server of Outlook.Application, and write the
                                Outlook version value (11.0.0.8312; 12 gives 12.0.0.6423, with
                                appointment categories)
  desk --unregister             remove all of it
  desk --view day|workweek|week|month [--date YYYY-MM-DD] [--folder PATH]
                                the first explorer's view, date and folder
                                (PATH as "\\Mailbox - Ann\Inbox")
  desk --screenshot FILE [--shot explorer|editor]
                                save a picture of the first explorer (or of an editor on the
                                first appointment it shows) once it is drawn, print what it
                                shows, and end

Desk runs once: a later start hands its request (a window, or for -Embedding nothing) to the
running desk and ends once that desk has taken it; a desk that does not answer within 5 s is
ended and replaced.
Exit code 0 on success, 1 on a failure (with a message), 2 for bad arguments.
)";

struct Options {
    bool embedding = false;
    bool registerDesk = false;
    bool unregisterDesk = false;
    int major = 11;
    QString view = QStringLiteral("week");
    QString date;
    QString folder;
    QString screenshot;
    QString shot = QStringLiteral("explorer");
};

// Reads the command line into `o`; the reason when an argument is wrong, else empty.
std::string Parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](QString* out) {
            if (i + 1 >= argc) return false;
            *out = QString::fromLocal8Bit(argv[++i]);
            return true;
        };
        QString text;
        if (arg == "-Embedding" || arg == "/Embedding" || arg == "-embedding") {
            o->embedding = true;
        } else if (arg == "--register") {
            o->registerDesk = true;
        } else if (arg == "--unregister") {
            o->unregisterDesk = true;
        } else if (arg == "--outlook-version" || arg == "--view" || arg == "--folder" ||
                   arg == "--date" || arg == "--screenshot" || arg == "--shot") {
            QString* target = arg == "--view"         ? &o->view
                              : arg == "--folder"     ? &o->folder
                              : arg == "--date"       ? &o->date
                              : arg == "--screenshot" ? &o->screenshot
                              : arg == "--shot"       ? &o->shot
                                                      : &text;
            if (!value(target)) return arg + " needs a value";
            if (arg == "--outlook-version") {
                o->major = text.toInt();
                if (o->major != 11 && o->major != 12)
                    return "--outlook-version \"" + text.toStdString() +
                           "\": the version is 11 or 12";
            }
        } else {
            return "unknown argument \"" + arg + "\"";
        }
    }
    if (!o->date.isEmpty() && !QDate::fromString(o->date, Qt::ISODate).isValid())
        return "--date \"" + o->date.toStdString() + "\": not a date of the form YYYY-MM-DD";
    if (o->shot != QLatin1String("explorer") && o->shot != QLatin1String("editor"))
        return "--shot \"" + o->shot.toStdString() +
               "\": the picture is of the explorer or the editor";
    return {};
}

bool ViewFromText(const QString& text, desk::CalendarView* view) {
    static const std::pair<const char*, desk::CalendarView> kViews[] = {
        {"day", desk::CalendarView::kDay},
        {"workweek", desk::CalendarView::kWorkWeek},
        {"week", desk::CalendarView::kWeek},
        {"month", desk::CalendarView::kMonth}};
    for (const auto& [name, v] : kViews)
        if (text == QLatin1String(name)) {
            *view = v;
            return true;
        }
    return false;
}

const char* ViewName(desk::CalendarView view) {
    switch (view) {
        case desk::CalendarView::kDay:
            return "Day";
        case desk::CalendarView::kWorkWeek:
            return "Work Week";
        case desk::CalendarView::kWeek:
            return "Week";
        case desk::CalendarView::kMonth:
            return "Month";
    }
    return "?";
}

// Saves the picture once the calendar has been drawn and the window has settled.
void ScheduleScreenshot(desk::ExplorerWindow* explorer, const Options& options) {
    auto taken = std::make_shared<bool>(false);
    auto take = [=] {
        if (*taken) return;
        *taken = true;
        QTimer::singleShot(400, explorer, [=] {
            QWidget* target = explorer;
            if (options.shot == QLatin1String("editor")) {
                desk::DayRange r = explorer->calendar()->range();
                auto shown = explorer->appointments().Overlapping(
                    QDateTime(r.first, QTime(0, 0)).toUTC(),
                    QDateTime(r.last().addDays(1), QTime(0, 0)).toUTC());
                for (size_t index : shown) {
                    const desk::Appointment& a = explorer->appointments().items()[index];
                    if (a.label != 0 && !a.location.isEmpty()) {
                        target = explorer->OpenItem(a.entryId);
                        break;
                    }
                }
            }
            QTimer::singleShot(target == explorer ? 0 : 400, explorer, [=] {
                bool saved = target && desk::WindowPicture(target).save(options.screenshot);
                desk::DayRange r = explorer->calendar()->range();
                std::printf("window: %s\nview: %s\nrange: %s - %s\nappointments: %zu\n",
                            explorer->windowTitle().toUtf8().constData(),
                            explorer->showsCalendar() ? ViewName(explorer->calendar()->view()) : "List",
                            r.first.toString(Qt::ISODate).toUtf8().constData(),
                            r.last().toString(Qt::ISODate).toUtf8().constData(),
                            explorer->appointments().items().size());
                std::fflush(stdout);
                QApplication::exit(saved ? 0 : 1);
            });
        });
    };
    if (explorer->showsCalendar())
        QObject::connect(explorer->calendar(), &desk::CalendarPane::painted, explorer, take);
    else
        QTimer::singleShot(0, explorer, take);
}

// A desk that COM started for a client (-Embedding) must not write into the client's output:
// its standard streams leave the inherited ones for desk's log, <AppData>/Desk/desk.log
// (Qt's own warnings included), and its input is empty.
void DetachStreams() {
    std::string folder = win::GetSpecialFolder(win::CSIDL_APPDATA) + "/Desk";
    QDir().mkpath(QString::fromStdString(folder));
    int log =
        ::open((folder + "/desk.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0) log = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    int none = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::fflush(stdout);
    std::fflush(stderr);
    if (none >= 0) ::dup2(none, STDIN_FILENO);
    if (log >= 0) {
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
    }
    for (int fd : {log, none})
        if (fd > STDERR_FILENO) ::close(fd);
    std::fprintf(stderr, "%s desk %d started for a client (-Embedding)\n",
                 QDateTime::currentDateTime().toString(Qt::ISODate).toUtf8().constData(),
                 static_cast<int>(::getpid()));
}

// SIGTERM and SIGINT end desk as closing it does: the handler only writes to a pipe that the
// event loop watches.
int g_signalPipe[2] = {-1, -1};
void OnSignal(int) {
    char byte = 1;
    [[maybe_unused]] ssize_t written = ::write(g_signalPipe[1], &byte, 1);
}
void QuitOnSignals(QObject* owner) {
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, [] { QApplication::quit(); });
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
}

// No window of desk is shown (explorers and editors alike).
bool NoWindowShown() {
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible()) return false;
    return true;
}

// Calls of other processes are queued into this thread's apartment; the event loop runs
// them (the notifier may be called on any thread, so it only posts).
void PumpCallsInEventLoop(QApplication* application) {
    com::CoSetCallNotifier([application] {
        QMetaObject::invokeMethod(application, [] { com::CoRunPendingCalls(); },
                                  Qt::QueuedConnection);
    });
}

// Calls desk makes to other processes (events to their sinks, above all) wait in a nested
// event loop that also watches the call's descriptors, so desk keeps drawing, serving other
// clients, opening windows for a second start and hearing SIGTERM while an answer is out.
// Keys and mouse wait until the call is done (as Windows' default message filter has it), so
// the user cannot close what the waiting code still uses. Once the application quits, the
// waiting calls and every later one are cancelled, so desk ends at once. User-interface
// thread only.
bool g_callsCancelled = false;

bool WaitInEventLoop(const std::vector<pollfd>& fds, int timeoutMs) {
    if (g_callsCancelled) return false;
    QEventLoop loop;
    bool ready = false;
    auto wake = [&] {
        ready = true;
        loop.quit();
    };
    std::vector<std::unique_ptr<QSocketNotifier>> notifiers;
    for (const pollfd& watched : fds) {
        if (watched.fd < 0) continue;
        for (auto [events, type] : {std::pair{POLLIN, QSocketNotifier::Read},
                                    std::pair{POLLOUT, QSocketNotifier::Write}}) {
            if ((watched.events & events) == 0) continue;
            notifiers.push_back(std::make_unique<QSocketNotifier>(watched.fd, type));
            QObject::connect(notifiers.back().get(), &QSocketNotifier::activated, &loop, wake);
        }
    }
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, wake);
    if (timeoutMs >= 0) timer.start(timeoutMs);
    loop.exec(QEventLoop::ExcludeUserInputEvents);  // returns at once when quitting
    // QApplication::quit ends every loop of the thread, this one included.
    if (!ready) g_callsCancelled = true;
    return ready;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    desk::CalendarView view = desk::CalendarView::kWeek;
    std::string wrong = Parse(argc, argv, &options);
    if (wrong.empty() && !ViewFromText(options.view, &view))
        wrong = "--view \"" + options.view.toStdString() +
                "\": the view is day, workweek, week or month";
    if (!wrong.empty()) {
        std::fprintf(stderr, "desk: %s\n\n%s", wrong.c_str(), kUsage);
        return 2;
    }
    if (options.embedding) DetachStreams();
    if (options.registerDesk || options.unregisterDesk) {
        std::string program = QFileInfo(QString::fromLocal8Bit(argv[0])).absoluteFilePath().toStdString();
        win::LONG rc = options.registerDesk ? desk::RegisterDesk(program, options.major)
                                            : desk::UnregisterDesk();
        if (rc != win::ERROR_SUCCESS) {
            std::fprintf(stderr, "desk: the registry refused the change (error %ld)\n",
                         static_cast<long>(rc));
            return 1;
        }
        if (options.registerDesk)
            std::printf("Registered %s as %s, Outlook version %s.\n", program.c_str(),
                        desk::kOutlookProgram, desk::VersionText(options.major).c_str());
        return 0;
    }
    setup::FirstStartOfInstalledProgram();  // an installed desk prepares a new user

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Desk"));
    // Outlook's mutex, held from here to the end of the process (a killed process loses it).
    // Outlook runs once per user: a later start hands its request to the running desk.
    desk::Instance instance;
    std::string refused;
    if (!desk::StartInstance(
            options.embedding ? desk::StartRequest::kPing : desk::StartRequest::kWindow, &instance,
            &refused)) {
        std::fprintf(stderr, "desk: %s\n", refused.c_str());
        return 1;
    }
    if (instance.handedOver) {
        if (!options.embedding) std::puts("desk runs already; it has opened a new window.");
        return 0;
    }
    QuitOnSignals(&application);

    // The user-interface thread is desk's single-threaded apartment: every object of its
    // object model lives and is called there.
    if (com::FAILED(com::CoInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED))) {
        std::fputs("desk: COM could not start\n", stderr);
        return 1;
    }
    mapi::MAPIINIT_0 init{mapi::MAPI_INIT_VERSION, mapi::MAPI_MULTITHREAD_NOTIFICATIONS};
    if (com::FAILED(mapi::MAPIInitialize(&init))) {
        std::fputs("desk: the message store service could not start\n", stderr);
        return 1;
    }
    int rc = 0;
    // Runs while a client started by COM is on its way here. It outlives the block below: a
    // release notice that was queued before the notifier was taken back still runs when the
    // apartment ends (in CoUninitialize), and it looks at this timer.
    QTimer pingGrace;
    // Runs from the start by COM until the desk is first used (a client let go of it, a
    // window or editor closed): a client that never comes does not keep it for ever.
    QTimer startGrace;
    {
        std::unique_ptr<desk::DeskSession> session;
        mapi::HRESULT hr = desk::DeskSession::Logon(&session);
        if (com::FAILED(hr)) {
            std::fprintf(stderr,
                         "desk: no message store to open: log-on to the default profile failed "
                         "(0x%08X); create one with \"store demo\" or \"store profile\"\n",
                         static_cast<unsigned>(hr));
            rc = 1;
        } else {
            desk::EnsureVersionValue();  // a desk never registered still reports a version
            desk::DeskApp app(std::move(session), desk::RegisteredMajorVersion());
            desk::ObjectModel model(app);
            PumpCallsInEventLoop(&application);
            com::CoSetModalWait(&WaitInEventLoop);
            if (com::FAILED(model.Offer()))
                std::fputs("desk: its objects cannot be offered to other programs\n", stderr);
            // Like Outlook, desk ends when its last window has closed and no other program
            // holds one of its objects.
            QApplication::setQuitOnLastWindowClosed(false);
            pingGrace.setSingleShot(true);
            // The offers go in the same turn as the decision to end: a client's CreateInstance
            // queued behind it would otherwise get an Application that ends under its calls.
            // A release notice run in CoUninitialize finds the model gone (null).
            QPointer<desk::ObjectModel> offering(&model);
            auto endWhenIdle = [&pingGrace, &startGrace, offering] {
                if (NoWindowShown() && !pingGrace.isActive() && !startGrace.isActive() &&
                    offering && offering->WithdrawIfUnused())
                    QApplication::quit();
            };
            auto endWhenUsed = [&startGrace, endWhenIdle] {
                startGrace.stop();
                endWhenIdle();
            };
            QObject::connect(&pingGrace, &QTimer::timeout, endWhenIdle);
            startGrace.setSingleShot(true);
            QObject::connect(&startGrace, &QTimer::timeout, endWhenIdle);
            QObject::connect(&application, &QApplication::lastWindowClosed, endWhenUsed);
            QObject::connect(&app, &desk::DeskApp::editorClosed, endWhenUsed);
            com::CoSetRemoteReleaseNotifier(endWhenUsed);
            if (options.embedding) startGrace.start(kPingGraceMs);
            if (!options.embedding) {
                const desk::FolderInfo* folder = app.session().FindFolderByPath(options.folder);
                if (!options.folder.isEmpty() && folder == nullptr)
                    std::fprintf(stderr, "desk: there is no folder %s\n", options.folder.toUtf8().constData());
                desk::ExplorerWindow* explorer = app.NewExplorer(folder ? folder->entryId : QByteArray());
                explorer->SetView(view);
                if (!options.date.isEmpty())
                    explorer->GoToDate(QDate::fromString(options.date, Qt::ISODate));
                if (!options.screenshot.isEmpty()) ScheduleScreenshot(explorer, options);
            }
            // Later starts' requests (desk/core/instance.h), served from the event loop: at
            // once, then every 250 ms. A window is opened from a posted call, not inside the
            // timer's slot: while a window's event call waits (in a nested loop), the timer
            // then still looks again (Qt does not fire a timer inside its own slot).
            QTimer secondStart;
            auto serve = [&app, &pingGrace] {
                for (const desk::RequestQueue::Request& request : desk::RequestQueue::Take()) {
                    if (request.what == desk::StartRequest::kPing) {
                        pingGrace.start(kPingGraceMs);
                        desk::RequestQueue::Answer(request.from);
                        continue;
                    }
                    QMetaObject::invokeMethod(
                        &app,
                        [&app, from = request.from] {
                            // Answered first: the window's NewExplorer event may wait for a
                            // client's sink, and the newcomer must not take that for a hang.
                            desk::RequestQueue::Answer(from);
                            app.NewExplorer();
                        },
                        Qt::QueuedConnection);
                }
            };
            QObject::connect(&secondStart, &QTimer::timeout, serve);
            secondStart.start(250);
            QTimer::singleShot(0, &application, serve);
            rc = QApplication::exec();
            g_callsCancelled = true;  // desk ends: nobody waits for answers any more
            com::CoSetRemoteReleaseNotifier(nullptr);
            com::CoSetCallNotifier(nullptr);
        }
    }
    mapi::MAPIUninitialize();
    com::CoUninitialize();
    return rc;  // `instance` lets go of the mutex
}
