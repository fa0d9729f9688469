#include "app/editor/sheet_node_index.h"
#include "tests/editor/editor_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarnwell {
namespace {

using test::makeNode;

MapNode child(const char* id, const char* parent) {
    return makeNode(QString::fromLatin1(id), QString::fromLatin1(parent));
}

// What the canvas looked nodes up with before it had an index.
const MapNode* scannedFirst(const QList<MapNode>& nodes, const QString& id) {
    const auto at = std::find_if(nodes.cbegin(), nodes.cend(), [&](const MapNode& node) { return node.id == id; });
    return at == nodes.cend() ? nullptr : &*at;
}

bool scannedHasChildren(const QList<MapNode>& nodes, const QString& id) {
    return std::any_of(nodes.cbegin(), nodes.cend(), [&](const MapNode& node) { return node.parentId == id; });
}

TEST(SheetNodeIndex, AnswersAsAScanOfTheListFromItsFront) {
    // A damaged sheet: "b" twice (the second under another parent), children apart from their
    // siblings, a parent that is not on the sheet, and a node whose text is another's id.
    QList<MapNode> nodes{makeNode(QStringLiteral("root")),
                         child("a", "root"),
                         child("b", "root"),
                         child("a1", "a"),
                         child("b", "a"),
                         child("c", "gone"),
                         child("a2", "a"),
                         child("d", "b")};
    nodes[2].text = QStringLiteral("first b");
    nodes[4].text = QStringLiteral("second b");
    nodes[1].text = QStringLiteral("d");
    const SheetNodeIndex index(nodes);
    for (const char* name : {"root", "a", "b", "a1", "a2", "c", "d", "gone", "", "B", "first b"}) {
        SCOPED_TRACE(name);
        const QString id = QString::fromLatin1(name);
        const MapNode* found = index.find(id);
        const MapNode* scanned = scannedFirst(index.nodes(), id);
        EXPECT_EQ(found, scanned);
        EXPECT_EQ(index.hasChildren(id), scannedHasChildren(nodes, id));
    }
    EXPECT_EQ(index.find(QStringLiteral("b"))->text, QStringLiteral("first b"));
}

TEST(SheetNodeIndex, SharesTheListItIsGiven) {
    // A large sheet's index is made on a worker while the canvas holds the same nodes: a copy
    // would cost as much as the lookups it saves.
    QList<MapNode> nodes;
    for (int i = 0; i < 1000; ++i)
        nodes << makeNode(QStringLiteral("n%1").arg(i),
                          i ? std::optional(QStringLiteral("n%1").arg(i / 4)) : std::nullopt);
    const SheetNodeIndex index(nodes);
    EXPECT_TRUE(index.nodes().isSharedWith(nodes));
    ASSERT_NE(index.find(QStringLiteral("n999")), nullptr);
    EXPECT_EQ(index.find(QStringLiteral("n999")), &nodes.constData()[999]);
}

}  // namespace
}  // namespace tarnwell
