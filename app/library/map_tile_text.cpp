#include "app/library/map_tile_text.h"

#include <QDateTime>
#include <QRegularExpression>

namespace tarnwell {

namespace {

// The locale's long date form without the weekday and with the month name abbreviated.
QString abbreviatedDateFormat(const QLocale& locale) {
    QString format = locale.dateFormat(QLocale::LongFormat);
    static const QRegularExpression weekday(QStringLiteral("\\s*[,\u060C]?\\s*dddd\\s*[,\u060C]?\\s*"));
    format.replace(weekday, QStringLiteral(" "));
    format.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
    return format.trimmed();
}

}  // namespace

QString abbreviatedDate(Timestamp time, const QLocale& locale) {
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(time.microsecondsSinceEpoch() / 1000).toLocalTime();
    return locale.toString(local.date(), abbreviatedDateFormat(locale));
}

QString mapDateLine(const DbMap& map, MapSort sort, const QLocale& locale) {
    if (sort == MapSort::lastOpened && map.lastOpened)
        return QStringLiteral("Opened ") + abbreviatedDate(*map.lastOpened, locale);
    return QStringLiteral("Changed ") + abbreviatedDate(map.modifiedAt, locale);
}

}  // namespace tarnwell
