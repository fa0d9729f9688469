#include "app/core/text_helpers.h"

#include <QLocale>
#include <QRegularExpression>

namespace tarnwell {

namespace {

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

QString formatHourMinute(const QDateTime& time) { return QLocale().toString(time.time(), QStringLiteral("HH:mm")); }

QString compactText(const QVariant& value) {
    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"));
    QString text = value.toString().trimmed();
    text.replace(whiteSpace, QStringLiteral(" "));
    if (text.size() <= kCompactTextLimit) return text;
    return text.left(kCompactTextLimit) + QStringLiteral("\u2026");
}

QDateTime dateTimeFromMillis(qint64 millisecondsSinceEpoch) {
    return QDateTime::fromMSecsSinceEpoch(millisecondsSinceEpoch, Qt::LocalTime);
}

}  // namespace tarnwell
