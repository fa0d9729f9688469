/*
 * Builds a modal palette dialog and reports one result through a callback. The chosen colour lives
 * in a shared optional that the swatch clicks write, markChosen() turns into ticks and the Apply
 * state, and Apply reads. The three buttons and the dialog's finished signal all go through
 * answerOnce(), which hands over the callback the first time and ignores later calls.
 */
#include "app/editor/color_picker_dialog.h"

#include "app/editor/canvas_paths.h"
#include "app/editor/node_card_painter.h"
#include "app/model/colour.h"
#include "app/ui/app_dialog.h"
#include "app/ui/dismissible_dialog.h"

#include <QAbstractButton>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>

#include <memory>
#include <utility>

namespace tarnwell {

namespace {

constexpr int kContentWidth = 360;
constexpr int kGridSpacing = 8;
constexpr int kSwatchHeight = 48;

// A checkable button painted as a filled rounded square, with a tick while checked. It holds no
// selection logic: the dialog decides which swatch is checked.
class PaletteSwatch : public QAbstractButton {
public:
    PaletteSwatch(QColor colour, QWidget* parent) : QAbstractButton(parent), colour_(colour) {
        // Drops the leading "#", so 0xFFF44336 is named "color_swatch_F44336".
        setObjectName(QStringLiteral("color_swatch_") + colourToText(colour.rgba()).mid(1));
        setCheckable(true);
        setAutoExclusive(false);
        setToolTip(colourToText(colour.rgba()));
        setCursor(Qt::PointingHandCursor);
    }
    QColor colour() const { return colour_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // A faint outline keeps light swatches apart from the dialog.
        QColor outline = palette().color(QPalette::Mid);
        outline.setAlphaF(0.5);
        painter.setPen(QPen(outline, 1));
        painter.setBrush(colour_);
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        if (!isChecked()) return;
        // The check contrasts with the swatch.
        QPen pen(isDarkColour(colour_) ? Qt::white : Qt::black, 2.5);
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
        painter.setPen(pen);
        const QPointF c = QRectF(rect()).center();
        // The tick's three corners, relative to the centre: left end, low point, upper right end.
        const QPointF points[] = {c + QPointF(-8, 0), c + QPointF(-2, 6), c + QPointF(9, -6)};
        painter.drawPolyline(points, 3);
    }

private:
    QColor colour_;
};

}  // namespace

const QList<QRgb>& colorPickerPalette() {
    // The primary colours of the common material palette, then black and white.
    static const QList<QRgb> palette{
        0xFFF44336, 0xFFE91E63, 0xFF9C27B0, 0xFF673AB7, 0xFF3F51B5, 0xFF2196F3, 0xFF03A9F4,
        0xFF00BCD4, 0xFF009688, 0xFF4CAF50, 0xFF8BC34A, 0xFFCDDC39, 0xFFFFEB3B, 0xFFFFC107,
        0xFFFF9800, 0xFFFF5722, 0xFF795548, 0xFF9E9E9E, 0xFF607D8B, 0xFF000000, 0xFFFFFFFF,
    };
    return palette;
}

AppDialog* showColorPickerDialog(QWidget* parent, const std::optional<QString>& current, const QString& label,
                                 std::function<void(ColorPickerResult)> onResult) {
    // A default colour is none of the swatches: ticking one would say the field holds it.
    auto chosen = std::make_shared<std::optional<QColor>>(parseHexColor(current));

    const QWidget* window = parent ? parent->window() : nullptr;
    // A square window, or no parent at all, counts as landscape.
    const bool landscape = !window || window->width() >= window->height();
    const int columns = landscape ? 6 : 4;
    // Six columns leave (360 - 5 * 8) / 6 = 53 pixels a swatch, rounded down; four leave (360 - 3
    // * 8) / 4 = 84.
    const int swatchWidth = (kContentWidth - (columns - 1) * kGridSpacing) / columns;

    auto* grid = new QWidget;
    grid->setObjectName(QStringLiteral("color_picker_palette"));
    grid->setFixedWidth(kContentWidth);
    auto* gridLayout = new QGridLayout(grid);
    gridLayout->setContentsMargins(0, 0, 0, 0);
    gridLayout->setSpacing(kGridSpacing);
    QList<PaletteSwatch*> swatches;
    for (const QRgb rgb : colorPickerPalette()) {
        auto* swatch = new PaletteSwatch(QColor::fromRgba(rgb), grid);
        swatch->setFixedSize(swatchWidth, kSwatchHeight);
        // The list's size before the append is the index of this swatch: with six columns, index 7
        // lands in row 1, column 1.
        gridLayout->addWidget(swatch, static_cast<int>(swatches.size()) / columns,
                              static_cast<int>(swatches.size()) % columns);
        swatches.append(swatch);
    }
    auto* reset = textButton(QStringLiteral("Default"), QStringLiteral("color_picker_default"));
    auto* cancel = textButton(QStringLiteral("Cancel"), QStringLiteral("color_picker_cancel"));
    auto* apply = new QPushButton(QStringLiteral("Apply"));
    apply->setObjectName(QStringLiteral("color_picker_apply"));
    apply->setDefault(true);

    // Derives every tick and the Apply button from the shared choice, so at most one swatch is
    // ticked. A current colour outside the palette ticks none but still enables Apply, which then
    // returns that colour.
    const auto markChosen = [swatches, chosen, apply] {
        for (PaletteSwatch* swatch : swatches)
            swatch->setChecked(chosen->has_value() && swatch->colour().rgba() == (*chosen)->rgba());
        apply->setEnabled(chosen->has_value());
    };
    markChosen();
    for (PaletteSwatch* swatch : swatches)
        QObject::connect(swatch, &QAbstractButton::clicked, grid, [swatch, chosen, markChosen] {
            *chosen = swatch->colour();
            // The click has already toggled the swatch's own check; this sets it again, so
            // clicking the ticked swatch does not untick it.
            markChosen();
        });

    AppDialogParts parts;
    parts.title = new QLabel(label + QStringLiteral(" color"));
    parts.content = grid;
    parts.actions = {reset, cancel, apply};
    auto* dialog = new AppDialog(std::move(parts), parent);
    dialog->setObjectName(QStringLiteral("color_picker_dialog"));
    // The dialog deletes itself after closing, so the returned pointer must not be used beyond
    // that.
    dialog->setAttribute(Qt::WA_DeleteOnClose);

    // Held by pointer so that all copies of answerOnce empty the same slot.
    auto answer = std::make_shared<std::function<void(ColorPickerResult)>>(std::move(onResult));
    const auto answerOnce = [dialog, answer](ColorPickerResult result) {
        if (!*answer) return;
        // The slot is emptied before done(), because done() emits finished, whose handler calls
        // answerOnce again with cancel. That nested call finds nothing and returns, so Apply is
        // not followed by a second answer.
        const auto callback = std::exchange(*answer, nullptr);
        // Closes the dialog before the callback runs. When the call comes from finished, the
        // dialog is already hidden and done() is skipped.
        if (dialog->isVisible()) dialog->done(result.action == ColorPickerDialogAction::cancel ? QDialog::Rejected
                                                                                              : QDialog::Accepted);
        callback(result);
    };
    QObject::connect(reset, &QPushButton::clicked, dialog,
                     [answerOnce] { answerOnce({ColorPickerDialogAction::reset, {}}); });
    QObject::connect(cancel, &QPushButton::clicked, dialog,
                     [answerOnce] { answerOnce({ColorPickerDialogAction::cancel, {}}); });
    QObject::connect(apply, &QPushButton::clicked, dialog, [answerOnce, chosen] {
        if (*chosen) answerOnce({ColorPickerDialogAction::apply, colourToText((*chosen)->rgba())});
    });
    // Catches Escape and the window's close button; after a button's answer it has no effect.
    QObject::connect(dialog, &QDialog::finished, dialog,
                     [answerOnce] { answerOnce({ColorPickerDialogAction::cancel, {}}); });
    openBlockingDialog(dialog);
    return dialog;
}

}  // namespace tarnwell
