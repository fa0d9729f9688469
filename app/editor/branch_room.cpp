#include "app/editor/branch_room.h"

#include "app/editor/layout_engine.h"
#include "app/editor/node_size_measurer.h"

#include <QRectF>
#include <QSet>

#include <algorithm>
#include <cmath>

namespace tarnwell {

namespace {

constexpr double kGap = 18;

bool hasStoredPosition(const MapNode& node) {
    return node.positionX && node.positionY && std::isfinite(*node.positionX) && std::isfinite(*node.positionY);
}

// Closer than the gap, edges that only touch it included.
bool tooClose(const QRectF& a, const QRectF& b) {
    return a.left() - kGap < b.right() && a.right() + kGap > b.left() && a.top() - kGap < b.bottom() &&
           a.bottom() + kGap > b.top();
}

class RoomPlan {
public:
    RoomPlan(const QList<MapNode>& nodes, const QString& rootId, NodeSizeMeasurer& measurer)
        : nodes_(nodes), rootId_(rootId) {
        const LayoutResult layout = computeSheetLayout(nodes, rootId, &measurer);
        for (qsizetype i = 0; i < nodes.size(); ++i) {
            const MapNode& node = nodes[i];
            if (index_.contains(node.id)) continue;
            index_.insert(node.id, i);
            if (const auto at = layout.positions.constFind(node.id); at != layout.positions.constEnd()) {
                const QSizeF size = measurer.measure(node, node.id == rootId);
                drawn_.insert(node.id, QRectF(*at - QPointF(size.width() / 2, size.height() / 2), size));
            }
        }
        for (const MapNode& node : nodes)
            if (node.parentId && node.nodeType != NodeType::floating && index_.contains(*node.parentId))
                children_[*node.parentId].append(node.id);
    }

    void makeRoomFor(const QString& grownId) {
        QString branch = grownId;
        QSet<QString> climbed;
        while (branch != rootId_ && drawn_.contains(branch) && !climbed.contains(branch)) {
            climbed.insert(branch);
            const MapNode& node = nodeOf(branch);
            if (!node.parentId || node.nodeType == NodeType::floating || !drawn_.contains(*node.parentId)) return;
            spreadSiblingsOf(branch, *node.parentId);
            branch = *node.parentId;
        }
    }

    QHash<QString, MapNode> moved() const {
        QHash<QString, MapNode> moved;
        for (auto shift = storedShift_.cbegin(); shift != storedShift_.cend(); ++shift) {
            if (*shift == 0) continue;
            const MapNode& node = nodeOf(shift.key());
            moved.insert(node.id, node.copyWith({.positionY = *node.positionY + *shift}));
        }
        return moved;
    }

private:
    const MapNode& nodeOf(const QString& id) const { return nodes_[index_.value(id)]; }
    QRectF box(const QString& id) const { return drawn_.value(id).translated(0, drawnShift_.value(id)); }

    // The drawn box of the node and of every drawn node below it; kept until a shift moves one of
    // them, since each grown node asks again for the boxes of the branches around its ancestors.
    QRectF branchBox(const QString& id) const {
        if (const auto kept = branchBoxes_.constFind(id); kept != branchBoxes_.constEnd()) return *kept;
        QRectF bounds = box(id);
        QSet<QString> seen{id};
        QStringList pending = children_.value(id);
        while (!pending.isEmpty()) {
            const QString below = pending.takeLast();
            if (seen.contains(below) || !drawn_.contains(below)) continue;
            seen.insert(below);
            bounds |= box(below);
            pending += children_.value(below);
        }
        branchBoxes_.insert(id, bounds);
        return bounds;
    }

    // The grown branch's same-side siblings with a stored position, not placed by hand, move away
    // from it: those below all by one distance, those above by another, so they keep their spacing.
    void spreadSiblingsOf(const QString& branch, const QString& parentId) {
        const QRectF grown = branchBox(branch);
        const double y = box(branch).center().y();
        const bool right = box(branch).center().x() >= box(parentId).center().x();
        QStringList below;
        QStringList above;
        double down = 0;
        double up = 0;
        for (const QString& sibling : children_.value(parentId)) {
            const MapNode& node = nodeOf(sibling);
            if (sibling == branch || !drawn_.contains(sibling) || !hasStoredPosition(node) || node.positionManual)
                continue;
            if ((box(sibling).center().x() >= box(parentId).center().x()) != right) continue;
            const QRectF other = branchBox(sibling);
            const bool isBelow = box(sibling).center().y() >= y;
            (isBelow ? below : above).append(sibling);
            if (!tooClose(grown, other)) continue;
            if (isBelow)
                down = std::max(down, grown.bottom() + kGap - other.top());
            else
                up = std::max(up, other.bottom() + kGap - grown.top());
        }
        if (down > 0)
            for (const QString& sibling : below) shift(sibling, down);
        if (up > 0)
            for (const QString& sibling : above) shift(sibling, -up);
    }

    // Moves the node and its branch; a node placed by hand stays and keeps its branch with it. A
    // node without a stored position is drawn after its parent, so only its drawing moves.
    void shift(const QString& id, double dy) {
        QSet<QString> seen;
        QStringList pending{id};
        while (!pending.isEmpty()) {
            const QString current = pending.takeLast();
            if (seen.contains(current)) continue;
            seen.insert(current);
            const MapNode& node = nodeOf(current);
            if (node.positionManual) continue;
            drawnShift_[current] += dy;
            if (hasStoredPosition(node)) storedShift_[current] += dy;
            pending += children_.value(current);
        }
        // The boxes kept for the moved nodes and for the branches that hold them are out of date.
        for (const QString& moved : seen) branchBoxes_.remove(moved);
        QSet<QString> climbed;
        for (QString above = id; index_.contains(above) && !climbed.contains(above);) {
            climbed.insert(above);
            branchBoxes_.remove(above);
            const std::optional<QString>& parent = nodeOf(above).parentId;
            if (!parent) break;
            above = *parent;
        }
    }

    const QList<MapNode>& nodes_;
    QString rootId_;
    QHash<QString, qsizetype> index_;
    QHash<QString, QStringList> children_;
    QHash<QString, QRectF> drawn_;
    QHash<QString, double> drawnShift_;
    QHash<QString, double> storedShift_;
    mutable QHash<QString, QRectF> branchBoxes_;
};

}  // namespace

QHash<QString, MapNode> branchRoomShifts(const QList<MapNode>& nodes, const QStringList& grownIds,
                                         const QString& rootId, NodeSizeMeasurer& measurer) {
    RoomPlan plan(nodes, rootId, measurer);
    for (const QString& id : grownIds) plan.makeRoomFor(id);
    return plan.moved();
}

}  // namespace tarnwell
