/*
 * Checks the pass that gives stored positions to nodes lacking them, and the batch write and
 * contribution lookup tested beside it. Tests prepare rows in two small maps, run the coroutine to
 * its end with runTask and compare the returned number of placed nodes with the columns. Failures
 * are provoked with triggers or unreadable values, to show that one bad map costs just its own
 * nodes and that a batch is stored whole or not at all.
 */
#include "app/editor/position_backfill.h"

#include "../db/map_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"

using namespace tarnwell;
using namespace tarnwell::test;

namespace {

// Both maps have the same shape, with ids prefixed by the map: m1root has the children m1a and m1b
// on sheet m1s. Nodes start without a position, so an untouched fixture has four to place, the
// roots not counted.
class PositionBackfillTest : public MapFixture {
protected:
    void SetUp() override {
        for (const QString& map : {QStringLiteral("m1"), QStringLiteral("m2")}) {
            addMap(map);
            addSheet(map + "s", map, map + "root");
            addNode(map + "root", map, {}, map + "s");
            addNode(map + "a", map, map + "root", map + "s");
            addNode(map + "b", map, map + "root", map + "s");
        }
        // m1 gets the later opening time, 2 against 1. The failure tests damage m1 and then check
        // that m2 was still filled.
        run("UPDATE maps SET last_opened = CASE id WHEN 'm1' THEN 2 ELSE 1 END");
    }
    // The column name goes into the SQL text because an identifier cannot be bound as a parameter;
    // the id is bound. A NULL comes back as std::monostate.
    SqlValue column(const QString& id, const char* name) {
        return scalar(QStringLiteral("SELECT %1 FROM nodes WHERE id = ?").arg(QString::fromLatin1(name)), {id});
    }
    // Packs three columns into one JSON value, so a single comparison notices a change in one of
    // them.
    SqlValue snapshot(const QString& id) {
        return scalar("SELECT json_array(modified_at, position_manual, rev_counter) FROM nodes WHERE id = ?", {id});
    }
};

TEST_F(PositionBackfillTest, FillsMissingPositionsOnlyAndTouchesNothingElse) {
    run("UPDATE nodes SET position_x = 5 WHERE id = 'm1a'");  // only x stored
    run("UPDATE nodes SET position_x = 7, position_y = 9 WHERE id = 'm1b'");
    const SqlValue before = snapshot("m1a");
    // m1a has just an x and counts as missing, m1b is complete and is skipped, and m2a and m2b are
    // empty: 1 + 0 + 2 = 3.
    EXPECT_EQ(runTask(backfillNodePositions(database_, NodeSizeMeasurer())), 3);  // the roots stay at the origin
    EXPECT_FALSE(std::holds_alternative<std::monostate>(column("m1a", "position_y")));
    EXPECT_NE(column("m1a", "position_x"), SqlValue(5.0)) << "both coordinates come from the layout";
    EXPECT_EQ(column("m1b", "position_x"), SqlValue(7.0));
    EXPECT_EQ(snapshot("m1a"), before) << "no modified time, manual flag or stamp changes";
    EXPECT_EQ(runTask(backfillNodePositions(database_, NodeSizeMeasurer())), 0) << "nothing left to place";
}

TEST_F(PositionBackfillTest, APositionStoredMeanwhileIsNotOverwritten) {
    run("UPDATE nodes SET position_x = 100, position_y = 200 WHERE id = 'm1a'");
    // Calls the batch directly with m1a already placed, as if the position had arrived after the
    // layout was computed. The stored 100/200 must win, while the empty m1b takes 3/4.
    runTask(database_->writeNodePositionsBatch({{"m1a", {1.0, 2.0}}, {"m1b", {3.0, 4.0}}}));
    EXPECT_EQ(column("m1a", "position_x"), SqlValue(100.0));
    EXPECT_EQ(column("m1a", "position_y"), SqlValue(200.0));
    EXPECT_EQ(column("m1b", "position_y"), SqlValue(4.0));
}

TEST_F(PositionBackfillTest, AFailingMapDoesNotStopThePass) {
    failOn("UPDATE", "nodes", "OLD.map_id = 'm1'");
    // The two are m2a and m2b; the trigger rejects the updates in m1, whose nodes stay NULL.
    EXPECT_EQ(runTask(backfillNodePositions(database_, NodeSizeMeasurer())), 2);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(column("m1a", "position_x")));
    EXPECT_FALSE(std::holds_alternative<std::monostate>(column("m2a", "position_x")));
}

TEST_F(PositionBackfillTest, AMapsRowThatCannotBeReadIsSkippedAndLogged) {
    // 1e300 is far outside the range of a 64-bit integer, so the row cannot be read as a
    // timestamp.
    run("UPDATE maps SET created_at = 1e300 WHERE id = 'm1'");
    const LogCapture log;
    EXPECT_EQ(runTask(backfillNodePositions(database_, NodeSizeMeasurer())), 2);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(column("m1a", "position_x")));
    EXPECT_FALSE(std::holds_alternative<std::monostate>(column("m2a", "position_x")));
    const QStringList skipped = log.linesWith(QStringLiteral("could not store the positions of a map"));
    ASSERT_EQ(skipped.size(), 1);
    // The space after m1 keeps a longer id that starts with m1 from matching.
    EXPECT_TRUE(skipped[0].contains(QStringLiteral("map=m1 "))) << skipped[0].toStdString();
}

// A map is read only when the layout would place one of its nodes: a damaged row in any other map
// would fail its load and be logged.
TEST_F(PositionBackfillTest, OnlyMapsWithNodesTheLayoutPlacesAreRead) {
    struct Case {
        const char* name;
        // Run with %1 the map's id.
        const char* setUp;
    };
    // Below the root, a has the child c and b has the child d. In the second case a is placed and
    // floating, b is unplaced and floating, and c and d hang below them, so three nodes lack a
    // position and still none is the layout's to place.
    const Case cases[] = {
        {"every node placed", "UPDATE nodes SET position_x = 1, position_y = 2 WHERE map_id = '%1' AND parent_id IS NOT NULL"},
        {"the unplaced nodes float or hang below a floating node",
         "UPDATE nodes SET node_type = 'floating', position_x = 1, position_y = 2 WHERE id = '%1a'; "
         "UPDATE nodes SET node_type = 'floating' WHERE id = '%1b'"},
    };
    // Fills m1 and m2 first, so the expected count of 0 depends on the case maps alone.
    run("UPDATE nodes SET position_x = 1, position_y = 2 WHERE parent_id IS NOT NULL");
    // group_concat leaves out NULLs, so coalesce writes '-' for them; otherwise unplaced nodes
    // would not appear in the string.
    const QString positions = QStringLiteral("SELECT group_concat(coalesce(position_x, '-'), ',') FROM nodes");
    for (int i = 0; i < int(std::size(cases)); ++i) {
        SCOPED_TRACE(cases[i].name);
        const QString map = QStringLiteral("c%1").arg(i);
        addMap(map);
        addSheet(map + "s", map, map + "root");
        addNode(map + "root", map, {}, map + "s");
        for (const char* child : {"a", "b"}) addNode(map + child, map, map + "root", map + "s");
        addNode(map + "c", map, map + "a", map + "s");
        addNode(map + "d", map, map + "b", map + "s");
        // Splits the set-up at "; " to run its statements one by one, so that separator must not
        // occur inside a statement.
        for (const QString& statement : QString::fromUtf8(cases[i].setUp).arg(map).split(QStringLiteral("; ")))
            run(statement);
        run(QStringLiteral("UPDATE nodes SET created_at = 1e300 WHERE id = '%1root'").arg(map));
        const SqlValue before = scalar(positions);
        const LogCapture log;
        EXPECT_EQ(runTask(backfillNodePositions(database_, NodeSizeMeasurer())), 0);
        // A map that was read and failed would also add 0 to the count, so the missing log line is
        // what shows that it was not read.
        EXPECT_TRUE(log.linesWith(QStringLiteral("could not store the positions")).isEmpty());
        EXPECT_EQ(scalar(positions), before);
    }
}

TEST_F(PositionBackfillTest, ANodeBelowAnUnplacedNodeIsPlacedWithIt) {
    addNode("m1c", "m1", "m1a", "m1s");
    run("UPDATE nodes SET position_x = 1, position_y = 2 WHERE map_id = 'm2' AND parent_id IS NOT NULL");
    // m1a, m1b and m1c make three. The parent of m1c has no position either, so both must be
    // placed in the same pass; m2 adds nothing.
    EXPECT_EQ(runTask(backfillNodePositions(database_, NodeSizeMeasurer())), 3);
    EXPECT_FALSE(std::holds_alternative<std::monostate>(column("m1c", "position_y")));
    EXPECT_EQ(column("m2a", "position_x"), SqlValue(1.0)) << "a placed map keeps its positions";
}

// The batch lets the event loop turn between its rows; a row that fails after a turn still takes
// back every row of the batch.
TEST_F(PositionBackfillTest, AFailedBatchRollsBackWhole) {
    QList<std::pair<QString, std::pair<double, double>>> positions;
    for (int i = 0; i < 600; ++i) {
        const QString id = QStringLiteral("m1n%1").arg(i);
        addNode(id, "m1", "m1root", "m1s");
        positions.append({id, {double(i), 1.0}});
    }
    // Row 550 of 600 fails, so 550 updates come before it and have to be undone.
    failOn("UPDATE", "nodes", "OLD.id = 'm1n550'");
    EXPECT_ANY_THROW(runTask(database_->writeNodePositionsBatch(positions)));
    // The fixture stores no positions, so a count above 0 could only come from rows the failed
    // batch left behind.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM nodes WHERE position_x IS NOT NULL"), SqlValue(qint64(0)));
}

TEST_F(PositionBackfillTest, ContributionNodeIdsAreThoseOfTheMap) {
    run("INSERT INTO ai_contributions (id, node_id, map_id, contribution_type, model_name, added_at) VALUES "
        "('c1', 'm1a', 'm1', 'expand', 'x', 0), ('c2', 'm2b', 'm2', 'expand', 'x', 0)");
    // Each map has one contribution, so a lookup that ignored the map would also return m2b.
    EXPECT_EQ(runTask(nodeIdsWithContributions(database_, "m1")), QSet<QString>{"m1a"});
}

}  // namespace
