// The program-wide state that the application object, the hidden main window and the
// explorer wrappers share: the host's services, the windows that commands open, the main
// window, and what the program knows of the running desk client (Outlook).
//
// Owned by the application object; used on the user-interface thread only.
#pragma once

#include <string>

#include "com/automation.h"
#include "com/unknown.h"

class QWidget;

namespace plenara {

struct Host;

// The windows that the tray menu, the explorer menu and a second start open.
class HostWindows {
  public:
    virtual ~HostWindows() = default;
    virtual void ShowWizard() = 0;           // the creation wizard, modeless
    virtual void ShowManagementPanel() = 0;  // the management panel
    // The creation wizard, modal (from the management panel, with `startedFromPanel`).
    virtual void ShowWizardModal(bool startedFromPanel) {
        (void)startedFromPanel;
        ShowWizard();
    }
};

// The program's windows while the wizard and the management panel are not part of it: each
// command logs that its window is not available.
class UnavailableWindows : public HostWindows {
  public:
    explicit UnavailableWindows(Host& host) : host_(host) {}
    void ShowWizard() override;
    void ShowManagementPanel() override;

  private:
    Host& host_;
};

struct AppContext {
    AppContext(Host& h, HostWindows& w, QWidget* form) : host(h), windows(w), mainForm(form) {}

    Host& host;
    HostWindows& windows;
    QWidget* mainForm;                     // frmMain, hidden
    bool outlookRunning = false;           // bOutlookRunning: desk was found at the last check
    std::string folderToShow;              // sFolderToShow: EntryID to show once a menu is added
    com::ComPtr<com::IDispatch> outlook;   // oOutlook: desk's Application while attached
};

}  // namespace plenara
