#include "app/editor/canvas_commands.h"

#include "app/editor/commands/reparent_nodes_command.h"

namespace tarnwell {

std::shared_ptr<EditCommand> makeDropReparentCommand(const UndoHistory& history, std::shared_ptr<MapDatabase> database,
                                                     QList<MapNode> moved, QString newParentId,
                                                     QList<MapNode> sheetNodes, QString rootId,
                                                     std::shared_ptr<NodeSizeMeasurer> measurer) {
    return std::make_shared<ReparentNodesCommand>(std::move(database), history, std::move(moved),
                                                  std::move(newParentId), std::move(sheetNodes), std::move(rootId),
                                                  std::move(measurer));
}

std::shared_ptr<EditCommand> makeDropMoveCommand(const UndoHistory& history, std::shared_ptr<MapDatabase> database,
                                                 QList<NodeMove> moves, QString draggedNodeId) {
    return std::make_shared<MoveNodeCommand>(std::move(database), history, std::move(moves),
                                             std::move(draggedNodeId));
}

}  // namespace tarnwell
