/*
 * Edits a recurrence pattern (recur::Choice) in a dialog. The constructor maps each field of the
 * choice onto widgets and falls back on the appointment's start date where the choice leaves a
 * field at zero. choice() builds a new Choice from the widgets and writes only the fields that
 * belong to the chosen frequency. ShowFrequency and the nth combo's handler hide rows that do not
 * apply. Remove Recurrence ends the dialog with kRemoved, a result distinct from accept and
 * reject.
 */
#include "recurrence_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLocale>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace desk {

namespace recur = mapi::recur;

namespace {

// The order matches the combo entries Daily, Weekly, Monthly, Yearly, since every lookup indexes
// this table by currentIndex.
const recur::Frequency kFrequencies[] = {recur::Frequency::kDaily, recur::Frequency::kWeekly,
                                         recur::Frequency::kMonthly, recur::Frequency::kYearly};

// Dates cross into recur as minute counts. DateOfMinutes is the inverse, going through
// recur::DateOf.
std::int64_t MinutesOfDate(QDate date) {
    return recur::MinutesOf(
        {date.year(), static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day())});
}

QDate DateOfMinutes(std::int64_t minutes) {
    const recur::CivilDate d = recur::DateOf(minutes);
    return QDate(d.year, static_cast<int>(d.month), static_cast<int>(d.day));
}

}  // namespace

RecurrenceDialog::RecurrenceDialog(const recur::Choice& c, QDate start, bool canRemove,
                                   QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(tr("Appointment Recurrence"));
    const QLocale locale;
    frequency_ = new QComboBox;
    for (const QString& name : {tr("Daily"), tr("Weekly"), tr("Monthly"), tr("Yearly")})
        frequency_->addItem(name);
    // When the frequency is not in the table, find returns the end at distance 4, which % 4 turns
    // into 0, Daily.
    frequency_->setCurrentIndex(
        static_cast<int>(std::find(std::begin(kFrequencies), std::end(kFrequencies), c.frequency) -
                         std::begin(kFrequencies)) %
        4);
    interval_ = new QSpinBox;
    interval_->setRange(1, 99);
    // An interval of 0 is shown as 1.
    interval_->setValue(static_cast<int>(std::max<std::uint32_t>(1, c.interval)));

    weekly_ = new QWidget;
    auto* dayRow = new QHBoxLayout(weekly_);
    dayRow->setContentsMargins(0, 0, 0, 0);
    // QDate numbers Monday 1 to Sunday 7, and % 7 turns Sunday into 0, the numbering of dayMask
    // bits. A Wednesday start gives 3.
    const int startDay = start.dayOfWeek() % 7;  // 0 Sunday
    for (int d = 0; d < 7; ++d) {
        // QLocale wants 1..7 with Monday first, so Sunday's bit 0 asks for day 7.
        days_[d] = new QCheckBox(locale.dayName(d == 0 ? 7 : d, QLocale::ShortFormat));
        // With an empty dayMask, only the start's weekday is checked.
        days_[d]->setChecked(c.dayMask != 0 ? (c.dayMask >> d & 1) != 0 : d == startDay);
    }
    for (int i = 0; i < 7; ++i)
        dayRow->addWidget(days_[(i + 1) % 7]);  // Monday first

    monthly_ = new QWidget;
    auto* monthRow = new QHBoxLayout(monthly_);
    monthRow->setContentsMargins(0, 0, 0, 0);
    nth_ = new QComboBox;
    for (const QString& name : {tr("Day"), tr("The first"), tr("The second"), tr("The third"),
                                tr("The fourth"), tr("The last")})
        nth_->addItem(name);
    // Index 0 means a day number, 1 to 4 the first to fourth weekday, and 5 the last; larger
    // values are clamped to 5.
    nth_->setCurrentIndex(static_cast<int>(std::min<std::uint32_t>(c.nth, 5)));
    dayOfMonth_ = new QSpinBox;
    dayOfMonth_->setRange(1, 31);
    dayOfMonth_->setValue(c.dayOfMonth != 0 ? static_cast<int>(c.dayOfMonth) : start.day());
    weekday_ = new QComboBox;
    for (int d = 0; d < 7; ++d)
        weekday_->addItem(locale.dayName(d == 0 ? 7 : d), d);
    // The highest set bit of dayMask wins. The combo's index equals d because its items were added
    // for d from 0 to 6.
    int weekday = startDay;
    for (int d = 0; d < 7; ++d)
        if (c.dayMask >> d & 1) weekday = d;
    weekday_->setCurrentIndex(weekday);
    month_ = new QComboBox;
    for (int m = 1; m <= 12; ++m)
        month_->addItem(locale.monthName(m), m);
    // A month outside 1..12 falls back to the start's month. The index is month − 1.
    month_->setCurrentIndex(
        (c.month >= 1 && c.month <= 12 ? static_cast<int>(c.month) : start.month()) - 1);
    monthRow->addWidget(nth_);
    monthRow->addWidget(dayOfMonth_);
    monthRow->addWidget(weekday_);
    monthRow->addWidget(month_);
    // Index 0 shows the day-of-month spin box; any other index shows the weekday combo.
    auto showNth = [this] {
        dayOfMonth_->setVisible(nth_->currentIndex() == 0);
        weekday_->setVisible(nth_->currentIndex() != 0);
    };
    connect(nth_, &QComboBox::currentIndexChanged, this, showNth);
    showNth();

    auto* pattern = new QGroupBox(tr("Recurrence pattern"));
    auto* form = new QFormLayout(pattern);
    form->addRow(tr("&Recurs:"), frequency_);
    form->addRow(tr("E&very:"), interval_);
    form->addRow(weekly_);
    form->addRow(monthly_);

    noEnd_ = new QRadioButton(tr("&No end date"));
    endAfter_ = new QRadioButton(tr("End a&fter:"));
    endBy_ = new QRadioButton(tr("End &by:"));
    count_ = new QSpinBox;
    count_->setRange(1, 999);
    count_->setSuffix(tr(" occurrences"));
    // count_ is clamped to its 1..999 range; 0 is shown as 1.
    count_->setValue(static_cast<int>(std::clamp<std::uint32_t>(c.count, 1, 999)));
    endDate_ = new QDateEdit;
    endDate_->setCalendarPopup(true);
    // Without an end date, the date field starts three months after the start, ready if the user
    // picks End by.
    endDate_->setDate(c.end == recur::EndType::kEndByDate ? DateOfMinutes(c.endDate)
                                                          : start.addMonths(3));
    (c.end == recur::EndType::kEndAfterCount ? endAfter_
     : c.end == recur::EndType::kEndByDate   ? endBy_
                                             : noEnd_)
        ->setChecked(true);
    auto* range = new QGroupBox(tr("Range of recurrence"));
    auto* rangeGrid = new QFormLayout(range);
    rangeGrid->addRow(noEnd_);
    rangeGrid->addRow(endAfter_, count_);
    rangeGrid->addRow(endBy_, endDate_);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    QPushButton* remove =
        buttons->addButton(tr("Re&move Recurrence"), QDialogButtonBox::DestructiveRole);
    remove->setEnabled(canRemove);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // kRemoved reaches the caller as the result of the dialog, apart from Accepted and Rejected.
    connect(remove, &QPushButton::clicked, this, [this] { done(kRemoved); });

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(pattern);
    layout->addWidget(range);
    layout->addWidget(buttons);
    connect(frequency_, &QComboBox::currentIndexChanged, this, &RecurrenceDialog::ShowFrequency);
    // Run once so the starting visibility matches the chosen frequency.
    ShowFrequency();
}

void RecurrenceDialog::ShowFrequency() {
    const auto f = kFrequencies[frequency_->currentIndex()];
    weekly_->setVisible(f == recur::Frequency::kWeekly);
    // Yearly reuses the monthly row and adds only the month combo.
    monthly_->setVisible(f == recur::Frequency::kMonthly || f == recur::Frequency::kYearly);
    month_->setVisible(f == recur::Frequency::kYearly);
}

recur::Choice RecurrenceDialog::choice() const {
    recur::Choice c;
    c.frequency = kFrequencies[frequency_->currentIndex()];
    c.interval = static_cast<std::uint32_t>(interval_->value());
    // Fields of the frequencies not chosen keep the values a default-constructed Choice has.
    if (c.frequency == recur::Frequency::kWeekly)
        for (int d = 0; d < 7; ++d)
            if (days_[d]->isChecked()) c.dayMask |= 1u << d;
    if (c.frequency == recur::Frequency::kMonthly || c.frequency == recur::Frequency::kYearly) {
        c.nth = static_cast<std::uint32_t>(nth_->currentIndex());
        // nth 0 stores a day of the month. Otherwise a single bit of the weekday is stored:
        // Thursday, d 4, gives 1 << 4 = 16.
        if (c.nth == 0)
            c.dayOfMonth = static_cast<std::uint32_t>(dayOfMonth_->value());
        else
            c.dayMask = 1u << weekday_->currentData().toInt();
        if (c.frequency == recur::Frequency::kYearly)
            c.month = static_cast<std::uint32_t>(month_->currentData().toInt());
    }
    c.end = endAfter_->isChecked() ? recur::EndType::kEndAfterCount
            : endBy_->isChecked()  ? recur::EndType::kEndByDate
                                   : recur::EndType::kNeverEnd;
    // Count and end date are always written, whichever end is chosen; c.end tells which one
    // applies.
    c.count = static_cast<std::uint32_t>(count_->value());
    c.endDate = MinutesOfDate(endDate_->date());
    return c;
}

}  // namespace desk
