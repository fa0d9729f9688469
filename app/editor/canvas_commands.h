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

// The new child under `parent` with the text "New node", placed by the layout; a collapsed parent is
// expanded in the same undo step.
std::shared_ptr<EditCommand> makeAddChildCommand(const UndoHistory& history, std::shared_ptr<MapDatabase> database,
                                                 const MapNode& parent, MapNode child, const QList<MapNode>& sheetNodes,
                                                 const QString& rootId, std::shared_ptr<NodeSizeMeasurer> measurer);

// Deletes the node with its branch and realigns the parent's remaining children, unless one of them
// was placed by hand.
std::shared_ptr<EditCommand> makeDeleteBranchCommand(const UndoHistory& history, std::shared_ptr<MapDatabase> database,
                                                     const MapNode& node, const QList<MapNode>& sheetNodes,
                                                     const QString& rootId, std::shared_ptr<NodeSizeMeasurer> measurer);

std::shared_ptr<EditCommand> makeRealignCommand(const UndoHistory& history, std::shared_ptr<MapDatabase> database,
                                                const QString& nodeId, QList<MapNode> sheetNodes, QString rootId,
                                                std::shared_ptr<NodeSizeMeasurer> measurer);

std::shared_ptr<EditCommand> makeToggleCollapsedCommand(const UndoHistory& history,
                                                        std::shared_ptr<MapDatabase> database, const MapNode& node);

std::shared_ptr<EditCommand> makeRenameCommand(const UndoHistory& history, std::shared_ptr<MapDatabase> database,
                                               const MapNode& node, QString text, QList<MapNode> sheetNodes,
                                               QString rootId, std::shared_ptr<NodeSizeMeasurer> measurer);

std::shared_ptr<EditCommand> makeSetAttributesCommand(const UndoHistory& history,
                                                      std::shared_ptr<MapDatabase> database, const MapNode& node,
                                                      QList<NodeAttribute> attributes);

}  // namespace tarnwell
