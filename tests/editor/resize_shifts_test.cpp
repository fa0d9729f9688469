/*
 * Checks how far the other nodes of a sheet move when the measured box of one node changes size.
 * The table-driven cases run computeResizeShifts over one hand-placed sheet, with two measurers
 * that differ only in the changed node's box, and compare the moved nodes with positions worked
 * out by hand. The last test takes a different path: it plans the same single change twice, from
 * full lists through buildReflowCommand and from the changed node alone through
 * buildNodeReflowCommand, and requires the same moves and the same undo positions from both.
 */
#include "app/editor/resize_shifts.h"
#include "editor_fixtures.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace tarnwell;
using namespace tarnwell::test;

namespace {

// The measurer helpers treat the node with this id as the root when they make its signature, and
// the same id goes into each call under test, so both sides agree on which node is the root.
const QString kRoot = QStringLiteral("R");

// R at the centre. Right of it P with children A (above), B (with children B1 and B2), C, the manually
// placed M (with M1), D, E on P's left and the unplaced U; left of R, Q with Q1; F floats.
QList<MapNode> sheet() {
    const auto child = [](const char* id, const char* parent, double x, double y) {
        return withPosition(makeNode(QString::fromLatin1(id), QString::fromLatin1(parent)), x, y);
    };
    // M lies between C and D on the same side of P, so a push that takes D from 300 to 310 has to
    // pass over M without moving it or its child M1.
    MapNode manual = child("M", "P", 400, 200);
    manual.positionManual = true;
    // F names R as its parent and lies to its right, so only its node type keeps it out of the
    // pushes that a wider root sends to that side.
    MapNode floating = child("F", "R", 50, 300);
    floating.nodeType = NodeType::floating;
    // P is at x = 200 and E at 100, so E hangs on the side facing the root while P's other placed
    // children are at 400. That makes E the check that a taller sibling on the right leaves P's
    // left side alone.
    return {makeNode(kRoot),
            child("P", "R", 200, 0),
            child("A", "P", 400, -100),
            child("A1", "A", 600, -100),
            child("B", "P", 400, 0),
            child("B1", "B", 600, 0),
            child("B2", "B", 600, 40),
            child("C", "P", 400, 100),
            manual,
            child("M1", "M", 600, 200),
            child("D", "P", 400, 300),
            child("E", "P", 100, 50),
            makeNode(QStringLiteral("U"), QStringLiteral("P")),
            child("Q", "R", -200, 0),
            child("Q1", "Q", -400, 0),
            floating};
}

// Every node measures 160 × 44 but `changedId`, which measures `size`.
NodeSizeMeasurer measurerWith(const QList<MapNode>& nodes, const QString& changedId, QSizeF size) {
    // The boxes are handed over ready-made, each with the signature of the node it belongs to, so
    // the sizes in the cases are exact numbers and do not depend on fonts or text layout.
    QHash<QString, PresizedBox> presized;
    for (const MapNode& node : nodes) {
        const bool isRoot = node.id == kRoot;
        presized.insert(node.id, {sizeSignature(node, isRoot, false), node.id == changedId ? size : QSizeF(160, 44)});
    }
    return NodeSizeMeasurer({}, presized);
}

using Positions = std::map<QString, QPointF>;

// Reads both coordinates straight out of their optionals, so a node may only be in the result if
// it is placed. Iterating a QHash yields its values in no fixed order; the std::map sorts them by
// id, which keeps the output of a failed comparison readable.
Positions positionsOf(const QHash<QString, MapNode>& moved) {
    Positions positions;
    for (const MapNode& node : moved) positions[node.id] = QPointF(*node.positionX, *node.positionY);
    return positions;
}

struct ShiftCase {
    const char* name;
    QString changedId;
    // The measured sizes around the change. A difference below a hundredth in both directions,
    // such as 160 to 160.005 and 44 to 44.009, counts as no change at all.
    QSizeF before;
    QSizeF after;
    // The complete result: a node that is not listed must not be moved. When R widens from 200 to
    // 240, each side gets half of the 40, so P goes from 200 to 220 and Q from -200 to -220 with
    // their branches, E included. M, M1, F and U are left out of that list, so a manual node holds
    // its branch in place even when its parent moves.
    Positions expected;
    // Alters the changed node in both lists before anything is measured; most cases leave it out.
    // The folded case needs it: while B shows its children, shrinking from 44 to 24 moves nothing,
    // but once B is collapsed its siblings close in by half of the 20, A from -100 to -90 and C
    // from 100 to 90.
    std::function<void(MapNode&)> adjustChanged = [](MapNode&) {};
};

class ResizeShiftsTest : public ::testing::TestWithParam<ShiftCase> {};

}  // namespace

// The same list is passed as the state before and after, so the two measurers are the only source
// of a difference.
TEST_P(ResizeShiftsTest, MovesExactlyTheNodesTheResizePushes) {
    const ShiftCase& shiftCase = GetParam();
    QList<MapNode> nodes = sheet();
    // This has to come before the measurers are built, because their signatures are computed from
    // the nodes as they stand at that moment.
    for (MapNode& node : nodes)
        if (node.id == shiftCase.changedId) shiftCase.adjustChanged(node);
    NodeSizeMeasurer before = measurerWith(nodes, shiftCase.changedId, shiftCase.before);
    NodeSizeMeasurer after = measurerWith(nodes, shiftCase.changedId, shiftCase.after);

    const QHash<QString, MapNode> moved =
        computeResizeShifts(nodes, before, nodes, after, {shiftCase.changedId}, kRoot);

    EXPECT_EQ(positionsOf(moved), shiftCase.expected);
    for (const MapNode& node : moved) EXPECT_EQ(node.text, node.id) << "a moved node is its copy from the list after";
}

// Height is shared between above and below: B growing from 44 to 64 adds 20, so A goes from -100
// to -110 and C from 100 to 110. Width grows away from the parent: B going from 160 to 190 moves
// by half, 400 to 415, which keeps its inner edge at 320 (400 - 80 and 415 - 95), while its
// children move by the whole 30, from 600 to 630. On the left the signs turn round, so Q goes from
// -200 to -215 and Q1 from -400 to -430.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResizeShiftsTest,
    ::testing::Values(ShiftCase{"TallerPushesSameSideSiblingsButNotManualOnesOrTheOtherSide",
                                "B",
                                {160, 44},
                                {160, 64},
                                {{"A", {400, -110}}, {"A1", {600, -110}}, {"C", {400, 110}}, {"D", {400, 310}}}},
                      ShiftCase{"WiderOnTheRightMovesItselfHalfAndItsChildrenAll",
                                "B",
                                {160, 44},
                                {190, 44},
                                {{"B", {415, 0}}, {"B1", {630, 0}}, {"B2", {630, 40}}}},
                      ShiftCase{
                          "WiderOnTheLeftMovesLeft", "Q", {160, 44}, {190, 44}, {{"Q", {-215, 0}}, {"Q1", {-430, 0}}}},
                      ShiftCase{"AManuallyPlacedNodeThatWidensStillMovesItselfAndItsBranch",
                                "M",
                                {160, 44},
                                {190, 44},
                                {{"M", {415, 200}}, {"M1", {630, 200}}}},
                      ShiftCase{"WiderRootPushesBothSidesOutward",
                                "R",
                                {200, 50},
                                {240, 50},
                                {{"P", {220, 0}},
                                 {"A", {420, -100}},
                                 {"A1", {620, -100}},
                                 {"B", {420, 0}},
                                 {"B1", {620, 0}},
                                 {"B2", {620, 40}},
                                 {"C", {420, 100}},
                                 {"D", {420, 300}},
                                 {"E", {120, 50}},
                                 {"Q", {-220, 0}},
                                 {"Q1", {-420, 0}}}},
                      ShiftCase{"TallerRootMovesNothing", "R", {200, 50}, {200, 70}, {}},
                      ShiftCase{"ShrinkingExpandedParentPullsNothing", "B", {160, 44}, {160, 24}, {}},
                      ShiftCase{"ShrinkingCollapsedParentPullsSiblingsCloser",
                                "B",
                                {160, 44},
                                {160, 24},
                                {{"A", {400, -90}}, {"A1", {600, -90}}, {"C", {400, 90}}, {"D", {400, 290}}},
                                [](MapNode& node) { node.collapsed = true; }},
                      ShiftCase{"ShrinkingChildlessNodePullsSiblingsCloser",
                                "C",
                                {160, 44},
                                {160, 24},
                                {{"A", {400, -90}},
                                 {"A1", {600, -90}},
                                 {"B", {400, 10}},
                                 {"B1", {600, 10}},
                                 {"B2", {600, 50}},
                                 {"D", {400, 290}}}},
                      ShiftCase{"ChangeUnderAHundredthMovesNothing", "B", {160, 44}, {160.005, 44.009}, {}},
                      ShiftCase{"UnplacedNodeMovesNothing", "U", {160, 44}, {190, 64}, {}}),
    [](const ::testing::TestParamInfo<ShiftCase>& info) { return std::string(info.param.name); });

// The measurers disagree about B by 20 in height, which would move A, C and D if B were compared.
// Naming only C, or no node, must therefore give an empty result.
TEST(ResizeShifts, OnlyTheChangedIdsAreMeasured) {
    const QList<MapNode> nodes = sheet();
    NodeSizeMeasurer before = measurerWith(nodes, QStringLiteral("B"), {160, 44});
    NodeSizeMeasurer after = measurerWith(nodes, QStringLiteral("B"), {160, 64});
    EXPECT_TRUE(computeResizeShifts(nodes, before, nodes, after, {QStringLiteral("C")}, kRoot).isEmpty());
    EXPECT_TRUE(computeResizeShifts(nodes, before, nodes, after, {}, kRoot).isEmpty());
}

// B grows in both directions here, so it would move nodes if it were handled. With no earlier row
// for B there is no size to compare against, and the call has to pass over it, although the
// measurer for the state before does know a box for that id.
TEST(ResizeShifts, ANodeMissingFromTheListBeforeIsSkipped) {
    const QList<MapNode> nodes = sheet();
    QList<MapNode> withoutB = nodes;
    withoutB.removeIf([](const MapNode& node) { return node.id == QStringLiteral("B"); });
    NodeSizeMeasurer before = measurerWith(nodes, QStringLiteral("B"), {160, 44});
    NodeSizeMeasurer after = measurerWith(nodes, QStringLiteral("B"), {190, 64});
    EXPECT_TRUE(computeResizeShifts(withoutB, before, nodes, after, {QStringLiteral("B")}, kRoot).isEmpty());
}

TEST(ResizeShifts, AParentCycleEndsTheShift) {
    // X and Y are each other's parent: a branch pushed through them must not loop for ever.
    const QList<MapNode> nodes{makeNode(kRoot),
                               withPosition(makeNode(QStringLiteral("X"), QStringLiteral("Y")), 400, 500),
                               withPosition(makeNode(QStringLiteral("Y"), QStringLiteral("X")), 600, 500)};
    NodeSizeMeasurer before = measurerWith(nodes, QStringLiteral("X"), {160, 44});
    NodeSizeMeasurer after = measurerWith(nodes, QStringLiteral("X"), {190, 44});
    // X lies left of its parent Y, 400 against 600, so it widens to the left and its child Y moves
    // by the whole 30: 600 - 30 = 570. A second trip round the cycle would take Y further than
    // that.
    const QHash<QString, MapNode> moved =
        computeResizeShifts(nodes, before, nodes, after, {QStringLiteral("X")}, kRoot);
    // This must stop the test on failure, because looking up a missing key in a const QHash gives
    // a default node, whose position may not be read.
    ASSERT_TRUE(moved.contains(QStringLiteral("Y")));
    EXPECT_EQ(*moved[QStringLiteral("Y")].positionX, 570);
}

namespace {

// Sheets for comparing the plan of one changed node with the plan of the whole sheet.
struct ReachSheet {
    const char* name;
    QList<MapNode> nodes;
};

MapNode placedChild(const QString& id, const QString& parent, double x, double y) {
    return withPosition(makeNode(id, parent), x, y);
}

// Each sheet stresses a different way of finding the nodes that a push reaches: by side, through
// folded branches, through broken parent links or across very many rows.
QList<ReachSheet> reachSheets() {
    QList<ReachSheet> sheets;
    sheets.append({"BothSidesManualUnplacedAndFloating", sheet()});

    // B's branch folded, A a sibling whose child sits beside it at the same height.
    QList<MapNode> collapsed = sheet();
    for (MapNode& node : collapsed)
        if (node.id == QStringLiteral("B")) node.collapsed = true;
    collapsed << placedChild(QStringLiteral("A2"), QStringLiteral("A"), 600, -60);
    sheets.append({"CollapsedBranch", collapsed});

    // X and Y are each other's parent, Z hangs below Y, W is a sibling of X under the root.
    QList<MapNode> cycle{makeNode(kRoot)};
    // Going up through the parents of X, Y, Z or S never arrives at the root, so such a walk has
    // to end by itself. S is the shortest cycle, a node that is its own parent. W and W1 form an
    // ordinary branch beside them.
    cycle << placedChild(QStringLiteral("X"), QStringLiteral("Y"), 400, 500)
          << placedChild(QStringLiteral("Y"), QStringLiteral("X"), 600, 500)
          << placedChild(QStringLiteral("Z"), QStringLiteral("Y"), 800, 540)
          << placedChild(QStringLiteral("W"), kRoot, 200, 100)
          << placedChild(QStringLiteral("W1"), QStringLiteral("W"), 400, 100)
          << placedChild(QStringLiteral("S"), QStringLiteral("S"), 300, 700);
    sheets.append({"ParentCycles", cycle});

    // B is listed twice, the second time under Q on the left; N names a parent the sheet lacks.
    QList<MapNode> repeated = sheet();
    // N1 hangs below N, whose parent id matches no row, so this branch has no way up to the root
    // either.
    repeated << placedChild(QStringLiteral("B"), QStringLiteral("Q"), -400, 80)
             << placedChild(QStringLiteral("N"), QStringLiteral("gone"), 300, 300)
             << placedChild(QStringLiteral("N1"), QStringLiteral("N"), 500, 300);
    sheets.append({"RepeatedIdAndMissingParent", repeated});

    // A deep chain with a sibling above each link, and a root of many children: pushes that reach
    // so much of the sheet that it is planned whole.
    QList<MapNode> deep{makeNode(kRoot)};
    // Each level hangs two nodes on the previous link and only L carries on. Level 0 puts T0 at
    // (200, -60) and L0 at (200, 60) under the root, level 1 puts T1 at (400, -120) and L1 at
    // (400, 120) under L0, and so on for 40 levels, 81 rows with the root.
    QString parent = kRoot;
    for (int level = 0; level < 40; ++level) {
        const QString link = QStringLiteral("L%1").arg(level);
        deep << placedChild(QStringLiteral("T%1").arg(level), parent, 200.0 * (level + 1), -60.0 * (level + 1))
             << placedChild(link, parent, 200.0 * (level + 1), 60.0 * (level + 1));
        parent = link;
    }
    sheets.append({"DeepChain", deep});
    // Even numbers go to the right and odd ones to the left, 50 apart in height, each with one
    // child further out: K3 is at (-200, 150) and K3a at (-400, 150). That makes 121 rows with the
    // root.
    QList<MapNode> wide{makeNode(kRoot)};
    for (int i = 0; i < 60; ++i)
        wide << placedChild(QStringLiteral("K%1").arg(i), kRoot, i % 2 ? -200 : 200, 50.0 * i)
             << placedChild(QStringLiteral("K%1a").arg(i), QStringLiteral("K%1").arg(i), i % 2 ? -400 : 400, 50.0 * i);
    sheets.append({"WideRoot", wide});
    return sheets;
}

// Rows far from every push: beside them a sheet's pushes reach few of its rows.
QList<MapNode> farRows() {
    // G is floating although it names the root as its parent, so its 400 children hang off a
    // branch that the root's pushes do not carry along. They run from y = 3000 down to 22950.
    MapNode floating = withPosition(makeNode(QStringLiteral("G"), kRoot), 3000, 3000);
    floating.nodeType = NodeType::floating;
    QList<MapNode> rows{floating};
    for (int i = 0; i < 400; ++i)
        rows << placedChild(QStringLiteral("G%1").arg(i), QStringLiteral("G"), 3200, 3000.0 + 50 * i);
    return rows;
}

// Every node measures 160 × 44 before the change and the changed one `before`; its new title is
// measured as laid out.
NodeSizeMeasurer reachMeasurer(const QList<MapNode>& nodes, const QString& changedId, QSizeF before) {
    // Each box is stored with the signature of the node's old title. A changed title gives another
    // signature, so the stored box does not answer for it and one measurer can serve both the list
    // before and the list after. For an id that is listed twice, the later row's entry replaces
    // the earlier one.
    QHash<QString, PresizedBox> presized;
    for (const MapNode& node : nodes) {
        const bool isRoot = node.id == kRoot;
        presized.insert(node.id,
                        {sizeSignature(node, isRoot, false), node.id == changedId ? before : QSizeF(160, 44)});
    }
    return NodeSizeMeasurer({}, presized);
}

// The part of a moved node that the two plans are compared by. The coordinates stay optional, so a
// node without a position compares as such and is not dereferenced.
struct Move {
    QString id;
    QString text;
    std::optional<double> x;
    std::optional<double> y;
    bool operator==(const Move&) const = default;
};

// Keeps the order in which the command lists its nodes, so two plans with the same moves in a
// different order count as different.
std::vector<Move> movesOf(const ReflowNodesCommand& command) {
    std::vector<Move> moves;
    for (const MapNode& node : command.movedNodes())
        moves.push_back({node.id, node.text, node.positionX, node.positionY});
    return moves;
}

// Copied into a sorted map, because the order in which a hash is walked says nothing about the
// plan.
std::map<QString, std::pair<std::optional<double>, std::optional<double>>> undoOf(const ReflowNodesCommand& command) {
    std::map<QString, std::pair<std::optional<double>, std::optional<double>>> positions;
    for (auto at = command.oldPositions().cbegin(); at != command.oldPositions().cend(); ++at)
        positions[at.key()] = {at->x, at->y};
    return positions;
}

}  // namespace

TEST(ResizeShifts, ThePlanOfOneChangedNodeIsThePlanOfTheWholeSheet) {
    // Each node of each sheet grows (a long title) and shrinks (a short one from a large box).
    const struct {
        const char* name;
        QString text;
        QSizeF before;
    } changes[] = {{"grows", QStringLiteral("A much longer title that wraps onto a second line"), {160, 44}},
                   {"shrinks", QStringLiteral("x"), {400, 120}}};
    for (const ReachSheet& reachSheet : reachSheets()) {
        bool anyMoves = false;
        // Only the nodes of the sheet itself take a turn as the changed one; the far rows are
        // there as ballast.
        for (const MapNode& node : reachSheet.nodes) {
            const QList<MapNode> nodes = reachSheet.nodes + farRows();
            for (const auto& change : changes) {
                SCOPED_TRACE(std::string(reachSheet.name) + ", " + node.id.toStdString() + " " + change.name);
                MapNode changed = node;
                changed.text = change.text;
                QList<MapNode> after = nodes;
                // Replaces each row with this id, so in the sheet that lists B twice both rows
                // become the same changed copy.
                for (MapNode& row : after)
                    if (row.id == changed.id) row = changed;
                // Each plan gets a measurer of its own, built alike, so neither can depend on what
                // the other's calls left behind. The commands are only inspected and never
                // executed, which is why null will do for their first two arguments.
                NodeSizeMeasurer whole = reachMeasurer(nodes, node.id, change.before);
                NodeSizeMeasurer reached = reachMeasurer(nodes, node.id, change.before);

                const auto expected =
                    buildReflowCommand(nullptr, nullptr, nodes, whole, after, whole, {changed.id}, kRoot);
                const auto planned = buildNodeReflowCommand(nullptr, nullptr, nodes, changed, reached, kRoot);

                EXPECT_EQ(movesOf(*planned), movesOf(*expected));
                EXPECT_EQ(undoOf(*planned), undoOf(*expected));
                anyMoves = anyMoves || expected->movesAnyNode();
            }
        }
        // Two empty plans are equal too, so without this check a sheet on which nothing ever moved
        // would pass and prove nothing.
        EXPECT_TRUE(anyMoves) << reachSheet.name << " moves no node whatever changes";
    }
}
