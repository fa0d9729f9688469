#pragma once
// Colours of texts and marks that stay readable in the light and the dark theme.

#include <QColor>

class QPalette;

namespace tarnwell {

QColor errorColour(const QPalette& palette);
QColor warningColour(const QPalette& palette);
QColor mutedColour(const QPalette& palette);

}  // namespace tarnwell
