#include "app/editor/map_links_painter.h"

#include "app/editor/canvas_paths.h"

#include <QHashFunctions>
#include <QPainter>
#include <QtNumeric>

#include <algorithm>
#include <cmath>
#include <unordered_map>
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
// Far siblings are grouped by how far off they are on each axis, in bands of this many per doubling.
constexpr double kAcrossBandsPerOctave = 8;
constexpr double kAlongBandsPerOctave = 32;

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

    // Whether the link from parent to a child beyond the area's top or bottom is sure to reach only
    // cells its colour already inked, judged without flattening it. Such links from one parent are
    // banded by their offsets: at every height, a curve in a band lies between the band's outermost
    // two (the widest and narrowest offsets across seen so far, the band's ends along), so once the
    // cells between those are inked on every row, the band's links add nothing.
    bool surelyInked(QPointF parent, QPointF child, QRgb colour) {
        const QPointF from = (parent - origin_) * scale_;
        const QPointF to = (child - origin_) * scale_;
        const double height = double(rows_[1] - 1) * kRowPx;
        if (from.x() < 0 || from.x() > double(size_[0]) / kCellGrain || from.y() < 0 || from.y() > height ||
            (to.y() >= 0 && to.y() <= height))
            return false;
        const double dx = to.x() - from.x();
        const double dy = to.y() - from.y();
        const Band key{from.x(),
                       from.y(),
                       colour,
                       dx < 0,
                       dy < 0,
                       bandOf(std::abs(dx), kAcrossBandsPerOctave),
                       bandOf(std::abs(dy), kAlongBandsPerOctave)};
        BandState& band = bands_[key];
        if (std::abs(dx) < band.nearest || std::abs(dx) > band.farthest) {
            band.nearest = std::min(band.nearest, std::abs(dx));
            band.farthest = std::max(band.farthest, std::abs(dx));
            band.inked = false;
            return false;
        }
        if (band.inked) return true;
        if (++band.seen < band.nextCheck) return false;
        band.nextCheck = 2 * band.seen;
        band.inked = bandInked(key, band);
        return band.inked;
    }

private:
    struct Band {
        double fromX, fromY;  // the parent, in device pixels
        QRgb colour;
        bool left, up;
        int across, along;  // bands of the child's offsets on x and y

        bool operator==(const Band&) const = default;
    };
    struct BandHash {
        size_t operator()(const Band& b) const {
            return qHashMulti(0, b.fromX, b.fromY, b.colour, b.left, b.up, b.across, b.along);
        }
    };
    struct BandState {
        double nearest = qInf(), farthest = -qInf();  // the offsets across seen
        int seen = 0;
        int nextCheck = 1;  // doubles, so a band that never fills is judged a few times only
        bool inked = false;
    };

    static int bandOf(double offset, double perOctave) {
        return int(std::floor(std::log2(std::max(offset, 1.0 / 64)) * perOctave));
    }
    static double alongBandStart(int band) { return std::exp2(band / kAlongBandsPerOctave); }

    bool bandInked(const Band& b, const BandState& seen) const {
        const auto bits =
            std::find_if(colours_.cbegin(), colours_.cend(), [&](const auto& held) { return held.first == b.colour; });
        if (bits == colours_.cend()) return false;
        const QPointF from(b.fromX, b.fromY);
        const double sx = b.left ? -1 : 1;
        const double sy = b.up ? -1 : 1;
        // The band's curve nearest the parent's line and the one farthest from it.
        const QPointF nearest = from + QPointF(sx * seen.nearest, sy * alongBandStart(b.along + 1));
        const QPointF farthest = from + QPointF(sx * seen.farthest, sy * alongBandStart(b.along));
        const qint64 first = b.up ? 0 : qint64(std::ceil(from.y() / kRowPx));
        const qint64 last = b.up ? qint64(std::floor(from.y() / kRowPx)) : rows_[1] - 1;
        if (std::abs(double(b.up ? first : last) * kRowPx - from.y()) >= alongBandStart(b.along)) return false;
        const qint64 across = size_[0];
        const qint64 base = rows_[0] * size_[1];
        // The rows far from the parent, where the band spreads most, first.
        double previousX = linkXAtY(from, farthest, double(b.up ? first : last) * kRowPx);
        for (qint64 step = 0; step <= last - first; ++step) {
            const qint64 row = b.up ? first + step : last - step;
            const double y = double(row) * kRowPx;
            const double nearX = linkXAtY(from, nearest, y);
            const double farX = linkXAtY(from, farthest, y);
            // Rows sample a steep run too sparsely to vouch for it.
            if (std::abs(farX - previousX) > kRowPx) return false;
            previousX = farX;
            const qint64 low = qint64(std::floor(std::min(nearX, farX) * kCellGrain));
            const qint64 high = qint64(std::floor(std::max(nearX, farX) * kCellGrain));
            if (low < 0 || high >= across) return false;
            for (qint64 at = base + row * across + low; at <= base + row * across + high; ++at)
                if (!((bits->second[size_t(at / 64)] >> (at % 64)) & 1)) return false;
        }
        return std::abs(from.x() - previousX) <= kRowPx;
    }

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
    std::unordered_map<Band, BandState, BandHash> bands_;
};

// Looks up the tree links of the nodes at `indices` (every node's when none) into `links`, one for
// each of them in that order; a link `keep` refuses stays unplaced, its colour not looked up.
template <class Keep>
void lookUpTreeLinks(const QList<MapNode>& nodes, const QHash<QString, QPointF>& positions,
                     const QHash<QString, QColor>& colours, const QList<int>* indices,
                     std::vector<TreeLinks::Link>& links, const Keep& keep) {
    const qsizetype count = indices ? indices->size() : nodes.size();
    links.assign(size_t(count), {});
    // Siblings mostly follow one another: a run of one parent looks it up once.
    const QString* runParentId = nullptr;
    auto parent = positions.constEnd();
    for (qsizetype k = 0; k < count; ++k) {
        const qsizetype i = indices ? (*indices)[k] : k;
        const MapNode& node = nodes[i];
        if (!node.parentId) continue;
        const auto own = positions.constFind(node.id);
        if (own == positions.constEnd()) continue;
        if (!runParentId || *runParentId != *node.parentId) {
            runParentId = &*node.parentId;
            parent = positions.constFind(*runParentId);
        }
        if (parent == positions.constEnd() || !keep(*parent, *own)) continue;
        const auto colour = colours.constFind(node.id);
        if (colour == colours.constEnd())
            links[size_t(k)] = {*parent, *own, {}, false, true};
        else
            links[size_t(k)] = {*parent, *own, *colour, true, true};
    }
}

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

std::shared_ptr<const TreeLinks> treeLinksOf(const QList<MapNode>& nodes, const QHash<QString, QPointF>& positions,
                                             const QHash<QString, QColor>& branchColours, const NodeCentres& centres) {
    auto made = std::make_shared<TreeLinks>(TreeLinks{nodes, positions, branchColours, {}});
    made->links.assign(size_t(nodes.size()), {});
    for (qsizetype i = 0; i < nodes.size(); ++i) {
        const auto& own = centres.own[size_t(i)];
        const auto& parent = centres.parents[size_t(i)];
        if (!own || !parent) continue;
        const auto colour = branchColours.constFind(nodes[i].id);
        if (colour == branchColours.constEnd())
            made->links[size_t(i)] = {*parent, *own, {}, false, true};
        else
            made->links[size_t(i)] = {*parent, *own, *colour, true, true};
    }
    return made;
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
    // The pen is set only for a link that is drawn: most links of a large fan are not.
    const auto usePen = [&](const QColor& colour) {
        if (colour == treePen.color()) return;
        treePen.setColor(colour);
        painter.setPen(treePen);
    };
    const auto paintTreeLink = [&](QPointF from, QPointF to, const QRectF& reach, const QColor& colour) {
        if (tiny(from, to)) {
            usePen(colour);
            painter.drawLine(from, to);
        } else if (visibleArea && !visibleArea->contains(reach)) {
            // The pen's reach around the area keeps the cut ends out of sight.
            const QRectF around = visibleArea->adjusted(-kLinkMargin, -kLinkMargin, kLinkMargin, kLinkMargin);
            // The links of many siblings far off cross the area on one path: each drawn again
            // would cost a stroke of the area's height and show nothing new.
            if (!drawnCells) drawnCells.emplace(around, screenScale);
            if (drawnCells->surelyInked(from, to, colour.rgba())) return;
            const QList<QPolygonF> runs = linkPolylinesWithin(from, to, around, kFlatnessPx / screenScale);
            if (!drawnCells->addsInk(runs, colour.rgba())) return;
            usePen(colour);
            for (const QPolygonF& run : runs) painter.drawPolyline(run);
        } else {
            usePen(colour);
            painter.drawPath(linkPath(from, to));
        }
    };
    const bool prepared = treeLinks && nodes.isSharedWith(treeLinks->nodes) &&
                          positions.isSharedWith(treeLinks->positions) &&
                          branchColours.isSharedWith(treeLinks->branchColours);
    const QList<int>* indices = linkNodeIndices ? &*linkNodeIndices : nullptr;
    std::vector<TreeLinks::Link> lookedUp;
    if (!prepared)
        lookUpTreeLinks(nodes, positions, branchColours, indices, lookedUp,
                        [&](QPointF a, QPointF b) { return !outside(a, b); });
    const qsizetype count = indices ? indices->size() : nodes.size();
    for (qsizetype i = 0; i < count; ++i) {
        const TreeLinks::Link& link =
            prepared ? treeLinks->links[size_t(indices ? (*indices)[i] : i)] : lookedUp[size_t(i)];
        if (!link.placed) continue;
        const QRectF reach = linkReach(link.from, link.to);
        if (!visibleArea || reach.intersects(*visibleArea))
            paintTreeLink(link.from, link.to, reach, link.hasColour ? link.colour : treeLinkColour);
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
