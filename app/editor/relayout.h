#pragma once
// Placing some nodes of a sheet again while every other node keeps its place, and spreading the
// root's branches over its two sides. Pure computations over node lists; the commands that move,
// re-parent, realign and paste nodes write what they return.

#include "app/model/map_node.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

namespace tarnwell {

class NodeSizeMeasurer;

// Node id → a copy of that moved node at its new position (relative to the root), for every
// moved id found among the nodes except the root. The moved nodes lose their stored position and
// manual flag and the automatic layout places them, siblings keeping their vertical order. A moved
// node the layout does not place (below a collapsed node) keeps its offset to the nearest placed
// moved ancestor, and its own flag; one without such an ancestor is returned as it was given.
QHash<QString, MapNode> relayoutMovedNodes(const QList<MapNode>& nodes, const QStringList& movedIds,
                                           const QString& rootId, NodeSizeMeasurer& measurer);

// Where relayoutMovedNodes puts one moved id: its copy is `node` at this position, no longer placed
// by hand when the layout placed it.
struct MovedPlacement {
    // Held by the layout that gave it; none for an id that gets no copy.
    const MapNode* node = nullptr;
    bool laidOut = false;
    std::optional<double> positionX;
    std::optional<double> positionY;
};

// The sheet read once, for relayoutMovedNodes with several sets of moved ids: each set gets what
// relayoutMovedNodes gives it.
class MovedNodesLayout {
public:
    MovedNodesLayout(QList<MapNode> nodes, QString rootId);
    ~MovedNodesLayout();
    MovedNodesLayout(const MovedNodesLayout&) = delete;
    MovedNodesLayout& operator=(const MovedNodesLayout&) = delete;

    QHash<QString, MapNode> relayout(const QStringList& movedIds, NodeSizeMeasurer& measurer) const;
    // By moved id, in their order: what relayout copies for it, without copying a node.
    std::vector<MovedPlacement> placements(const QStringList& movedIds, NodeSizeMeasurer& measurer) const;

private:
    struct Sheet;
    std::unique_ptr<const Sheet> sheet_;
};

// The nodes with the root's automatically placed first-level branches moved between its sides
// until no single move makes the sides' heights closer. Hand-placed branches never change side
// but count in the balance. When no side changes, the given list itself is returned.
QList<MapNode> balanceRootSides(const QList<MapNode>& nodes, const QString& rootId, NodeSizeMeasurer& measurer);

}  // namespace tarnwell
