#include "app/editor/resize_shifts.h"

#include "app/editor/branch_room.h"

#include <QPointF>

#include <optional>
#include <span>
#include <vector>

namespace tarnwell {

namespace {

// Smaller size changes are measuring noise, not a resize.
constexpr double kLeastSizeChange = 0.01;

bool hasStoredPosition(const MapNode& node) { return node.positionX && node.positionY; }

// The offsets accumulated for the nodes of one sheet. Ids are known by a slot each, given to the
// node ids and the parent ids alike: a slot's node is the last node with its id, its children the
// nodes naming it, in sheet order and once per row.
class ShiftPlan {
public:
    ShiftPlan(const QList<MapNode>& nodes, const QString& rootId) : nodes_(nodes) {
        slotOf_.reserve(nodes.size());
        std::vector<int> rowSlots;
        rowSlots.reserve(static_cast<std::size_t>(nodes.size()));
        for (qsizetype i = 0; i < nodes.size(); ++i) {
            rowSlots.push_back(slotFor(nodes[i].id));
            node_[static_cast<std::size_t>(rowSlots.back())] = i;
        }
        std::vector<int> childSlots(static_cast<std::size_t>(nodes.size()), -1);
        for (qsizetype i = 0; i < nodes.size(); ++i) {
            const MapNode& node = nodes[i];
            if (node.parentId && node.nodeType != NodeType::floating) {
                const int parent = slotFor(*node.parentId);
                childSlots[static_cast<std::size_t>(i)] = parent;
                ++childStart_[static_cast<std::size_t>(parent) + 1];
            }
        }
        for (std::size_t i = 1; i < childStart_.size(); ++i) childStart_[i] += childStart_[i - 1];
        childItems_.resize(static_cast<std::size_t>(childStart_.back()));
        std::vector<int> fill(childStart_.begin(), childStart_.end() - 1);
        for (qsizetype i = 0; i < nodes.size(); ++i)
            if (const int parent = childSlots[static_cast<std::size_t>(i)]; parent >= 0)
                childItems_[static_cast<std::size_t>(fill[static_cast<std::size_t>(parent)]++)] =
                    rowSlots[static_cast<std::size_t>(i)];
        root_ = slotOf(rootId);
        offsets_.resize(node_.size());
        visited_.assign(node_.size(), 0);
    }

    int slotOf(const QString& id) const { return slotOf_.value(id) - 1; }
    const MapNode* node(int slot) const {
        return slot >= 0 && node_[static_cast<std::size_t>(slot)] >= 0 ? &nodes_[node_[static_cast<std::size_t>(slot)]]
                                                                       : nullptr;
    }
    std::span<const int> children(int slot) const {
        if (slot < 0) return {};
        const auto at = static_cast<std::size_t>(slot);
        return {childItems_.data() + childStart_[at], static_cast<std::size_t>(childStart_[at + 1] - childStart_[at])};
    }

    // The root sits at the origin; a node without both coordinates counts as there too.
    QPointF position(int slot) const {
        const MapNode* found = node(slot);
        if (slot == root_ || !found || !hasStoredPosition(*found)) return {};
        return {*found->positionX, *found->positionY};
    }

    void offset(int slot, QPointF delta) { offsets_[static_cast<std::size_t>(slot)] += delta; }

    // Moves the node and its branch; a node placed by hand, or one without a stored position, stays
    // and keeps its branch where it is. The visited marks end a walk round a parent cycle.
    void shift(int slot, QPointF delta) {
        const int stamp = ++stamp_;
        pending_.assign(1, slot);
        while (!pending_.empty()) {
            const int current = pending_.back();
            pending_.pop_back();
            if (visited_[static_cast<std::size_t>(current)] == stamp) continue;
            visited_[static_cast<std::size_t>(current)] = stamp;
            const MapNode* found = node(current);
            if (!found || !hasStoredPosition(*found) || found->positionManual) continue;
            offset(current, delta);
            const std::span<const int> below = children(current);
            pending_.insert(pending_.end(), below.begin(), below.end());
        }
    }

    // The moved nodes by id, each a copy at its position moved by its offset.
    QHash<QString, MapNode> moved() const {
        QHash<QString, MapNode> moved;
        for (std::size_t slot = 0; slot < offsets_.size(); ++slot) {
            const QPointF& offset = offsets_[slot];
            if (offset.x() == 0 && offset.y() == 0) continue;
            const MapNode& node = *this->node(static_cast<int>(slot));
            MapNode& copy = *moved.emplace(node.id, node);
            copy.positionX = *node.positionX + offset.x();
            copy.positionY = *node.positionY + offset.y();
        }
        return moved;
    }

private:
    int slotFor(const QString& id) {
        int& entry = slotOf_[id];
        if (entry == 0) {
            node_.push_back(-1);
            childStart_.push_back(0);
            entry = static_cast<int>(node_.size());
        }
        return entry - 1;
    }

    const QList<MapNode>& nodes_;
    // By id, its slot plus one.
    QHash<QString, int> slotOf_;
    // By slot: the index of the last node with the id, -1 for an id only parents name.
    std::vector<qsizetype> node_;
    std::vector<int> childStart_{0};
    std::vector<int> childItems_;
    int root_ = -1;
    std::vector<QPointF> offsets_;
    std::vector<int> visited_;
    std::vector<int> pending_;
    int stamp_ = 0;
};

void shiftForResize(ShiftPlan& plan, const MapNode& node, double dw, double dh) {
    if (!node.parentId || node.nodeType == NodeType::floating || !hasStoredPosition(node)) return;
    const int self = plan.slotOf(node.id);
    const int parentSlot = plan.slotOf(*node.parentId);
    const QPointF parent = plan.position(parentSlot);
    const bool onRight = *node.positionX >= parent.x();
    const double outward = onRight ? dw : -dw;
    // The node's centre moves by half its growth (even when placed by hand), its branch by all of it.
    plan.offset(self, {outward / 2, 0});
    const std::span<const int> children = plan.children(self);
    for (const int child : children) plan.shift(child, {outward, 0});

    // An open branch already reserves its own height, so its shrinking leaves room that stays.
    if (dh < 0 && !node.collapsed && !children.empty()) return;
    for (const int siblingSlot : plan.children(parentSlot)) {
        const MapNode* sibling = plan.node(siblingSlot);
        if (siblingSlot == self || !sibling || !hasStoredPosition(*sibling)) continue;
        if ((*sibling->positionX >= parent.x()) != onRight || *sibling->positionY == *node.positionY) continue;
        plan.shift(siblingSlot, {0, *sibling->positionY > *node.positionY ? dh / 2 : -dh / 2});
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
            for (const int child : plan.children(plan.slotOf(node.id)))
                plan.shift(child, {plan.position(child).x() >= 0 ? dw / 2 : -dw / 2, 0});
        } else {
            shiftForResize(plan, node, dw, dh);
        }
    }
    return planned ? planned->moved() : QHash<QString, MapNode>();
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

namespace {

// Moves of rows of `nodes` as one command, each going back to where `nodes` has it; none for no moves.
std::shared_ptr<ReflowNodesCommand> commandForRoomMoves(std::shared_ptr<MapDatabase> database,
                                                        std::shared_ptr<SerialDbWorkQueue> queue,
                                                        const QList<MapNode>& nodes, std::vector<RoomMove> moves) {
    if (moves.empty()) return nullptr;
    // As reflowCommandForShifts builds it from the shifts by id, with the sheet as its own before.
    QList<MapNode> moved;
    moved.reserve(static_cast<qsizetype>(moves.size()));
    QHash<QString, NodePosition> oldPositions;
    oldPositions.reserve(static_cast<qsizetype>(moves.size()));
    for (RoomMove& move : moves) {
        const MapNode& node = nodes[move.row];
        oldPositions.insert(node.id, NodePosition{node.positionX, node.positionY});
        moved.append(std::move(move.moved));
    }
    return std::make_shared<ReflowNodesCommand>(std::move(database), std::move(queue), std::move(moved),
                                                std::move(oldPositions));
}

}  // namespace

std::shared_ptr<ReflowNodesCommand> branchRoomCommand(std::shared_ptr<MapDatabase> database,
                                                      std::shared_ptr<SerialDbWorkQueue> queue,
                                                      const QList<MapNode>& nodes, const QStringList& grownIds,
                                                      const QString& rootId, NodeSizeMeasurer& measurer) {
    return commandForRoomMoves(std::move(database), std::move(queue), nodes,
                               branchRoomMoves(nodes, grownIds, rootId, measurer));
}

std::shared_ptr<ReflowNodesCommand> branchCloseUpCommand(std::shared_ptr<MapDatabase> database,
                                                         std::shared_ptr<SerialDbWorkQueue> queue,
                                                         const QList<MapNode>& before, const QList<MapNode>& after,
                                                         const QStringList& shrunkIds, const QString& rootId,
                                                         NodeSizeMeasurer& measurer) {
    return commandForRoomMoves(std::move(database), std::move(queue), after,
                               branchCloseUpMoves(before, after, shrunkIds, rootId, measurer));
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
