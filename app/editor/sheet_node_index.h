#pragma once
// A sheet's nodes by id, for the lookups the canvas makes on every change: a scan of a large
// sheet for each would hold the window's thread.

#include "app/model/map_node.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QStringView>

namespace tarnwell {

class SheetNodeIndex {
public:
    // Holds the list (shared, not copied): the index points into its ids.
    explicit SheetNodeIndex(QList<MapNode> nodes);

    const QList<MapNode>& nodes() const { return nodes_; }
    // The first node with this id, as a scan from the front finds it (a damaged map can hold an id
    // twice); null when none has it.
    const MapNode* find(const QString& nodeId) const;
    // Whether some node names this one as its parent.
    bool hasChildren(const QString& nodeId) const { return parentIds_.contains(nodeId); }

private:
    QList<MapNode> nodes_;
    QHash<QStringView, qsizetype> firstById_;
    QSet<QStringView> parentIds_;
};

}  // namespace tarnwell
