/*
 * Draws a small rounded chip whose text, font and padding decide its size at scale 1, which
 * sizeHint() and paintEvent() both multiply by the current scale. Changing the count resizes the
 * widget at once, while changing the scale only announces a new size hint and repaints. A click
 * runs the stored callback, if there is one.
 */
#include "app/editor/collapsed_badge_widget.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace tarnwell {

namespace {

constexpr double kPaddingX = 6;
constexpr double kPaddingY = 2;
constexpr double kRadius = 10;

QFont badgeFont(QFont font) {
    font.setPixelSize(11);
    font.setWeight(QFont::DemiBold);
    return font;
}

}  // namespace

CollapsedBadge::CollapsedBadge(const QString& nodeId, int hiddenCount, std::function<void()> onExpand, QWidget* parent)
    : QToolButton(parent), onExpand_(std::move(onExpand)) {
    setObjectName(QStringLiteral("collapsed-badge-") + nodeId);
    setCursor(Qt::PointingHandCursor);
    // Repaints as the pointer comes and goes, for the hover fill.
    setAutoRaise(true);
    // Set before the count, because setHiddenCount() sizes the chip by measuring its text in this
    // font.
    setFont(badgeFont(font()));
    setHiddenCount(hiddenCount);
    connect(this, &QToolButton::clicked, this, [this] {
        if (onExpand_) onExpand_();
    });
}

void CollapsedBadge::setHiddenCount(int hiddenCount) {
    setText(QStringLiteral("+") + QString::number(hiddenCount));
    setToolTip(QStringLiteral("Expand (") + QString::number(hiddenCount) + QStringLiteral(" hidden)"));
    adjustSize();
}

void CollapsedBadge::setScale(double scale) {
    // Written as !(scale > 0) so that NaN is turned away along with zero and negative scales.
    if (scale == scale_ || !(scale > 0)) return;
    scale_ = scale;
    updateGeometry();
    update();
}

QSizeF CollapsedBadge::unscaledSize() const {
    const QFontMetricsF metrics(font());
    // The hairline border sits outside the padding.
    return {metrics.horizontalAdvance(text()) + 2 * kPaddingX + 2, metrics.height() + 2 * kPaddingY + 2};
}

// Rounds up so the scaled chip is not cut off: text measuring 20 by 13 gives 34 by 19 at scale 1,
// and 51 by 29 (from 28.5) at scale 1.5.
QSize CollapsedBadge::sizeHint() const {
    const QSizeF size = unscaledSize() * scale_;
    return {std::max(1, int(std::ceil(size.width()))), std::max(1, int(std::ceil(size.height())))};
}

void CollapsedBadge::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(scale_, scale_);
    // The pen is centred on the path, so half a unit of inset keeps a border of width 1 inside the
    // widget at scale 1.
    const QRectF chip = QRectF(QPointF(0, 0), unscaledSize()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath outline;
    outline.addRoundedRect(chip, kRadius, kRadius);
    // Reached with Tab, it shows the focus in the highlight colour.
    QPen border(palette().color(hasFocus() ? QPalette::Highlight : QPalette::Mid), hasFocus() ? 2 : 1);
    // A cosmetic pen ignores the painter's scale: the border stays 1 pixel wide, or 2 with focus,
    // at every zoom.
    border.setCosmetic(true);
    painter.setPen(border);
    painter.setBrush(palette().color(underMouse() ? QPalette::Light : QPalette::Midlight));
    painter.drawPath(outline);
    painter.setPen(palette().color(QPalette::Text));
    painter.setFont(font());
    painter.drawText(chip, Qt::AlignCenter, text());
}

}  // namespace tarnwell
