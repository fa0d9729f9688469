/*
 * Tests two pure functions on lists of nodes, without a database: one lays out moved nodes again
 * around those that stay, the other shares the root's branches between its two sides. Small
 * helpers build nodes with a flag, side or position, and measurers with fixed sizes make the
 * expected coordinates and weights computable by hand.
 */
#include "app/editor/relayout.h"

#include "app/editor/node_size_measurer.h"

#include "tests/editor/editor_fixtures.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::fixedSizeMeasurer;
using test::makeNode;
using test::withPosition;

const QString kRoot = QStringLiteral("root");

MapNode manual(MapNode node) {
    node.positionManual = true;
    return node;
}

MapNode collapsed(MapNode node) {
    node.collapsed = true;
    return node;
}

MapNode onSide(MapNode node, PositionSide side) {
    node.positionSide = side;
    return node;
}

// A node with one coordinate missing counts as unplaced, so it compares unequal to any expected
// point.
std::optional<QPointF> positionOf(const MapNode& node) {
    if (!node.positionX || !node.positionY) return std::nullopt;
    return QPointF(*node.positionX, *node.positionY);
}

QHash<QString, MapNode> relayout(const QList<MapNode>& nodes, const QStringList& moved) {
    NodeSizeMeasurer measurer = fixedSizeMeasurer(nodes, {kRoot});
    return relayoutMovedNodes(nodes, moved, kRoot, measurer);
}

// In the first case B drops its 300 and goes one step of 62 below C, from 100 to 162. The layout
// does not place nodes hidden under a collapsed one, so they shift with an ancestor instead: P
// goes from (400, 200) to (220, 0), a shift of (-180, -200), which takes R from (840, 260) to
// (660, 60). If Q has its own shift of (-180, -300), R follows that one to (660, -40). Nodes the
// layout places lose the manual flag, while shifted ones keep it.
TEST(RelayoutMovedNodes, MovedNodesAreLaidOutAgainAroundTheNodesThatStay) {
    struct Expected {
        QString id;
        std::optional<QPointF> at;
        bool manual;
    };
    struct Case {
        const char* name;
        QList<MapNode> nodes;
        QStringList moved;
        QList<Expected> expected;
    };
    const QList<Case> cases{
        {"a moved child loses its hand-placed spot and stacks below the siblings that stay",
         {makeNode(kRoot), withPosition(makeNode("A", kRoot), 220, -100),
          manual(withPosition(makeNode("B", kRoot), 220, 300)), withPosition(makeNode("C", kRoot), 220, 100)},
         {"B"},
         {{"B", QPointF(220, 162), false}}},
        {"siblings keep their vertical order, unpositioned nodes come last",
         {makeNode(kRoot), makeNode("D", kRoot), withPosition(makeNode("B", kRoot), 220, 50),
          withPosition(makeNode("C", kRoot), 220, -50)},
         {"B", "C"},
         {{"C", QPointF(220, -62), false}, {"B", QPointF(220, 0), false}}},
        {"the root and unknown ids are left out",
         {withPosition(makeNode(kRoot), 5, 5), makeNode("A", kRoot)},
         {kRoot, "ghost", "A"},
         {{"A", QPointF(220, 0), false}}},
        {"the branch of a collapsed node keeps its offset to the placed moved ancestor",
         {makeNode(kRoot), collapsed(manual(withPosition(makeNode("P", kRoot), 400, 200))),
          withPosition(makeNode("Q", "P"), 620, 200), manual(withPosition(makeNode("R", "Q"), 840, 260))},
         {"P", "Q", "R"},
         {{"P", QPointF(220, 0), false}, {"Q", QPointF(440, 0), false}, {"R", QPointF(660, 60), true}}},
        {"the shift comes from the nearest placed ancestor",
         {makeNode(kRoot), withPosition(makeNode("P", kRoot), 400, 200),
          collapsed(withPosition(makeNode("Q", "P"), 620, 300)), manual(withPosition(makeNode("R", "Q"), 840, 260))},
         {"P", "Q", "R"},
         {{"P", QPointF(220, 0), false}, {"Q", QPointF(440, 0), false}, {"R", QPointF(660, -40), true}}},
        {"an ancestor that did not move ends the walk, even below a moved one",
         {makeNode(kRoot), withPosition(makeNode("P", kRoot), 400, 200),
          collapsed(withPosition(makeNode("Q", "P"), 620, 200)), manual(withPosition(makeNode("R", "Q"), 840, 260))},
         {"P", "R"},
         {{"P", QPointF(220, 0), false}, {"R", QPointF(840, 260), true}}},
        {"an ancestor the layout placed without a stored position gives no shift",
         {makeNode(kRoot), collapsed(makeNode("P", kRoot)), withPosition(makeNode("Q", "P"), 620, 200)},
         {"P", "Q"},
         {{"P", QPointF(220, 0), false}, {"Q", QPointF(620, 200), false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QHash<QString, MapNode> result = relayout(c.nodes, c.moved);
        // The result holds the moved nodes alone. The size check catches extra entries such as the
        // root, an unknown id or a sibling that stayed.
        EXPECT_EQ(result.size(), c.expected.size());
        for (const Expected& e : c.expected) {
            SCOPED_TRACE(e.id.toStdString());
            ASSERT_TRUE(result.contains(e.id));
            EXPECT_EQ(positionOf(result.value(e.id)), e.at);
            EXPECT_EQ(result.value(e.id).positionManual, e.manual);
        }
    }
}

// Every node 160 wide with the given own height.
NodeSizeMeasurer heightMeasurer(const QList<MapNode>& nodes, const QHash<QString, double>& heights) {
    // A node without an entry in `heights` is 44 high, which makes a weight of 62 for a single
    // leaf.
    QHash<QString, PresizedBox> presized;
    for (const MapNode& node : nodes)
        presized.insert(node.id,
                        {sizeSignature(node, node.id == kRoot, false), QSizeF(160, heights.value(node.id, 44))});
    return NodeSizeMeasurer({}, presized);
}

QStringList leftIds(const QList<MapNode>& nodes) {
    QStringList ids;
    for (const MapNode& node : nodes)
        if (node.positionSide == PositionSide::topOrLeft) ids.append(node.id);
    return ids;
}

// A step moves a branch to the other side only if the gap between the two sums gets smaller, so an
// equal gap ends the balancing.
TEST(BalanceRootSides, LightestBranchesCrossUntilNoMoveNarrowsTheGap) {
    struct Case {
        const char* name;
        QList<MapNode> nodes;
        QHash<QString, double> heights;
        QStringList expectedLeft;
    };
    // Weights are band heights plus 18: own heights 82 and 22 weigh 100 and 40.
    const QList<Case> cases{
        {"100, 100, 40 all on the right: the 40, then the first 100 cross",
         {makeNode(kRoot), makeNode("A", kRoot), makeNode("B", kRoot), makeNode("C", kRoot)},
         {{"A", 82}, {"B", 82}, {"C", 22}},
         {"A", "C"}},
        {"a hand-placed branch never crosses, though it counts",
         {makeNode(kRoot), makeNode("A", kRoot), makeNode("B", kRoot), manual(makeNode("C", kRoot))},
         {{"A", 82}, {"B", 82}, {"C", 22}},
         {"A"}},
        {"a branch weighs its shown band: the whole branch when open, its own height when collapsed",
         {makeNode(kRoot), makeNode("A", kRoot), makeNode("B", kRoot), makeNode("C", kRoot), makeNode("A1", "A"),
          makeNode("A2", "A"), makeNode("A3", "A")},
         {},
         {"B", "C"}},
        {"a collapsed branch weighs its own height: of three equal branches the first crosses",
         {makeNode(kRoot), collapsed(makeNode("A", kRoot)), makeNode("B", kRoot), makeNode("C", kRoot),
          makeNode("A1", "A"), makeNode("A2", "A"), makeNode("A3", "A")},
         {},
         {"A"}},
        {"children on the left move right as well",
         {makeNode(kRoot), onSide(makeNode("A", kRoot), PositionSide::topOrLeft),
          onSide(makeNode("B", kRoot), PositionSide::topOrLeft)},
         {},
         {"B"}},
    };
    // Weights 100, 100 and 40 start at 240 against 0. The 40 crosses for 200 against 40, then the
    // first 100 for 100 against 140, and the second would only widen the gap. In the third case
    // the open A weighs 3 * 44 + 2 * 18 + 18 = 186, so B and C, 62 each, cross and leave 186
    // against 124. Collapsed, A weighs 62 like the others and crosses alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NodeSizeMeasurer measurer = heightMeasurer(c.nodes, c.heights);
        const QList<MapNode> balanced = balanceRootSides(c.nodes, kRoot, measurer);
        // Sides may change, but the list has to keep its length and order. The length is asserted
        // first because the loop below indexes both lists.
        ASSERT_EQ(balanced.size(), c.nodes.size());
        EXPECT_EQ(leftIds(balanced), c.expectedLeft);
        for (qsizetype i = 0; i < balanced.size(); ++i) EXPECT_EQ(balanced[i].id, c.nodes[i].id);
    }
}

TEST(BalanceRootSides, ReturnsTheGivenListWhenNoSideChanges) {
    // A floating child is not weighed as a branch. If it were, A and F would stand at 124 against
    // 0 and one crossing would even them out. A alone stays, since moving it gives the same gap of
    // 62 on the other side.
    MapNode floating = makeNode("F", kRoot);
    floating.nodeType = NodeType::floating;
    const QList<QList<MapNode>> cases{
        {makeNode(kRoot), makeNode("A", kRoot), floating},
        {makeNode(kRoot), makeNode("A", kRoot), onSide(makeNode("B", kRoot), PositionSide::topOrLeft)},
    };
    for (const QList<MapNode>& nodes : cases) {
        NodeSizeMeasurer measurer = fixedSizeMeasurer(nodes, {kRoot});
        const QList<MapNode> balanced = balanceRootSides(nodes, kRoot, measurer);
        // Compares the data pointers, not the contents: the returned list must still share its
        // storage with the one passed in, so an equal copy would fail.
        EXPECT_EQ(balanced.constData(), nodes.constData());
    }
}

}  // namespace
}  // namespace tarnwell
