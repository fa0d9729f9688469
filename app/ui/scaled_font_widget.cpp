/*
 * Stores each widget's factor as a dynamic property on the widget itself, so no separate list has
 * to be kept: reapplying walks all widgets and skips those without it.
 */
#include "app/ui/scaled_font_widget.h"

#include "app/ui/font_scale.h"

#include <QApplication>
#include <QVariant>
#include <QWidget>

namespace tarnwell {

namespace {

constexpr char kFactorProperty[] = "tarnwellFontFactor";

// Scales from the app's font for this widget, not the widget's current one, so repeated calls do
// not compound: 1.2 applied twice stays 1.2, not 1.44.
void applyFactor(QWidget* widget, double factor) {
    const QFont sized = scaledFont(QApplication::font(widget), factor);
    // Only the size follows: weight and family set by the caller stay.
    QFont font = widget->font();
    if (sized.pixelSize() > 0)
        font.setPixelSize(sized.pixelSize());
    else
        font.setPointSizeF(sized.pointSizeF());
    widget->setFont(font);
}

}  // namespace

void setScaledFont(QWidget* widget, double factor) {
    widget->setProperty(kFactorProperty, factor);
    applyFactor(widget, factor);
}

void reapplyScaledFonts() {
    for (QWidget* widget : QApplication::allWidgets()) {
        const QVariant factor = widget->property(kFactorProperty);
        if (factor.isValid()) applyFactor(widget, factor.toDouble());
    }
}

}  // namespace tarnwell
