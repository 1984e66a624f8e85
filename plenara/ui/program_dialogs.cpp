/*
 * Implements Dialogs by forwarding each call to the matching free function of the Qt forms, adding
 * the host, the merge database, the session and the parent widget the object was built with. The
 * wizard is not opened here but through the callback given at construction.
 */
#include "ui/program_dialogs.h"

#include "ui/frm_folder_list.h"
#include "ui/frm_no_users_selected.h"
#include "ui/frm_select_folder.h"
#include "ui/frm_select_color_schema.h"
#include "ui/progress_bar.h"

namespace plenara {

PickedFolders ProgramDialogs::SelectFolder(bool multiSelect) {
    return plenara::SelectFolder(host_, database_, session_, multiSelect, parent_);
}

short ProgramDialogs::GetColorSchema(short current) {
    return plenara::GetColorSchema(host_, current, parent_);
}

// The member list asks its no-members question through this object, so a replaced
// CreateBlankAppointment is the one it asks.
void ProgramDialogs::GetUsers(std::vector<CUser>& members, rdo::IRDOMail* item) {
    plenara::GetUsers(
        host_, session_, members, item,
        [this](const std::string& groupId, const std::string& storeId) {
            return CreateBlankAppointment(groupId, storeId);
        },
        parent_);
}

bool ProgramDialogs::CreateBlankAppointment(const std::string& groupId, const std::string& storeId) {
    return plenara::CreateBlankAppointment(host_, database_, groupId, storeId, parent_);
}

std::unique_ptr<ProgressWindow> ProgramDialogs::ShowProgress(const std::string& title) {
    return plenara::ShowProgress(host_, title, parent_);
}

void ProgramDialogs::ShowWizardModal(bool startedFromPanel) {
    // With no callback set, the request is dropped without any message.
    if (showWizard_) showWizard_(startedFromPanel);
}

}  // namespace plenara
