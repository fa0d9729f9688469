#pragma once
// The program's icons: Material icons bundled as SVG (only those named in assets/icons/icons.txt),
// drawn when shown in the theme's colours at the screen's pixel density.

#include <QIcon>
#include <QPalette>

class QAbstractButton;
class QFont;
class QLabel;

namespace tarnwell {

// The named icon ("settings", "content_cut"), drawn in the application palette's colour for role;
// a disabled icon takes the disabled group's colour. The palette is read at each paint, so a theme
// switch recolours icons already shown.
QIcon themedIcon(const QString& name, QPalette::ColorRole role = QPalette::ButtonText);
// The named icon in one fixed colour, whatever the theme.
QIcon themedIcon(const QString& name, const QColor& colour);
// The named icon in the colour that colourOf gives for the theme of the moment (errorColour for
// destructive actions).
QIcon themedIcon(const QString& name, QColor (*colourOf)(const QPalette&));
// The icon drawn at side logical pixels for a screen of devicePixelRatio, in colour; null when the
// bundle has no such icon. Drawn pixmaps are cached.
QPixmap themedIconPixmap(const QString& name, int side, const QColor& colour, qreal devicePixelRatio);
// A label that shows the named icon at side logical pixels in the palette's colour for role.
QLabel* iconLabel(const QString& name, int side, QPalette::ColorRole role = QPalette::WindowText);
// The same in one fixed colour.
QLabel* iconLabel(const QString& name, int side, const QColor& colour);
// Shows the named icon on label in the colour of the label's palette for role, drawn again when the
// theme or the screen changes.
void setIconPixmap(QLabel* label, const QString& name, int side, QPalette::ColorRole role = QPalette::WindowText);
// An icon's side for text in font: it grows and shrinks with the text scale.
int iconSideFor(const QFont& font);
// Makes button an icon-only button: the icon at the text's scale (also when the scale changes), and
// the tooltip that is also its accessible name, so that pointer and screen-reader users learn what
// it does.
void setIconOnly(QAbstractButton* button, const QString& icon, const QString& tooltip);

}  // namespace tarnwell
