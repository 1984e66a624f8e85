// Plenara: the host program. No main window: a tray icon, the "&Plenara" menu in desk's
// explorer windows, and the hidden main window that starts and ends everything.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QStringList>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "app/app_context.h"
#include "app/appl.h"
#include "app/event_pump.h"
#include "app/frm_main.h"
#include "app/host.h"
#include "app/prompt.h"
#include "app/system.h"
#include "first_start.h"
#include "ui/program_windows.h"

namespace {

constexpr char kUsage[] =
    "usage: Plenara [start] | --help\n"
    "\n"
    "Starts Plenara: a tray icon (where the desktop has a tray) and the \"&Plenara\" menu in\n"
    "every window of desk (Outlook) while desk runs. A second start asks the running program\n"
    "for its windows and ends. \"start\" as the whole command line opens them right away.\n"
    "SIGTERM or SIGINT ends the program as the system's session end does.\n"
    "Exit code 0 after a normal end or a hand-over, 1 when start-up failed (the reason and what\n"
    "to do on standard error), 2 for bad arguments.\n";

// The program's message boxes; during start-up each is also printed on the terminal, as the
// person who started the program may not see the box (or the program ends right after it).
class StartupPrompt : public plenara::Prompt {
  public:
    plenara::PromptAnswer Ask(const plenara::PromptRequest& request) override {
        if (echo) {
            std::fprintf(stderr, "Plenara: %s\n", request.text.c_str());
            echoed = true;
        }
        return boxes_.Ask(request);
    }
    bool echo = true;
    bool echoed = false;  // a box was shown and printed

  private:
    plenara::MessageBoxPrompt boxes_;
};

// "start" (any letter case) as the only argument, or none; Qt's own options are gone by now.
bool ArgumentsKnown(const QStringList& arguments) {
    return arguments.isEmpty() ||
           (arguments.size() == 1 && plenara::IsStartCommand(arguments[0].toStdString()));
}

// SIGTERM and SIGINT end the program through its event loop: the handler only writes to a
// pipe that the loop watches.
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

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    setup::FirstStartOfInstalledProgram();  // an installed Plenara prepares a new user
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Plenara"));
    QStringList arguments = QApplication::arguments().mid(1);
    if (!ArgumentsKnown(arguments)) {
        std::fprintf(stderr, "Plenara: unknown argument \"%s\"\n%s",
                     arguments.join(QLatin1Char(' ')).toLocal8Bit().constData(), kUsage);
        return 2;
    }
    QApplication::setQuitOnLastWindowClosed(false);  // no main window; the tray menu's boxes close
    QuitOnSignals(&application);
    int rc = 0;
    try {
        plenara::ApartmentPump pump;
        StartupPrompt prompt;
        plenara::Host host(prompt, nullptr);
        host.programFolder = plenara::ProgramFolder();
        plenara::ProgramWindows windows(host);
        plenara::FrmMain frmMain(host, windows, arguments.join(QLatin1Char(' ')).toStdString());
        windows.SetApplication([&frmMain] { return frmMain.appl(); });
        bool loaded = frmMain.LoadApplication();
        prompt.echo = false;
        if (loaded) {
            rc = QApplication::exec();
        } else if (frmMain.appl() && frmMain.appl()->handedOver()) {
            rc = 0;  // a second start has handed over
        } else {
            // A failed start-up shows no icon and ends, saying why and what to do.
            rc = 1;
            if (const plenara::CAppl* appl = frmMain.appl();
                appl && !appl->startFailure().reason.empty()) {
                if (!prompt.echoed)  // else the box's text has been printed already
                    std::fprintf(stderr, "Plenara: start-up failed: %s\n",
                                 appl->startFailure().reason.c_str());
                std::fprintf(stderr, "Plenara: %s\n", appl->startFailure().hint.c_str());
            }
        }
        frmMain.Unload();
    } catch (...) {
        rc = 1;
    }
    return rc;
}
