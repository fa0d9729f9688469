#pragma once
// Small builders for editor tests: nodes, and a measurer that answers fixed box sizes.

#include "app/editor/node_size_measurer.h"
#include "app/model/map_node.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QSizeF>

#include <optional>

namespace tarnwell::test {

inline MapNode makeNode(const QString& id, const std::optional<QString>& parentId = std::nullopt) {
    MapNode node;
    node.id = id;
    node.mapId = QStringLiteral("map");
    node.sheetId = QStringLiteral("sheet");
    node.parentId = parentId;
    node.text = id;
    return node;
}

inline MapNode withPosition(MapNode node, double x, double y) {
    node.positionX = x;
    node.positionY = y;
    return node;
}

// Every node measures 160 × 44, the way it is laid out (as a root when its id is in `rootIds`).
inline NodeSizeMeasurer fixedSizeMeasurer(const QList<MapNode>& nodes, const QSet<QString>& rootIds) {
    QHash<QString, PresizedBox> presized;
    for (const MapNode& node : nodes)
        presized.insert(node.id, {sizeSignature(node, rootIds.contains(node.id), false), QSizeF(160, 44)});
    return NodeSizeMeasurer({}, presized);
}

}  // namespace tarnwell::test
