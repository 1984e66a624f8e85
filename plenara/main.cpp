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
    "usage: Plenara [start]\n"
    "\n"
    "Starts Plenara: a tray icon (where the desktop has a tray) and the \"&Plenara\" menu in\n"
    "every window of desk (Outlook) while desk runs. A second start asks the running program\n"
    "for its windows and ends. \"start\" as the whole command line opens them right away.\n"
    "SIGTERM or SIGINT ends the program as the system's session end does.\n";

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
    QApplication::setQuitOnLastWindowClosed(false);  // no main window; the tray menu's boxes close
    QuitOnSignals(&application);
    int rc = 0;
    try {
        plenara::ApartmentPump pump;
        plenara::MessageBoxPrompt prompt;
        plenara::Host host(prompt, nullptr);
        host.programFolder = plenara::ProgramFolder();
        plenara::ProgramWindows windows(host);
        QStringList arguments = QApplication::arguments().mid(1);
        plenara::FrmMain frmMain(host, windows, arguments.join(QLatin1Char(' ')).toStdString());
        windows.SetApplication([&frmMain] { return frmMain.appl(); });
        if (frmMain.LoadApplication()) {
            rc = QApplication::exec();
        } else {
            // A failed start-up shows no icon and ends; a second start has handed over.
            rc = frmMain.appl() && frmMain.appl()->handedOver() ? 0 : 1;
        }
        frmMain.Unload();
    } catch (...) {
        rc = 1;
    }
    return rc;
}
