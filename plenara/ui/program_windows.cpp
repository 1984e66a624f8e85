#include "ui/program_windows.h"

#include "app/appl.h"
#include "app/debug_log.h"
#include "app/desk_folder.h"
#include "app/host.h"
#include "merge/merge_context.h"
#include "ui/frm_wizard.h"

namespace plenara {

FrmWizard* ProgramWindows::MakeWizard() {
    CAppl* appl = application_ ? application_() : nullptr;
    if (appl == nullptr || appl->mergeContext() == nullptr) {
        unavailable_.ShowWizard();
        return nullptr;
    }
    WizardServices services{host_, *appl->mergeContext(), {}, {}, panelSelection_};
    services.addFoldersToKorrel = [appl] { return appl->AddFoldersToKorrel(); };
    services.showFolder = [this, appl](const std::string& entryId, const std::string& storeId) {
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
    startedFromPanel_ = startedFromPanel_ || startedFromPanel;
    if (wizard_) return ShowWizard();
    if (FrmWizard* wizard = MakeWizard()) wizard->exec();
}

}  // namespace plenara
