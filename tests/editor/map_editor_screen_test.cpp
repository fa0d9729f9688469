/*
 * Runs the map editor page against the fixture's database and checks it as a user meets it: sheets
 * and tabs, undo and redo, keys and focus, notices, the map info and the analysis hooks. A test
 * usually calls open(), which waits until loading has ended, then acts through buttons, tabs or
 * keys and reads back widgets or rows. Edits reach the undo history at once but the database
 * later, so settle() or waitUntil() has to come before a stored value is checked. Page and test
 * share one provider scope, through which a test reloads the map, reads the history or sets the
 * hooks.
 */
#include "app/editor/map_editor_screen.h"

#include "app/db/database_providers.h"
#include "app/db/kept_map_document.h"
#include "app/db/map_document_provider.h"
#include "app/db/map_rows.h"
#include "app/editor/editor_analysis_places.h"
#include "app/editor/map_canvas_area.h"
#include "app/editor/map_canvas_view.h"
#include "app/editor/map_info_dialog.h"
#include "app/editor/map_toolbar_actions_widget.h"
#include "app/editor/node_action_bar_widget.h"
#include "app/editor/node_context_menu.h"
#include "app/editor/node_context_menu_widget.h"
#include "app/editor/sheet_tab_strip_widget.h"
#include "app/ui/busy_spinner_widget.h"
#include "canvas_test_support.h"
#include "tests/db/db_test_support.h"
#include "tests/support/icon_buttons.h"

#include <QCheckBox>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QTimer>
#include <QToolButton>

using namespace tarnwell;
using namespace tarnwell::test;

namespace {

// Map m1 of the canvas fixture plus a second sheet s2 ("Second": r2 → x, y).
class MapEditorScreenTest : public CanvasFixture {
protected:
    // The base set-up has to run first, as the statements here change its sheet s1 and add to its
    // map m1. The display orders 0 and 1 fix the tab indexes the tests rely on: s1 is tab 0 and s2
    // is tab 1.
    void SetUp() override {
        CanvasFixture::SetUp();
        run(QStringLiteral("UPDATE sheets SET title = 'First', display_order = 0 WHERE id = 's1'"));
        addSheet(QStringLiteral("s2"), QStringLiteral("m1"), QStringLiteral("r2"));
        run(QStringLiteral("UPDATE sheets SET title = 'Second', display_order = 1 WHERE id = 's2'"));
        addNode(QStringLiteral("r2"), QStringLiteral("m1"), {}, QStringLiteral("s2"));
        addNode(QStringLiteral("x"), QStringLiteral("m1"), QStringLiteral("r2"), QStringLiteral("s2"));
        addNode(QStringLiteral("y"), QStringLiteral("m1"), QStringLiteral("r2"), QStringLiteral("s2"));
    }
    // The page was built on the fixture's scope, so it has to go before the base class takes its
    // own state down.
    void TearDown() override {
        page.reset();
        CanvasFixture::TearDown();
    }

    // A second call replaces the page, and the old one is destroyed only after the new one has
    // been constructed. Returning means that loading has ended, whether in the editor, in an error
    // or in a map without sheets. It does not promise a canvas: a large sheet may still be waiting
    // for its layout.
    MapEditorScreen& open(const QString& mapId = QStringLiteral("m1")) {
        page = std::make_unique<MapEditorScreen>(scope, mapId, QStringLiteral("Caller title"));
        page->resize(1000, 700);
        page->show();
        EXPECT_TRUE(waitUntil([&] { return page->content() != EditorPageContent::waiting; }));
        return *page;
    }
    QString titleText() const { return page->findChild<QLabel*>(QStringLiteral("map_editor_title"))->text(); }
    QToolButton* button(const char* name) const { return page->findChild<QToolButton*>(QLatin1String(name)); }
    AppSnackBar* notice() const {
        // Only direct children of the page count, and hidden bars are skipped, since a notice that
        // was replaced or dismissed may still exist as a child.
        for (auto* bar : page->findChildren<AppSnackBar*>(QStringLiteral("app_snack_bar"), Qt::FindDirectChildrenOnly))
            if (bar->isVisible()) return bar;
        return nullptr;
    }
    QString noticeText() const {
        AppSnackBar* bar = notice();
        // Without a visible notice the text is empty, so callers can poll this until a notice
        // appears.
        return bar ? bar->findChild<QLabel*>(QStringLiteral("snack_bar_message"))->text() : QString();
    }
    std::shared_ptr<UndoHistory> history() { return scope.read(undoHistoryFor(QStringLiteral("m1"))); }
    // Whether every node of sheet s1 but its root has a stored position.
    bool sheetOnePositioned() {
        return std::get<qint64>(scalar(QStringLiteral(
                   "SELECT COUNT(*) FROM nodes WHERE sheet_id = 's1' AND id <> 'root' AND position_x IS NULL"))) == 0;
    }

    std::unique_ptr<MapEditorScreen> page;
};

TEST_F(MapEditorScreenTest, OpensOnTheLastViewedSheetOrTheFirst) {
    struct Case {
        const char* lastViewed;
        int shown;
    };
    // The third case stores the id of a sheet that does not exist. The page must then fall back to
    // index 0, just as it does with no stored view.
    for (const Case& c : {Case{nullptr, 0}, Case{"s2", 1}, Case{"deleted-sheet", 0}}) {
        SCOPED_TRACE(c.lastViewed ? c.lastViewed : "none");
        // The cases share one database, so the view stored for the case before must not choose the
        // sheet of this one.
        run(QStringLiteral("DELETE FROM map_view_states"));
        if (c.lastViewed)
            runTask(database_->saveViewState(QStringLiteral("m1"), QString::fromLatin1(c.lastViewed), 0, 0, 1));
        open();
        ASSERT_EQ(page->content(), EditorPageContent::editor);
        ASSERT_NE(page->canvasArea(), nullptr);
        EXPECT_EQ(page->shownSheetIndex(), c.shown);
        EXPECT_EQ(page->canvasArea()->state()->sheetId(), c.shown == 0 ? QStringLiteral("s1") : QStringLiteral("s2"));
        ASSERT_TRUE(page->tabStrip()->isVisible());
        EXPECT_EQ(page->tabStrip()->tabs()->count(), 2);
        EXPECT_EQ(page->tabStrip()->tabs()->tabText(1), QStringLiteral("Second"));
        EXPECT_EQ(page->tabStrip()->tabs()->currentIndex(), c.shown);
        // The page was opened with "Caller title"; once the map is loaded, its own stored title
        // takes that place.
        EXPECT_EQ(titleText(), QStringLiteral("Map"));
    }
    // Opening marks the map as opened.
    EXPECT_TRUE(waitUntil([&] {
        // The time is written on its own schedule, apart from the page's loading, so it is polled.
        // A monostate means that the column is still NULL.
        return !std::holds_alternative<std::monostate>(
            scalar(QStringLiteral("SELECT last_opened FROM maps WHERE id = 'm1'")));
    }));
}

// A sheet of many nodes is measured and laid out on a worker: the page shows its spinner, the
// window's thread goes on, and the canvas comes with the layout the sheet has.
// The map a page loaded goes with the page: the scope outlives it, back at the library.
TEST_F(MapEditorScreenTest, ClosingThePageLetsItsLoadedMapGo) {
    open();
    ASSERT_TRUE(waitUntil([&] { return page->canvasArea() != nullptr; }));
    // Weak pointers keep the test from holding the map itself: the shared pointers that read()
    // returns die at the end of each statement. After the page is gone, whatever still kept the
    // map alive would show up as a pointer that has not expired.
    const std::weak_ptr<LoadedMapDocument> loaded = scope.read(mapDocumentProvider(QStringLiteral("m1")));
    const std::weak_ptr<KeptMapDocument> kept = scope.read(keptMapDocumentProvider(QStringLiteral("m1")));
    page.reset();
    // Gives releases that were put off to the event loop a chance to run before the pointers are
    // checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(loaded.expired());
    EXPECT_TRUE(kept.expired());
}

TEST_F(MapEditorScreenTest, ALargeSheetIsLaidOutAwayFromTheWindowsThread) {
    // Counts i from 1 up to the bound value and adds one child of r2 for each, with the ids big1,
    // big2 and so on. Writing them in one statement avoids a separate insert for each of the many
    // nodes.
    run(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                       "INSERT INTO nodes (id, map_id, sheet_id, parent_id, node_text, created_at, modified_at) "
                       "SELECT 'big' || i, 'm1', 's2', 'r2', 'Topic ' || i, 0, 0 FROM n"),
        {qint64(kPreparedSheetMinimum)});
    // The stored view makes s2 the sheet shown on opening, so the large sheet is the first one
    // that needs a canvas.
    runTask(database_->saveViewState(QStringLiteral("m1"), QStringLiteral("s2"), 0, 0, 1));
    MapEditorScreen& screen = open();
    ASSERT_EQ(screen.content(), EditorPageContent::editor);
    EXPECT_EQ(screen.canvasArea(), nullptr) << "no canvas before its layout";
    EXPECT_NE(screen.findChild<BusySpinner*>(), nullptr);
    int turns = 0;
    QTimer ticks;
    QObject::connect(&ticks, &QTimer::timeout, [&turns] { ++turns; });
    // A timer with interval 0 fires on each turn of the event loop. If the layout ran on this
    // thread, the loop would stand still and turns would stay 0.
    ticks.start(0);
    ASSERT_TRUE(waitUntil([&] { return screen.canvasArea() != nullptr; }));
    ticks.stop();
    EXPECT_GT(turns, 0);
    const MapCanvasState& state = *screen.canvasArea()->state();
    EXPECT_EQ(state.sheetId(), QStringLiteral("s2"));
    // The added nodes join the three that s2 already had: r2, x and y.
    ASSERT_EQ(state.sheetNodes().size(), kPreparedSheetMinimum + 3);
    NodeSizeMeasurer measurer;
    // Computes the layout again on this thread with a fresh measurer. The positions from the
    // worker have to match exactly, so text must measure the same on both threads.
    EXPECT_EQ(state.layout().positions, computeSheetLayout(state.sheetNodes(), state.rootId(), &measurer).positions);
    EXPECT_EQ(screen.findChild<BusySpinner*>(), nullptr);
}

TEST_F(MapEditorScreenTest, EveryIconIsADrawnSymbolAndEveryIconOnlyControlHasATooltipAndAName) {
    open();
    ASSERT_EQ(page->content(), EditorPageContent::editor);
    EXPECT_EQ(unnamedIconControls(page.get()), QStringList()) << "nothing selected";
    // The root offers no Delete; a child does, in the error colour.
    for (const char* node : {"root", "a"}) {
        // Selecting a node brings up the action bar, whose buttons must pass the same check. The
        // root and a child are both tried because their bars differ.
        page->canvasArea()->state()->selection().tap(QString::fromLatin1(node));
        ASSERT_TRUE(page->canvasArea()->actionBar()->isVisible()) << node;
        EXPECT_EQ(unnamedIconControls(page.get()), QStringList()) << node << " selected";
    }

    // Switches several conditions on at once, so that entries depending on children, a filled
    // clipboard, analysis marks or code are in the menu and have their icons checked too.
    NodeMenuInputs inputs;
    inputs.node = *page->canvasArea()->state()->findNode(QStringLiteral("a"));
    inputs.hasChildren = true;
    inputs.canPaste = true;
    inputs.marks = {AnalysisMarkInfo{}};
    inputs.extendFromCode = {ExtendFromCodePhase::ready, {}};
    // The menu may delete itself once it is closed, and a QPointer turns null then instead of
    // dangling.
    QPointer<QMenu> menu =
        showNodeContextMenu(page.get(), nodeContextMenuEntries(inputs), page->mapToGlobal(QPoint(50, 50)), {}, {});
    ASSERT_TRUE(menu);
    for (const QAction* action : menu->actions())
        if (!action->isSeparator()) { EXPECT_TRUE(isBundledIcon(action->icon())) << qPrintable(action->text()); }
    menu->close();
}

TEST_F(MapEditorScreenTest, ShowsWhatAMapThatCannotBeEditedHas) {
    addMap(QStringLiteral("one-sheet"));
    addSheet(QStringLiteral("only"), QStringLiteral("one-sheet"), QStringLiteral("lonely"));
    addNode(QStringLiteral("lonely"), QStringLiteral("one-sheet"), {}, QStringLiteral("only"));
    addMap(QStringLiteral("no-sheets"));
    struct Case {
        const char* mapId;
        EditorPageContent content;
        const char* status;
    };
    for (const Case& c : {Case{"one-sheet", EditorPageContent::editor, nullptr},
                          Case{"no-sheets", EditorPageContent::noSheets, "No sheets in this map"},
                          Case{"missing", EditorPageContent::failed, "Error loading map:\nMap missing not found"}}) {
        SCOPED_TRACE(c.mapId);
        open(QString::fromLatin1(c.mapId));
        EXPECT_EQ(page->content(), c.content);
        EXPECT_FALSE(page->tabStrip()->isVisible()) << "one sheet or none shows no tabs";
        if (c.status) {
            EXPECT_EQ(page->canvasArea(), nullptr);
            // A status page keeps the title that the caller passed to the constructor.
            EXPECT_EQ(titleText(), QStringLiteral("Caller title"));
            EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("map_editor_status"))->text(),
                      QString::fromLatin1(c.status));
            EXPECT_FALSE(button("map_auto_align")->isVisible()) << "the error pages offer only their app bar";
        } else {
            EXPECT_NE(page->canvasArea(), nullptr);
            EXPECT_TRUE(button("map_auto_align")->isVisible());
        }
    }
}

TEST_F(MapEditorScreenTest, ChoosingATabMakesANewCanvasAndReloadsKeepIt) {
    open();
    // A QPointer turns null when its canvas is deleted. No events run between the tab change and
    // the check below, so the old canvas has to be deleted within the change itself, not by a
    // later event.
    QPointer<MapCanvasArea> first = page->canvasArea();
    page->tabStrip()->tabs()->setCurrentIndex(1);
    ASSERT_NE(page->canvasArea(), nullptr);
    EXPECT_NE(page->canvasArea(), first.data());
    EXPECT_TRUE(first.isNull()) << "the old sheet's canvas is gone";
    EXPECT_EQ(page->canvasArea()->state()->sheetId(), QStringLiteral("s2"));

    // A reload of the map keeps the chosen sheet and its canvas.
    QPointer<MapCanvasArea> second = page->canvasArea();
    scope.invalidate(mapDocumentProvider(QStringLiteral("m1")));
    // The expected outcome is that nothing changes, so there is no condition to wait for. A fixed
    // number of event loop turns gives the reload time to replace the canvas if it were going to.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(page->canvasArea(), second.data());
    EXPECT_EQ(page->shownSheetIndex(), 1);

    // A sheet deleted under the selected index shows the last one.
    run(QStringLiteral("DELETE FROM sheets WHERE id = 's2'"));
    scope.invalidate(mapDocumentProvider(QStringLiteral("m1")));
    // Index 1 lies past the end once s2 is gone, so the page moves to the last remaining sheet,
    // index 0. With a single sheet left the tab strip hides as well.
    ASSERT_TRUE(waitUntil([&] { return page->shownSheetIndex() == 0; }));
    EXPECT_FALSE(page->tabStrip()->isVisible());
}

TEST_F(MapEditorScreenTest, AutoAlignUndoFromTheNoticeAndTheButtonsFollowTheHistory) {
    open();
    MapToolbarActions* actions = page->undoRedo();
    EXPECT_FALSE(actions->undoButton()->isEnabled());
    EXPECT_EQ(actions->undoButton()->toolTip(), QStringLiteral("Nothing to undo"));
    EXPECT_EQ(actions->redoButton()->toolTip(), QStringLiteral("Nothing to redo"));

    button("map_auto_align")->click();
    // This is checked before settle(): the edit enters the history with the click and does not
    // wait for its write.
    EXPECT_TRUE(actions->undoButton()->isEnabled());
    EXPECT_EQ(actions->undoButton()->toolTip(), QStringLiteral("Undo: Auto-align layout"));
    EXPECT_EQ(noticeText(), QStringLiteral("Layout reset"));
    // The query that follows reads the database, so the pending write has to finish first.
    settle();
    EXPECT_TRUE(sheetOnePositioned());

    // The action button of the notice is its Undo, a second way to the same history that the
    // toolbar uses.
    notice()->findChild<QPushButton*>(QStringLiteral("snack_bar_action"))->click();
    settle();
    EXPECT_FALSE(actions->undoButton()->isEnabled());
    EXPECT_TRUE(actions->redoButton()->isEnabled());
    EXPECT_EQ(actions->redoButton()->toolTip(), QStringLiteral("Redo: Auto-align layout"));
    // The nodes of s1 start without stored positions, so undoing has to put NULL back and not
    // merely some earlier numbers.
    EXPECT_FALSE(sheetOnePositioned()) << "the undo wrote the positions back as they were";

    actions->redoButton()->click();
    settle();
    EXPECT_TRUE(actions->undoButton()->isEnabled());
    EXPECT_FALSE(actions->redoButton()->isEnabled());
    EXPECT_TRUE(sheetOnePositioned());
}

TEST_F(MapEditorScreenTest, TheNoticeUndoDoesNothingAfterAnotherEdit) {
    open();
    button("map_auto_align")->click();
    // The button is fetched now because it belongs to the notice of the first edit, and that is
    // the edit it may undo.
    QPushButton* undo = notice()->findChild<QPushButton*>(QStringLiteral("snack_bar_action"));
    const MapCanvasState* state = page->canvasArea()->state();
    // Calls the edit directly rather than through the toolbar button, so a second entry lands on
    // the history without a click that would show a new notice.
    autoAlignSheet(scope, QStringLiteral("m1"), state->sheetNodes(), state->rootId(), state->measurer());
    settle();
    undo->click();
    settle();
    // Both edits still on the stack and nothing to redo means that the click undid neither the
    // newer edit nor the older one.
    EXPECT_EQ(history()->undoStack().size(), 2);
    EXPECT_FALSE(history()->canRedo());
}

TEST_F(MapEditorScreenTest, UndoAndRedoKeysReachTheHostedCanvas) {
    open();
    button("map_auto_align")->click();
    settle();
    // The keys go to the canvas view, the widget that has the focus while a user edits, and have
    // to reach the undo commands from there.
    MapCanvasView* view = page->canvasArea()->view();
    struct Step {
        Qt::KeyboardModifiers modifiers;
        Qt::Key key;
        bool undone;
    };
    // The history holds one edit, so each key flips it between done and undone: Ctrl+Z undoes,
    // Ctrl+Y redoes, Ctrl+Z undoes again and Ctrl+Shift+Z redoes. That is why undo is enabled
    // exactly when redo is not.
    for (const Step& step : {Step{Qt::ControlModifier, Qt::Key_Z, true}, Step{Qt::ControlModifier, Qt::Key_Y, false},
                             Step{Qt::ControlModifier, Qt::Key_Z, true},
                             Step{Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_Z, false}}) {
        QTest::keyClick(view, step.key, step.modifiers);
        settle();
        EXPECT_EQ(history()->canRedo(), step.undone);
        EXPECT_EQ(page->undoRedo()->undoButton()->isEnabled(), !step.undone);
    }
}

// The page stack focuses a pushed page, and a closed dialog hands focus back to it: the canvas must
// get it, or its shortcuts do nothing until the user clicks it.
TEST_F(MapEditorScreenTest, FocusGivenToThePageReachesTheCanvas) {
    open();
    page->activateWindow();
    // QApplication::focusWidget() reports a widget only while a window of the application is
    // active, so the check below depends on this wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(page.get()));
    // Takes the focus away from the canvas first. Otherwise the last check could pass although the
    // page had passed nothing on.
    button("map_auto_align")->setFocus();
    page->setFocus(Qt::OtherFocusReason);
    EXPECT_EQ(QApplication::focusWidget(), page->canvasArea()->view());
}

TEST_F(MapEditorScreenTest, ColourBranchesTogglesTheStoredPalette) {
    open();
    button("map_info")->click();
    ASSERT_NE(page->mapInfo(), nullptr);
    QCheckBox* colour = page->mapInfo()->colourBranches();
    EXPECT_FALSE(colour->isChecked());
    // The comparison is by list, so the order of the colours matters as well as their values.
    const QStringList palette{QStringLiteral("#D32F2F"), QStringLiteral("#1976D2"), QStringLiteral("#2E7D32"),
                              QStringLiteral("#F57C00"), QStringLiteral("#7B1FA2"), QStringLiteral("#00838F"),
                              QStringLiteral("#C2185B"), QStringLiteral("#5D4037"), QStringLiteral("#0288D1"),
                              QStringLiteral("#689F38"), QStringLiteral("#E64A19"), QStringLiteral("#512DA8")};
    // Reads the column afresh on each call and parses it, so the checks see what was stored and
    // not what the page holds in memory.
    const auto storedColours = [&] {
        return settingsFromColumn(
                   std::get<QString>(scalar(QStringLiteral("SELECT properties_json FROM maps WHERE id = 'm1'"))))
            .edgeColorConfiguration;
    };

    colour->click();
    // The checked state is polled because it changes only after the write and the reload that
    // follows it, not with the click.
    ASSERT_TRUE(waitUntil([&] { return colour->isChecked(); })) << "the switch follows the reloaded map";
    EXPECT_EQ(storedColours(), palette);
    EXPECT_NE(std::get<qint64>(scalar(QStringLiteral("SELECT modified_at FROM maps WHERE id = 'm1'"))), 0);

    colour->click();
    ASSERT_TRUE(waitUntil([&] { return !colour->isChecked(); }));
    EXPECT_TRUE(storedColours().isEmpty());
}

TEST_F(MapEditorScreenTest, ColouringBranchesOnAFullDiskSaysSo) {
    open();
    // Only updates of the maps table fail. Reading still works, so the switch can go on showing
    // the stored value.
    runTask(failAsOnAFullDisk(*scope.read(mapDatabaseProvider), QStringLiteral("UPDATE"), QStringLiteral("maps")));
    button("map_info")->click();
    ASSERT_NE(page->mapInfo(), nullptr);
    page->mapInfo()->colourBranches()->click();
    ASSERT_TRUE(waitUntil([&] { return !noticeText().isEmpty(); }));
    EXPECT_EQ(
        noticeText(),
        QStringLiteral("The branch colours could not be saved. The disk is full. Free some space, then try again."));
    EXPECT_FALSE(page->mapInfo()->colourBranches()->isChecked()) << "the switch shows what is stored";
}

// The analysis pieces live above the editor: it shows them only once they are put in its places.
TEST_F(MapEditorScreenTest, AnalysisPlacesGetEachCanvasTheMapMenuAndTheMapInfo) {
    auto* places = scope.read(editorAnalysisPlacesProvider).get();
    QStringList attachedSheets;
    QPointer<QWidget> attachedArea;
    // The hooks have to be in place before open(), because this one is called as soon as the first
    // canvas is made.
    places->attachToCanvas = [&](QWidget* area, const QString& mapId, const QString& sheetId) {
        EXPECT_EQ(mapId, QStringLiteral("m1"));
        attachedArea = area;
        attachedSheets << sheetId;
    };
    QStringList menuOpenedOnSheets;
    places->addMapMenuEntries = [&](QMenu* menu, QWidget* editor, const QString&, const QString& sheetId) {
        // The hook is given the page itself as the editor, not the canvas or the menu.
        EXPECT_EQ(editor, page.get());
        menuOpenedOnSheets << sheetId;
        menu->addAction(QStringLiteral("Re-analyse project"))->setObjectName(QStringLiteral("mi_reanalyse"));
    };
    places->mapInfoSection = [](const QString& mapId) -> QWidget* {
        // The label is made without a parent. The map info has to take it in, which is why it can
        // later be found among the dialog's children.
        auto* section = new QLabel(QStringLiteral("Analysis of ") + mapId);
        section->setObjectName(QStringLiteral("analysis_section"));
        return section;
    };
    open();
    // The change of tab makes a second canvas, so the attach hook runs again, this time for s2.
    page->tabStrip()->tabs()->setCurrentIndex(1);
    EXPECT_EQ(attachedSheets, (QStringList{QStringLiteral("s1"), QStringLiteral("s2")})) << "each new canvas once";
    EXPECT_EQ(attachedArea, page->canvasArea());

    auto* menu = page->findChild<QMenu*>(QStringLiteral("map_ai_actions_menu"));
    const auto entryNames = [menu] {
        QStringList names;
        for (QAction* action : menu->actions()) names << action->objectName();
        return names;
    };
    const QStringList expected{QStringLiteral("extend"), QStringLiteral("chat"), QStringLiteral("mi_reanalyse")};
    // Emitting the signal by hand fills the menu as an opening would, without a popup that would
    // have to be closed again.
    Q_EMIT menu->aboutToShow();
    EXPECT_EQ(entryNames(), expected);
    Q_EMIT menu->aboutToShow();
    EXPECT_EQ(entryNames(), expected) << "the entries of an earlier opening are replaced, not added to";
    // The hook runs at each opening and gets the sheet shown at that moment. Both openings came
    // after the change of tab, so s1 does not appear.
    EXPECT_EQ(menuOpenedOnSheets, (QStringList{QStringLiteral("s2"), QStringLiteral("s2")}));

    button("map_info")->click();
    ASSERT_NE(page->mapInfo(), nullptr);
    auto* section = page->mapInfo()->findChild<QLabel*>(QStringLiteral("analysis_section"));
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(section->text(), QStringLiteral("Analysis of m1"));
}

TEST_F(MapEditorScreenTest, EscapeOnlyClearsTheSelectionAndTheBackKeyLeavesAfterClearingIt) {
    auto* library = new QLabel(QStringLiteral("library"));
    // The page needs a real stack here, with a library page below it, since leaving the map means
    // being popped from that stack.
    PageStack stack(library);
    stack.resize(1000, 700);
    stack.show();
    auto* screen = new MapEditorScreen(scope, QStringLiteral("m1"), QStringLiteral("Map"));
    // The test holds the page by a raw pointer once it is pushed. The guard tells at the end
    // whether the page was really deleted.
    QPointer<MapEditorScreen> guard(screen);
    stack.push(screen);
    ASSERT_TRUE(waitUntil([&] { return screen->canvasArea() != nullptr; }));
    auto* back = screen->findChild<QToolButton*>(QStringLiteral("map_editor_back"));
    EXPECT_TRUE(back->isVisible());
    EXPECT_EQ(back->toolTip(), QStringLiteral("Back (Alt+Left)"));

    MapCanvasState* state = screen->canvasArea()->state();
    state->selection().tap(QStringLiteral("a"));
    QTest::keyClick(screen->canvasArea()->view(), Qt::Key_Escape);
    EXPECT_FALSE(state->selection().nodeId());
    // Nothing is selected any more. Two presses make sure that neither the first nor a repeated
    // Escape leaves the page.
    for (int press = 0; press < 2; ++press) QTest::keyClick(screen->canvasArea()->view(), Qt::Key_Escape);
    EXPECT_EQ(stack.top(), screen) << "Escape with nothing selected keeps the map open";

    state->selection().tap(QStringLiteral("a"));
    // Back works in two steps: with a selected the key is spent on clearing the selection, and the
    // next press, with nothing selected, pops the page.
    QTest::keyClick(screen->canvasArea()->view(), Qt::Key_Left, Qt::AltModifier);
    EXPECT_EQ(stack.top(), screen) << "the first back only clears the selection";
    EXPECT_FALSE(state->selection().nodeId());
    QTest::keyClick(screen->canvasArea()->view(), Qt::Key_Left, Qt::AltModifier);
    EXPECT_EQ(stack.top(), library);
    // Objects passed to deleteLater() are freed by DeferredDelete events, which an ordinary
    // processEvents() call at this level does not deliver. Sending them explicitly lets the guard
    // turn null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(guard.isNull());
}

TEST_F(MapEditorScreenTest, NoticesLiftTheCanvasControlsAndReturnThemAfterwards) {
    open();
    MapCanvasArea* area = page->canvasArea();
    EXPECT_EQ(area->bottomInset(), 0);
    AppSnackBar* bar = showAppSnackBar(page.get(), QStringLiteral("Saved"));
    ASSERT_TRUE(waitUntil([&] { return area->bottomInset() > 0; }));
    // The inset is the height of the notice plus 16, so a notice 48 high would lift the controls
    // by 64.
    EXPECT_EQ(area->bottomInset(), bar->height() + 16);

    // A notice that replaces one of the same height leaves the inset in place.
    AppSnackBar* next = showAppSnackBar(page.get(), QStringLiteral("Saved again"));
    // The inset should end up where it was, so there is no change to wait for. A few turns let
    // both the old notice's going and the new one's coming be handled.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(area->bottomInset(), next->height() + 16);

    next->dismiss();
    ASSERT_TRUE(waitUntil([&] { return area->bottomInset() == 0; }));

    // A canvas made while a notice shows starts above it.
    showAppSnackBar(page.get(), QStringLiteral("Saved"));
    // The inset has to be there before the tab changes. Otherwise the new canvas could get it from
    // the notice's own arrival, and its starting value would go unchecked.
    ASSERT_TRUE(waitUntil([&] { return area->bottomInset() > 0; }));
    page->tabStrip()->tabs()->setCurrentIndex(1);
    EXPECT_GT(page->canvasArea()->bottomInset(), 0);
}

TEST_F(MapEditorScreenTest, AWriteThatFailsIsReportedAsANotice) {
    open();
    // The trigger is added after the page has loaded and makes each update of a node row fail, so
    // the edit succeeds in memory and is refused when it is written.
    run(QStringLiteral(
        "CREATE TRIGGER refuse_positions BEFORE UPDATE ON nodes BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    button("map_auto_align")->click();
    // The click first shows "Layout reset". The failure comes later from the write and replaces
    // that text, so the wait is for the text to change.
    ASSERT_TRUE(waitUntil([&] { return noticeText() != QStringLiteral("Layout reset"); }));
    // 1811 is SQLite's extended code for a constraint raised by a trigger: 19 for a constraint
    // plus 7 times 256.
    EXPECT_EQ(noticeText(),
              QStringLiteral("\u201CAuto-align layout\u201D could not be saved and was removed from the undo "
                             "history. SqliteException: refused (code 1811)"));
    // The refused edit was the only one, so removing it leaves nothing to undo.
    EXPECT_FALSE(page->undoRedo()->undoButton()->isEnabled());
}

}  // namespace
