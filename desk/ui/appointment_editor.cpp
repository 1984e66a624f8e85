/*
 * Builds the appointment dialog and keeps its fields in step with `appointment_`, the baseline as
 * opened or last saved. The constructor creates and lays out the widgets, and `Fill` copies the
 * baseline into them. `Edited` reads them back into a copy of the baseline. Every saving path
 * (`SaveAndClose`, `Send`, `CancelMeeting`, `AskToSave`) goes through `Store`, which checks the
 * copy, saves it through `session_` and makes it the new baseline. Every close path (`closeEvent`,
 * `done`) goes through `MayClose`, which compares the fields with the baseline and emits `closing`
 * once. A recurrence chosen in the dialog waits in `recurrenceChosen_` and `choice_` until `Store`
 * saves it.
 */
#include "appointment_editor.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateEdit>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QStyle>
#include <QTimeEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/labels.h"
#include "core/locale_text.h"
#include "core/occurrences.h"
#include "recurrence_dialog.h"

namespace desk {

namespace {

// Reminder lead times offered, in minutes, from none to a week; each becomes a combo entry whose
// data is its minute count, and `Fill` appends any stored value that is not in this list.
constexpr int kReminderChoices[] = {0, 5, 10, 15, 30, 60, 120, 240, 1440, 2880, 10080};

// Writes a minute count in the largest unit of `kUnits` that divides it exactly: 120 gives "2
// hours", 90 gives "90 minutes" because 90 % 60 is 30, and 2880 gives "2 days".
QString ReminderText(int minutes) {
    struct Unit {
        int minutes;
        const char* one;
        const char* many;
    };
    static constexpr Unit kUnits[] = {{10080, "week", "weeks"},
                                      {1440, "day", "days"},
                                      {60, "hour", "hours"},
                                      {1, "minute", "minutes"}};
    for (const Unit& unit : kUnits) {
        // For 0 the divisibility test is skipped, so the first unit is taken and the text is "0
        // weeks"; the minute unit divides every count, so the loop always returns.
        if (minutes != 0 && minutes % unit.minutes != 0) continue;
        int count = minutes / unit.minutes;
        return QStringLiteral("%1 %2").arg(count).arg(
            QLatin1String(count == 1 ? unit.one : unit.many));
    }
    return QStringLiteral("%1 minutes").arg(minutes);
}

// The buddy makes the label's & mnemonic move focus to its field.
QLabel* Caption(const QString& text, QWidget* buddy) {
    auto* label = new QLabel(text);
    label->setBuddy(buddy);
    return label;
}

QFrame* Line() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// The pickers show local time; the appointment stores UTC, and `Fill` turns it back with
// `toLocalTime`.
QDateTime Combine(QDate date, QTime time) {
    return QDateTime(date, time).toUTC();
}

}  // namespace

// The rectangle spans 0 to 13 so its one-pixel pen stays inside the 14-pixel map; label 0 is
// filled white and keeps only its darker outline.
QIcon LabelSwatch(int label) {
    QPixmap swatch(14, 14);
    swatch.fill(Qt::transparent);
    QPainter p(&swatch);
    p.setPen(LabelColor(label).darker(150));
    p.setBrush(label == 0 ? QColor(Qt::white) : LabelColor(label));
    p.drawRect(0, 0, 13, 13);
    return QIcon(swatch);
}

AppointmentEditor::AppointmentEditor(const DeskSession& session, FolderInfo folder,
                                     Appointment appointment, bool withCategories, QWidget* parent)
    : QDialog(parent),
      session_(session),
      folder_(std::move(folder)),
      appointment_(std::move(appointment)) {
    // The value as given is the one the item has; only a pattern chosen here is written.
    appointment_.recurrenceEdited = false;
    // Qt deletes the dialog once it has closed, so a caller must not use its pointer after a close
    // goes through.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowFlag(Qt::WindowMinMaxButtonsHint, true);
    resize(620, 520);

    // Makes an auto-raised text-and-icon tool button that runs `slot` on click; the layout later
    // gives it its parent.
    auto command = [this](const QString& text, QStyle::StandardPixmap icon, auto slot) {
        auto* button = new QToolButton;
        button->setText(text);
        button->setIcon(style()->standardIcon(icon));
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        button->setAutoRaise(true);
        connect(button, &QToolButton::clicked, this, slot);
        return button;
    };
    QToolButton* saveButton =
        command(tr("&Save and Close"), QStyle::SP_DialogSaveButton, [this] { SaveAndClose(); });
    delete_ = command(tr("&Delete"), QStyle::SP_TrashIcon, [this] { DeleteItem(); });
    // An item without an entry id has never been saved; `Store` enables Delete after the first
    // save.
    delete_->setEnabled(!appointment_.entryId.isEmpty());
    QToolButton* cancelButton =
        command(tr("Cancel"), QStyle::SP_DialogCloseButton, [this] { close(); });
    send_ = command(tr("S&end"), QStyle::SP_ArrowForward, [this] { Send(); });
    cancelMeeting_ =
        command(tr("&Cancel Meeting"), QStyle::SP_DialogCancelButton, [this] { CancelMeeting(); });
    auto* toolbar = new QHBoxLayout;
    toolbar->addWidget(send_);
    toolbar->addWidget(saveButton);
    toolbar->addWidget(delete_);
    toolbar->addWidget(cancelMeeting_);
    recurrence_ = command(tr("Rec&urrence..."), QStyle::SP_BrowserReload, [this] { EditRecurrence(); });
    // An occurrence cannot change the series pattern; `setRecurrence` refuses it as well.
    recurrence_->setVisible(!isOccurrence());
    toolbar->addWidget(recurrence_);
    toolbar->addWidget(cancelButton);
    toolbar->addStretch();

    information_ = new QLabel;
    information_->setWordWrap(true);
    information_->setStyleSheet(QStringLiteral(
        "background:#FFF4C2; border:1px solid #E0C060; padding:4px; color:#5A4500;"));
    information_->hide();
    meetingState_ = new QLabel;
    meetingState_->setWordWrap(true);
    meetingState_->setStyleSheet(QStringLiteral(
        "background:#E8F0FB; border:1px solid #A8C0E0; padding:4px; color:#1F3A60;"));

    to_ = new QLineEdit;
    to_->setPlaceholderText(
        tr("Attendees: names of people and rooms, or addresses, separated by semicolons"));

    subject_ = new QLineEdit;
    location_ = new QLineEdit;
    label_ = new QComboBox;
    // Item i carries data i, so `Fill` can select by index (`a.label`) while `Edited` reads
    // `currentData`, and both mean the same label.
    for (int i = 0; i < kLabelCount; ++i)
        label_->addItem(LabelSwatch(i), LabelName(i), i);
    startDate_ = new QDateEdit;
    endDate_ = new QDateEdit;
    for (QDateEdit* d : {startDate_, endDate_}) {
        d->setCalendarPopup(true);
        d->setDisplayFormat(DateFormat());  // as the user's locale writes dates
    }
    startTime_ = new QTimeEdit;
    endTime_ = new QTimeEdit;
    for (QTimeEdit* t : {startTime_, endTime_})
        t->setDisplayFormat(TimeFormat());
    allDay_ = new QCheckBox(tr("All da&y event"));
    reminder_ = new QCheckBox(tr("&Reminder:"));
    reminderMinutes_ = new QComboBox;
    for (int minutes : kReminderChoices)
        reminderMinutes_->addItem(ReminderText(minutes), minutes);
    showAs_ = new QComboBox;
    showAs_->addItem(tr("Free"), static_cast<int>(BusyStatus::kFree));
    showAs_->addItem(tr("Tentative"), static_cast<int>(BusyStatus::kTentative));
    showAs_->addItem(tr("Busy"), static_cast<int>(BusyStatus::kBusy));
    showAs_->addItem(tr("Out of Office"), static_cast<int>(BusyStatus::kOutOfOffice));
    categories_ = new QLineEdit;
    categories_->setPlaceholderText(tr("Separate categories with commas"));
    body_ = new QPlainTextEdit;
    if (isOccurrence()) {
        // An occurrence keeps only its times, subject, location, label, busy status and
        // reminder of its own; the rest is the series'. Those fields are shown, not edited,
        // so that no change is dropped without a word.
        const QString seriesOnly = tr("Open the series to change this.");
        for (QLineEdit* field : {to_, categories_}) {
            field->setReadOnly(true);
            field->setToolTip(seriesOnly);
        }
        body_->setReadOnly(true);
        body_->setToolTip(seriesOnly);
        allDay_->setEnabled(false);
        allDay_->setToolTip(seriesOnly);
    }

    auto* grid = new QGridLayout;
    grid->addWidget(Caption(tr("T&o:"), to_), 0, 0);
    grid->addWidget(to_, 0, 1, 1, 4);
    grid->addWidget(Caption(tr("Su&bject:"), subject_), 1, 0);
    grid->addWidget(subject_, 1, 1, 1, 4);
    grid->addWidget(Caption(tr("Loca&tion:"), location_), 2, 0);
    grid->addWidget(location_, 2, 1, 1, 2);
    grid->addWidget(Caption(tr("Labe&l:"), label_), 2, 3);
    grid->addWidget(label_, 2, 4);
    grid->addWidget(Line(), 3, 0, 1, 5);
    grid->addWidget(Caption(tr("Start ti&me:"), startDate_), 4, 0);
    grid->addWidget(startDate_, 4, 1);
    grid->addWidget(startTime_, 4, 2);
    grid->addWidget(allDay_, 4, 3, 1, 2);
    grid->addWidget(Caption(tr("E&nd time:"), endDate_), 5, 0);
    grid->addWidget(endDate_, 5, 1);
    grid->addWidget(endTime_, 5, 2);
    grid->addWidget(Line(), 6, 0, 1, 5);
    auto* reminderRow = new QHBoxLayout;
    reminderRow->addWidget(reminder_);
    reminderRow->addWidget(reminderMinutes_);
    reminderRow->addSpacing(24);
    reminderRow->addWidget(Caption(tr("Show time &as:"), showAs_));
    reminderRow->addWidget(showAs_);
    reminderRow->addStretch();
    grid->addLayout(reminderRow, 7, 0, 1, 5);
    // Columns 1 and 4 take the spare width, so To, Subject, Location and the label list grow with
    // the window.
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(4, 1);

    auto* categoriesRow = new QHBoxLayout;
    auto* categoriesLabel = new QLabel(tr("Cate&gories:"));
    categoriesLabel->setBuddy(categories_);
    categoriesRow->addWidget(categoriesLabel);
    categoriesRow->addWidget(categories_);
    // Hidden categories are still filled and read back by `Edited`, so the stored categories
    // survive a save.
    if (!withCategories) {
        categoriesLabel->hide();
        categories_->hide();
    }

    recurrenceText_ = new QLabel;
    recurrenceText_->setWordWrap(true);
    mapi::recur::AppointmentRecurrence series;
    // `SeriesOf` succeeds only for a recurring appointment; with an empty text the label stays
    // hidden.
    if (SeriesOf(appointment_, &series))
        recurrenceText_->setText(tr("Recurrence: %1").arg(QString::fromStdU16String(mapi::recur::Describe(series))));
    recurrenceText_->setVisible(!recurrenceText_->text().isEmpty());

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(toolbar);
    layout->addWidget(information_);
    layout->addWidget(meetingState_);
    layout->addWidget(recurrenceText_);
    layout->addLayout(grid);
    layout->addWidget(body_, 1);
    layout->addLayout(categoriesRow);

    // `Fill` runs before the signals are connected, so setting the start pickers does not run
    // `startMoved` against the still-empty `previousStart_` and shift the end.
    Fill();
    connect(allDay_, &QCheckBox::toggled, this, &AppointmentEditor::AllDayToggled);
    // The minutes list is usable only while the reminder is on; `Fill` sets the starting state
    // itself.
    connect(reminder_, &QCheckBox::toggled, reminderMinutes_, &QWidget::setEnabled);
    connect(subject_, &QLineEdit::textChanged, this, &AppointmentEditor::UpdateTitle);
    // Moving the start keeps the duration, as people expect.
    auto startMoved = [this] {
        // The end moves by as much as the start did: start 09:00 moved to 09:30 with end 10:00
        // gives a 1800 s shift and an end of 10:30.
        QDateTime now(startDate_->date(), startTime_->time());
        QDateTime end =
            QDateTime(endDate_->date(), endTime_->time()).addSecs(previousStart_.secsTo(now));
        // The date and the time signal each fire on their own, so the baseline must advance every
        // time or the shift would be counted twice.
        previousStart_ = now;
        endDate_->setDate(end.date());
        endTime_->setTime(end.time());
    };
    connect(startDate_, &QDateEdit::dateChanged, this, startMoved);
    connect(startTime_, &QTimeEdit::timeChanged, this, startMoved);
}

void AppointmentEditor::Fill() {
    const Appointment& a = appointment_;
    subject_->setText(a.subject);
    location_->setText(a.location);
    // The label value is used as the row index, which the one-row-per-label list built in the
    // constructor makes valid.
    label_->setCurrentIndex(a.label);
    QDateTime start = a.start.toLocalTime(), end = a.end.toLocalTime();
    // An all-day item running from Monday 00:00 to Wednesday 00:00 shows Monday to Tuesday;
    // `Edited` adds the day back.
    if (a.allDay) end = end.addDays(-1);  // shown as the last day, stored as the day after
    startDate_->setDate(start.date());
    startTime_->setTime(start.time());
    endDate_->setDate(end.date());
    endTime_->setTime(end.time());
    // The start that `startMoved` measures later shifts from.
    previousStart_ = start;
    allDay_->setChecked(a.allDay);
    // Called directly because the `toggled` connection is made only after `Fill`.
    AllDayToggled(a.allDay);
    reminder_->setChecked(a.reminderSet);
    reminderMinutes_->setEnabled(a.reminderSet);
    // A stored count not in the list, such as 45, is appended as "45 minutes" so that it shows and
    // saves unchanged.
    int reminderIndex = reminderMinutes_->findData(a.reminderMinutes);
    if (reminderIndex < 0) {
        reminderMinutes_->addItem(ReminderText(a.reminderMinutes), a.reminderMinutes);
        reminderIndex = reminderMinutes_->count() - 1;
    }
    reminderMinutes_->setCurrentIndex(reminderIndex);
    showAs_->setCurrentIndex(showAs_->findData(static_cast<int>(a.busyStatus)));
    categories_->setText(a.categories.join(QStringLiteral(", ")));
    body_->setPlainText(a.body);
    QStringList attendees;
    for (const Attendee& attendee : a.attendees)
        attendees.push_back(attendee.name == attendee.address || attendee.address.isEmpty()
                                ? attendee.name
                                : QStringLiteral("%1 <%2>").arg(attendee.name, attendee.address));
    to_->setText(attendees.join(QStringLiteral("; ")));
    UpdateMeetingState();
    UpdateTitle();
}

void AppointmentEditor::UpdateMeetingState() {
    const int status = appointment_.meetingStatus;
    // Cancelled outranks received, and received outranks organised; organised means a meeting that
    // did not come as an invitation.
    const bool received = status & meeting::kReceived;
    const bool organised = (status & meeting::kMeeting) && !received;
    QString text;
    if (status & meeting::kCanceled)
        text = tr("This meeting has been cancelled.");
    else if (received)
        text = tr("You were invited to this meeting; it is in your calendar as tentative.");
    else if (organised)
        text =
            tr("You are the organiser of this meeting. Send brings the attendees the "
               "invitation or its changes.");
    meetingState_->setText(text);
    meetingState_->setVisible(!text.isEmpty());
    // A received meeting's attendees belong to its organiser; this runs again after each `Send`,
    // so the occurrence case must be repeated here.
    to_->setReadOnly(received || isOccurrence());
    send_->setVisible(!received);
    // Cancelling needs a saved item, because the cancellation is sent by entry id.
    cancelMeeting_->setVisible(organised && !appointment_.entryId.isEmpty());
}

bool AppointmentEditor::ReadAttendees(std::vector<Attendee>* attendees, QString* unknown) const {
    // Empty parts such as those in "a;;b" are dropped by the split, and blank ones by the next
    // line; an empty To field yields true with no attendees.
    for (const QString& part : to_->text().split(u';', Qt::SkipEmptyParts)) {
        if (part.trimmed().isEmpty()) continue;
        Attendee attendee;
        // Stops at the first name the session cannot resolve; attendees already pushed stay in the
        // vector.
        if (!session_.ResolveAttendee(part, &attendee)) {
            *unknown = part.trimmed();
            return false;
        }
        attendees->push_back(attendee);
    }
    return true;
}

void AppointmentEditor::AllDayToggled(bool allDay) {
    // Only hides the times; `Edited` ignores them for an all-day item, so hidden values do no
    // harm.
    startTime_->setVisible(!allDay);
    endTime_->setVisible(!allDay);
}

void AppointmentEditor::UpdateTitle() {
    QString subject = subject_->text().trimmed();
    setWindowTitle(tr("%1 - Appointment").arg(subject.isEmpty() ? tr("Untitled") : subject));
}

Appointment AppointmentEditor::Edited() const {
    // Starting from the baseline keeps what the dialog does not edit, such as the entry id,
    // meeting status, recurrence and original start.
    Appointment a = appointment_;
    a.subject = subject_->text();
    a.location = location_->text();
    a.label = label_->currentData().toInt();
    a.allDay = allDay_->isChecked();
    if (a.allDay) {
        // All-day bounds are local midnights turned into UTC; the end is the midnight after the
        // last day shown.
        a.start = Combine(startDate_->date(), QTime(0, 0));
        a.end = Combine(endDate_->date().addDays(1), QTime(0, 0));
    } else {
        a.start = Combine(startDate_->date(), startTime_->time());
        a.end = Combine(endDate_->date(), endTime_->time());
    }
    a.reminderSet = reminder_->isChecked();
    a.reminderMinutes = reminderMinutes_->currentData().toInt();
    a.busyStatus = static_cast<BusyStatus>(showAs_->currentData().toInt());
    a.categories.clear();
    for (const QString& c : categories_->text().split(u',', Qt::SkipEmptyParts))
        if (!c.trimmed().isEmpty()) a.categories.push_back(c.trimmed());
    a.body = body_->toPlainText();
    // A new or changed pattern, or new times of a series, make the series again from its
    // start (changed occurrences do not carry over, as in Outlook).
    mapi::recur::AppointmentRecurrence series;
    // Whole minutes are compared, so seconds that the time pickers cannot show do not count as a
    // move.
    auto minutes = [](const QDateTime& t) { return t.toSecsSinceEpoch() / 60; };
    const bool moved = minutes(a.start) != minutes(appointment_.start) || minutes(a.end) != minutes(appointment_.end);
    if (!isOccurrence() && recurrenceChosen_) {
        SetRecurrence(&a, choice_ ? &*choice_ : nullptr);
    } else if (!isOccurrence() && moved && SeriesOf(a, &series)) {
        const mapi::recur::Choice same = mapi::recur::ChoiceOf(series);
        SetRecurrence(&a, &same);
    }
    std::vector<Attendee> attendees;
    QString unknown;
    // A received meeting keeps its stored attendees; when a name is unknown the stored list is
    // also kept, and `Store` reports the name.
    if (!(a.meetingStatus & meeting::kReceived) && ReadAttendees(&attendees, &unknown)) {
        a.attendees = attendees;
        // Attendees make an appointment a meeting; without them it is an appointment again.
        if (!a.attendees.empty() && a.meetingStatus == 0) a.meetingStatus = meeting::kMeeting;
        if (a.attendees.empty() && a.meetingStatus == meeting::kMeeting) a.meetingStatus = 0;
    }
    return a;
}

void AppointmentEditor::ShowInformation(const QString& text) {
    information_->setText(text);
    information_->setVisible(!text.isEmpty());
}

QString AppointmentEditor::meetingStateText() const {
    return meetingState_->isHidden() ? QString() : meetingState_->text();
}

QString AppointmentEditor::informationText() const {
    return information_->isHidden() ? QString() : information_->text();
}

QString AppointmentEditor::ErrorText(const QString& what, HRESULT hr) {
    // The code is padded to eight lowercase hex digits: an hr of 0x1F reads "error 0x0000001f".
    return tr("The %1 (error 0x%2).")
        .arg(what)
        .arg(static_cast<quint32>(hr), 8, 16, QLatin1Char('0'));
}

// Checks run in order: unknown attendees, then an end before the start (an equal end is allowed),
// then the save itself; the first failure is shown and nothing is stored.
bool AppointmentEditor::Store(Appointment* edited) {
    std::vector<Attendee> attendees;
    QString unknown;
    if (!(edited->meetingStatus & meeting::kReceived) && !ReadAttendees(&attendees, &unknown)) {
        ShowInformation(tr("No mailbox is known as \"%1\". Type an address, or the name of a "
                           "person or room of this profile.")
                            .arg(unknown));
        return false;
    }
    if (edited->end < edited->start) {
        ShowInformation(tr("The end date you entered occurs before the start date."));
        return false;
    }
    HRESULT hr = session_.SaveAppointment(folder_, edited);
    if (FAILED(hr)) {
        ShowInformation(ErrorText(tr("appointment could not be saved"), hr));
        return false;
    }
    // The saved item becomes the baseline, so `isModified` is false right after a save and closing
    // does not ask.
    appointment_ = *edited;
    appointment_.recurrenceEdited = false;
    recurrenceChosen_ = false;  // the pattern is the saved one now
    delete_->setEnabled(true);
    return true;
}

bool AppointmentEditor::SaveAndClose() {
    Appointment edited = Edited();
    if (!Store(&edited)) return false;
    // The `close` that follows still passes through `MayClose`; it finds nothing modified but
    // still announces `closing`.
    emit saved(edited.entryId);
    close();
    return true;
}

bool AppointmentEditor::Send() {
    std::vector<Attendee> attendees;
    QString unknown;
    // Only a list that resolves and is empty is refused here; an unknown name reaches `Store`,
    // which names it.
    if (ReadAttendees(&attendees, &unknown) && attendees.empty()) {
        ShowInformation(tr("Add the attendees to the To field before sending."));
        return false;
    }
    Appointment edited = Edited();
    if (!Store(&edited)) return false;
    // A save may have turned the appointment into a meeting, which shows the organiser text and
    // Cancel Meeting.
    UpdateMeetingState();
    emit saved(edited.entryId);
    HRESULT hr = session_.SendMeeting(folder_, edited.entryId);
    // At this point the item is already saved and `saved` has been emitted; the window stays open
    // with the error shown.
    if (FAILED(hr)) {
        ShowInformation(ErrorText(tr("meeting was saved but could not be sent"), hr));
        return false;
    }
    close();
    return true;
}

bool AppointmentEditor::CancelMeeting() {
    Appointment edited = Edited();
    // The cancelled flag is stored before sending, so the message sent carries it.
    edited.meetingStatus |= meeting::kCanceled;
    if (!Store(&edited)) return false;
    HRESULT hr = session_.SendMeeting(folder_, edited.entryId);
    if (FAILED(hr)) {
        ShowInformation(ErrorText(tr("cancellation could not be sent"), hr));
        return false;
    }
    // If the delete fails, the cancellation has already gone out and the window stays open.
    return DeleteItem();
}

bool AppointmentEditor::setRecurrence(const mapi::recur::Choice* choice) {
    if (isOccurrence()) return false;
    // The probe uses the current field times but is discarded, so a pattern without an instance
    // leaves `choice_` and the baseline untouched.
    if (choice != nullptr) {  // check that the pattern has an instance
        Appointment probe = appointment_;
        probe.start = Edited().start;
        probe.end = Edited().end;
        if (!SetRecurrence(&probe, choice)) return false;
        choice_ = *choice;
    } else {
        choice_.reset();
    }
    // With no choice, `Edited` passes null to `SetRecurrence`, which makes the appointment single
    // again.
    recurrenceChosen_ = true;
    Appointment now = Edited();
    mapi::recur::AppointmentRecurrence series;
    // The description comes from `Edited`, so it shows the pattern that a save would write.
    recurrenceText_->setText(SeriesOf(now, &series) ? tr("Recurrence: %1").arg(QString::fromStdU16String(
                                                          mapi::recur::Describe(series)))
                                                    : QString());
    recurrenceText_->setVisible(!recurrenceText_->text().isEmpty());
    return true;
}

void AppointmentEditor::EditRecurrence() {
    mapi::recur::AppointmentRecurrence series;
    Appointment now = Edited();
    const bool recurring = SeriesOf(now, &series);
    // A single appointment opens the dialog on a default choice, anchored at the local start date.
    mapi::recur::Choice initial = recurring ? mapi::recur::ChoiceOf(series) : mapi::recur::Choice{};
    RecurrenceDialog dialog(initial, now.start.toLocalTime().date(), recurring, this);
    const int answer = dialog.exec();
    // `kRemoved` drops the pattern, Accepted applies the choice, and any other answer changes
    // nothing.
    if (answer == RecurrenceDialog::kRemoved) {
        setRecurrence(nullptr);
    } else if (answer == QDialog::Accepted) {
        const mapi::recur::Choice chosen = dialog.choice();
        if (!setRecurrence(&chosen)) ShowInformation(tr("The pattern you chose has no occurrence."));
    }
}

bool AppointmentEditor::DeleteItem() {
    if (appointment_.entryId.isEmpty()) {  // never saved: nothing to delete
        close();
        return true;
    }
    // An occurrence is removed from its series by its original start; otherwise the whole item is
    // deleted.
    HRESULT hr = isOccurrence()
                     ? session_.DeleteOccurrence(folder_, appointment_.entryId, appointment_.originalStart)
                     : session_.DeleteItem(folder_, appointment_.entryId);
    if (FAILED(hr)) {
        ShowInformation(ErrorText(tr("appointment could not be deleted"), hr));
        return false;
    }
    emit deleted(appointment_.entryId);
    CloseWithoutSaving();  // the item is gone: there is nothing left to save
    return true;
}

void AppointmentEditor::CloseWithoutSaving() {
    closingUnasked_ = true;
    close();
    closingUnasked_ = false;  // a receiver of `closing` may have kept the window open
}

// Compares the fields with the baseline; the reminder minutes count only while the reminder is on,
// and times count to the minute.
bool AppointmentEditor::isModified() const {
    Appointment now = Edited();
    const Appointment& was = appointment_;
    auto minutes = [](const QDateTime& t) { return t.toSecsSinceEpoch() / 60; };
    return now.subject != was.subject || now.location != was.location || now.label != was.label ||
           now.allDay != was.allDay || minutes(now.start) != minutes(was.start) ||
           minutes(now.end) != minutes(was.end) || now.reminderSet != was.reminderSet ||
           (now.reminderSet && now.reminderMinutes != was.reminderMinutes) ||
           now.busyStatus != was.busyStatus || now.categories != was.categories ||
           now.body != was.body || now.attendees != was.attendees || now.recurrence != was.recurrence;
}

bool AppointmentEditor::AskToSave() {
    QMessageBox question(QMessageBox::Question, windowTitle(), tr("Do you want to save changes?"),
                         QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, this);
    question.setDefaultButton(QMessageBox::Yes);
    // Yes saves and lets the close go on unless the save fails, No drops the changes, and Cancel
    // or Esc keeps the window open.
    switch (question.exec()) {
        case QMessageBox::Yes: {
            Appointment edited = Edited();
            if (!Store(&edited)) return false;
            emit saved(edited.entryId);
            return true;
        }
        case QMessageBox::No:
            return true;
        default:  // Cancel, Esc
            return false;
    }
}

bool AppointmentEditor::MayClose() {
    // Once `closing` has gone out uncancelled, later passes through `closeEvent` or `done` neither
    // ask nor announce again.
    if (closeAnnounced_) return true;
    // `CloseWithoutSaving` skips only the question; receivers still get `closing` and may keep the
    // window open.
    if (!closingUnasked_ && isModified() && !AskToSave()) return false;
    bool cancel = false;
    emit closing(&cancel);
    // A receiver that cancels leaves the flag false, so the next close attempt asks and announces
    // again.
    closeAnnounced_ = !cancel;
    return closeAnnounced_;
}

// The window closes through close() (closeEvent; the Cancel button, the title bar) or through
// Esc (done): both ask first.
void AppointmentEditor::closeEvent(QCloseEvent* event) {
    // An ignored event keeps the window open after a refused question or a cancelled `closing`.
    if (MayClose())
        QDialog::closeEvent(event);
    else
        event->ignore();
}

// Esc reaches here through `reject`; a refused close simply returns and keeps the dialog open.
void AppointmentEditor::done(int result) {
    if (MayClose()) QDialog::done(result);
}

void AppointmentEditor::keyPressEvent(QKeyEvent* event) {
    // Alt+S is handled here, before the base class, so that it always saves and closes; every
    // other key keeps the dialog's default handling.
    if (event->key() == Qt::Key_S && event->modifiers() == Qt::AltModifier) {
        SaveAndClose();
        return;
    }
    QDialog::keyPressEvent(event);
}

}  // namespace desk
