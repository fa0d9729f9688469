// The two "Extend with AI" dialogs on screen, driven by their controls, with runs served by the fake
// model server; and the keep-or-undo notice over the canvas after Apply.

#include "app/editor/ai_change_notice_widget.h"
#include "app/editor/ai_review.h"
#include "app/editor/map_canvas_area.h"
#include "app/editor/map_canvas_state.h"
#include "app/edits/extend_with_ai_dialog.h"
#include "app/ui/dismissible_dialog.h"
#include "tests/edits/ai_edit_screens_support.h"

#include <QPointer>
#include <QPushButton>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::fenced;
using test::replyInPieces;
using test::runTask;
using test::ScriptedModel;

const std::string kOneEdit = fenced(R"({"mapEdits":[{"action":"addChild","parentId":"root","text":"Only"}]})");
// Three edits on three different nodes: a new child of root and notes on a and b. Applied, they
// touch three nodes but add one row to the nodes table.
const std::string kThreeEdits = fenced(R"({"mapEdits":[{"action":"addChild","parentId":"root","text":"New"},)"
                                       R"({"action":"appendNote","nodeId":"a","text":"A note."},)"
                                       R"({"action":"appendNote","nodeId":"b","text":"B note."}]})");

class ExtendDialogScreen : public test::AiEditScreensFixture {
protected:
    // The dialog deletes itself on closing, and the QPointer then turns null. The tests wait for
    // !dialog to learn that it has gone, so they must not hold a raw pointer to it.
    QPointer<ExtendWithAiDialog> openMapDialog(const AiSettings& settings, PaperServices papers = {}) {
        auto* dialog = new ExtendMapWithAiDialog(screenServices(settings, std::move(papers)), openDocument(),
                                                 QStringLiteral("s1"), &window_);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        openDismissibleDialog(dialog);
        return dialog;
    }
    // Takes the model claim in the name of an analysis. If something else already holds it,
    // std::get throws and the test fails. The caller must keep the returned claim for as long as
    // the model should count as busy.
    ModelClaim claimForAnalysis() {
        auto claimed = registry_->tryBegin(AiActivityKind::analysis, std::nullopt, QStringLiteral("project"));
        return std::move(std::get<ModelClaimGranted>(claimed).claim);
    }
};

TEST_F(ExtendDialogScreen, WaitsForAnAnalysisThenStartsByItselfAndOffersOneChange) {
    ScriptedModel server("/v1/chat/completions", "text/event-stream", {replyInPieces(kOneEdit)});
    // Held in an optional so that the test can give the claim up midway with reset().
    std::optional<ModelClaim> analysis(claimForAnalysis());
    const QPointer<ExtendWithAiDialog> dialog = openMapDialog(settingsFor(server));

    QCoreApplication::processEvents();
    EXPECT_EQ(dialog->shownBody(), ExtendBody::modelBusy);
    EXPECT_TRUE(shownText(dialog, QStringLiteral("ai-busy-message"))
                    .endsWith(QStringLiteral(" is using the model. Stop it to extend the map.")));
    // The run must not merely look blocked: no request may have reached the server while the
    // analysis holds the claim.
    EXPECT_EQ(server.served(), 0u);

    // Nothing is clicked after this. Releasing the claim alone has to make the waiting dialog
    // start its run.
    analysis.reset();
    ASSERT_TRUE(waitUntil([&] { return dialog->shownBody() == ExtendBody::result; }));
    EXPECT_EQ(shownText(dialog, QStringLiteral("extend-ai-ready")), QStringLiteral("1 change ready to apply."));
    EXPECT_EQ(shownText(dialog, QStringLiteral("extend-ai-summary-text")), QStringLiteral("1 change ready to apply"));
    QAbstractButton* apply = button(dialog, QStringLiteral("extend-ai-apply"));
    EXPECT_EQ(apply->text(), QStringLiteral("Apply 1 change"));
    ASSERT_TRUE(apply->isEnabled());

    apply->click();
    ASSERT_TRUE(waitUntil([&] { return !dialog; }));
    settle();
    // One edit was applied, so one contribution row and one touched node are expected.
    EXPECT_EQ(count(QStringLiteral("ai_contributions")), 1);
    EXPECT_EQ(scope.read(aiTouchedNodeIds(QStringLiteral("s1")))->state().size(), 1);
}

TEST_F(ExtendDialogScreen, StopShowsStoppedAndRetryRunsAgainFromTheFirstAttempt) {
    // The first reply streams "Thinking" and is then held open, which gives the test a run it can
    // stop midway. The second reply serves the retry.
    ScriptedModel server("/v1/chat/completions", "text/event-stream",
                         {test::openAiReply({}, {"Thinking"}, false, /*held=*/true), replyInPieces(kOneEdit)});
    const QPointer<ExtendWithAiDialog> dialog = openMapDialog(settingsFor(server));
    ASSERT_TRUE(waitUntil([&] { return dialog->state()->state().reply == QStringLiteral("Thinking"); }));
    EXPECT_EQ(dialog->shownBody(), ExtendBody::running);
    EXPECT_EQ(shownText(dialog, QStringLiteral("ai-waiting-label")), QStringLiteral("Asking the model for map changes…"));
    EXPECT_FALSE(button(dialog, QStringLiteral("extend-ai-apply"))->isEnabled());

    button(dialog, QStringLiteral("ai-stop-button"))->click();
    ASSERT_TRUE(waitUntil([&] { return dialog->shownBody() == ExtendBody::failure; }));
    EXPECT_EQ(shownText(dialog, QStringLiteral("ai-failure-message")), QStringLiteral("Stopped."));
    // The failure body does not by itself show that the claim was given back, so the test waits
    // for the registry too before it asks for another run.
    ASSERT_TRUE(waitUntil([&] { return registry_->current().kind == AiActivityKind::none; }));

    button(dialog, QStringLiteral("ai-error-retry-button"))->click();
    ASSERT_TRUE(waitUntil([&] { return dialog->shownBody() == ExtendBody::result; }));
    // The server has served two requests, the stopped one and the retried one, yet the attempt is
    // 1: Retry starts the count afresh instead of carrying it on.
    EXPECT_EQ(dialog->state()->state().attempt, 1);
    EXPECT_EQ(server.served(), 2u);
    EXPECT_EQ(button(dialog, QStringLiteral("extend-ai-apply"))->text(), QStringLiteral("Apply 1 change"));
    dialog->reject();
}

TEST_F(ExtendDialogScreen, EditsAllLeftOutByThePaperToolsLeaveNothingToApply) {
    ScriptedModel server("/v1/chat/completions", "text/event-stream", {replyInPieces(kOneEdit)});
    PaperServices papers;
    // Takes the place of the article tool chat. The answer's two edits name papers 9999.99999 and
    // 9999.99998, but returnedIds holds just 2101.00001, so both edits must be left out and the
    // notice must count 2.
    papers.runArticleToolChat = [](PaperToolRequest) -> QCoro::Task<std::optional<PaperToolAnswer>> {
        PaperToolAnswer answer;
        // The raw strings need the delimiter j because their text contains a closing bracket
        // followed by a quote, which would end a plain R"( literal early.
        answer.text = QString::fromStdString(
            fenced(R"j({"mapEdits":[{"action":"appendNote","nodeId":"a","text":"Made up (arXiv:9999.99999)"},)j"
                   R"j({"action":"addChild","parentId":"b","text":"Also made up (arXiv:9999.99998)"}]})j"));
        answer.papers = {{QStringLiteral("2101.00001"), QStringLiteral("Lens study"),
                          QStringLiteral("https://arxiv.org/abs/2101.00001")}};
        answer.returnedIds = {QStringLiteral("2101.00001")};
        co_return answer;
    };
    const QPointer<ExtendWithAiDialog> dialog = openMapDialog(settingsFor(server), papers);
    ASSERT_TRUE(waitUntil([&] { return dialog->shownBody() == ExtendBody::result; }));
    EXPECT_EQ(shownText(dialog, QStringLiteral("extend-ai-ready")), QStringLiteral("Reply ready — no map changes suggested."));
    EXPECT_EQ(shownText(dialog, QStringLiteral("extend-ai-left-out")),
              QStringLiteral("Left out 2 changes naming a paper no tool returned."));
    EXPECT_EQ(shownText(dialog, QStringLiteral("extend-ai-summary-text")), QStringLiteral("No map changes suggested"));
    QAbstractButton* apply = button(dialog, QStringLiteral("extend-ai-apply"));
    EXPECT_EQ(apply->text(), QStringLiteral("Apply"));
    EXPECT_FALSE(apply->isEnabled());
    // The scripted server had a usable edit ready. Zero requests show that the run went through
    // the paper tool chat and did not fall back to the plain one.
    EXPECT_EQ(server.served(), 0u);
    dialog->reject();
}

TEST_F(ExtendDialogScreen, CancelDuringARunLeavesTheModelClaimedUntilTheRunEnds) {
    // Owned through a pointer so that the test can destroy the server while its reply is still
    // held open.
    auto server = std::make_unique<ScriptedModel>("/v1/chat/completions", "text/event-stream",
                                                  std::vector{test::openAiReply({}, {"Thinking"}, false, true)});
    const QPointer<ExtendWithAiDialog> dialog = openMapDialog(settingsFor(*server));
    ASSERT_TRUE(waitUntil([&] { return !dialog->state()->state().reply.isEmpty(); }));

    button(dialog, QStringLiteral("extend-ai-cancel"))->click();
    ASSERT_TRUE(waitUntil([&] { return !dialog; }));
    // Closing the dialog does not free the model: the run outlives its window and keeps the claim
    // as mapExtend until the stream ends.
    EXPECT_EQ(registry_->current().kind, AiActivityKind::mapExtend);

    server.reset();  // the held stream breaks off: the run ends
    EXPECT_TRUE(waitUntil([&] { return modelIsFree(); }));
    // Although the run went on after Cancel, nothing from it may be written to the map.
    EXPECT_EQ(count(QStringLiteral("ai_contributions")), 0);
}

TEST_F(ExtendDialogScreen, AClickBesideTheDialogClosesIt) {
    ScriptedModel server("/v1/chat/completions", "text/event-stream", {replyInPieces(kOneEdit)});
    const QPointer<ExtendWithAiDialog> dialog = openMapDialog(settingsFor(server));
    ASSERT_TRUE(waitUntil([&] { return dialog->shownBody() == ExtendBody::result; }));
    // The click goes to the native window near its top left corner, outside the dialog, so it is
    // delivered as a real click would be and not handed straight to a chosen widget.
    QTest::mouseClick(window_.windowHandle(), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(waitUntil([&] { return !dialog; }));
    // A result was ready when the dialog closed. An empty undo history shows that closing this way
    // did not apply it.
    EXPECT_FALSE(history()->canUndo());
}

// One window size with the largest dialog size expected for it; node tells the node dialog from
// the map dialog.
struct SizeCase {
    const char* name;
    QSize window;
    bool node;
    QSize largest;
};

class ExtendDialogSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ExtendDialogSize, StaysInsideTheWindow) {
    const SizeCase& c = GetParam();
    EXPECT_EQ(extendDialogConstraints(c.window, c.node, false).maximum, c.largest);
    // With the last argument true the limit is the whole window, whatever its size and whichever
    // dialog it is.
    EXPECT_EQ(extendDialogConstraints(c.window, c.node, true).maximum, c.window);
}

// The expected numbers show where the limits change. Width stops at 680, and a 380 wide window
// leaves 300, which is 80 less. Heights of 800 and 900 give three quarters, 600 and 675; 1200
// stops at 740; 500 gives 436, which is 64 less.
INSTANTIATE_TEST_SUITE_P(
    Windows, ExtendDialogSize,
    ::testing::Values(SizeCase{"tallNode", {1280, 1200}, true, {680, 740}},
                      SizeCase{"tallMap", {1280, 1200}, false, {680, 740}},
                      SizeCase{"middleNode", {900, 800}, true, {680, 600}},
                      // A window lower than 528: the node dialog's buttons must stay inside it.
                      SizeCase{"lowNode", {1000, 500}, true, {680, 436}},
                      SizeCase{"lowMap", {1000, 500}, false, {680, 436}},
                      SizeCase{"narrow", {380, 900}, true, {300, 675}}),
    [](const auto& info) { return std::string(info.param.name); });

// The canvas of sheet s1 after a batch was applied through a dialog's state.
class AiChangeNotice : public test::AiEditScreensFixture {
protected:
    // Runs a whole batch without a dialog on screen: the state asks the model, then applies what
    // it read. Each task is run to its end before the next step, since apply needs the result of
    // start, and settle() lets the follow-up work finish. The target names no node, so this is a
    // map extension.
    void applyBatch(const std::string& reply) {
        ScriptedModel server("/v1/chat/completions", "text/event-stream", {replyInPieces(reply)});
        const auto state = std::make_shared<ExtendDialogState>(
            services(settingsFor(server)), ExtendTarget{openDocument(), QStringLiteral("s1"), std::nullopt, {}});
        runTask(state->start());
        runTask(state->apply());
        settle();
    }
    // The window is the parent and so owns the canvas. No layout places it, hence the geometry set
    // by hand.
    MapCanvasArea* showCanvas() {
        auto* area = new MapCanvasArea(&scope, openDocument(), 0, &window_);
        area->setGeometry(window_.rect());
        area->show();
        return area;
    }
    // Keep or Undo pressed from the keyboard: once the notice goes, the keys reach the map again, not
    // the next field along (the search box would take the undo and redo keys for itself).
    void expectTheCanvasFocusedAfterPressing(const QString& key) {
        // The canvas is shown before the batch is applied, so the notice has to appear in answer
        // to the change and not just at first build.
        MapCanvasArea* area = showCanvas();
        applyBatch(kThreeEdits);
        ASSERT_TRUE(waitUntil([&] { return area->aiChangeNotice()->isVisible(); }));
        // A widget has keyboard focus only inside the active window, so without this the
        // hasFocus() checks could fail for reasons that have nothing to do with the notice.
        QApplication::setActiveWindow(&window_);
        QAbstractButton* pressed = button(area->aiChangeNotice(), key);
        pressed->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(pressed->hasFocus());
        // Space travels the keyboard path through the focused button. A call to click() would work
        // without focus and leave the hand-over of focus untested.
        QTest::keyClick(pressed, Qt::Key_Space);
        ASSERT_TRUE(waitUntil([&] { return !area->aiChangeNotice()->isVisible(); }));
        const QWidget* focused = QApplication::focusWidget();
        // On failure the message names the class of the widget that took the focus instead.
        EXPECT_TRUE(area->hasFocus()) << (focused ? focused->metaObject()->className() : "nothing");
    }
    // Gives an empty string when the value is not text, so a wait on a node's text goes on polling
    // instead of throwing.
    QString nodeText(const QString& id) {
        const SqlValue value = scalar(QStringLiteral("SELECT node_text FROM nodes WHERE id = ?"), {id});
        return std::holds_alternative<QString>(value) ? std::get<QString>(value) : QString();
    }
};

TEST_F(AiChangeNotice, CountsTheTouchedNodesAndHighlightsThem) {
    MapCanvasArea* area = showCanvas();
    EXPECT_FALSE(area->aiChangeNotice()->isVisible());
    // Taken before the batch, because the test checks the inset by its change and not by a fixed
    // total.
    const ViewInsets before = area->state()->view().insets();

    applyBatch(kThreeEdits);
    ASSERT_TRUE(waitUntil([&] { return area->aiChangeNotice()->isVisible(); }));
    EXPECT_EQ(area->aiChangeNotice()->text(), QStringLiteral("AI added or changed 3 nodes — keep or undo?"));
    // The highlighted ids must be the same set that the stored contributions report for this
    // sheet, so the notice, the highlights and the database agree.
    EXPECT_EQ(area->state()->highlights().reviewedIds(), scope.read(aiTouchedNodeIds(QStringLiteral("s1")))->state());
    EXPECT_TRUE(area->state()->highlights().reviewedIds().contains(QStringLiteral("a")));
    // While it is shown, the notice reserves 64 at the bottom of the view, on top of whatever was
    // reserved before.
    EXPECT_EQ(area->state()->view().insets().bottom, before.bottom + 64);
    EXPECT_EQ(aiChangeNoticeText(1), QStringLiteral("AI added or changed 1 node — keep or undo?"));
}

// The dialog counted three edits; two of them touch one node, and the notice says it counts nodes.
TEST_F(AiChangeNotice, SaysItCountsNodesWhenEditsShareANode) {
    MapCanvasArea* area = showCanvas();
    applyBatch(fenced(R"({"mapEdits":[{"action":"addChild","parentId":"root","text":"New"},)"
                      R"({"action":"appendNote","nodeId":"a","text":"A note."},)"
                      R"({"action":"appendDetail","nodeId":"a","text":"A detail."}]})"));
    ASSERT_TRUE(waitUntil([&] { return area->aiChangeNotice()->isVisible(); }));
    EXPECT_EQ(area->aiChangeNotice()->text(), QStringLiteral("AI added or changed 2 nodes — keep or undo?"));
}

// A change that lands off screen, or under the zoom column, is brought into view above the notice.
TEST_F(AiChangeNotice, TheViewBringsTheChangedNodesIntoSightClearOfTheOverlays) {
    MapCanvasArea* area = showCanvas();
    MapCanvasState* state = area->state();
    // With animations on, the matrix read further down could be that of a view still moving.
    state->view().setAnimationsEnabled(false);
    ASSERT_TRUE(waitUntil([&] { return state->savedView().isReady(); }));
    // The root at the window's right edge: its new child would land under the zoom column and beyond.
    const QPointF root = state->layout().positions.value(QStringLiteral("root"));
    // Moves the view so that the root's position lands 40 from the right edge and 300 from the
    // top. With a viewport 1000 wide and the root at x = 200, the shift is 1000 - 40 - 200 = 760,
    // which puts it at 960.
    state->view().setMatrix(QTransform::fromTranslate(state->view().viewportSize().width() - 40 - root.x(), 300 - root.y()));

    applyBatch(kThreeEdits);
    // The new node's id is not known beforehand, so it is looked up by the text that the batch
    // gave it.
    const QString added = std::get<QString>(scalar(QStringLiteral("SELECT id FROM nodes WHERE node_text = 'New'")));
    // A node has a rectangle to measure only once the canvas shows it; the dereferences of
    // shownNode() below rely on this wait.
    ASSERT_TRUE(waitUntil([&] { return state->shownNode(added).has_value(); }));
    ASSERT_TRUE(area->aiChangeNotice()->isVisible());
    const ViewInsets insets = state->view().insets();
    const QSizeF viewport = state->view().viewportSize();
    // The part of the viewport that no overlay covers. A 1000 by 700 viewport with insets of 50 at
    // the top, 60 at the right and 80 at the bottom leaves 940 by 570, starting at y = 50.
    const QRectF clear(insets.left, insets.top, viewport.width() - insets.left - insets.right,
                       viewport.height() - insets.top - insets.bottom);
    for (const QString& id : state->highlights().reviewedIds()) {
        // Node rectangles are in map coordinates and must go through the view matrix before they
        // can be compared with the viewport.
        const QRectF shown = state->view().matrix().mapRect(state->shownNode(id)->rect);
        EXPECT_TRUE(clear.contains(shown)) << qPrintable(id) << " is not clear of the overlays";
    }
    // Checks the notice's real geometry as well, since the test above would pass if the insets did
    // not cover all of the notice.
    EXPECT_FALSE(QRectF(area->aiChangeNotice()->geometry())
                     .intersects(state->view().matrix().mapRect(state->shownNode(added)->rect)));
}

TEST_F(AiChangeNotice, KeepEndsTheReviewAndLeavesTheRowsAndTheUndoEntry) {
    MapCanvasArea* area = showCanvas();
    applyBatch(kThreeEdits);
    ASSERT_TRUE(waitUntil([&] { return area->aiChangeNotice()->isVisible(); }));

    button(area->aiChangeNotice(), QStringLiteral("ai_change_keep"))->click();
    ASSERT_TRUE(waitUntil([&] { return !area->aiChangeNotice()->isVisible(); }));
    EXPECT_TRUE(area->state()->highlights().reviewedIds().isEmpty());
    // Keep settles the pending question only. The three contribution rows stay, and the batch
    // remains a single entry on the undo stack, so it can still be undone later.
    EXPECT_FALSE(scope.read(pendingAiChange(QStringLiteral("m1")))->state());
    EXPECT_EQ(count(QStringLiteral("ai_contributions")), 3);
    EXPECT_EQ(history()->undoStack().size(), 1);
}

TEST_F(AiChangeNotice, UndoTakesTheChangeAndItsRowsBack) {
    MapCanvasArea* area = showCanvas();
    const qint64 nodesBefore = count(QStringLiteral("nodes"));
    applyBatch(kThreeEdits);
    ASSERT_TRUE(waitUntil([&] { return area->aiChangeNotice()->isVisible(); }));
    // Makes sure the batch did add its one node; without this the later return to nodesBefore
    // would prove nothing.
    ASSERT_EQ(count(QStringLiteral("nodes")), nodesBefore + 1);

    button(area->aiChangeNotice(), QStringLiteral("ai_change_undo"))->click();
    ASSERT_TRUE(waitUntil([&] { return !area->aiChangeNotice()->isVisible(); }));
    ASSERT_TRUE(waitUntil([&] { return count(QStringLiteral("nodes")) == nodesBefore; }));
    settle();
    EXPECT_EQ(count(QStringLiteral("ai_contributions")), 0);
    // The notice's Undo must use up the batch's own history entry. An undo written as a new change
    // would leave something to undo.
    EXPECT_FALSE(history()->canUndo());
}

TEST_F(AiChangeNotice, AfterALaterEditUndoTakesThatEditBackFirstAndTheNoticeStays) {
    MapCanvasArea* area = showCanvas();
    applyBatch(kThreeEdits);
    ASSERT_TRUE(waitUntil([&] { return area->aiChangeNotice()->isVisible(); }));
    ASSERT_TRUE(waitUntil([&] { return area->state()->findNode(QStringLiteral("b")); }));
    area->state()->renameNode(QStringLiteral("b"), QStringLiteral("Later"));
    // The rename has to reach the database, and settle() has to finish, before Undo is pressed;
    // otherwise the batch might still be the newest entry.
    ASSERT_TRUE(waitUntil([&] { return nodeText(QStringLiteral("b")) == QStringLiteral("Later"); }));
    settle();

    // The button takes back the newest history entry, which is now the rename and not the batch.
    button(area->aiChangeNotice(), QStringLiteral("ai_change_undo"))->click();
    ASSERT_TRUE(waitUntil([&] { return nodeText(QStringLiteral("b")) == QStringLiteral("text b"); }));
    settle();
    // The batch is still in place with its three rows, so the question it raised is still open.
    EXPECT_TRUE(area->aiChangeNotice()->isVisible());
    EXPECT_EQ(count(QStringLiteral("ai_contributions")), 3);

    // With the rename gone the batch is the newest entry again, and this second press removes it.
    button(area->aiChangeNotice(), QStringLiteral("ai_change_undo"))->click();
    ASSERT_TRUE(waitUntil([&] { return !area->aiChangeNotice()->isVisible(); }));
    settle();
    EXPECT_EQ(count(QStringLiteral("ai_contributions")), 0);
}

TEST_F(AiChangeNotice, TheCanvasHasTheFocusAgainAfterKeep) { expectTheCanvasFocusedAfterPressing(QStringLiteral("ai_change_keep")); }

TEST_F(AiChangeNotice, TheCanvasHasTheFocusAgainAfterUndo) { expectTheCanvasFocusedAfterPressing(QStringLiteral("ai_change_undo")); }

}  // namespace
}  // namespace tarnwell
