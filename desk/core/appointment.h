// An appointment as desk shows and edits it: the values of the message that the calendar and
// the editor need.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <vector>

namespace desk {

// Outlook's free/busy states (the "Show time as" choice).
enum class BusyStatus { kFree = 0, kTentative = 1, kBusy = 2, kOutOfOffice = 3 };

// Outlook's meeting status (PidLidAppointmentStateFlags): 0 an appointment, kMeeting a meeting
// this user organises, with kReceived a copy an organiser sent, with kCanceled cancelled.
namespace meeting {
inline constexpr int kMeeting = 0x1;
inline constexpr int kReceived = 0x2;
inline constexpr int kCanceled = 0x4;
}  // namespace meeting

// A person or room invited to a meeting: a recipient of the item.
struct Attendee {
    QString name;
    QString address;
    friend bool operator==(const Attendee&, const Attendee&) = default;
};

struct Appointment {
    QByteArray entryId;      // long-term entry identifier; empty for a new appointment
    QByteArray instanceKey;  // the row's key in the folder's contents table
    QString subject;
    QString location;
    QString body;
    QDateTime start;  // in UTC (cheap to compare); views convert to local time
    QDateTime end;
    bool allDay = false;
    int label = 0;  // 0 none, 1..10
    BusyStatus busyStatus = BusyStatus::kBusy;
    bool reminderSet = false;
    int reminderMinutes = 15;
    QStringList categories;
    int meetingStatus = 0;
    std::vector<Attendee> attendees;  // read with the whole item, not from table rows
    // A series: its recurrence value (PidLidAppointmentRecur) as stored; empty for a single
    // appointment. start and end are then those of the first instance.
    QByteArray recurrence;
    // The meeting's identity (PidLidGlobalObjectId), which calendar files give as the UID;
    // empty when the item has none. Read with the whole item; saved when not empty.
    QByteArray globalObjectId;
    // The recurrence value was made or changed since the item was read. Only then does a save
    // write it: a value read earlier (an editor open for a while) would take back occurrences
    // changed or deleted meanwhile, and a value this program cannot read stays as it is.
    bool recurrenceEdited = false;
    // An occurrence of a series (shown in a view, or opened on its own): where the pattern puts
    // it, in UTC; invalid for a stored item.
    QDateTime originalStart;
};

}  // namespace desk
