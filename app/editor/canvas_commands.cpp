#include "app/editor/canvas_commands.h"

#include "app/editor/commands/realign_children_command.h"
#include "app/editor/commands/reparent_nodes_command.h"
#include "app/editor/commands/toggle_collapsed_command.h"
#include "app/editor/compound_command.h"

#include <QHash>
#include <QSet>

namespace tarnwell {

namespace {

// True when ancestorId is found walking parent ids up from the parent of nodeId.
bool isAbove(const QHash<QString, const MapNode*>& byId, const QString& ancestorId, const QString& nodeId) {
    QSet<QString> seen;
    const MapNode* node = byId.value(nodeId);
    while (node && node->parentId && !seen.contains(*node->parentId)) {
        seen.insert(*node->parentId);
        if (*node->parentId == ancestorId) return true;
        node = byId.value(*node->parentId);
    }
    return false;
}

}  // namespace

NewParentPlan planNewParent(const UndoHistory& history, std::shared_ptr<MapDatabase> database, QString parentId,
                            const QList<MapNode>& sheetNodes, QString rootId,
                            std::shared_ptr<NodeSizeMeasurer> measurer) {
    NewParentPlan plan{database, parentId, std::move(rootId), std::move(measurer), sheetNodes, nullptr};
    for (MapNode& node : plan.nodes) {
        if (node.id != parentId || !node.collapsed) continue;
        plan.expandCommand = std::make_shared<ToggleCollapsedCommand>(std::move(database), history, node);
        node.collapsed = false;
        break;
    }
    return plan;
}

QList<MapNode> nodesWithParent(const NewParentPlan& plan, const QString& nodeId) {
    QList<MapNode> nodes = plan.nodes;
    for (MapNode& node : nodes)
        if (node.id == nodeId) node.parentId = plan.parentId;
    return nodes;
}

std::shared_ptr<EditCommand> withNewParentRealign(const UndoHistory& history, const NewParentPlan& plan,
                                                  std::shared_ptr<EditCommand> command, QList<MapNode> nodes) {
    CompoundCommand::Steps steps;
    if (plan.expandCommand) steps.append(plan.expandCommand);
    const QString label = command->label();
    steps.append(std::move(command));
    steps.append(std::make_shared<RealignChildrenCommand>(plan.database, history, plan.measurer, plan.parentId,
                                                          std::move(nodes), plan.rootId,
                                                          ManualNodes::keepWholeBranchIfAny));
    return std::make_shared<CompoundCommand>(std::move(steps), label);
}

std::shared_ptr<EditCommand> withOldParentRealign(const UndoHistory& history, std::shared_ptr<MapDatabase> database,
                                                  std::shared_ptr<NodeSizeMeasurer> measurer,
                                                  const MapNode& branchRoot, const QString& newParentId,
                                                  std::shared_ptr<EditCommand> command, QString rootId,
                                                  const QList<MapNode>& sheetNodes) {
    if (!branchRoot.parentId || *branchRoot.parentId == newParentId) return command;
    const QString oldParentId = *branchRoot.parentId;
    QHash<QString, const MapNode*> byId;
    for (const MapNode& node : sheetNodes) byId.insert(node.id, &node);
    if (isAbove(byId, oldParentId, newParentId) || isAbove(byId, newParentId, oldParentId)) return command;

    QSet<QString> branch{branchRoot.id};
    for (bool grew = true; grew;) {
        grew = false;
        for (const MapNode& node : sheetNodes)
            if (node.parentId && branch.contains(*node.parentId) && !branch.contains(node.id)) {
                branch.insert(node.id);
                grew = true;
            }
    }
    QList<MapNode> rest;
    for (const MapNode& node : sheetNodes)
        if (!branch.contains(node.id)) rest.append(node);
    const QString label = command->label();
    auto realign = std::make_shared<RealignChildrenCommand>(std::move(database), history, std::move(measurer),
                                                            oldParentId, std::move(rest), std::move(rootId),
                                                            ManualNodes::keepWholeBranchIfAny);
    return std::make_shared<CompoundCommand>(CompoundCommand::Steps{std::move(command), std::move(realign)}, label);
}

std::shared_ptr<EditCommand> makeDropReparentCommand(const UndoHistory& history, std::shared_ptr<MapDatabase> database,
                                                     QList<MapNode> moved, QString newParentId,
                                                     QList<MapNode> sheetNodes, QString rootId,
                                                     std::shared_ptr<NodeSizeMeasurer> measurer) {
    const MapNode branchRoot = moved.first();
    const NewParentPlan plan = planNewParent(history, database, newParentId, sheetNodes, rootId, measurer);
    auto reparent = std::make_shared<ReparentNodesCommand>(database, history, std::move(moved), newParentId,
                                                           plan.nodes, rootId, measurer);
    auto command = withNewParentRealign(history, plan, std::move(reparent), nodesWithParent(plan, branchRoot.id));
    return withOldParentRealign(history, std::move(database), std::move(measurer), branchRoot, newParentId,
                                std::move(command), std::move(rootId), plan.nodes);
}

std::shared_ptr<EditCommand> makeDropMoveCommand(const UndoHistory& history, std::shared_ptr<MapDatabase> database,
                                                 QList<NodeMove> moves, QString draggedNodeId) {
    return std::make_shared<MoveNodeCommand>(std::move(database), history, std::move(moves),
                                             std::move(draggedNodeId));
}

}  // namespace tarnwell
