#pragma once
// Synthetic sheets and the canvas colours for the editor benchmarks and the sample rendering.

#include "app/editor/layout_engine.h"
#include "app/editor/node_card_painter.h"
#include "app/editor/node_size_measurer.h"
#include "app/model/map_document.h"
#include "app/model/map_node.h"
#include "bench/bench_ids.h"

#include <QList>
#include <QString>

namespace tarnwell::bench {

inline MapNode sheetNode(int index, int parent) {
    MapNode node;
    node.id = benchNodeId(index);
    node.mapId = QStringLiteral("map");
    node.sheetId = QStringLiteral("sheet");
    if (parent >= 0) node.parentId = benchNodeId(parent);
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

// A map as people grow one: breadth first, each node has 2 to 8 children (a fixed pseudo-random
// run), so it is about seven levels deep at 100,000 nodes; titles run from one word to a few lines
// of wrapped text, and every 50th node carries a note.
inline QList<MapNode> realisticSheet(int count) {
    static const QStringList words = {QStringLiteral("market"), QStringLiteral("review"), QStringLiteral("budget"),
                                      QStringLiteral("risk"),   QStringLiteral("customer"), QStringLiteral("launch"),
                                      QStringLiteral("team"),   QStringLiteral("timeline")};
    QList<MapNode> nodes;
    nodes.reserve(count);
    nodes.append(sheetNode(0, -1));
    quint32 seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 16;
    };
    for (int parent = 0; nodes.size() < count; ++parent) {
        const int children = 2 + int(next() % 7);
        for (int c = 0; c < children && nodes.size() < count; ++c) {
            const int index = int(nodes.size());
            MapNode node = sheetNode(index, parent);
            const int extra = int(next() % 12);
            for (int w = 0; w < extra; ++w) node.text += QLatin1Char(' ') + words[int(next() % words.size())];
            if (index % 50 == 0) node.noteHtml = QStringLiteral("<p>Notes on topic %1</p>").arg(index);
            nodes.append(std::move(node));
        }
    }
    return nodes;
}

// A sheet of that shape: 0 four children each, 1 every node a child of the root, 2 the realistic one.
inline QList<MapNode> sheetOfShape(int count, int shape) {
    switch (shape) {
        case 1:
            return wideSheet(count);
        case 2:
            return realisticSheet(count);
        default:
            return balancedSheet(count);
    }
}

// A one-sheet map of that shape with a two-colour branch palette; `positioned`, its nodes are stored
// at the places the layout gives them.
inline MapDocument storedMap(const QString& mapId, int count, int shape, bool positioned) {
    MapDocument document;
    document.id = mapId;
    document.title = QStringLiteral("Bench");
    document.sheets = {MapSheet{QStringLiteral("sheet"), mapId, QStringLiteral("Bench"), benchNodeId(0), 0}};
    document.nodes = sheetOfShape(count, shape);
    for (MapNode& node : document.nodes) node.mapId = mapId;
    document.settings.edgeColorConfiguration = {QStringLiteral("#E53935"), QStringLiteral("#43A047")};
    if (!positioned) return document;
    NodeSizeMeasurer measurer;
    return autoPositionMapDocument(document, measurer);
}

// The light theme's canvas colours.
inline CanvasPalette benchPalette() {
    CanvasPalette p;
    p.background = QColor(0xFA, 0xFA, 0xFC);
    p.primary = QColor(0x3A, 0x7B, 0xD5);
    p.onPrimary = Qt::white;
    p.surfaceContainerHigh = QColor(0xE8, 0xEC, 0xF2);
    p.surfaceContainerHighest = QColor(0xE0, 0xE4, 0xEA);
    p.onSurface = QColor(0x1A, 0x1C, 0x20);
    p.onSurfaceVariant = QColor(0x44, 0x48, 0x50);
    p.outline = QColor(0x8A, 0x90, 0x98);
    p.tertiary = QColor(0x9A, 0x3A, 0xD5);
    return p;
}

}  // namespace tarnwell::bench
