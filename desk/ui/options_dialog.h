// Tools > Options: the working day, the first day of the week and the default reminder of
// new appointments (CalendarOptions), with a line on the Outlook version desk plays.
#pragma once

#include <QDialog>

#include "core/calendar_options.h"

class QCheckBox;
class QComboBox;
class QTimeEdit;
class QDialogButtonBox;

namespace desk {

class OptionsDialog : public QDialog {
    Q_OBJECT
  public:
    OptionsDialog(const CalendarOptions& options, const QString& versionNote, QWidget* parent);
    // What the dialog shows now.
    CalendarOptions options() const;

  private:
    void Check();
    QTimeEdit* workStart_ = nullptr;
    QTimeEdit* workEnd_ = nullptr;
    QComboBox* firstDay_ = nullptr;
    QCheckBox* reminder_ = nullptr;
    QComboBox* reminderMinutes_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
};

}  // namespace desk
