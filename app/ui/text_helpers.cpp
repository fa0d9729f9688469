/*
 * Turns times and arbitrary values into short display text, and epoch milliseconds into local
 * date-times.
 */
#include "app/ui/text_helpers.h"

#include <QLocale>
#include <QRegularExpression>

namespace tarnwell {

QString formatHourMinute(const QDateTime& time) { return QLocale().toString(time.time(), QStringLiteral("HH:mm")); }

QString compactText(const QVariant& value) {
    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"));
    QString text = value.toString().trimmed();
    text.replace(whiteSpace, QStringLiteral(" "));
    // Measured after blanks are collapsed, so removed white space does not count; longer text
    // comes out 401 long with the ellipsis.
    if (text.size() <= kCompactTextLimit) return text;
    return text.left(kCompactTextLimit) + QStringLiteral("\u2026");
}

QDateTime dateTimeFromMillis(qint64 millisecondsSinceEpoch) {
    return QDateTime::fromMSecsSinceEpoch(millisecondsSinceEpoch, Qt::LocalTime);
}

}  // namespace tarnwell
