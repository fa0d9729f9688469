/*
 * Errors and warnings take a pale colour when the palette's Window lightness is below 0.5 and a
 * deep one otherwise; muted text follows the palette's placeholder colour.
 */
#include "app/gui/theme_colours.h"

#include <QPalette>

namespace tarnwell {
namespace {

bool isDark(const QPalette& palette) { return palette.color(QPalette::Window).lightnessF() < 0.5; }

}  // namespace

QColor errorColour(const QPalette& palette) { return isDark(palette) ? QColor(0xF2B8B5) : QColor(0xB3261E); }

QColor warningColour(const QPalette& palette) { return isDark(palette) ? QColor(0xF0C36B) : QColor(0x8A5A00); }

QColor mutedColour(const QPalette& palette) { return palette.color(QPalette::PlaceholderText); }

}  // namespace tarnwell
