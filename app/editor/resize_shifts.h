#pragma once
// How the nodes around a node whose box grew or shrank move so that nothing overlaps: a wider node
// moves itself and its branch outward, a taller one pushes its same-side siblings apart, a wider
// root pushes both sides of the sheet outward. Nodes placed by hand stop the push for their branch.
// Also the command that clears room round a grown branch (branch_room.h).

#include "app/db/map_database.h"
#include "app/editor/commands/reflow_nodes_command.h"
#include "app/editor/node_size_measurer.h"
#include "app/editor/serial_db_work_queue.h"
#include "app/model/map_node.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>

namespace tarnwell {

// The moved nodes by id: each one's copy from `nodesAfter` with its stored position moved.
// `nodesBefore` are measured with `measurer`, `nodesAfter` (the same nodes with their new content)
// with `layoutMeasurer`; only the nodes in `changedIds` are measured. The two measurers may be one.
QHash<QString, MapNode> computeResizeShifts(const QList<MapNode>& nodesBefore, NodeSizeMeasurer& measurer,
                                            const QList<MapNode>& nodesAfter, NodeSizeMeasurer& layoutMeasurer,
                                            const QSet<QString>& changedIds, const QString& rootId);

// The shifts as one command: the moved nodes in the order of `nodesAfter`, each with its position
// in `nodesBefore` to go back to.
std::shared_ptr<ReflowNodesCommand> buildReflowCommand(std::shared_ptr<MapDatabase> database,
                                                       std::shared_ptr<SerialDbWorkQueue> queue,
                                                       const QList<MapNode>& nodesBefore, NodeSizeMeasurer& measurer,
                                                       const QList<MapNode>& nodesAfter,
                                                       NodeSizeMeasurer& layoutMeasurer,
                                                       const QSet<QString>& changedIds, const QString& rootId);

// buildReflowCommand for one changed node: `nodes` before, and after with `changed` in place of
// every row of its id, both measured with `measurer`. Only the rows the push reaches are planned:
// the sheet's ids are read once, and their tags gone through again for each level of the pushed
// branches.
std::shared_ptr<ReflowNodesCommand> buildNodeReflowCommand(std::shared_ptr<MapDatabase> database,
                                                           std::shared_ptr<SerialDbWorkQueue> queue,
                                                           const QList<MapNode>& nodes, const MapNode& changed,
                                                           NodeSizeMeasurer& measurer, const QString& rootId);

// The moves that clear room round grown branches (branchRoomMoves over `nodes`) as one command, or
// none when nothing is in the way.
std::shared_ptr<ReflowNodesCommand> branchRoomCommand(std::shared_ptr<MapDatabase> database,
                                                      std::shared_ptr<SerialDbWorkQueue> queue,
                                                      const QList<MapNode>& nodes, const QStringList& grownIds,
                                                      const QString& rootId, NodeSizeMeasurer& measurer);

// The moves that close up the siblings of shrunk branches (branchCloseUpMoves from `before` to
// `after`) as one command, each node going back to where `after` has it; none when no hole is left.
std::shared_ptr<ReflowNodesCommand> branchCloseUpCommand(std::shared_ptr<MapDatabase> database,
                                                         std::shared_ptr<SerialDbWorkQueue> queue,
                                                         const QList<MapNode>& before, const QList<MapNode>& after,
                                                         const QStringList& shrunkIds, const QString& rootId,
                                                         NodeSizeMeasurer& measurer);

// Shifts already computed, as one command.
std::shared_ptr<ReflowNodesCommand> reflowCommandForShifts(std::shared_ptr<MapDatabase> database,
                                                           std::shared_ptr<SerialDbWorkQueue> queue,
                                                           const QList<MapNode>& nodesBefore,
                                                           const QList<MapNode>& nodesAfter,
                                                           const QHash<QString, MapNode>& shifts);

}  // namespace tarnwell
