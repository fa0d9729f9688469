#include "app/editor/canvas_commands.h"

#include "app/editor/commands/add_node_command.h"
#include "app/editor/commands/delete_node_command.h"
#include "app/editor/commands/realign_children_command.h"
#include "app/editor/commands/rename_node_command.h"
#include "app/editor/commands/reparent_nodes_command.h"
#include "app/editor/commands/set_attributes_command.h"
#include "app/editor/commands/toggle_collapsed_command.h"
#include "app/editor/compound_command.h"
#include "app/editor/layout_engine.h"

#include <QSet>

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

std::shared_ptr<EditCommand> makeAddChildCommand(const UndoHistory& history, std::shared_ptr<MapDatabase> database,
                                                 const MapNode& parent, MapNode child, const QList<MapNode>& sheetNodes,
                                                 const QString& rootId, std::shared_ptr<NodeSizeMeasurer> measurer) {
    CompoundCommand::Steps steps;
    QList<MapNode> planned = sheetNodes;
    if (parent.collapsed) {
        steps.append(std::make_shared<ToggleCollapsedCommand>(database, history, parent));
        for (MapNode& node : planned)
            if (node.id == parent.id) node.collapsed = false;
    }
    if (!child.positionX || !child.positionY) {
        planned.append(child);
        for (const MapNode& placed : layoutUnpositionedSheetNodes(planned, rootId, measurerOrDefault(measurer)))
            if (placed.id == child.id) child = placed;
    }
    auto add = std::make_shared<AddNodeCommand>(database, history, std::move(child));
    if (steps.isEmpty()) return add;
    const QString label = add->label();
    steps.append(std::move(add));
    return std::make_shared<CompoundCommand>(std::move(steps), label);
}

std::shared_ptr<EditCommand> makeDeleteBranchCommand(const UndoHistory& history, std::shared_ptr<MapDatabase> database,
                                                     const MapNode& node, const QList<MapNode>& sheetNodes,
                                                     const QString& rootId, std::shared_ptr<NodeSizeMeasurer> measurer) {
    auto remove = std::make_shared<DeleteNodeCommand>(database, history, node, rootId);
    if (!node.parentId) return remove;
    QSet<QString> branch{node.id};
    for (bool grew = true; grew;) {
        grew = false;
        for (const MapNode& other : sheetNodes)
            if (other.parentId && branch.contains(*other.parentId) && !branch.contains(other.id)) {
                branch.insert(other.id);
                grew = true;
            }
    }
    QList<MapNode> remaining;
    for (const MapNode& other : sheetNodes)
        if (!branch.contains(other.id)) remaining.append(other);
    auto realign = std::make_shared<RealignChildrenCommand>(std::move(database), history, std::move(measurer),
                                                            *node.parentId, std::move(remaining), rootId,
                                                            ManualNodes::keepWholeBranchIfAny);
    const QString label = remove->label();
    return std::make_shared<CompoundCommand>(CompoundCommand::Steps{std::move(remove), std::move(realign)}, label);
}

std::shared_ptr<EditCommand> makeRealignCommand(const UndoHistory& history, std::shared_ptr<MapDatabase> database,
                                                const QString& nodeId, QList<MapNode> sheetNodes, QString rootId,
                                                std::shared_ptr<NodeSizeMeasurer> measurer) {
    return std::make_shared<RealignChildrenCommand>(std::move(database), history, std::move(measurer), nodeId,
                                                    std::move(sheetNodes), std::move(rootId));
}

std::shared_ptr<EditCommand> makeToggleCollapsedCommand(const UndoHistory& history,
                                                        std::shared_ptr<MapDatabase> database, const MapNode& node) {
    return std::make_shared<ToggleCollapsedCommand>(std::move(database), history, node);
}

std::shared_ptr<EditCommand> makeRenameCommand(const UndoHistory& history, std::shared_ptr<MapDatabase> database,
                                               const MapNode& node, QString text, QList<MapNode> sheetNodes,
                                               QString rootId, std::shared_ptr<NodeSizeMeasurer> measurer) {
    return std::make_shared<RenameNodeCommand>(
        std::move(database), history, node, std::move(text),
        ReflowContext{std::move(sheetNodes), std::move(rootId), std::move(measurer)});
}

std::shared_ptr<EditCommand> makeSetAttributesCommand(const UndoHistory& history,
                                                      std::shared_ptr<MapDatabase> database, const MapNode& node,
                                                      QList<NodeAttribute> attributes) {
    return std::make_shared<SetAttributesCommand>(std::move(database), history, node, std::move(attributes));
}

}  // namespace tarnwell
