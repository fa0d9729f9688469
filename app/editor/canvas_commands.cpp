/*
 * Builds the commands for edits on the canvas and returns them for the caller to push. An edit
 * that changes a branch is wrapped in a compound, with steps that realign children and move
 * neighbours, so that it is undone as one. Those steps are worked out ahead of time from node
 * lists: each helper passes on the sheet as the earlier steps will leave it, and a list from the
 * wrong moment gives wrong positions. planNewParent prepares the receiving parent,
 * withNewParentRealign adds the steps around it, and realignOfParent handles the parent a branch
 * leaves.
 */
#include "app/editor/canvas_commands.h"

#include "app/editor/branch_room.h"
#include "app/editor/commands/add_node_command.h"
#include "app/editor/commands/delete_node_command.h"
#include "app/editor/commands/paste_nodes_command.h"
#include "app/editor/commands/realign_children_command.h"
#include "app/editor/commands/rename_node_command.h"
#include "app/editor/commands/reparent_nodes_command.h"
#include "app/editor/commands/set_attributes_command.h"
#include "app/editor/commands/toggle_collapsed_command.h"
#include "app/editor/compound_command.h"
#include "app/editor/layout_engine.h"
#include "app/editor/map_clipboard.h"
#include "app/editor/resize_shifts.h"

#include <QHash>

#include <QSet>

namespace tarnwell {

namespace {

// True when ancestorId is found walking parent ids up from the parent of nodeId.
bool isAbove(const QHash<QString, const MapNode*>& byId, const QString& ancestorId, const QString& nodeId) {
    // Stops the walk if parent ids form a loop. With a under b and b under a, a walk from a visits
    // b, then a, then meets b again and ends. A parent id without a row is still compared before
    // the walk ends.
    QSet<QString> seen;
    const MapNode* node = byId.value(nodeId);
    while (node && node->parentId && !seen.contains(*node->parentId)) {
        seen.insert(*node->parentId);
        if (*node->parentId == ancestorId) return true;
        node = byId.value(*node->parentId);
    }
    return false;
}

// The command, the realign of the branch root's parent over the sheet nodes outside the branch and
// the place again of a parent left without children; and the sheet as they leave it.
struct ParentRealign {
    CompoundCommand::Steps steps;
    // For a caller that adds further steps, such as the closing up after a delete;
    // withRealignOfParent drops it.
    QList<MapNode> nodesAfter;
};

// The branch root must have a parent, which both callers check first. The steps come out as the
// command, the realign, then the new place of a parent left childless.
ParentRealign realignOfParent(const UndoHistory& history, std::shared_ptr<EditCommand> command,
                              std::shared_ptr<MapDatabase> database, const MapNode& branchRoot,
                              std::shared_ptr<NodeSizeMeasurer> measurer, QString rootId,
                              const QList<MapNode>& sheetNodes) {
    // When the added steps run, the branch has left this parent, so neither the realign nor the
    // new place may count its nodes.
    const QSet<QString> branch = branchIds(branchRoot.id, sheetNodes);
    QList<MapNode> rest;
    for (const MapNode& node : sheetNodes)
        if (!branch.contains(node.id)) rest.append(node);
    // A parent left without children would stay where the room for them put it, far from its siblings.
    std::shared_ptr<EditCommand> placeAgain;
    // Worked out before the realign is built, because that takes the list, the database and the
    // measurer by move. There is a result only when the parent has no children left.
    const auto placed = leafPlacedAgain(rest, *branchRoot.parentId, rootId, measurerOrDefault(measurer));
    if (placed) placeAgain = reflowCommandForShifts(database, history.dbWorkQueue(), rest, rest, {{placed->id, *placed}});
    auto realign = std::make_shared<RealignChildrenCommand>(std::move(database), history, std::move(measurer),
                                                            *branchRoot.parentId, std::move(rest), std::move(rootId),
                                                            ManualNodes::keepWholeBranchIfAny);
    // The resulting sheet is read here, before the realign is moved into the steps.
    ParentRealign result{{std::move(command)}, realign->nodesAfter()};
    result.steps.append(std::move(realign));
    if (placeAgain) {
        result.steps.append(std::move(placeAgain));
        // The realign started from the parent's old position, so the new one is written into its
        // result. Otherwise a later step would work around a card that has already moved.
        for (MapNode& node : result.nodesAfter)
            if (node.id == placed->id) node = *placed;
    }
    return result;
}

}  // namespace

// Works on a copy of the sheet in which a folded parent is already open, so that the steps built
// from the plan lay out its children as visible. An open parent leaves expandCommand null.
NewParentPlan planNewParent(const UndoHistory& history, std::shared_ptr<MapDatabase> database, QString parentId,
                            const QList<MapNode>& sheetNodes, QString rootId,
                            std::shared_ptr<NodeSizeMeasurer> measurer) {
    NewParentPlan plan{database, parentId, std::move(rootId), std::move(measurer), sheetNodes, nullptr};
    for (MapNode& node : plan.nodes) {
        if (node.id != parentId || !node.collapsed) continue;
        // The command must get the row while it is still folded, as makeToggleCollapsedCommand
        // also hands over the state before the toggle. The flag in the copy changes only
        // afterwards.
        plan.expandCommand = std::make_shared<ToggleCollapsedCommand>(std::move(database), history, node);
        node.collapsed = false;
        // The database has been moved into the command, so the loop must not come round to build a
        // second one.
        break;
    }
    return plan;
}

// Only the parent id changes; positions stay as they were, for the realign to work from. An id not
// on the sheet gives the list back unchanged.
QList<MapNode> nodesWithParent(const NewParentPlan& plan, const QString& nodeId) {
    QList<MapNode> nodes = plan.nodes;
    for (MapNode& node : nodes)
        if (node.id == nodeId) node.parentId = plan.parentId;
    return nodes;
}

// The nodes must show the sheet as the command leaves it, with the new child already under the
// plan's parent. The steps run as unfold, command, realign, room; the unfolding and the room are
// left out when not needed.
std::shared_ptr<EditCommand> withNewParentRealign(const UndoHistory& history, const NewParentPlan& plan,
                                                  std::shared_ptr<EditCommand> command, QList<MapNode> nodes) {
    CompoundCommand::Steps steps;
    if (plan.expandCommand) steps.append(plan.expandCommand);
    // Read before the command is moved away. The compound carries it, so the whole edit goes by
    // the name of its main step.
    const QString label = command->label();
    steps.append(std::move(command));
    auto realign = std::make_shared<RealignChildrenCommand>(plan.database, history, plan.measurer, plan.parentId,
                                                            std::move(nodes), plan.rootId,
                                                            ManualNodes::keepWholeBranchIfAny);
    // Room depends on where the children end up, so it is worked out from the realigned sheet and
    // not from the list passed in.
    const QList<MapNode> realigned = realign->nodesAfter();
    steps.append(std::move(realign));
    if (auto room = branchRoomCommand(plan.database, history.dbWorkQueue(), realigned, {plan.parentId}, plan.rootId,
                                      measurerOrDefault(plan.measurer)))
        steps.append(std::move(room));
    return std::make_shared<CompoundCommand>(std::move(steps), label);
}

std::shared_ptr<EditCommand> withOldParentRealign(const UndoHistory& history, std::shared_ptr<MapDatabase> database,
                                                  std::shared_ptr<NodeSizeMeasurer> measurer,
                                                  const MapNode& branchRoot, const QString& newParentId,
                                                  std::shared_ptr<EditCommand> command, QString rootId,
                                                  const QList<MapNode>& sheetNodes) {
    // Dropping a branch on the parent it already has leaves no old parent to tidy; the realign of
    // the new parent covers it.
    if (!branchRoot.parentId || *branchRoot.parentId == newParentId) return command;
    const QString oldParentId = *branchRoot.parentId;
    QHash<QString, const MapNode*> byId;
    for (const MapNode& node : sheetNodes) byId.insert(node.id, &node);
    // The old parent's realign is worked out from the sheet before the new parent's steps, so it
    // knows nothing of their moves. If one parent is above the other, both would work on
    // overlapping branches. With B under A, a move from A to B or back returns the command as it
    // is; with A and B side by side, both get their realign.
    if (isAbove(byId, oldParentId, newParentId) || isAbove(byId, newParentId, oldParentId)) return command;
    return withRealignOfParent(history, std::move(command), std::move(database), branchRoot, std::move(measurer),
                               std::move(rootId), sheetNodes);
}

// The command may itself be a compound, which then becomes the first step of the new one. A branch
// root without a parent gets its command back unwrapped.
std::shared_ptr<EditCommand> withRealignOfParent(const UndoHistory& history, std::shared_ptr<EditCommand> command,
                                                 std::shared_ptr<MapDatabase> database, const MapNode& branchRoot,
                                                 std::shared_ptr<NodeSizeMeasurer> measurer, QString rootId,
                                                 const QList<MapNode>& sheetNodes) {
    if (!branchRoot.parentId) return command;
    const QString label = command->label();
    ParentRealign realign = realignOfParent(history, std::move(command), std::move(database), branchRoot,
                                            std::move(measurer), std::move(rootId), sheetNodes);
    return std::make_shared<CompoundCommand>(std::move(realign.steps), label);
}

// Moving x from A to a folded B, with A and B side by side, nests two compounds: the inner one
// unfolds B, reparents x, realigns B and makes room; the outer one runs it, then realigns A and,
// if x was its last child, may place A again.
std::shared_ptr<EditCommand> makeDropReparentCommand(const UndoHistory& history, std::shared_ptr<MapDatabase> database,
                                                     QList<MapNode> moved, QString newParentId,
                                                     QList<MapNode> sheetNodes, QString rootId,
                                                     std::shared_ptr<NodeSizeMeasurer> measurer) {
    // The list must not be empty and must start with the branch root. The copy is taken before the
    // list is moved away, and it still holds the old parent id that withOldParentRealign needs.
    const MapNode branchRoot = moved.first();
    const NewParentPlan plan = planNewParent(history, database, newParentId, sheetNodes, rootId, measurer);
    auto reparent = std::make_shared<ReparentNodesCommand>(database, history, std::move(moved), newParentId,
                                                           plan.nodes, rootId, measurer);
    auto command = withNewParentRealign(history, plan, std::move(reparent), nodesWithParent(plan, branchRoot.id));
    // These nodes still show the branch under its old parent, which is how the branch is found and
    // taken out there.
    return withOldParentRealign(history, std::move(database), std::move(measurer), branchRoot, newParentId,
                                std::move(command), std::move(rootId), plan.nodes);
}

std::shared_ptr<EditCommand> makePasteCommand(const UndoHistory& history, std::shared_ptr<MapDatabase> database,
                                              QList<MapNode> pasted, QList<MapNode> cutNodes,
                                              std::function<void()> onDone, QString targetId,
                                              const QList<MapNode>& sheetNodes, QString rootId,
                                              std::shared_ptr<NodeSizeMeasurer> measurer) {
    const NewParentPlan plan = planNewParent(history, database, std::move(targetId), sheetNodes, rootId, measurer);
    // The pasted nodes are copied, not moved, because the realign below needs them too. The cut
    // nodes are the originals of a cut and are empty for a copy.
    auto paste = std::make_shared<PasteNodesCommand>(std::move(database), history, pasted, plan.nodes,
                                                     std::move(rootId), std::move(measurer), std::move(cutNodes),
                                                     std::move(onDone));
    // The pasted root must already name the target as its parent, or the realign would not count
    // it among the children. No step here touches the parent that a cut branch left.
    return withNewParentRealign(history, plan, std::move(paste), plan.nodes + pasted);
}

// The moves are taken as given, with no realign and no room made around them.
std::shared_ptr<EditCommand> makeDropMoveCommand(const UndoHistory& history, std::shared_ptr<MapDatabase> database,
                                                 QList<NodeMove> moves, QString draggedNodeId) {
    return std::make_shared<MoveNodeCommand>(std::move(database), history, std::move(moves),
                                             std::move(draggedNodeId));
}

std::shared_ptr<EditCommand> makeAddChildCommand(const UndoHistory& history, std::shared_ptr<MapDatabase> database,
                                                 const MapNode& parent, MapNode child, const QList<MapNode>& sheetNodes,
                                                 const QString& rootId, std::shared_ptr<NodeSizeMeasurer> measurer) {
    const NewParentPlan plan = planNewParent(history, database, parent.id, sheetNodes, rootId, measurer);
    QList<MapNode> planned = plan.nodes;
    // A child with only one coordinate counts as unplaced, and the layout supplies both.
    if (!child.positionX || !child.positionY) {
        planned.append(child);
        // The child has to be in the list under its parent before the layout can give it a place.
        // If the layout returns no row for it, it stays as it came.
        for (const MapNode& placed : layoutUnpositionedSheetNodes(planned, rootId, measurerOrDefault(measurer)))
            if (placed.id == child.id) child = placed;
        // The child was appended last, so the last row is its own. The list must hold the same
        // position that the add command stores, or the realign would start from another one.
        planned.last() = child;
    } else {
        planned.append(child);
    }
    auto add = std::make_shared<AddNodeCommand>(std::move(database), history, std::move(child));
    return withNewParentRealign(history, plan, std::move(add), std::move(planned));
}

// The steps run as delete, realign of the parent, new place of a parent left childless, then
// closing up. The last compares the untouched sheet with the realigned one to see how much room
// the parent's branch gave up.
std::shared_ptr<EditCommand> makeDeleteBranchCommand(const UndoHistory& history, std::shared_ptr<MapDatabase> database,
                                                     const MapNode& node, const QList<MapNode>& sheetNodes,
                                                     const QString& rootId, std::shared_ptr<NodeSizeMeasurer> measurer) {
    auto remove = std::make_shared<DeleteNodeCommand>(database, history, node, rootId);
    // Without a parent there are no siblings to realign and no room to give back, so the delete
    // stands alone.
    if (!node.parentId) return remove;
    const QString label = remove->label();
    ParentRealign realign = realignOfParent(history, std::move(remove), database, node, measurer, rootId, sheetNodes);
    // The room the branch took among the parent's neighbours, and theirs further up, is given back.
    if (auto closeUp = branchCloseUpCommand(std::move(database), history.dbWorkQueue(), sheetNodes, realign.nodesAfter,
                                            {*node.parentId}, rootId, measurerOrDefault(measurer)))
        realign.steps.append(std::move(closeUp));
    return std::make_shared<CompoundCommand>(std::move(realign.steps), label);
}

std::shared_ptr<EditCommand> makeRealignCommand(const UndoHistory& history, std::shared_ptr<MapDatabase> database,
                                                const QString& nodeId, QList<MapNode> sheetNodes, QString rootId,
                                                std::shared_ptr<NodeSizeMeasurer> measurer) {
    // One realign with no steps around it. It leaves out the manual-nodes argument that the other
    // realigns here pass, and so takes the command's default.
    return std::make_shared<RealignChildrenCommand>(std::move(database), history, std::move(measurer), nodeId,
                                                    std::move(sheetNodes), std::move(rootId));
}

std::shared_ptr<EditCommand> makeToggleCollapsedCommand(const UndoHistory& history,
                                                        std::shared_ptr<MapDatabase> database, const MapNode& node,
                                                        QList<MapNode> sheetNodes, const QString& rootId,
                                                        std::shared_ptr<NodeSizeMeasurer> measurer) {
    auto toggle = std::make_shared<ToggleCollapsedCommand>(database, history, node);
    // Both states are needed: folding compares the sheet before and after, while opening looks
    // only at the sheet after. For a folded node the copy gets collapsed false, and room is made
    // around the opened branch.
    QList<MapNode> after = sheetNodes;
    for (MapNode& toggled : after)
        if (toggled.id == node.id) toggled.collapsed = !node.collapsed;
    // A folded branch claims no room in the layout, so opening it may need its neighbours to move,
    // and folding it gives the room it took back to them.
    auto moves = node.collapsed ? branchRoomCommand(std::move(database), history.dbWorkQueue(), after, {node.id},
                                                    rootId, measurerOrDefault(measurer))
                                : branchCloseUpCommand(std::move(database), history.dbWorkQueue(), sheetNodes, after,
                                                       {node.id}, rootId, measurerOrDefault(measurer));
    // With no neighbour to move, the toggle goes out alone instead of as a compound of one step.
    if (!moves) return toggle;
    const QString label = toggle->label();
    return std::make_shared<CompoundCommand>(CompoundCommand::Steps{std::move(toggle), std::move(moves)}, label);
}

std::shared_ptr<EditCommand> makeRenameCommand(const UndoHistory& history, std::shared_ptr<MapDatabase> database,
                                               const MapNode& node, QString text, QList<MapNode> sheetNodes,
                                               QString rootId, std::shared_ptr<NodeSizeMeasurer> measurer) {
    // The sheet, root and measurer go along in the context, so the reflow is left to the rename
    // command and no steps are added here.
    return std::make_shared<RenameNodeCommand>(
        std::move(database), history, node, std::move(text),
        ReflowContext{std::move(sheetNodes), std::move(rootId), std::move(measurer)});
}

std::shared_ptr<EditCommand> makeSetAttributesCommand(const UndoHistory& history,
                                                      std::shared_ptr<MapDatabase> database, const MapNode& node,
                                                      QList<NodeAttribute> attributes) {
    // The command gets neither the sheet nor a measurer, so changing attributes brings no layout
    // steps with it.
    return std::make_shared<SetAttributesCommand>(std::move(database), history, node, std::move(attributes));
}

}  // namespace tarnwell
