/*
 * Strokes rounded frames around a node's box in coordinates that start at the box's top left
 * corner. Each painter grows the box, turns it into a path and hands that to strokeFrame, which
 * leaves the painter's state as it found it.
 */
#include "app/editor/frame_painters.h"

#include "app/editor/canvas_paths.h"

#include <QPainter>
#include <QPainterPath>

namespace tarnwell {

namespace {

constexpr double kFrameWidth = 1.5;

void strokeFrame(QPainter& painter, const QPainterPath& path, const QColor& colour) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour, kFrameWidth));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
    painter.restore();
}

QPainterPath roundedRect(const QRectF& rect, double radius) {
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

}  // namespace

void MarkOutlinePainter::paint(QPainter& painter, QSizeF size) const {
    const QRectF frame = QRectF(QPointF(0, 0), size).adjusted(-3, -3, 3, 3);
    strokeFrame(painter, dashPath(roundedRect(frame, 22), DashPattern::dashed), colour);
}

void HighlightRingPainter::paint(QPainter& painter, QSizeF size) const {
    // Eight more on each side: a box 100 wide gets a ring from -8 to 108.
    const QRectF ring(-8, -8, size.width() + 16, size.height() + 16);
    strokeFrame(painter, roundedRect(ring, 16), colour);
}

}  // namespace tarnwell
