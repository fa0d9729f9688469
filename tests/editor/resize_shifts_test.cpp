#include "app/editor/resize_shifts.h"
#include "editor_fixtures.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

using namespace tarnwell;
using namespace tarnwell::test;

namespace {

const QString kRoot = QStringLiteral("R");

// R at the centre. Right of it P with children A (above), B (with children B1 and B2), C, the manually
// placed M (with M1), D, E on P's left and the unplaced U; left of R, Q with Q1; F floats.
QList<MapNode> sheet() {
    const auto child = [](const char* id, const char* parent, double x, double y) {
        return withPosition(makeNode(QString::fromLatin1(id), QString::fromLatin1(parent)), x, y);
    };
    MapNode manual = child("M", "P", 400, 200);
    manual.positionManual = true;
    MapNode floating = child("F", "R", 50, 300);
    floating.nodeType = NodeType::floating;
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
    QHash<QString, PresizedBox> presized;
    for (const MapNode& node : nodes) {
        const bool isRoot = node.id == kRoot;
        presized.insert(node.id, {sizeSignature(node, isRoot, false), node.id == changedId ? size : QSizeF(160, 44)});
    }
    return NodeSizeMeasurer({}, presized);
}

using Positions = std::map<QString, QPointF>;

Positions positionsOf(const QHash<QString, MapNode>& moved) {
    Positions positions;
    for (const MapNode& node : moved) positions[node.id] = QPointF(*node.positionX, *node.positionY);
    return positions;
}

struct ShiftCase {
    const char* name;
    QString changedId;
    QSizeF before;
    QSizeF after;
    Positions expected;
    std::function<void(MapNode&)> adjustChanged = [](MapNode&) {};
};

class ResizeShiftsTest : public ::testing::TestWithParam<ShiftCase> {};

}  // namespace

TEST_P(ResizeShiftsTest, MovesExactlyTheNodesTheResizePushes) {
    const ShiftCase& shiftCase = GetParam();
    QList<MapNode> nodes = sheet();
    for (MapNode& node : nodes)
        if (node.id == shiftCase.changedId) shiftCase.adjustChanged(node);
    NodeSizeMeasurer before = measurerWith(nodes, shiftCase.changedId, shiftCase.before);
    NodeSizeMeasurer after = measurerWith(nodes, shiftCase.changedId, shiftCase.after);

    const QHash<QString, MapNode> moved =
        computeResizeShifts(nodes, before, nodes, after, {shiftCase.changedId}, kRoot);

    EXPECT_EQ(positionsOf(moved), shiftCase.expected);
    for (const MapNode& node : moved) EXPECT_EQ(node.text, node.id) << "a moved node is its copy from the list after";
}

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

TEST(ResizeShifts, OnlyTheChangedIdsAreMeasured) {
    const QList<MapNode> nodes = sheet();
    NodeSizeMeasurer before = measurerWith(nodes, QStringLiteral("B"), {160, 44});
    NodeSizeMeasurer after = measurerWith(nodes, QStringLiteral("B"), {160, 64});
    EXPECT_TRUE(computeResizeShifts(nodes, before, nodes, after, {QStringLiteral("C")}, kRoot).isEmpty());
    EXPECT_TRUE(computeResizeShifts(nodes, before, nodes, after, {}, kRoot).isEmpty());
}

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
    const QHash<QString, MapNode> moved =
        computeResizeShifts(nodes, before, nodes, after, {QStringLiteral("X")}, kRoot);
    ASSERT_TRUE(moved.contains(QStringLiteral("Y")));
    EXPECT_EQ(*moved[QStringLiteral("Y")].positionX, 570);
}
