/*
 * Turns a drag into one batch of position updates, with new coordinates for execute and old ones
 * for undo, and queues it through write().
 */
#include "app/editor/commands/move_node_command.h"

namespace tarnwell {

namespace {

NodesCompanion positionRow(double x, double y, bool manual) {
    NodesCompanion row;
    row.positionX = std::optional<double>(x);
    row.positionY = std::optional<double>(y);
    row.positionManual = manual;
    return row;
}

}  // namespace

void MoveNodeCommand::execute() {
    NodeUpdates updates;
    // With A dragged and B moved along, A is written as manual and B with the flag it had; undo
    // restores both flags.
    for (const NodeMove& move : moves_)
        updates.append({move.node.id,
                        positionRow(move.newX, move.newY, move.node.id == draggedNodeId_ || move.node.positionManual)});
    write(std::move(updates));
}

void MoveNodeCommand::undo() {
    NodeUpdates updates;
    for (const NodeMove& move : moves_)
        updates.append({move.node.id, positionRow(move.oldX, move.oldY, move.node.positionManual)});
    write(std::move(updates));
}

void MoveNodeCommand::write(NodeUpdates updates) {
    // Also guards first() below, which needs a non-empty list. The first node's map id stands for
    // the whole batch, so all moves must belong to one map.
    if (updates.isEmpty()) return;
    queue_->enqueue([database = database_, mapId = moves_.first().node.mapId, updates = std::move(updates)]() {
        return database->updateNodes(mapId, updates);
    });
}

}  // namespace tarnwell
