// Dialogs whose answers a test sets: the picker gives `folders` (once each when `once`), the
// colour-schema question `schema`, and what was asked is recorded. The forms not scripted here
// answer as a person closing them would.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "ui/dialogs.h"

namespace plenara_test {

class ScriptedDialogs : public plenara::Dialogs {
  public:
    plenara::PickedFolders SelectFolder(bool multiSelect) override {
        multi.push_back(multiSelect);
        return once ? std::exchange(folders, std::nullopt) : folders;
    }
    short GetColorSchema(short current) override {
        schemaAsked.push_back(current);
        return schema;
    }
    void GetUsers(std::vector<plenara::CUser>&, rdo::IRDOMail*) override {}
    bool CreateBlankAppointment(const std::string&, const std::string&) override { return true; }
    std::unique_ptr<plenara::ProgressWindow> ShowProgress(const std::string&) override { return {}; }
    void ShowWizardModal(bool startedFromPanel) override { wizard.push_back(startedFromPanel); }

    plenara::PickedFolders folders;
    bool once = true;
    short schema = 3;  // my colours
    std::vector<bool> multi;
    std::vector<short> schemaAsked;
    std::vector<bool> wizard;
};

}  // namespace plenara_test
