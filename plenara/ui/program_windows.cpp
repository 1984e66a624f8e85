/*
 * Opens the creation wizard and the management panel on demand, at most one of each at a time.
 * Both need the running application's merge context, fetched through the application_ callback on
 * each call; without it, unavailable_ answers instead. The windows delete themselves on close and
 * the QPointer members then read null, which is how a later call knows to build a fresh one.
 */
#include "ui/program_windows.h"

#include "app/appl.h"
#include "app/debug_log.h"
#include "app/desk_folder.h"
#include "app/automation.h"
#include "app/host.h"
#include "merge/library_engine.h"
#include "merge/store_event_engine.h"
#include "merge/merge_context.h"
#include "ui/frm_wizard.h"

namespace plenara {

FrmWizard* ProgramWindows::MakeWizard() {
    CAppl* appl = application_ ? application_() : nullptr;
    if (appl == nullptr || appl->mergeContext() == nullptr) {
        unavailable_.ShowWizard();
        return nullptr;
    }
    WizardServices services{host_, *appl->mergeContext(), {}, {}, {}};
    // Read when called, so the wizard sees whatever the panel has selected at that moment, or
    // nothing once the panel is closed.
    services.panelSelection = [this]() -> com::ComPtr<rdo::IRDOFolder> {
        return panel_ ? panel_->SelectedFolder() : nullptr;
    };
    services.addFoldersToKorrel = [appl] { return appl->AddFoldersToKorrel(); };
    services.showFolder = [this, appl](const std::string& entryId, const std::string& storeId) {
        // `line` is handed to ShowFolderInDesk so the log reports the step it reached; the error
        // is logged here and not passed on to the wizard.
        long line = 10;
        try {
            ShowFolderInDesk(appl->context(), entryId, storeId, line);
        } catch (const std::exception& error) {
            host_.LogException(error, "frmWizard_cmdFinish_Click()", line, LineComment(line));
        }
    };
    wizard_ = new FrmWizard(std::move(services));
    wizard_->setAttribute(Qt::WA_DeleteOnClose);
    wizard_->setStartedFromPanel(startedFromPanel_);
    return wizard_;
}

void ProgramWindows::ShowWizard() {
    if (!wizard_ && !MakeWizard()) return;
    DebugLog(host_, 0, "Wizard shown");
    wizard_->show();
    wizard_->raise();
    wizard_->activateWindow();
}

void ProgramWindows::ShowWizardModal(bool startedFromPanel) {
    // Sticky: once any call came from the panel the flag stays set, and every wizard made later
    // gets it through MakeWizard.
    startedFromPanel_ = startedFromPanel_ || startedFromPanel;
    // An open wizard is only brought to the front, even if it was opened modeless; no second,
    // modal one is made.
    if (wizard_) return ShowWizard();
    // exec blocks until the wizard closes; WA_DeleteOnClose then deletes it and wizard_ reads null
    // again.
    if (FrmWizard* wizard = MakeWizard()) wizard->exec();
}

namespace {

// The folder desk's active window shows, when it holds appointments.
std::string DeskCalendar(AppContext& context) {
    try {
        if (!context.outlookRunning || !context.outlook) return "";
        com::ComPtr<com::IDispatch> explorer = ObjectOf(CallMethod(context.outlook.Get(), u"ActiveExplorer"));
        com::ComPtr<com::IDispatch> folder = ObjectOf(GetProperty(explorer.Get(), u"CurrentFolder"));
        if (LongOf(GetProperty(folder.Get(), u"DefaultItemType")) != rdo::olAppointmentItem) return "";
        return TextOf(GetProperty(folder.Get(), u"EntryID"));
    } catch (const std::exception&) {
        return "";  // errors ignored: no folder is preselected
    }
}

}  // namespace

void ProgramWindows::ShowManagementPanel() {
    if (panel_) {
        panel_->raise();
        panel_->activateWindow();
        return;
    }
    CAppl* appl = application_ ? application_() : nullptr;
    if (appl == nullptr || appl->mergeContext() == nullptr) return unavailable_.ShowManagementPanel();
    PanelServices services{host_, *appl->mergeContext(), {}, {}};
    services.deskFolder = [appl] { return DeskCalendar(appl->context()); };
    services.detachFromEngines = [appl](const std::string& entryId) {
        if (appl->plenaraEngine()) appl->plenaraEngine()->RemoveFolder(entryId);
        if (appl->plenaraExEngine()) appl->plenaraExEngine()->RemoveFolder(entryId);
    };
    DebugLog(host_, 0, "Management panel shown");
    panel_ = new FrmManagementPanel(std::move(services));
    panel_->setAttribute(Qt::WA_DeleteOnClose);
    panel_->Init();
}

}  // namespace plenara
