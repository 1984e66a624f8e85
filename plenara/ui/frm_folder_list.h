// frmFolderList: for whom an appointment made directly in a Plenara folder is. One row per
// member of the folder with a check mark; the user's own default calendar is checked at the
// start. OK with no row checked asks whether the appointment may stay without members
// (frmNoUsersSelected) and stays open unless the answer is yes; Cancel unchecks every row and
// then acts as OK, and so does every other way of closing the window.
//
// User-interface thread only.
#pragma once

#include <QDialog>
#include <functional>
#include <string>
#include <vector>

#include "merge/database.h"
#include "outlook/rdo.h"

class QTreeWidget;
class QTreeWidgetItem;

namespace plenara {

struct Host;

// Whether an appointment may stay in the Plenara folder (GroupID, StoreID) without members:
// CreateBlankAppointment in the program, a fake in tests.
using BlankAppointmentQuestion =
    std::function<bool(const std::string& groupId, const std::string& storeId)>;

// The member list without its widgets: the rows in the order handed in, their marks, and what
// OK and Cancel do.
class FolderListChoice {
  public:
    // Checks the member whose FolderID is `defaultCalendarId`. (groupId, storeId) is the
    // Plenara folder.
    FolderListChoice(std::vector<CUser> members, const std::string& defaultCalendarId,
                     std::string groupId, std::string storeId,
                     BlankAppointmentQuestion createBlank);

    size_t size() const { return members_.size(); }
    const CUser& member(size_t row) const { return members_[row]; }
    bool checked(size_t row) const { return checked_[row]; }
    // The row of the default calendar, or size() when no member is.
    size_t defaultRow() const { return defaultRow_; }

    void Toggle(size_t row) { checked_[row] = !checked_[row]; }
    // True when the list may close: some row is checked, or the appointment may stay without
    // members. Sets okPressed().
    bool Ok();
    // Unchecks every row, then acts as OK.
    bool Cancel();
    bool okPressed() const { return okPressed_; }
    // The checked members, in the order handed in.
    std::vector<CUser> Chosen() const;

  private:
    std::vector<CUser> members_;
    std::vector<bool> checked_;
    size_t defaultRow_;
    std::string groupId_;
    std::string storeId_;
    BlankAppointmentQuestion createBlank_;
    bool okPressed_ = false;  // bOkPressed
};

// What the form shows of the appointment and of each member's folder.
struct FolderListTexts {
    std::string subject;                   // Label3
    std::string when;                      // Label4: start " / " end
    std::vector<std::string> folderPaths;  // per member, the folder's path inside its store
};

// The form; controls by name: Frame1, Label1..Label4, Frame2, lvFolders (column 0 the
// member's name, column 1 the folder; each row's data the member's row in the choice),
// cmdOK, cmdCancel, cmdHelp.
class FrmFolderList : public QDialog {
  public:
    FrmFolderList(Host& host, FolderListChoice& choice, const FolderListTexts& texts,
                  QWidget* parent = nullptr);

    // Escape: as Cancel.
    void reject() override;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void ToggleRow(QTreeWidgetItem* item);
    bool Finish(bool ok);
    void ShowMarks();

    Host& host_;
    FolderListChoice& choice_;
    QTreeWidget* lvFolders_ = nullptr;
    bool finished_ = false;
};

// frmFolderList.GetUsers: `clsFolders` (in/out) the members of the Plenara folder that holds
// `rItem`; on return only the members chosen, possibly none.
void GetUsers(Host& host, rdo::IRDOSession* session, std::vector<CUser>& clsFolders,
              rdo::IRDOMail* rItem, const BlankAppointmentQuestion& createBlank, QWidget* parent);

}  // namespace plenara
