/*
 * Builds a fixed two-sheet map in memory and looks up its nodes by id. All nodes go into one flat
 * list, and the tree exists only through each node's parent id and sheet id. A node may therefore
 * name a parent that is appended after it, as "x1" does with "x2".
 */
#pragma once
// The maps the chat tests talk about.

#include "app/model/map_document.h"

#include <QString>

namespace tarnwell::test {

// Every node gets map id "m1", so it only fits a MapDocument with that id. A null parentId makes a
// root.
inline MapNode chatNode(const QString& id, const QString& sheetId, std::optional<QString> parentId, const QString& text) {
    MapNode node;
    node.id = id;
    node.mapId = QStringLiteral("m1");
    node.sheetId = sheetId;
    node.parentId = std::move(parentId);
    node.text = text;
    return node;
}

// Two sheets. "Main": a collapsed branch with a hidden child, and a branch with every detail line
// (a 500-character note, a reserved "TWL.x" attribute among the user's) and twelve children.
// "Extra": a root with one child, and two nodes whose parents point at each other.
inline MapDocument twoSheetMap() {
    MapDocument map;
    map.id = QStringLiteral("m1");
    map.title = QStringLiteral("Physics");
    // The first sheet names its root by the same long literal as `root` below; change both
    // together.
    map.sheets = {MapSheet{QStringLiteral("s1"), QStringLiteral("m1"), QStringLiteral("Main"),
                           QStringLiteral("root-node-0001-abcdef"), 0},
                  MapSheet{QStringLiteral("s2"), QStringLiteral("m1"), QStringLiteral("Extra"), QStringLiteral("r2"), 1}};
    const QString root = QStringLiteral("root-node-0001-abcdef");
    map.nodes << chatNode(root, QStringLiteral("s1"), std::nullopt, QStringLiteral("Physics"));
    MapNode mechanics = chatNode(QStringLiteral("branch-a"), QStringLiteral("s1"), root, QStringLiteral("Mechanics"));
    mechanics.collapsed = true;
    map.nodes << mechanics;
    map.nodes << chatNode(QStringLiteral("hidden-1"), QStringLiteral("s1"), QStringLiteral("branch-a"),
                          QStringLiteral("Hidden"));
    MapNode optics = chatNode(QStringLiteral("branch-b"), QStringLiteral("s1"), root, QStringLiteral("Optics"));
    // With its tags the note is 3 + 500 + 4 = 507 characters long.
    optics.noteHtml = QStringLiteral("<p>") + QString(500, u'n') + QStringLiteral("</p>");
    optics.attributes = {{QStringLiteral(" TWL.x "), QStringLiteral("secret")}, {QStringLiteral("unit"), QStringLiteral("nm")}};
    optics.tags = {QStringLiteral("light"), QStringLiteral("waves")};
    optics.link = QStringLiteral("  https://example.org  ");
    optics.icons = {QStringLiteral("star")};
    map.nodes << optics;
    // Ids are padded to two digits and texts are not: i = 3 gives "c03" and "Lens 3", and the last
    // is "c11" and "Lens 11".
    for (int i = 0; i < 12; ++i)
        map.nodes << chatNode(QStringLiteral("c%1").arg(i, 2, 10, QLatin1Char('0')), QStringLiteral("s1"),
                              QStringLiteral("branch-b"), QStringLiteral("Lens %1").arg(i));
    map.nodes << chatNode(QStringLiteral("r2"), QStringLiteral("s2"), std::nullopt, QStringLiteral("Side"));
    map.nodes << chatNode(QStringLiteral("s2-a"), QStringLiteral("s2"), QStringLiteral("r2"), QStringLiteral("Only"));
    // Neither node of this loop reaches "r2", so a walk up the parents needs its own way to stop.
    map.nodes << chatNode(QStringLiteral("x1"), QStringLiteral("s2"), QStringLiteral("x2"), QStringLiteral("X one"));
    map.nodes << chatNode(QStringLiteral("x2"), QStringLiteral("s2"), QStringLiteral("x1"), QStringLiteral("X two"));
    return map;
}

// The reference points into the map's own list, so never pass a temporary map. An unknown id
// throws.
inline const MapNode& nodeOf(const MapDocument& map, const QString& id) {
    for (const MapNode& node : map.nodes)
        if (node.id == id) return node;
    throw std::out_of_range("no such node");
}

}  // namespace tarnwell::test
