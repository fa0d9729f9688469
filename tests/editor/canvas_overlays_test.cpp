/*
 * Checks the calculations behind the canvas overlays: zoom buttons, badges on collapsed nodes and
 * the menus of the node action bar. They are plain functions that take values and return values,
 * so no canvas, scope or database is set up. For badges, one function chooses the nodes and
 * records centre, half width and side, and another turns such values into a rectangle.
 */
#include "app/editor/canvas_overlays.h"

#include "editor_fixtures.h"

#include <gtest/gtest.h>

using namespace tarnwell;
using namespace tarnwell::test;

namespace {

// The limits are 0.1 and 4.0 with a small tolerance, so a scale that stops just short through
// rounding still disables its button: 3.9999995 counts as the maximum, 3.99 does not. The
// percentage is rounded separately, so 0.1002 shows 10 and can still zoom out.
TEST(ZoomControlsTest, ButtonsStopAtTheLimitsAndThePercentageRounds) {
    struct Case {
        double scale;
        bool zoomIn;
        bool zoomOut;
        int percent;
    };
    const std::vector<Case> cases = {
        {4.0, false, true, 400},   {3.9999995, false, true, 400}, {3.99, true, true, 399},
        {1.234, true, true, 123},  {1.236, true, true, 124},      {1.0, true, true, 100},
        {0.1, true, false, 10},    {0.1000005, true, false, 10},  {0.1002, true, true, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scale);
        EXPECT_EQ(zoom_controls::canZoomIn(c.scale), c.zoomIn);
        EXPECT_EQ(zoom_controls::canZoomOut(c.scale), c.zoomOut);
        EXPECT_EQ(zoom_controls::percentOf(c.scale), c.percent);
    }
}

class CollapseBadgesTest : public ::testing::Test {
protected:
    MapNode node(const QString& id, const std::optional<QString>& parent, bool collapsed) {
        MapNode made = makeNode(id, parent);
        made.collapsed = collapsed;
        made.text = QStringLiteral("A title long enough to be measured ") + id;
        return made;
    }
    // Shared with collapseBadgesOf, so the widths expected in the test come from the same
    // measuring as those in the badges.
    NodeSizeMeasurer measurer;
};

TEST_F(CollapseBadgesTest, OnlyCollapsedNodesWithChildrenAndAPositionGetABadge) {
    // Each node without a badge fails one condition: empty has no children, open is not collapsed,
    // and unplaced has no position.
    const QList<MapNode> nodes = {
        node("root", std::nullopt, true), node("left", "root", true), node("right", "root", true),
        node("empty", "root", true),      node("open", "root", false), node("hidden", "left", false),
        node("hidden2", "left", false),   node("r1", "right", false),  node("o1", "open", false),
        node("unplaced", "root", true),   node("u1", "unplaced", false),
    };
    const QHash<QString, QPointF> positions = {{"root", {500, 300}}, {"left", {200, 250}}, {"right", {800, 250}},
                                               {"empty", {800, 350}}, {"open", {800, 450}}, {"o1", {1000, 450}}};
    const auto badges = collapseBadgesOf(nodes, positions, QStringLiteral("root"), measurer);
    // Badges come in the order of the node list, and the checks below index into them, so a wrong
    // count has to stop the test here.
    ASSERT_EQ(badges.size(), 3);

    EXPECT_EQ(badges[0].nodeId, QStringLiteral("root"));
    // Direct children are counted, not the whole branch: root has five children but ten
    // descendants.
    EXPECT_EQ(badges[0].hiddenCount, 5);
    EXPECT_FALSE(badges[0].leftOfParent);
    const double rootHalf = measurer.measure(nodes[0], true).width() / 2;
    EXPECT_DOUBLE_EQ(badges[0].halfWidth, rootHalf);
    EXPECT_NE(badges[0].halfWidth, measurer.measure(nodes[0], false).width() / 2)
        << "the root must be measured as the root";

    EXPECT_EQ(badges[1].nodeId, QStringLiteral("left"));
    EXPECT_EQ(badges[1].hiddenCount, 2);
    // The side follows from the positions: left sits at x 200, west of its parent at 500, while
    // right at 800 gets its badge on the other side.
    EXPECT_TRUE(badges[1].leftOfParent);
    EXPECT_EQ(badges[1].centre, QPointF(200, 250));

    EXPECT_EQ(badges[2].nodeId, QStringLiteral("right"));
    EXPECT_FALSE(badges[2].leftOfParent);
}

TEST(CollapseBadgeRectTest, SitsSixCanvasPixelsOutsideTheNodeOnItsSideAndCentredOnIt) {
    const QSizeF chip(30, 18);
    // The near edge is centre plus half width plus gap, 100 + 40 + 6 = 146, and the top is 50 - 18
    // / 2 = 41. On the left the chip's own width comes off as well: 100 - 40 - 6 - 30 = 24.
    EXPECT_EQ(collapseBadgeRect({100, 50}, 40, false, chip, 1), QRectF(146, 41, 30, 18));
    EXPECT_EQ(collapseBadgeRect({100, 50}, 40, true, chip, 1), QRectF(24, 41, 30, 18));
    // The gap shrinks with the scale while the centre stays as given: 100 + 20 + 6 * 0.5 = 123.
    // Half width and chip size arrive already scaled.
    EXPECT_EQ(collapseBadgeRect({100, 50}, 20, false, chip / 2, 0.5), QRectF(123, 45.5, 15, 9));
}

TEST(NodeActionMenusTest, EntriesNeedACallbackAndFollowTheNodeAndSettings) {
    NodeActionCallbacks callbacks;
    NodeActionBarInputs inputs;
    inputs.node = makeNode("n");
    // With no callback set an action has nothing to run, so both menus are empty rather than
    // filled with disabled entries.
    EXPECT_TRUE(aiActionEntries(inputs, callbacks).isEmpty());
    EXPECT_TRUE(manualEditEntries(inputs.node, callbacks).isEmpty());

    const auto noop = [] {};
    for (auto* slot : {&callbacks.onExtendWithAi, &callbacks.onExtendFromCode, &callbacks.onAddNoteWithAi,
                       &callbacks.onChat, &callbacks.onFindPapers, &callbacks.onEditNote, &callbacks.onEditLink})
        *slot = noop;
    const auto values = [](const QList<NodeActionMenuEntry>& entries) {
        QStringList out;
        for (const auto& entry : entries) out << entry.value;
        return out;
    };
    EXPECT_EQ(values(aiActionEntries(inputs, callbacks)),
              (QStringList{"research", "add_note_ai", "chat", "find_papers"}))
        << "a hidden extend-from-code phase leaves four items";
    inputs.extendFromCode = {ExtendFromCodePhase::busy, QStringLiteral("Analysis is using the model.")};
    const auto busy = aiActionEntries(inputs, callbacks);
    // The busy phase adds its entry in second place, which moves find_papers to index 4. The entry
    // is shown disabled with the reason as its subtitle.
    ASSERT_EQ(busy.size(), 5);
    EXPECT_EQ(busy[1].key, QStringLiteral("node_extend_from_code"));
    EXPECT_FALSE(busy[1].enabled);
    EXPECT_EQ(busy[1].subtitle, QStringLiteral("Analysis is using the model."));
    EXPECT_FALSE(busy[4].enabled) << "paper data is off";
    EXPECT_EQ(busy[4].subtitle, QStringLiteral("Article data is off \u2014 turn it on in Settings"));

    // A note of nothing but whitespace counts as no note, so the title offers to add one.
    inputs.node.noteHtml = QStringLiteral("  \n ");
    EXPECT_EQ(manualEditEntries(inputs.node, callbacks).first().title, QStringLiteral("Add note manually"));
    inputs.node.noteHtml = QStringLiteral("<p>x</p>");
    EXPECT_EQ(values(manualEditEntries(inputs.node, callbacks)), (QStringList{"note", "link"}));
    EXPECT_EQ(manualEditEntries(inputs.node, callbacks).first().title, QStringLiteral("Edit note manually"));
}

}  // namespace
