/*
 * Builds the Tools > Options dialog from a CalendarOptions and reads it back. The constructor
 * fills the time edits, the weekday combo and the reminder list from the given options, and
 * options() turns the widgets' state into a new CalendarOptions. Minutes since midnight are the
 * unit both ways. Check runs on each time change and once at the end of the constructor, keeping
 * OK disabled while the working day does not end after it starts.
 */
#include "options_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimeEdit>
#include <QVBoxLayout>

#include "core/locale_text.h"

namespace desk {

namespace {

// The reminder choices of Outlook's list, in minutes.
constexpr int kReminderChoices[] = {0, 5, 10, 15, 30, 60, 120, 180, 240, 720, 1440, 2880, 10080};

// Picks the largest whole unit. 45 gives "45 minutes", 120 gives "2 hour(s)" through the %n
// plural, 2880 gives 2 days, and 10080 or more gives "1 week".
QString ReminderText(int minutes) {
    if (minutes == 0) return OptionsDialog::tr("0 minutes");
    if (minutes < 60) return OptionsDialog::tr("%1 minutes").arg(minutes);
    if (minutes < 1440) return OptionsDialog::tr("%n hour(s)", nullptr, minutes / 60);
    if (minutes < 10080) return OptionsDialog::tr("%n day(s)", nullptr, minutes / 1440);
    return OptionsDialog::tr("1 week");
}

// Splits minutes since midnight into hours and minutes: 510 becomes 8:30.
QTime TimeOf(int minute) {
    return QTime(minute / 60, minute % 60);
}

}  // namespace

OptionsDialog::OptionsDialog(const CalendarOptions& o, const QString& versionNote, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(tr("Options"));
    QLocale locale;
    workStart_ = new QTimeEdit(TimeOf(o.workStart));
    // QTime has no 24:00, so an end of 1440 is shown as 23:59 and comes back from options() as
    // 1439.
    workEnd_ = new QTimeEdit(TimeOf(std::min(o.workEnd, 24 * 60 - 1)));
    for (QTimeEdit* edit : {workStart_, workEnd_}) {
        edit->setDisplayFormat(TimeFormat());
        connect(edit, &QTimeEdit::timeChanged, this, &OptionsDialog::Check);
    }
    firstDay_ = new QComboBox;
    // Each entry carries its Qt day number 1..7 with Monday as 1, the numbering QLocale::dayName
    // and firstDayOfWeek share, so index is firstDayOfWeek − 1.
    for (int day = 1; day <= 7; ++day)
        firstDay_->addItem(locale.dayName(day), day);
    firstDay_->setCurrentIndex(o.firstDayOfWeek - 1);
    reminder_ = new QCheckBox(tr("Default &reminder:"));
    reminder_->setChecked(o.reminder);
    reminderMinutes_ = new QComboBox;
    for (int minutes : kReminderChoices)
        reminderMinutes_->addItem(ReminderText(minutes), minutes);
    int current = reminderMinutes_->findData(o.reminderMinutes);
    // A stored value missing from the list, such as 45, gets its own entry so that OK keeps it
    // unchanged.
    if (current < 0) {
        reminderMinutes_->addItem(tr("%1 minutes").arg(o.reminderMinutes), o.reminderMinutes);
        current = reminderMinutes_->count() - 1;
    }
    reminderMinutes_->setCurrentIndex(current);
    reminderMinutes_->setEnabled(o.reminder);
    connect(reminder_, &QCheckBox::toggled, reminderMinutes_, &QWidget::setEnabled);

    auto* calendar = new QGroupBox(tr("Calendar"));
    auto* form = new QFormLayout(calendar);
    auto* hours = new QHBoxLayout;
    hours->addWidget(workStart_);
    hours->addWidget(new QLabel(tr("to")));
    hours->addWidget(workEnd_);
    hours->addStretch(1);
    form->addRow(tr("&Work hours:"), hours);
    form->addRow(tr("&First day of week:"), firstDay_);
    form->addRow(reminder_, reminderMinutes_);

    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* note = new QLabel(versionNote);
    note->setWordWrap(true);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(calendar);
    layout->addWidget(note);
    layout->addWidget(buttons_);
    // This must run after buttons_ exists, because Check dereferences it.
    Check();
}

void OptionsDialog::Check() {
    // Strict comparison: equal start and end times count as invalid.
    bool valid = workStart_->time() < workEnd_->time();
    buttons_->button(QDialogButtonBox::Ok)->setEnabled(valid);
    buttons_->button(QDialogButtonBox::Ok)
        ->setToolTip(valid ? QString() : tr("The working day ends after it starts."));
}

CalendarOptions OptionsDialog::options() const {
    CalendarOptions o;
    // The inverse of TimeOf: 8:30 gives 510.
    auto minute = [](QTime t) { return t.hour() * 60 + t.minute(); };
    o.workStart = minute(workStart_->time());
    o.workEnd = minute(workEnd_->time());
    // The entry's data, not its index, gives the day, so the Qt numbering carries through.
    o.firstDayOfWeek = static_cast<Qt::DayOfWeek>(firstDay_->currentData().toInt());
    o.reminder = reminder_->isChecked();
    o.reminderMinutes = reminderMinutes_->currentData().toInt();
    return o;
}

}  // namespace desk
