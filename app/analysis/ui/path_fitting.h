#pragma once
// The longest shortened form of a path that fits a painted width.

#include <QFont>
#include <QString>

namespace tarnwell {

// Measured on one line in the font (already scaled) and direction; when even the budget-8 form is
// too wide, that form is answered and the caller's ellipsis cuts it.
QString fitPathToWidth(const QString& path, const QString& home, const QFont& font, Qt::LayoutDirection direction,
                       qreal maxWidth);

}  // namespace tarnwell
