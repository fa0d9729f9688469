#pragma once
// The edit commands the canvas pushes, built in this one place.

#include "app/db/map_database.h"
#include "app/editor/commands/move_node_command.h"
#include "app/editor/edit_command.h"
#include "app/editor/node_size_measurer.h"
#include "app/editor/undo_history.h"

#include <memory>

namespace tarnwell {

// Hangs the dragged branch (`moved`, its root first) under `newParentId`.
std::shared_ptr<EditCommand> makeDropReparentCommand(const UndoHistory& history, std::shared_ptr<MapDatabase> database,
                                                     QList<MapNode> moved, QString newParentId,
                                                     QList<MapNode> sheetNodes, QString rootId,
                                                     std::shared_ptr<NodeSizeMeasurer> measurer);

// Puts the dragged nodes where they were dropped.
std::shared_ptr<EditCommand> makeDropMoveCommand(const UndoHistory& history, std::shared_ptr<MapDatabase> database,
                                                 QList<NodeMove> moves, QString draggedNodeId);

}  // namespace tarnwell
