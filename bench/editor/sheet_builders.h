#pragma once
// Synthetic sheets for the layout benchmarks and the sample rendering.

#include "app/model/map_node.h"

#include <QList>
#include <QString>

namespace tarnwell::bench {

inline MapNode sheetNode(int index, int parent) {
    MapNode node;
    node.id = QStringLiteral("n%1").arg(index);
    node.mapId = QStringLiteral("map");
    node.sheetId = QStringLiteral("sheet");
    if (parent >= 0) node.parentId = QStringLiteral("n%1").arg(parent);
    node.text = QStringLiteral("Topic %1").arg(index);
    if (parent == 0 && index % 2 == 0) node.positionSide = PositionSide::topOrLeft;
    return node;
}

// Every node has `branching` children until `count` nodes exist (breadth first).
inline QList<MapNode> balancedSheet(int count, int branching = 4) {
    QList<MapNode> nodes;
    nodes.reserve(count);
    for (int i = 0; i < count; ++i) nodes.append(sheetNode(i, i == 0 ? -1 : (i - 1) / branching));
    return nodes;
}

// A spine as deep as half the nodes, each spine node with one leaf beside the next spine node.
inline QList<MapNode> deepSheet(int count) {
    QList<MapNode> nodes;
    nodes.reserve(count);
    nodes.append(sheetNode(0, -1));
    int spine = 0;
    for (int i = 1; i < count; ++i) {
        nodes.append(sheetNode(i, spine));
        if (i % 2 == 0) spine = i;
    }
    return nodes;
}

// One root with `count - 1` children.
inline QList<MapNode> wideSheet(int count) {
    QList<MapNode> nodes;
    nodes.reserve(count);
    for (int i = 0; i < count; ++i) nodes.append(sheetNode(i, i == 0 ? -1 : 0));
    return nodes;
}

}  // namespace tarnwell::bench
