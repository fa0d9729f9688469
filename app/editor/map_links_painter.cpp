#include "app/editor/map_links_painter.h"

#include "app/editor/canvas_paths.h"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <vector>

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
// The screen cells of one painted area that the cut runs of the tree links drawn so far go
// through: rows kRowPx apart along a run's longer axis (tree links run one way on both axes),
// each row cut in cells 1/kCellGrain px wide; a drawn run inks the cells beside its own, as its
// pen is wider than a cell. A bit per cell, by colour and axis.
constexpr double kRowPx = 8;
constexpr double kCellGrain = 2;

class DrawnLinkCells {
public:
    DrawnLinkCells(const QRectF& area, double scale)
        : origin_(area.topLeft()),
          scale_(scale),
          size_{cellCount(area.width() * scale * kCellGrain), cellCount(area.height() * scale * kCellGrain)},
          rows_{cellCount(area.width() * scale / kRowPx) + 1, cellCount(area.height() * scale / kRowPx) + 1} {}

    // Whether the runs reach a cell no drawn run of this colour reached; if so, they count as drawn.
    bool addsInk(const QList<QPolygonF>& runs, QRgb colour) {
        found_.clear();
        for (const QPolygonF& run : runs) cellsOf(run);
        std::vector<quint64>* const bits = bitsOf(colour);
        const auto inked = [&](const Found& cell) {
            return ((*bits)[size_t(cell.at / 64)] >> (cell.at % 64)) & 1;
        };
        if (std::all_of(found_.cbegin(), found_.cend(), inked)) return false;
        for (const Found& cell : found_)
            for (const qint64 beside : {-1, 0, 1}) {
                const qint64 across = cell.across + beside;
                if (across < 0 || across >= size_[1 - cell.axis]) continue;
                const qint64 at = cell.at + beside;
                (*bits)[size_t(at / 64)] |= quint64(1) << (at % 64);
            }
        return true;
    }

private:
    struct Found {
        int axis;  // 0: rows along x, cells across y; 1: the other way
        qint64 across;
        qint64 at;  // the bit's place
    };

    static qint64 cellCount(double extent) { return qint64(std::ceil(std::clamp(extent, 1.0, 1e8))); }

    std::vector<quint64>* bitsOf(QRgb colour) {
        for (auto& [held, bits] : colours_)
            if (held == colour) return &bits;
        const size_t count = size_t(rows_[0] * size_[1] + rows_[1] * size_[0]);
        return &colours_.emplace_back(colour, std::vector<quint64>(count / 64 + 1)).second;
    }

    void cellsOf(const QPolygonF& run) {
        const bool alongX = std::abs(run.last().x() - run.first().x()) >= std::abs(run.last().y() - run.first().y());
        const int axis = alongX ? 0 : 1;
        const auto device = [&](QPointF p) { return (p - origin_) * scale_; };
        const auto major = [&](QPointF p) { return alongX ? p.x() : p.y(); };
        const auto minor = [&](QPointF p) { return alongX ? p.y() : p.x(); };
        const qint64 across = size_[1 - axis];
        const qint64 base = axis == 0 ? 0 : rows_[0] * size_[1];
        for (qsizetype i = 1; i < run.size(); ++i) {
            const QPointF a = device(run[i - 1]);
            const QPointF b = device(run[i]);
            const double low = std::max(0.0, std::min(major(a), major(b)));
            const double high = std::min(double(rows_[axis] - 1) * kRowPx, std::max(major(a), major(b)));
            for (double row = std::ceil(low / kRowPx); row * kRowPx <= high; ++row) {
                const double f = major(b) == major(a) ? 0 : (row * kRowPx - major(a)) / (major(b) - major(a));
                const qint64 cell = qint64(std::floor((minor(a) + f * (minor(b) - minor(a))) * kCellGrain));
                if (cell < 0 || cell >= across) continue;
                found_.push_back({axis, cell, base + qint64(row) * across + cell});
            }
        }
    }

    QPointF origin_;
    double scale_;
    qint64 size_[2];  // cells across x, across y
    qint64 rows_[2];  // rows along x, along y
    std::vector<std::pair<QRgb, std::vector<quint64>>> colours_;
    std::vector<Found> found_;
};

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

    std::optional<DrawnLinkCells> drawnCells;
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
            const QList<QPolygonF> runs = linkPolylinesWithin(*parent, *own, around, kFlatnessPx / screenScale);
            // The links of many siblings far off cross the area on one path: each drawn again
            // would cost a stroke of the area's height and show nothing new.
            if (!drawnCells) drawnCells.emplace(around, screenScale);
            if (!drawnCells->addsInk(runs, treePen.color().rgba())) return;
            for (const QPolygonF& run : runs) painter.drawPolyline(run);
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
