// Files of every older schema version are brought to the current one: compared with a new file's
// schema, with the rows the upgrade keeps, and with the stamps of the synchronisation columns.

#include "app/db/schema_migration.h"
#include "app/db/db_errors.h"
#include "app/db/schema_creation.h"
#include "app/db/sqlite_connection.h"
#include "app/db/stored_value.h"
#include "app/logging/logger.h"
#include "tests/db/db_test_support.h"
#include "tests/db/legacy_schema_fixture.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::runTask;

// Passes the select through runTask and hands back plain rows. An SqliteException raised by the
// statement, or by the upgrade behind it, comes out of this call too.
QList<SqlRow> rowsOf(MapDatabase& database, const QString& sql) { return runTask(database.selectRows(sql)); }

qint64 integerOf(MapDatabase& database, const QString& sql) {
    return storedInteger(rowsOf(database, sql).first().first());
}

// Tables with their columns (as sorted table_info lines) and indexes with their table, uniqueness
// and columns: what must match between an upgraded file and a new one.
QMap<QString, QStringList> schemaShape(MapDatabase& database) {
    QMap<QString, QStringList> shape;
    for (const SqlRow& table : rowsOf(database, QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' "
                                                               "AND name NOT LIKE 'sqlite_%'"))) {
        const QString name = storedText(table.value(QStringLiteral("name")));
        QStringList columns;
        for (const SqlRow& column : rowsOf(database, QStringLiteral("PRAGMA table_info(\"%1\")").arg(name))) {
            QStringList parts;
            // The column's position (cid) is left out on purpose: ALTER TABLE ADD COLUMN appends,
            // so an upgraded table can hold the same columns in another order than a new one.
            for (const char* field : {"name", "type", "notnull", "dflt_value", "pk"})
                parts << describe(column.value(QLatin1String(field)));
            columns << parts.join(u'|');
        }
        // Sorting takes away the last trace of column order. Without it the comparison would
        // depend on which step added a column.
        columns.sort();
        shape.insert(QStringLiteral("table ") + name, columns);
        for (const SqlRow& index : rowsOf(database, QStringLiteral("PRAGMA index_list(\"%1\")").arg(name))) {
            const QString indexName = storedText(index.value(QStringLiteral("name")));
            // The column order of an index is kept, since it decides what the index can serve. For
            // idx_sheets_map_origin the list is sheets, 1, map_id, origin_id.
            QStringList description{name, describe(index.value(QStringLiteral("unique")))};
            for (const SqlRow& column : rowsOf(database, QStringLiteral("PRAGMA index_info(\"%1\")").arg(indexName)))
                description << storedText(column.value(QStringLiteral("name")));
            shape.insert(QStringLiteral("index ") + indexName, description);
        }
    }
    return shape;
}

// The lambda runs once, on the first call, and the map then lives until the program ends, which is
// why a reference can be returned. The database is declared after its directory and is therefore
// released before the directory is removed.
const QMap<QString, QStringList>& freshShape() {
    static const QMap<QString, QStringList> shape = [] {
        QTemporaryDir directory;
        auto database = test::databaseIn(directory.path(), test::makeKey());
        return schemaShape(*database);
    }();
    return shape;
}

// Sorted, so that a comparison does not depend on the order in which SQLite returns the rows. The
// table name goes into the SQL unquoted, so only plain fixed names may be passed.
QStringList keysIn(MapDatabase& database, const QString& table) {
    QStringList keys;
    const QString column = test::legacyKeyColumn(table);
    for (const SqlRow& row : rowsOf(database, QStringLiteral("SELECT %1 FROM %2").arg(column, table)))
        keys << storedText(row.first());
    keys.sort();
    return keys;
}

// The rows of the legacy fixture that survive an upgrade from `version`, per table.
QMap<QString, QStringList> expectedSurvivors(int version) {
    QMap<QString, QStringList> expected;
    for (const test::LegacyRow& row : test::legacyRows()) {
        if (row.since > version) continue;
        // operator[] creates the entry before the row is judged. A table whose fixture rows all
        // dangle thus stays in the map with an empty list, and the upgraded table is then checked
        // to be empty.
        QStringList& keys = expected[row.table];
        // The sweep belongs to the step to version 13. A file from version 12 loses its dangling
        // rows, while one that starts at 13 is past that step and keeps them.
        if (!row.dangling || version >= 13) keys << row.id;
    }
    for (auto& keys : expected) keys.sort();
    return expected;
}

// Adds 1 for each row that both exists at this version and dangles. The sum must equal the number
// of rows the sweep reports in the log.
qint64 danglingRowsSince(int version) {
    qint64 count = 0;
    for (const test::LegacyRow& row : test::legacyRows()) count += row.since <= version && row.dangling;
    return count;
}

bool logContains(const QStringList& lines, const QString& text) {
    for (const QString& line : lines) {
        if (line.contains(text)) return true;
    }
    return false;
}

// `before` is the size of the log taken ahead of the action under test. The slice is right only as
// long as lines are added at the end and none are dropped in between.
QStringList linesSince(qsizetype before) { return recentLogLines().mid(before); }

// Everything an upgraded legacy file must show, whichever version it started from.
void expectUpgradedLegacyFile(MapDatabase& database, int version) {
    EXPECT_EQ(integerOf(database, QStringLiteral("PRAGMA user_version")), kSchemaVersion);
    EXPECT_EQ(schemaShape(database), freshShape());

    const auto expected = expectedSurvivors(version);
    // Covers the tables for which the fixture has rows at this version. The lists must match
    // exactly, so a row too many fails as well as a lost one.
    for (auto it = expected.constBegin(); it != expected.constEnd(); ++it) {
        SCOPED_TRACE(it.key().toStdString());
        EXPECT_EQ(keysIn(database, it.key()), it.value());
    }

    const bool swept = version < 13;
    // b-partial names one living node and one that is gone. The sweep keeps the boundary and takes
    // only gone-node out of its list; from version 13 on the list stays as it was stored.
    EXPECT_EQ(rowsOf(database, QStringLiteral("SELECT node_ids_json FROM boundaries WHERE id = 'b-partial'"))
                  .first()
                  .first(),
              SqlValue(swept ? QStringLiteral("[\"n2\"]") : QStringLiteral("[\"n2\",\"gone-node\"]")));
    // A member list that cannot be parsed must come through unchanged, whether the sweep ran or
    // not.
    EXPECT_EQ(rowsOf(database, QStringLiteral("SELECT node_ids_json FROM boundaries WHERE id = 'b-text'")).first().first(),
              SqlValue(QStringLiteral("not json")));

    // Every row of an existing map carries its map's participant and a counter.
    EXPECT_EQ(integerOf(database, QStringLiteral("SELECT COUNT(DISTINCT participant_id) FROM maps")), 2);
    // IS NOT treats NULL as a value, so an unstamped map is counted as a mismatch. With <> the
    // comparison would yield NULL and the row would drop out of the count unnoticed.
    EXPECT_EQ(integerOf(database, QStringLiteral("SELECT COUNT(*) FROM maps WHERE origin_id IS NOT id OR rev_author IS "
                                                 "NOT participant_id OR rev_counter IS NOT 1")),
              0);
    for (const char* table : {"sheets", "nodes", "edges", "named_styles", "boundaries", "ai_contributions",
                              "node_chat_messages", "map_chat_messages"}) {
        SCOPED_TRACE(table);
        // The join leaves out rows whose map does not exist; files from version 13 on can still
        // hold such rows, and no participant could be compared for them. The counter is only
        // required to be present, because a rewritten boundary carries a higher one.
        EXPECT_EQ(integerOf(database, QStringLiteral("SELECT COUNT(*) FROM %1 t JOIN maps m ON m.id = t.map_id WHERE "
                                                     "t.origin_id IS NOT t.id OR t.rev_author IS NOT m.participant_id OR "
                                                     "t.rev_counter IS NULL")
                                          .arg(QLatin1String(table))),
                  0);
    }
    // The rewritten boundary took the next counter value of its map.
    EXPECT_EQ(integerOf(database, QStringLiteral("SELECT rev_counter_next FROM maps WHERE id = 'm1'")), swept ? 3 : 2);
    // No boundary of m2 is rewritten: counter 1 is used and 2 is the next, with or without a
    // sweep.
    EXPECT_EQ(integerOf(database, QStringLiteral("SELECT rev_counter_next FROM maps WHERE id = 'm2'")), 2);
    // The upgrade stamps the boundary with 1. The sweep's rewrite then takes 2, which moves the
    // next counter of m1 from 2 to 3.
    EXPECT_EQ(integerOf(database, QStringLiteral("SELECT rev_counter FROM boundaries WHERE id = 'b-partial'")),
              swept ? 2 : 1);
    // Joins each map to the vector entry of its own participant. That entry must hold the last
    // counter handed out: after a sweep m1 has next 3 and maximum 2.
    const auto vectors = rowsOf(database, QStringLiteral("SELECT v.map_id, v.max_counter, m.rev_counter_next FROM "
                                                         "map_version_vectors v JOIN maps m ON m.id = v.map_id AND "
                                                         "m.participant_id = v.participant_id ORDER BY v.map_id"));
    // An assertion rather than an expectation, because the loop below would pass without checking
    // anything if the join found no rows. It leaves only this helper; the calling test goes on.
    ASSERT_EQ(vectors.size(), 2);
    for (const SqlRow& vector : vectors)
        EXPECT_EQ(storedInteger(vector.value(QStringLiteral("max_counter"))),
                  storedInteger(vector.value(QStringLiteral("rev_counter_next"))) - 1);
    // Counted without the join, which would hide entries for a foreign participant or a missing
    // map.
    EXPECT_EQ(integerOf(database, QStringLiteral("SELECT COUNT(*) FROM map_version_vectors")), 2);
}

// The parameter is the schema version the legacy file is written in.
class LegacyUpgradeTest : public ::testing::TestWithParam<int> {};

TEST_P(LegacyUpgradeTest, ReachesTheCurrentSchemaKeepingTheLiveRows) {
    const int version = GetParam();
    QTemporaryDir directory;
    auto key = test::makeKey();
    test::writeLegacyFile(test::databasePath(directory), key, version);
    // Taken before the file is opened, so that lines logged by earlier tests in the same process
    // cannot satisfy the checks or break them.
    const qsizetype logBefore = recentLogLines().size();

    auto database = test::databaseIn(directory.path(), key);
    expectUpgradedLegacyFile(*database, version);

    const QStringList lines = linesSince(logBefore);
    if (version < 13) {
        const QString summary = QStringLiteral("[db] removed dangling rows rows=%1").arg(danglingRowsSince(version));
        EXPECT_TRUE(logContains(lines, summary)) << lines.join(u'\n').toStdString();
        // Ids removed from member lists are reported in a field of their own, as danglingRowsSince
        // counts whole rows only.
        EXPECT_TRUE(logContains(lines, QStringLiteral("boundaryMembers=2")));
    } else {
        EXPECT_FALSE(logContains(lines, QStringLiteral("removed dangling rows")));
    }
    // A failed sweep does not stop a file from opening, so its message must be ruled out
    // explicitly.
    EXPECT_FALSE(logContains(lines, QStringLiteral("sweep was skipped")));
}

// The upper end of Range is exclusive: versions 1 to kSchemaVersion - 1 are run. Raising
// kSchemaVersion adds a case by itself, and writeLegacyFile must then be able to write that
// version.
INSTANTIATE_TEST_SUITE_P(EveryOlderVersion, LegacyUpgradeTest, ::testing::Range(1, kSchemaVersion));

// SQLite reports user_version 0 for a file in which it was never set, so the number alone cannot
// tell a new file from an old unstamped one. With tables of version 1 present, the result must be
// that of an upgrade from 1.
TEST(SchemaMigrationTest, UnversionedFileWithMapsIsUpgradedNotCreatedOver) {
    QTemporaryDir directory;
    auto key = test::makeKey();
    test::writeLegacyFile(test::databasePath(directory), key, 1, /*userVersion=*/0);

    auto database = test::databaseIn(directory.path(), key);
    expectUpgradedLegacyFile(*database, 1);
}

TEST(SchemaMigrationTest, NewerFileOpensAsItIsAndKeepsItsVersion) {
    QTemporaryDir directory;
    auto key = test::makeKey();
    {
        // The inner scope closes this connection before the file is opened again below.
        auto connection = test::openKeyed(test::databasePath(directory), key);
        createSchema(*connection);
        connection->execute(QStringLiteral("DROP INDEX idx_maps_origin"));
        // A sheet of a map that does not exist is what the sweep would delete, so its survival
        // shows that no sweep ran.
        connection->execute(QStringLiteral("INSERT INTO sheets (id, map_id, title, root_node_id) VALUES ('s', 'gone', 'T', 'r')"));
        connection->execute(QStringLiteral("PRAGMA user_version = %1").arg(kSchemaVersion + 1));
    }
    const qsizetype logBefore = recentLogLines().size();

    auto database = test::databaseIn(directory.path(), key);
    EXPECT_EQ(integerOf(*database, QStringLiteral("PRAGMA user_version")), kSchemaVersion + 1);
    // The index dropped above is part of the fresh shape, so opening a newer file must put it back
    // even though the version stays untouched.
    EXPECT_EQ(schemaShape(*database), freshShape());
    EXPECT_EQ(keysIn(*database, QStringLiteral("sheets")), QStringList{QStringLiteral("s")});
    const QStringList lines = linesSince(logBefore);
    EXPECT_TRUE(logContains(lines, QStringLiteral("[db] the database was written by a newer build; opening it as is "
                                                  "from=%1 to=%2")
                                       .arg(kSchemaVersion + 1)
                                       .arg(kSchemaVersion)))
        << lines.join(u'\n').toStdString();
}

// Prepares the file like the test above, but with the current version. Here the missing index
// stays missing and the orphaned sheet stays in place, which shows that neither a step nor the
// index repair ran.
TEST(SchemaMigrationTest, CurrentFileRunsNoStep) {
    QTemporaryDir directory;
    auto key = test::makeKey();
    {
        auto connection = test::openKeyed(test::databasePath(directory), key);
        createSchema(*connection);
        connection->execute(QStringLiteral("DROP INDEX idx_maps_origin"));
        connection->execute(QStringLiteral("INSERT INTO sheets (id, map_id, title, root_node_id) VALUES ('s', 'gone', 'T', 'r')"));
        connection->execute(QStringLiteral("PRAGMA user_version = %1").arg(kSchemaVersion));
    }
    auto database = test::databaseIn(directory.path(), key);
    EXPECT_FALSE(schemaShape(*database).contains(QStringLiteral("index idx_maps_origin")));
    EXPECT_EQ(keysIn(*database, QStringLiteral("sheets")), QStringList{QStringLiteral("s")});
}

TEST(SchemaMigrationTest, InterruptedUpgradeIsFinishedByTheNextOpen) {
    QTemporaryDir directory;
    auto key = test::makeKey();
    const QString path = test::databasePath(directory);
    test::writeLegacyFile(path, key, 9);
    {
        auto connection = test::openKeyed(path, key);
        // The callback receives a version number during the upgrade and throws at 11, which stops
        // a run from 9 partway.
        const auto failAfterSyncColumns = defaultMigrationStrategy(std::make_shared<SystemClock>(), [](int version) {
            if (version == 11) throw StateError(QStringLiteral("power cut"));
        });
        EXPECT_THROW(applyMigrationStrategy(*connection, failAfterSyncColumns), StateError);
        // The version still reads 9 while columns and tables of the finished steps are already
        // there. The next open therefore starts from 9 again, and each repeated step has to accept
        // what it finds.
        EXPECT_EQ(storedInteger(connection->query(QStringLiteral("PRAGMA user_version")).first().first()), 9);
        EXPECT_TRUE(columnExists(*connection, QStringLiteral("sheets"), QStringLiteral("origin_id")));
        EXPECT_TRUE(tableExists(*connection, QStringLiteral("map_version_vectors")));
        EXPECT_FALSE(tableExists(*connection, QStringLiteral("map_view_states")));
    }

    auto database = test::databaseIn(directory.path(), key);
    expectUpgradedLegacyFile(*database, 9);
}

TEST(SchemaMigrationTest, FailingStepReachesTheOpenerAndLeavesTheVersion) {
    QTemporaryDir directory;
    auto key = test::makeKey();
    const QString path = test::databasePath(directory);
    test::writeLegacyFile(path, key, 11);
    {
        // Two sheets of one map claiming one origin: the unique index of the upgrade cannot be made.
        auto connection = test::openKeyed(path, key);
        connection->execute(QStringLiteral("INSERT INTO sheets (id, map_id, title, root_node_id, origin_id) VALUES "
                                           "('s-copy', 'm1', 'Copy', 'n1', 's1')"));
    }
    {
        auto database = test::databaseIn(directory.path(), key);
        // Opening does not throw by itself; the error of the failed upgrade arrives with the first
        // statement.
        EXPECT_THROW(runTask(database->selectRows(QStringLiteral("SELECT id FROM maps"))), SqliteException);
    }
    {
        auto connection = test::openKeyed(path, key);
        EXPECT_EQ(storedInteger(connection->query(QStringLiteral("PRAGMA user_version")).first().first()), 11);
        // The table exists although the upgrade failed and the version still reads 11, so the next
        // open meets it again.
        EXPECT_TRUE(tableExists(*connection, QStringLiteral("analysis_runs")));
        // Removes the clash over origin s1, so the same upgrade can now succeed. The copy must be
        // gone for the final check too, since the sheets are compared key by key.
        connection->execute(QStringLiteral("DELETE FROM sheets WHERE id = 's-copy'"));
    }
    auto database = test::databaseIn(directory.path(), key);
    expectUpgradedLegacyFile(*database, 11);
}

// An old file whose sweep the engine rolls back by itself (here a trigger; disk full or an I/O
// error alike) still opens, at the current version, with its rows as they were.
TEST(SchemaMigrationTest, SweepRolledBackByTheEngineStillLetsTheFileOpen) {
    QTemporaryDir directory;
    auto key = test::makeKey();
    const QString path = test::databasePath(directory);
    test::writeLegacyFile(path, key, 12);
    {
        auto connection = test::openKeyed(path, key);
        // RAISE(ROLLBACK) makes SQLite end the whole transaction itself, so the code around the
        // sweep finds none left to roll back.
        connection->execute(QStringLiteral(
            "CREATE TRIGGER refuse BEFORE DELETE ON named_styles BEGIN SELECT RAISE(ROLLBACK, 'refused'); END"));
    }
    const qsizetype logBefore = recentLogLines().size();
    auto database = test::databaseIn(directory.path(), key);
    EXPECT_TRUE(keysIn(*database, QStringLiteral("named_styles")).contains(QStringLiteral("st-orphan")));
    // The trigger guards only named_styles. That the orphaned sheet is still there shows that the
    // whole sweep was undone, not just the refused delete.
    EXPECT_TRUE(keysIn(*database, QStringLiteral("sheets")).contains(QStringLiteral("s-orphan")));
    EXPECT_EQ(rowsOf(*database, QStringLiteral("PRAGMA user_version")).first().first(), SqlValue(qint64(kSchemaVersion)));
    // The low byte of an extended SQLite code is the primary one: 1811 = 7 * 256 + 19.
    EXPECT_TRUE(recentLogLines().mid(logBefore).join(u'\n').contains(
        QStringLiteral("[db] the v13 dangling-data sweep was skipped err=SqliteException code=19 extended=1811")));
}

TEST(SchemaMigrationTest, StepsLeaveExistingTablesAndColumnsAlone) {
    QTemporaryDir directory;
    auto key = test::makeKey();
    const QString path = test::databasePath(directory);
    test::writeLegacyFile(path, key, 5);
    {
        // A later build's column and table already present, holding data.
        auto connection = test::openKeyed(path, key);
        // SQLite refuses to add a column that already exists, so the step that brings content_html
        // has to look for it first.
        connection->execute(QStringLiteral("ALTER TABLE \"node_chat_messages\" ADD COLUMN \"content_html\" TEXT NULL"));
        connection->execute(QStringLiteral("UPDATE node_chat_messages SET content_html = '<p>kept</p>' WHERE id = 'c1'"));
        createTable(*connection, TableId::providerCredentials);
        connection->execute(QStringLiteral("INSERT INTO provider_credentials VALUES ('openai', 'api_key', 'sk-test', 9)"));
    }
    auto database = test::databaseIn(directory.path(), key);
    // Equal shapes show that the steps filled in what was missing around the column and table made
    // by hand.
    EXPECT_EQ(schemaShape(*database), freshShape());
    EXPECT_EQ(rowsOf(*database, QStringLiteral("SELECT content_html FROM node_chat_messages WHERE id = 'c1'")).first().first(),
              SqlValue(QStringLiteral("<p>kept</p>")));
    EXPECT_EQ(keysIn(*database, QStringLiteral("provider_credentials")), QStringList{QStringLiteral("openai")});
}

}  // namespace
}  // namespace tarnwell
