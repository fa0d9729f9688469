#pragma once
// A whole map in memory: sheets, nodes, relations, boundaries, named styles and view settings.
// Records are immutable values: code makes changed copies and never compares them by value. Lists
// are implicitly shared Qt containers, so copies that keep a list share it.

#include "app/core/timestamp.h"
#include "app/model/map_node.h"
#include "app/model/model_enums.h"
#include "app/model/node_style.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace tarnwell {

struct MapSheet {
    QString id{};
    QString mapId{};
    QString title{};
    QString rootNodeId{};
    // Sheets are shown in ascending order.
    qint64 displayOrder = 0;
};

// A relation: a labelled arrow between two nodes, apart from the tree.
struct MapEdge {
    QString id{};
    QString mapId{};
    QString sheetId{};
    QString sourceId{};
    QString targetId{};
    std::optional<QString> label{};
    ArrowLinkStyle style{};
};

// A boundary drawn around a group of nodes.
struct MapBoundary {
    QString id{};
    QString mapId{};
    QString sheetId{};
    QStringList nodeIds{};
    std::optional<QString> title{};
    // None: the default look.
    std::optional<NodeStyle> style{};
};

struct NamedStyle {
    QString id{};
    QString mapId{};
    // What MapNode::localisedStyleRef refers to.
    QString name{};
    NodeStyle style{};
};

// Per-map view settings; the defaults are those of a map without stored settings.
struct MapSettings {
    // The branch colour palette; empty: branch colouring is off.
    QStringList edgeColorConfiguration{};
    bool autoCompactLayout = false;
    bool showNoteIcons = true;
    bool showIconsBesideNodes = true;
    bool showTagsUnderNodes = true;
    bool fitToViewport = false;

    MapSettings withEdgeColors(QStringList colours) const {
        MapSettings copy = *this;
        copy.edgeColorConfiguration = std::move(colours);
        return copy;
    }
};

struct MapDocument {
    QString id{};
    QString title{};
    SourceFormat sourceFormat = SourceFormat::native;
    Timestamp createdAt{};
    Timestamp modifiedAt{};
    // None if the user never opened the map.
    std::optional<Timestamp> lastOpened{};
    QList<MapSheet> sheets{};
    // All nodes of all sheets.
    QList<MapNode> nodes{};
    QList<MapEdge> edges{};
    QList<NamedStyle> namedStyles{};
    QList<MapBoundary> boundaries{};
    MapSettings settings{};

    // The document of a map that cannot be read: no title, native, both times at the epoch (local),
    // never opened, no content, default settings.
    static MapDocument empty(const QString& mapId);

    // A copy with the given nodes; each other list given replaces the document's own, the rest are
    // kept (shared).
    MapDocument withNodes(const QList<MapNode>& newNodes, const std::optional<QList<MapSheet>>& newSheets = {},
                          const std::optional<QList<MapEdge>>& newEdges = {},
                          const std::optional<QList<NamedStyle>>& newNamedStyles = {},
                          const std::optional<QList<MapBoundary>>& newBoundaries = {}) const;
};

// The document's nodes of one sheet, in document order.
QList<MapNode> nodesOfSheet(const MapDocument& document, const QString& sheetId);
// The document's relations of one sheet, in document order.
QList<MapEdge> edgesOfSheet(const MapDocument& document, const QString& sheetId);

}  // namespace tarnwell
