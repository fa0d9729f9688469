#pragma once
// Small text and time helpers shared by the screens.

#include "app/core/timestamp.h"

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace tarnwell {

// The date in local time with the locale's "yMMMd" pattern ("Mar 5, 2025", "5. März 2025"): Qt
// has no date skeletons, so the locale's long date without its weekday and with the month
// abbreviated stands for it. Every date of the screens that asks for that pattern uses this.
QString abbreviatedDate(Timestamp time, const QLocale& locale);

// "HH:mm", 24-hour and zero-padded.
QString formatHourMinute(const QDateTime& time);

inline constexpr int kCompactTextLimit = 400;
// The text trimmed with every run of white space made one blank; cut to 400 characters and "…".
QString compactText(const QVariant& value);

QDateTime dateTimeFromMillis(qint64 millisecondsSinceEpoch);

// A name a server gave (a model id, a runtime's model) as it may be shown or copied: every control,
// format (bidirectional marks and overrides among them), line or paragraph separator and lone
// surrogate becomes "\uXXXX", so the name cannot add a line, reorder the text around it, or reach
// a terminal as an escape.
QString shownName(const QString& name);
QStringList shownNames(const QStringList& names);

}  // namespace tarnwell
