/*
 * Draws the dashed frame, the badge and the badge's sign for a marked node. paintAnalysisMarkFrame
 * takes one colour from the mark's kind and uses it for the outline, the badge's border and the
 * sign, so the three match. All sizes are in the card's coordinates except the pixel limit below
 * which the badge becomes a spot.
 */
#include "app/editor/analysis_mark_frame.h"

#include "app/editor/frame_painters.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace tarnwell {

namespace {

// The free space around a marked card; the badge sits on its corner.
constexpr double kMarkSpace = 8;
constexpr double kBadgeSize = 18;
constexpr double kSignSize = 12;
constexpr double kBadgeBorder = 1.5;
// Smaller than this on screen, a badge is a spot.
constexpr double kMinBadgePx = 6;

}  // namespace

QColor analysisMarkColour(AnalysisMarkKind kind, const CanvasPalette& palette) {
    switch (kind) {
        case AnalysisMarkKind::stale: return palette.outline;
        case AnalysisMarkKind::incomplete: return palette.error;
        case AnalysisMarkKind::truncated: return palette.tertiary;
    }
    // Reached only by a value outside the enumerators, which is coloured like a stale mark.
    return palette.outline;
}

void paintAnalysisMarkSign(QPainter& painter, AnalysisMarkKind kind, const QRectF& box, const QColor& colour) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The signs are designed on a grid of 12 units: a box of 12 gives a unit of 1, a box of 18 by
    // 24 gives 1.5.
    const double unit = std::min(box.width(), box.height()) / 12;
    const QPointF centre = box.center();
    QPen pen(colour, 1.3 * unit, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    switch (kind) {
        case AnalysisMarkKind::stale: {
            painter.drawEllipse(centre, 4.5 * unit, 4.5 * unit);
            painter.drawLine(centre, centre + QPointF(0, -2.8 * unit));
            painter.drawLine(centre, centre + QPointF(2 * unit, 0));
            painter.drawLine(centre + QPointF(-5.5 * unit, -5.5 * unit), centre + QPointF(5.5 * unit, 5.5 * unit));
            break;
        }
        case AnalysisMarkKind::incomplete: {
            painter.drawEllipse(centre, 5 * unit, 5 * unit);
            painter.drawLine(centre + QPointF(0, -2.8 * unit), centre + QPointF(0, 0.6 * unit));
            // A point has no length, so the pen's round cap is what makes it a dot as wide as the
            // stroke.
            painter.drawPoint(centre + QPointF(0, 2.8 * unit));
            break;
        }
        case AnalysisMarkKind::truncated: {
            painter.setPen(Qt::NoPen);
            painter.setBrush(colour);
            for (const double dx : {-3.6, 0.0, 3.6}) painter.drawEllipse(centre + QPointF(dx * unit, 0), 1.3 * unit, 1.3 * unit);
            break;
        }
    }
    painter.restore();
}

// A card at (100, 50) gets a badge from (92, 42) to (110, 60), which covers 10 by 10 of its
// corner.
QRectF analysisMarkBadgeRect(const QRectF& card) {
    return QRectF(card.topLeft() - QPointF(kMarkSpace, kMarkSpace), QSizeF(kBadgeSize, kBadgeSize));
}

void paintAnalysisMarkFrame(QPainter& painter, const QRectF& card, AnalysisMarkKind kind, const CanvasPalette& palette,
                            double screenScale) {
    const QColor colour = analysisMarkColour(kind, palette);
    const QRectF badge = analysisMarkBadgeRect(card);
    // With a badge of 18 this holds for scales below one third; the outline is then left out too.
    if (kBadgeSize * screenScale < kMinBadgePx) {
        painter.fillRect(badge, colour);
        return;
    }
    painter.save();
    // The outline painter gets only a size, so the origin is moved to the card's corner first.
    painter.translate(card.topLeft());
    MarkOutlinePainter{colour}.paint(painter, card.size());
    painter.restore();

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour, kBadgeBorder));
    painter.setBrush(palette.surface);
    // Drawn half a border inwards, so the stroke's outer edge stays on the badge's rectangle.
    painter.drawEllipse(badge.adjusted(kBadgeBorder / 2, kBadgeBorder / 2, -kBadgeBorder / 2, -kBadgeBorder / 2));
    painter.restore();
    const QPointF inset((kBadgeSize - kSignSize) / 2, (kBadgeSize - kSignSize) / 2);
    paintAnalysisMarkSign(painter, kind, QRectF(badge.topLeft() + inset, QSizeF(kSignSize, kSignSize)), colour);
}

QString analysisMarksTooltip(const QList<AnalysisMarkInfo>& marks) {
    QStringList titles;
    for (const AnalysisMarkInfo& mark : marks) titles << mark.title;
    return titles.join(u'\n');
}

}  // namespace tarnwell
