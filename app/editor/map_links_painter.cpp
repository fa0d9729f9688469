#include "app/editor/map_links_painter.h"

#include "app/editor/canvas_paths.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace tarnwell {

namespace {

constexpr double kTreeLinkWidth = 1.5;
constexpr double kArrowArm = 10;
constexpr double kArrowSpread = 0.4;
constexpr double kHeadRadius = 4;
// A link shorter than this on screen shows no curve.
constexpr double kMinCurvePx = 8;
// How far a flattened link may stray from its curve, in screen pixels.
constexpr double kFlatnessPx = 0.1;
// Relation heads reach this far beyond a link's end points.
constexpr double kLinkMargin = 12;

void applyPaint(QPainter& painter, const LinkPaint& paint) {
    if (paint.fill) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(paint.colour);
    } else {
        QPen pen(paint.colour, paint.width);
        pen.setCapStyle(Qt::FlatCap);
        pen.setJoinStyle(Qt::MiterJoin);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
    }
}

}  // namespace

void paintArrowHead(QPainter& painter, ArrowType type, QPointF tip, QPointF from, LinkPaint& paint) {
    const double angle = std::atan2(tip.y() - from.y(), tip.x() - from.x());
    switch (type) {
        case ArrowType::none:
            return;
        case ArrowType::defaultArrow: {
            QPainterPath head(tip -
                              kArrowArm * QPointF(std::cos(angle - kArrowSpread), std::sin(angle - kArrowSpread)));
            head.lineTo(tip);
            head.lineTo(tip - kArrowArm * QPointF(std::cos(angle + kArrowSpread), std::sin(angle + kArrowSpread)));
            applyPaint(painter, paint);
            painter.drawPath(head);
            return;
        }
        case ArrowType::circle:
            paint.fill = true;
            applyPaint(painter, paint);
            painter.drawEllipse(tip, kHeadRadius, kHeadRadius);
            return;
        case ArrowType::square:
            paint.fill = true;
            applyPaint(painter, paint);
            painter.drawRect(QRectF(tip.x() - kHeadRadius, tip.y() - kHeadRadius, 2 * kHeadRadius, 2 * kHeadRadius));
            return;
    }
}

QRectF linkReach(QPointF a, QPointF b) {
    return QRectF(a, b).normalized().adjusted(-kLinkMargin, -kLinkMargin, kLinkMargin, kLinkMargin);
}

void MapLinksPainter::paint(QPainter& painter, QSizeF) const {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);

    const auto outside = [this](QPointF a, QPointF b) {
        return visibleArea && !linkReach(a, b).intersects(*visibleArea);
    };
    const auto tiny = [this](QPointF a, QPointF b) {
        return std::max(std::abs(a.x() - b.x()), std::abs(a.y() - b.y())) * screenScale < kMinCurvePx;
    };

    QPen treePen(treeLinkColour, kTreeLinkWidth);
    treePen.setCapStyle(Qt::RoundCap);
    painter.setPen(treePen);
    const auto paintTreeLink = [&](const MapNode& node) {
        if (!node.parentId) return;
        const auto own = positions.constFind(node.id);
        if (own == positions.constEnd()) return;
        const auto parent = positions.constFind(*node.parentId);
        if (parent == positions.constEnd() || outside(*parent, *own)) return;
        const QColor colour = branchColours.value(node.id, treeLinkColour);
        if (colour != treePen.color()) {
            treePen.setColor(colour);
            painter.setPen(treePen);
        }
        if (tiny(*parent, *own)) {
            painter.drawLine(*parent, *own);
        } else if (visibleArea && !visibleArea->contains(linkReach(*parent, *own))) {
            // The pen's reach around the area keeps the cut ends out of sight.
            const QRectF around = visibleArea->adjusted(-kLinkMargin, -kLinkMargin, kLinkMargin, kLinkMargin);
            for (const QPolygonF& run : linkPolylinesWithin(*parent, *own, around, kFlatnessPx / screenScale))
                painter.drawPolyline(run);
        } else {
            painter.drawPath(linkPath(*parent, *own));
        }
    };
    if (linkNodeIndices) {
        for (const int index : *linkNodeIndices) paintTreeLink(nodes[index]);
    } else {
        for (const MapNode& node : nodes) paintTreeLink(node);
    }

    for (const MapEdge& relation : relations) {
        const auto source = positions.constFind(relation.sourceId);
        const auto target = positions.constFind(relation.targetId);
        if (source == positions.constEnd() || target == positions.constEnd() || outside(*source, *target)) continue;
        LinkPaint paint{colorFromHex(relation.style.color).value_or(relationColour),
                        relation.style.width.value_or(kTreeLinkWidth), false};
        applyPaint(painter, paint);
        painter.drawPath(dashPath(linkPath(*source, *target), relation.style.dash));
        paintArrowHead(painter, relation.style.endArrow, *target, *source, paint);
        paintArrowHead(painter, relation.style.startArrow, *source, *target, paint);
    }
    painter.restore();
}

bool MapLinksPainter::shouldRepaint(const MapLinksPainter& previous) const {
    return !(positions.isSharedWith(previous.positions) && nodes.isSharedWith(previous.nodes) &&
             selectedNodeId == previous.selectedNodeId && treeLinkColour == previous.treeLinkColour &&
             relationColour == previous.relationColour && branchColours == previous.branchColours &&
             visibleArea == previous.visibleArea && screenScale == previous.screenScale);
}

}  // namespace tarnwell
