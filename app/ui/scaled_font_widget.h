#pragma once
// Fonts that stay a fixed factor of the app's font: a size set once from the app font would stay
// behind when the user's text scale changes it later.

class QWidget;

namespace tarnwell {

// Gives `widget` factor times the app font's size and marks it so that `reapplyScaledFonts` keeps it so.
void setScaledFont(QWidget* widget, double factor);

// Sizes every marked widget from the app font again; the root widget calls it after a text scale change.
void reapplyScaledFonts();

}  // namespace tarnwell
