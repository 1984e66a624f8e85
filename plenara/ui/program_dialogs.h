// The program's Dialogs: the Qt forms, on the session and the merge database of the running
// application. User-interface thread only.
#pragma once

#include <functional>

#include "ui/dialogs.h"

class QWidget;

namespace plenara {

struct Host;
class CDatabase;

class ProgramDialogs final : public Dialogs {
  public:
    // `showWizard` opens the wizard modally (until the wizard is part of the program it
    // may say that it is not available).
    ProgramDialogs(Host& host, CDatabase& database, rdo::IRDOSession* session, QWidget* parent,
                   std::function<void(bool startedFromPanel)> showWizard)
        : host_(host), database_(database), session_(session), parent_(parent),
          showWizard_(std::move(showWizard)) {}

    PickedFolders SelectFolder(bool multiSelect) override;
    short GetColorSchema(short current) override;
    void GetUsers(std::vector<CUser>& members, rdo::IRDOMail* item) override;
    bool CreateBlankAppointment(const std::string& groupId, const std::string& storeId) override;
    std::unique_ptr<ProgressWindow> ShowProgress(const std::string& title) override;
    void ShowWizardModal(bool startedFromPanel) override;

  private:
    Host& host_;
    CDatabase& database_;
    rdo::IRDOSession* session_;
    QWidget* parent_;
    std::function<void(bool)> showWizard_;
};

}  // namespace plenara
