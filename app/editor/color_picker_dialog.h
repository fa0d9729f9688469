#pragma once
// The colour picker of a colour field: a palette of swatches around the field's current colour,
// answered with "Default", "Cancel" or "Apply".

#include <QColor>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace tarnwell {

class AppDialog;

enum class ColorPickerDialogAction { apply, reset, cancel };

struct ColorPickerResult {
    ColorPickerDialogAction action = ColorPickerDialogAction::cancel;
    // For apply: "#" and six upper-case hex digits of red, green and blue.
    QString colour;
};

const QList<QRgb>& colorPickerPalette();

// Opens the dialog titled "<label> color" without blocking; onResult gets exactly one answer, cancel
// when the dialog is closed in any way but its buttons. A field without a colour it can read ticks
// no swatch, and Apply waits for one to be chosen.
AppDialog* showColorPickerDialog(QWidget* parent, const std::optional<QString>& current, const QString& label,
                                 std::function<void(ColorPickerResult)> onResult);

}  // namespace tarnwell
