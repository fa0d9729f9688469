/*
 * Lays out small hand-built map sheets and compares the resulting centres with worked-out
 * coordinates. Most tests go through layOut, which fixes the node sizes and reads centres relative
 * to the root's, the frame stored positions use too, so expected numbers do not move with the
 * canvas. The fixed card is 160 px wide and 44 px high, with 60 px between a parent and its
 * children and 18 px between rows: hence the steps 220 = 80 + 60 + 80 and 62 = 44 + 18. The last
 * two tests measure real text instead and hold the placing of a few nodes against the layout of
 * the whole sheet.
 */
#include "app/editor/layout_engine.h"

#include "tests/editor/editor_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tarnwell {
namespace {

using test::fixedSizeMeasurer;
using test::makeNode;
using test::withPosition;

const QString kRoot = QStringLiteral("root");

// Lays out with fixed sizes and answers positions relative to the root's centre.
struct Laid {
    LayoutResult result;
    QPointF root;

    bool has(const QString& id) const { return result.positions.contains(id); }
    // An id without a position reads as (0, 0) before the subtraction, so the answer would be a
    // plausible point, minus the root's centre. Ask has() first where a node may be missing.
    QPointF at(const QString& id) const { return result.positions.value(id) - root; }
};

Laid layOut(const QList<MapNode>& nodes) {
    NodeSizeMeasurer measurer = fixedSizeMeasurer(nodes, {kRoot});
    LayoutResult result = computeSheetLayout(nodes, kRoot, &measurer);
    return {result, result.positions.value(kRoot)};
}

MapNode analysisParent(const QString& id, const QString& parent) {
    MapNode node = makeNode(id, parent);
    node.attributes = {{QStringLiteral("twl.analysisKey"), QStringLiteral("src/") + id}};
    return node;
}

// The root is the parent here; tests of nested floating nodes overwrite parentId afterwards.
MapNode floating(const QString& id) {
    MapNode node = makeNode(id, kRoot);
    node.nodeType = NodeType::floating;
    return node;
}

TEST(LayoutEngine, EmptySheetAndLoneRoot) {
    const LayoutResult empty = computeSheetLayout({}, kRoot);
    EXPECT_TRUE(empty.positions.isEmpty());
    // With nothing to place, the canvas still gets a fixed size instead of collapsing to zero.
    EXPECT_EQ(empty.canvasSize, QSizeF(800, 600));

    const Laid lone = layOut({makeNode(kRoot)});
    EXPECT_EQ(lone.result.positions.value(kRoot), QPointF(140, 140));
    // The margin counts from the outermost centres, not from card edges: 140 on each side of the
    // single centre gives 280.
    EXPECT_EQ(lone.result.canvasSize, QSizeF(280, 280));
}

TEST(LayoutEngine, ChildrenStackInBandsBesideTheRoot) {
    struct Case {
        const char* name;
        QList<MapNode> nodes;
        QList<std::pair<QString, QPointF>> expected;
    };
    // Each side is stacked and centred for itself. Two nodes per side sit at -31 and 31, where one
    // common stack of four would spread from -93 to 93. LL sets no side of its own and still lands
    // at -220 - 220 = -440.
    MapNode left = makeNode(QStringLiteral("L1"), kRoot);
    left.positionSide = PositionSide::topOrLeft;
    MapNode left2 = makeNode(QStringLiteral("L2"), kRoot);
    left2.positionSide = PositionSide::topOrLeft;
    const QList<Case> cases{
        {"one child", {makeNode(kRoot), makeNode("A", kRoot)}, {{"A", {220, 0}}}},
        {"three children 62 px apart, 60 px right of the root's edge",
         {makeNode(kRoot), makeNode("A", kRoot), makeNode("B", kRoot), makeNode("C", kRoot)},
         {{"A", {220, -62}}, {"B", {220, 0}}, {"C", {220, 62}}}},
        {"both sides, grandchildren follow their parent's side",
         {makeNode(kRoot), makeNode("R1", kRoot), left, makeNode("R2", kRoot), left2, makeNode("LL", "L1"),
          makeNode("RR", "R2")},
         {{"R1", {220, -31}},
          {"R2", {220, 31}},
          {"RR", {440, 31}},
          {"L1", {-220, -31}},
          {"L2", {-220, 31}},
          {"LL", {-440, -31}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Laid laid = layOut(c.nodes);
        for (const auto& [id, expected] : c.expected) EXPECT_EQ(laid.at(id), expected) << qPrintable(id);
    }
}

TEST(LayoutEngine, WideBranchesGetBandsAsHighAsTheirChildren) {
    // A's branch is three rows high (3 × 44 + 2 × 18 = 168); B follows below it.
    const Laid laid = layOut({makeNode(kRoot), makeNode("A", kRoot), makeNode("B", kRoot), makeNode("A1", "A"),
                              makeNode("A2", "A"), makeNode("A3", "A")});
    // The two bands need 168 + 18 + 44 = 230, so the stack runs from -115 to 115. A is centred in
    // its band from -115 to 53, which gives -31; B starts at 53 + 18 = 71 and has its centre at
    // 93. A1 is the first row of A's band, at -115 + 22 = -93.
    EXPECT_EQ(laid.at("A"), QPointF(220, -31));
    EXPECT_EQ(laid.at("B"), QPointF(220, 93));
    EXPECT_EQ(laid.at("A1"), QPointF(440, -93));
    EXPECT_EQ(laid.at("A3"), QPointF(440, 31));
}

TEST(LayoutEngine, ACollapsedBranchClaimsOnlyItsOwnHeightUntilItIsExpanded) {
    const auto sheet = [](bool collapsed) {
        MapNode c = makeNode("C", kRoot);
        c.collapsed = collapsed;
        return QList<MapNode>{makeNode(kRoot), c, makeNode("D", kRoot), makeNode("C1", "C"), makeNode("C2", "C"),
                              makeNode("C3", "C")};
    };
    const Laid folded = layOut(sheet(true));
    // Folded, C takes a single row: 44 + 18 + 44 = 106 starts at -53 and puts the centres at -31
    // and 31. The hidden children get no position at all, rather than one under their parent.
    EXPECT_EQ(folded.at("C"), QPointF(220, -31));
    EXPECT_EQ(folded.at("D"), QPointF(220, 31));
    for (const char* hidden : {"C1", "C2", "C3"}) EXPECT_FALSE(folded.has(hidden)) << hidden;

    SCOPED_TRACE("expanded, the branch is three rows high again and D moves below it");
    const Laid open = layOut(sheet(false));
    EXPECT_EQ(open.at("C"), QPointF(220, -31));
    EXPECT_EQ(open.at("D"), QPointF(220, 93));
    EXPECT_EQ(open.at("C3"), QPointF(440, 31));
}

TEST(LayoutEngine, FoldedBranchesOfABigMapStayCloseTogether) {
    // Eighteen folded first-level nodes with 80 hidden descendants each stack 62 px apart.
    QList<MapNode> nodes{makeNode(kRoot)};
    for (int b = 0; b < 18; ++b) {
        MapNode branch = makeNode(QStringLiteral("B%1").arg(b), kRoot);
        branch.collapsed = true;
        nodes << branch;
        for (int c = 0; c < 8; ++c) {
            const QString child = QStringLiteral("B%1-%2").arg(b).arg(c);
            nodes << makeNode(child, branch.id);
            for (int g = 0; g < 9; ++g) nodes << makeNode(child + QStringLiteral("-%1").arg(g), child);
        }
    }
    const Laid laid = layOut(nodes);
    for (int b = 1; b < 18; ++b)
        EXPECT_EQ(laid.at(QStringLiteral("B%1").arg(b)).y() - laid.at(QStringLiteral("B%1").arg(b - 1)).y(), 62) << b;
    // Only the root and the 18 branches count; each branch hides 8 children and 72 grandchildren.
    // The centres span 17 × 62 = 1054, so with both margins the height is 1334, below the limit of
    // 1396.
    EXPECT_EQ(laid.result.positions.size(), 19);
    EXPECT_LT(laid.result.canvasSize.height(), 18 * 62 + 2 * 140);
}

TEST(LayoutEngine, StoredPositionsAreKeptAndAutoSiblingsKeepClear) {
    SCOPED_TRACE("a stored child off the column pushes its auto siblings below it");
    {
        const Laid laid = layOut(
            {makeNode(kRoot), makeNode("A", kRoot), withPosition(makeNode("S", kRoot), 300, 0), makeNode("B", kRoot)});
        EXPECT_EQ(laid.at("S"), QPointF(300, 0));
        // The auto column covers x from 140 to 300 and S covers 220 to 380, so they overlap
        // sideways. Centred as usual, A would cover y from -53 to -9 and run into S at -22 to 22.
        // It starts at 22 + 18 = 40 instead, centre 62, and B follows one row of 62 further down.
        EXPECT_EQ(laid.at("A"), QPointF(220, 62));
        EXPECT_EQ(laid.at("B"), QPointF(220, 124));
    }
    SCOPED_TRACE("a stored child on the column edge starts the auto siblings 18 px below it");
    {
        const Laid laid = layOut({makeNode(kRoot), withPosition(makeNode("S", kRoot), 220.5, -100),
                                  makeNode("A", kRoot), makeNode("B", kRoot)});
        EXPECT_EQ(laid.at("S"), QPointF(220, -100)) << "half a pixel off the column is put in it";
        // S ends at y = -78, so A starts at -60 and has its centre at -38. The usual centred
        // place, -31, would have been free as well: a stored sibling in the column sets where the
        // stack begins, whether or not the cards would collide.
        EXPECT_EQ(laid.at("A"), QPointF(220, -38));
        EXPECT_EQ(laid.at("B"), QPointF(220, 24));
    }
    SCOPED_TRACE("placed descendants of a stored child are kept clear of as well");
    {
        const Laid laid = layOut({makeNode(kRoot), withPosition(makeNode("S", kRoot), 600, -300),
                                  withPosition(makeNode("SC", "S"), 220, 0), makeNode("A", kRoot)});
        EXPECT_EQ(laid.at("SC"), QPointF(220, 0));
        // S itself is far away, but its child SC lies where A would go, at the middle of the
        // root's column. Checking only the direct siblings would put A on top of SC.
        EXPECT_EQ(laid.at("A"), QPointF(220, 62));
    }
}

// Stored positions that drifted a few pixels off the column (a box measured with or without a
// badge when it was stored) are shown in line with their siblings, and so are their children; one
// the user placed by hand, or one far from the column, stays where it is.
TEST(LayoutEngine, StoredChildrenNearTheColumnStayInLineWithTheirSiblings) {
    // M is as far off the column as D and L, 7 px, so the positionManual flag alone decides that
    // it is not pulled in.
    MapNode manual = withPosition(makeNode("M", kRoot), 227, 124);
    manual.positionManual = true;
    MapNode left = withPosition(makeNode("L", kRoot), -227, 0);
    left.positionSide = PositionSide::topOrLeft;
    const Laid laid = layOut({makeNode(kRoot), withPosition(makeNode("A", kRoot), 220, -62),
                              withPosition(makeNode("D", kRoot), 213, 0), withPosition(makeNode("D1", "D"), 433, 0),
                              withPosition(makeNode("F", kRoot), 300, 62), manual, left});
    EXPECT_EQ(laid.at("D"), QPointF(220, 0)) << "7 px left of its siblings";
    EXPECT_EQ(laid.at("D1"), QPointF(440, 0)) << "the drifted node's child follows it into its own column";
    EXPECT_EQ(laid.at("F"), QPointF(300, 62)) << "far from the column: placed there on purpose";
    EXPECT_EQ(laid.at("M"), QPointF(227, 124)) << "placed by hand";
    EXPECT_EQ(laid.at("L"), QPointF(-220, 0)) << "left of the root the facing edge is the right one";
}

TEST(LayoutEngine, AnalysisParentPacksLeafChildrenInAGrid) {
    // The 220 steps lead to the grid's first column at 440; further columns follow at 160 + 18 =
    // 178. Five leaves make rows of three and two, 44 + 18 + 44 = 106 high, so the rows lie at -31
    // and 31.
    QList<MapNode> grid{makeNode(kRoot), analysisParent("P", kRoot)};
    for (int i = 0; i < 5; ++i) grid << makeNode(QStringLiteral("K%1").arg(i), "P");
    const Laid laid = layOut(grid);
    // The parent sits at the top of its band, level with the grid's top row.
    EXPECT_EQ(laid.at("P"), QPointF(220, -31));
    const QList<QPointF> expected{{440, -31}, {618, -31}, {796, -31}, {440, 31}, {618, 31}};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(laid.at(QStringLiteral("K%1").arg(i)), expected[i]) << i;

    SCOPED_TRACE("three children form a column");
    QList<MapNode> three{makeNode(kRoot), analysisParent("P", kRoot)};
    for (int i = 0; i < 3; ++i) three << makeNode(QStringLiteral("K%1").arg(i), "P");
    const Laid column = layOut(three);
    EXPECT_EQ(column.at("K0"), QPointF(440, -62));
    EXPECT_EQ(column.at("K2"), QPointF(440, 62));

    SCOPED_TRACE("a child with visible children of its own forbids the grid");
    QList<MapNode> deep = grid;
    deep << makeNode("G", "K0");
    const Laid mixed = layOut(deep);
    // One grandchild is enough: all five children go back to a single column, the leaves among
    // them too, so only x is compared.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(mixed.at(QStringLiteral("K%1").arg(i)).x(), 440) << i;
}

TEST(LayoutEngine, FloatingNodesLieApartAndIgnoreStoredPositionsBelowThem) {
    const Laid laid = layOut({makeNode(kRoot), floating("F1"), floating("F2"),
                              withPosition(makeNode("FC", "F2"), -500, -500), withPosition(floating("F3"), -300, 40)});
    // Auto-placed floating nodes stack in a column of their own at x = 440, 186 px from centre to
    // centre. FC hangs from F2 at 440 + 220, whatever position it has stored, while the floating
    // F3 keeps its own.
    EXPECT_EQ(laid.at("F1"), QPointF(440, 0));
    EXPECT_EQ(laid.at("F2"), QPointF(440, 186));
    EXPECT_EQ(laid.at("FC"), QPointF(660, 186));
    EXPECT_EQ(laid.at("F3"), QPointF(-300, 40));
}

TEST(LayoutEngine, FloatingNodesBelowFloatingNodesArePlacedButNeverGivenAStoredPosition) {
    // A floating node is laid out on its own even when its parent is not the root. F2 keeps its
    // stored place and uses up no slot in the floating column, so F3 takes the second slot at 186
    // and F4, below the ordinary child A, the third at 372.
    MapNode nested = withPosition(floating("F2"), -200, 300);
    nested.parentId = QStringLiteral("F1");
    MapNode unplacedNested = floating("F3");
    unplacedNested.parentId = QStringLiteral("F1");
    MapNode belowChild = floating("F4");
    belowChild.parentId = QStringLiteral("A");
    const QList<MapNode> nodes{makeNode(kRoot), floating("F1"), nested, unplacedNested, makeNode("A", "F1"),
                               belowChild};

    const Laid laid = layOut(nodes);
    EXPECT_EQ(laid.at("F1"), QPointF(440, 0));
    EXPECT_EQ(laid.at("F2"), QPointF(-200, 300));
    EXPECT_EQ(laid.at("F3"), QPointF(440, 186));
    EXPECT_EQ(laid.at("A"), QPointF(660, 0));
    EXPECT_EQ(laid.at("F4"), QPointF(440, 372));

    SCOPED_TRACE("only the floating node without a floating ancestor is given a stored position");
    NodeSizeMeasurer measurer = fixedSizeMeasurer(nodes, {kRoot});
    const QList<MapNode> copies = layoutUnpositionedSheetNodes(nodes, kRoot, measurer);
    // F3, A and F4 have no stored position either, yet each has a floating ancestor. They are
    // placed anew on each layout and must not come back as nodes to store.
    ASSERT_EQ(copies.size(), 1);
    EXPECT_EQ(copies[0].id, "F1");
}

// A spine of stored nodes straight to the right, each with an auto leaf listed before the next
// spine node; the deepest spine node has a stored child back in the root's column.
TEST(LayoutEngine, DeepStoredBranchesAreSearchedWhereverTheyReachTheColumn) {
    constexpr int depth = 200;
    // Depth 0 stands for the root, so spine(d) is the parent of both L(d) and S(d + 1), and the
    // two share the column at 220 × (d + 1).
    const auto spine = [](int d) { return d == 0 ? kRoot : QStringLiteral("S%1").arg(d); };
    QList<MapNode> nodes{makeNode(kRoot)};
    for (int d = 0; d < depth; ++d) {
        nodes << makeNode(QStringLiteral("L%1").arg(d), spine(d));
        nodes << withPosition(makeNode(spine(d + 1), spine(d)), 220.0 * (d + 1), 0);
    }
    SCOPED_TRACE("without the node that comes back, every leaf sits below its stored sibling");
    {
        const Laid laid = layOut(nodes);
        for (int d = 0; d < depth; ++d)
            ASSERT_EQ(laid.at(QStringLiteral("L%1").arg(d)), QPointF(220.0 * (d + 1), 62)) << d;
    }
    SCOPED_TRACE("a stored node at the bottom of the spine pushes the first leaf down");
    {
        nodes << withPosition(makeNode("Back", spine(depth)), 220, 62);
        const Laid laid = layOut(nodes);
        EXPECT_EQ(laid.at("Back"), QPointF(220, 62));
        // Back sits 200 levels below S1 but in L0's column, just where L0 would go, so L0 moves
        // one row further, to 62 + 62 = 124. The other leaves have other columns and must not
        // move.
        EXPECT_EQ(laid.at("L0"), QPointF(220, 124));
        for (int d = 1; d < depth; ++d)
            ASSERT_EQ(laid.at(QStringLiteral("L%1").arg(d)), QPointF(220.0 * (d + 1), 62)) << d;
    }
    SCOPED_TRACE("far stored nodes between the column and a descendant in it");
    {
        const Laid laid = layOut({makeNode(kRoot), withPosition(makeNode("S", kRoot), 600, -300),
                                  withPosition(makeNode("SA", "S"), 900, -200), withPosition(makeNode("SB", "SA"), 220, 0),
                                  withPosition(makeNode("T", kRoot), 900, 0), makeNode("A", kRoot)});
        // SB is reached only through S and SA, which both lie outside A's column. Dropping a
        // branch because its upper nodes are far away would miss SB and leave A at 0, on top of
        // it.
        EXPECT_EQ(laid.at("A"), QPointF(220, 62));
    }
}

// Siblings stack in list order, so any order that keeps each node's siblings in theirs lays the
// tree out the same: every node hangs from its parent wherever the two are listed.
TEST(LayoutEngine, ParentsAreFoundWhereverTheyAreListed) {
    const auto node = [](const char* id, const char* parent) {
        return makeNode(id, parent ? std::optional<QString>(parent) : std::nullopt);
    };
    const QList<MapNode> listed{node("root", nullptr), node("A", "root"), node("A1", "A"),   node("A2", "A"),
                                node("B", "root"),     node("B1", "B"),   node("Y", nullptr)};
    const Laid expected = layOut(listed);
    // A's band is 106 high and B's 44, together with the gap 168, so the stack starts at -84 and
    // A1 is centred at -62. Checking one known number keeps the comparisons below from passing on
    // two equally wrong layouts.
    ASSERT_EQ(expected.at("A1"), QPointF(440, -62));
    // The numbers index the list above. Each order keeps A before B and A1 before A2, since
    // swapping siblings would rightly change the result.
    const QList<std::pair<const char*, QList<int>>> orders{
        {"children before their parents", {2, 5, 3, 1, 4, 0, 6}},
        {"a node without a parent between siblings", {0, 1, 2, 6, 3, 4, 5}},
        {"siblings apart, other parents between", {0, 2, 5, 1, 3, 6, 4}},
    };
    for (const auto& [name, order] : orders) {
        SCOPED_TRACE(name);
        QList<MapNode> nodes;
        for (int i : order) nodes.append(listed[i]);
        const Laid laid = layOut(nodes);
        EXPECT_FALSE(laid.has("Y"));
        for (const MapNode& n : listed) {
            if (n.id == QStringLiteral("Y")) continue;
            EXPECT_EQ(laid.at(n.id), expected.at(n.id)) << qPrintable(n.id);
        }
    }
}

TEST(LayoutEngine, NodesOutsideTheTreeGetNoPosition) {
    // X names a parent that is not on the sheet; Y has no parent and is not the sheet's root.
    // Neither can be reached from the root, and neither is floating.
    const Laid laid =
        layOut({makeNode(kRoot), makeNode("A", kRoot), makeNode("X", QStringLiteral("ghost")), makeNode("Y")});
    EXPECT_TRUE(laid.has("A"));
    EXPECT_FALSE(laid.has("X"));
    EXPECT_FALSE(laid.has("Y"));
}

// Ids that repeat, on sheets small and large (whose results are filled another way): each id takes
// the centre of the last node with it that is placed, as the centres by node give it.
void checkRepeatedIds(int count) {
    const auto id = [](int i) { return QStringLiteral("node-%1").arg(i); };
    QList<MapNode> nodes{makeNode(kRoot)};
    // The first four nodes hang from the root, later ones from node i / 4, so the parent is listed
    // before its child and the tree stays shallow even at 17000 nodes.
    for (int i = 1; i < count; ++i) nodes.append(makeNode(id(i), i < 5 ? kRoot : id(i / 4)));
    // Later placed leaves with the id of a node two levels up (whose sibling keeps its column), and
    // unplaced ones below a missing parent.
    const int repeatedFrom = count * 7 / 9;
    // i / 16 is the parent's parent: for 900 nodes the first renamed one is 700, its parent 175
    // and that one's parent 43. From 7/9 of the count on, the nodes are leaves, so renaming them
    // takes no parent away from other nodes.
    for (int i = repeatedFrom; i < count; i += 37) nodes[i].id = id(i / 16);
    for (int i = 10; i < count / 2; i += count / 10) nodes.append(makeNode(id(i), QStringLiteral("ghost")));
    NodeSizeMeasurer measurer = fixedSizeMeasurer(nodes, {kRoot});

    const LayoutResult layout = computeSheetLayout(nodes, kRoot, &measurer);
    const std::vector<std::optional<QPointF>> centres = sheetLayoutCentres(nodes, kRoot, measurer);
    QSet<QString> placedIds;
    for (int i = 0; i < nodes.size(); ++i) {
        SCOPED_TRACE(nodes[i].id.toStdString());
        // The map holds one centre per id, so nodes sharing an id must all report that one. An
        // unplaced copy below the missing parent therefore has a value too, the centre of its
        // placed namesake.
        ASSERT_EQ(centres[i].has_value(), layout.positions.contains(nodes[i].id));
        if (!centres[i]) continue;
        placedIds.insert(nodes[i].id);
        EXPECT_EQ(layout.positions.value(nodes[i].id), *centres[i]);
    }
    EXPECT_EQ(layout.positions.size(), placedIds.size());
    // The first repeated leaf moved its id out of the column of the node that had it first.
    const int first = repeatedFrom / 16;
    // Flipping the lowest bit gives a neighbour with the same parent: 43 and 42 both hang from 10.
    // The renaming step of 37 moves i / 16 by at least two, so the neighbour's id is not reused
    // and still marks the old column.
    EXPECT_NE(layout.positions.value(id(first)).x(), layout.positions.value(id(first ^ 1)).x());
}

TEST(LayoutEngine, ARepeatedIdTakesTheCentreOfItsLastPlacedNode) {
    for (const int count : {900, 17000}) {
        SCOPED_TRACE(count);
        checkRepeatedIds(count);
    }
}

TEST(LayoutEngine, ParentCyclesStayUnplacedAndTheRestLaysOut) {
    SCOPED_TRACE("a cycle beside the tree, a branch hanging from it, a self-parent");
    {
        // B and C are each other's parent, D hangs from that loop and E is its own parent. No way
        // leads from the root to them, so they get no position and A is centred as if it were an
        // only child.
        const Laid laid = layOut({makeNode(kRoot), makeNode("A", kRoot), makeNode("B", "C"), makeNode("C", "B"),
                                  makeNode("D", "B"), makeNode("E", "E")});
        EXPECT_EQ(laid.at("A"), QPointF(220, 0));
        for (const char* id : {"B", "C", "D", "E"}) EXPECT_FALSE(laid.has(id)) << id;
    }
    SCOPED_TRACE("the root on a cycle");
    {
        // The walk starts at the root although the root names a parent. Z is the root's child as
        // well as its parent; it stays out and takes up no row, otherwise A would not be at y = 0.
        const Laid laid = layOut({makeNode(kRoot, QStringLiteral("Z")), makeNode("Z", kRoot), makeNode("A", kRoot)});
        EXPECT_TRUE(laid.has(kRoot));
        EXPECT_EQ(laid.at("A"), QPointF(220, 0));
        EXPECT_FALSE(laid.has("Z"));
    }
    SCOPED_TRACE("a floating node on a cycle with a stored descendant");
    {
        MapNode f = floating("F");
        f.parentId = QStringLiteral("X");
        // F is a starting point of its own, so it is placed in spite of the loop. X is left out
        // even though it has a stored position.
        const Laid laid = layOut({makeNode(kRoot), f, withPosition(makeNode("X", "F"), 10, 10)});
        EXPECT_TRUE(laid.has("F"));
        EXPECT_FALSE(laid.has("X"));
    }
}

// With 100000 levels, one call per level could use up the stack, so the walks over the tree have
// to keep their pending nodes elsewhere. The last node is 99999 steps of 220 from the root, on its
// line.
TEST(LayoutEngine, VeryDeepBranchLaysOutWithoutExhaustingTheStack) {
    constexpr int depth = 100000;
    QList<MapNode> chain;
    chain.reserve(depth);
    chain.append(makeNode(kRoot));
    for (int i = 1; i < depth; ++i) chain << makeNode(QString::number(i), i == 1 ? kRoot : QString::number(i - 1));
    const Laid laid = layOut(chain);
    EXPECT_EQ(laid.result.positions.size(), depth);
    EXPECT_EQ(laid.at(QString::number(depth - 1)), QPointF(220.0 * (depth - 1), 0));
}

TEST(LayoutEngine, UnpositionedNodesAreFilledRelativeToTheRoot) {
    MapNode manual = makeNode("A", kRoot);
    manual.positionManual = true;
    // The root's own stored 999 must not leak into the results, which are offsets from its centre.
    // B at 300 reaches into A's column and pushes A from 0 to 62. A's manual flag without a
    // position does not stop it from being placed, and the copy keeps the flag.
    const QList<MapNode> nodes{withPosition(makeNode(kRoot), 999, 999), manual,
                               withPosition(makeNode("B", kRoot), 300, 0), floating("F"), makeNode("FC", "F")};
    NodeSizeMeasurer measurer = fixedSizeMeasurer(nodes, {kRoot});
    const QList<MapNode> copies = layoutUnpositionedSheetNodes(nodes, kRoot, measurer);
    // The copies come in list order. Missing from them are the root, B with its stored position,
    // and FC, which lies below a floating node.
    ASSERT_EQ(copies.size(), 2);
    EXPECT_EQ(copies[0].id, "A");
    EXPECT_EQ(copies[0].positionX, 220);
    EXPECT_EQ(copies[0].positionY, 62);
    EXPECT_TRUE(copies[0].positionManual);
    EXPECT_EQ(copies[1].id, "F");
    EXPECT_EQ(copies[1].positionX, 440);
    EXPECT_EQ(copies[1].positionY, 0);
}

TEST(LayoutEngine, FullyPositionedSheetsAreNotLaidOutAgain) {
    // The root has no stored position, yet that does not count as something to place. An empty
    // size cache shows that the call returned before measuring anything.
    const QList<MapNode> nodes{makeNode(kRoot), withPosition(makeNode("A", kRoot), 220, 0)};
    NodeSizeMeasurer measurer;
    EXPECT_TRUE(layoutUnpositionedSheetNodes(nodes, kRoot, measurer).isEmpty());
    EXPECT_EQ(measurer.cachedSizeCount(), 0);

    MapDocument document = MapDocument::empty(QStringLiteral("map"));
    document.sheets = {MapSheet{QStringLiteral("sheet"), QStringLiteral("map"), QString(), kRoot, 0}};
    document.nodes = nodes;
    const MapDocument same = autoPositionMapDocument(document, measurer);
    // Sharing the list data, not just having equal contents, shows that nothing was detached or
    // copied when there was nothing to place.
    EXPECT_TRUE(same.nodes.isSharedWith(document.nodes));
    EXPECT_TRUE(same.sheets.isSharedWith(document.sheets));
}

TEST(LayoutEngine, AutoPositionReplacesNodesInPlaceOnEverySheet) {
    MapNode otherRoot = makeNode(QStringLiteral("root2"));
    otherRoot.sheetId = QStringLiteral("sheet2");
    MapNode otherChild = makeNode(QStringLiteral("X"), QStringLiteral("root2"));
    otherChild.sheetId = QStringLiteral("sheet2");
    MapDocument document = MapDocument::empty(QStringLiteral("map"));
    document.sheets = {
        MapSheet{QStringLiteral("sheet"), QStringLiteral("map"), QString(), kRoot, 0},
        MapSheet{QStringLiteral("sheet2"), QStringLiteral("map"), QString(), QStringLiteral("root2"), 1}};
    // The nodes of both sheets are mixed on purpose: each new position has to go back to its
    // node's own index, not to a list grouped by sheet.
    document.nodes = {makeNode(kRoot), otherRoot, makeNode("A", kRoot), otherChild,
                      withPosition(makeNode("B", kRoot), 300, 0)};
    QList<MapNode> all = document.nodes;
    NodeSizeMeasurer measurer = fixedSizeMeasurer(all, {kRoot, QStringLiteral("root2")});
    const MapDocument placed = autoPositionMapDocument(document, measurer);
    ASSERT_EQ(placed.nodes.size(), 5);
    const QStringList order{kRoot, "root2", "A", "X", "B"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(placed.nodes[i].id, order[i]);
    // Roots stay without a stored position. A is pushed below the stored B to 62, while X, alone
    // on the other sheet, is centred at 0, so the sheets do not affect each other.
    EXPECT_FALSE(placed.nodes[0].positionX.has_value());
    EXPECT_EQ(placed.nodes[2].positionY, 62);
    EXPECT_EQ(placed.nodes[3].positionX, 220);
    EXPECT_EQ(placed.nodes[3].positionY, 0);
    EXPECT_EQ(placed.nodes[4].positionX, 300);
    EXPECT_TRUE(placed.sheets.isSharedWith(document.sheets));
}

TEST(LayoutEngine, BrokenStoredCoordinatesDoNotPoisonTheLayout) {
    // A coordinate that is not a number makes A count as unplaced, so it is stacked with B at -31
    // and 31 and its stored y of 5 is dropped too.
    const Laid laid =
        layOut({makeNode(kRoot), withPosition(makeNode("A", kRoot), std::nan(""), 5), makeNode("B", kRoot)});
    EXPECT_EQ(laid.at("A"), QPointF(220, -31));
    // The topmost centre is A's, 31 above the root. Moving it to the margin of 140 puts the root
    // at 140 + 31 = 171, a finite number.
    EXPECT_EQ(laid.result.positions.value(kRoot), QPointF(140, 171));
}

// A stored sheet as the first save leaves it: two sides three levels deep, titles of many lengths,
// an analysed node whose leaves form a grid, a folded branch, a floating node with a child, and a
// branch placed by hand far from where the layout would put it.
QList<MapNode> storedSheet(NodeSizeMeasurer& measurer) {
    QList<MapNode> nodes{makeNode(kRoot)};
    // The repeated word varies the text length and with it the measured card, so columns and rows
    // here are not as even as with fixed sizes.
    const auto add = [&](const QString& id, const QString& parent, int words) {
        MapNode node = makeNode(id, parent);
        node.text = id + QStringLiteral(" idea").repeated(words);
        nodes.append(node);
    };
    for (int first = 0; first < 4; ++first) {
        const QString top = QStringLiteral("b%1").arg(first);
        add(top, kRoot, first * 3);
        if (first % 2) nodes.last().positionSide = PositionSide::topOrLeft;
        for (int second = 0; second < 3; ++second) {
            const QString mid = top + QStringLiteral(".%1").arg(second);
            add(mid, top, (first + second) % 5);
            // The three second-level nodes get 2, 3 and 4 leaves, so each first-level branch has 1
            // + 3 + 9 = 13 nodes.
            for (int third = 0; third < 2 + second; ++third)
                add(mid + QStringLiteral(".%1").arg(third), mid, (second * 7 + third) % 9);
        }
    }
    nodes.append(analysisParent(QStringLiteral("grid"), QStringLiteral("b2")));
    for (int leaf = 0; leaf < 7; ++leaf) add(QStringLiteral("grid.%1").arg(leaf), QStringLiteral("grid"), leaf % 3);
    add(QStringLiteral("folded"), QStringLiteral("b0.1"), 1);
    nodes.last().collapsed = true;
    add(QStringLiteral("folded.0"), QStringLiteral("folded"), 2);
    nodes.append(floating(QStringLiteral("float")));
    add(QStringLiteral("float.0"), QStringLiteral("float"), 1);
    // Copies come only for nodes whose position is to be stored. The root, the hidden child of the
    // folded node and the child of the floating one stay without a position, and the tests below
    // count on that.
    for (MapNode& copy : layoutUnpositionedSheetNodes(nodes, kRoot, measurer))
        for (MapNode& node : nodes)
            if (node.id == copy.id) node = copy;
    for (MapNode& node : nodes) {
        if (node.id != QStringLiteral("b1.2")) continue;
        // The node was placed by the loop above, so both values are set. Its children keep the
        // positions they were stored with and do not move along.
        node.positionX = *node.positionX + 90;
        node.positionY = *node.positionY + 150;
        node.positionManual = true;
    }
    return nodes;
}

// Looks at ancestors only: a floating node that hangs from the root gives false. The chain of
// parents has to end at a node without a parent or at an id not in the list, since nothing else
// stops the loop.
bool belowFloating(const QList<MapNode>& nodes, const MapNode& node) {
    for (std::optional<QString> parent = node.parentId; parent;) {
        const auto found = std::find_if(nodes.begin(), nodes.end(), [&](const MapNode& n) { return n.id == *parent; });
        if (found == nodes.end()) return false;
        if (found->nodeType == NodeType::floating) return true;
        parent = found->parentId;
    }
    return false;
}

TEST(LayoutEngine, OffsetsOfEditedBranchesMatchTheWholeLayout) {
    struct Case {
        const char* name;
        // New nodes (id, parent), and stored nodes to place again.
        QList<std::pair<QString, QString>> added;
        QStringList placedAgain;
    };
    const QList<Case> cases{
        {"a leaf deep in one branch", {{"new", "b0.2.1"}}, {}},
        {"first-level children beside stored branches", {{"new", kRoot}, {"new2", kRoot}}, {}},
        {"a new branch on the left", {{"new", "b1.0"}, {"new.0", "new"}, {"new.1", "new"}}, {}},
        {"leaves of the analysed node's grid", {{"new", "grid"}, {"new2", "grid"}, {"new3", "grid"}}, {}},
        {"below the folded node and the floating one, and beside the folded one",
         {{"new", "folded"}, {"new2", "float.0"}, {"new3", "b0.1"}},
         {}},
        {"wide enough to reach the stored grandchildren beside it, and the branch placed by hand",
         {{"new, with a title long enough to wrap at the widest a card gets", "b1"}},
         {}},
        {"a branch placed again", {}, {"b2.1", "b2.1.0", "b2.1.1", "b2.1.2"}},
        {"a branch placed again with a new leaf", {{"new", "b3.0.1"}}, {"b3.0", "b3.0.0", "b3.0.1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NodeSizeMeasurer measurer;
        QList<MapNode> nodes = storedSheet(measurer);
        for (const auto& [id, parent] : c.added) nodes.append(makeNode(id, parent));
        std::vector<char> placeAgain;
        QList<MapNode> cleared = nodes;
        for (MapNode& node : cleared) {
            // The same choice is passed on in two ways: as a flag beside the untouched node for
            // unpositionedOffsets, and as a cleared position in the copy for the whole layout.
            // Both must describe the same sheet for the results to be comparable.
            placeAgain.push_back(c.placedAgain.contains(node.id));
            if (placeAgain.back()) node = node.copyWith({.clearPosition = true});
        }
        std::vector<const MapNode*> order;
        // The pointers lead into nodes, so that list must not grow or be replaced until the
        // offsets are worked out. Its order also ties order, placeAgain, cleared and offsets
        // together by index.
        for (const MapNode& node : nodes) order.push_back(&node);

        const std::vector<std::optional<QPointF>> offsets = unpositionedOffsets(order, placeAgain, kRoot, measurer);
        const LayoutResult whole = computeSheetLayout(cleared, kRoot, &measurer);
        const QPointF root = whole.positions.value(kRoot);
        int placed = 0;
        for (int i = 0; i < nodes.size(); ++i) {
            SCOPED_TRACE(nodes[i].id.toStdString());
            // An offset is due for a node that has no position after clearing, is visible and has
            // no floating ancestor. In the folded case only "new3" qualifies: "new" is hidden by
            // the folded node and "new2" lies below the floating one.
            const bool wanted = nodes[i].id != kRoot && !cleared[i].positionX && !belowFloating(nodes, nodes[i]) &&
                                whole.positions.contains(nodes[i].id);
            ASSERT_EQ(offsets[i].has_value(), wanted);
            if (!wanted) continue;
            ++placed;
            const QPointF expected = whole.positions.value(nodes[i].id) - root;
            // The whole layout's numbers have gone through the shift onto the canvas and back,
            // which can round the last digits, so exact equality is not asked for.
            EXPECT_NEAR(offsets[i]->x(), expected.x(), 1e-9);
            EXPECT_NEAR(offsets[i]->y(), expected.y(), 1e-9);
        }
        // A case in which no node needed placing would otherwise pass without comparing a single
        // offset.
        EXPECT_GT(placed, 0);
    }
}

TEST(LayoutEngine, PlacingANewLeafMeasuresItsBranchNotTheSheet) {
    // The sheet is stored with a measurer of its own; the cache counted below then holds only what
    // placing the one new leaf needed.
    NodeSizeMeasurer storing;
    QList<MapNode> nodes = storedSheet(storing);
    nodes.append(makeNode(QStringLiteral("new"), QStringLiteral("b0.2.1")));
    NodeSizeMeasurer measurer;
    const QList<MapNode> placed = layoutUnpositionedSheetNodes(nodes, kRoot, measurer);
    ASSERT_EQ(placed.size(), 1);
    EXPECT_EQ(placed[0].id, QStringLiteral("new"));
    // The root, the first-level nodes, the children of the two nodes on the way down and the new leaf;
    // the folded branch beside the path keeps its unplaced node hidden, so it is not laid out.
    EXPECT_LE(measurer.cachedSizeCount(), 13);
    EXPECT_GT(nodes.size(), 50);
}

}  // namespace
}  // namespace tarnwell
