// An appointment as desk shows and edits it: the values of the message that the calendar and
// the editor need.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

namespace desk {

// Outlook's free/busy states (the "Show time as" choice).
enum class BusyStatus { kFree = 0, kTentative = 1, kBusy = 2, kOutOfOffice = 3 };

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
};

}  // namespace desk
