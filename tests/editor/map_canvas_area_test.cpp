/*
 * Drives a canvas area over a test database through its buttons, keys, menus and dialogs, and
 * checks what is shown as well as the stored rows and the undo history. A test first writes the
 * rows it needs and then opens the area, because the document is loaded at that moment. A change
 * is written first and reaches the canvas with a reloaded document, so tests wait for both before
 * they look at the result. The later fixtures build on the first one and add the field dialog and
 * context menu, a node with badges, and a replaceable offer to extend a node from code. Unless a
 * test adds a sheet, it works on six nodes: a root with the children a, b and c, and a1 and a2
 * under a.
 */
#include "app/editor/map_canvas_area.h"

#include "app/db/database_providers.h"
#include "app/editor/ai_edit_entries.h"
#include "app/editor/canvas_hint_card_widget.h"
#include "app/editor/collapsed_badge_widget.h"
#include "app/editor/editor_analysis_places.h"
#include "app/editor/map_canvas_view.h"
#include "app/editor/node_card_painter.h"
#include "app/editor/node_action_bar_widget.h"
#include "app/editor/node_properties_panel.h"
#include "app/editor/node_rename_editor_widget.h"
#include "app/editor/share_dialog_opener.h"
#include "app/editor/zoom_toolbar_widget.h"
#include "app/model/reserved_attributes.h"
#include "app/model/stored_json.h"
#include "app/ui/app_dialog.h"
#include "app/ui/snack_bar_widget.h"
#include "canvas_test_support.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QCursor>
#include <QScreen>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QPointer>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolTip>
#include <QHelpEvent>
#include <QToolButton>

using namespace tarnwell;
using namespace tarnwell::test;

namespace {

// Holds one canvas area at a time and the lookups that the tests share. The widgets are looked up
// again for each check, because the action bar is rebuilt and dialogs come and go.
class MapCanvasAreaTest : public CanvasFixture {
protected:
    // Rows must be in place before this call. Animations are off so that a position can be read
    // right after a view change, and the size is fixed because tests calculate with 1000 by 700.
    // The wait for the saved view keeps a late restore from moving the canvas under a test. A
    // failed ASSERT in here ends this helper only, not the calling test, unless the caller wraps
    // it.
    void open(int sheetIndex = 0) {
        area = std::make_unique<MapCanvasArea>(&scope, loadDocument(), sheetIndex);
        area->state()->view().setAnimationsEnabled(false);
        area->resize(1000, 700);
        area->show();
        ASSERT_TRUE(waitUntil([&] { return area->state()->savedView().isReady(); }));
    }
    // The area was given a pointer to the scope, which the base fixture owns, so it has to go
    // before the base is torn down.
    void TearDown() override {
        area.reset();
        CanvasFixture::TearDown();
    }

    // Gives null when the bar does not offer the control, which tests use as the sign that an
    // action is missing. A control that is offered but disabled, or moved into More, is still
    // found.
    QToolButton* control(const QString& tooltip) { return area->actionBar()->control(tooltip); }
    // The button with this text among the widget's descendants.
    static QAbstractButton* button(QWidget* in, const QString& text) {
        // Looks through all levels below the widget and compares the whole text, so "Delete" does
        // not match "Delete node". Null means that there is no such button.
        for (auto* candidate : in->findChildren<QAbstractButton*>())
            if (candidate->text() == text) return candidate;
        return nullptr;
    }
    // Waits for the writes, then for the reloaded document to show what the condition looks for.
    template <class Condition>
    bool afterReload(Condition condition) {
        // The condition has to tell the new state from the old one: if it already held before the
        // change, the wait would end at once and prove nothing. The result says whether it came
        // true in time, so callers assert it.
        settle();
        return waitUntil(condition);
    }
    // The notice shown now (replaced ones linger hidden until deleted).
    AppSnackBar* notice() {
        // The search starts at the window and not at the area, so a notice is found wherever in
        // the window it hangs.
        for (auto* shown : area->window()->findChildren<AppSnackBar*>())
            if (shown->isVisible()) return shown;
        return nullptr;
    }
    // Node b gave up and left children out: two marks, one badge.
    void openWithTwoMarksOnB() {
        // Three attributes make two marks: the analysis key identifies the node's code and is no
        // mark itself, while the incomplete and truncated entries each count as one.
        const QList<NodeAttribute> attributes = {{QStringLiteral("twl.analysisKey"), QStringLiteral("src/b")},
                                                 {QStringLiteral("twl.analysisIncomplete"), QStringLiteral("budget")},
                                                 {QStringLiteral("twl.analysisTruncated"), QStringLiteral("7")}};
        run(QStringLiteral("UPDATE nodes SET attributes_json = ? WHERE id = 'b'"),
            {QString::fromStdString(toJsonText(attributes))});
        open();
        ASSERT_EQ(area->state()->analysisMarksOfNode(QStringLiteral("b")).size(), 2);
    }
    // Just outside the card's top-left corner, in the view, where only its badge can be.
    QPoint outsideCorner(const QString& nodeId) const {
        // The offset of 5 to the left and 2 down is added in canvas units before the mapping, so
        // the point stays at the same place on the card at any zoom. The node must be shown, since
        // the lookup is dereferenced.
        return area->state()
            ->view()
            .matrix()
            .map(area->state()->shownNode(nodeId)->rect.topLeft() + QPointF(-5, 2))
            .toPoint();
    }
    qint64 nodeCount() { return count(QStringLiteral("nodes")); }
    // Reads the history of map m1 from the scope that the area was built with, so steps recorded
    // through the area show up here.
    std::shared_ptr<UndoHistory> history() { return scope.read(undoHistoryFor(QStringLiteral("m1"))); }

    std::unique_ptr<MapCanvasArea> area;
};

TEST_F(MapCanvasAreaTest, SelectingANodeShowsTheActionBarAboveTheBottomInsetAndTheRootOffersNoDelete) {
    open();
    EXPECT_FALSE(area->actionBar()->isVisible());
    // Set before the selection, so the bar has to respect the inset when it first appears.
    area->setBottomInset(100);
    area->state()->selection().tap(QStringLiteral("root"));
    ASSERT_TRUE(area->actionBar()->isVisible());
    for (const char* offered : {"Rename", "Add child", "Collapse", "Deselect"})
        EXPECT_TRUE(control(QString::fromLatin1(offered))) << offered;
    EXPECT_FALSE(control(QStringLiteral("Delete"))) << "the sheet's root must never offer Delete";
    for (const char* offered : {"Style", "Edit icons", "Manual edits", "Properties"})
        EXPECT_TRUE(control(QString::fromLatin1(offered))) << offered;
    // These three stay in the bar but are disabled on the root, unlike Delete, which is left out.
    // A missing control would be a null dereference here.
    for (const char* disabled : {"Cut", "Copy", "Paste"})
        EXPECT_FALSE(control(QString::fromLatin1(disabled))->isEnabled()) << disabled << " is offered on the root";
    EXPECT_TRUE(control(QStringLiteral("AI actions"))) << "AI actions offer the node's chat";
    // QRect's bottom() is one less than the real lower edge, hence the + 1. The edge belongs at
    // 700 - 100 - 16 = 584. The centre is compared with a tolerance of one because whole pixels
    // cannot always be centred.
    EXPECT_EQ(area->actionBar()->geometry().bottom() + 1, 700 - 100 - 16);
    EXPECT_NEAR(area->actionBar()->geometry().center().x(), 500, 1);

    area->state()->selection().tap(QStringLiteral("b"));
    EXPECT_FALSE(control(QStringLiteral("Collapse"))) << "a leaf has nothing to fold";
    EXPECT_FALSE(control(QStringLiteral("Expand")));
    QTest::keyClick(area->view(), Qt::Key_Space);
    // Lets a write that should not happen arrive before the history is read; without it the check
    // could pass too early.
    settle();
    EXPECT_FALSE(history()->canUndo()) << "Space folds nothing on a leaf";

    area->state()->selection().tap(QStringLiteral("a"));
    EXPECT_TRUE(control(QStringLiteral("Delete")));
    EXPECT_TRUE(control(QStringLiteral("Collapse")));
    control(QStringLiteral("Deselect"))->click();
    EXPECT_FALSE(area->state()->selection().nodeId());
    EXPECT_FALSE(area->actionBar()->isVisible());
}

TEST_F(MapCanvasAreaTest, AddChildMakesASelectedNewNodeAndOpensItsRename) {
    open();
    area->state()->selection().tap(QStringLiteral("b"));
    control(QStringLiteral("Add child"))->click();
    // The rename editor belongs to a node that exists only after the add was written and loaded
    // again, so its appearance also shows that the reload is done.
    ASSERT_TRUE(afterReload([&] { return area->renameEditor() != nullptr; }));
    const auto added = rows(QStringLiteral("SELECT id, node_text FROM nodes WHERE parent_id = 'b'"));
    ASSERT_EQ(added.size(), 1);
    EXPECT_EQ(added[0].value(QStringLiteral("node_text")), SqlValue(QStringLiteral("New node")));
    const QString newId = std::get<QString>(added[0].value(QStringLiteral("id")));
    EXPECT_EQ(area->state()->selection().nodeId(), newId);
    EXPECT_EQ(area->renameEditor()->nodeId(), newId);
    EXPECT_EQ(area->renameEditor()->text(), QStringLiteral("New node"));

    // The editor still holds "New node", yet the expected result is just "Budget": typing has to
    // replace the old name, which calls for the text to be selected when the editor opens.
    QTest::keyClicks(area->renameEditor(), QStringLiteral("Budget"));
    QTest::keyClick(area->renameEditor(), Qt::Key_Return);
    EXPECT_TRUE(afterReload([&] {
        const MapNode* node = area->state()->findNode(newId);
        return node && node->text == QStringLiteral("Budget");
    }));
    EXPECT_EQ(scalar(QStringLiteral("SELECT node_text FROM nodes WHERE id = ?"), {newId}),
              SqlValue(QStringLiteral("Budget")));
    // Adding and renaming are separate steps, so one undo takes back the name and a second one the
    // node.
    EXPECT_EQ(history()->undoStack().size(), 2);
}

// In a narrow window the controls that do not fit go into More, with their icons and names; no
// control is cut, covered or drawn over, and the ones in More still act.
TEST_F(MapCanvasAreaTest, ANarrowWindowMovesTheControlsThatDoNotFitIntoMore) {
    open();
    area->resize(480, 700);
    area->state()->selection().tap(QStringLiteral("a"));
    NodeActionBar* bar = area->actionBar();
    ASSERT_TRUE(bar->isVisible());
    // The bar may be at most 464 pixels wide in this window, and it may not solve the lack of room
    // with a scroll bar.
    EXPECT_LE(bar->width(), 480 - 16);
    EXPECT_TRUE(bar->findChildren<QScrollBar*>().isEmpty());
    QToolButton* more = bar->moreButton();
    ASSERT_TRUE(more->isVisible());
    QList<QRect> shown;
    for (QToolButton* button : bar->findChildren<QToolButton*>()) {
        if (!button->isVisible()) continue;
        // Rectangles are brought into the bar's coordinates first, since a button's own position
        // is relative to its direct parent. Each one is then compared with those collected before
        // it, which covers each pair once.
        const QRect at(button->mapTo(bar, QPoint(0, 0)), button->size());
        EXPECT_TRUE(bar->rect().contains(at)) << qPrintable(button->toolTip()) << " is cut off";
        for (const QRect& other : shown) EXPECT_FALSE(at.intersects(other)) << qPrintable(button->toolTip());
        shown << at;
    }
    QStringList inMore;
    for (QAction* action : more->menu()->actions()) {
        if (action->isSeparator()) continue;
        inMore << action->text();
        // A control that has moved into More keeps its button in the bar, hidden. That is why it
        // is still found here and why its icon can be compared with the menu entry's.
        QToolButton* hidden = control(action->text());
        ASSERT_TRUE(hidden) << qPrintable(action->text());
        EXPECT_FALSE(hidden->isVisible()) << qPrintable(action->text()) << " is both in the row and in More";
        EXPECT_EQ(action->icon().name(), hidden->icon().name()) << qPrintable(action->text());
    }
    EXPECT_TRUE(inMore.contains(QStringLiteral("Properties")));
    ASSERT_TRUE(inMore.contains(QStringLiteral("Deselect")));
    for (QAction* action : more->menu()->actions())
        if (action->text() == QStringLiteral("Deselect")) action->trigger();
    EXPECT_FALSE(area->state()->selection().nodeId());

    area->resize(1000, 700);
    // Deselect has emptied the selection and hidden the bar, so a node must be selected again
    // before the wide row can be checked. The More button fetched earlier is used once more, so
    // the bar has to keep that same button.
    area->state()->selection().tap(QStringLiteral("a"));
    EXPECT_FALSE(more->isVisible()) << "a wide window shows the whole row";
    EXPECT_TRUE(control(QStringLiteral("Deselect"))->isVisible());
}

// Buttons added to a shown bar stay hidden until a queued show; the bar must not be sized for an
// empty row when the selection moves on or its own Collapse rebuilds it.
TEST_F(MapCanvasAreaTest, TheActionBarKeepsItsWholeRowWhenTheSelectionMovesAndAfterCollapse) {
    open();
    // Asks which widget is on top at the button's centre. This is stricter than visibility: a
    // button that is covered, or cut off by a bar that is too small, fails as well.
    const auto reachable = [&](const QString& tooltip) {
        QToolButton* shown = control(tooltip);
        return shown && area->childAt(shown->mapTo(area.get(), shown->rect().center())) == shown;
    };
    area->state()->selection().tap(QStringLiteral("a"));
    const QSize whole = area->actionBar()->size();
    // Guards the comparisons below: if the bar were already too narrow here, equal sizes later
    // would mean nothing.
    ASSERT_GT(whole.width(), 400);
    ASSERT_TRUE(reachable(QStringLiteral("Style")));

    area->state()->selection().tap(QStringLiteral("b"));
    EXPECT_TRUE(reachable(QStringLiteral("Style")));
    area->state()->selection().tap(QStringLiteral("a"));
    EXPECT_EQ(area->actionBar()->size(), whole);
    EXPECT_TRUE(reachable(QStringLiteral("Style")));

    control(QStringLiteral("Collapse"))->click();
    ASSERT_TRUE(afterReload([&] { return area->state()->findNode(QStringLiteral("a"))->collapsed; }));
    // Collapse has turned into Expand by now, so the row was built anew, and it must still come
    // out at the same size.
    EXPECT_EQ(area->actionBar()->size(), whole);
    EXPECT_TRUE(reachable(QStringLiteral("Expand")));
    EXPECT_TRUE(reachable(QStringLiteral("Style")));
}

// Where the edge of a node's box that faces its parent is on screen, at mid-height.
QPointF screenAnchor(const MapCanvasState& state, const QString& nodeId) {
    // Gives the point that should stay put when a box changes its width. The side is chosen by
    // comparing centres with the root: a box from 600 to 700 with the root's centre at 500 lies to
    // the right, so its left edge, 600, is used. For the root itself the centres are equal and the
    // left edge is taken as well.
    const QRectF box = state.view().matrix().mapRect(state.shownNode(nodeId)->rect);
    const QRectF root = state.view().matrix().mapRect(state.shownNode(QStringLiteral("root"))->rect);
    return {box.center().x() >= root.center().x() ? box.left() : box.right(), box.center().y()};
}

TEST_F(MapCanvasAreaTest, AddingAChildAndRenamingItLeaveTheNodesWhereTheyWereOnScreen) {
    open();
    area->state()->selection().tap(QStringLiteral("a"));
    // Positions are compared on screen, not in the layout's own coordinates. A new layout may move
    // nodes there, as long as the view makes up for it and the user sees nothing jump.
    const QPointF parent = screenAnchor(*area->state(), QStringLiteral("a"));
    const QPointF root =
        area->state()->view().matrix().map(area->state()->shownNode(QStringLiteral("root"))->rect.center());
    control(QStringLiteral("Add child"))->click();
    ASSERT_TRUE(afterReload([&] { return area->renameEditor() != nullptr; }));
    const QString child = area->renameEditor()->nodeId();
    EXPECT_NEAR(screenAnchor(*area->state(), QStringLiteral("a")).x(), parent.x(), 0.5);
    EXPECT_NEAR(screenAnchor(*area->state(), QStringLiteral("a")).y(), parent.y(), 0.5);

    const QPointF added = screenAnchor(*area->state(), child);
    // The old width is the yardstick for the wait after the rename: a box more than 20 units wider
    // shows that the longer name has been laid out, not just stored.
    const double narrow = area->state()->shownNode(child)->rect.width();
    QTest::keyClicks(area->renameEditor(), QStringLiteral(" with a name far longer than before"));
    QTest::keyClick(area->renameEditor(), Qt::Key_Return);
    ASSERT_TRUE(afterReload([&] { return area->state()->shownNode(child)->rect.width() > narrow + 20; }));
    EXPECT_NEAR(screenAnchor(*area->state(), child).x(), added.x(), 0.5) << "the box grows away from its parent";
    EXPECT_NEAR(screenAnchor(*area->state(), child).y(), added.y(), 0.5);
    const QPointF rootNow =
        area->state()->view().matrix().map(area->state()->shownNode(QStringLiteral("root"))->rect.center());
    EXPECT_NEAR(rootNow.x(), root.x(), 0.5);
    EXPECT_NEAR(rootNow.y(), root.y(), 0.5);
}

TEST_F(MapCanvasAreaTest, AChildAddedToANodeAtTheWindowsEdgeIsBroughtIntoViewToBeNamed) {
    open();
    MapCanvasState& state = *area->state();
    const QSizeF viewport = state.view().viewportSize();
    // The view panned until node a sits just inside the right edge: its child would land outside.
    const QPointF a = state.view().matrix().map(state.shownNode(QStringLiteral("a"))->rect.center());
    const QTransform& shown = state.view().matrix();
    // The translation is multiplied on the right, so it acts after the present view and counts in
    // screen pixels. Node a's centre moves from a.x to a.x + (width - 60 - a.x), which is 60
    // pixels from the right edge.
    state.view().setMatrix(shown * QTransform::fromTranslate(viewport.width() - 60 - a.x(), 0));
    state.selection().tap(QStringLiteral("a"));
    control(QStringLiteral("Add child"))->click();
    ASSERT_TRUE(afterReload([&] { return area->renameEditor() != nullptr; }));
    const QString child = area->renameEditor()->nodeId();
    const QPointF centre = state.view().matrix().map(state.shownNode(child)->rect.center());
    // The child's centre must lie at least 24 pixels inside each edge. Merely touching the
    // viewport would leave its name half out of sight.
    const QRectF inside = QRectF(QPointF(0, 0), viewport).adjusted(24, 24, -24, -24);
    EXPECT_TRUE(inside.contains(centre)) << centre.x() << ", " << centre.y();
    EXPECT_TRUE(area->rect().contains(area->renameEditor()->geometry().center()));
}

TEST_F(MapCanvasAreaTest, EscapeEndsAnInPlaceRenameWithoutWriting) {
    open();
    area->startRename(QStringLiteral("c"));
    ASSERT_TRUE(area->renameEditor());
    QTest::keyClicks(area->renameEditor(), QStringLiteral("Thrown away"));
    QTest::keyClick(area->renameEditor(), Qt::Key_Escape);
    // The editor does not have to be gone the moment Escape is handled, so its end is waited for.
    // Only after the writes have settled do the unchanged text and the empty history prove that
    // nothing was saved.
    ASSERT_TRUE(waitUntil([&] { return area->renameEditor() == nullptr; }));
    settle();
    EXPECT_EQ(scalar(QStringLiteral("SELECT node_text FROM nodes WHERE id = 'c'")), SqlValue(QStringLiteral("text c")));
    EXPECT_FALSE(history()->canUndo());
}

TEST_F(MapCanvasAreaTest, AChildAddedToACollapsedNodeExpandsItAndOneUndoTakesBothBack) {
    // Written before the area opens, so the collapsed state comes from the document and leaves no
    // step in the history.
    run(QStringLiteral("UPDATE nodes SET collapsed = 1 WHERE id = 'a'"));
    open();
    area->state()->selection().tap(QStringLiteral("a"));
    EXPECT_TRUE(control(QStringLiteral("Expand"))) << "a collapsed node offers Expand";
    control(QStringLiteral("Add child"))->click();
    ASSERT_TRUE(afterReload([&] { return area->renameEditor() != nullptr; }));
    EXPECT_EQ(scalar(QStringLiteral("SELECT collapsed FROM nodes WHERE id = 'a'")), SqlValue(qint64(0)));
    EXPECT_EQ(nodeCount(), 7);
    // Expanding the parent and adding the child have to share one step. With two, the single undo
    // below would leave the node expanded.
    ASSERT_EQ(history()->undoStack().size(), 1);
    EXPECT_EQ(history()->undoStack().last()->label(), QStringLiteral("Add child node"));

    // Ends the rename without a change, so the add is still the newest step when undo runs.
    area->renameEditor()->cancel();
    area->state()->runShortcut(CanvasShortcut::undo);
    // The sheet's node list includes hidden nodes: it is back at 6 although a is collapsed again
    // and a1 and a2 are not drawn.
    ASSERT_TRUE(afterReload([&] { return area->state()->sheetNodes().size() == 6; }));
    EXPECT_EQ(nodeCount(), 6);
    EXPECT_EQ(scalar(QStringLiteral("SELECT collapsed FROM nodes WHERE id = 'a'")), SqlValue(qint64(1)));
}

TEST_F(MapCanvasAreaTest, DeleteAsksFirstAndOnlyTheConfirmationDeletesTheBranch) {
    open();
    area->state()->selection().tap(QStringLiteral("a"));
    control(QStringLiteral("Delete"))->click();
    auto* dialog = area->findChild<AppDialog*>(QStringLiteral("delete_node_dialog"));
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(button(dialog, QStringLiteral("Cancel")));
    QStringList texts;
    for (auto* label : dialog->findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.contains(QStringLiteral("Delete node?")));
    EXPECT_TRUE(texts.contains(QStringLiteral("Delete \"text a\" and all children?")));

    button(dialog, QStringLiteral("Cancel"))->click();
    // The questions for the different nodes share one object name, so the next lookup relies on
    // the cancelled dialog being gone by then.
    settle();
    area->state()->selection().tap(QStringLiteral("b"));
    control(QStringLiteral("Delete"))->click();
    auto* leafQuestion = area->findChild<AppDialog*>(QStringLiteral("delete_node_dialog"));
    ASSERT_TRUE(leafQuestion);
    texts.clear();
    for (auto* label : leafQuestion->findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.contains(QStringLiteral("Delete \"text b\"?"))) << "a leaf has no children to lose";
    button(leafQuestion, QStringLiteral("Cancel"))->click();
    settle();
    area->state()->selection().tap(QStringLiteral("a"));
    // Two cancelled questions must leave no trace: the same six nodes, nothing to undo, and the
    // selection where it was.
    EXPECT_EQ(nodeCount(), 6);
    EXPECT_FALSE(history()->canUndo());
    EXPECT_EQ(area->state()->selection().nodeId(), QStringLiteral("a"));

    control(QStringLiteral("Delete"))->click();
    dialog = area->findChild<AppDialog*>(QStringLiteral("delete_node_dialog"));
    ASSERT_TRUE(dialog);
    button(dialog, QStringLiteral("Delete"))->click();
    // Deleting a takes a1 and a2 with it: 6 - 3 = 3 nodes remain, the root, b and c.
    ASSERT_TRUE(afterReload([&] { return area->state()->sheetNodes().size() == 3; }));
    EXPECT_EQ(nodeCount(), 3) << "a and its two children";
    EXPECT_EQ(area->state()->selection().nodeId(), QStringLiteral("b")) << "the next sibling takes the selection";
    EXPECT_EQ(area->actionBar()->inputs().node.id, QStringLiteral("b"));
    EXPECT_EQ(history()->undoStack().last()->label(), QStringLiteral("Delete node"));

    // Called directly, past the bar that already leaves Delete out for the root, so this checks
    // that the method itself refuses.
    area->confirmDelete(QStringLiteral("root"));
    EXPECT_FALSE(area->findChild<AppDialog*>(QStringLiteral("delete_node_dialog"))) << "the root is never offered";
}

TEST_F(MapCanvasAreaTest, TheRealignNoticeUndoesOnlyWhileTheRealignIsTheNewestStep) {
    open();
    area->realignChildren(QStringLiteral("a"));
    settle();
    ASSERT_EQ(history()->undoStack().size(), 1);
    EXPECT_EQ(history()->undoStack().last()->label(), QStringLiteral("Realign children"));
    AppSnackBar* first = notice();
    ASSERT_TRUE(first);
    ASSERT_TRUE(button(first, QStringLiteral("Undo")));
    // The notice's button has to run an ordinary undo: the step leaves the undo side and can be
    // redone.
    button(first, QStringLiteral("Undo"))->click();
    settle();
    EXPECT_FALSE(history()->canUndo());
    EXPECT_TRUE(history()->canRedo());

    area->realignChildren(QStringLiteral("a"));
    settle();
    AppSnackBar* later = notice();
    ASSERT_TRUE(later && button(later, QStringLiteral("Undo")));
    // The button is fetched before the next change, so the click below reaches this very notice
    // even if another one has replaced it by then.
    QAbstractButton* undo = button(later, QStringLiteral("Undo"));
    area->state()->toggleCollapsed(QStringLiteral("a"));
    settle();
    ASSERT_EQ(history()->undoStack().size(), 2);
    // The newest step is now the collapse. An undo here would take back that one instead of the
    // realign, so the click must leave both steps in place.
    undo->click();
    settle();
    EXPECT_EQ(history()->undoStack().size(), 2) << "another change came after the realign";
}

TEST_F(MapCanvasAreaTest, TheBadgeOfACollapsedNodeShowsItsHiddenChildrenAndExpandsIt) {
    // Both nodes are collapsed, but c has no children. A badge needs hidden children, not just the
    // collapsed flag.
    run(QStringLiteral("UPDATE nodes SET collapsed = 1 WHERE id IN ('a', 'c')"));
    open();
    EXPECT_FALSE(area->collapsedBadge(QStringLiteral("c"))) << "collapsed without children";
    CollapsedBadge* badge = area->collapsedBadge(QStringLiteral("a"));
    ASSERT_TRUE(badge);
    EXPECT_EQ(badge->text(), QStringLiteral("+2"));
    EXPECT_EQ(badge->toolTip(), QStringLiteral("Expand (2 hidden)"));
    const QRectF node = area->state()->view().matrix().mapRect(area->state()->shownNode(QStringLiteral("a"))->rect);
    // The layout may place a on either side of the root, and the badge belongs on the side away
    // from it, with a gap of 6. The expected edge is therefore chosen from the real positions,
    // with + 1 on the right because of how QRect counts.
    const bool left = area->state()->shownNode(QStringLiteral("a"))->rect.center().x() <
                      area->state()->shownNode(QStringLiteral("root"))->rect.center().x();
    if (left)
        EXPECT_NEAR(badge->geometry().right() + 1, node.left() - 6, 1);
    else
        EXPECT_NEAR(badge->geometry().left(), node.right() + 6, 1);
    EXPECT_NEAR(badge->geometry().center().y(), node.center().y(), 1);

    // Zoomed far out, a badge shrinks with the canvas instead of covering the nodes beside it.
    const double scale = area->state()->view().matrix().m11();
    const QSize size = badge->size();
    area->state()->view().zoomBy(0.25);
    // The new scale is read from the matrix and not taken to be a quarter of the old, so the check
    // also holds if the view limits the zoom. If the scale went from 1 to 0.25, a badge 40 wide
    // would have to be 10 wide, give or take 1.5 for rounding to pixels.
    const double zoomedScale = area->state()->view().matrix().m11();
    ASSERT_LT(zoomedScale, scale);
    const QRectF zoomed = area->state()->view().matrix().mapRect(area->state()->shownNode(QStringLiteral("a"))->rect);
    EXPECT_NEAR(badge->geometry().center().y(), zoomed.center().y(), 1.5) << "badges follow the view";
    EXPECT_NEAR(badge->width(), size.width() * zoomedScale / scale, 1.5);
    EXPECT_NEAR(badge->height(), size.height() * zoomedScale / scale, 1.5);
    if (left)
        EXPECT_NEAR(badge->geometry().right() + 1, zoomed.left() - 6 * zoomedScale, 1);
    else
        EXPECT_NEAR(badge->geometry().left(), zoomed.right() + 6 * zoomedScale, 1);

    badge->click();
    // An expanded node has no badge, so the lookup giving null after the reload shows that the
    // click has expanded it.
    ASSERT_TRUE(afterReload([&] { return area->collapsedBadge(QStringLiteral("a")) == nullptr; }));
    EXPECT_EQ(scalar(QStringLiteral("SELECT collapsed FROM nodes WHERE id = 'a'")), SqlValue(qint64(0)));
    EXPECT_EQ(history()->undoStack().last()->label(), QStringLiteral("Expand node"));
}

TEST_F(MapCanvasAreaTest, AnEmptySheetShowsTheHintThatLetsClicksThrough) {
    // The last argument names the sheet's root node, and no such node is ever added, so the sheet
    // has nothing to draw.
    addSheet(QStringLiteral("s2"), QStringLiteral("m1"), QStringLiteral("nothing"));
    open(1);
    ASSERT_TRUE(area->hintCard()->isVisible());
    // The hint lies over the canvas, and without this attribute it would swallow clicks meant for
    // what is beneath it.
    EXPECT_TRUE(area->hintCard()->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_NEAR(area->hintCard()->geometry().center().x(), 500, 1);
    // A desktop program is clicked, not tapped.
    EXPECT_EQ(area->hintCard()->findChild<QLabel*>(QStringLiteral("canvas_hint_title"))->text(),
              QStringLiteral("Click a node to select it"));
    EXPECT_EQ(area->hintCard()->findChild<QLabel*>(QStringLiteral("canvas_hint_detail"))->text(),
              QStringLiteral("Double-click to rename \u00b7 Drag to reposition"));
    // The old area is dropped first because open() builds the new one before the assignment
    // releases the old, and the two would exist side by side for a while.
    area.reset();
    open(0);
    EXPECT_FALSE(area->hintCard()->isVisible());
}

// A new sheet's lone root says how to add its first child, below the root, and the way it names works.
TEST_F(MapCanvasAreaTest, ALoneRootSaysHowToAddAChildUntilItHasOne) {
    addSheet(QStringLiteral("s2"), QStringLiteral("m1"), QStringLiteral("r2"));
    // Without a parent, this node is the root that the sheet names, and it is the sheet's only
    // node.
    addNode(QStringLiteral("r2"), QStringLiteral("m1"), std::nullopt, QStringLiteral("s2"));
    open(1);
    ASSERT_TRUE(area->hintCard()->isVisible());
    EXPECT_EQ(area->hintCard()->findChild<QLabel*>(QStringLiteral("canvas_hint_title"))->text(),
              QStringLiteral("Select the root, then press Tab or Insert to add a child"));
    const QRectF root = area->state()->view().matrix().mapRect(area->state()->shownNode(QStringLiteral("r2"))->rect);
    EXPECT_FALSE(QRectF(area->hintCard()->geometry()).intersects(root)) << "the hint hides the root";
    area->state()->selection().tap(QStringLiteral("r2"));
    ASSERT_TRUE(area->actionBar()->isVisible());
    // Selecting the root brings up the action bar while the hint is still shown, so the two have
    // to find room without overlapping.
    EXPECT_FALSE(area->hintCard()->geometry().intersects(area->actionBar()->geometry()));

    QTest::keyClick(area->view(), Qt::Key_Tab);
    ASSERT_TRUE(afterReload([&] { return area->renameEditor() != nullptr; }));
    // Follows the hint's own advice: with the root selected, Tab adds the child, and the hint goes
    // because the root is no longer alone.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM nodes WHERE parent_id = 'r2'")), SqlValue(qint64(1)));
    EXPECT_FALSE(area->hintCard()->isVisible());
    area.reset();
    open(0);
    EXPECT_FALSE(area->hintCard()->isVisible()) << "a root with children needs no hint";
}

// The search bar grows with its status row instead of squeezing the field under it.
TEST_F(MapCanvasAreaTest, TheSearchBarGrowsWithItsStatusRow) {
    open();
    auto* bar = area->findChild<QWidget*>(QStringLiteral("node-search-bar"));
    auto* field = area->findChild<QLineEdit*>(QStringLiteral("node-search-field"));
    ASSERT_TRUE(bar && field);
    // The height before any search, without a status row, is the measure for the growth.
    const int idle = bar->height();
    field->setText(QStringLiteral("nothing like this"));
    QTest::keyClick(field, Qt::Key_Return);
    auto* status = area->findChild<QLabel*>(QStringLiteral("node-search-status"));
    ASSERT_TRUE(status);
    ASSERT_TRUE(waitUntil([&] { return status->isVisible() && !status->text().isEmpty(); }));
    EXPECT_GT(bar->height(), idle);
    // Growing alone is not enough: the bar and the field must each have at least the height they
    // ask for, or the new row would have taken its room from the field.
    EXPECT_GE(bar->height(), bar->sizeHint().height());
    EXPECT_GE(field->height(), field->sizeHint().height());
}

TEST_F(MapCanvasAreaTest, TheZoomColumnFollowsTheScale) {
    open();
    area->state()->view().resetZoom();
    EXPECT_EQ(area->zoomToolbar()->percentButton()->text(), QStringLiteral("100%"));
    EXPECT_LE(area->zoomToolbar()->geometry().right() + 1, 1000 - 16);
    // Ten clicks are more than enough to reach the upper limit. Clicks on a disabled button do
    // nothing, so the surplus ones are harmless and the text stays at 400%.
    for (int i = 0; i < 10; ++i) area->zoomToolbar()->zoomInButton()->click();
    EXPECT_EQ(area->zoomToolbar()->percentButton()->text(), QStringLiteral("400%"));
    EXPECT_FALSE(area->zoomToolbar()->zoomInButton()->isEnabled());
    EXPECT_TRUE(area->zoomToolbar()->zoomOutButton()->isEnabled());
}

TEST_F(MapCanvasAreaTest, TheZoomColumnHidesOnALowCanvasAndIsCompactUpTo200Px) {
    open();
    // The rows stand at the limits: 103 is one pixel too low for the column, 104 is the lowest
    // height that shows it, and 200 is the last one listed as compact. Compact means that the fit
    // button is left out while zooming in stays possible.
    const struct {
        int height;
        bool shown;
        bool compact;
    } cases[] = {{103, false, false}, {104, true, true}, {200, true, true}, {700, true, false}};
    for (const auto& c : cases) {
        area->resize(1000, c.height);
        EXPECT_EQ(area->zoomToolbar()->isVisible(), c.shown) << c.height;
        if (!c.shown) continue;
        EXPECT_EQ(area->zoomToolbar()->fitButton()->isVisible(), !c.compact) << c.height;
        EXPECT_TRUE(area->zoomToolbar()->zoomInButton()->isVisible()) << c.height;
        EXPECT_TRUE(area->rect().contains(area->zoomToolbar()->geometry())) << c.height;
    }
}

TEST_F(MapCanvasAreaTest, ClearingAnalysisMarksRemovesExactlyThoseAttributesInOneStep) {
    // Of these four, the stale and truncated entries are marks; the key and the owner are not, and
    // they stand between the marks so that a wrong removal or a changed order is noticed.
    const QList<NodeAttribute> attributes = {{QStringLiteral("twl.analysisKey"), QStringLiteral("src/b")},
                                             {QStringLiteral("owner"), QStringLiteral("me")},
                                             {QStringLiteral("twl.analysisStale"), QStringLiteral("1")},
                                             {QStringLiteral("twl.analysisTruncated"), QStringLiteral("7")}};
    run(QStringLiteral("UPDATE nodes SET attributes_json = ? WHERE id IN ('b', 'root')"),
        {QString::fromStdString(toJsonText(attributes))});
    open();
    // Both nodes are also reported as stale to the highlights. The count below must still be 2 for
    // b, so the same staleness is not listed twice.
    area->state()->highlights().setStaleIds({QStringLiteral("b"), QStringLiteral("root")});
    ASSERT_EQ(area->state()->analysisMarksOfNode(QStringLiteral("b")).size(), 2);

    area->showAnalysisMarks(QStringLiteral("root"));
    auto* rootPanel = area->findChild<AppDialog*>(QStringLiteral("analysis-marks-dialog"));
    ASSERT_TRUE(rootPanel);
    EXPECT_FALSE(button(rootPanel, QStringLiteral("Delete node"))) << "the sheet's root is never offered for deletion";
    rootPanel->reject();
    // Lets the rejected dialog finish closing. Both dialogs carry the same object name, and the
    // check that the second differs from the first depends on this.
    QCoreApplication::processEvents();

    area->showAnalysisMarks(QStringLiteral("b"));
    auto* panel = area->findChild<AppDialog*>(QStringLiteral("analysis-marks-dialog"));
    ASSERT_TRUE(panel && panel != rootPanel);
    EXPECT_TRUE(button(panel, QStringLiteral("Delete node")));
    EXPECT_FALSE(button(panel, QStringLiteral("Extend from code")));
    button(panel, QStringLiteral("Clear marks"))->click();
    ASSERT_TRUE(afterReload([&] { return area->state()->analysisMarksOfNode(QStringLiteral("b")).isEmpty(); }));
    const MapNode* b = area->state()->findNode(QStringLiteral("b"));
    ASSERT_TRUE(b);
    QStringList left;
    for (const NodeAttribute& attribute : b->attributes) left << attribute.key;
    EXPECT_EQ(left, (QStringList{"twl.analysisKey", "owner"})) << "the other attributes keep their order";
    // Two attributes are removed, yet it is one step, so a single undo brings back both marks.
    EXPECT_EQ(history()->undoStack().size(), 1);
}

// The badge sits on the top-left corner of the space around a marked card, partly outside the card,
// and is tapped before anything under it; an unmarked card gets no frame and no badge.
TEST_F(MapCanvasAreaTest, AMarkedCardsCornerBadgeOpensItsMarksAndTellsThemInItsTooltip) {
    ASSERT_NO_FATAL_FAILURE(openWithTwoMarksOnB());
    const QList<AnalysisMarkInfo> marks = area->state()->analysisMarksOfNode(QStringLiteral("b"));
    const QTransform view = area->state()->view().matrix();
    // Counts pixels that differ from the background in a strip at the card's top-left corner: 5
    // columns, from 8 to 4 pixels left of the card, by 12 rows, from 8 above to 3 below its top.
    // Of these 60 pixels, more than 10 must be painted for a marked card and none for an unmarked
    // one.
    const auto paintedAround = [&](const QString& nodeId) {
        const QImage shot = area->view()->grab().toImage();
        const QColor background = canvasPaletteFrom(area->view()->palette()).background;
        const QRectF card = view.mapRect(area->state()->shownNode(nodeId)->rect);
        int painted = 0;
        for (int x = qRound(card.left()) - 8; x < qRound(card.left()) - 3; ++x)
            for (int y = qRound(card.top()) - 8; y < qRound(card.top()) + 4; ++y)
                if (shot.pixelColor(x, y) != background) ++painted;
        return painted;
    };
    EXPECT_GT(paintedAround(QStringLiteral("b")), 10) << "the badge and frame are drawn outside the marked card";
    EXPECT_EQ(paintedAround(QStringLiteral("a2")), 0) << "nothing is drawn around an unmarked card";

    // The tooltip event is sent by hand, so the test neither moves the pointer nor waits for the
    // delay before a tooltip appears.
    QHelpEvent help(QEvent::ToolTip, outsideCorner(QStringLiteral("b")), area->view()->mapToGlobal(outsideCorner(QStringLiteral("b"))));
    QCoreApplication::sendEvent(area->view(), &help);
    EXPECT_EQ(QToolTip::text(), marks[0].title + u'\n' + marks[1].title);

    // The unmarked card is clicked first, while no dialog is open; after the badge's click the
    // lookup could no longer tell which one opened it.
    QTest::mouseClick(area->view(), Qt::LeftButton, {}, outsideCorner(QStringLiteral("a2")));
    EXPECT_FALSE(area->findChild<AppDialog*>(QStringLiteral("analysis-marks-dialog"))) << "no badge on an unmarked card";
    QTest::mouseClick(area->view(), Qt::LeftButton, {}, outsideCorner(QStringLiteral("b")));
    auto* dialog = area->findChild<AppDialog*>(QStringLiteral("analysis-marks-dialog"));
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(button(dialog, QStringLiteral("Clear marks")));
    EXPECT_FALSE(area->state()->selection().nodeId()) << "the badge's tap is its own";
}

// The canvas paints its nodes, so its accessible form offers each shown badge as a button of its own.
TEST_F(MapCanvasAreaTest, AMarkedCardsBadgeIsAButtonThatAssistiveTechnologyReadsAndPresses) {
    ASSERT_NO_FATAL_FAILURE(openWithTwoMarksOnB());
    const QList<AnalysisMarkInfo> marks = area->state()->analysisMarksOfNode(QStringLiteral("b"));

    QAccessibleInterface* canvas = QAccessible::queryAccessibleInterface(area->view());
    ASSERT_TRUE(canvas);
    ASSERT_EQ(canvas->childCount(), 1) << "only the marked node has a badge";
    QAccessibleInterface* badge = canvas->child(0);
    ASSERT_TRUE(badge && badge->isValid());
    EXPECT_EQ(badge->role(), QAccessible::Button);
    // The name is made of the marks' explanations, joined into sentences, while the description
    // repeats the short titles of the tooltip.
    EXPECT_EQ(badge->text(QAccessible::Name), marks[0].explanation + QStringLiteral(". ") + marks[1].explanation);
    EXPECT_EQ(badge->text(QAccessible::Description), marks[0].title + u'\n' + marks[1].title);
    // The tree has to agree in both directions: the child knows its parent, and the parent finds
    // the child at the index it was fetched from.
    EXPECT_EQ(badge->parent(), canvas);
    EXPECT_EQ(canvas->indexOfChild(badge), 0);
    EXPECT_EQ(canvas->child(0), badge) << "the same object each time, so a reader keeps its place";

    // Accessible rectangles and childAt() work in screen coordinates, so the point in the view has
    // to be converted first.
    const QPoint onScreen = area->view()->mapToGlobal(outsideCorner(QStringLiteral("b")));
    EXPECT_TRUE(badge->rect().contains(onScreen));
    EXPECT_EQ(canvas->childAt(onScreen.x(), onScreen.y()), badge);

    ASSERT_TRUE(badge->actionInterface());
    // Presses the badge as a screen reader would, without a mouse event, and must lead to the same
    // dialog as a click.
    badge->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_TRUE(area->findChild<AppDialog*>(QStringLiteral("analysis-marks-dialog")));
}

TEST_F(MapCanvasAreaTest, CutShowsTheNoticeAndPasteOnAnotherNodeMovesTheBranchThere) {
    open();
    // This is one lasting widget that is shown and hidden, so it can be fetched once and used
    // through the whole test. In this test the name stands for that widget and hides the fixture's
    // method of the same name.
    const auto* notice = area->findChild<QWidget*>(QStringLiteral("clipboard_notice"));
    ASSERT_TRUE(notice);
    EXPECT_FALSE(notice->isVisible());
    area->state()->selection().tap(QStringLiteral("a2"));
    control(QStringLiteral("Cut"))->click();
    ASSERT_TRUE(notice->isVisible());
    // The notice spans the width with 16 pixels free on each side, 1000 - 32 = 968. Its height is
    // taken as it is, since it depends on the text.
    EXPECT_EQ(notice->geometry(), QRect(16, 84, 1000 - 32, notice->height()));
    EXPECT_FALSE(area->actionBar()->isVisible()) << "a cut must clear the selection";

    area->state()->selection().tap(QStringLiteral("a"));
    EXPECT_FALSE(control(QStringLiteral("Paste"))->isEnabled()) << "a cut is not pasted onto its own parent";
    area->state()->selection().tap(QStringLiteral("b"));
    ASSERT_TRUE(control(QStringLiteral("Paste"))->isEnabled());
    control(QStringLiteral("Paste"))->click();
    // A cut can be pasted once: the move ends it and the notice goes. Because a2 itself now has b
    // as its parent, this is a move and not a copy, recorded as one step.
    ASSERT_TRUE(afterReload([&] { return !notice->isVisible(); }));
    EXPECT_EQ(scalar("SELECT parent_id FROM nodes WHERE id = 'a2'"), SqlValue(QStringLiteral("b")));
    EXPECT_EQ(history()->undoStack().size(), 1);
}

// --- Field edits, the properties panel and the context menu, as the user reaches them ---

class NodePanelsAreaTest : public MapCanvasAreaTest {
protected:
    // Gives null while no field dialog is open, which tests use both to wait for one and to check
    // that none has appeared.
    QDialog* fieldDialog() { return area->findChild<QDialog*>(QStringLiteral("node_field_dialog")); }
    // Types the text into the open field dialog and saves it.
    void answerFieldDialog(const QString& text) {
        QDialog* dialog = fieldDialog();
        ASSERT_TRUE(dialog);
        // Fields with several lines use a text edit and the others a line edit, under the same
        // object name. The type in the lookup tells them apart, and if there is no text edit, the
        // line edit is taken for granted.
        if (auto* lines = dialog->findChild<QPlainTextEdit*>(QStringLiteral("node_field_input")))
            lines->setPlainText(text);
        else
            dialog->findChild<QLineEdit*>(QStringLiteral("node_field_input"))->setText(text);
        dialog->findChild<QPushButton*>(QStringLiteral("node_field_save"))->click();
    }
    // Turns a menu into a list of entry ids with "|" for each separator, so order and grouping can
    // be compared in one go.
    QStringList menuIds(QMenu* menu) {
        QStringList ids;
        for (QAction* action : menu->actions()) ids.append(action->isSeparator() ? QStringLiteral("|") : action->data().toString());
        return ids;
    }
    void choose(QMenu* menu, const QString& key) {
        // Entries are found by object name, which can differ from the id that menuIds() lists: the
        // entry listed as "share_branch" is chosen here as "node_share_subtree".
        QAction* chosen = menu->findChild<QAction*>(key);
        ASSERT_TRUE(chosen) << key.toStdString();
        // A real click on the entry, unlike trigger(), also closes the menu, which matters because
        // the action's effect and waiting layouts are checked after that.
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(chosen).center());
    }
};

TEST_F(NodePanelsAreaTest, DoubleClickAndTheBarRenameThroughTheNodeTextDialog) {
    open();
    // Sends the view's own signal in place of a double-click, so this covers the way from the
    // signal to the dialog, not the recognition of the mouse event.
    Q_EMIT area->view()->renameRequested(QStringLiteral("c"));
    ASSERT_TRUE(fieldDialog());
    EXPECT_EQ(fieldDialog()->findChild<QPlainTextEdit*>(QStringLiteral("node_field_input"))->toPlainText(),
              QStringLiteral("text c"));
    answerFieldDialog(QStringLiteral("  Renamed  "));
    // Blanks around the typed name are dropped before it is stored, so "  Renamed  " arrives as
    // "Renamed".
    EXPECT_TRUE(afterReload([&] { return area->state()->findNode(QStringLiteral("c"))->text == QStringLiteral("Renamed"); }));

    area->state()->selection().tap(QStringLiteral("b"));
    QTest::qWait(0);
    control(QStringLiteral("Rename"))->click();
    ASSERT_TRUE(waitUntil([&] { return fieldDialog() && fieldDialog()->isVisible(); }));
    answerFieldDialog(QStringLiteral("text b"));
    settle();
    // The one step is the rename of c. Saving b with the text it already had must not add a
    // second.
    EXPECT_EQ(history()->undoStack().size(), 1) << "an unchanged name records nothing";
}

TEST_F(NodePanelsAreaTest, TheManualEditsMenuAndPropertiesButtonOpenTheirDialogs) {
    open();
    area->state()->selection().tap(QStringLiteral("b"));
    QToolButton* manual = area->actionBar()->findChild<QToolButton*>(QStringLiteral("node-action-manual-edits-menu"));
    ASSERT_TRUE(manual);
    manual->menu()->findChild<QAction*>(QStringLiteral("manual-edits-link-item"))->trigger();
    answerFieldDialog(QStringLiteral(" https://example.org "));
    ASSERT_TRUE(afterReload([&] { return area->state()->findNode(QStringLiteral("b"))->link.has_value(); }));
    EXPECT_EQ(scalar(QStringLiteral("SELECT link FROM nodes WHERE id = 'b'")), SqlValue(QStringLiteral("https://example.org")));

    // The link's reload can rebuild the bar, so the button is looked up again instead of being
    // kept from before.
    ASSERT_TRUE(waitUntil([&] { return control(QStringLiteral("Properties")) != nullptr; }));
    control(QStringLiteral("Properties"))->click();
    auto* panel = area->findChild<NodePropertiesPanel*>();
    ASSERT_TRUE(panel);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_FALSE(panel->isEmptyState()) << "the panel shows the node as it is now, with its link";

    // A click on the editor beside the panel closes it and selects nothing there.
    QPointer<NodePropertiesPanel> shown = panel;
    // The click goes to the window and not to a chosen widget, so it takes the same way as a
    // user's click and whatever closes the panel gets to see it.
    QTest::mouseClick(area->window()->windowHandle(), Qt::LeftButton, {}, QPoint(5, area->window()->height() - 5));
    // The panel may be deleted once it closes. The guarded pointer then turns null, which counts
    // as closed here, where a plain pointer would dangle.
    ASSERT_TRUE(waitUntil([&] { return !shown || !shown->isVisible(); }));
    EXPECT_EQ(area->state()->selection().nodeId(), QStringLiteral("b"));
}

// Node b carries a note, a link and an AI contribution, so its card shows the three badges.
class NodeBadgesAreaTest : public NodePanelsAreaTest {
protected:
    void SetUp() override {
        NodePanelsAreaTest::SetUp();
        QString attributes;
        // Builds the attributes k0 to k29 as JSON, with a comma before each but the first. They
        // make the properties panel so long that the contributions start out of view.
        for (int i = 0; i < 30; ++i) attributes += QStringLiteral("%1{\"key\":\"k%2\",\"value\":\"v\"}").arg(i ? "," : "").arg(i);
        run(QStringLiteral("UPDATE nodes SET note_html = '<p>n</p>', link = 'https://example.org/b', "
                           "attributes_json = '[%1]' WHERE id = 'b'").arg(attributes));
        AiContributionsCompanion row;
        row.id = QStringLiteral("r1");
        row.nodeId = QStringLiteral("b");
        row.mapId = QStringLiteral("m1");
        row.contributionType = QStringLiteral("note");
        row.modelName = QStringLiteral("m");
        row.addedAt = Timestamp::fromSecondsSinceEpoch(1000);
        // The contribution is a row of its own and not part of the node. It is stored before any
        // area exists, and runTask sees the write through.
        runTask(scope.read(mapDatabaseProvider)->upsertAiContribution(row));
    }
    // The area without waiting for its view to be restored: the tests wait for what they need.
    void openShown() {
        area = std::make_unique<MapCanvasArea>(&scope, loadDocument(), 0);
        area->state()->view().setAnimationsEnabled(false);
        area->resize(1000, 700);
        area->show();
    }
    // Where the badge of this kind is drawn on b's card, in the view's coordinates.
    std::optional<QPoint> badgePoint(NodeBadge kind) {
        // A badge's rectangle is relative to the card's content. Adding the content offset and the
        // card's corner gives canvas coordinates, and the matrix turns them into view pixels. With
        // a card at (100, 50), an offset of (10, 5) and a badge centred at (4, 4), the canvas
        // point is (114, 59). There is no point when the node is not shown or has no badge of this
        // kind.
        const auto shown = area->state()->shownNode(QStringLiteral("b"));
        if (!shown) return std::nullopt;
        const NodeBoxLayout& box = area->state()->boxes().box(*shown->node, shown->isRoot);
        for (const auto& badge : box.content.badges)
            if (badge.kind == kind)
                return area->state()
                    ->view()
                    .matrix()
                    .map(badge.rect.translated(shown->rect.topLeft() + box.contentOffset).center())
                    .toPoint();
        return std::nullopt;
    }
};

TEST_F(NodeBadgesAreaTest, EachBadgeOfACardOpensWhatItsTooltipPromisesAndLeavesTheSelectionAlone) {
    openShown();
    // Taps reach the badges once the sheet is drawn in its first view.
    ASSERT_TRUE(waitUntil([&] { return area->view()->showsSheet() && badgePoint(NodeBadge::ai).has_value(); }))
        << "the AI badge shows";
    QString researchedNode;
    // Replaces the real research panel by a recorder, which keeps the test to the question of
    // which node the badge hands on.
    scope.read(aiEditEntriesProvider)->openResearch = [&](QWidget*, MapNode node, ReflowContext) { researchedNode = node.id; };
    QStringList opened;
    area->state()->openers().setUrlOpener({[](const QUrl&) { return true; },
                                           [&](const QUrl& url) {
                                               opened.append(url.toString());
                                               return true;
                                           }});

    // The three clicks go to the note, the link and the AI badge in turn, and each must do its own
    // job only: no properties panel may exist until the AI badge is pressed.
    QTest::mouseClick(area->view(), Qt::LeftButton, {}, *badgePoint(NodeBadge::note));
    EXPECT_EQ(researchedNode, QStringLiteral("b")) << "the note badge opens the node's research panel";
    QTest::mouseClick(area->view(), Qt::LeftButton, {}, *badgePoint(NodeBadge::link));
    EXPECT_EQ(opened, QStringList{"https://example.org/b"});
    EXPECT_FALSE(area->findChild<NodePropertiesPanel*>());

    QTest::mouseClick(area->view(), Qt::LeftButton, {}, *badgePoint(NodeBadge::ai));
    NodePropertiesPanel* panel = area->findChild<NodePropertiesPanel*>();
    ASSERT_TRUE(panel) << "the AI badge opens the node's properties";
    EXPECT_FALSE(area->state()->selection().nodeId()) << "a badge tap is the badge's alone";
    // The panel appears before its contributions have been read from the database, so their first
    // label has to be waited for.
    ASSERT_TRUE(waitUntil([&] { return panel->findChild<QLabel*>(QStringLiteral("ai_contribution_badge")) != nullptr; }));

    // After its first frame the panel scrolls, over 350 ms, until the contributions stand at its top.
    ASSERT_TRUE(waitUntil([&] { return panel->contributionsScroll() != nullptr; }));
    QPropertyAnimation* scroll = panel->contributionsScroll();
    EXPECT_EQ(scroll->duration(), 350);
    EXPECT_EQ(scroll->easingCurve().type(), QEasingCurve::BezierSpline);
    // Jumps to the end of the animation instead of waiting for it, so the final scroll position
    // can be checked at once.
    scroll->setCurrentTime(scroll->duration());
    auto* body = panel->findChild<QScrollArea*>(QStringLiteral("node_properties_body"));
    auto* section = panel->findChild<QWidget*>(QStringLiteral("ai_contributions_section"));
    ASSERT_TRUE(body && section);
    EXPECT_GT(body->verticalScrollBar()->value(), 0) << "thirty attributes stand before the section";
    const QRect inView(section->mapTo(body->viewport(), QPoint(0, 0)), section->size());
    // Just the top-left corner has to be in view, because the section may be taller than the room
    // the panel has for it.
    EXPECT_TRUE(body->viewport()->rect().contains(inView.topLeft())) << "section at " << inView.y();
    // The first panel can outlive its closing for a moment. The guarded pointer lets the search
    // below skip it while it exists, and is null once it has been deleted.
    const QPointer<NodePropertiesPanel> fromBadge = panel;
    panel->close();

    // The same panel opened from the menu stays at its top.
    area->runNodeMenuEntry(QStringLiteral("b"), QStringLiteral("properties"));
    NodePropertiesPanel* fromMenu = nullptr;
    for (auto* candidate : area->findChildren<NodePropertiesPanel*>())
        if (candidate != fromBadge) fromMenu = candidate;
    ASSERT_TRUE(fromMenu);
    // Gives a scroll that should not start several rounds of events in which to do so; checking
    // straight away would prove nothing.
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(fromMenu->contributionsScroll(), nullptr);
}

TEST_F(NodePanelsAreaTest, TheContextMenuHoldsLayoutsUntilItClosesAndDispatchesTheChosenEntry) {
    open();
    area->showNodeContextMenu(QStringLiteral("a"), area->mapToGlobal(QPoint(100, 100)));
    QMenu* menu = area->contextMenu();
    ASSERT_TRUE(menu);
    ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); }));
    // The complete menu of a node with children, without "paste", as nothing has been copied yet.
    EXPECT_EQ(menuIds(menu), QStringList({"rename", "add_child", "toggle_collapse", "realign_children", "|", "cut",
                                          "copy", "|", "style", "icons", "properties", "|", "note", "link", "tags",
                                          "attributes", "details", "|", "ai_extend", "ai_note", "ai_chat", "find_papers", "|", "share_branch", "|", "delete"}));
    for (QAction* action : menu->actions())
        if (action->data() == QStringLiteral("rename")) { EXPECT_EQ(action->shortcut(), QKeySequence(Qt::Key_F2)); }

    // A reload while the menu is open waits for it to close.
    area->state()->toggleCollapsed(QStringLiteral("a"));
    ASSERT_TRUE(afterReload([&] { return area->state()->findNode(QStringLiteral("a"))->collapsed; }));
    // The document already says that a is collapsed, but the layout still holds a1. Moving the
    // nodes while a menu points at one of them would pull the canvas away under the user, so the
    // new layout is kept pending.
    EXPECT_TRUE(area->state()->layoutPending());
    EXPECT_TRUE(area->state()->layout().positions.contains(QStringLiteral("a1"))) << "laid out while the menu was open";
    QTest::keyClick(menu, Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return area->contextMenu() == nullptr; }));
    // Closing the menu is what releases the waiting layout: now a1, hidden under the collapsed a,
    // has lost its position.
    EXPECT_FALSE(area->state()->layoutPending());
    EXPECT_FALSE(area->state()->layout().positions.contains(QStringLiteral("a1")));
    EXPECT_FALSE(fieldDialog()) << "dismissing the menu starts nothing";

    area->showNodeContextMenu(QStringLiteral("b"), area->mapToGlobal(QPoint(100, 100)));
    menu = area->contextMenu();
    ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); }));
    choose(menu, QStringLiteral("tags"));
    ASSERT_TRUE(waitUntil([&] { return fieldDialog() != nullptr; }));
    answerFieldDialog(QStringLiteral("one\ntwo, one"));
    // A line break and a comma both separate tags, and the repeated "one" is dropped, which leaves
    // two.
    ASSERT_TRUE(afterReload([&] { return area->state()->findNode(QStringLiteral("b"))->tags == QStringList({"one", "two"}); }));
}

// The keys act on the selected node while the canvas has the focus; the in-place editor keeps its
// own keys, and every change is one step of the map's history.
TEST_F(NodePanelsAreaTest, TheUsualKeysRunTheActionsOfTheSelectedNode) {
    open();
    QWidget* canvas = area->view();
    const auto centre = [&](const char* id) { return area->state()->shownNode(QString::fromLatin1(id))->rect.center(); };
    const auto selected = [&] { return area->state()->selection().nodeId().value_or(QString()); };
    // The siblings a, b and c stand on one side of the root, top to bottom.
    ASSERT_LT(centre("a").y(), centre("b").y());
    ASSERT_LT(centre("b").y(), centre("c").y());
    // The layout decides on which side the siblings stand. The arrow keys for going to a child and
    // to the parent are derived from that, so the test holds for both.
    const bool rightSide = centre("b").x() > centre("root").x();
    const Qt::Key outward = rightSide ? Qt::Key_Right : Qt::Key_Left;
    const Qt::Key inward = rightSide ? Qt::Key_Left : Qt::Key_Right;

    QTest::keyClick(canvas, Qt::Key_Tab);
    EXPECT_EQ(nodeCount(), 6) << "nothing is selected";

    area->state()->selection().tap(QStringLiteral("b"));
    QTest::keyClick(canvas, Qt::Key_Up);
    EXPECT_EQ(selected(), QStringLiteral("a"));
    QTest::keyClick(canvas, outward);
    // Either child will do, since the check is about moving outward and not about which child
    // comes first.
    EXPECT_TRUE(selected() == QStringLiteral("a1") || selected() == QStringLiteral("a2")) << selected().toStdString();
    QTest::keyClick(canvas, inward);
    QTest::keyClick(canvas, Qt::Key_Down);
    // The inward key has returned from the child to a, so two steps down lead over b to c.
    QTest::keyClick(canvas, Qt::Key_Down);
    EXPECT_EQ(selected(), QStringLiteral("c"));
    QTest::keyClick(canvas, inward);
    EXPECT_EQ(selected(), QStringLiteral("root"));
    QTest::keyClick(canvas, Qt::Key_Delete);
    EXPECT_FALSE(area->findChild<AppDialog*>(QStringLiteral("delete_node_dialog"))) << "the root is never deleted";

    area->state()->selection().tap(QStringLiteral("b"));
    QTest::keyClick(canvas, Qt::Key_Tab);
    ASSERT_TRUE(afterReload([&] { return area->renameEditor() != nullptr; }));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM nodes WHERE parent_id = 'b'")), SqlValue(qint64(1)));
    const QString child = area->renameEditor()->nodeId();
    EXPECT_EQ(selected(), child);
    // The key goes to the canvas while the in-place editor is open. Without the check for the
    // editor, it would ask to delete the node that is being named.
    QTest::keyClick(canvas, Qt::Key_Delete);
    EXPECT_FALSE(area->findChild<AppDialog*>(QStringLiteral("delete_node_dialog"))) << "the editor is open";
    QTest::keyClick(area->renameEditor(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return area->renameEditor() == nullptr; }));

    // The new child stands on the same side as b, so the inward key leads from it back to its
    // parent.
    QTest::keyClick(canvas, inward);
    EXPECT_EQ(selected(), QStringLiteral("b"));
    QTest::keyClick(canvas, Qt::Key_Insert);
    ASSERT_TRUE(afterReload([&] { return area->renameEditor() != nullptr; }));
    // Insert does the same as Tab, and b now has two children.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM nodes WHERE parent_id = 'b'")), SqlValue(qint64(2)));
    area->renameEditor()->cancel();
    ASSERT_TRUE(waitUntil([&] { return area->renameEditor() == nullptr; }));

    area->state()->selection().tap(QStringLiteral("a"));
    QTest::keyClick(canvas, Qt::Key_Space);
    ASSERT_TRUE(afterReload([&] { return area->state()->findNode(QStringLiteral("a"))->collapsed; }));
    EXPECT_EQ(history()->undoStack().last()->label(), QStringLiteral("Collapse node"));
    QTest::keyClick(canvas, Qt::Key_Z, Qt::ControlModifier);
    ASSERT_TRUE(afterReload([&] { return !area->state()->findNode(QStringLiteral("a"))->collapsed; }));
    // The history held two adds and the collapse; Ctrl+Z took the collapse back, so 3 - 1 = 2
    // steps remain.
    EXPECT_EQ(history()->undoStack().size(), 2) << "two children added";

    QTest::keyClick(canvas, Qt::Key_F2);
    ASSERT_TRUE(waitUntil([&] { return fieldDialog() != nullptr; }));
    answerFieldDialog(QStringLiteral("renamed a"));
    ASSERT_TRUE(afterReload([&] { return area->state()->findNode(QStringLiteral("a"))->text == QStringLiteral("renamed a"); }));

    QTest::keyClick(canvas, Qt::Key_Delete);
    auto* dialog = area->findChild<AppDialog*>(QStringLiteral("delete_node_dialog"));
    ASSERT_TRUE(dialog) << "Delete asks first";
    button(dialog, QStringLiteral("Delete"))->click();
    ASSERT_TRUE(afterReload([&] { return !area->state()->findNode(QStringLiteral("a")); }));
    EXPECT_EQ(history()->undoStack().last()->label(), QStringLiteral("Delete node"));
}

// A map opens with nothing selected: an arrow or Home selects the root (brought into view), so the
// keys start without a click; with modifiers they do not.
TEST_F(NodePanelsAreaTest, WithNothingSelectedAnArrowOrHomeSelectsTheRoot) {
    open();
    QWidget* canvas = area->view();
    MapCanvasState* state = area->state();
    struct Case {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool selectsRoot;
    };
    // Home counts with the keypad flag too, because that flag only tells where the key sits. Shift
    // and Control change the meaning, so those rows must select nothing, and neither may Page
    // Down.
    const QList<Case> cases{{Qt::Key_Down, {}, true},  {Qt::Key_Up, {}, true},
                            {Qt::Key_Left, {}, true},  {Qt::Key_Right, {}, true},
                            {Qt::Key_Home, {}, true},  {Qt::Key_Home, Qt::KeypadModifier, true},
                            {Qt::Key_Down, Qt::ShiftModifier, false}, {Qt::Key_Home, Qt::ControlModifier, false},
                            {Qt::Key_PageDown, {}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(QKeySequence(c.key | c.modifiers).toString().toStdString());
        // Each row starts without a selection; otherwise the root chosen by the row before would
        // make the next one pass.
        state->selection().select(std::nullopt);
        // Far off, so that selecting the root has to bring it into view.
        state->view().setMatrix(panBy(state->view().matrix(), QPointF(5000, 5000)));
        QTest::keyClick(canvas, c.key, c.modifiers);
        EXPECT_EQ(state->selection().nodeId(), c.selectsRoot ? std::optional<QString>("root") : std::nullopt);
        const QPointF root = state->view().matrix().map(state->layout().positions.value("root"));
        // Works both ways: a key that selects the root must bring it into view, and a key that
        // does not must leave the view where it was, far off.
        EXPECT_EQ(QRectF(QPointF(), state->view().viewportSize()).contains(root), c.selectsRoot);
    }
    state->selection().select(std::nullopt);
    QTest::keyClick(canvas, Qt::Key_Home);
    QTest::keyClick(canvas, Qt::Key_Tab);
    ASSERT_TRUE(afterReload([&] { return area->renameEditor() != nullptr; }));
    // The root had three children, a, b and c. Home and Tab together add the fourth without a
    // single click.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM nodes WHERE parent_id = 'root'")), SqlValue(qint64(4)));
}

// Qt opens a menu that fits neither below nor above the pointer at the screen's top edge.
TEST_F(NodePanelsAreaTest, AContextMenuThatDoesNotFitBelowThePointerOpensAboveItOrShiftedOntoTheScreen) {
    open();
    const QRect screen = area->screen()->availableGeometry();
    // Opened once near the top-left corner just to learn the menu's size, on which the pointer
    // positions below depend.
    area->showNodeContextMenu(QStringLiteral("a"), screen.topLeft() + QPoint(10, 10));
    QMenu* menu = area->contextMenu();
    ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); }));
    const QSize size = menu->size();
    menu->close();
    ASSERT_TRUE(waitUntil([&] { return area->contextMenu() == nullptr; }));
    ASSERT_LT(size.height(), screen.height());

    // Not below but above: it ends at the pointer. Neither: it ends at the screen's bottom edge.
    const int h = size.height();
    // On a screen from 0 with a height of 1000 and a menu 600 high, the first pointer is at 600:
    // below would reach 1200, above fits exactly, so the top is 0. The second is at 599: above
    // would start at -1, so the menu is shifted to end at the screen's edge, with its top at 1000
    // - 600 = 400.
    const struct {
        int y;
        int top;
    } cases[] = {{std::max(screen.top() + h, screen.bottom() + 2 - h), std::max(screen.top() + h, screen.bottom() + 2 - h) - h},
                 {screen.top() + h - 1, screen.bottom() + 1 - h}};
    int tried = 0;
    for (const auto& c : cases) {
        const QPoint pointer(screen.left() + 40, c.y);
        if (c.y > screen.bottom() || c.y + h <= screen.bottom() + 1) continue;  // no such place on this screen
        ++tried;
        QCursor::setPos(pointer);
        area->showNodeContextMenu(QStringLiteral("a"), pointer);
        menu = area->contextMenu();
        ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); }));
        EXPECT_EQ(menu->geometry().topLeft(), QPoint(pointer.x(), c.top)) << "pointer at " << c.y;
        menu->close();
        ASSERT_TRUE(waitUntil([&] { return area->contextMenu() == nullptr; }));
    }
    // Both positions must have been tried, so the skip above cannot let the test pass unnoticed.
    // For the second one the menu has to be higher than about half the screen, or it would still
    // fit below the pointer.
    EXPECT_EQ(tried, 2) << "the menu is " << h << " high on a screen " << screen.height() << " high";
}

TEST_F(NodePanelsAreaTest, ShareThisBranchOpensTheShareDialogForTheNodesBranchUnderItsPlainText) {
    struct Opened {
        QString mapId, mapTitle;
        QStringList nodeIds;
        std::optional<QString> branchTitle;
    };
    QList<Opened> opened;
    // Records the call instead of showing a dialog. It is a coroutine because the opener's type
    // asks for a task, and it ends at once.
    scope.read(shareDialogOpenerProvider)->open = [&](QPointer<QWidget> context, QString mapId, QString mapTitle,
                                                      QStringList nodeIds, std::optional<QString> branchTitle) -> QCoro::Task<> {
        EXPECT_TRUE(context);
        opened.append({mapId, mapTitle, nodeIds, branchTitle});
        co_return;
    };
    // One node has markup and the other has no text at all, the two cases in which the stored text
    // cannot be used as the title directly.
    run(QStringLiteral("UPDATE nodes SET node_text = '<p><b>Big</b> idea</p>' WHERE id = 'a'"));
    run(QStringLiteral("UPDATE nodes SET node_text = '' WHERE id = 'b'"));
    open();
    const QString title = area->state()->document().title;
    for (const char* id : {"a", "b"}) {
        area->showNodeContextMenu(QString::fromLatin1(id), area->mapToGlobal(QPoint(100, 100)));
        QMenu* menu = area->contextMenu();
        ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); }));
        choose(menu, QStringLiteral("node_share_subtree"));
        ASSERT_TRUE(waitUntil([&] { return area->contextMenu() == nullptr; }));
    }
    ASSERT_EQ(opened.size(), 2);
    EXPECT_EQ(opened[0].mapId, QStringLiteral("m1"));
    EXPECT_EQ(opened[0].mapTitle, title);
    // The branch is passed as the id of its top node alone; a1 and a2 are not listed even though
    // they belong to it.
    EXPECT_EQ(opened[0].nodeIds, QStringList{"a"});
    EXPECT_EQ(opened[0].branchTitle, QStringLiteral("Big idea"));
    EXPECT_EQ(opened[1].nodeIds, QStringList{"b"});
    EXPECT_EQ(opened[1].branchTitle, QStringLiteral("this node")) << "a node without text";
}

TEST_F(NodePanelsAreaTest, CopyAndPasteFromTheContextMenu) {
    open();
    // Counts in the database and not on the canvas, so the result is about what was really stored.
    const auto childrenOfB = [&] { return std::get<qint64>(scalar(QStringLiteral("SELECT COUNT(*) FROM nodes WHERE parent_id = 'b'"))); };
    const qint64 before = childrenOfB();
    area->showNodeContextMenu(QStringLiteral("a2"), area->mapToGlobal(QPoint(100, 100)));
    QMenu* menu = area->contextMenu();
    ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); }));
    EXPECT_FALSE(menuIds(menu).contains(QStringLiteral("paste"))) << "nothing to paste yet";
    choose(menu, QStringLiteral("copy"));
    ASSERT_TRUE(waitUntil([&] { return area->contextMenu() == nullptr; }));

    area->showNodeContextMenu(QStringLiteral("b"), area->mapToGlobal(QPoint(100, 100)));
    menu = area->contextMenu();
    ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); }));
    choose(menu, QStringLiteral("paste"));
    ASSERT_TRUE(afterReload([&] { return childrenOfB() != before; }));
    // The copied a2 is a leaf, so exactly one node is added. The next check tells a copy from a
    // cut: the source still has a as its parent.
    EXPECT_EQ(childrenOfB(), before + 1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT parent_id FROM nodes WHERE id = 'a2'")), SqlValue(QStringLiteral("a")))
        << "a copy leaves its source in place";
}

// --- Extend from code, offered by the code analysis through the editor's places ---

// Node b is analysed and left incomplete; c carries no analysis key. The offer is the test's own and,
// like the application's, hides the entry for a node without a key.
class ExtendFromCodeAreaTest : public NodePanelsAreaTest {
protected:
    // One call of the opener, with the arguments it was given. The node is held by value, so a
    // later reload cannot change what was recorded.
    struct Opened {
        QWidget* from;
        QString mapId;
        QString sheetId;
        MapNode node;
    };
    // One registration of interest in the offer. Calling the kept function lets a test play the
    // part of the analysis and announce a change.
    struct Watch {
        QPointer<QObject> context;
        QString mapId;
        std::function<void()> changed;
    };
    // Puts the test's own functions in the editor's places before open() is called, because the
    // area registers its watch while it is being opened.
    void SetUp() override {
        NodePanelsAreaTest::SetUp();
        const QList<NodeAttribute> attributes = {{QStringLiteral("twl.analysisKey"), QStringLiteral("src/b")},
                                                 {QStringLiteral("twl.analysisIncomplete"), QStringLiteral("budget")}};
        run(QStringLiteral("UPDATE nodes SET attributes_json = ? WHERE id = 'b'"),
            {QString::fromStdString(toJsonText(attributes))});
        places = scope.read(editorAnalysisPlacesProvider);
        places->extendFromCodeOpener = [this](QWidget* from, MapDocument map, QString sheetId, MapNode node) {
            opened.append({from, map.id, sheetId, node});
        };
        places->extendFromCodeOffer = [this](const QString& mapId, const MapNode& node) {
            EXPECT_EQ(mapId, QStringLiteral("m1"));
            // The offer is read anew at each call, so a test changes what the editor sees by
            // assigning to the member. For a node without a key, the default state hides the
            // entry.
            return analysisKeyOf(node) ? offer : ExtendFromCodeEntryState{};
        };
        places->watchExtendFromCodeOffers = [this](QObject* context, const QString& mapId, std::function<void()> changed) {
            watches.append({context, mapId, std::move(changed)});
        };
    }
    // The bar's entry for the selected node, when it offers one.
    QAction* barEntry() {
        // Null either when the bar has no AI button or when that button's menu lacks the entry.
        // Tests that expect null check the button separately, to know which of the two it is.
        QToolButton* ai = control(QStringLiteral("AI actions"));
        return ai ? ai->menu()->findChild<QAction*>(QStringLiteral("node_extend_from_code")) : nullptr;
    }
    QMenu* openMenu(const QString& nodeId) {
        area->showNodeContextMenu(nodeId, area->mapToGlobal(QPoint(100, 100)));
        QMenu* menu = area->contextMenu();
        // Hands the menu out only once it is visible, since a click on an entry needs its final
        // geometry.
        return menu && waitUntil([&] { return menu->isVisible(); }) ? menu : nullptr;
    }
    void closeMenu(QMenu* menu) {
        QTest::keyClick(menu, Qt::Key_Escape);
        ASSERT_TRUE(waitUntil([&] { return area->contextMenu() == nullptr; }));
    }
    bool noticeSays(const QString& text) {
        AppSnackBar* shown = notice();
        if (!shown) return false;
        // Compares the whole text of each label, so a notice that merely contains the words does
        // not count.
        for (auto* label : shown->findChildren<QLabel*>())
            if (label->text() == text) return true;
        return false;
    }

    std::shared_ptr<EditorAnalysisPlaces> places;
    // Ready unless a test says otherwise.
    ExtendFromCodeEntryState offer{ExtendFromCodePhase::ready, {}};
    QList<Opened> opened;
    QList<Watch> watches;
};

TEST_F(ExtendFromCodeAreaTest, WhenReadyTheBarTheMenuAndTheMarksPanelOpenItWithTheNodeAndItsSheet) {
    open();
    area->state()->selection().tap(QStringLiteral("b"));
    QAction* fromBar = barEntry();
    ASSERT_TRUE(fromBar);
    EXPECT_TRUE(fromBar->isEnabled());
    EXPECT_EQ(fromBar->text(), QStringLiteral("Extend from code"));
    fromBar->trigger();
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0].from, area.get());
    EXPECT_EQ(opened[0].mapId, QStringLiteral("m1"));
    EXPECT_EQ(opened[0].sheetId, QStringLiteral("s1"));
    EXPECT_EQ(opened[0].node.id, QStringLiteral("b"));
    EXPECT_EQ(analysisKeyOf(opened[0].node), QStringLiteral("src/b"));

    QMenu* menu = openMenu(QStringLiteral("b"));
    ASSERT_TRUE(menu);
    const QStringList ids = menuIds(menu);
    ASSERT_TRUE(ids.contains(QStringLiteral("ai_extend_code")));
    // The entry belongs directly behind the plain "ai_extend" entry, so its place is checked
    // relative to that and not as a fixed index.
    EXPECT_EQ(ids.indexOf(QStringLiteral("ai_extend_code")), ids.indexOf(QStringLiteral("ai_extend")) + 1);
    choose(menu, QStringLiteral("node_extend_from_code"));
    ASSERT_TRUE(waitUntil([&] { return opened.size() == 2; }));
    EXPECT_EQ(opened[1].node.id, QStringLiteral("b"));
    EXPECT_EQ(opened[1].sheetId, QStringLiteral("s1"));

    // The node as it is now, after a rename, is what the opener gets.
    area->state()->renameNode(QStringLiteral("b"), QStringLiteral("Checkout"));
    ASSERT_TRUE(afterReload([&] { return area->state()->findNode(QStringLiteral("b"))->text == QStringLiteral("Checkout"); }));
    area->showAnalysisMarks(QStringLiteral("b"));
    auto* panel = area->findChild<AppDialog*>(QStringLiteral("analysis-marks-dialog"));
    ASSERT_TRUE(panel);
    ASSERT_TRUE(button(panel, QStringLiteral("Extend from code")));
    button(panel, QStringLiteral("Extend from code"))->click();
    ASSERT_TRUE(waitUntil([&] { return opened.size() == 3; }));
    // The panel has to look the node up in the present document; a node kept from before the
    // rename would still carry its old text.
    EXPECT_EQ(opened[2].node.text, QStringLiteral("Checkout"));
    EXPECT_EQ(opened[2].sheetId, QStringLiteral("s1"));
}

TEST_F(ExtendFromCodeAreaTest, WhileTheModelIsBusyTheEntryIsGreyedAndChoosingItOnlySaysWhatHoldsIt) {
    const QString busyText = QStringLiteral("Analysing shop is using the model.");
    // Set before the area opens, so the bar is built with the busy state from the start.
    offer = {ExtendFromCodePhase::busy, busyText};
    open();
    area->state()->selection().tap(QStringLiteral("b"));
    QAction* fromBar = barEntry();
    ASSERT_TRUE(fromBar);
    EXPECT_FALSE(fromBar->isEnabled());
    // The bar's entry tells the reason in its text, while the context menu's entry keeps it in the
    // tooltip.
    EXPECT_TRUE(fromBar->text().contains(busyText));

    QMenu* menu = openMenu(QStringLiteral("b"));
    ASSERT_TRUE(menu);
    QAction* fromMenu = menu->findChild<QAction*>(QStringLiteral("node_extend_from_code"));
    ASSERT_TRUE(fromMenu);
    EXPECT_FALSE(fromMenu->isEnabled());
    EXPECT_EQ(fromMenu->toolTip(), busyText);
    closeMenu(menu);

    area->showAnalysisMarks(QStringLiteral("b"));
    auto* panel = area->findChild<AppDialog*>(QStringLiteral("analysis-marks-dialog"));
    ASSERT_TRUE(panel);
    EXPECT_FALSE(button(panel, QStringLiteral("Extend from code"))) << "the panel offers it only when ready";
    panel->reject();

    // Runs the entry by its id, past the disabled menu item, to check that the action itself looks
    // at the offer again and answers with the reason.
    area->runNodeMenuEntry(QStringLiteral("b"), QStringLiteral("ai_extend_code"));
    EXPECT_TRUE(noticeSays(busyText));
    EXPECT_TRUE(opened.isEmpty()) << "nothing is sent while the model is busy";
}

TEST_F(ExtendFromCodeAreaTest, NothingIsOfferedOrOpenedWithoutAnAnalysisKeyAnOpenerOrAnOffer) {
    open();
    area->state()->selection().tap(QStringLiteral("c"));
    ASSERT_TRUE(control(QStringLiteral("AI actions")));
    EXPECT_FALSE(barEntry()) << "a node without an analysis key";
    QMenu* menu = openMenu(QStringLiteral("c"));
    ASSERT_TRUE(menu);
    EXPECT_FALSE(menuIds(menu).contains(QStringLiteral("ai_extend_code")));
    closeMenu(menu);
    // Even with an offer that would say ready, a node without a key is never sent.
    places->extendFromCodeOffer = [](const QString&, const MapNode&) {
        return ExtendFromCodeEntryState{ExtendFromCodePhase::ready, {}};
    };
    // Here the offer claims ready even for c, so the key must be checked a second time when the
    // entry is carried out.
    area->extendFromCode(QStringLiteral("c"));
    EXPECT_TRUE(opened.isEmpty());

    places->extendFromCodeOpener = nullptr;
    // Node b has a key and a ready offer, so the missing opener is the one thing that stops it. It
    // has to stop without a notice, too.
    area->extendFromCode(QStringLiteral("b"));
    EXPECT_TRUE(opened.isEmpty()) << "no opener registered";
    EXPECT_FALSE(notice());

    places->extendFromCodeOffer = nullptr;
    // Selecting a node makes the bar ask for the offer again, so the missing function takes effect
    // here. It has to be treated as hidden and must not be called.
    area->state()->selection().tap(QStringLiteral("b"));
    ASSERT_TRUE(control(QStringLiteral("AI actions")));
    EXPECT_FALSE(barEntry()) << "without an offer the entry stays hidden";
}

TEST_F(ExtendFromCodeAreaTest, TheBarFollowsTheOfferEachTimeTheWatchSaysItMayHaveChanged) {
    open();
    // Opening the area registers one watch, before any node is selected, with the area as the
    // context.
    ASSERT_EQ(watches.size(), 1);
    EXPECT_EQ(watches[0].context, area.get());
    EXPECT_EQ(watches[0].mapId, QStringLiteral("m1"));
    area->state()->selection().tap(QStringLiteral("b"));
    ASSERT_TRUE(barEntry() && barEntry()->isEnabled());

    offer = {ExtendFromCodePhase::busy, QStringLiteral("A chat is using the model.")};
    // The bar has to follow within this call, as there is no wait before the checks. The entry is
    // looked up again each time, since an update may replace it.
    watches[0].changed();
    ASSERT_TRUE(barEntry());
    EXPECT_FALSE(barEntry()->isEnabled());

    // A default state means hidden. The entry goes, but the AI button stays, because it has other
    // entries to offer.
    offer = {};
    watches[0].changed();
    EXPECT_FALSE(barEntry()) << "a hidden offer takes the entry away";
    ASSERT_TRUE(control(QStringLiteral("AI actions")));

    offer = {ExtendFromCodePhase::ready, {}};
    watches[0].changed();
    ASSERT_TRUE(barEntry());
    EXPECT_TRUE(barEntry()->isEnabled());
    area->state()->selection().tap(QStringLiteral("a"));
    area->state()->selection().tap(QStringLiteral("b"));
    // Selecting other nodes and coming back rebuilds the bar, and a watch registered by each
    // rebuild would pile up here.
    EXPECT_EQ(watches.size(), 1) << "one watch per canvas area";
}

}  // namespace
