#pragma once
// The edit commands the canvas pushes, built in this one place.

#include "app/db/map_database.h"
#include "app/editor/commands/move_node_command.h"
#include "app/editor/edit_command.h"
#include "app/editor/node_size_measurer.h"
#include "app/editor/undo_history.h"

#include <functional>
#include <memory>

namespace tarnwell {

// What giving a node new children needs: the sheet nodes as they will be once the parent is
// expanded, and the command that expands it when it is collapsed.
struct NewParentPlan {
    std::shared_ptr<MapDatabase> database;
    QString parentId;
    QString rootId;
    std::shared_ptr<NodeSizeMeasurer> measurer;
    QList<MapNode> nodes;
    std::shared_ptr<EditCommand> expandCommand;
};

NewParentPlan planNewParent(const UndoHistory& history, std::shared_ptr<MapDatabase> database, QString parentId,
                            const QList<MapNode>& sheetNodes, QString rootId,
                            std::shared_ptr<NodeSizeMeasurer> measurer);

// The plan's nodes with nodeId hung under the plan's parent.
QList<MapNode> nodesWithParent(const NewParentPlan& plan, const QString& nodeId);

// One undo entry: expand the parent (when collapsed), the command, then realign the parent's
// children over `nodes` and move the stored branches that would be in the way of the parent's
// grown branch; labelled like the command.
std::shared_ptr<EditCommand> withNewParentRealign(const UndoHistory& history, const NewParentPlan& plan,
                                                  std::shared_ptr<EditCommand> command, QList<MapNode> nodes);

// The command, followed by a realign of the branch root's old parent unless the move stays on
// one line of ancestry (into its own parent, deeper below the old parent, or up to an ancestor).
std::shared_ptr<EditCommand> withOldParentRealign(const UndoHistory& history, std::shared_ptr<MapDatabase> database,
                                                  std::shared_ptr<NodeSizeMeasurer> measurer,
                                                  const MapNode& branchRoot, const QString& newParentId,
                                                  std::shared_ptr<EditCommand> command, QString rootId,
                                                  const QList<MapNode>& sheetNodes);

// The command, then a realign of the branch root's parent over the sheet nodes outside the branch
// (none for a root); labelled like the command.
std::shared_ptr<EditCommand> withRealignOfParent(const UndoHistory& history, std::shared_ptr<EditCommand> command,
                                                 std::shared_ptr<MapDatabase> database, const MapNode& branchRoot,
                                                 std::shared_ptr<NodeSizeMeasurer> measurer, QString rootId,
                                                 const QList<MapNode>& sheetNodes);

// Hangs the dragged branch (`moved`, its root first) under `newParentId`, expanding and realigning
// the new parent and realigning the old one, as one entry.
std::shared_ptr<EditCommand> makeDropReparentCommand(const UndoHistory& history, std::shared_ptr<MapDatabase> database,
                                                     QList<MapNode> moved, QString newParentId,
                                                     QList<MapNode> sheetNodes, QString rootId,
                                                     std::shared_ptr<NodeSizeMeasurer> measurer);

// Pastes `pasted` (a copy, or for a cut the moved source nodes `cutNodes`) under `targetId`, expanding
// and realigning the target, as one entry. `onDone` runs after the paste's writes and after its undo's.
std::shared_ptr<EditCommand> makePasteCommand(const UndoHistory& history, std::shared_ptr<MapDatabase> database,
                                              QList<MapNode> pasted, QList<MapNode> cutNodes,
                                              std::function<void()> onDone, QString targetId,
                                              const QList<MapNode>& sheetNodes, QString rootId,
                                              std::shared_ptr<NodeSizeMeasurer> measurer);

// Puts the dragged nodes where they were dropped.
std::shared_ptr<EditCommand> makeDropMoveCommand(const UndoHistory& history, std::shared_ptr<MapDatabase> database,
                                                 QList<NodeMove> moves, QString draggedNodeId);

// The new child under `parent`, placed by the layout; a collapsed parent is expanded and the
// parent's children realigned in the same undo step.
std::shared_ptr<EditCommand> makeAddChildCommand(const UndoHistory& history, std::shared_ptr<MapDatabase> database,
                                                 const MapNode& parent, MapNode child, const QList<MapNode>& sheetNodes,
                                                 const QString& rootId, std::shared_ptr<NodeSizeMeasurer> measurer);

// Deletes the node with its branch and realigns the parent's remaining children, unless one of them
// was placed by hand; the parent's neighbours, and those of each ancestor, close up on the branch
// that shrank, in the same undo step.
std::shared_ptr<EditCommand> makeDeleteBranchCommand(const UndoHistory& history, std::shared_ptr<MapDatabase> database,
                                                     const MapNode& node, const QList<MapNode>& sheetNodes,
                                                     const QString& rootId, std::shared_ptr<NodeSizeMeasurer> measurer);

std::shared_ptr<EditCommand> makeRealignCommand(const UndoHistory& history, std::shared_ptr<MapDatabase> database,
                                                const QString& nodeId, QList<MapNode> sheetNodes, QString rootId,
                                                std::shared_ptr<NodeSizeMeasurer> measurer);

// Folds or unfolds the node; unfolding moves the stored branches around it that would be in the way
// of the branch it shows, folding closes them up on the node again, in the same undo step.
std::shared_ptr<EditCommand> makeToggleCollapsedCommand(const UndoHistory& history,
                                                        std::shared_ptr<MapDatabase> database, const MapNode& node,
                                                        QList<MapNode> sheetNodes, const QString& rootId,
                                                        std::shared_ptr<NodeSizeMeasurer> measurer);

std::shared_ptr<EditCommand> makeRenameCommand(const UndoHistory& history, std::shared_ptr<MapDatabase> database,
                                               const MapNode& node, QString text, QList<MapNode> sheetNodes,
                                               QString rootId, std::shared_ptr<NodeSizeMeasurer> measurer);

std::shared_ptr<EditCommand> makeSetAttributesCommand(const UndoHistory& history,
                                                      std::shared_ptr<MapDatabase> database, const MapNode& node,
                                                      QList<NodeAttribute> attributes);

}  // namespace tarnwell
