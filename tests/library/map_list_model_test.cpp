// The library's list model: a new list reaches the views as the rows it changes, never as a reset,
// and the rows a view holds on to follow their maps.

#include "app/library/map_list_model.h"

#include <QAbstractItemModelTester>
#include <QPersistentModelIndex>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// Feeds MapListModel one list after another through setList and checks what a view would see: the
// rows, the lookups by id, the signals sent and an index held across the change. Small builders
// turn lists of ids into DbMap rows, and a counter tallies the model's signals. Where a test
// counts signals or holds an index, it starts only after the first fill, so what it sees comes
// from the later change alone.
DbMap map(const QString& id, const QString& title = {}) {
    DbMap row;
    row.id = id;
    row.title = title.isEmpty() ? id : title;
    row.sourceFormat = QStringLiteral("native");
    return row;
}

// Titles fall back to the ids here, so ids given in alphabetical order also make a list in name
// order.
QList<DbMap> maps(const QStringList& ids) {
    QList<DbMap> rows;
    for (const QString& id : ids) rows << map(id);
    return rows;
}

// Counting from 1000 keeps the ids equally wide, so text order matches number order: prefix m with
// count 200 gives m1000 to m1199.
QStringList numbered(const QString& prefix, int count, int step = 1) {
    QStringList ids;
    for (int i = 0; i < count; i += step) ids << prefix + QString::number(1000 + i);
    return ids;
}

// Tallies signals, not rows: one rowsInserted that covers 100 rows adds 1.
struct Signals {
    int resets = 0;
    int inserts = 0;
    int removes = 0;
    int moves = 0;
    int layouts = 0;
    int changes = 0;

    // The lambdas keep this object's address and stay connected as long as the model lives, so the
    // counter must not be copied or moved, and the model must not change once the counter is gone.
    explicit Signals(MapListModel& model) {
        QObject::connect(&model, &QAbstractItemModel::modelReset, [this] { ++resets; });
        QObject::connect(&model, &QAbstractItemModel::rowsInserted, [this] { ++inserts; });
        QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [this] { ++removes; });
        QObject::connect(&model, &QAbstractItemModel::rowsMoved, [this] { ++moves; });
        QObject::connect(&model, &QAbstractItemModel::layoutChanged, [this] { ++layouts; });
        QObject::connect(&model, &QAbstractItemModel::dataChanged, [this] { ++changes; });
    }
};

QStringList shownIds(const MapListModel& model) {
    QStringList ids;
    for (int row = 0; row < model.rowCount(); ++row) ids << model.idAt(row);
    return ids;
}

TEST(MapListModelTest, ANewListArrivesAsTheRowsItChanges) {
    QStringList evens;
    QStringList all = numbered(QStringLiteral("m"), 200);
    // Every second id, m1000 to m1198, so going between evens and all touches 100 separate places.
    for (qsizetype i = 0; i < all.size(); i += 2) evens << all[i];
    QStringList reversed = all;
    std::reverse(reversed.begin(), reversed.end());
    struct Case {
        const char* what;
        QList<DbMap> before;
        QList<DbMap> after;
        // Signals expected from the second setList alone. Two maps added apart give two inserts,
        // but 100 scattered ones must arrive as one insert and one layout change.
        int inserts, removes, moves, layouts, changes;
    };
    // The result is d, a, b, c: d goes from row 3 to row 0 as one move, and its new title is one
    // data change.
    QList<DbMap> renamedFirst = maps({"a", "b", "c"});
    renamedFirst.prepend(map(QStringLiteral("d"), QStringLiteral("Aardvark")));
    const Case cases[] = {
        {"a rename that sorts first", maps({"a", "b", "c", "d"}), renamedFirst, 0, 0, 1, 0, 1},
        {"a rename that sorts last", maps({"a", "b", "c", "d"}),
         QList<DbMap>{map("b"), map("c"), map("d"), map("a", "Zebra")}, 0, 0, 1, 0, 1},
        {"a delete", maps({"a", "b", "c"}), maps({"a", "c"}), 0, 1, 0, 0, 0},
        {"two maps added apart", maps({"a", "c"}), maps({"a", "b", "c", "d"}), 2, 0, 0, 0, 0},
        {"many maps added all over, as an import", maps(evens), maps(all), 1, 0, 0, 1, 0},
        {"many maps gone from all over", maps(all), maps(evens), 0, 1, 0, 1, 0},
        {"a new order for all, as a sort change", maps(all), maps(reversed), 0, 0, 0, 1, 0},
        {"nothing changed", maps(all), maps(all), 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MapListModel model;
        // Attached before the first fill, so it checks the model's consistency through both lists
        // and aborts the run on a violation.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
        model.setList(c.before, {}, MapSort::nameAsc);
        Signals seen(model);
        // The reversed case passes nameAsc too and still expects reversed rows: the model shows
        // the order it is given and does not sort.
        model.setList(c.after, {}, MapSort::nameAsc);
        QStringList expected;
        for (const DbMap& row : c.after) expected << row.id;
        EXPECT_EQ(shownIds(model), expected);
        EXPECT_EQ(model.listedIds(), expected);
        // Each map is found at its row, a map gone at none.
        for (qsizetype i = 0; i < c.after.size(); ++i) {
            EXPECT_EQ(model.rowOf(c.after[i].id), int(i));
            EXPECT_EQ(model.titleAt(int(i)), c.after[i].title);
        }
        for (const DbMap& row : c.before) {
            if (!expected.contains(row.id)) {
                EXPECT_EQ(model.rowOf(row.id), -1) << row.id.toStdString();
            }
        }
        // A reset would invalidate the persistent indexes that views hold.
        EXPECT_EQ(seen.resets, 0);
        EXPECT_EQ(seen.inserts, c.inserts);
        EXPECT_EQ(seen.removes, c.removes);
        EXPECT_EQ(seen.moves, c.moves);
        EXPECT_EQ(seen.layouts, c.layouts);
        EXPECT_EQ(seen.changes, c.changes);
    }
}

// The current tile of a view is a persistent index: it stays on its map through every kind of change.
TEST(MapListModelTest, ARowHeldOnToFollowsItsMap) {
    const QStringList all = numbered(QStringLiteral("m"), 300);
    QStringList reversed = all;
    std::reverse(reversed.begin(), reversed.end());
    // Swaps the halves, so all[200] lands on row 50; removing row 10 shifts it to 49 and inserting
    // at row 5 brings it back to 50. In the reversed list it ends on row 99, in the two-map list
    // on row 1.
    QStringList shuffled = all.mid(150) + all.mid(0, 150);
    shuffled.removeAt(10);
    shuffled.insert(5, QStringLiteral("new"));
    for (const QStringList& next : {reversed, shuffled, QStringList{all[7], all[200]}}) {
        MapListModel model;
        model.setList(maps(all), {}, MapSort::nameAsc);
        const QPersistentModelIndex held(model.index(200));
        model.setList(maps(next), {}, MapSort::nameAsc);
        // A removed row or a reset would leave the index invalid, with no row to look up below.
        ASSERT_TRUE(held.isValid());
        EXPECT_EQ(model.idAt(held.row()), all[200]);
    }
}

TEST(MapListModelTest, RowsThatCannotBeReadFollowTheMapsAndBecomeMapsOnceTheyRead) {
    const auto unreadable = [](const char* id, const char* title) {
        UnreadableRow row;
        row.values.insert(QStringLiteral("id"), QString::fromLatin1(id));
        row.values.insert(QStringLiteral("title"), QString::fromLatin1(title));
        return row;
    };
    MapListModel model;
    // Unreadable rows come after the maps: a is row 0, b row 1, and the two with empty ids are
    // rows 2 and 3, not merged as duplicates.
    model.setList(maps({"a"}), {unreadable("b", "Broken"), unreadable("", ""), unreadable("", "")}, MapSort::lastOpened);
    ASSERT_EQ(model.rowCount(), 4) << "rows without an id still get a tile each";
    EXPECT_EQ(model.listedIds(), QStringList{"a"});
    EXPECT_EQ(model.mapAt(1), nullptr);
    EXPECT_EQ(model.titleAt(1), QStringLiteral("Broken"));
    EXPECT_EQ(model.rowOf(QStringLiteral("b")), -1) << "not a map to select or chip";

    // The id b now arrives as a readable map, so row 1 must lose its unreadable state, and the two
    // rows without ids go.
    model.setList(maps({"a", "b"}), {}, MapSort::lastOpened);
    EXPECT_EQ(shownIds(model), (QStringList{"a", "b"}));
    ASSERT_NE(model.mapAt(1), nullptr);
    EXPECT_FALSE(model.index(1).data(MapListModel::UnreadableRole).toBool());
}

// Only the rows whose check changed are told, and outside selection mode no row has a check state.
TEST(MapListModelTest, SelectionTellsOnlyTheRowsWhoseCheckChanged) {
    MapListModel model;
    model.setList(maps(numbered(QStringLiteral("m"), 100)), {}, MapSort::nameAsc);
    EXPECT_FALSE(model.index(0).data(Qt::CheckStateRole).isValid());
    QList<std::pair<int, int>> told;
    QObject::connect(&model, &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& first, const QModelIndex& last) { told << std::pair{first.row(), last.row()}; });
    const MapSelection entered = enterMapSelection({}, model.idAt(3));
    model.setSelection(entered);
    EXPECT_EQ(told, (QList<std::pair<int, int>>{{0, 99}})) << "every tile gains its checkbox";
    EXPECT_EQ(model.index(3).data(Qt::CheckStateRole), QVariant(Qt::Checked));
    EXPECT_EQ(model.index(4).data(Qt::CheckStateRole), QVariant(Qt::Unchecked));
    told.clear();
    // Row 3 stays checked and is not told again; only row 40 changes.
    model.setSelection(toggleMapSelection(entered, model.idAt(40)));
    EXPECT_EQ(told, (QList<std::pair<int, int>>{{40, 40}}));
}

}  // namespace
}  // namespace tarnwell
