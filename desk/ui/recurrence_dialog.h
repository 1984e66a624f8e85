// The "Appointment Recurrence" window of the editor: daily (every N days or every weekday),
// weekly on chosen days, monthly and yearly (by day, or the nth weekday), and the range (no
// end, after N occurrences, by a date); "Remove Recurrence" makes the item single again.
#pragma once

#include <QDate>
#include <QDialog>

#include "mapi/recurrence.h"

class QCheckBox;
class QComboBox;
class QDateEdit;
class QRadioButton;
class QSpinBox;

namespace desk {

class RecurrenceDialog : public QDialog {
    Q_OBJECT
  public:
    // What exec() answers besides Accepted and Rejected.
    static constexpr int kRemoved = 2;
    // `choice` fills the fields; `start` is the appointment's first day.
    RecurrenceDialog(const mapi::recur::Choice& choice, QDate start, bool canRemove,
                     QWidget* parent = nullptr);

    // The choice as the fields describe it.
    mapi::recur::Choice choice() const;

    // The fields by role, for tests.
    QComboBox* frequencyField() const { return frequency_; }
    QSpinBox* intervalField() const { return interval_; }
    QCheckBox* dayField(int dayOfWeek) const { return days_[dayOfWeek]; }  // 0 Sunday
    QComboBox* nthField() const { return nth_; }  // 0 by day of month, 1..5
    QSpinBox* dayOfMonthField() const { return dayOfMonth_; }
    QComboBox* monthField() const { return month_; }
    QRadioButton* noEndField() const { return noEnd_; }
    QRadioButton* endAfterField() const { return endAfter_; }
    QSpinBox* countField() const { return count_; }
    QRadioButton* endByField() const { return endBy_; }
    QDateEdit* endDateField() const { return endDate_; }

  private:
    void ShowFrequency();

    QComboBox* frequency_ = nullptr;
    QSpinBox* interval_ = nullptr;
    QCheckBox* days_[7] = {};
    QComboBox* nth_ = nullptr;
    QComboBox* weekday_ = nullptr;
    QSpinBox* dayOfMonth_ = nullptr;
    QComboBox* month_ = nullptr;
    QRadioButton* noEnd_ = nullptr;
    QRadioButton* endAfter_ = nullptr;
    QSpinBox* count_ = nullptr;
    QRadioButton* endBy_ = nullptr;
    QDateEdit* endDate_ = nullptr;
    QWidget* weekly_ = nullptr;
    QWidget* monthly_ = nullptr;
};

}  // namespace desk
