/*
 * The hidden main window. The constructor wires the four timers' handlers; LoadApplication creates
 * and starts the CAppl and shows the tray icon; Unload tears both down and, after a complete
 * start-up, runs Restart.exe and closes the program's windows. Tray clicks go through TrayMessage
 * to FillMenu, which rebuilds the popup from the Groups table plus fixed entries, and MenuCommand
 * maps a clicked index back to a command by its distance from the last entry. CheckOutlook, run by
 * TimerCheckOutlook, calls InitOL or CloseOL whenever desk starts or stops, and it polls the
 * new-start event for a second start.
 */
#include "app/frm_main.h"

#include <QApplication>
#include <QCursor>
#include <QPainter>
#include <QSystemTrayIcon>
#include <utility>

#include "app/appl.h"
#include "app/debug_log.h"
#include "app/desk_folder.h"
#include "app/event_pump.h"
#include "app/host.h"
#include "app/language.h"
#include "app/system.h"
#include "app/window.h"
#include "merge/database.h"
#include "merge/library_engine.h"
#include "merge/store_event_engine.h"
#include "win/kernel.h"
#include "win/shell.h"

namespace plenara {
namespace {

// The tray picture: a small calendar sheet.
QIcon TrayPicture() {
    QPixmap picture(32, 32);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(40, 70, 120), 2));
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(3, 5, 26, 24, 3, 3);
    painter.fillRect(4, 6, 24, 7, QColor(60, 110, 190));
    painter.setPen(QColor(40, 70, 120));
    painter.setFont(QFont(QStringLiteral("Sans"), 10, QFont::Bold));
    painter.drawText(QRect(3, 12, 26, 17), Qt::AlignCenter, QStringLiteral("P"));
    return QIcon(picture);
}

std::string TimerLine(long line) {
    return "Line = " + std::to_string(line);  // the timers write it without a leading blank
}

}  // namespace

FrmMain::FrmMain(Host& host, HostWindows& windows, std::string commandLine)
    : host_(host), windows_(windows), commandLine_(std::move(commandLine)) {
    setWindowTitle(QStringLiteral("Form1"));
    setWindowIcon(TrayPicture());
    // Each timer is off until something arms it; the merge engines arm the two quiet-period
    // timers and the synchronisation timer, start-up the Outlook watch.
    for (VbTimer* timer : {&TimerManageItems, &TimerCheckOutlook, &TimerSync, &TimerManageItemsEX})
        timer->SetEnabled(false);
    // Only the two quiet-period timers get an interval here, one second each.
    TimerManageItems.SetInterval(1000);
    TimerManageItemsEX.SetInterval(1000);
    TimerCheckOutlook.SetHandler([this] { CheckOutlook(); });
    // Disabling first makes each quiet-period timer fire once per arming, so ManageItems runs a
    // single time for each quiet second that follows activity.
    TimerManageItems.SetHandler([this] {
        TimerManageItems.SetEnabled(false);
        if (appl_ && appl_->plenaraEngine()) appl_->plenaraEngine()->ManageItems();
    });
    TimerManageItemsEX.SetHandler([this] {
        TimerManageItemsEX.SetEnabled(false);
        if (appl_ && appl_->plenaraExEngine()) appl_->plenaraExEngine()->ManageItems();
    });
    // A synchronisation pass; the timer is re-armed when it has ended.
    TimerSync.SetHandler([this] {
        TimerSync.SetEnabled(false);
        if (appl_ && appl_->plenaraExEngine()) appl_->plenaraExEngine()->Synchronize();
        // Re-armed only after Synchronize returns, so a slow pass never overlaps the next tick.
        TimerSync.SetEnabled(true);
    });
    mnuFile_.setTitle(QStringLiteral("&File"));
}

FrmMain::~FrmMain() {
    // Running Unload again here is harmless: loaded_ is exchanged to false, so Restart.exe and the
    // window closing happen at most once.
    Unload();
}

bool FrmMain::LoadApplication() {
    long line = 10;
    try {
        // line marks the step for the error prompt: 10 creating the object, 20 Init, 30 the icon.
        appl_ = std::make_unique<CAppl>(host_, windows_, *this, commandLine_);
        line = 20;
        // A false Init leaves loaded_ false, so Unload later skips the restart steps.
        if (!appl_->Init()) return false;
        loaded_ = true;
        line = 30;
        AddIcon();
        return true;
    } catch (const std::exception& error) {
        ErrorInfo info = ErrorFromException(error);
        // Start-up errors are shown directly instead of logged, e.g. "<number> <text>
        // frmMain_LoadApplication() Line = 20 ...".
        host_.prompt.Ask(PromptRequest{std::to_string(info.number) + " " + info.description +
                                       " frmMain_LoadApplication() Line = " + std::to_string(line) +
                                       " RegisterApplicationRestart N = 0"});
        return false;
    }
}

void FrmMain::Unload() {
    try {
        RemoveIcon();
        tray_.reset();
        for (VbTimer* timer : {&TimerManageItems, &TimerCheckOutlook, &TimerSync, &TimerManageItemsEX})
            timer->SetEnabled(false);
        // The timers are stopped before the application object goes, so no tick starts engine work
        // during teardown.
        appl_.reset();
        // A start-up that did not come up (or handed over to the running program) ends here.
        if (!std::exchange(loaded_, false)) return;
        std::string restart = host_.programFolder + "Restart.exe";
        if (FileExists(restart)) win::ShellExecute("open", restart, "", host_.programFolder);
        CloseWindowsByTitle("Plenara");
    } catch (...) {
    }
}

void FrmMain::AddIcon() {
    // Set even when no tray exists, so iconShown() reports the icon as wanted.
    iconShown_ = true;
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;  // the program runs without an icon
    // The tray object and its signal connection are made once and reused by later AddIcon calls.
    if (!tray_) {
        tray_ = std::make_unique<QSystemTrayIcon>(windowIcon());
        tray_->setToolTip(QStringLiteral("Plenara"));
        connect(tray_.get(), &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason reason) {
                    if (reason == QSystemTrayIcon::Trigger) TrayMessage(kTrayLeftDown);
                    if (reason == QSystemTrayIcon::DoubleClick) TrayMessage(kTrayLeftDoubleClick);
                    if (reason == QSystemTrayIcon::Context) TrayMessage(kTrayRightDown);
                });
    }
    tray_->show();
}

void FrmMain::RemoveIcon() {
    iconShown_ = false;
    if (tray_) tray_->hide();
}

void FrmMain::TrayMessage(int message) {
    try {
        switch (message) {
            case kTrayLeftDown:
                // A single click waits out the double-click delay while events run; a double-click
                // arriving in that time sets bDblClick_ and suppresses the menu.
                WaitLettingEventsRun(kDoubleClickDelayMs);
                if (!bDblClick_) {
                    FillMenu();
                    PopUpMenu();
                }
                // Reset in both cases, so the next single click starts fresh.
                bDblClick_ = false;
                break;
            case kTrayLeftDoubleClick:
                bDblClick_ = true;
                if (appl_) appl_->SecondStart();
                break;
            case kTrayRightDown:
                FillMenu();
                PopUpMenu();
                break;
            default:
                break;
        }
    } catch (const std::exception& error) {
        host_.LogException(error, "frmMain_Form_MouseMove()", 10, LineComment(10));
    }
}

void FrmMain::PopUpMenu() {
    activateWindow();
    mnuFile_.popup(QCursor::pos());
}

QAction* FrmMain::AddEntry(const QString& caption) {
    // A "-" caption becomes a separator, yet it still gets an index and a connection, which keeps
    // the indices aligned with the fixed tail and oGroupFolders_.
    QAction* entry = caption == QStringLiteral("-") ? mnuFile_.addSeparator() : mnuFile_.addAction(caption);
    int index = static_cast<int>(mnuFilesList_.size());
    connect(entry, &QAction::triggered, this, [this, index] { MenuCommand(index); });
    mnuFilesList_.push_back(entry);
    return entry;
}

void FrmMain::FillMenu() {
    long line = 10;
    try {
        mnuFile_.clear();
        // Slot 0 is null, so the first group folder gets index 1, matching ShowFolder's index - 1.
        mnuFilesList_.assign(1, nullptr);  // the template entry, never shown
        oGroupFolders_.clear();
        line = 20;
        CDatabase* database = appl_ ? appl_->database() : nullptr;
        auto records = database ? database->OpenRecordset("SELECT GroupID,StoreID FROM Groups") : nullptr;
        // The group section appears only when the first record has a non-empty GroupID.
        if (records && !records->eof() && !FieldText(*records, 0).empty()) {
            line = 30;
            for (; !records->eof(); records->MoveNext())
                oGroupFolders_.emplace_back(FieldText(*records, 0), FieldText(*records, 1));
            rdo::IRDOSession* session = appl_->session();
            for (const auto& [entryId, storeId] : oGroupFolders_) {
                // A folder that no longer opens keeps its place as a separator.
                QString caption = QStringLiteral("-");
                com::ComPtr<rdo::IRDOFolder> folder;
                com::Variant store(storeId.c_str());
                if (session != nullptr &&
                    com::SUCCEEDED(session->GetFolderFromID(com::Bstr(entryId).get(),
                                                            store.get(), folder.Put())) &&
                    folder) {
                    com::Bstr name;
                    if (com::SUCCEEDED(folder->get_Name(name.Put())))
                        caption = QString::fromStdString(name.utf8());
                }
                AddEntry(caption);
            }
            // A separator closes the group section.
            AddEntry(QStringLiteral("-"));
        }
        line = 40;
        // The fixed tail always has six entries, so when last is the final index: hide is last,
        // about is last - 2, panel is last - 4 and wizard is last - 5, which MenuCommand relies
        // on.
        for (const char* key : {"wizard", "panel", "-", "about", "-", "hide"})
            AddEntry(std::string(key) == "-" ? QStringLiteral("-")
                                             : QString::fromStdString(GetString(host_, "frmMain", key)));
    } catch (const std::exception& error) {
        host_.LogException(error, "frmMain_FillMenu()", line, LineComment(line));
    }
}

void FrmMain::MenuCommand(int index) {
    try {
        int last = static_cast<int>(mnuFilesList_.size()) - 1;
        // Example: two groups give folders 1–2, separator 3, wizard 4, panel 5, separator 6, about
        // 7, separator 8 and hide 9; last is 9, so 9 removes the icon, 7 shows About, 5 the panel
        // and 4 the wizard, while 3, 6 and 8 fall to ShowFolder.
        if (index == last)
            RemoveIcon();
        else if (last == index + 2) {
            if (host_.lib) host_.lib->ShowAbout();
        } else if (last == index + 4)
            windows_.ShowManagementPanel();
        else if (last == index + 5)
            windows_.ShowWizard();
        else
            ShowFolder(index);
    } catch (const std::exception& error) {
        host_.LogException(error, "frmMain_mnuFilesList_Click()", 10, LineComment(10));
    }
}

void FrmMain::ShowFolder(int index) {
    long line = 10;
    try {
        // Indices outside 1 to the folder count, such as the separators of the fixed tail, do
        // nothing.
        if (!appl_ || index < 1 || index > static_cast<int>(oGroupFolders_.size())) return;
        const auto& [entryId, storeId] = oGroupFolders_[static_cast<size_t>(index - 1)];
        // line is passed by reference so that ShowFolderInDesk's step label (20, 30 or 40) reaches
        // the log.
        ShowFolderInDesk(appl_->context(), entryId, storeId, line);
    } catch (const std::exception& error) {
        host_.LogException(error, "frmMain_ShowFolder()", line, LineComment(line));
    }
}

void FrmMain::CheckOutlook() {
    // checking_ stops a re-entered tick while InitOL or CloseOL lets events run.
    if (checking_ || !appl_) return;
    checking_ = true;
    long line = 10;
    bool secondStart = false;
    try {
        // A zero timeout only polls the new-start event; the second start itself is handled after
        // the tick.
        secondStart = win::WaitForSingleObject(appl_->newStartEvent(), 0) == win::WAIT_OBJECT_0;
        line = 20;
        AppContext& context = appl_->context();
        if (IsOutlook(host_)) {
            if (!context.outlookRunning) {
                DebugLog(host_, 1, "", "Before InitOL");
                // The flag changes before InitOL, and before CloseOL below, so each start or stop
                // of desk is acted on once, even if that call throws.
                context.outlookRunning = true;
                appl_->InitOL();
            }
        } else if (context.outlookRunning) {
            line = 30;
            context.outlookRunning = false;
            appl_->CloseOL();
        }
    } catch (const std::exception& error) {
        host_.LogException(error, "frmMain_TimerCheckOutlook_Timer()", line, TimerLine(line));
    }
    // Cleared outside the try, so an exception never leaves the watch locked.
    checking_ = false;
    // The windows of a second start open after this tick: a timer does not fire again while its
    // own handler runs, so a window shown modally from here would hold the watch until it closed.
    if (secondStart)
        QMetaObject::invokeMethod(
            this, [this] { if (appl_) appl_->SecondStart(); }, Qt::QueuedConnection);
}

}  // namespace plenara
