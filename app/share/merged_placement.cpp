/*
 * Works out where the nodes a merge wrote should stand on each sheet and packs the moves into one
 * command. The rows the merge overwrote are read back as nodes and, together with the ids it
 * added, sort a sheet's nodes into new here and changed. New ones are laid out, changed ones go
 * back to their former place unless set by hand, and the nodes around them then make room. Each
 * step computes on the node list the step before it left and appends its command to a shared list,
 * so the commands have to run in that same order.
 */
#include "app/share/merged_placement.h"

#include "app/db/map_rows.h"
#include "app/db/typed_row.h"
#include "app/editor/commands/realign_children_command.h"
#include "app/editor/compound_command.h"
#include "app/editor/layout_engine.h"
#include "app/editor/resize_shifts.h"
#include "app/logging/logger.h"

#include <QSet>

namespace tarnwell {

namespace {

const QString kNodes = QStringLiteral("nodes");

// Swaps in the whole node from shifts, not just its position, so an entry has to carry the node's
// current contents too; an older copy would undo what the merge wrote.
QList<MapNode> withShifts(QList<MapNode> nodes, const QHash<QString, MapNode>& shifts) {
    for (MapNode& node : nodes)
        if (const auto moved = shifts.constFind(node.id); moved != shifts.constEnd()) node = *moved;
    return nodes;
}

QList<MapNode> withMoved(QList<MapNode> nodes, const QList<MapNode>& moved) {
    QHash<QString, MapNode> byId;
    for (const MapNode& node : moved) byId.insert(node.id, node);
    return withShifts(std::move(nodes), byId);
}

// The local rows the merge overwrote, as nodes; a row that does not read as one is left out.
QHash<QString, MapNode> overwrittenNodes(const MergePlan& plan) {
    QHash<QString, MapNode> nodes;
    for (const RowChange& update : plan.updates) {
        if (update.table != kNodes || !update.previous) continue;
        try {
            MapNode node = nodeFromRow(mapRow<DbNode>(update.previous->toSqlRow()));
            nodes.insert(node.id, std::move(node));
        } catch (...) {
            // Unless it was added, a node left out here counts as neither new nor changed: the
            // sender's position stands, except where the placing of others moves it.
            logWarn(QStringLiteral("[share] an overwritten node could not be read for its place"),
                    {ErrorLogField(QStringLiteral("err"), std::current_exception())});
        }
    }
    return nodes;
}

void placeSheet(const UndoHistory& history, const std::shared_ptr<MapDatabase>& database, const QList<MapNode>& nodes,
                const QString& rootId, const QSet<QString>& added, const QHash<QString, MapNode>& overwritten,
                const std::shared_ptr<NodeSizeMeasurer>& measurer, CompoundCommand::Steps& steps) {
    NodeSizeMeasurer& measure = measurerOrDefault(measurer);
    // New here: added, or hung under another parent by the sender; changed: the rest of what it overwrote.
    QSet<QString> newHere;
    QSet<QString> changed;
    QHash<QString, MapNode> kept;
    QList<MapNode> unplaced = nodes;
    for (MapNode& node : unplaced) {
        if (node.id == rootId) continue;
        const auto before = overwritten.constFind(node.id);
        // An overwritten node under a different parent counts as new, since its former place
        // belonged to another branch.
        const bool isNew = added.contains(node.id) || (before != overwritten.constEnd() && before->parentId != node.parentId);
        if (isNew) {
            // Joins neither set, so this node alone does not cause its parent's children to be
            // realigned.
            if (node.positionManual) continue;
            newHere.insert(node.id);
            node.positionX.reset();
            node.positionY.reset();
        } else if (before != overwritten.constEnd()) {
            changed.insert(node.id);
            if (!node.positionManual && (node.positionX != before->positionX || node.positionY != before->positionY)) {
                // Built from the merged node with only the position taken from before, because
                // withShifts later puts this whole node into the list.
                MapNode here = node;
                here.positionX = before->positionX;
                here.positionY = before->positionY;
                kept.insert(node.id, here);
            }
        }
    }
    if (newHere.isEmpty() && changed.isEmpty()) return;

    QHash<QString, MapNode> places = kept;
    // The layout sees the kept nodes at their former places and sets the new ones around them.
    // Whatever else it returns is dropped.
    if (!newHere.isEmpty())
        for (const MapNode& placed : layoutUnpositionedSheetNodes(withShifts(unplaced, kept), rootId, measure))
            if (newHere.contains(placed.id)) places.insert(placed.id, placed);
    QList<MapNode> current = nodes;
    if (!places.isEmpty()) {
        steps.append(reflowCommandForShifts(database, history.dbWorkQueue(), current, current, places));
        current = withShifts(std::move(current), places);
    }

    if (!changed.isEmpty()) {
        // Both lists must differ only in what the merge changed, not in place, so the earlier
        // contents get the current positions. A node that went from 80 to 120 wide then reads as
        // grown by 40 where it stands.
        QList<MapNode> before = current;
        for (MapNode& node : before)
            if (const auto earlier = overwritten.constFind(node.id); changed.contains(node.id)) {
                const std::optional<double> x = node.positionX;
                const std::optional<double> y = node.positionY;
                node = *earlier;
                node.positionX = x;
                node.positionY = y;
            }
        auto reflow = buildReflowCommand(database, history.dbWorkQueue(), before, measure, current, measure, changed,
                                         rootId);
        if (reflow && reflow->movesAnyNode()) {
            current = withMoved(std::move(current), reflow->movedNodes());
            steps.append(std::move(reflow));
        }
    }

    // As a child added in the editor: its parent's children realigned, the branches around it moved clear.
    QStringList parents;
    // If A is new under an old P, and B is new under A, only P is listed: the layout has already
    // set B within A's branch.
    for (const MapNode& node : current)
        if (newHere.contains(node.id) && node.parentId && !newHere.contains(*node.parentId) &&
            !parents.contains(*node.parentId))
            parents.append(*node.parentId);
    for (const QString& parent : parents) {
        auto realign = std::make_shared<RealignChildrenCommand>(database, history, measurer, parent, current, rootId,
                                                                ManualNodes::keepWholeBranchIfAny);
        // The next parent is realigned from the positions this one leaves; starting again from the
        // old list would lose these moves.
        current = realign->nodesAfter();
        steps.append(std::move(realign));
    }
    if (auto room = branchRoomCommand(database, history.dbWorkQueue(), current, parents, rootId, measure))
        steps.append(std::move(room));
}

}  // namespace

std::shared_ptr<EditCommand> mergedNodesPlacement(const UndoHistory& history, std::shared_ptr<MapDatabase> database,
                                                  const AppliedTransfer& applied, const MapDocument& merged,
                                                  const SheetMeasurerOf& measurerOf) {
    const QStringList addedIds = applied.insertedIds.value(kNodes);
    const QSet<QString> added(addedIds.cbegin(), addedIds.cend());
    const QHash<QString, MapNode> overwritten = overwrittenNodes(applied.plan);
    if (added.isEmpty() && overwritten.isEmpty()) return nullptr;
    CompoundCommand::Steps steps;
    for (const MapSheet& sheet : merged.sheets) {
        QList<MapNode> nodes;
        for (const MapNode& node : merged.nodes)
            if (node.sheetId == sheet.id) nodes.append(node);
        placeSheet(history, database, nodes, sheet.rootNodeId, added, overwritten,
                   measurerOf ? measurerOf(merged.id, sheet.id) : nullptr, steps);
    }
    if (steps.isEmpty()) return nullptr;
    return std::make_shared<CompoundCommand>(std::move(steps), QStringLiteral("Place merged nodes"));
}

}  // namespace tarnwell
