// frmMain: the program's hidden main window (caption "Form1", never shown). It holds the four
// timers, the tray icon with its popup menu, and starts and ends the program
// (LoadApplication, Unload).
//
// The tray's mouse messages keep their numbers: 513 left button down (the menu after the
// double-click delay of 500 ms), 515 left double-click (second start), 516 right button down
// (the menu at once). Where the desktop has no tray the program runs without an icon.
//
// User-interface thread only.
#pragma once

#include <QMenu>
#include <QPoint>
#include <QWidget>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/vb_timer.h"

class QSystemTrayIcon;

namespace plenara {

class CAppl;
class HostWindows;
struct Host;

inline constexpr int kTrayLeftDown = 513;
inline constexpr int kTrayLeftDoubleClick = 515;
inline constexpr int kTrayRightDown = 516;
inline constexpr int kDoubleClickDelayMs = 500;

class FrmMain : public QWidget {
  public:
    FrmMain(Host& host, HostWindows& windows, std::string commandLine);
    ~FrmMain() override;

    // Creates the application object and starts it; adds the tray icon when start-up came
    // up completely. False when it did not.
    bool LoadApplication();
    // The end of the program, in order: tray icon, application object, Restart.exe from the
    // program's folder when it is there, this program's windows titled "Plenara".
    void Unload();

    void AddIcon();
    void RemoveIcon();
    bool iconShown() const { return iconShown_; }

    // A mouse message of the tray icon.
    void TrayMessage(int message);
    // Rebuilds the popup menu from the merge database.
    void FillMenu();
    // The command of menu entry `index`, decided by its distance to the last index.
    void MenuCommand(int index);
    void ShowFolder(int index);

    QMenu& menu() { return mnuFile_; }
    // The entries of the popup, index 0 being the hidden template; null for none.
    const std::vector<QAction*>& entries() const { return mnuFilesList_; }
    CAppl* appl() { return appl_.get(); }

    VbTimer TimerManageItems;
    VbTimer TimerCheckOutlook;
    VbTimer TimerSync;
    VbTimer TimerManageItemsEX;

  private:
    void CheckOutlook();
    void PopUpMenu();
    QAction* AddEntry(const QString& caption);

    Host& host_;
    HostWindows& windows_;
    std::string commandLine_;
    std::unique_ptr<CAppl> appl_;  // oAppl
    QMenu mnuFile_;
    std::vector<QAction*> mnuFilesList_;
    std::vector<std::pair<std::string, std::string>> oGroupFolders_;  // (GroupID, StoreID)
    std::unique_ptr<QSystemTrayIcon> tray_;
    bool loaded_ = false;  // start-up came up completely
    bool iconShown_ = false;
    bool bDblClick_ = false;
    bool checking_ = false;  // a watch tick in progress (it lets events run)
};

}  // namespace plenara
