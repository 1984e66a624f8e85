// Dates and times as the user's locale writes them (QLocale() follows LANG and LC_TIME), in
// the short forms the calendar and the editor need: a time without seconds, a date with its
// weekday.
#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>

namespace desk {

// The locale's short time format without seconds ("HH:mm", "h:mm AP", ...).
QString TimeFormat(const QLocale& locale = QLocale());
// The locale's short date format with the short weekday in front ("ddd dd/MM/yyyy",
// "ddd M/d/yy", ...).
QString DateFormat(const QLocale& locale = QLocale());
// Whether the locale writes times on a 12-hour clock.
bool TwelveHourClock(const QLocale& locale = QLocale());
QString TimeText(QTime time, const QLocale& locale = QLocale());

}  // namespace desk
