/*
 * Checks the state behind a map canvas, using hand-stepped timers and a database that holds one
 * small map: saving and restoring the view, zooming, card sizes, dragging, relayout, selection,
 * undo and sheets prepared on a worker. A typical test opens a canvas, steps frames until the
 * saved view is ready, acts on its view, drag, selection or shortcuts, then waits for the database
 * work and the reload before reading the outcome. The provider scope outlives the canvases, so
 * undo history and published sizes carry over from one canvas to the next within a test. Other
 * tests need no canvas and compare branch colours, scenes and the next selection with tables or
 * with a second way of computing them.
 */
#include "app/editor/map_canvas_state.h"
#include "app/editor/position_backfill.h"
#include "app/editor/canvas_selection.h"
#include "app/db/database_providers.h"
#include "app/editor/ai_contributions.h"
#include "app/editor/ai_review.h"
#include "app/editor/analysis_sheet_states.h"
#include "app/editor/undo_actions.h"
#include "app/model/stored_json.h"

#include <QImage>
#include <QPainter>

#include "canvas_test_support.h"
#include "tests/editor/editor_fixtures.h"

using namespace tarnwell;
using namespace tarnwell::test;

namespace {

// The tests work on map m1 and its sheet s1, which starts with six nodes: root, its children a, b
// and c, and a's children a1 and a2. Node counts such as 3 after deleting a, or 7 after adding a
// child, follow from that.
class MapCanvasStateTest : public CanvasFixture {
protected:
    // Returns the canvas before a frame has run, so its saved view is not ready yet. The 800 by
    // 600 viewport is what makes (400, 300) the centre in the zoom and save checks below. A null
    // scope opens the canvas without a database.
    std::unique_ptr<MapCanvasState> open(ProviderScope* withScope) {
        auto state = std::make_unique<MapCanvasState>(withScope, loadDocument(), 0, timers.timing());
        state->view().setViewportSize(QSizeF(800, 600));
        return state;
    }
    // Opens the canvas and lets the first layout's restore run.
    std::unique_ptr<MapCanvasState> openRestored() {
        auto state = open(&scope);
        // Each poll steps a frame as well, because waiting alone would not move the hand-driven
        // timers on. The check is an EXPECT since the fatal ASSERT form cannot be used in a
        // function that returns a value; on a timeout the caller still gets the canvas,
        // unrestored.
        EXPECT_TRUE(waitUntil([&] {
            timers.frame();
            return state->savedView().isReady();
        }));
        return state;
    }
    // Reads the database afresh on each call and is empty while no view is stored, so a test waits
    // for a row before it dereferences the result.
    std::optional<DbMapViewState> savedRow() { return runTask(database_->viewStateFor("m1", "s1")); }
    // Contribution r1 of that kind to node b, which gives b its AI badge.
    static AiContributionsCompanion aiContributionOnB(const QString& type) {
        AiContributionsCompanion row;
        // The id is fixed so that a test can name the row for the review's undo, and can write the
        // same row again once it has been deleted.
        row.id = QStringLiteral("r1");
        row.nodeId = QStringLiteral("b");
        row.mapId = QStringLiteral("m1");
        row.contributionType = type;
        row.modelName = QStringLiteral("m");
        row.addedAt = Timestamp::fromSecondsSinceEpoch(1000);
        return row;
    }
};

TEST_F(MapCanvasStateTest, TheViewIsSavedHalfASecondAfterTheLastChangeAndRestoredOnReopen) {
    {
        // The inner block closes this canvas before the second one opens, so the reopened view has
        // to come from what was stored.
        auto state = openRestored();
        // The restore itself asks for a save; let it land, then change the view twice.
        timers.advance(500);
        ASSERT_TRUE(waitUntil([&] { return savedRow().has_value(); }));
        // Zooming about the viewport's centre doubles the scale from 1 to 2 and starts the quiet
        // period. The pan 300 ms later must start it again: counted from the zoom a save would
        // land at 500 ms, counted from the pan it lands at 800.
        state->view().setMatrix(zoomAbout(state->view().matrix(), QPointF(400, 300), 2));
        timers.advance(300);
        state->view().setMatrix(panBy(state->view().matrix(), QPointF(40, -30)));
        timers.advance(499);
        // 799 ms after the zoom the row must still be the one the restore asked for, at scale 1.
        // The next millisecond completes the 500 after the pan.
        EXPECT_DOUBLE_EQ(savedRow()->scale, 1.0) << "a save ran before 500 ms of quiet";
        timers.advance(1);
        ASSERT_TRUE(waitUntil([&] { return savedRow()->scale == 2.0; }));
        const DbMapViewState row = *savedRow();
        // The stored centre is an offset from the root, not a position on the sheet. The check
        // takes the viewport's centre back through the inverse matrix to sheet coordinates and
        // subtracts the root's place.
        const QPointF root = state->layout().positions.value("root");
        const QPointF centre = state->view().matrix().inverted().map(QPointF(400, 300));
        EXPECT_NEAR(row.centreDx, centre.x() - root.x(), 1e-9);
        EXPECT_NEAR(row.centreDy, centre.y() - root.y(), 1e-9);
    }
    const QTransform expected = [&] {
        auto reopened = openRestored();
        return reopened->view().matrix();
    }();
    EXPECT_DOUBLE_EQ(viewScale(expected), 2.0);
}

// Without a usable saved view the sheet opens as Fit shows it: the whole tree in view, clear of the
// zoom column and the top bar, never beyond 100%.
TEST_F(MapCanvasStateTest, RestoredScaleIsClampedAndUnusableViewsShowTheSheetAsFitDoes) {
    // Scales 9 and 0.01 are usable but out of range and come back as the limits 4.0 and 0.1. A
    // scale of zero or below, or a centre that leaves no node in sight, discards the saved view
    // and falls back to Fit, which gives 1.0 on this small sheet.
    const struct {
        double scale;
        double dx;
        double restoredScale;
        bool fitted;
    } cases[] = {
        {9, 0, 4.0, false},
        {0.01, 0, 0.1, false},
        {0, 0, 1.0, true},
        {-1, 0, 1.0, true},
        {1, 1e9, 1.0, true},  // would show no node
    };
    for (const auto& c : cases) {
        // Closing the canvas of the previous round can store a view of its own for the same map
        // and sheet, so the table is emptied before the next row goes in.
        run("DELETE FROM map_view_states");
        run("INSERT INTO map_view_states (map_id, sheet_id, scale, centre_dx, centre_dy, saved_at) VALUES "
            "('m1', 's1', ?, ?, 0, 0)",
            {c.scale, c.dx});
        auto state = openRestored();
        EXPECT_DOUBLE_EQ(viewScale(state->view().matrix()), c.restoredScale) << c.scale;
        if (c.fitted) {
            QRectF sheet;
            // Collects the bounding box of the node rectangles, the same input Fit works from, so
            // the expected matrix can be computed apart from the canvas.
            for (const SceneNode& node : state->scene()) sheet = sheet.isNull() ? node.rect : sheet.united(node.rect);
            EXPECT_EQ(state->view().matrix(), fitMatrix(sheet, QSizeF(800, 600), state->view().insets()))
                << c.scale << " " << c.dx;
        }
    }
}

TEST_F(MapCanvasStateTest, NothingIsSavedBeforeTheFirstRestoreNorWithoutADatabase) {
    // Uses open rather than openRestored: no frame has run, so the pan below happens while the
    // restore is still outstanding.
    auto state = open(&scope);
    state->view().setMatrix(panBy(state->view().matrix(), QPointF(10, 10)));
    EXPECT_FALSE(state->savedView().isReady());
    EXPECT_FALSE(timers.anyDueWithin(10'000) && state->savedView().isReady())
        << "a save was scheduled before the view was restored";
    state.reset();
    // Lets work that the destructor may have posted run first; otherwise a missing row would show
    // only that it had not been written yet.
    QCoreApplication::processEvents();
    EXPECT_FALSE(savedRow()) << "disposal before the restore saved a view";

    // With a null scope there is no saved view to wait for, so a single frame is enough to make
    // the view ready.
    auto detached = std::make_unique<MapCanvasState>(nullptr, loadDocument(), 0, timers.timing());
    detached->view().setViewportSize(QSizeF(800, 600));
    timers.frame();
    ASSERT_TRUE(detached->savedView().isReady());
    QRectF sheet;
    for (const SceneNode& node : detached->scene()) sheet = sheet.isNull() ? node.rect : sheet.united(node.rect);
    EXPECT_EQ(detached->view().matrix(), fitMatrix(sheet, QSizeF(800, 600), detached->view().insets()))
        << "without a database the sheet opens as Fit shows it";
    // Leaves a changed view behind at disposal, the situation in which a canvas with a database
    // would write its row.
    detached->view().setMatrix(panBy(detached->view().matrix(), QPointF(10, 10)));
    detached.reset();
    QCoreApplication::processEvents();
    EXPECT_FALSE(savedRow());
}

TEST_F(MapCanvasStateTest, DisposalWritesAPendingSaveAtOnce) {
    auto state = openRestored();
    state->view().setMatrix(zoomAbout(state->view().matrix(), QPointF(400, 300), 3));
    // The timers are not advanced after the zoom, so the half second of quiet has not passed and
    // scale 3 can reach the database only through the disposal. The wait is for the write itself,
    // which finishes later than the reset.
    state.reset();
    EXPECT_TRUE(waitUntil([&] { return savedRow() && savedRow()->scale == 3.0; }));
}

TEST_F(MapCanvasStateTest, RepeatedZoomsDuringTheAnimationBuildOnItsTarget) {
    auto state = openRestored();
    state->view().zoomBy(1.25);
    // 50 ms is inside the animation, so the scale lies strictly between start and target. The
    // second zoom must multiply the target, 1.25 * 1.25 = 1.5625; building on the scale reached
    // midway would give a smaller result that depends on when the key was pressed.
    timers.advance(50);
    const double midway = viewScale(state->view().matrix());
    EXPECT_GT(midway, 1.0);
    EXPECT_LT(midway, 1.25);
    state->view().zoomBy(1.25);
    // Asserted before it is dereferenced on the next line, since there is a target only while an
    // animation runs.
    ASSERT_TRUE(state->view().animationTarget());
    EXPECT_DOUBLE_EQ(viewScale(*state->view().animationTarget()), 1.5625);
    timers.advance(400);
    EXPECT_FALSE(state->view().isAnimating());
    EXPECT_DOUBLE_EQ(viewScale(state->view().matrix()), 1.5625);

    state->runShortcut(CanvasShortcut::resetZoom);
    // The reset is animated as well, so the scale is read after the same 400 ms that ended the
    // zoom above.
    timers.advance(400);
    EXPECT_DOUBLE_EQ(viewScale(state->view().matrix()), 1.0);
}

TEST_F(MapCanvasStateTest, FitNeverZoomsInBeyondOneAndShowsTheWholeSheet) {
    auto state = openRestored();
    // Without animations setMatrix and fitSheet take effect at once, and the matrix can be read
    // without stepping the timers.
    state->view().setAnimationsEnabled(false);
    // Starts from four times the size about the top left corner, so Fit has both the scale and the
    // position to correct.
    state->view().setMatrix(zoomAbout(state->view().matrix(), QPointF(0, 0), 4));
    state->view().fitSheet();
    EXPECT_DOUBLE_EQ(viewScale(state->view().matrix()), 1.0);
    for (const QPointF& centre : state->layout().positions) {
        const QPointF at = state->view().matrix().map(centre);
        // The free area runs from x 0 to 736 and from y 92 to 584, which leaves 92 units at the
        // top, 64 at the right and 16 at the bottom for the canvas controls. The check covers the
        // nodes' centres, not their whole boxes.
        EXPECT_TRUE(QRectF(0, 92, 800 - 64, 600 - 92 - 16).contains(at)) << at.x() << "," << at.y();
    }
}

// The badges are known before the first layout; the saved view must still be restored and kept.
TEST_F(MapCanvasStateTest, AMapWithAiBadgesRestoresItsSavedView) {
    runTask(scope.read(mapDatabaseProvider)->upsertAiContribution(aiContributionOnB("note")));
    run("INSERT INTO map_view_states (map_id, sheet_id, scale, centre_dx, centre_dy, saved_at) VALUES "
        "('m1', 's1', 2, 0, 0, 0)");

    auto state = openRestored();
    ASSERT_TRUE(state->savedView().isReady());
    // Shows that the badge really was in place in this run; without it the test would repeat the
    // plain restore.
    EXPECT_TRUE(state->measurer()->showsAiBadge(*state->findNode("b")));
    EXPECT_DOUBLE_EQ(viewScale(state->view().matrix()), 2.0);
}

TEST_F(MapCanvasStateTest, TheAiBadgeFollowsRowsWrittenAndDeletedWhileTheMapIsOpen) {
    auto state = openRestored();
    // Asks the canvas for its measurer and its node on each call, because a reload or a flush of
    // sizes can replace them while the test waits.
    const auto showsBadge = [&](const char* id) { return state->measurer()->showsAiBadge(*state->findNode(id)); };
    EXPECT_FALSE(showsBadge("b"));

    // A kind other than the one used in the restore test above: b gets its badge from a child_node
    // contribution too.
    const AiContributionsCompanion row = aiContributionOnB("child_node");
    runTask(scope.read(mapDatabaseProvider)->upsertAiContribution(row));
    ASSERT_TRUE(waitUntil([&] { return showsBadge("b"); })) << "an applied change shows its badges at once";
    EXPECT_FALSE(showsBadge("c"));
    // Kept to show later that the badge takes part in measuring: the card must become narrower
    // once the badge goes, not merely be painted without it.
    const double widthWithBadge = state->measurer()->measure(*state->findNode("b"), false).width();

    // The review's Undo deletes the rows of the change: the badge goes with them.
    scope.read(newContributionIds(QStringLiteral("s1")))->set({QStringLiteral("r1")});
    // The true asks for the change to be undone rather than kept. Which rows go is decided by the
    // sheet's set of new contribution ids, filled with r1 just above.
    runTask(dismissAiReview(scope, QStringLiteral("m1"), true));
    ASSERT_TRUE(waitUntil([&] { return !showsBadge("b"); }));
    EXPECT_LT(state->measurer()->measure(*state->findNode("b"), false).width(), widthWithBadge)
        << "the card gives the badge's room back";

    // A redo writes the rows again without telling anyone: the badge still comes back.
    runTask(scope.read(mapDatabaseProvider)->upsertAiContribution(row));
    EXPECT_TRUE(waitUntil([&] { return showsBadge("b"); }));
}

// The sheet's node cards as the canvas paints them now.
QImage paintedSheet(MapCanvasState& state) {
    // A new QImage holds uninitialised pixels, so the fill is what lets two paintings of the same
    // state compare equal. The tests compare whole images, which catches a difference in colour,
    // outline or place.
    QImage image(800, 600, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    paintSheet(painter, state.frame(canvasPaletteFrom(QPalette())), state.boxes(), state.view().matrix(),
               QRectF(0, 0, 800, 600));
    return image;
}

TEST_F(MapCanvasStateTest, TheSheetsAnalysisHighlightAndStaleNodesArePaintedUntilCleared) {
    // Marks b itself as stale in its stored attributes before the canvas loads it. The stale mark
    // must still stay hidden until the sheet's own set of stale nodes names b.
    const QList<NodeAttribute> marked = {{QStringLiteral("twl.analysisKey"), QStringLiteral("src/b")},
                                         {QStringLiteral("twl.analysisStale"), QStringLiteral("1")}};
    run(QStringLiteral("UPDATE nodes SET attributes_json = ? WHERE id = 'b'"), {storedJsonText(marked)});
    auto state = openRestored();
    // Counts the canvas's change signals, so the checks below can tell one repaint from several
    // and from none.
    int repaints = 0;
    QObject::connect(state.get(), &MapCanvasState::changed, [&] { ++repaints; });
    // The baseline is painted with b's stale attribute already loaded, so returning to this image
    // later means that both highlight and stale mark are gone.
    const QImage plain = paintedSheet(*state);
    const auto highlight = scope.read(analysisHighlight(QStringLiteral("s1")));
    const auto stale = scope.read(analysisStaleNodes(QStringLiteral("s1")));
    const auto review = scope.read(aiTouchedNodeIds(QStringLiteral("s1")));

    // Another sheet's states leave this canvas alone.
    scope.read(analysisHighlight(QStringLiteral("s2")))->set({QStringLiteral("a")});
    // Both sets name nodes that exist on this sheet too; only the sheet id they are stored under
    // keeps them away from this canvas.
    scope.read(analysisStaleNodes(QStringLiteral("s2")))->set({QStringLiteral("b")});
    EXPECT_EQ(repaints, 0);
    EXPECT_TRUE(state->highlights().shownIds().isEmpty());
    EXPECT_TRUE(state->analysisMarksOfNode(QStringLiteral("b")).isEmpty()) << "stale shows only when the sheet says so";

    // Two ids arrive in one set, so one signal is expected, not one for each node.
    highlight->set({QStringLiteral("a"), QStringLiteral("a1")});
    EXPECT_EQ(repaints, 1);
    EXPECT_EQ(state->highlights().shownIds(), (QSet<QString>{"a", "a1"}));
    EXPECT_TRUE(state->highlights().reviewedIds().isEmpty()) << "a running analysis is no AI change to keep or undo";
    const QImage highlighted = paintedSheet(*state);
    EXPECT_NE(highlighted, plain);

    // Both highlights together, then each goes on its own.
    review->set({QStringLiteral("c")});
    // The shown ids are the union of the running analysis and the AI review. Emptying one source
    // must leave the other's ids: {a, a1, c} becomes {c} once the analysis highlight is cleared.
    EXPECT_EQ(state->highlights().shownIds(), (QSet<QString>{"a", "a1", "c"}));
    highlight->set({});
    EXPECT_EQ(state->highlights().shownIds(), QSet<QString>{"c"});
    review->set({});
    EXPECT_TRUE(state->highlights().shownIds().isEmpty());
    EXPECT_EQ(paintedSheet(*state), plain);

    // Taken afresh because the highlight steps above have raised the count several times.
    const int beforeStale = repaints;
    stale->set({QStringLiteral("b")});
    EXPECT_EQ(repaints, beforeStale + 1);
    const auto marks = state->analysisMarksOfNode(QStringLiteral("b"));
    // b also carries an analysis key, yet the stale state is the single mark it gets.
    ASSERT_EQ(marks.size(), 1);
    EXPECT_EQ(marks[0].kind, AnalysisMarkKind::stale);
    EXPECT_NE(paintedSheet(*state), plain) << "a stale node is dimmed and outlined";

    // The attribute on b is still stored; emptying the sheet's set is enough to take the mark and
    // the dimming away.
    stale->set({});
    EXPECT_TRUE(state->analysisMarksOfNode(QStringLiteral("b")).isEmpty());
    EXPECT_EQ(paintedSheet(*state), plain);
}

// Reported sizes change no computed one, so the layout after their flush measures nothing again.
TEST_F(MapCanvasStateTest, AFlushOfReportedSizesKeepsTheSizesComputedBefore) {
    auto state = openRestored();
    const int computed = state->measurer()->cachedSizeCount();
    // One computed size for each node of the sheet is the starting point. A second measurement of
    // a node, or a cache emptied by the flush, would show as a different count further down.
    ASSERT_EQ(computed, state->sheetNodes().size());
    const MapNode b = *state->shownNode("b")->node;
    state->onNodeMeasured(b, QSizeF(300, 80), false);
    timers.frame();
    EXPECT_EQ(state->measurer()->cachedSizeCount(), computed);
    // The reported size wins over the computed one, and the unchanged count shows that it is kept
    // apart from the computed sizes instead of replacing or adding to them.
    EXPECT_EQ(state->measurer()->measure(b, false), QSizeF(300, 80));
    EXPECT_EQ(state->shownNode("b")->rect.size(), QSizeF(300, 80));
}

// The first frame of a sheet reports every size its layout measured; only one that differs from
// the measured one is worth a layout of the sheet, on the window's thread.
TEST_F(MapCanvasStateTest, AFirstReportedSizeLaysTheSheetOutOnlyWhenItDiffersFromTheMeasuredOne) {
    // The extra is added to the size the canvas measured, and laidOut tells whether that
    // difference is worth a new layout. The tolerance is half a pixel, so 0.4 in both directions
    // stays below it and 30 exceeds it.
    struct Case {
        const char* name;
        QSizeF extra;
        bool laidOut;
    };
    for (const Case& c : {Case{"the measured size", QSizeF(0, 0), false}, Case{"within half a pixel", QSizeF(0.4, 0.4), false},
                          Case{"30 px wider", QSizeF(30, 0), true}}) {
        SCOPED_TRACE(c.name);
        auto state = openRestored();
        const MapNode b = *state->shownNode("b")->node;
        // Read afresh in each round, since reported sizes are published for the sheet and outlive
        // the canvas that reported them. The extra is then relative to what this canvas starts
        // with.
        const QSizeF measured = state->measurer()->measure(b, false);
        const auto measurerBefore = state->measurer();
        // The copy shares its data with the layout's own hash until that hash is replaced. This is
        // what lets the test see whether a layout ran at all, even one that would have produced
        // the same positions.
        const QHash<QString, QPointF> positionsBefore = state->layout().positions;
        state->onNodeMeasured(b, measured + c.extra, false);
        timers.frame();
        EXPECT_NE(state->measurer(), measurerBefore) << "the sizes are handed on";
        EXPECT_EQ(!state->layout().positions.isSharedWith(positionsBefore), c.laidOut);
        // A box grows by the 30 pixels only where a layout ran; the report that was 0.4 larger
        // leaves it at the measured width.
        EXPECT_DOUBLE_EQ(state->shownNode("b")->rect.width(), measured.width() + (c.laidOut ? c.extra.width() : 0));
    }
}

TEST_F(MapCanvasStateTest, SizesWithinHalfAPixelCauseNoLayoutAndManyReportsOneFlush) {
    auto state = openRestored();
    const MapNode a = *state->shownNode("a")->node;
    const MapNode b = *state->shownNode("b")->node;
    const QSizeF aSize = state->measurer()->measure(a, false);
    // The first report of a node is flushed even when it equals the measured size, so it is sent
    // and flushed before the measurer is noted as the baseline.
    state->onNodeMeasured(a, aSize, false);
    timers.frame();
    const auto measurerAfterFirst = state->measurer();

    state->onNodeMeasured(a, aSize + QSizeF(0.4, 0.4), false);
    // The size is compared with the one already reported for a, so this report is dropped without
    // anything being queued for the next frame.
    EXPECT_FALSE(timers.anyDueWithin(0)) << "a report within 0.5 px queued a flush";

    state->onNodeMeasured(a, aSize + QSizeF(30, 0), false);
    state->onNodeMeasured(b, QSizeF(300, 80), false);
    // Both reports are waiting when this one frame runs, so a single flush has to take them
    // together.
    timers.frame();
    EXPECT_NE(state->measurer(), measurerAfterFirst);
    const auto measurerAfterFlush = state->measurer();
    EXPECT_EQ(state->measurer()->measure(b, false), QSizeF(300, 80));
    // A frame without new reports must leave the measurer alone. If the two reports had been split
    // over two flushes, the second would replace it here.
    timers.frame();
    EXPECT_EQ(state->measurer(), measurerAfterFlush) << "two reports in one frame flushed twice";
    // The flush publishes the sheet's sizes, and they outlive the canvas.
    state.reset();
    // Read after the canvas is gone, from the scope. The size of a is the one with 30 added; the
    // dropped 0.4 report has left no trace.
    const auto published = scope.read(measuredSizesBySheet("s1"))->state();
    EXPECT_EQ(published.value("b").size, QSizeF(300, 80));
    EXPECT_EQ(published.value("a").size, aSize + QSizeF(30, 0));
}

TEST_F(MapCanvasStateTest, DroppingANodeOnAnotherReparentsItThroughTheHistoryAndReloads) {
    auto state = openRestored();
    const QPointF b = state->layout().positions.value("b");
    state->drag().start("b");
    EXPECT_TRUE(state->drag().interactionLocked());
    // The false result says that the scroll was refused, as the lock applies from the start of the
    // drag and not just after the drop.
    EXPECT_FALSE(state->view().scroll(QPointF(0, 50), false, QPointF())) << "a wheel acted during a drag";
    // Onto a's first child: 70 units from it is near enough.
    const QPointF a1 = state->layout().positions.value("a1");
    // update takes a step that adds to the move so far. The node stands 70 units to the right of
    // a1, then 200 after the step of 130, then 70 again after the step back, and a1 is the target
    // only while it is within 80.
    state->drag().update(a1 - b + QPointF(70, 0));
    EXPECT_EQ(state->drag().dropTargetId(), QString("a1"));
    state->drag().update(QPointF(130, 0));
    EXPECT_FALSE(state->drag().dropTargetId()) << "nothing lies within 80 units";
    state->drag().update(QPointF(-130, 0));
    EXPECT_EQ(state->drag().dropTargetId(), QString("a1"));
    state->drag().end();
    EXPECT_TRUE(state->drag().interactionLocked()) << "the dropped node must stay put until the reload";
    // The drop runs as a command: the database work has to finish first, then the frames below
    // bring in the reloaded document, which is what releases the lock.
    settle();
    ASSERT_TRUE(waitUntil([&] {
        timers.frame();
        return !state->drag().interactionLocked();
    }));
    EXPECT_EQ(scalar("SELECT parent_id FROM nodes WHERE id = 'b'"), SqlValue(QStringLiteral("a1")));
    const auto reloaded = state->shownNode("b");
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->node->parentId, QString("a1"));
    // Going through the history means exactly one entry, so one undo is enough for the user to
    // take the drop back.
    EXPECT_EQ(scope.read(undoHistoryFor("m1"))->undoStack().size(), 1);
}

// A drop across branches expands a collapsed target, realigns it and the old parent, all as one
// undo entry that one undo takes back whole.
TEST_F(MapCanvasStateTest, ADropAcrossBranchesExpandsTheTargetAndRealignsBothParentsAsOneEntry) {
    // Set before the canvas opens, so the drop meets a collapsed target and has to expand it.
    run("UPDATE nodes SET collapsed = 1 WHERE id = 'c'");
    auto state = openRestored();
    const QPointF a1 = state->layout().positions.value("a1");
    const QPointF c = state->layout().positions.value("c");
    state->drag().start("a1");
    state->drag().update(c - a1 + QPointF(20, 0));
    ASSERT_EQ(state->drag().dropTargetId(), QString("c"));
    state->drag().end();
    settle();
    EXPECT_EQ(scalar("SELECT parent_id FROM nodes WHERE id = 'a1'"), SqlValue(QStringLiteral("c")));
    EXPECT_EQ(scalar("SELECT collapsed FROM nodes WHERE id = 'c'"), SqlValue(qint64(0)));
    // A null position_x stands for a node without a stored place. The drop writes places for a1
    // below its new parent c and for a2, the child left behind below a.
    EXPECT_FALSE(isNull(scalar("SELECT position_x FROM nodes WHERE id = 'a1'"))) << "the new parent was realigned";
    EXPECT_FALSE(isNull(scalar("SELECT position_x FROM nodes WHERE id = 'a2'"))) << "the old parent was realigned";
    auto history = scope.read(undoHistoryFor("m1"));
    ASSERT_EQ(history->undoStack().size(), 1);

    // One undo must restore the parent, the collapsed flag and the missing positions together. If
    // the realignment were an entry of its own, a2 would keep its stored place or a1 its new
    // parent.
    runTask(undoLastCommand(scope, "m1"));
    settle();
    EXPECT_EQ(scalar("SELECT parent_id FROM nodes WHERE id = 'a1'"), SqlValue(QStringLiteral("a")));
    EXPECT_EQ(scalar("SELECT collapsed FROM nodes WHERE id = 'c'"), SqlValue(qint64(1)));
    EXPECT_TRUE(isNull(scalar("SELECT position_x FROM nodes WHERE id = 'a2'")));
}

// Moving a node deeper below its old parent leaves the old parent's other children alone.
TEST_F(MapCanvasStateTest, ADropDeeperBelowTheOldParentDoesNotRealignIt) {
    auto state = openRestored();
    // b moves from root to a2, and a2 already lies below root by way of a. The old parent is
    // therefore an ancestor of the new one, and c, still its child, must not be given a stored
    // position.
    const QPointF b = state->layout().positions.value("b");
    const QPointF a2 = state->layout().positions.value("a2");
    state->drag().start("b");
    state->drag().update(a2 - b + QPointF(20, 0));
    ASSERT_EQ(state->drag().dropTargetId(), QString("a2"));
    state->drag().end();
    settle();
    EXPECT_EQ(scalar("SELECT parent_id FROM nodes WHERE id = 'b'"), SqlValue(QStringLiteral("a2")));
    EXPECT_TRUE(isNull(scalar("SELECT position_x FROM nodes WHERE id = 'c'"))) << "root's children were realigned";
}

TEST_F(MapCanvasStateTest, DraggingTheRootPansAndStoresNothing) {
    auto state = openRestored();
    const QTransform before = state->view().matrix();
    state->drag().start("root");
    state->drag().update(QPointF(30, 20));
    EXPECT_FALSE(state->drag().dropTargetId());
    state->drag().end();
    // Compared exactly: the step of the drag is applied to the view matrix as a pan, and the root
    // keeps its place on the sheet.
    EXPECT_EQ(state->view().matrix(), panBy(before, QPointF(30, 20)));
    // Gives a command that might have been issued by mistake the time to reach the history before
    // the stack is checked.
    settle();
    EXPECT_TRUE(scope.read(undoHistoryFor("m1"))->undoStack().isEmpty());
    timers.frame();
    EXPECT_FALSE(state->drag().interactionLocked());
}

// While the menu is open or a node is dragged the layout waits, but the frame already shows the
// reloaded document: its boxes must be those of the nodes it now holds.
TEST_F(MapCanvasStateTest, ADocumentReloadedWhileTheLayoutWaitsIsShownWithItsOwnNodes) {
    auto state = openRestored();
    // The points are noted in viewport coordinates while the old layout is shown. The view does
    // not change while the menu is open, so the same points must still hit c and a2 afterwards.
    const QPointF c = state->view().matrix().map(state->shownNode("c")->rect.center());
    const QPointF a2 = state->view().matrix().map(state->shownNode("a2")->rect.center());
    state->setMenuOpen(true);
    MapDocument fewer = state->document();
    // Taking a node out of the list moves those behind it forward by one. Boxes refer to their
    // nodes by index, so a box left over from the old document could answer with a different node
    // or point past the end.
    fewer.nodes.removeIf([](const MapNode& node) { return node.id == QStringLiteral("b"); });
    state->setDocument(fewer);
    // Confirms that the layout really is waiting; the hits and lookups below are meant for this
    // state in particular.
    ASSERT_TRUE(state->layoutPending());
    EXPECT_EQ(state->nodeAtViewportPoint(c), QString("c"));
    EXPECT_EQ(state->nodeAtViewportPoint(a2), QString("a2"));
    EXPECT_FALSE(state->shownNode("b"));
    ASSERT_TRUE(state->shownNode("a2"));
    EXPECT_EQ(state->shownNode("a2")->node->id, QString("a2"));
    // The picture is not compared with anything. Painting runs the frame and the boxes of the
    // waiting state through the paint code, which looks nodes up by the same indices.
    QImage image(800, 600, QImage::Format_ARGB32);
    QPainter painter(&image);
    paintSheet(painter, state->frame(CanvasPalette{}), state->boxes(), state->view().matrix(), QRectF(0, 0, 800, 600));
    // Closing the menu runs the waiting layout at once, without a frame in between.
    state->setMenuOpen(false);
    EXPECT_FALSE(state->layoutPending());
}

// A change that moves the selected node holds the rest of the map still, also when it arrived while
// the menu was open and its layout waited: the waiting frame already shows the new parents.
TEST_F(MapCanvasStateTest, AWaitingLayoutThatMovesTheSelectedNodeLeavesTheMapWhereItWas) {
    // Both paths have to agree. When the layout waits, the document already has the new parent by
    // the time the layout runs, so the move cannot be recognised by comparing parents at that
    // moment.
    for (const bool waits : {false, true}) {
        SCOPED_TRACE(waits ? "laid out when the menu closes" : "laid out at once");
        auto state = openRestored();
        state->selection().tap("c");
        const auto rootOnScreen = [&] { return state->view().matrix().map(state->layout().positions.value("root")); };
        const QPointF root = rootOnScreen();
        if (waits) state->setMenuOpen(true);
        // Edits a copy of the document and hands it over directly, so neither a command nor the
        // database plays a part in what is measured here.
        MapDocument moved = state->document();
        for (MapNode& node : moved.nodes)
            if (node.id == QStringLiteral("c")) node.parentId = QStringLiteral("a");
        state->setDocument(moved);
        if (waits) state->setMenuOpen(false);
        ASSERT_FALSE(state->layoutPending());
        ASSERT_EQ(state->findNode("c")->parentId, QString("a"));
        // The selected c gets a new place beside a's children, so holding c still would drag the
        // whole map along. The root is the fixed point to check instead, to within half a pixel.
        EXPECT_NEAR(rootOnScreen().x(), root.x(), 0.5);
        EXPECT_NEAR(rootOnScreen().y(), root.y(), 0.5);
    }
}

TEST_F(MapCanvasStateTest, ALayoutKeepsTheSelectedNodeWhereItWasOnScreen) {
    auto state = openRestored();
    state->selection().tap("c");
    const QPointF before = state->view().matrix().map(state->layout().positions.value("c"));
    // Six more children make a's branch taller and push its sibling c along the column. c keeps
    // its own parent, so here the selected node is the one held still on screen and the rest moves
    // around it, unlike in the test above.
    MapDocument grown = state->document();
    for (int i = 0; i < 6; ++i) {
        // A copy of the first node serves as a template; id, parent and text are replaced so that
        // the new ones are distinct nodes below a.
        MapNode extra = grown.nodes.first();
        extra.id = QStringLiteral("x%1").arg(i);
        extra.parentId = QStringLiteral("a");
        extra.text = QStringLiteral("grown %1").arg(i);
        grown.nodes.append(extra);
    }
    state->setDocument(grown);
    const QPointF after = state->view().matrix().map(state->layout().positions.value("c"));
    EXPECT_NEAR(after.x(), before.x(), 1e-6);
    EXPECT_NEAR(after.y(), before.y(), 1e-6);
    // An ordinary tap toggles, so the second one on c clears the selection. A secondary tap
    // selects, and repeating it keeps the node selected.
    state->selection().tap("c");
    EXPECT_FALSE(state->selection().nodeId()) << "a tap on the selected node clears the selection";
    state->selection().secondaryTap("c");
    state->selection().secondaryTap("c");
    EXPECT_EQ(state->selection().nodeId(), QString("c"));
}

// A command that moves the selected node (a drop, its undo, a delete that realigns the next sibling
// into the gap) moves that node on screen, never the rest of the map under it. The nodes stand where
// the start-up backfill stored them, as in every map the program has opened.
TEST_F(MapCanvasStateTest, ARelayoutThatMovesTheSelectedNodeLeavesTheMapWhereItWas) {
    // Must run before the canvas opens, so that the document it loads already carries the stored
    // positions.
    runTask(backfillNodePositions(database_, NodeSizeMeasurer()));
    auto state = openRestored();
    // Uses the current matrix and the current layout each time, so it follows a relayout and gives
    // the root's actual place on screen.
    const auto rootOnScreen = [&] { return state->view().matrix().map(state->layout().positions.value("root")); };
    const QPointF root = rootOnScreen();
    const auto expectRootStill = [&](const char* after) {
        EXPECT_NEAR(rootOnScreen().x(), root.x(), 0.5) << after;
        EXPECT_NEAR(rootOnScreen().y(), root.y(), 0.5) << after;
    };
    // a1 across to c, then back by undo: a1 stays selected throughout.
    const QPointF a1 = state->layout().positions.value("a1");
    state->drag().start("a1");
    state->drag().update(state->layout().positions.value("c") - a1 + QPointF(20, 0));
    ASSERT_EQ(state->drag().dropTargetId(), QString("c"));
    state->drag().end();
    // The lock ends with the reload, but the new parent is checked too, so the test goes on only
    // with the document that contains the drop.
    ASSERT_TRUE(reloadedUntil([&] {
        return !state->drag().interactionLocked() && state->findNode("a1")->parentId == QString("c");
    }));
    ASSERT_EQ(state->selection().nodeId(), QString("a1"));
    expectRootStill("the drop");
    // The undo moves the selected a1 once more, back below a, and so tests the same rule in the
    // other direction.
    state->runShortcut(CanvasShortcut::undo);
    ASSERT_TRUE(reloadedUntil([&] { return state->findNode("a1")->parentId == QString("a"); }));
    ASSERT_EQ(state->selection().nodeId(), QString("a1"));
    expectRootStill("the drop's undo");

    // The next sibling takes the selection and the gap: deleting and restoring a child of a, five times.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        state->selection().tap("a1");
        state->deleteBranch("a1");
        ASSERT_TRUE(reloadedUntil([&] { return !state->findNode("a1"); }));
        // a2 is the next sibling of the deleted a1 and takes its place in the column. The selected
        // node thus moves although the user did not touch it, and the root must still stay put.
        ASSERT_EQ(state->selection().nodeId(), QString("a2"));
        expectRootStill("the delete");
        // Each round ends where it began, so a small shift in a delete or its undo would add up
        // over the five rounds and pass the half pixel.
        state->runShortcut(CanvasShortcut::undo);
        ASSERT_TRUE(reloadedUntil([&] { return state->findNode("a1") != nullptr; }));
        expectRootStill("the delete's undo");
    }
}

// Deletes and folds are planned away from the window's thread: an undo, a redo or another action
// asked before the plan was pushed still comes after it, as the user asked them.
TEST_F(MapCanvasStateTest, AnUndoAskedWhileADeleteIsPlannedTakesThatDeleteBack) {
    runTask(backfillNodePositions(database_, NodeSizeMeasurer()));
    auto state = openRestored();
    const auto history = scope.read(undoHistoryFor(QStringLiteral("m1")));
    state->deleteBranch("a");
    // Asked without waiting, so the delete is still being planned and the history is empty at this
    // moment. An undo that ran straight away would find nothing to take back, and the delete would
    // then stand.
    state->runShortcut(CanvasShortcut::undo);
    ASSERT_TRUE(reloadedUntil([&] { return state->findNode("a") && state->findNode("a1"); }));
    // Asked before the delete was even pushed, the undo still selects the branch it brought back.
    EXPECT_EQ(state->selection().nodeId(), QStringLiteral("a"));
    // Nothing left to undo and one entry to redo show that the delete was pushed first and then
    // undone, not skipped.
    EXPECT_FALSE(history->canUndo());
    ASSERT_EQ(history->redoStack().size(), 1);
    EXPECT_EQ(history->redoStack().last()->label(), QStringLiteral("Delete node"));

    // The delete of c empties the redo stack before the redo asked after it runs.
    state->deleteBranch("c");
    // At the time of asking there is still a delete of a to redo. Run in the order asked, the
    // delete of c comes first and clears it; run too early, the redo would remove a again.
    state->runShortcut(CanvasShortcut::redo);
    ASSERT_TRUE(reloadedUntil([&] { return !state->findNode("c"); }));
    // Gives a late redo the chance to do its work before the test concludes that a is still there.
    settle();
    EXPECT_TRUE(state->findNode("a"));
    EXPECT_FALSE(history->canRedo());
    ASSERT_EQ(history->undoStack().size(), 1);
}

// The user asked for the delete: a canvas closed while it is planned still has it saved, once.
TEST_F(MapCanvasStateTest, ADeleteAskedJustBeforeTheCanvasClosedIsSaved) {
    auto state = openRestored();
    state->deleteBranch("a");
    // Closes the canvas right after the request, so finishing the plan and pushing the command
    // cannot depend on the canvas still existing.
    state.reset();
    settle();
    const auto history = scope.read(undoHistoryFor(QStringLiteral("m1")));
    ASSERT_EQ(history->undoStack().size(), 1);
    EXPECT_EQ(history->undoStack().last()->label(), QStringLiteral("Delete node"));
    // Read back from the database, as there is no canvas left to ask: a, a1 and a2 are gone and
    // three of the six nodes remain.
    const MapDocument stored = loadDocument();
    EXPECT_EQ(stored.nodes.size(), 3) << "root, b and c";
}

// Children added to c pushed its siblings apart to make room; once the last of them is deleted, c
// stands again where the column puts a leaf after b, and one undo takes the last delete back.
TEST_F(MapCanvasStateTest, DeletingTheLastChildrenPlacesTheNodeAgainAsALeafOfItsSize) {
    runTask(backfillNodePositions(database_, NodeSizeMeasurer()));
    auto state = openRestored();
    const auto box = [&](const char* id) { return state->shownNode(QString::fromLatin1(id))->rect; };
    // The gap between the boxes of b and c while c is still a leaf; the room made for the children
    // is measured against it.
    const double leafGap = box("c").top() - box("b").bottom();
    for (int i = 0; i < 4; ++i) {
        // The count is taken before each addition and the reload awaited after it, so the next
        // child is planned on a sheet that already holds the previous one.
        const qsizetype count = state->sheetNodes().size();
        state->addChild("c");
        ASSERT_TRUE(reloadedUntil([&] { return state->sheetNodes().size() == count + 1; }));
    }
    ASSERT_GT(box("c").top() - box("b").bottom(), leafGap + 40) << "the room made for c's children";
    // Noted after the additions have pushed the siblings apart, because what must not move them is
    // the deletions.
    const QPointF a = state->layout().positions.value("a");
    const QPointF b = state->layout().positions.value("b");
    // The ids are collected first: they are made up when the children are added, and the list of
    // nodes being read changes with each deletion.
    QStringList children;
    for (const MapNode& node : state->sheetNodes())
        if (node.parentId == QString("c")) children.append(node.id);
    double cWithChild = 0;
    for (const QString& child : children) {
        const qsizetype count = state->sheetNodes().size();
        // Overwritten in each round, so after the loop it holds where c stood with its one
        // remaining child. That is the place the undo at the end has to restore.
        cWithChild = state->layout().positions.value("c").y();
        state->deleteBranch(child);
        ASSERT_TRUE(reloadedUntil([&] { return state->sheetNodes().size() == count - 1; }));
    }
    // 18 is the gap the column leaves between two leaf boxes. It is measured from edge to edge, so
    // it holds whatever the height of the cards.
    EXPECT_NEAR(box("c").top() - box("b").bottom(), 18, 0.5);
    EXPECT_EQ(state->layout().positions.value("a"), a) << "the siblings stay";
    EXPECT_EQ(state->layout().positions.value("b"), b) << "the siblings stay";

    state->runShortcut(CanvasShortcut::undo);
    // The undo brings back the last deleted child alone, which makes seven nodes: the original six
    // and that child.
    ASSERT_TRUE(reloadedUntil([&] { return state->sheetNodes().size() == 7; }));
    EXPECT_NEAR(state->layout().positions.value("c").y(), cWithChild, 0.5) << "the undo puts c back with its child";
}

// Each branch of the root takes the next palette colour, once per id, through parent ids.
// A canvas given its sheet prepared on a worker shows what one that laid the sheet out itself
// shows: the same boxes at the same places, relations, branch colours and hits. AI badges known before its
// first layout (the ids of an open map are cached) widen the boxes the worker made without them.
TEST_F(MapCanvasStateTest, APreparedSheetShowsTheBoxesColoursAndHitsOfOneLaidOutHere) {
    struct Case {
        const char* name;
        bool aiBadgeOnB;
    };
    for (const Case& c : {Case{"no AI badges", false}, Case{"an AI badge known before the first layout", true}}) {
        SCOPED_TRACE(c.name);
        if (c.aiBadgeOnB) {
            runTask(scope.read(mapDatabaseProvider)->upsertAiContribution(aiContributionOnB("note")));
            // This canvas serves to load the AI ids into the scope. The two opened further down
            // then know the badge when they are constructed, before their first layout, which is
            // the case under test.
            const auto first = open(&scope);
            ASSERT_TRUE(waitUntil([&] { return first->measurer()->showsAiBadge(*first->findNode("b")); }));
        }
        MapDocument document = loadDocument();
        document.settings.edgeColorConfiguration = {QStringLiteral("#E53935"), QStringLiteral("#43A047")};
        // e1 joins two nodes of the sheet. e2 ends at an id that no node has, so it must not
        // appear among the frame's relations and the count stays at one.
        document.edges = {MapEdge{QStringLiteral("e1"), QStringLiteral("m1"), QStringLiteral("s1"), QStringLiteral("a1"),
                                  QStringLiteral("c")},
                          MapEdge{QStringLiteral("e2"), QStringLiteral("m1"), QStringLiteral("s1"), QStringLiteral("a1"),
                                  QStringLiteral("elsewhere")}};
        const auto prepared = runTask(prepareSheet(document, 0));
        // here lays the sheet out itself; ahead is given the prepared sheet. Apart from that both
        // get the same document, scope and timing.
        MapCanvasState here(&scope, document, 0, timers.timing());
        MapCanvasState ahead(&scope, document, 0, timers.timing(), nullptr, prepared);
        // Checked without a frame in between: the badge has to be known from construction, or the
        // wider box would only come with a later layout.
        ASSERT_EQ(ahead.measurer()->showsAiBadge(*ahead.findNode("b")), c.aiBadgeOnB);

        // Rebuilt from the nodes, positions and measurer that ahead holds now. If the badge had
        // changed the measurer but not the boxes, the scene would differ from this one.
        const SheetScene expected =
            sheetSceneOf(ahead.sheetNodes(), ahead.layout().positions, ahead.rootId(), *ahead.measurer());
        ASSERT_EQ(ahead.scene().size(), expected.nodes.size());
        for (int i = 0; i < expected.nodes.size(); ++i) {
            EXPECT_EQ(ahead.scene()[i].index, expected.nodes[i].index);
            EXPECT_EQ(ahead.scene()[i].rect, expected.nodes[i].rect);
        }
        const SheetFrame shown = ahead.frame(CanvasPalette{});
        ASSERT_EQ(shown.relations->size(), 1);
        EXPECT_EQ(shown.relations->first().id, QStringLiteral("e1"));
        EXPECT_EQ(*shown.branchColours, *here.frame(CanvasPalette{}).branchColours);
        // a is the root's first branch and takes the first palette colour, #E53935, and a1
        // inherits it from its parent.
        EXPECT_EQ(shown.branchColours->value("a1"), QColor(0xE5, 0x39, 0x35));
        if (c.aiBadgeOnB) {
            // Looks b up in the worker's own scene through the index into the prepared nodes. Its
            // box was made without the badge, so the canvas must show a wider one.
            const auto worker = std::find_if(prepared->scene.nodes.cbegin(), prepared->scene.nodes.cend(),
                                             [&](const SceneNode& n) { return prepared->nodes->nodes()[n.index].id == "b"; });
            ASSERT_NE(worker, prepared->scene.nodes.cend());
            EXPECT_GT(ahead.shownNode("b")->rect.width(), worker->rect.width());
        } else {
            EXPECT_EQ(ahead.layout().positions, here.layout().positions);
        }
        for (const MapNode& node : ahead.sheetNodes()) {
            SCOPED_TRACE(node.id.toStdString());
            const auto box = ahead.shownNode(node.id);
            ASSERT_TRUE(box.has_value());
            if (!c.aiBadgeOnB) {
                EXPECT_EQ(box->rect, here.shownNode(node.id)->rect);
            }
            // Hit-tests the centre of each box through the view, so a lookup grid that did not
            // match the adjusted boxes would be noticed.
            const QPointF centre = ahead.view().matrix().map(box->rect.center());
            EXPECT_EQ(ahead.nodeAtViewportPoint(centre), node.id);
        }
    }
}

// A sheet too large to lay out on the window's thread is laid out again on a worker after each
// edit, with the sizes this canvas measured: it shows what a canvas that laid the edited map out
// itself shows, also when a second edit's reload overtakes the first's.
TEST_F(MapCanvasStateTest, ALargeSheetReloadedAfterEditsShowsWhatOneLaidOutHereShows) {
    MapDocument document = loadDocument();
    // Fills the sheet up to exactly the size at which it is laid out on a worker, with up to four
    // children for each added node: n0 to n3 hang from b, n4 to n7 from n0 (4 / 4 - 1 = 0), n8
    // from n1.
    for (int i = 0; document.nodes.size() < kPreparedSheetMinimum; ++i) {
        MapNode node = document.nodes.first();
        node.id = QStringLiteral("n%1").arg(i);
        node.parentId = i < 4 ? QStringLiteral("b") : QStringLiteral("n%1").arg(i / 4 - 1);
        node.text = QStringLiteral("Topic %1").arg(i);
        document.nodes << node;
    }
    runTask(scope.read(mapDatabaseProvider)->saveMapDocument(document));
    runTask(backfillNodePositions(database_, NodeSizeMeasurer()));
    // Drops the cached document, so that the canvas opens with the enlarged sheet and its stored
    // positions and not with the six nodes read earlier.
    scope.invalidate(mapDocumentProvider(QStringLiteral("m1")));
    auto state = openRestored();
    ASSERT_EQ(state->sheetNodes().size(), kPreparedSheetMinimum);
    const QString longer = QStringLiteral("A title long enough to widen its card");
    // The two edits follow each other without a wait, so the second reload can arrive while the
    // first one's layout is still with the worker. A result made for the earlier document must not
    // be what is shown in the end.
    state->renameNode("a1", longer);
    state->renameNode("n7", longer);
    ASSERT_TRUE(reloadedUntil([&] { return state->findNode("a1")->text == longer && state->findNode("n7")->text == longer; }));
    // Both texts can be in the document before the last layout has landed, so remaining work and
    // one more frame are let through before the comparison.
    settle();
    timers.frame();

    // Opened on the stored result without a prepared sheet, so it lays out the edited map itself
    // and serves as the reference.
    MapCanvasState here(&scope, loadDocument(), 0, timers.timing());
    ASSERT_EQ(state->sheetNodes().size(), here.sheetNodes().size());
    EXPECT_EQ(state->layout().positions, here.layout().positions);
    EXPECT_GT(state->shownNode("a1")->rect.width(), here.shownNode("a2")->rect.width() + 50) << "the card took the text";
    for (const MapNode& node : here.sheetNodes()) {
        SCOPED_TRACE(node.id.toStdString());
        const auto box = state->shownNode(node.id);
        ASSERT_TRUE(box.has_value());
        // Fatal on purpose fitting for a large sheet: the first box that differs ends the test
        // instead of filling the log with the rest.
        ASSERT_EQ(box->rect, here.shownNode(node.id)->rect);
    }
}

TEST(BranchColours, EachFirstLevelBranchTakesThePaletteInTurn) {
    const QColor red(0xE5, 0x39, 0x35);
    const QColor green(0x43, 0xA0, 0x47);
    MapSettings settings;
    settings.edgeColorConfiguration = {QStringLiteral("#E53935"), QStringLiteral("#43A047")};
    MapNode floatingNode = makeNode("F", "root");
    floatingNode.nodeType = NodeType::floating;
    // expected lists just the nodes that take a colour. Together with the size check below, a node
    // missing from it must be missing from the result as well.
    struct Case {
        const char* name;
        QList<MapNode> nodes;
        QHash<QString, QColor> expected;
    };
    // With two colours the third branch starts over, so A and C are red and B is green, and
    // children inherit. A floating branch does not use up a colour: A after F still gets red. C
    // and D point at each other and are not reached from the root. X is listed under B first, but
    // A's branch comes before B's, so X and X1 are red.
    const QList<Case> cases{
        {"the palette repeats after its last colour",
         {makeNode("root"), makeNode("A", "root"), makeNode("B", "root"), makeNode("C", "root"), makeNode("A1", "A"),
          makeNode("C1", "C")},
         {{"A", red}, {"A1", red}, {"B", green}, {"C", red}, {"C1", red}}},
        {"floating nodes and what hangs from them take none",
         {makeNode("root"), floatingNode, makeNode("F1", "F"), makeNode("A", "root")},
         {{"A", red}}},
        {"cycles and the root's id end a walk",
         {makeNode("root"), makeNode("A", "root"), makeNode("B", "A"), makeNode("A", "B"), makeNode("root", "B"),
          makeNode("C", "D"), makeNode("D", "C")},
         {{"A", red}, {"B", red}}},
        {"a repeated id keeps its first branch's colour",
         {makeNode("root"), makeNode("A", "root"), makeNode("B", "root"), makeNode("X", "B"), makeNode("X", "A"),
          makeNode("X1", "X")},
         {{"A", red}, {"B", green}, {"X", red}, {"X1", red}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QHash<QString, QColor> colours = branchColoursOf(c.nodes, settings, QStringLiteral("root"));
        EXPECT_EQ(colours.size(), c.expected.size());
        for (auto it = c.expected.cbegin(); it != c.expected.cend(); ++it)
            EXPECT_EQ(colours.value(it.key()), it.value()) << qPrintable(it.key());
    }
    // Default settings hold no palette here, and the result is then empty instead of falling back
    // to a colour.
    EXPECT_TRUE(branchColoursOf(cases.first().nodes, MapSettings{}, QStringLiteral("root")).isEmpty());
}

// A scene read from the layout by node is the one read from its positions by id, also where ids
// repeat (the last placed node with an id gives its place), parents are missing, float or form a
// cycle, and where a node is stored far away.
TEST(SheetScenes, ReadByNodeTheyMatchTheOnesReadByIdFromTheLayout) {
    MapNode floatingNode = makeNode("F", "root");
    floatingNode.nodeType = NodeType::floating;
    // Stored coordinates far from the rest of the tree make sure that the scene's grids also hold
    // a node well outside the usual extent.
    MapNode far = makeNode("far", "A");
    far.positionX = 5000;
    far.positionY = -4000;
    struct Case {
        const char* name;
        QList<MapNode> nodes;
    };
    const QList<Case> cases{
        {"a plain tree with a node stored far away",
         {makeNode("root"), makeNode("A", "root"), makeNode("B", "root"), makeNode("A1", "A"), far}},
        {"repeated ids, the root's among them",
         {makeNode("root"), makeNode("A", "root"), makeNode("B", "root"), makeNode("A", "B"), makeNode("root", "B"),
          makeNode("A2", "A")}},
        {"a floating branch, a missing parent and a cycle",
         {makeNode("root"), floatingNode, makeNode("F1", "F"), makeNode("lost", "nowhere"), makeNode("C", "D"),
          makeNode("D", "C"), makeNode("A", "root")}},
        {"no node has the root's id: the first is laid out as the root, but boxed as none",
         {makeNode("top"), makeNode("A", "top"), makeNode("B", "top")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NodeSizeMeasurer measurer;
        const QString rootId = QStringLiteral("root");
        // Places the nodes once and can then give its result both by id and by node. By id,
        // repeated ids share one entry, which is where the two ways of reading could drift apart.
        const SheetPlacement placement(c.nodes, rootId, measurer);
        const LayoutResult layout = placement.result();
        EXPECT_EQ(layout.positions, computeSheetLayout(c.nodes, rootId, &measurer).positions);
        const SheetScene expected = sheetSceneOf(c.nodes, layout.positions, rootId, measurer);
        const SheetScene byNode = sheetSceneOf(c.nodes, placement.nodeCentres(), rootId, measurer);
        // The third scene takes its sizes from the placement instead of asking the measurer again,
        // and has to come out with the same boxes.
        const SheetScene sized =
            sheetSceneOf(c.nodes, placement.nodeCentres(), rootId, measurer, placement.sceneSizes());
        ASSERT_EQ(byNode.nodes.size(), expected.nodes.size());
        ASSERT_EQ(sized.nodes.size(), expected.nodes.size());
        for (int i = 0; i < expected.nodes.size(); ++i) {
            EXPECT_EQ(byNode.nodes[i].index, expected.nodes[i].index);
            EXPECT_EQ(byNode.nodes[i].rect, expected.nodes[i].rect);
            EXPECT_EQ(sized.nodes[i].rect, expected.nodes[i].rect) << "with the placement's sizes";
        }
        EXPECT_EQ(byNode.indexById, expected.indexById);
        EXPECT_EQ(sized.indexById, expected.indexById);
        // Reaches a million units to each side, so it also covers the node stored at (5000,
        // -4000), and the query returns the grid's whole content.
        const QRectF everywhere(-1e6, -1e6, 2e6, 2e6);
        EXPECT_EQ(byNode.nodeGrid.itemsIn(everywhere), expected.nodeGrid.itemsIn(everywhere));
        // Without links on both sides the comparison on the next line would hold for two empty
        // lists and say nothing.
        EXPECT_FALSE(expected.linkGrid.itemsIn(everywhere).isEmpty());
        EXPECT_EQ(byNode.linkGrid.itemsIn(everywhere), expected.linkGrid.itemsIn(everywhere));
        for (int i = 0; i < expected.nodes.size(); ++i) {
            // Asks again close around each box, which checks that links are filed in the same
            // places and not just that the same links exist.
            const QRectF near = expected.nodes[i].rect.adjusted(-1, -1, 1, 1);
            EXPECT_EQ(byNode.linkGrid.itemsIn(near), expected.linkGrid.itemsIn(near));
        }
    }
}

// A sheet laid out again with the sizes measured ahead by a measurer that laid it out before it
// changed gets the places and boxes a fresh measurer gives it.
TEST(SheetScenes, LaidOutWithSizesMeasuredAheadTheyMatchAFreshLayout) {
    // Builds a tree whose first four nodes hang from the root and the others from n((i - 1) / 4),
    // so n5 to n8 hang from n1. The suffix goes to each seventh title; an empty one gives the
    // sheet as it was before the change.
    const auto sheet = [](int count, const QString& suffix) {
        QList<MapNode> nodes{makeNode("root")};
        for (int i = 1; i < count; ++i) {
            MapNode node = makeNode(QStringLiteral("n%1").arg(i), i <= 4 ? QStringLiteral("root")
                                                                           : QStringLiteral("n%1").arg((i - 1) / 4));
            node.text = QStringLiteral("Topic %1%2").arg(i).arg(i % 7 == 0 ? suffix : QString());
            nodes.append(node);
        }
        return nodes;
    };
    // Stays 100 nodes above the minimum for measuring ahead, so the test is not left with a sheet
    // too small for it.
    const int count = NodeSizeMeasurer::kMeasureAheadMinimum + 100;
    const QString rootId = QStringLiteral("root");
    NodeSizeMeasurer kept;
    // Fills this measurer with the sizes of the unchanged sheet. For the changed nodes those sizes
    // are out of date, and using one of them would show as a wrong box below.
    computeSheetLayout(sheet(count, QString()), rootId, &kept);
    for (const auto& [name, nodes] :
         {std::pair{"a few titles longer", sheet(count, QStringLiteral(" with a title long enough to wrap"))},
          std::pair{"the root retitled and a node of its id added",
                    [&] {
                        QList<MapNode> n = sheet(count, QString());
                        n[0].text = QStringLiteral("The root, retitled at length");
                        // A second node with the root's id, placed below n3 and with a text of its
                        // own. A size remembered by id alone would be given to both.
                        MapNode twin = makeNode("root", "n3");
                        twin.text = QStringLiteral("Twin");
                        n.append(twin);
                        return n;
                    }()}}) {
        SCOPED_TRACE(name);
        // Each case works on its own copy, so the sizes measured for the first do not help or
        // disturb the second.
        NodeSizeMeasurer ahead(kept);
        // Gives one size for each entry of the list, not for each id, which is why the twin counts
        // and the sizes can be handed to the placement alongside the nodes.
        const std::vector<QSizeF> sizes = ahead.measureAhead(nodes, rootId);
        ASSERT_EQ(qsizetype(sizes.size()), nodes.size());
        const SheetPlacement placement(nodes, rootId, ahead, sizes);
        NodeSizeMeasurer fresh;
        const LayoutResult layout = computeSheetLayout(nodes, rootId, &fresh);
        EXPECT_EQ(placement.result().positions, layout.positions);
        EXPECT_EQ(placement.result().canvasSize, layout.canvasSize);
        const SheetScene expected = sheetSceneOf(nodes, layout.positions, rootId, fresh);
        const SheetScene scene = sheetSceneOf(nodes, placement.nodeCentres(), rootId, ahead, placement.sceneSizes());
        ASSERT_EQ(scene.nodes.size(), expected.nodes.size());
        for (int i = 0; i < expected.nodes.size(); ++i) {
            EXPECT_EQ(scene.nodes[i].index, expected.nodes[i].index);
            EXPECT_EQ(scene.nodes[i].rect, expected.nodes[i].rect);
        }
        EXPECT_EQ(scene.indexById, expected.indexById);
    }
}

}  // namespace

TEST(SelectionAfterRemoval, TheNextSiblingElseThePreviousElseTheParent) {
    MapNode floating = makeNode("F", "root");
    floating.nodeType = NodeType::floating;
    // Below root the order is a, the floating F, b and c. F stands between a and b to show that an
    // ordinary node's neighbours are looked for among ordinary siblings.
    const QList<MapNode> nodes{makeNode("root"), makeNode("a", "root"), makeNode("a1", "a"), floating,
                               makeNode("b", "root"),   makeNode("c", "root"), makeNode("b1", "b")};
    struct Case {
        const char* removed;
        QSet<QString> alsoGone;
        std::optional<QString> expected;
    };
    // a hands over to b, passing F by. c is the last and falls back to b, and b falls back to a
    // when c goes with it. F has no floating sibling and goes to its parent. There is no result
    // when the parent goes too, for the root itself, or for an unknown id.
    const QList<Case> cases{
        {"a", {"a1"}, QString("b")},
        {"b", {"b1"}, QString("c")},
        {"c", {}, QString("b")},
        {"a1", {}, QString("a")},
        {"b", {"c", "b1"}, QString("a")},
        {"F", {}, QString("root")},
        {"a1", {"a"}, std::nullopt},
        {"root", {}, std::nullopt},
        {"missing", {}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(selectionAfterRemoval(QString::fromLatin1(c.removed), nodes, c.alsoGone), c.expected)
            << c.removed << " removed with " << QStringList(c.alsoGone.cbegin(), c.alsoGone.cend()).join(',').toStdString();
}

// Deleting hands the selection to a neighbour, undoing selects the branch that came back, and an
// undone add gives the selection back to the parent: the keys go on acting without a click.
TEST_F(MapCanvasStateTest, DeleteAndUndoLeaveANodeSelectedForTheKeys) {
    auto state = openRestored();
    state->selection().tap("a");
    state->deleteBranch("a");
    // Read before the reload: the selection moves on as soon as the delete is asked for, so a key
    // pressed right afterwards already has a node to act on. The same check after the reload shows
    // that it stays there.
    EXPECT_EQ(state->selection().nodeId(), QString("b"));
    ASSERT_TRUE(reloadedUntil([&] { return !state->findNode("a"); }));
    EXPECT_EQ(state->selection().nodeId(), QString("b"));

    state->runShortcut(CanvasShortcut::undo);
    ASSERT_TRUE(reloadedUntil([&] { return state->findNode("a1") != nullptr; }));
    EXPECT_EQ(state->selection().nodeId(), QString("a")) << "the restored branch's root, not a child of it";

    state->addChild("c");
    ASSERT_TRUE(reloadedUntil([&] { return state->sheetNodes().size() == 7; }));
    // The selection must have left c once the child was added; otherwise finding c selected after
    // the undo would prove nothing.
    ASSERT_NE(state->selection().nodeId(), QString("c"));
    state->runShortcut(CanvasShortcut::undo);
    ASSERT_TRUE(reloadedUntil([&] { return state->sheetNodes().size() == 6; }));
    EXPECT_EQ(state->selection().nodeId(), QString("c")) << "the undone child hands the selection to its parent";
}

// A dropped node is selected once it stands at its new place, and the view does not follow it
// back to where it was picked up.
TEST_F(MapCanvasStateTest, ADroppedNodeIsSelectedWhereItWasDropped) {
    auto state = openRestored();
    // Another node is selected before the drag, so the drop has to move the selection to b.
    state->selection().tap("c");
    const QPointF rootOnScreen = state->view().matrix().map(state->layout().positions.value("root"));
    const QPointF bOnScreen = state->view().matrix().map(state->layout().positions.value("b"));
    state->drag().start("b");
    state->drag().update(QPointF(200, 150));
    state->drag().end();
    // Waits for the lock to end, as b stands at its new place only once the reloaded document has
    // been laid out.
    ASSERT_TRUE(reloadedUntil([&] { return !state->drag().interactionLocked(); }));
    EXPECT_EQ(state->selection().nodeId(), QString("b"));
    const auto onScreen = [&](const char* id) { return state->view().matrix().map(state->layout().positions.value(id)); };
    // If the view had followed the selected b, the root would have shifted by the length of the
    // drag and b would appear where it was picked up. Instead the root stays and b is off by
    // exactly (200, 150).
    EXPECT_EQ(onScreen("root"), rootOnScreen);
    EXPECT_EQ(onScreen("b"), bOnScreen + QPointF(200, 150));

    state->drag().start("root");
    state->drag().update(QPointF(30, 20));
    state->drag().end();
    // No reload is awaited here, because dragging the root pans the view and stores nothing that
    // would cause one.
    EXPECT_EQ(state->selection().nodeId(), QString("root")) << "a pan by the root selects it at once";
}
