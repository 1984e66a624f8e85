// The appointment window: attendees ("To"), subject, location, label, start and end, all day,
// reminder, show time as, categories (with Outlook 2007 behaviour), notes; "Send", "Save and
// Close", "Delete" (not for an item never saved), "Cancel" and, for a meeting this user
// organises, "Cancel Meeting". Attendees make the appointment a meeting; the meeting status
// shows above the fields. It saves into and deletes from the folder it was opened on. Every
// way of closing it (Esc, the window's close button, Cancel, close()) asks "Do you want to
// save changes?" first when the fields differ from the stored item.
//
// "Recurrence..." makes the appointment a series (or changes or removes its pattern); an
// editor opened on one occurrence of a series has no such command, and what it saves or
// deletes is that occurrence (an exception or a deleted instance of the series).
#pragma once

#include <QDialog>
#include <optional>

#include "core/message_store.h"
#include "mapi/recurrence.h"

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QTimeEdit;
class QToolButton;

namespace desk {

class AppointmentEditor : public QDialog {
    Q_OBJECT
  public:
    // `session` must outlive the editor; `withCategories` shows the categories field.
    AppointmentEditor(const DeskSession& session, FolderInfo folder, Appointment appointment,
                      bool withCategories, QWidget* parent = nullptr);

    // The appointment as the fields describe it now.
    Appointment Edited() const;
    const QByteArray& entryId() const { return appointment_.entryId; }

    // The two commands, as the buttons (and tests) run them; false with the reason shown in
    // the window's information bar when the store refused.
    bool SaveAndClose();
    bool DeleteItem();
    // Saves the meeting and sends its invitation, or its update, to the attendees.
    bool Send();
    // Sends the attendees the cancellation, then deletes the meeting.
    bool CancelMeeting();
    // The series' pattern as the Recurrence window would set it: null makes the appointment
    // single again. Takes effect in Edited() (from the start and end fields) and is saved
    // with the appointment. False for an occurrence, or a choice without an instance.
    bool setRecurrence(const mapi::recur::Choice* choice);
    // Opens the Recurrence window and applies what it answers.
    void EditRecurrence();
    bool isOccurrence() const { return appointment_.originalStart.isValid(); }
    // The fields differ from the appointment as it was opened or last saved.
    bool isModified() const;
    // Closes without the save question, dropping any change (a client's Close(olDiscard),
    // desk's end); the `closing` announcement still goes out.
    void CloseWithoutSaving();

    // The widgets by role, for tests and the automation that comes later.
    QLineEdit* attendeesField() const { return to_; }
    QLineEdit* subjectField() const { return subject_; }
    QLineEdit* locationField() const { return location_; }
    QComboBox* labelField() const { return label_; }
    QCheckBox* allDayField() const { return allDay_; }
    QLineEdit* categoriesField() const { return categories_; }
    QString informationText() const;
    QString meetingStateText() const;

  signals:
    void saved(const QByteArray& entryId);
    void deleted(const QByteArray& entryId);
    // The window is about to close; a receiver that sets `*cancel` keeps it open.
    void closing(bool* cancel);

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void done(int result) override;

  private:
    void Fill();
    void UpdateTitle();
    void ShowInformation(const QString& text);
    void AllDayToggled(bool allDay);
    void UpdateMeetingState();
    // The attendees the To field names; false with `unknown` the first name no mailbox has.
    bool ReadAttendees(std::vector<Attendee>* attendees, QString* unknown) const;
    // Checks and saves `edited`, which becomes the appointment as opened; false with the
    // reason shown in the information bar.
    bool Store(Appointment* edited);
    static QString ErrorText(const QString& what, HRESULT hr);
    // Asks whether to save changes (Yes saves, No drops them); false for Cancel, or when the
    // save failed (the reason is in the information bar).
    bool AskToSave();
    // Asks about unsaved changes, then announces the close once (closing); false when the
    // user or a receiver kept the window open.
    bool MayClose();

    const DeskSession& session_;
    FolderInfo folder_;
    Appointment appointment_;
    QDateTime previousStart_;  // local; what a start change moves the end by
    QLabel* information_ = nullptr;
    QLabel* meetingState_ = nullptr;
    QLineEdit* to_ = nullptr;
    QToolButton* send_ = nullptr;
    QToolButton* cancelMeeting_ = nullptr;
    QToolButton* delete_ = nullptr;
    QLineEdit* subject_ = nullptr;
    QLineEdit* location_ = nullptr;
    QComboBox* label_ = nullptr;
    QDateEdit* startDate_ = nullptr;
    QTimeEdit* startTime_ = nullptr;
    QDateEdit* endDate_ = nullptr;
    QTimeEdit* endTime_ = nullptr;
    QCheckBox* allDay_ = nullptr;
    QCheckBox* reminder_ = nullptr;
    QComboBox* reminderMinutes_ = nullptr;
    QComboBox* showAs_ = nullptr;
    QLineEdit* categories_ = nullptr;
    QPlainTextEdit* body_ = nullptr;
    QToolButton* recurrence_ = nullptr;
    QLabel* recurrenceText_ = nullptr;  // the pattern in words, for a series
    // A pattern chosen since the editor opened (recurrenceChosen_), or its removal (no choice).
    bool recurrenceChosen_ = false;
    std::optional<mapi::recur::Choice> choice_;
    bool closeAnnounced_ = false;
    bool closingUnasked_ = false;  // a close that drops changes without the question
};

// A small square of a label's colour, for menus and the label list.
QIcon LabelSwatch(int label);

}  // namespace desk
