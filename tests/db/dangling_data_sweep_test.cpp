// The sweep on hand-made files of the current schema, each with one kind of dangling data.

#include "app/db/dangling_data_sweep.h"
#include "app/db/schema_creation.h"
#include "app/db/sqlite_connection.h"
#include "app/db/stored_value.h"
#include "app/logging/logger.h"
#include "tests/db/db_test_support.h"
#include "tests/db/legacy_schema_fixture.h"
#include "tests/db/map_fixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace tarnwell {
namespace {

// Each test starts from one healthy map with a sheet and a two-node tree, damages it with plain
// SQL, then checks what the sweep removes, stamps, logs or rolls back. The setup relies on inserts
// being accepted even when the row they point at does not exist; the sheet below already names its
// root before that node is added.
class DanglingDataSweepTest : public ::testing::Test {
protected:
    void SetUp() override {
        connection_ = test::openKeyed(test::databasePath(directory_), test::makeKey());
        // The counter starts at 5 under participant p-m, so a test that expects stamped changes
        // can tell them by 5, 6 and so on.
        createSchema(db());
        // One map with a sheet whose root exists, and a small tree below it.
        run("INSERT INTO maps (id, title, source_format, created_at, modified_at, participant_id, rev_counter_next) "
            "VALUES ('m', 'Map', 'native', 0, 0, 'p-m', 5)");
        run("INSERT INTO sheets (id, map_id, title, root_node_id) VALUES ('s', 'm', 'Main', 'root')");
        addNode("root", nullptr);
        addNode("a", "root");
    }

    SqliteConnection& db() { return *connection_; }
    void run(const char* sql) { db().execute(QString::fromUtf8(sql)); }
    // Reads the first column of the first row, so the query must yield at least one row, as a
    // COUNT does.
    qint64 count(const char* sql) { return storedInteger(db().query(QString::fromUtf8(sql)).first().first()); }
    void addNode(const char* id, const char* parent, const char* type = "normal", const char* sheet = "s") {
        // A null parent becomes an empty SqlValue instead of an empty text, which is how the root
        // is stored without a parent.
        const SqlArguments arguments{QString::fromUtf8(id), parent ? SqlValue(QString::fromUtf8(parent)) : SqlValue(),
                                     QString::fromUtf8(type), QString::fromUtf8(sheet)};
        db().execute(QStringLiteral("INSERT INTO nodes (id, parent_id, node_type, sheet_id, map_id, created_at, "
                                    "modified_at) VALUES (?, ?, ?, ?, 'm', 0, 0)"),
                     arguments);
    }
    // Sorted by id, so the expected lists must be written in that order and not in insertion
    // order. The table name goes in unquoted, so only plain names work here.
    QStringList ids(const char* table) {
        QStringList list;
        for (const SqlRow& row : db().query(QStringLiteral("SELECT id FROM %1 ORDER BY id").arg(QLatin1String(table))))
            list << storedText(row.first());
        return list;
    }
    // Turns the ordered list into a hash so that whole results compare at once. The order of
    // removal is lost, and a table listed twice would keep only its last count; a test that cares
    // about order reads removedRows itself.
    QHash<QString, qint64> removed(const SweepSummary& summary) {
        QHash<QString, qint64> totals;
        for (const auto& entry : summary.removedRows) totals.insert(entry.first, entry.second);
        return totals;
    }

    // Declared before the connection, so it is destroyed after it: the database is closed before
    // its directory is deleted.
    QTemporaryDir directory_;
    std::unique_ptr<SqliteConnection> connection_;
    test::ManualClock clock_;
};

TEST_F(DanglingDataSweepTest, CleanFileIsLeftUnchangedAndNothingIsLogged) {
    const auto before = countRowsPerTable(db());
    // The log is shared by the whole process, so tests note its length first and look only at what
    // was added after that.
    const qsizetype logBefore = recentLogLines().size();
    const SweepSummary summary = sweepDanglingData(db(), clock_);
    EXPECT_TRUE(summary.removedRows.isEmpty());
    EXPECT_EQ(summary.boundaryMembers, 0);
    EXPECT_EQ(countRowsPerTable(db()), before);
    EXPECT_EQ(recentLogLines().size(), logBefore);
}

// The broken branch is cut and cut-child: the first has no parent row, the second hangs below it.
// The edge, the chat message and the contribution refer to these two nodes, so they become
// dangling only once the nodes are deleted.
TEST_F(DanglingDataSweepTest, BrokenBranchGoesFirstAndWhatPointsAtItNext) {
    addNode("cut", "vanished");
    addNode("cut-child", "cut");
    addNode("float", "cut", "floating");       // a floating node ends the branch
    // Its parent never existed, yet it must survive: a missing parent condemns a normal node, not
    // a floating one.
    addNode("float-missing", "vanished", "floating");
    run("INSERT INTO edges (id, map_id, sheet_id, source_id, target_id) VALUES ('e', 'm', 's', 'cut-child', 'a')");
    run("INSERT INTO node_chat_messages (id, map_id, node_id, role, content, created_at) VALUES ('c', 'm', 'cut', 'user', 'x', 0)");
    run("INSERT INTO ai_contributions (id, node_id, map_id, contribution_type, model_name, added_at) VALUES ('ai', 'cut-child', 'm', 't', 'x', 0)");

    // Before any deletion only the two nodes are reported, because the rows that refer to them
    // still have their target.
    const auto first = findDanglingRows(db());
    ASSERT_EQ(first.size(), 2);
    for (const DanglingRow& row : first) EXPECT_EQ(row.reason, QStringLiteral("nodes: branch whose parent is missing"));

    const qsizetype logBefore = recentLogLines().size();
    const SweepSummary summary = sweepDanglingData(db(), clock_);
    const QHash<QString, qint64> expected{{QStringLiteral("nodes"), 2},
                                          {QStringLiteral("edges"), 1},
                                          {QStringLiteral("node_chat_messages"), 1},
                                          {QStringLiteral("ai_contributions"), 1}};
    EXPECT_EQ(removed(summary), expected);
    // Nodes fall in an earlier round than their dependants, so they head the list.
    EXPECT_EQ(summary.removedRows.first().first, QStringLiteral("nodes"));
    // Both floating nodes stay, although neither has an existing parent any more.
    EXPECT_EQ(ids("nodes"), (QStringList{"a", "float", "float-missing", "root"}));
    EXPECT_TRUE(recentLogLines().mid(logBefore).join(u'\n').contains(
        QStringLiteral("[db] removed dangling rows rows=5 tables=4 boundaryMembers=0")));
}

TEST_F(DanglingDataSweepTest, RulesCatchEveryKindOfMissingParent) {
    run("INSERT INTO sheets (id, map_id, title, root_node_id) VALUES ('s-rootless', 'm', 'Old', 'no-root')");
    addNode("on-rootless", "vanished", "normal", "s-rootless");  // no broken branch: its sheet has no root
    run("INSERT INTO sheets (id, map_id, title, root_node_id) VALUES ('s-orphan', 'gone', 'T', 'r')");
    // Both ends are missing, so one row breaks two rules. It must be reported once, with the two
    // reasons joined by a bar, and counted once.
    run("INSERT INTO edges (id, map_id, sheet_id, source_id, target_id) VALUES ('both', 'm', 's', 'x', 'y')");
    run("INSERT INTO deletions (id, map_id, table_name, origin_id, rev_author, rev_counter, deleted_at) VALUES ('t', 'gone', 'nodes', 'o', 'p', 1, 0)");
    run("INSERT INTO sync_peers (id, map_id, peer_participant_id, last_synced_at, peer_vector_json) VALUES ('p', 'gone', 'q', 0, '{}')");
    run("INSERT INTO map_view_states (map_id, sheet_id, scale, centre_dx, centre_dy, saved_at) VALUES ('m', 'sheet-gone', 1, 0, 0, 0)");
    run("INSERT INTO analysis_runs (id, map_id, sheet_id, root_path, perspective, model_id, max_level, state, started_at_ms, updated_at_ms) VALUES ('run', 'm', 'sheet-gone', '/', 'p', 'x', 1, 'done', 0, 0)");
    // This row and the event below belong to a run that still exists. They turn into dangling rows
    // only after the run has been removed for its missing sheet, so they test the follow-up round.
    run("INSERT INTO analysis_run_nodes (run_id, node_key, position, kind, title, level, status) VALUES ('run', 'k', 0, 'k', 't', 0, 's')");
    run("INSERT INTO analysis_run_events (run_id, kind, payload_json, at_ms) VALUES ('run', 'k', '{}', 0)");

    const auto rows = findDanglingRows(db());
    QHash<QString, QString> reasons;
    // Keeps one reason per table, which is enough here because the test damages no table with more
    // than one dangling row.
    for (const DanglingRow& row : rows) reasons.insert(row.table, row.reason);
    EXPECT_EQ(reasons.value("edges"), QStringLiteral("edges.source_id -> nodes.id | edges.target_id -> nodes.id"));
    EXPECT_EQ(reasons.value("deletions"), QStringLiteral("deletions.map_id -> maps.id"));
    EXPECT_EQ(reasons.value("analysis_runs"), QStringLiteral("analysis_runs.sheet_id -> sheets.id"));
    EXPECT_FALSE(reasons.contains("nodes"));

    const SweepSummary summary = sweepDanglingData(db(), clock_);
    // Only the sheet of the missing map is counted. The one whose root is missing stays, and so
    // does the node on it.
    const QHash<QString, qint64> expected{{QStringLiteral("sheets"), 1},          {QStringLiteral("edges"), 1},
                                          {QStringLiteral("deletions"), 1},       {QStringLiteral("sync_peers"), 1},
                                          {QStringLiteral("map_view_states"), 1}, {QStringLiteral("analysis_runs"), 1},
                                          {QStringLiteral("analysis_run_nodes"), 1},
                                          {QStringLiteral("analysis_run_events"), 1}};
    EXPECT_EQ(removed(summary), expected);
    EXPECT_TRUE(ids("nodes").contains(QStringLiteral("on-rootless")));
}

// Three boundaries cover the three outcomes: half keeps one member and is rewritten, none loses
// both and is deleted, and odd is left as it is.
TEST_F(DanglingDataSweepTest, BoundariesLoseMissingMembersAndEmptyOnesLeaveATombstoneWhenShared) {
    run("UPDATE maps SET shared_at = 100");
    run("INSERT INTO boundaries (id, map_id, sheet_id, node_ids_json, origin_id) VALUES ('half', 'm', 's', '[\"a\",\"gone\"]', 'half')");
    // The id and the origin id differ on purpose, so that the test can see which of them the
    // tombstone carries.
    run("INSERT INTO boundaries (id, map_id, sheet_id, node_ids_json, origin_id) VALUES ('none', 'm', 's', '[\"gone\",\"lost\"]', 'origin-none')");
    // Valid JSON, but an object and not a list of ids, so the sweep must neither count it as
    // broken nor touch it.
    run("INSERT INTO boundaries (id, map_id, sheet_id, node_ids_json) VALUES ('odd', 'm', 's', '{\"a\":1}')");

    const auto broken = findBrokenBoundaries(db());
    ASSERT_EQ(broken.size(), 2);
    EXPECT_EQ(broken.first().missing, QStringList{"gone"});

    const SweepSummary summary = sweepDanglingData(db(), clock_);
    // One member missing from half plus two from none. The members of a deleted boundary count
    // too.
    EXPECT_EQ(summary.boundaryMembers, 3);
    EXPECT_EQ(removed(summary), (QHash<QString, qint64>{{QStringLiteral("boundaries"), 1}}));
    EXPECT_EQ(ids("boundaries"), (QStringList{"half", "odd"}));
    EXPECT_EQ(storedText(db().query(QStringLiteral("SELECT node_ids_json FROM boundaries WHERE id = 'half'")).first().first()),
              QStringLiteral("[\"a\"]"));
    // Two stamped changes, counters 5 and 6, in that order.
    EXPECT_EQ(count("SELECT rev_counter FROM boundaries WHERE id = 'half'"), 5);
    const auto tombstone = db().query(QStringLiteral("SELECT * FROM deletions"));
    ASSERT_EQ(tombstone.size(), 1);
    EXPECT_EQ(storedText(tombstone.first().value("table_name")), QStringLiteral("boundaries"));
    EXPECT_EQ(storedText(tombstone.first().value("origin_id")), QStringLiteral("origin-none"));
    EXPECT_EQ(storedText(tombstone.first().value("rev_author")), QStringLiteral("p-m"));
    EXPECT_EQ(storedInteger(tombstone.first().value("rev_counter")), 6);
    EXPECT_EQ(storedInteger(tombstone.first().value("deleted_at")), 1'700'000'000) << "dated by the clock seam";
    // The rewrite took 5 and the tombstone 6, so the next free counter is 7, while the version
    // vector holds the highest one used, 6.
    EXPECT_EQ(count("SELECT rev_counter_next FROM maps"), 7);
    EXPECT_EQ(count("SELECT max_counter FROM map_version_vectors WHERE map_id = 'm' AND participant_id = 'p-m'"), 6);
}

TEST_F(DanglingDataSweepTest, UnexpectedRemovalRollsEverythingBackAndIsLogged) {
    run("INSERT INTO named_styles (id, map_id, name, style_json) VALUES ('kept', 'm', 'n', '{}')");
    run("INSERT INTO named_styles (id, map_id, name, style_json) VALUES ('orphan', 'gone', 'n', '{}')");
    run("INSERT INTO boundaries (id, map_id, sheet_id, node_ids_json) VALUES ('b', 'm', 's', '[\"a\",\"gone\"]')");
    // A file whose trigger takes more than the sweep asked for.
    run("CREATE TRIGGER greedy AFTER DELETE ON named_styles BEGIN DELETE FROM nodes WHERE id = 'a'; END");
    const auto before = countRowsPerTable(db());

    try {
        sweepDanglingData(db(), clock_);
        FAIL() << "the sweep accepted a count it did not expect";
    } catch (const SweepInvariantViolation& violation) {
        // The fixture has two nodes and the sweep asked for none of them to go, hence 2 expected
        // and 1 found. Rounds are numbered from 0.
        EXPECT_EQ(violation.toString(), QStringLiteral("SweepInvariantViolation: nodes has 1 rows after round 0, expected 2"));
    }
    EXPECT_EQ(countRowsPerTable(db()), before);

    const qsizetype logBefore = recentLogLines().size();
    // Unlike sweepDanglingData, this entry point does not let the exception out: it logs that the
    // sweep was skipped and leaves the file as it was.
    runDanglingDataSweep(db(), clock_);
    EXPECT_TRUE(recentLogLines().mid(logBefore).join(u'\n').contains(QStringLiteral("[db] the v13 dangling-data sweep was skipped")));
    EXPECT_EQ(countRowsPerTable(db()), before);
    EXPECT_EQ(storedText(db().query(QStringLiteral("SELECT node_ids_json FROM boundaries")).first().first()),
              QStringLiteral("[\"a\",\"gone\"]"));
}

// Disk full, an I/O error or such a trigger: the engine has rolled back already, and the
// sweep's own clean-up must neither throw nor replace the engine's error.
TEST_F(DanglingDataSweepTest, RollbackByTheEngineIsReportedAndLeavesTheFileAsItWas) {
    // Marked as shared, as in the boundary test, so that emptying boundary b writes a tombstone.
    // Without that insert the second trigger would never fire.
    run("UPDATE maps SET shared_at = 100");
    run("INSERT INTO named_styles (id, map_id, name, style_json) VALUES ('orphan', 'gone', 'n', '{}')");
    run("INSERT INTO boundaries (id, map_id, sheet_id, node_ids_json) VALUES ('b', 'm', 's', '[\"gone\"]')");
    struct Case {
        const char* name;
        const char* trigger;
    };
    const Case cases[] = {
        {"in a round", "CREATE TRIGGER refuse BEFORE DELETE ON named_styles BEGIN SELECT RAISE(ROLLBACK, 'refused'); END"},
        // The tombstone of the emptied boundary, inside its savepoint.
        {"in the boundary step", "CREATE TRIGGER refuse BEFORE INSERT ON deletions BEGIN SELECT RAISE(ROLLBACK, 'refused'); END"},
    };
    // Both cases run on the same database. That works only because each failed sweep restores
    // every row, so the second case finds the same orphan and the same boundary.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run(c.trigger);
        const auto before = countRowsPerTable(db());
        try {
            sweepDanglingData(db(), clock_);
            FAIL() << "the sweep ignored the engine's rollback";
        } catch (const SqliteException& error) {
            // RAISE(ROLLBACK) ends the whole transaction, not just the statement. The error that
            // arrives must still be the trigger's: extended code 1811, whose low byte is the plain
            // constraint code 19.
            EXPECT_EQ(error.resultCode(), SQLITE_CONSTRAINT_TRIGGER);
            EXPECT_TRUE(error.message().startsWith(QStringLiteral("refused")));
        }
        // No transaction may be left open, or the next sweep on this connection could not begin
        // its own.
        EXPECT_FALSE(db().inTransaction());
        EXPECT_EQ(countRowsPerTable(db()), before);
        EXPECT_EQ(ids("boundaries"), QStringList{QStringLiteral("b")});

        const qsizetype logBefore = recentLogLines().size();
        runDanglingDataSweep(db(), clock_);
        EXPECT_TRUE(recentLogLines().mid(logBefore).join(u'\n').contains(
            QStringLiteral("[db] the v13 dangling-data sweep was skipped err=SqliteException code=19 extended=1811")));
        // Frees the name for the next case and lets the next sweep get past the step this trigger
        // refused.
        run("DROP TRIGGER refuse");
    }
}

// Only e1 starts out dangling. Deleting it moves e2 to the missing map, deleting e2 moves e3, and
// so on, so ten edges would need ten rounds. After eight, e9 is still dangling and the sweep gives
// up.
TEST_F(DanglingDataSweepTest, RowsStillDanglingAfterEightRoundsAbortTheSweep) {
    // Each deleted edge orphans the next one, so every round finds exactly one more.
    for (int i = 1; i <= 10; ++i) {
        const SqlArguments arguments{QStringLiteral("e%1").arg(i), i == 1 ? QStringLiteral("gone") : QStringLiteral("m")};
        db().execute(QStringLiteral("INSERT INTO edges (id, map_id, sheet_id, source_id, target_id) VALUES (?, ?, 's', 'a', 'root')"),
                     arguments);
    }
    // Relies on rowids following the insertion order, 1 to 10. It changes a row without removing
    // one, so the row counts match in each round and only the limit on rounds can stop the sweep.
    run("CREATE TRIGGER chain AFTER DELETE ON edges BEGIN UPDATE edges SET map_id = 'gone' WHERE rowid = old.rowid + 1; END");

    try {
        sweepDanglingData(db(), clock_);
        FAIL() << "the sweep stopped without noticing the rows left";
    } catch (const SweepInvariantViolation& violation) {
        EXPECT_EQ(violation.message(), QStringLiteral("rows were still dangling after 8 rounds"));
    }
    // All ten edges are back and only e1 points at the missing map, so the trigger's updates were
    // undone along with the deletions.
    EXPECT_EQ(count("SELECT COUNT(*) FROM edges"), 10);
    EXPECT_EQ(count("SELECT COUNT(*) FROM edges WHERE map_id = 'gone'"), 1);
}

TEST_F(DanglingDataSweepTest, TableNamesFromTheFileAreQuoted) {
    // Inside a quoted SQL name a doubled quote stands for one, so the table is called odd"name and
    // its column x"y. A helper that pasted such a name into its SQL without doubling the quote
    // would produce a broken statement.
    run("CREATE TABLE \"odd\"\"name\" (\"x\"\"y\" INTEGER)");
    run("INSERT INTO \"odd\"\"name\" VALUES (1)");
    EXPECT_EQ(countRowsPerTable(db()).value(QStringLiteral("odd\"name")), 1);
    EXPECT_EQ(tableColumns(db()).value(QStringLiteral("odd\"name")), QSet<QString>{QStringLiteral("x\"y")});
}

// Stands outside the fixture because SetUp would create the current schema, while this test needs
// a file with schema 1. The legacy rows must themselves contain dangling data, or the first check
// would fail.
TEST(DanglingDataSweepOnOldFilesTest, WorksWithoutTheLaterTables) {
    QTemporaryDir directory;
    auto connection = test::openKeyed(test::databasePath(directory), test::makeKey());
    test::buildLegacySchema(*connection, 1);
    test::insertLegacyRows(*connection, 1);
    // No deletions or version vectors yet: the boundary changes go unstamped.
    const SweepSummary summary = sweepDanglingData(*connection, test::ManualClock());
    EXPECT_GT(summary.removedRows.size(), 0);
    EXPECT_TRUE(findDanglingRows(*connection).isEmpty());
}

}  // namespace
}  // namespace tarnwell
