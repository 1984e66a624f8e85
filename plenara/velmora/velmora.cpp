// libLibVelmora.so: the maker's helper library as this project ships it. It keeps a log
// file in the user's data folder, shows an about box, opens help topics with the desktop's
// opener (xdg-open) and writes problem reports. One host per process; the calls come from
// the host's user-interface thread, and a mutex guards the library's state all the same.
#include "velmora/velmora.h"

#include <sys/utsname.h>

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QVBoxLayout>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "win/paths.h"

namespace {

// At most this many of the log's last lines go into a problem report.
constexpr size_t kReportLines = 50;

struct State {
    std::mutex mutex;
    VelmoraModule module = nullptr;
    std::string product = "Plenara";
    std::string version;
    std::string helpFolder;
    VelmoraTextFunction addinPath = nullptr;
};

// One state per process, built on first use; every exported function reads or writes it.
State& Library() {
    static State state;
    return state;
}

// Maps a null host text to an empty string, so no std::string is ever built from nullptr.
std::string Text(const char* text) {
    return text != nullptr ? text : "";
}

// The library's folder in the user's data folder, created when missing.
std::filesystem::path DataFolder() {
    std::filesystem::path folder =
        std::filesystem::path(win::GetSpecialFolder(win::CSIDL_APPDATA)) / "Velmora" / "LibVelmora";
    std::error_code error;
    // A folder that cannot be made is not reported here; AppendLog's writes then come to nothing,
    // and LibVelmoraReportProblem returns -1 when its file does not open.
    std::filesystem::create_directories(folder, error);
    return folder;
}

// The log is named after the product, so it is Plenara.log until LibVelmoraInitEx brings another
// name.
std::filesystem::path LogPath(const State& state) {
    return DataFolder() / (state.product + ".log");
}

std::string Timestamp(const char* format) {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    char text[64];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

void AppendLog(const State& state, const std::string& line) {
    // The file is opened in append mode and closed again for every line, so each line is written
    // out before the call returns and RecentLogLines finds it.
    std::ofstream log(LogPath(state), std::ios::app);
    log << Timestamp("%Y-%m-%d %H:%M:%S") << ' ' << line << '\n';
}

// The last lines of the log.
std::deque<std::string> RecentLogLines(const State& state) {
    std::deque<std::string> lines;
    std::ifstream log(LogPath(state));
    // Keeps a sliding window: with 120 lines in the log, the first 70 are dropped as they are
    // read, leaving the last 50.
    for (std::string line; std::getline(log, line);) {
        lines.push_back(line);
        if (lines.size() > kReportLines) lines.pop_front();
    }
    return lines;
}

// Dialogs need a QApplication; under a QCoreApplication or none at all, the callers return -1 or
// write to standard error.
bool HaveWidgets() {
    return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
}

// A window that stays until the user closes it; the host's event loop keeps running.
void ShowModeless(QWidget* window) {
    // The window deletes itself once closed, so the widgets made with new in the callers are freed
    // with it.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) long LibVelmoraInitEx(VelmoraModule module,
                                                             const VelmoraInitRecord* record) {
    State& state = Library();
    std::lock_guard lock(state.mutex);
    // The module is stored even when the record is then refused.
    state.module = module;
    // A record shorter than this build's 68 bytes gets -1 and leaves the product, version, help
    // folder and add-in path as they were.
    if (record == nullptr || record->cbSize < sizeof(VelmoraInitRecord)) return -1;
    // A null or empty product name keeps the current one, which is Plenara until a host names
    // another.
    if (record->productName != nullptr && *record->productName != '\0')
        state.product = record->productName;
    state.version = Text(record->productVersion);
    state.helpFolder = Text(record->helpFolder);
    // Only the function pointer is kept; it is called later, when a report is written.
    state.addinPath = record->addinPath;
    return 0;
}

__attribute__((visibility("default"))) long LibVelmoraInitComplete(VelmoraModule) {
    State& state = Library();
    std::lock_guard lock(state.mutex);
    AppendLog(state, "[info] initialisation complete");
    return 0;
}

__attribute__((visibility("default"))) long LibVelmoraLogMsg(VelmoraModule, const char* text,
                                                             long line, const char* source,
                                                             long level, long category) {
    State& state = Library();
    std::lock_guard lock(state.mutex);
    // One line label: a source that names it ("... Line = 50", as the host's reports do)
    // keeps it as it is; otherwise the label follows, unless there is none.
    std::string where = Text(source);
    if (line != 0 && where.find("Line = " + std::to_string(line)) == std::string::npos)
        where += " (line " + std::to_string(line) + ")";
    // The logged line reads "[level/category] where: text", after the timestamp.
    AppendLog(state, "[" + std::to_string(level) + "/" + std::to_string(category) + "] " + where +
                         ": " + Text(text));
    return 0;
}

__attribute__((visibility("default"))) long LibVelmoraShowAbout(VelmoraModule) {
    State& state = Library();
    std::string product, version;
    {
        std::lock_guard lock(state.mutex);
        product = state.product;
        version = state.version;
    }
    // The state is copied under the lock first, so the dialog is built without holding it.
    if (!HaveWidgets()) return -1;
    auto* dialog = new QDialog;
    dialog->setObjectName("VelmoraAbout");
    dialog->setWindowTitle(QString::fromStdString("About " + product));
    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(new QLabel(QString::fromStdString("<b>" + product + "</b>"), dialog));
    layout->addWidget(new QLabel(QString::fromStdString("Version " + version), dialog));
    layout->addWidget(new QLabel(QStringLiteral("Velmora"), dialog));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    layout->addWidget(buttons);
    ShowModeless(dialog);
    return 0;
}

__attribute__((visibility("default"))) long LibVelmoraShowContextHelp(VelmoraModule,
                                                                      const char* helpFile) {
    State& state = Library();
    std::string topic = Text(helpFile);
    if (topic.empty()) return -1;
    {
        std::lock_guard lock(state.mutex);
        // A relative topic is joined to the help folder by plain concatenation, so the folder must
        // end in its own separator for the two to form a path.
        if (topic.front() != '/') topic = state.helpFolder + topic;
    }
    // startDetached reports only whether xdg-open could be launched; whether the topic then opens
    // is not seen here.
    return QProcess::startDetached(QStringLiteral("xdg-open"), {QString::fromStdString(topic)})
               ? 0
               : -1;
}

__attribute__((visibility("default"))) long LibVelmoraReportProblem(VelmoraModule) {
    State& state = Library();
    std::filesystem::path report;
    {
        std::lock_guard lock(state.mutex);
        // The report is written entirely under the lock, so the add-in path callback and the
        // reading of the log both run while no other call can change the state.
        report = DataFolder() / (state.product + "-report-" + Timestamp("%Y%m%d-%H%M%S") + ".txt");
        std::ofstream out(report);
        utsname system{};
        uname(&system);
        out << "Problem report of " << state.product << " " << state.version << "\n"
            << "Created: " << Timestamp("%Y-%m-%d %H:%M:%S") << "\n"
            << "Add-in path: " << Text(state.addinPath ? state.addinPath() : nullptr) << "\n"
            << "System: " << system.sysname << " " << system.release << " " << system.machine
            << "\n"
            << "Qt: " << qVersion() << "\n\nRecent log lines:\n";
        for (const std::string& line : RecentLogLines(state))
            out << line << "\n";
        // A failed write, or a file that did not open, returns -1 before anything is shown.
        if (!out) return -1;
    }
    std::string where = "A problem report was written to " + report.string() +
                        ". Please send this file to Velmora support.";
    // Without widgets the report's path still reaches the user on standard error, and the call
    // counts as a success.
    if (!HaveWidgets()) {
        std::fprintf(stderr, "%s\n", where.c_str());
        return 0;
    }
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Problem report"),
                                QString::fromStdString(where), QMessageBox::Ok);
    box->setObjectName("VelmoraReport");
    ShowModeless(box);
    return 0;
}

}  // extern "C"
