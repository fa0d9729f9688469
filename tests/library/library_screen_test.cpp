// The library screen over a real encrypted database in a temporary data directory.

#include "app/library/map_name_dialog.h"
#include "tests/support/dialog_keys.h"
#include "app/library/map_library_screen.h"
#include "app/editor/clipboard_notice_widget.h"
#include "app/editor/map_canvas_area.h"
#include "app/editor/map_canvas_state.h"
#include "app/editor/map_clipboard.h"
#include "app/editor/map_editor_screen.h"
#include "app/editor/zoom_toolbar_widget.h"

#include "app/db/database_providers.h"
#include "app/library/library_analysis_places.h"
#include "app/library/map_sort_notifier.h"
#include "app/library/template_picker_dialog.h"
#include "app/settings/screen/settings_screen.h"
#include "app/settings/settings_store.h"
#include "app/ui/page_stack.h"
#include "app/update/doc_page.h"
#include "app/update/update_checker.h"
#include "tests/db/db_test_support.h"
#include "tests/library/library_screen_fixture.h"
#include "tests/support/icon_buttons.h"
#include "tests/support/local_http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

TEST_F(LibraryScreenTest, NewMapIsSavedTrimmedListedAndOpened) {
    show();
    EXPECT_TRUE(find(QStringLiteral("empty_state_use_template"))->isVisible());
    EXPECT_FALSE(find(QStringLiteral("btn_map_sort"))->isVisible()) << "no sort control without maps";

    QTest::mouseClick(find<QPushButton>(QStringLiteral("btn_new_map")), Qt::LeftButton);
    nameDialog(QStringLiteral("   "));
    EXPECT_TRUE(find<QDialog>(QStringLiteral("map_name_dialog"))->isVisible()) << "a blank name keeps it open";
    nameDialog(QStringLiteral("  Garden plans "));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !opened_.empty(); }, 3000));
    EXPECT_EQ(opened_.front().title, QStringLiteral("Garden plans"));

    const QString id = opened_.front().mapId;
    const auto sheets = rows(QStringLiteral("SELECT s.title, n.node_text FROM sheets s JOIN nodes n ON n.id = s.root_node_id "
                                            "WHERE s.map_id = ?"),
                             {id});
    ASSERT_EQ(sheets.size(), 1);
    EXPECT_EQ(sheets.first().value(QStringLiteral("node_text")), SqlValue(QStringLiteral("Garden plans")));
    settle();
    EXPECT_EQ(titlesShown(), QStringList{"Garden plans"});
    EXPECT_TRUE(find(QStringLiteral("btn_map_sort"))->isVisible());

    // Back from the editor: the list is read again.
    runTask(database_->renameMap(id, QStringLiteral("Changed meanwhile")));
    opened_.front().onClosed();
    settle();
    EXPECT_EQ(titlesShown(), QStringList{"Changed meanwhile"});
}

TEST_F(LibraryScreenTest, RenameTrimsAndSkipsAnUnchangedTitle) {
    insertMap(QStringLiteral("m1"), QStringLiteral("Alpha"), 100);
    show();
    action(QStringLiteral("map_rename_m1"))->trigger();
    auto* dialog = waitForDialog(QStringLiteral("map_name_dialog"));
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->findChild<QLineEdit*>()->text(), QStringLiteral("Alpha"));
    EXPECT_EQ(dialog->findChild<QLineEdit*>()->selectedText(), QStringLiteral("Alpha"));
    nameDialog(QStringLiteral(" Alpha "));
    settle();
    EXPECT_EQ(rows(QStringLiteral("SELECT modified_at FROM maps WHERE id = 'm1'")).first().value("modified_at"),
              SqlValue(qint64(100)))
        << "the same title writes nothing";
    EXPECT_EQ(snackText(), QString());

    action(QStringLiteral("map_rename_m1"))->trigger();
    nameDialog(QStringLiteral("  Beta  "));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !snackText().isEmpty(); }, 3000));
    EXPECT_EQ(snackText(), QStringLiteral("Renamed to \u201CBeta\u201D"));
    EXPECT_EQ(rows(QStringLiteral("SELECT title FROM maps WHERE id = 'm1'")).first().value("title"),
              SqlValue(QStringLiteral("Beta")));
    settle();
    EXPECT_EQ(titlesShown(), QStringList{"Beta"});
}

TEST_F(LibraryScreenTest, DeleteAsksThenRemovesOnlyThatMap) {
    insertMap(QStringLiteral("m1"), QStringLiteral("Doomed"), 100);
    insertMap(QStringLiteral("m2"), QStringLiteral("Kept"), 50);
    for (const char* map : {"m1", "m2"}) insertNode(QString::fromLatin1(map));
    show();
    action(QStringLiteral("map_delete_m1"))->trigger();
    auto* dialog = waitForDialog(QStringLiteral("delete_map_dialog"));
    ASSERT_TRUE(dialog);
    QStringList texts;
    for (auto* label : dialog->findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.contains(QStringLiteral("Delete \u201CDoomed\u201D?")));
    EXPECT_TRUE(texts.contains(QStringLiteral("This permanently removes the map and all of its nodes, edges, styles, and AI "
                                              "research notes.\n\nThis action cannot be undone.")));
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("delete_map_cancel")), Qt::LeftButton);
    settle();
    EXPECT_EQ(rows(QStringLiteral("SELECT id FROM maps")).size(), 2) << "Cancel deletes nothing";

    action(QStringLiteral("map_delete_m1"))->trigger();
    dialog = waitForDialog(QStringLiteral("delete_map_dialog"));
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("delete_map_confirm")), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !snackText().isEmpty(); }, 3000));
    EXPECT_EQ(snackText(), QStringLiteral("\u201CDoomed\u201D deleted"));
    EXPECT_EQ(rows(QStringLiteral("SELECT id FROM nodes")).size(), 1);
    EXPECT_EQ(rows(QStringLiteral("SELECT id FROM maps")).first().value("id"), SqlValue(QStringLiteral("m2")));
    settle();
    EXPECT_EQ(titlesShown(), QStringList{"Kept"});
}

// Each change the user asks for on a full disk says so, and leaves the list as it was.
TEST_F(LibraryScreenTest, AMapChangeOnAFullDiskIsToldAndChangesNothing) {
    insertMap(QStringLiteral("m1"), QStringLiteral("Alpha"), 100);
    for (const char* event : {"INSERT", "UPDATE", "DELETE"})
        runTask(test::failAsOnAFullDisk(*database_, QString::fromLatin1(event), QStringLiteral("maps")));
    show();
    const QString full = QStringLiteral(" The disk is full. Free some space, then try again.");
    const struct {
        const char* flow;
        std::function<void()> start;
        QString notice;
    } cases[] = {
        {"new map",
         [&] {
             QTest::mouseClick(find<QPushButton>(QStringLiteral("btn_new_map")), Qt::LeftButton);
             nameDialog(QStringLiteral("Garden plans"));
         },
         QStringLiteral("The map could not be created.") + full},
        {"rename",
         [&] {
             action(QStringLiteral("map_rename_m1"))->trigger();
             nameDialog(QStringLiteral("Beta"));
         },
         QStringLiteral("The map could not be renamed.") + full},
        {"delete",
         [&] {
             action(QStringLiteral("map_delete_m1"))->trigger();
             auto* dialog = waitForDialog(QStringLiteral("delete_map_dialog"));
             ASSERT_TRUE(dialog);
             QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("delete_map_confirm")), Qt::LeftButton);
         },
         QStringLiteral("The map could not be deleted.") + full},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flow);
        test::LogCapture log;
        c.start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return snackText() == c.notice; }, 3000)) << snackText().toStdString();
        EXPECT_EQ(log.linesWith(QStringLiteral("could not be")).size(), 1);
        settle();
        EXPECT_EQ(titlesShown(), QStringList{"Alpha"});
        EXPECT_EQ(rows(QStringLiteral("SELECT title FROM maps")).size(), 1);
    }
    EXPECT_TRUE(opened_.empty());
}

TEST_F(LibraryScreenTest, SortMenuReordersAndRemembersTheChoice) {
    insertMap(QStringLiteral("b"), QStringLiteral("banana"), 300);
    insertMap(QStringLiteral("a"), QStringLiteral("Apple"), 100);
    insertMap(QStringLiteral("c"), QStringLiteral("cherry"), 200);
    show();
    EXPECT_EQ(tileIdsInOrder(), (QStringList{"b", "c", "a"})) << "never opened: by change";
    EXPECT_TRUE(action(QStringLiteral("map_sort_lastOpened"))->isChecked());
    action(QStringLiteral("map_sort_nameAsc"))->trigger();
    settle();
    EXPECT_EQ(tileIdsInOrder(), (QStringList{"a", "b", "c"}));
    EXPECT_TRUE(action(QStringLiteral("map_sort_nameAsc"))->isChecked());
    EXPECT_EQ(find<QToolButton>(QStringLiteral("btn_map_sort"))->text(), QStringLiteral("Name A\u2013Z"));
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return runTask(readSettingsFile()).value(kLibraryMapSortKey, "") == "nameAsc";
    }, 2000));
}

// A long list shows its first tiles at once and fills the rest over later turns; a new order while
// it fills starts over, so no map gets two tiles and every map gets one, in the new order.
TEST_F(LibraryScreenTest, ALongListFillsInBatchesAndAReorderMidwayStartsOver) {
    runTask(database_->runStatement(QStringLiteral(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
        "INSERT INTO maps (id, title, source_format, created_at, modified_at) "
        "SELECT printf('m%03d', i), printf('Map %03d', i), 'native', i, i FROM n")));
    screen_ = std::make_unique<MapLibraryScreen>(scope_.get(), OpenMapCallback{});
    screen_->resize(800, 600);
    screen_->show();
    ASSERT_TRUE(QTest::qWaitFor([this] { return listLoaded() && !tileIdsInOrder().isEmpty(); }, 2000));
    const qsizetype first = tileIdsInOrder().size();
    EXPECT_LT(first, 250) << "everything was built before the list first showed";

    action(QStringLiteral("map_sort_nameAsc"))->trigger();
    ASSERT_TRUE(QTest::qWaitFor([this] { return tileIdsInOrder().size() >= 250; }, 5000));
    QTest::qWait(50);
    const QStringList ids = tileIdsInOrder();
    ASSERT_EQ(ids.size(), 250);
    EXPECT_EQ(ids.first(), QStringLiteral("m001"));
    EXPECT_EQ(ids.last(), QStringLiteral("m250"));
}

TEST_F(LibraryScreenTest, SelectionWithModifierClicksSelectAllAndEscape) {
    for (int i = 1; i <= 5; ++i) insertMap(QStringLiteral("m%1").arg(i), QStringLiteral("Map %1").arg(i), 100 - i);
    show();
    ASSERT_EQ(tileIdsInOrder(), (QStringList{"m1", "m2", "m3", "m4", "m5"}));
    const auto tile = [&](const char* id) { return find(QStringLiteral("map_tile_") + QLatin1String(id)); };
    const auto count = [&] { return find<QLabel>(QStringLiteral("selection_count"))->text(); };

    QTest::mouseClick(tile("m5"), Qt::LeftButton, Qt::ControlModifier);
    EXPECT_TRUE(find(QStringLiteral("selection_bar"))->isVisible());
    EXPECT_FALSE(find(QStringLiteral("library_app_bar"))->isVisible());
    EXPECT_EQ(count(), QStringLiteral("1 selected"));
    EXPECT_FALSE(find(QStringLiteral("map_options_m1"))->isVisible()) << "no options menu in selection mode";
    QTest::mouseClick(tile("m2"), Qt::LeftButton, Qt::ShiftModifier);
    EXPECT_EQ(count(), QStringLiteral("4 selected"));
    QTest::mouseClick(tile("m3"), Qt::LeftButton);
    EXPECT_EQ(count(), QStringLiteral("3 selected")) << "a plain tap toggles in selection mode";
    EXPECT_TRUE(opened_.empty());

    auto* all = find<QPushButton>(QStringLiteral("selection_all"));
    EXPECT_EQ(all->text(), QStringLiteral("Select all"));
    QTest::mouseClick(all, Qt::LeftButton);
    EXPECT_EQ(count(), QStringLiteral("5 selected"));
    EXPECT_EQ(all->text(), QStringLiteral("Deselect all"));
    QTest::mouseClick(all, Qt::LeftButton);
    EXPECT_EQ(count(), QStringLiteral("0 selected"));
    EXPECT_TRUE(screen_->selection().active()) << "Deselect all keeps selection mode";

    QTest::keyClick(screen_.get(), Qt::Key_Escape);
    EXPECT_FALSE(screen_->selection().active());
    EXPECT_TRUE(find(QStringLiteral("library_app_bar"))->isVisible());

    QTest::mouseClick(tile("m4"), Qt::LeftButton);
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_EQ(opened_.front().mapId, QStringLiteral("m4"));
}

// Without a mouse: Tab goes from a map to its options and on to the next map, and Return or Space
// acts as a click with the same modifiers.
TEST_F(LibraryScreenTest, MapsAreReachedWithTabAndOpenedOrSelectedFromTheKeyboard) {
    for (int i = 1; i <= 3; ++i) insertMap(QStringLiteral("m%1").arg(i), QStringLiteral("Map %1").arg(i), 100 - i);
    show();
    ASSERT_EQ(tileIdsInOrder(), (QStringList{"m1", "m2", "m3"}));
    const auto tile = [&](const char* id) { return find(QStringLiteral("map_tile_") + QLatin1String(id)); };
    screen_->activateWindow();
    tile("m1")->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(tile("m1")->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_TRUE(find(QStringLiteral("map_options_m1"))->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_TRUE(tile("m2")->hasFocus());
    // All the way round, every stop is a control that shows its focus, never the list holding them.
    for (int stops = 0; stops < 40; ++stops) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        if (tile("m2")->hasFocus()) break;
        EXPECT_EQ(qobject_cast<QAbstractScrollArea*>(QApplication::focusWidget()), nullptr)
            << QApplication::focusWidget()->objectName().toStdString();
    }
    ASSERT_TRUE(tile("m2")->hasFocus());

    QTest::keyClick(tile("m2"), Qt::Key_Space, Qt::ControlModifier);
    EXPECT_EQ(find<QLabel>(QStringLiteral("selection_count"))->text(), QStringLiteral("1 selected"));
    QTest::keyClick(tile("m3"), Qt::Key_Space);
    EXPECT_EQ(find<QLabel>(QStringLiteral("selection_count"))->text(), QStringLiteral("2 selected"));
    QTest::keyClick(screen_.get(), Qt::Key_Escape);
    ASSERT_FALSE(screen_->selection().active());
    EXPECT_TRUE(opened_.empty());

    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        opened_.clear();
        QTest::keyClick(tile("m3"), key, key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        ASSERT_EQ(opened_.size(), 1u) << key;
        EXPECT_EQ(opened_.front().mapId, QStringLiteral("m3"));
    }
}

TEST_F(LibraryScreenTest, HoverCheckboxEntersSelectionAndCompactWidthHidesLabels) {
    insertMap(QStringLiteral("m1"), QStringLiteral("One"), 1);
    show(419);
    EXPECT_EQ(find<QPushButton>(QStringLiteral("btn_new_map"))->text(), QString());
    EXPECT_EQ(find<QPushButton>(QStringLiteral("btn_new_map"))->toolTip(), QStringLiteral("New map"));
    auto* tile = find(QStringLiteral("map_tile_m1"));
    auto* check = find<QCheckBox>(QStringLiteral("map_select_m1"));
    EXPECT_FALSE(check->isVisible());
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(tile, &enter);
    ASSERT_TRUE(check->isVisible());
    EXPECT_EQ(check->toolTip(), QStringLiteral("Select"));
    // Opening a map hides the library with the pointer on the tile; it comes back elsewhere.
    screen_->hide();
    screen_->show();
    EXPECT_FALSE(check->isVisible()) << "the checkbox stayed after the pointer had gone";
    QApplication::sendEvent(tile, &enter);
    ASSERT_TRUE(check->isVisible());
    QTest::mouseClick(check, Qt::LeftButton);
    EXPECT_EQ(screen_->selection().selected, QSet<QString>{"m1"});
    EXPECT_FALSE(check->isVisible()) << "no hover checkbox in selection mode";
    EXPECT_EQ(find<QPushButton>(QStringLiteral("selection_all"))->text(), QString()) << "icon only when compact";
    screen_->resize(420, 600);
    EXPECT_EQ(find<QPushButton>(QStringLiteral("selection_all"))->text(), QStringLiteral("Deselect all"));
    EXPECT_EQ(find<QPushButton>(QStringLiteral("btn_new_map"))->text(), QStringLiteral("New map"));
}

TEST_F(LibraryScreenTest, TemplateIsSavedOnceListedAndOpened) {
    show();
    QTest::mouseClick(find<QPushButton>(QStringLiteral("empty_state_use_template")), Qt::LeftButton);
    auto* picker = waitForDialog<TemplatePickerDialog>(QStringLiteral("template_picker"));
    ASSERT_TRUE(picker);
    auto* row = picker->findChild<QPushButton*>(QStringLiteral("template_study"));
    QTest::mouseClick(row, Qt::LeftButton);
    QTest::mouseClick(row, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !opened_.empty(); }, 3000));
    settle();
    EXPECT_EQ(opened_.size(), 1u);
    EXPECT_EQ(opened_.front().title, QStringLiteral("Topic"));
    EXPECT_EQ(rows(QStringLiteral("SELECT id FROM maps")).size(), 1) << "a second tap while saving made no map";
    EXPECT_EQ(rows(QStringLiteral("SELECT id FROM nodes WHERE map_id = ?"), {opened_.front().mapId}).size(), 8);
    EXPECT_EQ(rows(QStringLiteral("SELECT id FROM nodes WHERE position_x IS NULL")).size(), 1) << "all but the root placed";
    EXPECT_EQ(titlesShown(), QStringList{"Topic"});
    EXPECT_TRUE(QTest::qWaitFor([&] { return !screen_->findChild<TemplatePickerDialog*>(); }, 2000)) << "picker closed";
}

TEST_F(LibraryScreenTest, ATemplateIsChosenFromTheKeyboard) {
    show();
    QTest::mouseClick(find<QPushButton>(QStringLiteral("empty_state_use_template")), Qt::LeftButton);
    auto* picker = waitForDialog<TemplatePickerDialog>(QStringLiteral("template_picker"));
    ASSERT_TRUE(picker);
    QApplication::setActiveWindow(picker);
    ASSERT_TRUE(QTest::qWaitForWindowActive(picker));
    EXPECT_EQ(QApplication::focusWidget(), picker->findChild<QPushButton*>(QStringLiteral("template_study")))
        << "the first stop is the first template, not the list holding them";
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), picker->findChild<QPushButton*>(QStringLiteral("template_tour")));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !opened_.empty(); }, 3000));
    EXPECT_EQ(opened_.front().title, QStringLiteral("How Tarnwell works"));
}

TEST_F(LibraryScreenTest, TheTourOpensInAWindowOf1280By800WithNoNodeUnderTheZoomColumn) {
    show();
    QTest::mouseClick(find<QPushButton>(QStringLiteral("empty_state_use_template")), Qt::LeftButton);
    auto* picker = waitForDialog<TemplatePickerDialog>(QStringLiteral("template_picker"));
    ASSERT_TRUE(picker);
    QTest::mouseClick(picker->findChild<QPushButton*>(QStringLiteral("template_tour")), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !opened_.empty(); }, 3000));
    settle();

    MapEditorScreen editor(*scope_, opened_.front().mapId, opened_.front().title);
    editor.resize(1280, 800);
    editor.show();
    MapCanvasArea* area = editor.canvasArea();
    ASSERT_TRUE(QTest::qWaitFor([&] { return area && area->state()->savedView().isReady(); }, 5000));
    QCoreApplication::processEvents();
    const QRect zoom = area->zoomToolbar()->geometry();
    ASSERT_TRUE(area->zoomToolbar()->isVisible());
    ASSERT_EQ(area->state()->sheetNodes().size(), 12);
    for (const MapNode& node : area->state()->sheetNodes()) {
        const auto shown = area->state()->shownNode(node.id);
        ASSERT_TRUE(shown) << node.text.toStdString();
        const QRectF onScreen = area->state()->view().matrix().mapRect(shown->rect);
        EXPECT_FALSE(onScreen.intersects(zoom)) << node.text.toStdString();
        EXPECT_TRUE(QRectF(area->rect()).contains(onScreen)) << node.text.toStdString();
    }
}

TEST_F(LibraryScreenTest, AFailedTemplateSaveIsToldAndThePickerStays) {
    show();
    runTask(test::failAsOnAFullDisk(*database_, QStringLiteral("INSERT"), QStringLiteral("maps")));
    action(QStringLiteral("btn_template"))->trigger();
    auto* picker = waitForDialog<TemplatePickerDialog>(QStringLiteral("template_picker"));
    ASSERT_TRUE(picker);
    QTest::mouseClick(picker->findChild<QPushButton*>(QStringLiteral("template_decision")), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !snackText().isEmpty(); }, 3000));
    EXPECT_EQ(snackText(),
              QStringLiteral("The map could not be created. The disk is full. Free some space, then try again."));
    EXPECT_TRUE(picker->isVisible());
    EXPECT_FALSE(picker->isSaving()) << "a new tap may try again";
    EXPECT_TRUE(opened_.empty());
    EXPECT_EQ(rows(QStringLiteral("SELECT id FROM nodes")).size(), 0);
}

TEST_F(LibraryScreenTest, SettingsEntryPushesTheSettingsScreenOnItsAiTab) {
    auto* library = new MapLibraryScreen(scope_.get(), {});
    PageStack stack(library);
    stack.show();
    library->findChild<QAction*>(QStringLiteral("btn_settings"))->trigger();
    ASSERT_EQ(stack.depth(), 2);
    auto* settings = qobject_cast<SettingsScreen*>(stack.top());
    ASSERT_NE(settings, nullptr);
    auto* tabs = settings->findChild<QTabWidget*>(QStringLiteral("settings_tabs"));
    EXPECT_EQ(tabs->tabText(tabs->currentIndex()), QStringLiteral("AI"));
    EXPECT_TRUE(stack.back());
    EXPECT_EQ(stack.depth(), 1);
}

TEST_F(LibraryScreenTest, TheUpdateCheckRunsOnceAfterTheFirstFrameAndQuickStartOpensItsPage) {
    auto* library = new MapLibraryScreen(scope_.get(), {});
    PageStack stack(library);
    EXPECT_TRUE(feed_.requests().empty()) << "nothing is checked before the screen is shown";
    stack.show();
    ASSERT_TRUE(QTest::qWaitFor([this] { return feed_.requests().size() == 1; }, 5000));
    library->repaint();
    library->hide();
    library->show();
    QTest::qWait(50);
    EXPECT_EQ(feed_.requests().size(), 1u);

    QAction* quickStart = library->findChild<QAction*>(QStringLiteral("btn_quick_start"));
    EXPECT_EQ(quickStart->iconText(), QStringLiteral("Features & setup")) << "the ampersand is shown, not a shortcut mark";
    quickStart->trigger();
    ASSERT_EQ(stack.depth(), 2);
    auto* page = qobject_cast<DocPage*>(stack.top());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("doc_page_title"))->text(), QStringLiteral("Features & setup"));
    EXPECT_TRUE(QTest::qWaitFor(
        [page] { return page->findChild<QWidget*>(QStringLiteral("doc_page_scroll_docs/quick-start.md")) != nullptr; }, 2000));
}

// The analysis pieces live above the library: it shows them only once they are put in its places.
TEST_F(LibraryScreenTest, AnalysisPlacesShowTheSetUpButtonAndEachTilesChips) {
    insertMap(QStringLiteral("m1"), QStringLiteral("Shop"), 1000);
    show();
    EXPECT_FALSE(find(QStringLiteral("btn_analyse_project"))->isVisible());

    auto* places = scope_->read(libraryAnalysisPlacesProvider).get();
    QStringList chipsAskedFor;
    places->chipRow = [&chipsAskedFor](const QString& mapId) -> QWidget* {
        chipsAskedFor << mapId;
        auto* chip = new QLabel(QStringLiteral("chip of ") + mapId);
        chip->setObjectName(QStringLiteral("chip_") + mapId);
        return chip;
    };
    // The set-up makes a map and opens it before it closes.
    places->openSetup = [this](QPointer<QWidget> library,
                               std::function<void(QString, QString)> openMap) -> QCoro::Task<> {
        EXPECT_EQ(library, screen_.get());
        insertMap(QStringLiteral("m2"), QStringLiteral("Analysed shop"), 2000);
        openMap(QStringLiteral("m2"), QStringLiteral("Analysed shop"));
        co_return;
    };
    show();
    auto* analyse = find<QToolButton>(QStringLiteral("btn_analyse_project"));
    ASSERT_TRUE(analyse->isVisible());
    EXPECT_EQ(analyse->toolTip(), QStringLiteral("Analyse a project"));
    EXPECT_EQ(chipsAskedFor, QStringList{QStringLiteral("m1")});
    auto* tile = find(QStringLiteral("map_tile_m1"));
    auto* chip = tile->findChild<QLabel*>(QStringLiteral("chip_m1"));
    ASSERT_NE(chip, nullptr);
    EXPECT_GT(chip->y(), find(QStringLiteral("map_date_m1"))->y()) << "the chips sit under the date line";

    QTest::mouseClick(analyse, Qt::LeftButton);
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_EQ(opened_[0].mapId, QStringLiteral("m2"));
    EXPECT_EQ(opened_[0].title, QStringLiteral("Analysed shop"));
    ASSERT_TRUE(QTest::qWaitFor([this] { return titlesShown().contains(QStringLiteral("Analysed shop")); }, 2000))
        << "the list reloads once the set-up has closed";
}

TEST_F(LibraryScreenTest, ALoadFailureIsShownInPlaceOfTheList) {
    runTask(database_->runStatement(QStringLiteral("ALTER TABLE maps RENAME TO maps_gone")));
    show();
    auto* error = find<QLabel>(QStringLiteral("library_error"));
    ASSERT_TRUE(error->isVisible());
    EXPECT_TRUE(error->text().startsWith(QStringLiteral("Error loading maps: "))) << error->text().toStdString();
    EXPECT_TRUE(find(QStringLiteral("btn_new_map"))->isEnabled());
}

// One row from another build or a damaged disk: the others are listed and open, that one is marked.
TEST_F(LibraryScreenTest, AMapWhoseRowCannotBeReadIsMarkedAndHidesNoOther) {
    insertMap(QStringLiteral("a"), QStringLiteral("Apple"), 300);
    insertMap(QStringLiteral("b"), QStringLiteral("Broken plans"), 200);
    insertMap(QStringLiteral("c"), QStringLiteral("Cherry"), 100);
    runTask(database_->runStatement(QStringLiteral("UPDATE maps SET modified_at = 1e300 WHERE id = 'b'")));
    show();
    EXPECT_FALSE(find(QStringLiteral("library_error"))->isVisible());
    EXPECT_EQ(tileIdsInOrder(), (QStringList{"a", "c"}));
    auto* damaged = find(QStringLiteral("map_unreadable_b"));
    ASSERT_TRUE(damaged && damaged->isVisible());
    EXPECT_GT(damaged->y(), find(QStringLiteral("map_tile_c"))->y()) << "after the maps that can be sorted";
    EXPECT_EQ(find<QLabel>(QStringLiteral("map_unreadable_title_b"))->toolTip(), QStringLiteral("Broken plans"));
    EXPECT_EQ(find<QLabel>(QStringLiteral("map_unreadable_note_b"))->text(),
              QStringLiteral("This map could not be read"));

    QTest::mouseClick(damaged, Qt::LeftButton);
    EXPECT_TRUE(opened_.empty()) << "nothing to open";
    QTest::mouseClick(find(QStringLiteral("map_tile_c")), Qt::LeftButton);
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_EQ(opened_.front().mapId, QStringLiteral("c"));

    // Alone it is still a list, not the empty library.
    runTask(database_->runStatement(QStringLiteral("DELETE FROM maps WHERE id != 'b'")));
    scope_->invalidate(mapListProvider);
    screen_.reset();
    show();
    EXPECT_FALSE(find(QStringLiteral("empty_state_use_template"))->isVisible());
    EXPECT_TRUE(find(QStringLiteral("map_unreadable_b"))->isVisible());
    EXPECT_FALSE(find(QStringLiteral("btn_map_sort"))->isVisible());
    EXPECT_FALSE(action(QStringLiteral("btn_export_maps"))->isEnabled()) << "nothing there can be exported";
}

// The branch clipboard outlives the editor: the library shows what it holds over the top of the
// list, which then starts below it.
// A row that cannot be read can still go: its menu offers Delete (all else needs the map read), with
// the usual confirmation, and the map's rows go with it.
TEST_F(LibraryScreenTest, AMapWhoseRowCannotBeReadCanBeDeleted) {
    insertMap(QStringLiteral("a"), QStringLiteral("Apple"), 300);
    insertMap(QStringLiteral("b"), QStringLiteral("Broken plans"), 200);
    insertMap(QStringLiteral("c"), QStringLiteral(" "), 100);
    for (const char* map : {"a", "b"}) insertNode(QString::fromLatin1(map));
    runTask(database_->runStatement(QStringLiteral("UPDATE maps SET modified_at = 1e300 WHERE id IN ('b', 'c')")));
    show();
    // As on every tile, selection mode puts the menu away.
    action(QStringLiteral("btn_export_maps"))->trigger();
    EXPECT_FALSE(find(QStringLiteral("map_options_b"))->isVisible());
    QTest::keyClick(screen_.get(), Qt::Key_Escape);
    const struct {
        const char* id;
        QString question;
        QString notice;
    } cases[] = {
        {"b", QStringLiteral("Delete \u201CBroken plans\u201D?"), QStringLiteral("\u201CBroken plans\u201D deleted")},
        {"c", QStringLiteral("Delete this map?"), QStringLiteral("Map deleted")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const QString id = QString::fromLatin1(c.id);
        auto* options = find<QToolButton>(QStringLiteral("map_options_") + id);
        ASSERT_TRUE(options && options->isVisible());
        EXPECT_EQ(options->toolTip(), QStringLiteral("Map options"));
        ASSERT_EQ(options->actions().size(), 1);
        EXPECT_EQ(options->actions().first()->objectName(), QStringLiteral("map_delete_") + id);
        EXPECT_EQ(options->actions().first()->text(), QStringLiteral("Delete"));

        options->actions().first()->trigger();
        auto* dialog = waitForDialog(QStringLiteral("delete_map_dialog"));
        ASSERT_TRUE(dialog);
        QStringList texts;
        for (auto* label : dialog->findChildren<QLabel*>()) texts << label->text();
        EXPECT_TRUE(texts.contains(c.question)) << texts.join(u'|').toStdString();
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("delete_map_confirm")), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return snackText() == c.notice; }, 3000)) << snackText().toStdString();
        settle();
        EXPECT_EQ(find(QStringLiteral("map_unreadable_") + id), nullptr);
        EXPECT_TRUE(rows(QStringLiteral("SELECT id FROM maps WHERE id = ?"), {id}).isEmpty());
    }
    EXPECT_EQ(rows(QStringLiteral("SELECT map_id FROM nodes")).size(), 1) << "only the kept map's node is left";
    EXPECT_EQ(titlesShown(), QStringList{"Apple"});
}

TEST_F(LibraryScreenTest, TheClipboardNoticeFloatsOverTheListWhileTheClipboardHoldsABranch) {
    insertMap(QStringLiteral("a"), QStringLiteral("Apple"), 100);
    show();
    auto* notice = find<ClipboardNotice>(QStringLiteral("clipboard_notice"));
    ASSERT_TRUE(notice);
    EXPECT_FALSE(notice->isVisible());

    QWidget* tile = find(QStringLiteral("map_tile_a"));
    ASSERT_TRUE(tile);
    const int tileTop = tile->mapTo(screen_.get(), QPoint(0, 0)).y();
    scope_->read(clipboardProvider)->set({ClipboardMode::cut, "a", "s1", "n1", "Idea"});
    QTest::qWait(0);
    ASSERT_TRUE(notice->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return tile->mapTo(screen_.get(), QPoint(0, 0)).y() >= notice->mapTo(screen_.get(), QPoint(0, notice->height())).y();
    })) << "the first map starts below the notice, which covers none of it";
    EXPECT_TRUE(notice->message().endsWith("open a map, select a node and press Paste"));
    auto* list = find(QStringLiteral("library-map-list"));
    const QPoint listTopLeft = list->mapTo(screen_.get(), QPoint(0, 0));
    const QPoint noticeTopLeft = notice->mapTo(screen_.get(), QPoint(0, 0));
    EXPECT_EQ(noticeTopLeft - listTopLeft, QPoint(16, 8));
    EXPECT_EQ(notice->width(), list->width() - 32);

    QTest::mouseClick(notice->findChild<QPushButton*>(QStringLiteral("clipboard_notice_cancel")), Qt::LeftButton);
    EXPECT_FALSE(scope_->read(clipboardProvider)->state());
    EXPECT_FALSE(notice->isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return tile->mapTo(screen_.get(), QPoint(0, 0)).y() == tileTop; }));
}

TEST_F(LibraryScreenTest, EveryIconOnlyControlIsADrawnSymbolWithATooltipAndAName) {
    insertMap(QStringLiteral("m1"), QStringLiteral("Alpha"), 100);
    insertMap(QStringLiteral("m2"), QStringLiteral("Beta"), 50);
    show();
    ASSERT_EQ(titlesShown().size(), 2);
    for (const int width : {800, 400}) {
        screen_->resize(width, 600);
        QTest::qWait(0);
        EXPECT_EQ(unnamedIconControls(screen_.get()), QStringList()) << width << " px wide";
        action(QStringLiteral("btn_export_maps"))->trigger();
        QTest::qWait(0);
        ASSERT_TRUE(find(QStringLiteral("selection_bar"))->isVisible());
        EXPECT_EQ(unnamedIconControls(screen_.get()), QStringList()) << width << " px wide, selecting";
        QTest::keyClick(screen_.get(), Qt::Key_Escape);
        QTest::qWait(0);
    }
}

// Return deleted the map: its Cancel took no part in the keyboard, so the Delete button was the default.
TEST(ConfirmMapDelete, ReturnDeletesNothing) {
    QWidget window;
    window.show();
    bool deleted = false;
    confirmMapDelete(&window, QStringLiteral("Plans"), [&deleted] { deleted = true; });
    auto* dialog = window.findChild<QDialog*>(QStringLiteral("delete_map_dialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(test::answerToReturn(dialog), QDialog::Rejected);
    EXPECT_FALSE(deleted);
}

}  // namespace
}  // namespace tarnwell
