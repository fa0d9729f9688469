/*
 * Tests how stored sibling branches give way when a branch grows, how they close up when it
 * shrinks, and where a node without children is placed again. The first groups run the pure
 * functions on hand-written node lists: moves come back as changed copies of nodes, are applied to
 * the list, and the result is laid out again to look for crowded cards. The canvas fixtures drive
 * such moves through the database and MapCanvasState, where they must share one undo step with the
 * edit behind them. Layout positions are card centres, and y grows downwards.
 */
#include "app/editor/branch_room.h"
#include "app/editor/layout_engine.h"
#include "app/editor/position_backfill.h"
#include "app/editor/undo_actions.h"
#include "canvas_test_support.h"
#include "editor_fixtures.h"

#include <QRectF>

#include <gtest/gtest.h>

#include <map>

using namespace tarnwell;
using namespace tarnwell::test;

namespace {

const QString kRoot = QStringLiteral("R");

// Only nodes made this way have a stored position; those from makeNode alone are left to the
// layout.
MapNode at(const char* id, const char* parent, double x, double y) {
    return withPosition(makeNode(QString::fromLatin1(id), QString::fromLatin1(parent)), x, y);
}

// The moved nodes by id.
QHash<QString, MapNode> byId(std::vector<RoomMove> moves) {
    // insert() replaces an earlier entry, so if a node is moved twice the later move stands.
    QHash<QString, MapNode> shifts;
    for (RoomMove& move : moves) shifts.insert(move.moved.id, move.moved);
    return shifts;
}

QHash<QString, MapNode> roomShifts(const QList<MapNode>& nodes, const QStringList& grownIds,
                                   NodeSizeMeasurer& measurer) {
    return byId(branchRoomMoves(nodes, grownIds, kRoot, measurer));
}

MapNode folded(MapNode node) {
    node.collapsed = true;
    return node;
}

MapNode byHand(MapNode node) {
    node.positionManual = true;
    return node;
}

// `count` children of `parent` without stored positions, named parent + "1", "2", ...
QList<MapNode> unplacedChildren(const char* parent, int count) {
    QList<MapNode> children;
    for (int i = 1; i <= count; ++i)
        children << makeNode(QString::fromLatin1(parent) + QString::number(i), QString::fromLatin1(parent));
    return children;
}

QList<MapNode> opened(QList<MapNode> nodes, const QString& id) {
    for (MapNode& node : nodes)
        if (node.id == id) node.collapsed = false;
    return nodes;
}

// Replaces whole nodes, not just coordinates, and leaves the rest as they were, so the result is
// the map as it stands after the moves.
QList<MapNode> applied(QList<MapNode> nodes, const QHash<QString, MapNode>& moved) {
    for (MapNode& node : nodes)
        if (moved.contains(node.id)) node = moved.value(node.id);
    return nodes;
}

// Pairs of drawn 160 × 44 cards closer than 18 px to each other.
QStringList crowdedPairs(const QList<MapNode>& nodes) {
    NodeSizeMeasurer measurer = fixedSizeMeasurer(nodes, {kRoot});
    // Nodes without a stored position get one here, so the grown children are checked along with
    // the stored neighbours.
    const LayoutResult layout = computeSheetLayout(nodes, kRoot, &measurer);
    QStringList crowded;
    for (auto a = layout.positions.cbegin(); a != layout.positions.cend(); ++a)
        for (auto b = std::next(a); b != layout.positions.cend(); ++b) {
            const QRectF boxA(*a - QPointF(80, 22), QSizeF(160, 44));
            const QRectF boxB(*b - QPointF(80, 22), QSizeF(160, 44));
            // Growing one box by 17.5 instead of 18 leaves half a pixel for rounding. Centres 62
            // px apart leave 62 − 44 = 18 px between cards, which is just enough and must not be
            // reported; at 61 px the gap is 17 and the pair is reported.
            if (boxA.adjusted(-17.5, -17.5, 17.5, 17.5).intersects(boxB)) crowded << a.key() + u'/' + b.key();
        }
    return crowded;
}

using Moves = std::map<QString, QPointF>;

// Both coordinates are dereferenced, so a moved node must have them. The ordered map gives a
// steady print order on failure, and QPointF compares with a small tolerance, which absorbs
// rounding.
Moves movesOf(const QHash<QString, MapNode>& moved) {
    Moves moves;
    for (const MapNode& node : moved) moves[node.id] = QPointF(*node.positionX, *node.positionY);
    return moves;
}

// The expected moves are the complete set: a node that moves without being named there fails the
// case too.
struct RoomCase {
    const char* name;
    QList<MapNode> nodes;
    QString grown;
    Moves expected;
};

class BranchRoom : public testing::TestWithParam<RoomCase> {};

TEST_P(BranchRoom, MovesStoredNeighboursJustClearOfTheGrownBranch) {
    const RoomCase& c = GetParam();
    NodeSizeMeasurer measurer = fixedSizeMeasurer(c.nodes, {kRoot});
    const QHash<QString, MapNode> moved = roomShifts(c.nodes, {c.grown}, measurer);
    // The expected numbers follow from a card height of 44 and a gap of 18. Three children take 3
    // × 44 + 2 × 18 = 168 px, 84 to each side of B at 0, so the nearest sibling's centre goes to
    // 84 + 18 + 22 = 124; C moves by 62 and those beyond it by as much. Six children take 354 px:
    // P1 at −100 then reaches down to 77, so Q goes from 100 to 77 + 40 = 117.
    EXPECT_EQ(movesOf(moved), c.expected);
    EXPECT_EQ(crowdedPairs(applied(c.nodes, moved)), QStringList{});
}

// Three first-level nodes stored 62 px apart, as a folded B is laid out; B's three children then
// need a band of 168 px, as much as an automatic layout would give them.
INSTANTIATE_TEST_SUITE_P(
    Cases, BranchRoom,
    testing::Values(RoomCase{"an_opened_branch_pushes_the_sibling_above_up_and_the_one_below_down",
                             QList<MapNode>{makeNode(kRoot), at("A", "R", 220, -62), at("B", "R", 220, 0),
                                            at("C", "R", 220, 62)} +
                                 unplacedChildren("B", 3),
                             "B",
                             {{"A", {220, -124}}, {"C", {220, 124}}}},
                    RoomCase{"siblings_below_move_together_folded_parts_included",
                             QList<MapNode>{makeNode(kRoot), at("B", "R", 220, 0), folded(at("C", "R", 220, 62)),
                                            at("C1", "C", 440, 62), at("D", "R", 220, 124)} +
                                 unplacedChildren("B", 3),
                             "B",
                             {{"C", {220, 124}}, {"C1", {440, 124}}, {"D", {220, 186}}}},
                    RoomCase{"nothing_in_the_way_moves_nothing",
                             QList<MapNode>{makeNode(kRoot), at("A", "R", 220, -300), at("B", "R", 220, 0),
                                            at("C", "R", 220, 300), at("L", "R", -220, 0)} +
                                 unplacedChildren("B", 3),
                             "B",
                             {}},
                    RoomCase{"the_push_climbs_to_the_parents_neighbours",
                             QList<MapNode>{makeNode(kRoot), at("P", "R", 220, -100), at("P1", "P", 440, -100),
                                            at("Q", "R", 220, 100), at("Q1", "Q", 440, 100)} +
                                 unplacedChildren("P1", 6),
                             "P1",
                             {{"Q", {220, 117}}, {"Q1", {440, 117}}}},
                    RoomCase{"a_node_placed_by_hand_stays_the_others_clear_the_branch",
                             QList<MapNode>{makeNode(kRoot), at("B", "R", 220, 0), byHand(at("M", "R", 220, 300)),
                                            at("M1", "M", 440, 300), at("C", "R", 220, 62)} +
                                 unplacedChildren("B", 3),
                             "B",
                             {{"C", {220, 124}}}},
                    RoomCase{"a_grown_root_has_no_siblings_to_push",
                             QList<MapNode>{makeNode(kRoot), at("A", "R", 220, -62), at("B", "R", 220, 0),
                                            at("C", "R", 220, 62)},
                             "R",
                             {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BranchRoomTest, OpeningAFoldedBranchBetweenStoredSiblingsLeavesNoCardOnAnother) {
    // A folded map as it is stored after import: first-level nodes 62 px apart, the folded
    // branches' cards unplaced. Opening them one after another keeps every card clear.
    QList<MapNode> nodes{makeNode(kRoot)};
    // The five cards stand at −124, −62, 0, 62 and 124. Each holds four children, so an opened one
    // needs 4 × 44 + 3 × 18 = 230 px where 44 were enough.
    for (int b = 0; b < 5; ++b) {
        const QString id = QStringLiteral("B%1").arg(b);
        nodes << folded(withPosition(makeNode(id, kRoot), 220, -124 + 62 * b));
        for (int c = 0; c < 4; ++c) nodes << makeNode(id + QStringLiteral("-%1").arg(c), id);
    }
    // The middle one opens first, then the one above it and the lowest, so the later openings
    // start from positions that the earlier ones have changed.
    for (const char* id : {"B2", "B1", "B4"}) {
        nodes = opened(nodes, QString::fromLatin1(id));
        NodeSizeMeasurer measurer = fixedSizeMeasurer(nodes, {kRoot});
        nodes = applied(nodes, roomShifts(nodes, {QString::fromLatin1(id)}, measurer));
        EXPECT_EQ(crowdedPairs(nodes), QStringList{}) << id;
    }
}

// d's six children push s and its child up, next to u's branch; u's three children then push s's
// branch and d down, from where s's branch was moved to, not from where it was first seen.
TEST(BranchRoomTest, ALaterGrownBranchClearsASiblingWhereAnEarlierOneMovedIt) {
    const QList<MapNode> nodes =
        QList<MapNode>{makeNode(kRoot),         at("P", "R", 220, 0),     byHand(at("u", "P", 440, -260)),
                       at("s", "P", 440, -100), at("s1", "s", 660, -100), at("d", "P", 440, 0)} +
        unplacedChildren("u", 3) + unplacedChildren("d", 6);
    NodeSizeMeasurer measurer = fixedSizeMeasurer(nodes, {kRoot});
    // The order of the ids matters to this case: d grows first, and u is then handled with d's
    // moves already in place.
    const QHash<QString, MapNode> moved =
        roomShifts(nodes, {QStringLiteral("d"), QStringLiteral("u")}, measurer);
    // d's six children reach 177 px up from 0, so s goes from −100 to −177 − 18 − 22 = −217. u is
    // placed by hand at −260 and its three children reach down to −176, so s must come back down
    // to −176 + 40 = −136. That is 81 px lower, and d goes from 0 to 81 with it. Taken at its
    // first place, −100, s would have looked clear of u.
    EXPECT_EQ(movesOf(moved), (Moves{{"s", {440, -136}}, {"s1", {660, -136}}, {"d", {440, 81}}}));
    EXPECT_EQ(crowdedPairs(applied(nodes, moved)), QStringList{});
}

// The after list is the map once the edit is made but before the neighbours close up. Both lists
// are needed to tell how much room the branch gave up.
struct CloseUpCase {
    const char* name;
    QList<MapNode> before;
    QList<MapNode> after;
    QString shrunk;
    Moves expected;
};

class BranchCloseUp : public testing::TestWithParam<CloseUpCase> {};

TEST_P(BranchCloseUp, BringsStoredNeighboursBackAsFarAsTheShrunkBranchGaveUp) {
    const CloseUpCase& c = GetParam();
    // Covers both lists, since cards that are gone afterwards still count in the height the branch
    // had before.
    NodeSizeMeasurer measurer = fixedSizeMeasurer(c.before + c.after, {kRoot});
    const QHash<QString, MapNode> moved = byId(branchCloseUpMoves(c.before, c.after, {c.shrunk}, kRoot, measurer));
    EXPECT_EQ(movesOf(moved), c.expected);
    EXPECT_EQ(crowdedPairs(applied(c.after, moved)), QStringList{});
}

// B's three children stood 62 px apart with A and C just clear of them, as the room for them left
// it; two of them are deleted and the last one realigned level with B.
const QList<MapNode> kThreeChildren{makeNode(kRoot),        at("A", "R", 220, -124), at("B", "R", 220, 0),
                                    at("B1", "B", 440, -62), at("B2", "B", 440, 0),   at("B3", "B", 440, 62),
                                    at("C", "R", 220, 124),  at("D", "R", 220, 186),  at("L", "R", -220, 124)};

// Takes out just the named ids and not what hangs beneath them, so the cases name leaves.
QList<MapNode> without(QList<MapNode> nodes, const QStringList& ids) {
    nodes.removeIf([&ids](const MapNode& node) { return ids.contains(node.id); });
    return nodes;
}

QList<MapNode> foldedAt(QList<MapNode> nodes, const char* id) {
    for (MapNode& node : nodes)
        if (node.id == QString::fromLatin1(id)) node.collapsed = true;
    return nodes;
}

QList<MapNode> movedTo(QList<MapNode> nodes, const char* id, double y) {
    for (MapNode& node : nodes)
        if (node.id == QString::fromLatin1(id)) node.positionY = y;
    return nodes;
}

// Before, B's children at −62, 0 and 62 fill −84 to 84. Once only B1 at 0 is left, or B is folded,
// the branch fills −22 to 22: each side gave up 62 px, so A goes from −124 to −62, C from 124 to
// 62 and D, beyond it, from 186 to 124. Deleting B3 alone frees just the lower side, so A stays.
// The pull is the room given up, not the gap found: C at 300 comes to 238, not to 62.
INSTANTIATE_TEST_SUITE_P(
    Cases, BranchCloseUp,
    testing::Values(
        CloseUpCase{"both_sides_close_up_and_the_other_side_of_the_root_stays", kThreeChildren,
                    movedTo(without(kThreeChildren, {"B2", "B3"}), "B1", 0), "B",
                    {{"A", {220, -62}}, {"C", {220, 62}}, {"D", {220, 124}}}},
        CloseUpCase{"only_the_side_the_branch_gave_up_closes", kThreeChildren, without(kThreeChildren, {"B3"}), "B",
                    {{"C", {220, 62}}, {"D", {220, 124}}}},
        CloseUpCase{"a_folded_branch_gives_its_room_back", kThreeChildren, foldedAt(kThreeChildren, "B"), "B",
                    {{"A", {220, -62}}, {"C", {220, 62}}, {"D", {220, 124}}}},
        CloseUpCase{"one_placed_by_hand_stays_with_those_beyond_it",
                    QList<MapNode>{makeNode(kRoot), at("A", "R", 220, -124), at("B", "R", 220, 0),
                                   at("B1", "B", 440, -62), at("B2", "B", 440, 0), at("B3", "B", 440, 62),
                                   byHand(at("C", "R", 220, 124)), at("D", "R", 220, 186)},
                    QList<MapNode>{makeNode(kRoot), at("A", "R", 220, -124), at("B", "R", 220, 0),
                                   at("B1", "B", 440, 0), byHand(at("C", "R", 220, 124)), at("D", "R", 220, 186)},
                    "B", {{"A", {220, -62}}}},
        CloseUpCase{"the_close_up_climbs_to_the_parents_neighbours",
                    QList<MapNode>{makeNode(kRoot), at("P", "R", 220, 0), at("P1", "P", 440, 0),
                                   at("P1a", "P1", 660, -62), at("P1b", "P1", 660, 0), at("P1c", "P1", 660, 62),
                                   at("Q", "R", 220, 124), at("Q1", "Q", 440, 124)},
                    QList<MapNode>{makeNode(kRoot), at("P", "R", 220, 0), at("P1", "P", 440, 0),
                                   at("P1a", "P1", 660, 0), at("Q", "R", 220, 124), at("Q1", "Q", 440, 124)},
                    "P1", {{"Q", {220, 62}}, {"Q1", {440, 62}}}},
        CloseUpCase{"a_wider_hole_that_was_there_before_stays_as_wide",
                    movedTo(movedTo(kThreeChildren, "C", 300), "D", 362),
                    movedTo(movedTo(without(kThreeChildren, {"B3"}), "C", 300), "D", 362), "B",
                    {{"C", {220, 238}}, {"D", {220, 300}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Root → a (→ a1 ... a4), b (→ b1), c, stored as the start-up backfill stores a folded a: a's
// cards unplaced, its branch one row high.
class ExpandOnCanvas : public CanvasFixture {
protected:
    // The fold is written straight to the table before the backfill, since the backfill must see a
    // folded to leave its children unplaced and give the branch one row. Folded any later, b would
    // already stand clear of four children and opening a would have nothing to push.
    void SetUp() override {
        CanvasFixture::SetUp();
        addNode(QStringLiteral("a3"), QStringLiteral("m1"), QStringLiteral("a"));
        addNode(QStringLiteral("a4"), QStringLiteral("m1"), QStringLiteral("a"));
        addNode(QStringLiteral("b1"), QStringLiteral("m1"), QStringLiteral("b"));
        run(QStringLiteral("UPDATE nodes SET collapsed = 1 WHERE id = 'a'"));
        runTask(backfillNodePositions(database_, NodeSizeMeasurer()));
    }
    SqlValue y(const char* id) {
        return scalar(QStringLiteral("SELECT position_y FROM nodes WHERE id = ?"), {QString::fromLatin1(id)});
    }
};

TEST_F(ExpandOnCanvas, OpeningAFoldedBranchMovesTheCardsInItsWayInTheSameUndoStep) {
    const SqlValue bBefore = y("b");
    const SqlValue b1Before = y("b1");
    auto state = std::make_unique<MapCanvasState>(&scope, loadDocument(), 0, timers.timing());
    state->view().setViewportSize(QSizeF(800, 600));
    ASSERT_TRUE(reloadedUntil([&] { return state->shownNode(QStringLiteral("b1")).has_value(); }));
    ASSERT_FALSE(state->shownNode(QStringLiteral("a1")));

    state->toggleCollapsed(QStringLiteral("a"));
    ASSERT_TRUE(reloadedUntil([&] { return state->shownNode(QStringLiteral("a4")).has_value(); }));
    const QStringList shown{"root", "a", "a1", "a2", "a3", "a4", "b", "b1", "c"};
    for (const QString& one : shown) {
        for (const QString& other : shown) {
            // Comparing the ids takes each pair once and skips a card against itself.
            if (one < other) {
                EXPECT_FALSE(state->shownNode(one)->rect.intersects(state->shownNode(other)->rect))
                    << qPrintable(one) << " covers " << qPrintable(other);
            }
        }
    }
    // b stands below a, so being pushed clear of it means a larger y.
    EXPECT_GT(std::get<double>(y("b")), std::get<double>(bBefore));
    const auto history = scope.read(undoHistoryFor(QStringLiteral("m1")));
    // One entry has to hold both the unfolding and the moves; with two, the single undo below
    // would bring back only one of them.
    ASSERT_EQ(history->undoStack().size(), 1);
    EXPECT_EQ(history->undoStack().last()->label(), QStringLiteral("Expand node"));

    runTask(undoLastCommand(scope, QStringLiteral("m1")));
    settle();
    EXPECT_EQ(y("b"), bBefore);
    EXPECT_EQ(y("b1"), b1Before);
    EXPECT_EQ(scalar(QStringLiteral("SELECT collapsed FROM nodes WHERE id = 'a'")), SqlValue(qint64(1)));
}

// Root → a (→ a1, a2), b, c, d, e, f, g as the start-up backfill stores them.
class CloseUpOnCanvas : public CanvasFixture {
protected:
    void SetUp() override {
        CanvasFixture::SetUp();
        // These nodes are added before the backfill so that they are stored at the usual spacing,
        // which the tests take as their measure.
        for (const char* id : {"d", "e", "f", "g"})
            addNode(QString::fromLatin1(id), QStringLiteral("m1"), QStringLiteral("root"));
        runTask(backfillNodePositions(database_, NodeSizeMeasurer()));
        state = std::make_unique<MapCanvasState>(&scope, loadDocument(), 0, timers.timing());
        state->view().setViewportSize(QSizeF(800, 600));
        ASSERT_TRUE(reloadedUntil([&] { return state->shownNode(QStringLiteral("g")).has_value(); }));
    }

    QStringList childIds(const char* parent) {
        QStringList ids;
        // A newly inserted row comes last by rowid, so last() on the result is the child just
        // added.
        for (const SqlRow& row : rows(QStringLiteral("SELECT id FROM nodes WHERE parent_id = ? ORDER BY rowid"),
                                      {QString::fromLatin1(parent)}))
            ids << std::get<QString>(row.value(QStringLiteral("id")));
        return ids;
    }
    std::map<QString, QPointF> stored() {
        std::map<QString, QPointF> positions;
        // Nodes that were never placed are left out; std::get<double> would throw on their null.
        for (const SqlRow& row : rows(QStringLiteral("SELECT id, position_x, position_y FROM nodes WHERE position_x IS NOT NULL")))
            positions[std::get<QString>(row.value(QStringLiteral("id")))] =
                QPointF(std::get<double>(row.value(QStringLiteral("position_x"))),
                        std::get<double>(row.value(QStringLiteral("position_y"))));
        return positions;
    }
    // By the upper of two first-level nodes next to each other on one side of the root, the distance
    // down to the lower one's centre, from the stored positions.
    std::map<QString, double> neighbourSpacing() {
        const std::map<QString, QPointF> at = stored();
        QList<std::pair<QPointF, QString>> first;
        for (const QString& id : childIds("root")) first.append({at.at(id), id});
        std::sort(first.begin(), first.end(), [](const auto& x, const auto& y) { return x.first.y() < y.first.y(); });
        std::map<QString, double> spacing;
        // Looks from each node down to the next one on its own side and stops there. With y −62 on
        // the right, 0 on the left and 62 on the right, the first gets 124, measured past the left
        // one. The lowest node of a side gets no entry.
        for (qsizetype i = 0; i < first.size(); ++i)
            for (qsizetype j = i + 1; j < first.size(); ++j)
                if ((first[i].first.x() > 0) == (first[j].first.x() > 0)) {
                    spacing[first[i].second] = first[j].first.y() - first[i].first.y();
                    break;
                }
        return spacing;
    }
    // No two shown cards overlap.
    void expectNoCardOnAnother() {
        // Nodes under a folded one can keep stored positions without being drawn, so shownNode
        // decides which of them count.
        QStringList shown;
        for (const auto& [id, at] : stored())
            if (state->shownNode(id)) shown << id;
        for (const QString& one : shown) {
            for (const QString& other : shown) {
                if (one < other) {
                    EXPECT_FALSE(state->shownNode(one)->rect.intersects(state->shownNode(other)->rect))
                        << qPrintable(one) << " covers " << qPrintable(other);
                }
            }
        }
    }

    std::unique_ptr<MapCanvasState> state;
};

// Equal sizes and each key found mean that the same pairs are compared. Only an upper limit is
// checked, with 2 px of slack: siblings closer than usual pass here, and overlaps are left to
// expectNoCardOnAnother.
void expectSpacingWithin(const std::map<QString, double>& spacing, const std::map<QString, double>& usual) {
    ASSERT_EQ(spacing.size(), usual.size());
    for (const auto& [upper, distance] : spacing) {
        ASSERT_TRUE(usual.count(upper)) << qPrintable(upper);
        EXPECT_LE(distance, usual.at(upper) + 2) << qPrintable(upper);
    }
}

TEST_F(CloseUpOnCanvas, DeletingTheChildrenAddedOneByOneClosesTheSiblingsUpAgainAndUndoOpensTheHole) {
    const std::map<QString, double> usual = neighbourSpacing();
    ASSERT_GE(usual.size(), 4u);
    for (int i = 0; i < 6; ++i) {
        const qsizetype before = childIds("b").size();
        state->addChild(QStringLiteral("b"));
        // Each addition is awaited until its card is drawn, because the next one has to start from
        // the positions this one stored.
        ASSERT_TRUE(reloadedUntil([&] {
            const QStringList ids = childIds("b");
            return ids.size() == before + 1 && state->shownNode(ids.last()).has_value();
        }));
    }
    expectNoCardOnAnother();
    std::map<QString, QPointF> beforeLast;
    // childIds runs once, before the loop, so deleting does not disturb the walk. beforeLast is
    // overwritten on each pass and ends as the positions when one child was left, which is what
    // undoing the last deletion must give back.
    for (const QString& child : childIds("b")) {
        beforeLast = stored();
        state->deleteBranch(child);
        ASSERT_TRUE(reloadedUntil([&] { return !state->findNode(child); }));
    }
    expectSpacingWithin(neighbourSpacing(), usual);
    expectNoCardOnAnother();

    const auto history = scope.read(undoHistoryFor(QStringLiteral("m1")));
    EXPECT_EQ(history->undoStack().last()->label(), QStringLiteral("Delete node"));
    runTask(undoLastCommand(scope, QStringLiteral("m1")));
    settle();
    EXPECT_EQ(stored(), beforeLast);
}

TEST_F(CloseUpOnCanvas, FoldingABranchClosesItsNeighboursUpOnItInTheSameUndoStep) {
    for (int i = 0; i < 4; ++i) {
        const qsizetype before = childIds("a").size();
        state->addChild(QStringLiteral("a"));
        ASSERT_TRUE(reloadedUntil([&] {
            const QStringList ids = childIds("a");
            return ids.size() == before + 1 && state->shownNode(ids.last()).has_value();
        }));
    }
    const std::map<QString, QPointF> unfolded = stored();
    const std::map<QString, double> spread = neighbourSpacing();

    state->toggleCollapsed(QStringLiteral("a"));
    ASSERT_TRUE(reloadedUntil([&] { return !state->shownNode(QStringLiteral("a1")); }));
    expectNoCardOnAnother();
    // The neighbours next to a stand as far from its card as siblings stand from each other.
    const QRectF a = state->shownNode(QStringLiteral("a"))->rect;
    double nearest = std::numeric_limits<double>::max();
    for (const QString& id : childIds("root")) {
        const QRectF other = state->shownNode(id)->rect;
        // Skips a itself and the cards on the other side of the root, by comparing both centres
        // with the root's.
        if (id == QStringLiteral("a") || (other.center().x() > state->shownNode("root")->rect.center().x()) !=
                                             (a.center().x() > state->shownNode("root")->rect.center().x()))
            continue;
        // Both distances are taken because a card may stand above or below a; the one for the
        // wrong side comes out larger. For a card 18 px below, with both 44 px high, they are 18
        // and 44 + 18 + 44 = 106, and the smaller counts.
        nearest = std::min({nearest, std::abs(other.top() - a.bottom()), std::abs(a.top() - other.bottom())});
    }
    EXPECT_NEAR(nearest, 18, 1);
    // The fold has to change the spacing; without this, neighbours that never moved could go
    // unnoticed.
    EXPECT_NE(neighbourSpacing(), spread);
    const auto history = scope.read(undoHistoryFor(QStringLiteral("m1")));
    EXPECT_EQ(history->undoStack().last()->label(), QStringLiteral("Collapse node"));

    runTask(undoLastCommand(scope, QStringLiteral("m1")));
    settle();
    EXPECT_EQ(stored(), unfolded);
    EXPECT_EQ(scalar(QStringLiteral("SELECT collapsed FROM nodes WHERE id = 'a'")), SqlValue(qint64(0)));
}

}  // namespace

// A node left without children stands again where the column puts a leaf of its size; its
// siblings stay, those on the root's other side do not count, and a node that cannot or need not
// move is left alone.
TEST(LeafPlacedAgain, FollowsTheSiblingAboveElsePrecedesTheOneBelowElseMeetsItsParent) {
    // This measurer is not the fixed 160 × 44 one of the earlier tests, so results are checked as
    // distances between measured edges and not as written coordinates.
    NodeSizeMeasurer measurer;
    const MapNode root = makeNode(kRoot);
    // L at y 250 is closer in height to C at 300 than B is, so a placement that overlooked the
    // sides would take L for the card above C.
    const QList<MapNode> column{root, at("A", "R", 250, -300), at("B", "R", 250, 0), at("C", "R", 250, 300),
                                at("L", "R", -250, 250)};
    enum class Expect { belowB, aboveB, levelWithParent, stays };
    struct Case {
        const char* name;
        QList<MapNode> nodes;
        const char* moved;
        Expect expect;
    };
    QList<MapNode> handPlaced = column;
    handPlaced[3] = byHand(handPlaced[3]);
    const QList<Case> cases{
        {"the last follows the one above, not the other side's", column, "C", Expect::belowB},
        {"the first precedes the one below", column, "A", Expect::aboveB},
        {"an only child meets its parent", {root, at("P", "R", 250, 0), at("K", "P", 500, 300)}, "K",
         Expect::levelWithParent},
        {"one placed by hand stays", handPlaced, "C", Expect::stays},
        {"one with a child left stays", column + QList<MapNode>{at("C1", "C", 500, 300)}, "C", Expect::stays},
        {"one without room between its neighbours stays",
         {root, at("A", "R", 250, -40), at("B", "R", 250, 0), at("C", "R", 250, 40)}, "B", Expect::stays},
        {"one already in its place stays", {root, at("P", "R", 250, 0), at("K", "P", 500, 0)}, "K", Expect::stays},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<MapNode> placed = leafPlacedAgain(c.nodes, QString::fromLatin1(c.moved), kRoot, measurer);
        // An empty result covers both reasons to stay: the node may not or cannot move, or it
        // already stands in its place.
        if (c.expect == Expect::stays) {
            EXPECT_FALSE(placed);
            continue;
        }
        ASSERT_TRUE(placed);
        const MapNode given = *std::find_if(c.nodes.cbegin(), c.nodes.cend(),
                                            [&](const MapNode& node) { return node.id == QString::fromLatin1(c.moved); });
        EXPECT_EQ(placed->positionX, given.positionX);
        const LayoutResult layout = computeSheetLayout(applied(c.nodes, {{placed->id, *placed}}), kRoot, &measurer);
        const auto boxOf = [&](const QString& id) {
            const auto node = std::find_if(c.nodes.cbegin(), c.nodes.cend(), [&](const MapNode& n) { return n.id == id; });
            const QSizeF size = measurer.measure(*node, id == kRoot);
            return QRectF(layout.positions.value(id) - QPointF(size.width() / 2, size.height() / 2), size);
        };
        const QRectF moved = boxOf(placed->id);
        // The distance between edges must be the 18 px gap up to floating-point rounding. Meeting
        // the parent is judged by centres, since two cards may differ in height.
        switch (c.expect) {
            case Expect::belowB: EXPECT_NEAR(moved.top() - boxOf("B").bottom(), 18, 1e-6); break;
            case Expect::aboveB: EXPECT_NEAR(boxOf("B").top() - moved.bottom(), 18, 1e-6); break;
            case Expect::levelWithParent: EXPECT_NEAR(moved.center().y(), boxOf("P").center().y(), 1e-6); break;
            case Expect::stays: break;
        }
    }
}
