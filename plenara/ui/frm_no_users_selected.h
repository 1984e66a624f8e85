// frmNoUsersSelected: the question that follows when an appointment made in a Plenara folder
// was given to no member: keep it in the Plenara folder only (Yes) or not (No), with a check
// box that stops the question for that folder (Groups.Blank = 1).
//
// User-interface thread only.
#pragma once

#include <QDialog>
#include <functional>
#include <string>

namespace plenara {

class CDatabase;
struct Host;

struct NoUsersAnswer {
    bool yes = false;             // Yes pressed; No and the window's Close leave it false
    bool doNotShowAgain = false;  // optDoNotShowAgain checked
};

// The form; controls by name: Label1, Label2, optDoNotShowAgain, cmdYes, cmdNo.
class FrmNoUsersSelected : public QDialog {
  public:
    explicit FrmNoUsersSelected(Host& host, QWidget* parent = nullptr);
    NoUsersAnswer answer() const;

  private:
    bool yes_ = false;
};

// Shows the form modally and gives its answer.
NoUsersAnswer AskNoUsersSelected(Host& host, QWidget* parent);

// The question as CreateBlankAppointment asks it; tests answer it without a window.
using NoUsersQuestion = std::function<NoUsersAnswer()>;

// frmNoUsersSelected.CreateBlankAppointment: true when the appointment may stay in the
// Plenara folder (GroupID, StoreID) without members. Asked only when the folder has a Groups
// row whose Blank is 0; otherwise true at once. "Do not show again" stores Blank = 1 whatever
// the answer. Errors are logged and give false.
bool CreateBlankAppointment(Host& host, CDatabase& database, const std::string& groupId,
                            const std::string& storeId, const NoUsersQuestion& ask);
// The same with the form as the question.
bool CreateBlankAppointment(Host& host, CDatabase& database, const std::string& groupId,
                            const std::string& storeId, QWidget* parent);

}  // namespace plenara
