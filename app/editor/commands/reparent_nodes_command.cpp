/*
 * Moves a branch by changing the parent of its root alone, then has the layout place every moved
 * node and queues parent, positions and manual flags as one update. The layout runs on a copy of
 * the sheet, so the members keep the state from before the move: undo writes its rows from them,
 * and a redo plans from the same start.
 */
#include "app/editor/commands/reparent_nodes_command.h"

#include "app/core/errors.h"
#include "app/editor/layout_engine.h"
#include "app/editor/relayout.h"

namespace tarnwell {

namespace {

// Whether `nodeId` is `ancestorId` or lies below it. Bounded by the node count, so a parent cycle
// already in the data cannot hold the walk.
bool isWithinBranch(const QList<MapNode>& nodes, const QString& ancestorId, const QString& nodeId) {
    QHash<QString, std::optional<QString>> parentOf;
    for (const MapNode& node : nodes) parentOf.insert(node.id, node.parentId);
    std::optional<QString> at = nodeId;
    // The node itself is tested first, so a branch root counts as inside its own branch. With c
    // under b under a, asking whether c is within a tests c, b, then a and returns true. An id
    // without a row or a node without a parent yields none and ends the walk.
    for (qsizetype steps = 0; at && steps <= nodes.size(); ++steps) {
        if (*at == ancestorId) return true;
        at = parentOf.value(*at);
    }
    return false;
}

}  // namespace

ReparentNodesCommand::ReparentNodesCommand(std::shared_ptr<MapDatabase> database, const UndoHistory& history,
                                           QList<MapNode> movedNodes, QString newParentId, QList<MapNode> sheetNodes,
                                           QString rootId, std::shared_ptr<NodeSizeMeasurer> measurer)
    : database_(std::move(database)),
      queue_(history.dbWorkQueue()),
      movedNodes_(std::move(movedNodes)),
      newParentId_(std::move(newParentId)),
      sheetNodes_(std::move(sheetNodes)),
      rootId_(std::move(rootId)),
      measurer_(std::move(measurer)) {
    // Taken from the branch root before any change, since undo needs it; the list must therefore
    // start with the branch root.
    if (!movedNodes_.isEmpty()) oldParentId_ = movedNodes_.first().parentId;
}

void ReparentNodesCommand::checkExecutable() const {
    // A branch under itself would form a loop cut off from the root, and the sheet would lose it.
    if (!movedNodes_.isEmpty() && isWithinBranch(sheetNodes_, movedNodes_.first().id, newParentId_))
        throw UserFacingError(QStringLiteral("A node cannot be moved into its own branch."));
}

void ReparentNodesCommand::execute() {
    if (movedNodes_.isEmpty()) return;
    // Throws before anything is queued, so a refused move writes nothing.
    checkExecutable();
    const QString& branchRootId = movedNodes_.first().id;
    QList<MapNode> layoutNodes = sheetNodes_;
    // The layout must see the branch under its new parent. The descendants keep their parentId and
    // so follow the root.
    for (MapNode& node : layoutNodes)
        if (node.id == branchRootId) node.parentId = newParentId_;
    QStringList movedIds;
    for (const MapNode& node : movedNodes_) movedIds.append(node.id);
    NodeSizeMeasurer& measurer = measurerOrDefault(measurer_);
    const QHash<QString, MapNode> placed = relayoutMovedNodes(layoutNodes, movedIds, rootId_, measurer);

    NodeUpdates updates;
    for (const MapNode& node : movedNodes_) {
        NodesCompanion row;
        if (node.id == branchRootId) row.parentId = std::optional<QString>(newParentId_);
        const auto at = placed.constFind(node.id);
        // A node the layout returns no place for is given empty coordinates, not its old ones.
        row.positionX = at != placed.constEnd() ? at->positionX : std::nullopt;
        row.positionY = at != placed.constEnd() ? at->positionY : std::nullopt;
        // The layout has chosen these places, so they no longer count as hand-placed; undo
        // restores each node's own flag.
        row.positionManual = false;
        updates.append({node.id, std::move(row)});
    }
    write(std::move(updates));
}

void ReparentNodesCommand::undo() {
    if (movedNodes_.isEmpty()) return;
    NodeUpdates updates;
    for (const MapNode& node : movedNodes_) {
        NodesCompanion row;
        if (node.id == movedNodes_.first().id) row.parentId = oldParentId_;
        row.positionX = node.positionX;
        row.positionY = node.positionY;
        row.positionManual = node.positionManual;
        updates.append({node.id, std::move(row)});
    }
    write(std::move(updates));
}

void ReparentNodesCommand::write(NodeUpdates updates) {
    // Both callers return early on an empty list, which first() relies on. The lambda holds its
    // own copies, so the queued work doesn't depend on this command staying alive.
    queue_->enqueue([database = database_, mapId = movedNodes_.first().mapId, updates = std::move(updates)]() {
        return database->updateNodes(mapId, updates);
    });
}

}  // namespace tarnwell
