// The windows that the merge engines, the wizard and the management panel open: the folder
// pickers, the colour-schema question, the member list of an appointment made in a Plenara
// folder with its no-members question, the progress window and the modal wizard. Every caller
// reaches them through Dialogs, so tests put a fake in their place as they do for the prompt;
// the program's implementation shows the Qt forms.
//
// User-interface thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "com/unknown.h"
#include "merge/database.h"
#include "outlook/rdo.h"

namespace plenara {

// The plain progress window (ProgressBar): its caller sets the range, the value and the label;
// destroying it closes the window.
class ProgressWindow {
  public:
    virtual ~ProgressWindow() = default;
    virtual void SetRange(int minimum, int maximum) = 0;
    virtual void SetValue(int value) = 0;
    virtual void SetLabel(const std::string& text) = 0;
};

// The folders a picker returns, in the order of the tree; nullopt when it was cancelled.
using PickedFolders = std::optional<std::vector<com::ComPtr<rdo::IRDOFolder>>>;

class Dialogs {
  public:
    virtual ~Dialogs() = default;

    // frmSelectFolder.SelectFolder: every folder of every store as a tree; one folder, or with
    // `multiSelect` every checked one.
    virtual PickedFolders SelectFolder(bool multiSelect) = 0;
    // frmSelectColorSchema.GetColorSchema: the schema chosen, `current` preselected (0 as 3).
    virtual short GetColorSchema(short current) = 0;
    // frmFolderList.GetUsers: `members` holds the Plenara folder's members (one per source
    // folder, in order); on return only those the user picked, possibly none. `item` is the
    // appointment created in the Plenara folder.
    virtual void GetUsers(std::vector<CUser>& members, rdo::IRDOMail* item) = 0;
    // frmNoUsersSelected.CreateBlankAppointment: whether an appointment may stay in the
    // Plenara folder without members (asked unless the folder's Blank says not to).
    virtual bool CreateBlankAppointment(const std::string& groupId, const std::string& storeId) = 0;
    // ProgressBar: shown until the returned window is destroyed.
    virtual std::unique_ptr<ProgressWindow> ShowProgress(const std::string& title) = 0;
    // frmWizard, modal; `startedFromPanel` is bStartedFromMP.
    virtual void ShowWizardModal(bool startedFromPanel) = 0;
};

}  // namespace plenara
