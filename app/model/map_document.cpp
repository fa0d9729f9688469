/*
 * Builds and filters whole-map values without changing the document they start from. Copies begin
 * as the full document and then swap single lists, so whatever is not swapped stays shared. The
 * sheet filters compare only sheet ids, so an unknown id gives an empty list and no error.
 */
#include "app/model/map_document.h"

#include "app/model/copy_with.h"

#include <algorithm>

namespace tarnwell {

MapDocument MapDocument::empty(const QString& mapId) {
    MapDocument document;
    document.id = mapId;
    return document;
}

MapDocument MapDocument::withNodes(const QList<MapNode>& newNodes, const std::optional<QList<MapSheet>>& newSheets,
                                   const std::optional<QList<MapEdge>>& newEdges,
                                   const std::optional<QList<NamedStyle>>& newNamedStyles,
                                   const std::optional<QList<MapBoundary>>& newBoundaries) const {
    MapDocument copy = *this;
    copy.nodes = newNodes;
    // A given but empty list still replaces the old one; only a missing argument keeps it.
    detail::replaceIfGiven(copy.sheets, newSheets);
    detail::replaceIfGiven(copy.edges, newEdges);
    detail::replaceIfGiven(copy.namedStyles, newNamedStyles);
    detail::replaceIfGiven(copy.boundaries, newBoundaries);
    return copy;
}

QList<MapNode> nodesOfSheet(const MapDocument& document, const QString& sheetId) {
    // Most maps have one sheet: its nodes share the document's list instead of being copied.
    if (std::all_of(document.nodes.cbegin(), document.nodes.cend(),
                    [&](const MapNode& node) { return node.sheetId == sheetId; }))
        return document.nodes;
    // One node of another sheet is enough to get here, and the matching nodes are then copied into
    // a list of their own.
    QList<MapNode> nodes;
    for (const MapNode& node : document.nodes)
        if (node.sheetId == sheetId) nodes.append(node);
    return nodes;
}

QList<MapEdge> edgesOfSheet(const MapDocument& document, const QString& sheetId) {
    QList<MapEdge> edges;
    for (const MapEdge& edge : document.edges)
        if (edge.sheetId == sheetId) edges.append(edge);
    return edges;
}

}  // namespace tarnwell
