#include "app/editor/resize_shifts.h"

#include "app/editor/branch_room.h"

#include <QPointF>

#include <optional>

namespace tarnwell {

namespace {

// Smaller size changes are measuring noise, not a resize.
constexpr double kLeastSizeChange = 0.01;

bool hasStoredPosition(const MapNode& node) { return node.positionX && node.positionY; }

QHash<QString, const MapNode*> indexById(const QList<MapNode>& nodes) {
    QHash<QString, const MapNode*> byId;
    for (const MapNode& node : nodes) byId.insert(node.id, &node);
    return byId;
}

// The offsets accumulated for the nodes of one sheet.
class ShiftPlan {
public:
    ShiftPlan(const QList<MapNode>& nodes, const QString& rootId) : byId_(indexById(nodes)), rootId_(rootId) {
        for (const MapNode& node : nodes)
            if (node.parentId && node.nodeType != NodeType::floating) children_[*node.parentId].append(node.id);
    }

    const MapNode* node(const QString& id) const { return byId_.value(id); }
    QStringList children(const QString& id) const { return children_.value(id); }

    // The root sits at the origin; a node without both coordinates counts as there too.
    QPointF position(const QString& id) const {
        const MapNode* found = node(id);
        if (id == rootId_ || !found || !hasStoredPosition(*found)) return {};
        return {*found->positionX, *found->positionY};
    }

    void offset(const QString& id, QPointF delta) { offsets_[id] += delta; }

    // Moves the node and its branch; a node placed by hand, or one without a stored position, stays
    // and keeps its branch where it is. The visited set ends a walk round a parent cycle.
    void shift(const QString& id, QPointF delta) {
        QSet<QString> visited;
        QStringList pending{id};
        while (!pending.isEmpty()) {
            const QString current = pending.takeLast();
            if (visited.contains(current)) continue;
            visited.insert(current);
            const MapNode* found = node(current);
            if (!found || !hasStoredPosition(*found) || found->positionManual) continue;
            offset(current, delta);
            pending.append(children(current));
        }
    }

    const QHash<QString, QPointF>& offsets() const { return offsets_; }

private:
    QHash<QString, const MapNode*> byId_;
    QHash<QString, QStringList> children_;
    QHash<QString, QPointF> offsets_;
    QString rootId_;
};

void shiftForResize(ShiftPlan& plan, const MapNode& node, double dw, double dh) {
    if (!node.parentId || node.nodeType == NodeType::floating || !hasStoredPosition(node)) return;
    const QPointF parent = plan.position(*node.parentId);
    const bool onRight = *node.positionX >= parent.x();
    const double outward = onRight ? dw : -dw;
    // The node's centre moves by half its growth (even when placed by hand), its branch by all of it.
    plan.offset(node.id, {outward / 2, 0});
    const QStringList children = plan.children(node.id);
    for (const QString& child : children) plan.shift(child, {outward, 0});

    // An open branch already reserves its own height, so its shrinking leaves room that stays.
    if (dh < 0 && !node.collapsed && !children.isEmpty()) return;
    for (const QString& siblingId : plan.children(*node.parentId)) {
        const MapNode* sibling = plan.node(siblingId);
        if (siblingId == node.id || !sibling || !hasStoredPosition(*sibling)) continue;
        if ((*sibling->positionX >= parent.x()) != onRight || *sibling->positionY == *node.positionY) continue;
        plan.shift(siblingId, {0, *sibling->positionY > *node.positionY ? dh / 2 : -dh / 2});
    }
}

}  // namespace

QHash<QString, MapNode> computeResizeShifts(const QList<MapNode>& nodesBefore, NodeSizeMeasurer& measurer,
                                            const QList<MapNode>& nodesAfter, NodeSizeMeasurer& layoutMeasurer,
                                            const QSet<QString>& changedIds, const QString& rootId) {
    if (changedIds.isEmpty()) return {};
    // Only the changed nodes are looked up before the change; the plan reads the sheet once a
    // node's size turns out to have changed.
    QHash<QString, const MapNode*> before;
    for (const MapNode& node : nodesBefore)
        if (changedIds.contains(node.id)) before.insert(node.id, &node);
    std::optional<ShiftPlan> planned;
    for (const MapNode& node : nodesAfter) {
        if (!changedIds.contains(node.id)) continue;
        const MapNode* old = before.value(node.id);
        if (!old) continue;
        const bool isRoot = node.id == rootId;
        const QSizeF oldSize = measurer.measure(*old, isRoot);
        const QSizeF newSize = layoutMeasurer.measure(node, isRoot);
        const double dw = newSize.width() - oldSize.width();
        const double dh = newSize.height() - oldSize.height();
        if (qAbs(dw) < kLeastSizeChange && qAbs(dh) < kLeastSizeChange) continue;
        if (!planned) planned.emplace(nodesAfter, rootId);
        ShiftPlan& plan = *planned;
        if (isRoot) {
            for (const QString& child : plan.children(node.id))
                plan.shift(child, {plan.position(child).x() >= 0 ? dw / 2 : -dw / 2, 0});
        } else {
            shiftForResize(plan, node, dw, dh);
        }
    }

    QHash<QString, MapNode> moved;
    if (!planned) return moved;
    const ShiftPlan& plan = *planned;
    for (auto offset = plan.offsets().cbegin(); offset != plan.offsets().cend(); ++offset) {
        if (offset->x() == 0 && offset->y() == 0) continue;
        const MapNode& node = *plan.node(offset.key());
        moved.insert(offset.key(), node.copyWith({.positionX = *node.positionX + offset->x(),
                                                  .positionY = *node.positionY + offset->y()}));
    }
    return moved;
}

std::shared_ptr<ReflowNodesCommand> buildReflowCommand(std::shared_ptr<MapDatabase> database,
                                                       std::shared_ptr<SerialDbWorkQueue> queue,
                                                       const QList<MapNode>& nodesBefore, NodeSizeMeasurer& measurer,
                                                       const QList<MapNode>& nodesAfter,
                                                       NodeSizeMeasurer& layoutMeasurer,
                                                       const QSet<QString>& changedIds, const QString& rootId) {
    return reflowCommandForShifts(
        std::move(database), std::move(queue), nodesBefore, nodesAfter,
        computeResizeShifts(nodesBefore, measurer, nodesAfter, layoutMeasurer, changedIds, rootId));
}

std::shared_ptr<ReflowNodesCommand> branchRoomCommand(std::shared_ptr<MapDatabase> database,
                                                      std::shared_ptr<SerialDbWorkQueue> queue,
                                                      const QList<MapNode>& nodes, const QStringList& grownIds,
                                                      const QString& rootId, NodeSizeMeasurer& measurer) {
    const QHash<QString, MapNode> shifts = branchRoomShifts(nodes, grownIds, rootId, measurer);
    if (shifts.isEmpty()) return nullptr;
    return reflowCommandForShifts(std::move(database), std::move(queue), nodes, nodes, shifts);
}

std::shared_ptr<ReflowNodesCommand> reflowCommandForShifts(std::shared_ptr<MapDatabase> database,
                                                           std::shared_ptr<SerialDbWorkQueue> queue,
                                                           const QList<MapNode>& nodesBefore,
                                                           const QList<MapNode>& nodesAfter,
                                                           const QHash<QString, MapNode>& shifts) {
    // Only the moved nodes are looked up: a sheet holds many more. One list for both is its own before.
    const bool oneList = &nodesBefore == &nodesAfter;
    QHash<QString, const MapNode*> before;
    if (!oneList) {
        before.reserve(shifts.size());
        for (const MapNode& node : nodesBefore)
            if (shifts.contains(node.id)) before.insert(node.id, &node);
    }
    QList<MapNode> moved;
    moved.reserve(shifts.size());
    QHash<QString, NodePosition> oldPositions;
    oldPositions.reserve(shifts.size());
    for (const MapNode& node : nodesAfter) {
        const auto shifted = shifts.constFind(node.id);
        if (shifted == shifts.constEnd()) continue;
        moved.append(*shifted);
        // A node the list before lacks goes back to where the list after had it.
        const MapNode* earlier = oneList ? nullptr : before.value(node.id);
        const MapNode& previous = earlier ? *earlier : node;
        oldPositions.insert(node.id, NodePosition{previous.positionX, previous.positionY});
    }
    return std::make_shared<ReflowNodesCommand>(std::move(database), std::move(queue), std::move(moved),
                                                std::move(oldPositions));
}

}  // namespace tarnwell
