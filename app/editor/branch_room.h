#pragma once
// Room for a branch that grew where its neighbours have stored positions: a node expanded, or given
// children that the layout centred on it. The layout keeps auto-placed siblings apart by their
// bands, but it never moves a stored node; without this the grown branch would be drawn over the
// cards around it. And the way back when a branch shrinks: the siblings close up again, and a node
// whose branch shrank to the node alone is placed again, which would otherwise stay where the room
// for its children left them.

#include "app/model/map_node.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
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

// The way back of branchRoomMoves, for a branch that shrank (a child deleted, the node folded):
// for each shrunk node and each of its ancestors in turn, its same-side siblings nearest below it
// move up, and those nearest above it down, by as much as that node's branch gave up on their side
// since `before`, never nearer than 18 px to it. Siblings move with their whole branch; one placed
// by hand or without a stored position stays, and so do the siblings beyond it. `before` is the
// sheet before the change, `after` as the change leaves it; the rows are those of `after`, as
// branchRoomMoves gives them.
std::vector<RoomMove> branchCloseUpMoves(const QList<MapNode>& before, const QList<MapNode>& after,
                                         const QStringList& shrunkIds, const QString& rootId,
                                         NodeSizeMeasurer& measurer);

// A copy of the node at the place the column gives a leaf of its size among its same-side
// siblings, which stay: 18 px below the branch of the sibling above it, else 18 px above the
// branch of the one below it, else level with its parent; never within 18 px of a sibling's branch
// on its other side. None when the node has children left, no stored position, was placed by hand,
// would not fit, or already stands there. `nodes` are the sheet as the change leaves it.
std::optional<MapNode> leafPlacedAgain(const QList<MapNode>& nodes, const QString& nodeId, const QString& rootId,
                                       NodeSizeMeasurer& measurer);

}  // namespace tarnwell
