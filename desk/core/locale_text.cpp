#include "locale_text.h"

#include <QRegularExpression>

namespace desk {

QString TimeFormat(const QLocale& locale) {
    QString format = locale.timeFormat(QLocale::ShortFormat);
    // Seconds with the separator before them; then anything after the AM/PM mark or the
    // minutes that only named a time zone.
    static const QRegularExpression seconds(QStringLiteral("[^hHmaApP ]?s+"));
    static const QRegularExpression zone(QStringLiteral("\\s*t+"));
    format.remove(seconds).remove(zone);
    return format.trimmed();
}

QString DateFormat(const QLocale& locale) {
    QString format = locale.dateFormat(QLocale::ShortFormat);
    return format.contains(u'd') && !format.contains(QStringLiteral("ddd"))
               ? QStringLiteral("ddd ") + format
               : format;
}

bool TwelveHourClock(const QLocale& locale) {
    return locale.timeFormat(QLocale::ShortFormat).contains(u'a', Qt::CaseInsensitive);
}

QString TimeText(QTime time, const QLocale& locale) {
    return locale.toString(time, TimeFormat(locale));
}

}  // namespace desk
