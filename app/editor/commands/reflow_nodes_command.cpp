/*
 * Pairs each moved node's id with a position and queues the pairs as a single position update.
 * Execute takes the new positions and skips nodes a later step will write; undo takes the old
 * positions and skips none.
 */
#include "app/editor/commands/reflow_nodes_command.h"

#include "app/logging/logger.h"

namespace tarnwell {

void ReflowNodesCommand::execute() {
    if (!movesAnyNode()) return;
    QList<std::pair<QString, NodePosition>> positions;
    for (const MapNode& node : movedNodes_) {
        logDebug(QStringLiteral("[cmd] reflow moved a node"));
        if (!writtenLater_.contains(node.id)) positions.append({node.id, NodePosition{node.positionX, node.positionY}});
    }
    if (!positions.isEmpty()) write(std::move(positions));
}

void ReflowNodesCommand::undo() {
    if (!movesAnyNode()) return;
    QList<std::pair<QString, NodePosition>> positions;
    // Includes the nodes that execute left to a later step. An id missing from oldPositions_ would
    // be written with a default NodePosition.
    for (const MapNode& node : movedNodes_) positions.append({node.id, oldPositions_.value(node.id)});
    write(std::move(positions));
}

void ReflowNodesCommand::write(QList<std::pair<QString, NodePosition>> positions) {
    queue_->enqueue([database = database_, positions = std::move(positions)]() {
        return database->updateNodePositions(positions);
    });
}

}  // namespace tarnwell
