// frmNewFolder: the name of a new subfolder under the folder selected in a folder picker.
// Create is enabled while the name is not empty; a name that is taken under the parent is
// refused with a message and the dialog stays open for another.
//
// User-interface thread only.
#pragma once

#include <QDialog>
#include <string>

#include "com/unknown.h"
#include "outlook/rdo.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace plenara {

struct Host;

class FrmNewFolder : public QDialog {
  public:
    FrmNewFolder(Host& host, rdo::IRDOSession* session, QWidget* parent = nullptr);

    // Opens the parent folder and asks for the name (modal). The new folder's EntryID, or ""
    // when none was created. Errors are logged ("frmNewFolder_NewFolder()").
    std::string NewFolder(const std::string& parentEntryId, const std::string& parentStoreId);
    // The folder the last NewFolder created, or null.
    const com::ComPtr<rdo::IRDOFolder>& created() const { return created_; }

    // cmdCreate.
    void Create();

  private:
    void NameChanged();

    Host& host_;
    rdo::IRDOSession* session_;
    com::ComPtr<rdo::IRDOFolder> parent_;
    com::ComPtr<rdo::IRDOFolder> created_;
    QLabel* label_;
    QLineEdit* name_;
    QPushButton* create_;
    QPushButton* cancel_;
};

}  // namespace plenara
