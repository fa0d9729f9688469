#pragma once
// Small pieces every mind-map reader shares.

#include "app/model/map_node.h"

#include <QList>
#include <QString>

namespace tarnwell {

// Spreads the first-level children over both sides of the root when the file put them all on
// one side (other editors do not place them): the first half, rounded up, goes right, the rest
// left. Floating children are neither counted nor moved; mixed sides are kept.
QList<MapNode> balanceRootSides(const QList<MapNode>& nodes, const QString& rootId);

// Throws FormatException for a node (or topic) deeper than any editor nests one; the root is
// depth 0 and depth 512 is still read.
void checkNestingDepth(int depth);

// The name before its first dot ("plan.final.mm" gives "plan"); a name without a dot unchanged.
QString titleFromFileName(const QString& fileName);

}  // namespace tarnwell
