/*
 * Plans a fresh layout for the whole sheet and queues it as one update. Sides are balanced first
 * and the result is what the layout works on, so positions match the new sides. The sheet given at
 * construction is never changed, which lets undo write it back through the same function.
 */
#include "app/editor/commands/reset_layout_command.h"

#include "app/editor/layout_engine.h"
#include "app/editor/relayout.h"

namespace tarnwell {

void ResetLayoutCommand::execute() {
    if (sheetNodes_.isEmpty()) return;
    NodeSizeMeasurer& measurer = measurerOrDefault(measurer_);
    const QList<MapNode> balanced = balanceRootSides(sheetNodes_, rootId_, measurer);
    QStringList ids;
    for (const MapNode& node : balanced) ids.append(node.id);
    const QHash<QString, MapNode> placed = relayoutMovedNodes(balanced, ids, rootId_, measurer);
    QList<MapNode> laidOut;
    MapNodeChanges automatic;
    automatic.positionManual = false;
    // A node the layout did not place falls back to its balanced self: it keeps its position, but
    // its manual flag is still cleared.
    for (const MapNode& node : balanced) laidOut.append(placed.value(node.id, node).copyWith(automatic));
    write(laidOut);
}

void ResetLayoutCommand::undo() { write(sheetNodes_); }

void ResetLayoutCommand::write(const QList<MapNode>& nodes) {
    if (nodes.isEmpty()) return;
    NodeUpdates updates;
    for (const MapNode& node : nodes) {
        NodesCompanion row;
        row.positionX = node.positionX;
        row.positionY = node.positionY;
        row.positionSide = name(node.positionSide);
        row.positionManual = node.positionManual;
        updates.append({node.id, std::move(row)});
    }
    queue_->enqueue([database = database_, mapId = nodes.first().mapId, updates = std::move(updates)]() {
        return database->updateNodes(mapId, updates);
    });
}

}  // namespace tarnwell
