// The program's windows for the tray menu, desk's "&Plenara" menu, a second start and the
// helper library's wizard callback: the creation wizard (modeless, or modal from the management
// panel) and the management panel, on the running application's session and merge database.
//
// Made before the hidden main window and outliving it; user-interface thread only.
#pragma once

#include <QPointer>
#include <functional>

#include "app/app_context.h"
#include "ui/frm_management_panel.h"
#include "ui/frm_wizard.h"
#include "outlook/rdo.h"

namespace plenara {

class CAppl;



class ProgramWindows : public HostWindows {
  public:
    explicit ProgramWindows(Host& host) : unavailable_(host), host_(host) {}

    // The running application (null until start-up made it, and after it ended).
    void SetApplication(std::function<CAppl*()> application) { application_ = std::move(application); }
    // A wizard that is open already comes to the front instead of a second one.
    void ShowWizard() override;
    void ShowWizardModal(bool startedFromPanel) override;
    // The panel opens once (Init); a panel that is open comes to the front.
    void ShowManagementPanel() override;

    // The open wizard and panel (null when none is).
    FrmWizard* wizard() const { return wizard_.data(); }
    FrmManagementPanel* panel() const { return panel_.data(); }

  private:
    // The wizard on the application's services; null before start-up has made them.
    FrmWizard* MakeWizard();

    UnavailableWindows unavailable_;
    Host& host_;
    std::function<CAppl*()> application_;
    QPointer<FrmWizard> wizard_;
    QPointer<FrmManagementPanel> panel_;
    // bStartedFromMP: once the panel has started the wizard, later runs are started from it too.
    bool startedFromPanel_ = false;
};

}  // namespace plenara
