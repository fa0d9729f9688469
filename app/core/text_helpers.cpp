/*
 * Turns dates, values and names into short texts for display. The date helpers rest on QLocale's
 * formats, while shownName goes through a name by code point and spells out the invisible ones.
 */
#include "app/core/text_helpers.h"

#include <QLocale>
#include <QRegularExpression>

namespace tarnwell {

namespace {

QString abbreviatedDateFormat(const QLocale& locale) {
    QString format = locale.dateFormat(QLocale::LongFormat);
    // Takes the comma on either side along with the weekday, the Arabic one included: "dddd, MMMM
    // d, yyyy" becomes " MMMM d, yyyy", and ends as "MMM d, yyyy" once shortened and trimmed. The
    // blank put in its place keeps the parts around a weekday in the middle from running together.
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
    // The ellipsis comes on top of the limit, so a cut text has 401 units.
    return text.left(kCompactTextLimit) + QStringLiteral("\u2026");
}

QDateTime dateTimeFromMillis(qint64 millisecondsSinceEpoch) {
    return QDateTime::fromMSecsSinceEpoch(millisecondsSinceEpoch, Qt::LocalTime);
}

QString shownName(const QString& name) {
    QString shown;
    shown.reserve(name.size());
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar c = name[i];
        // A pair is judged as one code point; a surrogate without its partner keeps its own value
        // and falls under Other_Surrogate.
        const bool pair = c.isHighSurrogate() && i + 1 < name.size() && name[i + 1].isLowSurrogate();
        const char32_t code = pair ? QChar::surrogateToUcs4(c, name[i + 1]) : c.unicode();
        switch (QChar::category(code)) {
            case QChar::Other_Control:
            case QChar::Other_Format:
            case QChar::Other_Surrogate:
            case QChar::Separator_Line:
            case QChar::Separator_Paragraph:
                shown += QStringLiteral("\\u") + QString::number(uint(code), 16).toUpper().rightJustified(4, QLatin1Char('0'));
                break;
            default: shown += pair ? name.mid(i, 2) : QString(c);
        }
        // The low half was handled with the high one; visited again, it would be written as a lone
        // surrogate.
        if (pair) ++i;
    }
    return shown;
}

QStringList shownNames(const QStringList& names) {
    QStringList shown;
    shown.reserve(names.size());
    for (const QString& name : names) shown << shownName(name);
    return shown;
}

}  // namespace tarnwell
