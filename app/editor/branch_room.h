#pragma once
// Room for a branch that grew where its neighbours have stored positions: a node expanded, or given
// children that the layout centred on it. The layout keeps auto-placed siblings apart by their
// bands, but it never moves a stored node; without this the grown branch would be drawn over the
// cards around it.

#include "app/model/map_node.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <vector>

namespace tarnwell {

class NodeSizeMeasurer;

// One row of a sheet that moves, and its node at the new position.
struct RoomMove {
    qsizetype row = 0;
    MapNode moved;
};

// Lays `nodes` (a sheet as the change leaves it) out, then, for each grown node and each of its
// ancestors in turn, moves that node's same-side siblings below it down, and those above it up,
// just far enough that no card of theirs comes within 18 px of the branch it heads. Siblings move
// with their whole branch, folded parts included. A node without a stored position, or placed by
// hand, does not move and keeps its branch where it is. Every row of `nodes` with an id that
// moved, in their order, each as a copy of the first row with the id at its new position; empty
// when nothing was in the way.
std::vector<RoomMove> branchRoomMoves(const QList<MapNode>& nodes, const QStringList& grownIds, const QString& rootId,
                                      NodeSizeMeasurer& measurer);

}  // namespace tarnwell
