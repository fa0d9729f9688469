#pragma once
// The light and dark palettes generated from the seed colour, and the text scale rule.

#include <QColor>
#include <QPalette>

namespace tarnwell {

inline const QColor kSeedColour(58, 123, 213);

enum class Brightness { light, dark };

// A full palette whose primary (Highlight), surfaces and texts derive from the seed's hue.
QPalette paletteFromSeed(const QColor& seed, Brightness brightness);

// The platform's text scale times the user's.
double effectiveTextScale(double systemScale, double userScale);

}  // namespace tarnwell
