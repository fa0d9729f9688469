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
#include <QAccessible>
#include <QScrollBar>
#include <QSignalSpy>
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

// A chip for every map, noting which maps were asked for.
class ChipsOfEachMap : public MapChipSource {
public:
    // Notes the request before it answers, in call order and with repeats kept, so a test can tell
    // which tiles asked. The callers compare the ids as sets because a tile may ask more than
    // once.
    QList<MapTileChip> chipsOf(const QString& mapId) override {
        asked << mapId;
        // The chip's key and label both carry the map's id: for "m1" they are "chip_m1" and "chip
        // of m1". A chip that landed on the wrong tile would show there.
        return {MapTileChip{QStringLiteral("chip_") + mapId, QStringLiteral("schema"), QStringLiteral("chip of ") + mapId}};
    }
    QStringList asked;
};

// Follows one map from the name dialog through the database to the list and back from the editor.
// The fixture's open callback only records the map, so "opened" here means an entry in opened_,
// and its onClosed stands for the editor closing.
TEST_F(LibraryScreenTest, NewMapIsSavedTrimmedListedAndOpened) {
    show();
    EXPECT_TRUE(find(QStringLiteral("empty_state_use_template"))->isVisible());
    EXPECT_FALSE(find(QStringLiteral("btn_map_sort"))->isVisible()) << "no sort control without maps";

    QTest::mouseClick(find<QPushButton>(QStringLiteral("btn_new_map")), Qt::LeftButton);
    // nameDialog also presses the confirm button, so this is a full attempt with a name that is
    // blank once trimmed. The next call types into the same dialog, which is still open.
    nameDialog(QStringLiteral("   "));
    EXPECT_TRUE(find<QDialog>(QStringLiteral("map_name_dialog"))->isVisible()) << "a blank name keeps it open";
    nameDialog(QStringLiteral("  Garden plans "));
    // The click returns before the map is saved, so the test waits for the open callback. Reading
    // the database any earlier could find no map yet.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !opened_.empty(); }, 3000));
    EXPECT_EQ(opened_.front().title, QStringLiteral("Garden plans"));

    const QString id = opened_.front().mapId;
    // Joining on root_node_id gives a row only when the sheet names a root node that exists. One
    // row therefore proves map, sheet and root node together, with the trimmed title as the root's
    // text.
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
    // The rename above went straight to the database, so the list still holds the old title.
    // Calling the function that the screen handed over with the map is what makes it read again.
    opened_.front().onClosed();
    settle();
    EXPECT_EQ(titlesShown(), QStringList{"Changed meanwhile"});
}

// Two renames of the same map. The first differs only in outer spaces and must leave the row
// alone; the second is a real change and must reach the notice, the database and the list.
TEST_F(LibraryScreenTest, RenameTrimsAndSkipsAnUnchangedTitle) {
    insertMap(QStringLiteral("m1"), QStringLiteral("Alpha"), 100);
    show();
    chooseOption(QStringLiteral("m1"), QStringLiteral("map_rename_"));
    auto* dialog = waitForDialog(QStringLiteral("map_name_dialog"));
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->findChild<QLineEdit*>()->text(), QStringLiteral("Alpha"));
    // The old title comes up selected, so typing replaces it.
    EXPECT_EQ(dialog->findChild<QLineEdit*>()->selectedText(), QStringLiteral("Alpha"));
    nameDialog(QStringLiteral(" Alpha "));
    // Nothing visible marks a rename that was skipped, so the test gives a mistaken write time to
    // happen before it looks at the row.
    settle();
    // insertMap set modified_at to 100. A write that stamped the row with the current time would
    // show here even though the title reads the same.
    EXPECT_EQ(rows(QStringLiteral("SELECT modified_at FROM maps WHERE id = 'm1'")).first().value("modified_at"),
              SqlValue(qint64(100)))
        << "the same title writes nothing";
    EXPECT_EQ(snackText(), QString());

    chooseOption(QStringLiteral("m1"), QStringLiteral("map_rename_"));
    nameDialog(QStringLiteral("  Beta  "));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !snackText().isEmpty(); }, 3000));
    EXPECT_EQ(snackText(), QStringLiteral("Renamed to \u201CBeta\u201D"));
    EXPECT_EQ(rows(QStringLiteral("SELECT title FROM maps WHERE id = 'm1'")).first().value("title"),
              SqlValue(QStringLiteral("Beta")));
    settle();
    EXPECT_EQ(titlesShown(), QStringList{"Beta"});
}

// Runs the confirmation twice on the same map, first cancelled and then confirmed. The second map
// and its node are there to show that the delete reaches no further than the chosen map.
TEST_F(LibraryScreenTest, DeleteAsksThenRemovesOnlyThatMap) {
    insertMap(QStringLiteral("m1"), QStringLiteral("Doomed"), 100);
    insertMap(QStringLiteral("m2"), QStringLiteral("Kept"), 50);
    for (const char* map : {"m1", "m2"}) insertNode(QString::fromLatin1(map));
    show();
    chooseOption(QStringLiteral("m1"), QStringLiteral("map_delete_"));
    auto* dialog = waitForDialog(QStringLiteral("delete_map_dialog"));
    ASSERT_TRUE(dialog);
    QStringList texts;
    // The dialog's texts are gathered from its labels without regard to their order or names, so
    // the checks below depend on the wording and not on the layout.
    for (auto* label : dialog->findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.contains(QStringLiteral("Delete \u201CDoomed\u201D?")));
    EXPECT_TRUE(texts.contains(QStringLiteral("This permanently removes the map and all of its nodes, edges, styles, and AI "
                                              "research notes.\n\nThis action cannot be undone.")));
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("delete_map_cancel")), Qt::LeftButton);
    settle();
    EXPECT_EQ(rows(QStringLiteral("SELECT id FROM maps")).size(), 2) << "Cancel deletes nothing";

    chooseOption(QStringLiteral("m1"), QStringLiteral("map_delete_"));
    // waitForDialog accepts a dialog only while it is visible, so the cancelled one cannot be
    // taken for the new one if it has not been deleted yet.
    dialog = waitForDialog(QStringLiteral("delete_map_dialog"));
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("delete_map_confirm")), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !snackText().isEmpty(); }, 3000));
    EXPECT_EQ(snackText(), QStringLiteral("\u201CDoomed\u201D deleted"));
    // Two nodes were inserted, "n-m1" and "n-m2". One row left means that the deleted map's node
    // went with it and the other map's node stayed.
    EXPECT_EQ(rows(QStringLiteral("SELECT id FROM nodes")).size(), 1);
    EXPECT_EQ(rows(QStringLiteral("SELECT id FROM maps")).first().value("id"), SqlValue(QStringLiteral("m2")));
    settle();
    EXPECT_EQ(titlesShown(), QStringList{"Kept"});
}

// Each change the user asks for on a full disk says so, and leaves the list as it was.
TEST_F(LibraryScreenTest, AMapChangeOnAFullDiskIsToldAndChangesNothing) {
    // The map has to be in place before the failures are set up below, since an INSERT into maps
    // fails from then on.
    insertMap(QStringLiteral("m1"), QStringLiteral("Alpha"), 100);
    for (const char* event : {"INSERT", "UPDATE", "DELETE"})
        runTask(test::failAsOnAFullDisk(*database_, QString::fromLatin1(event), QStringLiteral("maps")));
    show();
    // The leading space joins this to the sentence about the failed action, so each case spells
    // out just its own first sentence.
    const QString full = QStringLiteral(" The disk is full. Free some space, then try again.");
    // One row for each way the user can change the maps table: the steps that start the change,
    // and the whole notice it must end in.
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
             chooseOption(QStringLiteral("m1"), QStringLiteral("map_rename_"));
             nameDialog(QStringLiteral("Beta"));
         },
         QStringLiteral("The map could not be renamed.") + full},
        {"delete",
         [&] {
             chooseOption(QStringLiteral("m1"), QStringLiteral("map_delete_"));
             auto* dialog = waitForDialog(QStringLiteral("delete_map_dialog"));
             // An ASSERT leaves only the function it stands in, here the lambda. The case then
             // goes on to wait for its notice, and fails there as well.
             ASSERT_TRUE(dialog);
             QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("delete_map_confirm")), Qt::LeftButton);
         },
         QStringLiteral("The map could not be deleted.") + full},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flow);
        // A new capture for each case, so the count of one log line below is this case's own and
        // takes in nothing from the case before.
        test::LogCapture log;
        c.start();
        // Waits for this case's exact text. The label may still hold the previous case's notice,
        // so waiting for any text at all could end before this change has failed.
        ASSERT_TRUE(QTest::qWaitFor([&] { return snackText() == c.notice; }, 3000)) << snackText().toStdString();
        EXPECT_EQ(log.linesWith(QStringLiteral("could not be")).size(), 1);
        settle();
        // The title is still "Alpha" after each case: no "Garden plans" was added, no "Beta" was
        // shown, and the map was not taken off the list ahead of the failed delete.
        EXPECT_EQ(titlesShown(), QStringList{"Alpha"});
        EXPECT_EQ(rows(QStringLiteral("SELECT title FROM maps")).size(), 1);
    }
    // The new map failed to save, so there must have been nothing to open either.
    EXPECT_TRUE(opened_.empty());
}

// Covers the default order, a change of order, and the choice being written to the settings file.
// The ids are the first letters of the titles, which makes the expected orders easy to read.
TEST_F(LibraryScreenTest, SortMenuReordersAndRemembersTheChoice) {
    insertMap(QStringLiteral("b"), QStringLiteral("banana"), 300);
    insertMap(QStringLiteral("a"), QStringLiteral("Apple"), 100);
    insertMap(QStringLiteral("c"), QStringLiteral("cherry"), 200);
    show();
    // insertMap leaves last_opened empty, so the default order falls back on modified_at, newest
    // first: b with 300, c with 200, a with 100.
    EXPECT_EQ(tileIdsInOrder(), (QStringList{"b", "c", "a"})) << "never opened: by change";
    EXPECT_TRUE(action(QStringLiteral("map_sort_lastOpened"))->isChecked());
    // The action is triggered directly, with no menu opened. The check mark and the button's text
    // below must follow from the choice itself.
    action(QStringLiteral("map_sort_nameAsc"))->trigger();
    settle();
    EXPECT_EQ(tileIdsInOrder(), (QStringList{"a", "b", "c"}));
    EXPECT_TRUE(action(QStringLiteral("map_sort_nameAsc"))->isChecked());
    EXPECT_EQ(find<QToolButton>(QStringLiteral("btn_map_sort"))->text(), QStringLiteral("Name A\u2013Z"));
    // The file is polled because the save may come later than the new order on screen. Until the
    // key is there, value() gives the empty default and the wait goes on.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return runTask(readSettingsFile()).value(kLibraryMapSortKey, "") == "nameAsc";
    }, 2000));
}

// A library of thousands of maps through a sort change, a selection, a rename and a delete: each
// reaches the list as the rows it changes, never as a reset, and the tiles in view show what the
// database holds, in the chosen order. Only the tiles in view ask for their chips.
TEST_F(LibraryScreenTest, ThousandsOfMapsGoThroughSortSelectRenameAndDeleteRowByRow) {
    // The recursive query counts i from 1 to 3000. As 7919 and 3000 share no factor, the titles
    // are all different and out of step with the ids: i = 1 gives "Map 1919", i = 2 gives "Map
    // 0838". Each third map has been opened, at i * 2000; the others have NULL there, so the
    // last-opened order needs both of its rules.
    runTask(database_->runStatement(QStringLiteral(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO maps (id, title, source_format, created_at, modified_at, last_opened) "
        "SELECT printf('m%04d', i), printf('Map %04d', (i * 7919) % 3000), 'native', i, i * 1000, "
        "CASE WHEN i % 3 = 0 THEN i * 2000 END FROM n")));
    auto chips = std::make_shared<ChipsOfEachMap>();
    // The chip source goes into its place before show() builds the screen, so the screen has it
    // from its first paint.
    scope_->read(libraryAnalysisPlacesProvider)->chips = chips;
    show(1280);
    ASSERT_EQ(model()->rowCount(), 3000);

    // Walks all rows and keeps those whose rectangle touches the viewport. visualRect works in
    // viewport coordinates, so it can be compared with the viewport's own rect as it stands.
    const auto inView = [&] {
        QStringList ids;
        for (int row = 0; row < model()->rowCount(); ++row)
            if (list()->visualRect(model()->index(row)).intersects(list()->viewport()->rect())) ids << model()->idAt(row);
        return ids;
    };
    // Collects the ids in view at each check below. The chip requests are later held against this
    // set, so each scroll position that gets painted needs its own check before that comparison.
    QSet<QString> seen;
    // Every tile in view shows its map's row, at the place the database's order gives it.
    const auto expectShownAsStored = [&](const QString& order) {
        // The order is appended as SQL text, so the database sorts on its own and gives an
        // expectation that does not rest on the list's sorting.
        const QList<SqlRow> stored = rows(QStringLiteral("SELECT id, title FROM maps ORDER BY ") + order);
        QStringList ids;
        for (const SqlRow& row : stored) ids << std::get<QString>(row.value(QStringLiteral("id")));
        // Compares the order of the whole library, including the thousands of maps out of view.
        // The loop below then looks closely at the visible ones.
        EXPECT_EQ(model()->listedIds(), ids);
        const QStringList shown = inView();
        // Without a lower bound an empty view would skip the loop and pass. The upper bound
        // catches a layout that puts far too many tiles in the viewport.
        EXPECT_GT(shown.size(), 3);
        EXPECT_LT(shown.size(), 60) << "a screenful";
        for (const QString& id : shown) {
            // The model's row also serves as the index into the stored rows. That holds here
            // because each generated map is readable, so the model has no extra rows for
            // unreadable ones.
            const int row = model()->rowOf(id);
            ASSERT_LT(row, stored.size());
            EXPECT_EQ(model()->index(row).data(Qt::DisplayRole), QVariant(std::get<QString>(stored[row].value("title"))));
            EXPECT_EQ(ids[row], id);
        }
        seen.unite(QSet<QString>(shown.begin(), shown.end()));
    };
    // "last_opened IS NULL" is 0 for an opened map and 1 for the others, so opened maps come
    // first. m3000 leads with 6,000,000, then m2997, down to m0003; after those come the maps
    // never opened, by modified_at, starting with m2999.
    const QString byLastOpened = QStringLiteral("last_opened IS NULL, last_opened DESC, modified_at DESC");
    const QString byName = QStringLiteral("lower(title), modified_at DESC");
    expectShownAsStored(byLastOpened);
    // Jumps to the middle of the list. The repaint is done at once rather than left to the event
    // loop, so the tiles there have been drawn before they are checked.
    list()->verticalScrollBar()->setValue(list()->verticalScrollBar()->maximum() / 2);
    list()->viewport()->repaint();
    expectShownAsStored(byLastOpened);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !chips->asked.isEmpty(); }));
    // With 3000 maps in the list and two screenfuls shown so far, an id outside the seen set would
    // mean that chips were looked up for a tile out of view.
    for (const QString& id : std::as_const(chips->asked)) ASSERT_TRUE(seen.contains(id)) << id.toStdString();

    // The spies start after the first load, so its signals are not counted. They run to the end of
    // the test, and the totals below cover the sort, the selection, the rename and the delete
    // together.
    QSignalSpy resets(model(), &QAbstractItemModel::modelReset);
    QSignalSpy removed(model(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy inserted(model(), &QAbstractItemModel::rowsInserted);
    QSignalSpy moved(model(), &QAbstractItemModel::rowsMoved);
    QSignalSpy relaid(model(), &QAbstractItemModel::layoutChanged);
    const QString middle = inView().at(2);
    // Puts the current index on a known map before the sort. A layout change that failed to carry
    // the model's persistent indexes along would leave it on the same row with another map in it.
    list()->setCurrentIndex(model()->index(model()->rowOf(middle)));
    action(QStringLiteral("map_sort_nameAsc"))->trigger();
    settle();
    EXPECT_EQ(relaid.size(), 1) << "a new order is one layout change";
    EXPECT_EQ(model()->idAt(list()->currentIndex().row()), middle) << "the current tile stays on its map";
    // The sort may leave the view at any scroll position. The next steps click tiles by their
    // place in the viewport, so they need a known stretch of the list in view.
    list()->scrollToTop();
    list()->viewport()->repaint();
    expectShownAsStored(byName);

    // Selection: a Control-click, then a Shift-click three tiles on.
    const QStringList top = inView();
    // The Control-click selects top[1] and becomes the anchor. The Shift-click on top[4] then
    // takes the range between them, both ends included, which makes four maps; top[0] stays out.
    clickTile(top[1], Qt::ControlModifier);
    clickTile(top[4], Qt::ShiftModifier);
    EXPECT_EQ(screen_->selection().selected, (QSet<QString>{top[1], top[2], top[3], top[4]}));
    // Compares in both directions: a selected map must be drawn checked, and a tile in view that
    // is not selected must not be.
    for (const QString& id : top)
        EXPECT_EQ(model()->index(model()->rowOf(id)).data(Qt::CheckStateRole).toInt() == Qt::Checked,
                  screen_->selection().contains(id))
            << id.toStdString();
    // The rename below goes through a tile's options menu, and tiles have none in selection mode.
    QTest::keyClick(screen_.get(), Qt::Key_Escape);

    // A rename moves its tile to where the name sorts: one row moves and changes.
    const QString renamed = top[3];
    chooseOption(renamed, QStringLiteral("map_rename_"));
    nameDialog(QStringLiteral("Aardvark"));
    // The other titles start with "Map", so "Aardvark" sorts before them all and the tile has to
    // arrive at row 0.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model()->idAt(0) == renamed; }, 3000));
    // Waits until the dialog object is gone, not just hidden, so that the rename has run its
    // course before the signals are counted.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !screen_->findChild<QDialog*>(QStringLiteral("map_name_dialog")); }, 3000));
    // One move, and no insertion counted at the end, means the tile was carried to its new row and
    // not taken out and put in again.
    EXPECT_EQ(moved.size(), 1);
    EXPECT_EQ(model()->titleAt(0), QStringLiteral("Aardvark"));
    expectShownAsStored(byName);

    // A delete removes its one row.
    const QString doomed = inView().at(5);
    chooseOption(doomed, QStringLiteral("map_delete_"));
    auto* dialog = waitForDialog(QStringLiteral("delete_map_dialog"));
    ASSERT_TRUE(dialog);
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("delete_map_confirm")), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return model()->rowCount() == 2999; }, 3000));
    ASSERT_EQ(removed.size(), 1);
    // rowsRemoved carries the parent, the first row and the last row. Arguments 1 and 2 being
    // equal means that the one signal covered a single row.
    EXPECT_EQ(removed.first().at(1).toInt(), removed.first().at(2).toInt()) << "one row";
    EXPECT_EQ(model()->rowOf(doomed), -1);
    expectShownAsStored(byName);
    // A full reload of the model would give the right order too, so the checks on content cannot
    // tell it apart. These two counts can.
    EXPECT_EQ(resets.size(), 0);
    EXPECT_EQ(inserted.size(), 0);
}

// Takes the mouse selection through its states: entered with Control, widened with Shift, toggled
// by plain clicks, filled and emptied by the button, left with Escape. After that a plain click
// opens a map again.
TEST_F(LibraryScreenTest, SelectionWithModifierClicksSelectAllAndEscape) {
    // modified_at is 100 - i, so m1 has 99 and m5 has 95. Newest first, the tiles then stand in
    // the order of their numbers.
    for (int i = 1; i <= 5; ++i) insertMap(QStringLiteral("m%1").arg(i), QStringLiteral("Map %1").arg(i), 100 - i);
    show();
    ASSERT_EQ(tileIdsInOrder(), (QStringList{"m1", "m2", "m3", "m4", "m5"}));
    const auto count = [&] { return find<QLabel>(QStringLiteral("selection_count"))->text(); };
    // Returns the QVariant itself and not a number, because outside selection mode the answer is
    // an invalid variant, which toInt() would turn into the same 0 as Qt::Unchecked.
    const auto checked = [&](const char* id) {
        return model()->index(model()->rowOf(QString::fromLatin1(id))).data(Qt::CheckStateRole);
    };
    EXPECT_FALSE(checked("m1").isValid()) << "no check state outside selection mode";

    clickTile(QStringLiteral("m5"), Qt::ControlModifier);
    EXPECT_TRUE(find(QStringLiteral("selection_bar"))->isVisible());
    EXPECT_FALSE(find(QStringLiteral("library_app_bar"))->isVisible());
    EXPECT_EQ(count(), QStringLiteral("1 selected"));
    EXPECT_TRUE(tile(QStringLiteral("m1")).options.isEmpty()) << "no options menu in selection mode";
    EXPECT_EQ(tile(QStringLiteral("m1")).leading, MapTileParts::Leading::selectionCheck);
    // The anchor is m5 and the click falls on m2, so the range runs backwards through the list:
    // m2, m3, m4 and m5 make four.
    clickTile(QStringLiteral("m2"), Qt::ShiftModifier);
    EXPECT_EQ(count(), QStringLiteral("4 selected"));
    EXPECT_EQ(checked("m3"), QVariant(Qt::Checked)) << "the tile is drawn as selected";
    EXPECT_EQ(checked("m1"), QVariant(Qt::Unchecked));
    // With no modifier this click takes m3 out of the four. Outside selection mode the same click
    // opens the map, as the end of the test shows.
    clickTile(QStringLiteral("m3"));
    EXPECT_EQ(count(), QStringLiteral("3 selected")) << "a plain tap toggles in selection mode";
    EXPECT_TRUE(opened_.empty());

    // One button does both jobs, and its label tells which comes next. The same pointer is used
    // throughout for that reason.
    auto* all = find<QPushButton>(QStringLiteral("selection_all"));
    EXPECT_EQ(all->text(), QStringLiteral("Select all"));
    QTest::mouseClick(all, Qt::LeftButton);
    EXPECT_EQ(count(), QStringLiteral("5 selected"));
    EXPECT_EQ(all->text(), QStringLiteral("Deselect all"));
    QTest::mouseClick(all, Qt::LeftButton);
    EXPECT_EQ(count(), QStringLiteral("0 selected"));
    // An empty selection and no selection mode are two different states. The bar stays with "0
    // selected" until Escape is pressed.
    EXPECT_TRUE(screen_->selection().active()) << "Deselect all keeps selection mode";

    QTest::keyClick(screen_.get(), Qt::Key_Escape);
    EXPECT_FALSE(screen_->selection().active());
    EXPECT_TRUE(find(QStringLiteral("library_app_bar"))->isVisible());

    EXPECT_FALSE(checked("m1").isValid());
    clickTile(QStringLiteral("m4"));
    // A count of exactly one also shows that none of the earlier clicks opened a map belatedly.
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_EQ(opened_.front().mapId, QStringLiteral("m4"));
}

// Without a mouse: Tab reaches the list, the arrows go from map to map, the menu key opens the
// current map's options, and Return or Space acts as a click with the same modifiers.
TEST_F(LibraryScreenTest, MapsAreReachedWithTabAndOpenedOrSelectedFromTheKeyboard) {
    for (int i = 1; i <= 3; ++i) insertMap(QStringLiteral("m%1").arg(i), QStringLiteral("Map %1").arg(i), 100 - i);
    show();
    ASSERT_EQ(tileIdsInOrder(), (QStringList{"m1", "m2", "m3"}));
    const auto current = [&] { return model()->idAt(list()->currentIndex().row()); };
    screen_->activateWindow();
    // Gives the focus with the reason a Tab press would give. No tile has been clicked yet, so the
    // current map checked below must come from the focus arriving.
    list()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(list()->hasFocus());
    EXPECT_EQ(current(), QStringLiteral("m1")) << "the focus shows on the first map in view";
    // All the way round, every stop is a control that shows its focus: the list shows it on a map.
    for (int stops = 0; stops < 40; ++stops) {
        // Each Tab goes to whichever widget has the focus at that moment, so the loop follows the
        // real focus chain. The limit of 40 ends it if the chain never comes back to the list, and
        // the assertion after the loop then fails.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        if (list()->hasFocus()) break;
        EXPECT_EQ(qobject_cast<QAbstractScrollArea*>(QApplication::focusWidget()), nullptr)
            << QApplication::focusWidget()->objectName().toStdString();
    }
    ASSERT_TRUE(list()->hasFocus());
    // Going round the other controls must not lose the current map or move it on.
    EXPECT_EQ(current(), QStringLiteral("m1"));
    QTest::keyClick(list(), Qt::Key_Right);
    ASSERT_EQ(current(), QStringLiteral("m2"));

    QTest::keyClick(list(), Qt::Key_Menu);
    QMenu* menu = nullptr;
    // The assignment inside the condition is deliberate: the wait ends on the first menu found,
    // and that pointer is then used below.
    ASSERT_TRUE(QTest::qWaitFor([&] { return (menu = screen_->findChild<QMenu*>(QStringLiteral("map_options_menu"))); }));
    QStringList entries;
    for (QAction* entry : menu->actions()) entries << entry->objectName();
    // The entries carry the id of the map they act on. Names ending in m2 show that the menu
    // belongs to the current map and not to the first one.
    EXPECT_EQ(entries, (QStringList{"map_rename_m2", "map_export_m2", "map_share_m2", "map_delete_m2"}));
    menu->close();

    // Control and Space do what a Control-click does: they start selection mode with m2. The plain
    // Space on m3 further down then toggles that tile, which brings the count to two.
    QTest::keyClick(list(), Qt::Key_Space, Qt::ControlModifier);
    EXPECT_EQ(find<QLabel>(QStringLiteral("selection_count"))->text(), QStringLiteral("1 selected"));
    list()->setFocus();
    QTest::keyClick(list(), Qt::Key_Right);
    ASSERT_EQ(current(), QStringLiteral("m3"));
    QTest::keyClick(list(), Qt::Key_Space);
    EXPECT_EQ(find<QLabel>(QStringLiteral("selection_count"))->text(), QStringLiteral("2 selected"));
    QTest::keyClick(list(), Qt::Key_Escape);
    ASSERT_FALSE(screen_->selection().active()) << "Escape on the list leaves selection mode";
    EXPECT_TRUE(opened_.empty());

    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        opened_.clear();
        // A real press of the keypad's Enter carries KeypadModifier, so the test sends it too. The
        // list must not take it for a modifier that selects instead of opening.
        QTest::keyClick(list(), key, key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        ASSERT_EQ(opened_.size(), 1u) << key;
        EXPECT_EQ(opened_.front().mapId, QStringLiteral("m3"));
    }
}

// A screen reader names each tile by its map, and in selection mode says whether it is selected.
TEST_F(LibraryScreenTest, EachTileHasAnAccessibleNameAndCheckState) {
    // The number is noon UTC on March 5, 2025, in seconds. Noon keeps the date in the expected
    // name the same in time zones less than twelve hours from UTC.
    insertMap(QStringLiteral("m1"), QStringLiteral("Alpha"), 1'741'176'000);
    // Set before the screen is built, because the expected name contains a month written the
    // American English way.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    show();
    QAccessibleInterface* table = QAccessible::queryAccessibleInterface(list());
    ASSERT_TRUE(table);
    ASSERT_EQ(table->childCount(), 1);
    QAccessibleInterface* cell = table->child(0);
    ASSERT_TRUE(cell);
    // The name is made up of the title, the date of the last change and the source format, which
    // insertMap writes as "native".
    EXPECT_EQ(cell->text(QAccessible::Name), QStringLiteral("Alpha, Changed Mar 5, 2025, native"));
    EXPECT_FALSE(cell->state().checkable);
    // Starting an export puts the list in selection mode with nothing selected, so the click that
    // follows selects the tile and does not open the map.
    action(QStringLiteral("btn_export_maps"))->trigger();
    clickTile(QStringLiteral("m1"));
    // The cell is asked for again after the mode change, so its state is not read through the
    // interface fetched earlier.
    cell = table->child(0);
    EXPECT_TRUE(cell->state().checkable);
    EXPECT_TRUE(cell->state().checked);
    // The default locale belongs to the whole process, so it must not stay American English for
    // tests that run after this one.
    QLocale::setDefault(QLocale::c());
}

TEST_F(LibraryScreenTest, HoverCheckboxEntersSelectionAndCompactWidthHidesLabels) {
    insertMap(QStringLiteral("m1"), QStringLiteral("One"), 1);
    // 419 is the widest compact window: the labels come back when the screen is resized to 420 at
    // the end of the test. Testing both sides pins the limit down to the pixel.
    show(419);
    EXPECT_EQ(find<QPushButton>(QStringLiteral("btn_new_map"))->text(), QString());
    // With the label gone, the tooltip is what still tells the user what the button does.
    EXPECT_EQ(find<QPushButton>(QStringLiteral("btn_new_map"))->toolTip(), QStringLiteral("New map"));
    const QString m1 = QStringLiteral("m1");
    EXPECT_EQ(tile(m1).leading, MapTileParts::Leading::icon);
    // hoverTile starts from the viewport's corner, so the list sees the pointer enter the tile.
    // The icon then gives way to a checkbox in the same leading place.
    hoverTile(m1);
    ASSERT_EQ(tile(m1).leading, MapTileParts::Leading::hoverCheck);
    EXPECT_EQ(tooltipAt(tile(m1).leadingRect.center()), QStringLiteral("Select"));
    EXPECT_EQ(tooltipAt(tile(m1).options.center()), QStringLiteral("Map options"));
    // Opening a map hides the library with the pointer on the tile; it comes back elsewhere.
    screen_->hide();
    // No mouse event is sent between hiding and showing, so the list has to drop the hover state
    // itself.
    screen_->show();
    EXPECT_EQ(tile(m1).leading, MapTileParts::Leading::icon) << "the checkbox stayed after the pointer had gone";
    hoverTile(m1);
    ASSERT_EQ(tile(m1).leading, MapTileParts::Leading::hoverCheck);
    // Clicks the leading rectangle and not the title, which clickTile would hit. The two places
    // differ here: the checkbox selects, while the title opens the map.
    QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, tile(m1).leadingRect.center());
    EXPECT_EQ(screen_->selection().selected, QSet<QString>{"m1"});
    EXPECT_TRUE(opened_.empty()) << "the checkbox opens nothing";
    EXPECT_EQ(tile(m1).leading, MapTileParts::Leading::selectionCheck) << "no hover checkbox in selection mode";
    EXPECT_EQ(find<QPushButton>(QStringLiteral("selection_all"))->text(), QString()) << "icon only when compact";
    screen_->resize(420, 600);
    // The one map there is selected, so the label that returns is "Deselect all" and not "Select
    // all".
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
    // The second click comes straight after the first, while the save may still be running. The
    // picker has to ignore it or there would be two maps.
    QTest::mouseClick(row, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !opened_.empty(); }, 3000));
    // Gives a second save, if one had started, time to show up before the counts are taken.
    settle();
    EXPECT_EQ(opened_.size(), 1u);
    EXPECT_EQ(opened_.front().title, QStringLiteral("Topic"));
    EXPECT_EQ(rows(QStringLiteral("SELECT id FROM maps")).size(), 1) << "a second tap while saving made no map";
    EXPECT_EQ(rows(QStringLiteral("SELECT id FROM nodes WHERE map_id = ?"), {opened_.front().mapId}).size(), 8);
    // The template's map has eight nodes. One without a position leaves seven that were placed
    // when the map was saved.
    EXPECT_EQ(rows(QStringLiteral("SELECT id FROM nodes WHERE position_x IS NULL")).size(), 1) << "all but the root placed";
    EXPECT_EQ(titlesShown(), QStringList{"Topic"});
    EXPECT_TRUE(QTest::qWaitFor([&] { return !screen_->findChild<TemplatePickerDialog*>(); }, 2000)) << "picker closed";
}

TEST_F(LibraryScreenTest, ATemplateIsChosenFromTheKeyboard) {
    show();
    QTest::mouseClick(find<QPushButton>(QStringLiteral("empty_state_use_template")), Qt::LeftButton);
    auto* picker = waitForDialog<TemplatePickerDialog>(QStringLiteral("template_picker"));
    ASSERT_TRUE(picker);
    // The focus checks below need the picker to be the active window, since
    // QApplication::focusWidget() reports the focus within that window.
    QApplication::setActiveWindow(picker);
    ASSERT_TRUE(QTest::qWaitForWindowActive(picker));
    EXPECT_EQ(QApplication::focusWidget(), picker->findChild<QPushButton*>(QStringLiteral("template_study")))
        << "the first stop is the first template, not the list holding them";
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), picker->findChild<QPushButton*>(QStringLiteral("template_tour")));
    // Return goes to the second template, reached with one Tab. The title of the opened map then
    // shows that the focused row was taken and not the first one.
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

    // The fixture's callback only records the opened map, so the editor is built here by hand, on
    // the same scope and therefore on the same database.
    MapEditorScreen editor(*scope_, opened_.front().mapId, opened_.front().title);
    editor.resize(1280, 800);
    editor.show();
    MapCanvasArea* area = editor.canvasArea();
    // Until the saved view is ready, the matrix used below may not be the one the user ends up
    // seeing.
    ASSERT_TRUE(QTest::qWaitFor([&] { return area && area->state()->savedView().isReady(); }, 5000));
    QCoreApplication::processEvents();
    const QRect zoom = area->zoomToolbar()->geometry();
    ASSERT_TRUE(area->zoomToolbar()->isVisible());
    // The count comes first because a sheet without nodes would pass the loop with nothing
    // checked.
    ASSERT_EQ(area->state()->sheetNodes().size(), 12);
    for (const MapNode& node : area->state()->sheetNodes()) {
        const auto shown = area->state()->shownNode(node.id);
        ASSERT_TRUE(shown) << node.text.toStdString();
        // A node's rectangle is in map coordinates. The view's matrix brings it to the canvas
        // area's own, where it can be compared with the zoom column and with the edges of the
        // area.
        const QRectF onScreen = area->state()->view().matrix().mapRect(shown->rect);
        EXPECT_FALSE(onScreen.intersects(zoom)) << node.text.toStdString();
        EXPECT_TRUE(QRectF(area->rect()).contains(onScreen)) << node.text.toStdString();
    }
}

TEST_F(LibraryScreenTest, AFailedTemplateSaveIsToldAndThePickerStays) {
    show();
    // Only inserts into maps fail here. The failure is set up once the screen is shown, and
    // opening the picker below needs no write to that table.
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
    // Nodes could still be written, as just the maps table refuses. None being there shows that
    // the failed save left no part of the template behind.
    EXPECT_EQ(rows(QStringLiteral("SELECT id FROM nodes")).size(), 0);
}

TEST_F(LibraryScreenTest, SettingsEntryPushesTheSettingsScreenOnItsAiTab) {
    // Built here and not through show(), because the screen has to sit in a page stack. screen_
    // stays null, so the fixture's finders cannot be used and the test searches the library
    // itself. The open callback is empty as no map is opened.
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
    // Building the screen and putting it in the stack must not be enough to start a request; the
    // check waits for the screen to appear.
    EXPECT_TRUE(feed_.requests().empty()) << "nothing is checked before the screen is shown";
    stack.show();
    // The request goes to the fixture's local server. That feed offers 0.0.1 and the running
    // version is given as 1.0.0, so no update follows from it.
    ASSERT_TRUE(QTest::qWaitFor([this] { return feed_.requests().size() == 1; }, 5000));
    // A repaint and a second showing are the two events that could be mistaken for another first
    // frame.
    library->repaint();
    library->hide();
    library->show();
    // A second request would reach the server a little later, so the test leaves it time before it
    // counts again.
    QTest::qWait(50);
    EXPECT_EQ(feed_.requests().size(), 1u);

    QAction* quickStart = library->findChild<QAction*>(QStringLiteral("btn_quick_start"));
    EXPECT_EQ(quickStart->iconText(), QStringLiteral("Features & setup")) << "the ampersand is shown, not a shortcut mark";
    quickStart->trigger();
    ASSERT_EQ(stack.depth(), 2);
    auto* page = qobject_cast<DocPage*>(stack.top());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("doc_page_title"))->text(), QStringLiteral("Features & setup"));
    // The page's title is there at once, but the document's scroll area is waited for. Its object
    // name contains the path of the document, which shows that the right one was opened.
    EXPECT_TRUE(QTest::qWaitFor(
        [page] { return page->findChild<QWidget*>(QStringLiteral("doc_page_scroll_docs/quick-start.md")) != nullptr; }, 2000));
}

// The analysis pieces live above the library: it shows them only once they are put in its places.
TEST_F(LibraryScreenTest, AnalysisPlacesShowTheSetUpButtonAndEachTilesChips) {
    insertMap(QStringLiteral("m1"), QStringLiteral("Shop"), 1000);
    show();
    EXPECT_FALSE(find(QStringLiteral("btn_analyse_project"))->isVisible());

    // The scope keeps the places object, and the screen built by the second show() reads the same
    // one, so filling it in here is enough.
    auto* places = scope_->read(libraryAnalysisPlacesProvider).get();
    auto chips = std::make_shared<ChipsOfEachMap>();
    places->chips = chips;
    // The set-up makes a map and opens it before it closes.
    places->openSetup = [this](QPointer<QWidget> library,
                               std::function<void(QString, QString)> openMap) -> QCoro::Task<> {
        // The set-up must be given the screen the user clicked in, not the one from the first
        // show(), which has been replaced by then.
        EXPECT_EQ(library, screen_.get());
        insertMap(QStringLiteral("m2"), QStringLiteral("Analysed shop"), 2000);
        openMap(QStringLiteral("m2"), QStringLiteral("Analysed shop"));
        co_return;
    };
    // Builds a second screen, now with the places filled in. The first was made without them and
    // showed no button.
    show();
    auto* analyse = find<QToolButton>(QStringLiteral("btn_analyse_project"));
    ASSERT_TRUE(analyse->isVisible());
    EXPECT_EQ(analyse->toolTip(), QStringLiteral("Analyse a project"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !chips->asked.isEmpty(); }, 2000)) << "the tile in view asks";
    EXPECT_EQ(QSet<QString>(chips->asked.begin(), chips->asked.end()), QSet<QString>{QStringLiteral("m1")});
    const QModelIndex m1 = model()->index(model()->rowOf(QStringLiteral("m1")));
    EXPECT_EQ(m1.data(MapListModel::ChipsRole).value<QList<MapTileChip>>(),
              (QList<MapTileChip>{{QStringLiteral("chip_m1"), QStringLiteral("schema"), QStringLiteral("chip of m1")}}));
    const MapTileParts parts = tile(QStringLiteral("m1"));
    ASSERT_EQ(parts.chips.size(), 1);
    // Both rectangles are in the same coordinates with y growing downwards, so a larger top means
    // further down the tile.
    EXPECT_GT(parts.chips.first().top(), parts.date.bottom()) << "the chips sit under the date line";

    QTest::mouseClick(analyse, Qt::LeftButton);
    // No wait is needed: the set-up above runs to its end without suspending, so the map has been
    // opened by the time the click returns.
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_EQ(opened_[0].mapId, QStringLiteral("m2"));
    EXPECT_EQ(opened_[0].title, QStringLiteral("Analysed shop"));
    ASSERT_TRUE(QTest::qWaitFor([this] { return titlesShown().contains(QStringLiteral("Analysed shop")); }, 2000))
        << "the list reloads once the set-up has closed";
}

TEST_F(LibraryScreenTest, ALoadFailureIsShownInPlaceOfTheList) {
    // With the table renamed, the query for the list fails outright. This has to happen before
    // show(), which starts the first load.
    runTask(database_->runStatement(QStringLiteral("ALTER TABLE maps RENAME TO maps_gone")));
    show();
    auto* error = find<QLabel>(QStringLiteral("library_error"));
    ASSERT_TRUE(error->isVisible());
    // Only the start is fixed; what follows is the database's own message, which the failure
    // output prints.
    EXPECT_TRUE(error->text().startsWith(QStringLiteral("Error loading maps: "))) << error->text().toStdString();
    EXPECT_TRUE(find(QStringLiteral("btn_new_map"))->isEnabled());
}

// One row from another build or a damaged disk: the others are listed and open, that one is marked.
TEST_F(LibraryScreenTest, AMapWhoseRowCannotBeReadIsMarkedAndHidesNoOther) {
    insertMap(QStringLiteral("a"), QStringLiteral("Apple"), 300);
    insertMap(QStringLiteral("b"), QStringLiteral("Broken plans"), 200);
    insertMap(QStringLiteral("c"), QStringLiteral("Cherry"), 100);
    // No 64-bit integer can hold 1e300, so SQLite keeps it as a floating point number. The row
    // exists and its title is intact, but its time of change cannot be read as a whole number.
    runTask(database_->runStatement(QStringLiteral("UPDATE maps SET modified_at = 1e300 WHERE id = 'b'")));
    show();
    EXPECT_FALSE(find(QStringLiteral("library_error"))->isVisible());
    EXPECT_EQ(tileIdsInOrder(), (QStringList{"a", "c"}));
    // rowOfTile goes through the model's rows by id and so finds the damaged map too, which
    // listedIds() just left out.
    const int damaged = rowOfTile(QStringLiteral("b"));
    ASSERT_GE(damaged, 0);
    EXPECT_TRUE(model()->index(damaged).data(MapListModel::UnreadableRole).toBool());
    EXPECT_GT(damaged, rowOfTile(QStringLiteral("c"))) << "after the maps that can be sorted";
    EXPECT_EQ(model()->titleAt(damaged), QStringLiteral("Broken plans"));
    EXPECT_EQ(model()->index(damaged).data(Qt::AccessibleTextRole),
              QVariant(QStringLiteral("Broken plans, This map could not be read")));

    clickTile(QStringLiteral("b"));
    EXPECT_TRUE(opened_.empty()) << "nothing to open";
    clickTile(QStringLiteral("c"));
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_EQ(opened_.front().mapId, QStringLiteral("c"));

    // Alone it is still a list, not the empty library.
    runTask(database_->runStatement(QStringLiteral("DELETE FROM maps WHERE id != 'b'")));
    // The rows were deleted behind the list's back, so the provider is thrown away and reads the
    // table again when the next screen asks for it.
    scope_->invalidate(mapListProvider);
    screen_.reset();
    show();
    EXPECT_FALSE(find(QStringLiteral("empty_state_use_template"))->isVisible());
    EXPECT_TRUE(list()->isVisible());
    EXPECT_GE(rowOfTile(QStringLiteral("b")), 0);
    // One damaged map gives nothing to sort, so the button stays hidden as it does in an empty
    // library, although the list itself is shown.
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
    // A title of nothing but a space cannot be quoted in a question, so this map exercises the
    // wording without a title in both the dialog and the notice.
    insertMap(QStringLiteral("c"), QStringLiteral(" "), 100);
    // Map a is readable and b is damaged, and each gets one node. Only b's may disappear, which
    // the count at the end checks.
    for (const char* map : {"a", "b"}) insertNode(QString::fromLatin1(map));
    runTask(database_->runStatement(QStringLiteral("UPDATE maps SET modified_at = 1e300 WHERE id IN ('b', 'c')")));
    show();
    // As on every tile, selection mode puts the menu away.
    action(QStringLiteral("btn_export_maps"))->trigger();
    EXPECT_TRUE(tile(QStringLiteral("b")).options.isEmpty());
    EXPECT_EQ(tile(QStringLiteral("b")).leading, MapTileParts::Leading::icon) << "it takes no part in selection";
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
        EXPECT_EQ(tooltipAt(tile(id).options.center()), QStringLiteral("Map options"));
        QMenu* options = openOptions(id);
        ASSERT_TRUE(options);
        // A readable map has four entries in this menu. Here Delete must stand alone, since the
        // other actions would have to read the map first.
        ASSERT_EQ(options->actions().size(), 1);
        EXPECT_EQ(options->actions().first()->objectName(), QStringLiteral("map_delete_") + id);
        EXPECT_EQ(options->actions().first()->text(), QStringLiteral("Delete"));

        chooseOption(id, QStringLiteral("map_delete_"));
        auto* dialog = waitForDialog(QStringLiteral("delete_map_dialog"));
        ASSERT_TRUE(dialog);
        QStringList texts;
        for (auto* label : dialog->findChildren<QLabel*>()) texts << label->text();
        EXPECT_TRUE(texts.contains(c.question)) << texts.join(u'|').toStdString();
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("delete_map_confirm")), Qt::LeftButton);
        // Both cases end in a notice, so the wait is for this case's own text; the first one's may
        // still be on show when the second begins.
        ASSERT_TRUE(QTest::qWaitFor([&] { return snackText() == c.notice; }, 3000)) << snackText().toStdString();
        settle();
        EXPECT_EQ(rowOfTile(id), -1);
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

    // Measured in the screen's coordinates, because the list's viewport and the notice have
    // different origins and could not be compared otherwise.
    const auto tileTop = [&] { return list()->viewport()->mapTo(screen_.get(), tile(QStringLiteral("a")).card.topLeft()).y(); };
    // Taken while the clipboard is empty. The end of the test expects the tile back at exactly
    // this height.
    const int top = tileTop();
    // Written straight to the provider, as a cut in the editor would leave it. No editor is open,
    // and the notice has to appear from this change alone.
    scope_->read(clipboardProvider)->set({ClipboardMode::cut, "a", "s1", "n1", "Idea"});
    QTest::qWait(0);
    ASSERT_TRUE(notice->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return tileTop() >= notice->mapTo(screen_.get(), QPoint(0, notice->height())).y();
    })) << "the first map starts below the notice, which covers none of it";
    EXPECT_TRUE(notice->message().endsWith("open a map, select a node and press Paste"));
    // From here on this local hides the fixture's list(). The tileTop lambda was written before it
    // and goes on using the fixture's.
    auto* list = find(QStringLiteral("library-map-list"));
    const QPoint listTopLeft = list->mapTo(screen_.get(), QPoint(0, 0));
    const QPoint noticeTopLeft = notice->mapTo(screen_.get(), QPoint(0, 0));
    EXPECT_EQ(noticeTopLeft - listTopLeft, QPoint(16, 8));
    // The notice starts 16 to the right of the list's edge, and 32 is twice that, so the same
    // margin is left on the right.
    EXPECT_EQ(notice->width(), list->width() - 32);

    QTest::mouseClick(notice->findChild<QPushButton*>(QStringLiteral("clipboard_notice_cancel")), Qt::LeftButton);
    // Cancel has to empty the shared clipboard and not merely hide the notice, or the branch could
    // still be pasted.
    EXPECT_FALSE(scope_->read(clipboardProvider)->state());
    EXPECT_FALSE(notice->isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return tileTop() == top; }));
}

TEST_F(LibraryScreenTest, EveryIconOnlyControlIsADrawnSymbolWithATooltipAndAName) {
    insertMap(QStringLiteral("m1"), QStringLiteral("Alpha"), 100);
    insertMap(QStringLiteral("m2"), QStringLiteral("Beta"), 50);
    show();
    // The tiles must be on screen before the search, as their controls are part of what is
    // examined.
    ASSERT_EQ(titlesShown().size(), 2);
    // Buttons lose their labels below a width of 420, so at 400 more of them are down to an icon
    // and need a tooltip and a name than at 800.
    for (const int width : {800, 400}) {
        screen_->resize(width, 600);
        QTest::qWait(0);
        // Comparing with an empty list rather than checking isEmpty() makes a failure print the
        // names of the controls at fault.
        EXPECT_EQ(unnamedIconControls(screen_.get()), QStringList()) << width << " px wide";
        action(QStringLiteral("btn_export_maps"))->trigger();
        QTest::qWait(0);
        ASSERT_TRUE(find(QStringLiteral("selection_bar"))->isVisible());
        EXPECT_EQ(unnamedIconControls(screen_.get()), QStringList()) << width << " px wide, selecting";
        // Leaves selection mode, so the next width starts with the ordinary bar again.
        QTest::keyClick(screen_.get(), Qt::Key_Escape);
        QTest::qWait(0);
    }
}

TEST(MapTileChipForm, ALabelTooLongForTheWidthTakesTwoLinesCutWithAnEllipsis) {
    const QFont font = MapTileDelegate::smallFont(QApplication::font());
    const QString label = QStringLiteral("Analysed \u00B7 Architecture, Features, Data model, Tech stack \u00B7 Mar 5, 2025");
    EXPECT_EQ(chipLines(label, font, 2000), label) << "fits on one line when there is room";
    const QStringList lines = chipLines(label, font, 120).split(u'\n');
    // An ASSERT, because the checks below index lines[1].
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("\u2026"))) << lines[1].toStdString();
    // The first line must be an unaltered beginning of the label; the cut and its ellipsis belong
    // to the second.
    EXPECT_TRUE(label.startsWith(lines[0]));
    // Measured with the font that chipLines was given. Another font would give other widths, and
    // the limit of 120 would mean nothing.
    for (const QString& line : lines) EXPECT_LE(QFontMetrics(font).horizontalAdvance(line), 120);
}

// Return deleted the map: its Cancel took no part in the keyboard, so the Delete button was the default.
TEST(ConfirmMapDelete, ReturnDeletesNothing) {
    QWidget window;
    window.show();
    bool deleted = false;
    // The call returns with the dialog still open, and the answer comes through the callback. That
    // is why the dialog can be looked up on the next line.
    confirmMapDelete(&window, QStringLiteral("Plans"), [&deleted] { deleted = true; });
    auto* dialog = window.findChild<QDialog*>(QStringLiteral("delete_map_dialog"));
    ASSERT_NE(dialog, nullptr);
    // Return must end in the same result as Cancel. The flag below checks separately that the
    // callback was not run on the way.
    EXPECT_EQ(test::answerToReturn(dialog), QDialog::Rejected);
    EXPECT_FALSE(deleted);
}

}  // namespace
// The list reads again from the start when one of its rows does not read; a rename or delete told
// while those pages are read must still be what the list ends with, as the database has it.
TEST_F(LibraryScreenTest, AChangeToldWhileTheListReadsAgainIsKeptWhenTheReadEnds) {
    // The name labels the case in a failure. The change is run as plain SQL, past the list, which
    // learns of it only through reloadListedMap.
    struct Case {
        const char* name;
        QString change;
    };
    for (const Case& change : {Case{"rename", QStringLiteral("UPDATE maps SET title = 'Renamed' WHERE id = 'm0001'")},
                               Case{"delete", QStringLiteral("DELETE FROM maps WHERE id = 'm0001'")}}) {
        SCOPED_TRACE(change.name);
        // Clears what the previous case left, so both cases start from the same 4501 maps.
        runTask(database_->runStatement(QStringLiteral("DELETE FROM maps")));
        // Makes m0001 to m4500 with modified_at equal to i. In the order by change m0001 is the
        // oldest and stands last, and it is the map that both cases alter.
        runTask(database_->runStatement(QStringLiteral(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4500) "
            "INSERT INTO maps (id, title, source_format, created_at, modified_at) "
            "SELECT printf('m%04d', i), printf('Map %04d', i), 'native', i, i FROM n")));
        insertMap(QStringLiteral("zz"), QStringLiteral("Broken"), 1);
        runTask(database_->runStatement(QStringLiteral("UPDATE maps SET modified_at = 1e300 WHERE id = 'zz'")));
        // Drops the notifier from the previous round. The next read of the provider makes a new
        // one, which loads the table as it is now.
        scope_->invalidate(mapListProvider);
        const std::shared_ptr<MapListNotifier> notifier = scope_->read(mapListProvider);
        ASSERT_TRUE(QTest::qWaitFor([&] { return listLoaded(); }, 5000));

        // Asks for the one row that cannot be read, which sends the list back to read from the
        // start. The call is not waited for, because the change has to fall into that read.
        reloadListedMap(*scope_, QStringLiteral("zz"));
        // The failed read of that row, then the first page of the new read, go before the change.
        runTask(database_->selectRows(QStringLiteral("SELECT 1"), {}));
        runTask(database_->runStatement(change.change));
        // Tells the list about the change made just above. A new read that still held the earlier
        // row must not put it back when it ends.
        reloadListedMap(*scope_, QStringLiteral("m0001"));
        for (int i = 0; i < 20; ++i) QTest::qWait(0);
        runTask(database_->selectRows(QStringLiteral("SELECT 1"), {}));
        ASSERT_TRUE(QTest::qWaitFor([&] { return listLoaded(); }, 5000));
        // The status may already say loaded while a queued reload is still to come, so the event
        // loop gets some more turns before the comparison.
        for (int i = 0; i < 20; ++i) QTest::qWait(0);

        // Each entry joins id and title. A rename that was lost then shows as a difference, "m0001
        // Map 0001" against "m0001 Renamed", although the id is the same.
        QStringList stored;
        for (const SqlRow& row : rows(QStringLiteral("SELECT id, title FROM maps WHERE id != 'zz' ORDER BY id")))
            stored << std::get<QString>(row.value(QStringLiteral("id"))) + QLatin1Char(' ') +
                          std::get<QString>(row.value(QStringLiteral("title")));
        QStringList listed;
        for (const DbMap& map : notifier->state().maps) listed << map.id + QLatin1Char(' ') + map.title;
        const QSet<QString> storedSet(stored.begin(), stored.end());
        const QSet<QString> listedSet(listed.begin(), listed.end());
        // The sets drop repeats, so a map listed twice would pass the two comparisons below. The
        // sizes bring it to light.
        EXPECT_EQ(listed.size(), listedSet.size()) << "no row twice";
        EXPECT_EQ(QStringList((listedSet - storedSet).values()), QStringList()) << "listed, not stored";
        EXPECT_EQ(QStringList((storedSet - listedSet).values()), QStringList()) << "stored, not listed";
    }
}

}  // namespace tarnwell
