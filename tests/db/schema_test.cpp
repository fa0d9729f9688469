// The schema of a new file, checked against the tables written out by hand below.

#include "app/db/db_errors.h"
#include "tests/db/db_test_support.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::runTask;

// name|type|notnull|default|pk-position, as PRAGMA table_info reports them.
const std::vector<std::pair<QString, QStringList>> kExpectedTables = {
    {"maps",
     {"id|TEXT|1||1", "title|TEXT|1||0", "source_format|TEXT|1||0", "created_at|INTEGER|1||0",
      "modified_at|INTEGER|1||0", "last_opened|INTEGER|0||0", "properties_json|TEXT|0||0", "origin_id|TEXT|0||0",
      "rev_author|TEXT|0||0", "rev_counter|INTEGER|0||0", "ext_json|TEXT|0||0", "participant_id|TEXT|0||0",
      "rev_counter_next|INTEGER|0||0", "shared_at|INTEGER|0||0", "tombstone_horizon|INTEGER|0||0"}},
    {"sheets",
     {"id|TEXT|1||1", "map_id|TEXT|1||0", "title|TEXT|1||0", "root_node_id|TEXT|1||0", "display_order|INTEGER|1|0|0",
      "origin_id|TEXT|0||0", "rev_author|TEXT|0||0", "rev_counter|INTEGER|0||0", "ext_json|TEXT|0||0"}},
    {"nodes",
     {"id|TEXT|1||1",
      "map_id|TEXT|1||0",
      "sheet_id|TEXT|1||0",
      "parent_id|TEXT|0||0",
      "node_text|TEXT|1|''|0",
      "note_html|TEXT|0||0",
      "detail_html|TEXT|0||0",
      "image_ref|TEXT|0||0",
      "link|TEXT|0||0",
      "position_x|REAL|0||0",
      "position_y|REAL|0||0",
      "collapsed|INTEGER|1|0|0",
      "position_side|TEXT|1|'bottomOrRight'|0",
      "position_manual|INTEGER|1|0|0",
      "node_type|TEXT|1|'normal'|0",
      "created_at|INTEGER|1||0",
      "modified_at|INTEGER|1||0",
      "style_json|TEXT|0||0",
      "edge_style_json|TEXT|0||0",
      "icons_json|TEXT|0||0",
      "tags_json|TEXT|0||0",
      "attributes_json|TEXT|0||0",
      "cloud_json|TEXT|0||0",
      "task_json|TEXT|0||0",
      "summary_of_json|TEXT|0||0",
      "localised_style_ref|TEXT|0||0",
      "embedding|BLOB|0||0",
      "origin_id|TEXT|0||0",
      "rev_author|TEXT|0||0",
      "rev_counter|INTEGER|0||0",
      "ext_json|TEXT|0||0"}},
    {"edges",
     {"id|TEXT|1||1", "map_id|TEXT|1||0", "sheet_id|TEXT|1||0", "source_id|TEXT|1||0", "target_id|TEXT|1||0",
      "label|TEXT|0||0", "style_json|TEXT|0||0", "origin_id|TEXT|0||0", "rev_author|TEXT|0||0",
      "rev_counter|INTEGER|0||0", "ext_json|TEXT|0||0"}},
    {"named_styles",
     {"id|TEXT|1||1", "map_id|TEXT|1||0", "name|TEXT|1||0", "style_json|TEXT|1||0", "origin_id|TEXT|0||0",
      "rev_author|TEXT|0||0", "rev_counter|INTEGER|0||0", "ext_json|TEXT|0||0"}},
    {"boundaries",
     {"id|TEXT|1||1", "map_id|TEXT|1||0", "sheet_id|TEXT|1||0", "node_ids_json|TEXT|1||0", "title|TEXT|0||0",
      "style_json|TEXT|0||0", "origin_id|TEXT|0||0", "rev_author|TEXT|0||0", "rev_counter|INTEGER|0||0",
      "ext_json|TEXT|0||0"}},
    {"ai_contributions",
     {"id|TEXT|1||1", "node_id|TEXT|1||0", "map_id|TEXT|1||0", "contribution_type|TEXT|1||0", "model_name|TEXT|1||0",
      "added_at|INTEGER|1||0", "content_preview|TEXT|0||0", "origin_id|TEXT|0||0", "rev_author|TEXT|0||0",
      "rev_counter|INTEGER|0||0", "ext_json|TEXT|0||0"}},
    {"node_chat_messages",
     {"id|TEXT|1||1", "map_id|TEXT|1||0", "node_id|TEXT|1||0", "role|TEXT|1||0", "content|TEXT|1||0",
      "content_html|TEXT|0||0", "model_name|TEXT|0||0", "raw_prompt|TEXT|0||0", "raw_response|TEXT|0||0",
      "created_at|INTEGER|1||0", "origin_id|TEXT|0||0", "rev_author|TEXT|0||0", "rev_counter|INTEGER|0||0",
      "ext_json|TEXT|0||0"}},
    {"map_chat_messages",
     {"id|TEXT|1||1", "map_id|TEXT|1||0", "role|TEXT|1||0", "content|TEXT|1||0", "content_html|TEXT|0||0",
      "model_name|TEXT|0||0", "raw_prompt|TEXT|0||0", "raw_response|TEXT|0||0", "created_at|INTEGER|1||0",
      "origin_id|TEXT|0||0", "rev_author|TEXT|0||0", "rev_counter|INTEGER|0||0", "ext_json|TEXT|0||0"}},
    {"provider_credentials",
     {"provider_id|TEXT|1||1", "credential_key|TEXT|1||2", "value|TEXT|1||0", "updated_at|INTEGER|1||0"}},
    {"deletions",
     {"id|TEXT|1||1", "map_id|TEXT|1||0", "table_name|TEXT|1||0", "origin_id|TEXT|1||0", "rev_author|TEXT|1||0",
      "rev_counter|INTEGER|1||0", "deleted_at|INTEGER|1||0"}},
    {"sync_peers",
     {"id|TEXT|1||1", "map_id|TEXT|1||0", "peer_participant_id|TEXT|1||0", "last_synced_at|INTEGER|1||0",
      "peer_vector_json|TEXT|1||0"}},
    {"map_version_vectors", {"map_id|TEXT|1||1", "participant_id|TEXT|1||2", "max_counter|INTEGER|1||0"}},
    {"map_view_states",
     {"map_id|TEXT|1||1", "sheet_id|TEXT|1||2", "scale|REAL|1||0", "centre_dx|REAL|1||0", "centre_dy|REAL|1||0",
      "saved_at|INTEGER|1||0"}},
    {"analysis_runs",
     {"id|TEXT|1||1",
      "map_id|TEXT|1||0",
      "sheet_id|TEXT|0||0",
      "root_path|TEXT|1||0",
      "perspective|TEXT|1||0",
      "model_id|TEXT|1||0",
      "language|TEXT|0||0",
      "max_level|INTEGER|1||0",
      "limits_json|TEXT|0||0",
      "state|TEXT|1||0",
      "complete|INTEGER|1|0|0",
      "failure|TEXT|0||0",
      "stop_reason|TEXT|0||0",
      "digest|TEXT|1|''|0",
      "level|INTEGER|1|0|0",
      "bytes_read|INTEGER|1|0|0",
      "requests|INTEGER|1|0|0",
      "node_count|INTEGER|1|0|0",
      "started_at_ms|INTEGER|1||0",
      "updated_at_ms|INTEGER|1||0",
      "ended_at_ms|INTEGER|0||0"}},
    {"analysis_run_nodes",
     {"run_id|TEXT|1||1", "node_key|TEXT|1||2", "position|INTEGER|1||0", "parent_key|TEXT|0||0", "kind|TEXT|1||0",
      "title|TEXT|1||0", "detail|TEXT|1|''|0", "level|INTEGER|1||0", "status|TEXT|1||0", "attempts|INTEGER|1|0|0",
      "failure|TEXT|0||0", "leaf_reason|TEXT|1|''|0", "dropped_children|INTEGER|1|0|0",
      "evidence_json|TEXT|1|'[]'|0", "evidence_stamps_json|TEXT|0||0", "bytes_read|INTEGER|1|0|0",
      "map_node_id|TEXT|0||0"}},
    {"analysis_run_events",
     {"seq|INTEGER|1||1", "run_id|TEXT|1||0", "kind|TEXT|1||0", "payload_json|TEXT|1||0", "at_ms|INTEGER|1||0"}},
};

// name|unique|columns
const QStringList kExpectedIndexes = {
    "idx_maps_origin|1|origin_id",
    "idx_sheets_map_origin|1|map_id,origin_id",
    "idx_nodes_map_origin|1|map_id,origin_id",
    "idx_edges_map_origin|1|map_id,origin_id",
    "idx_named_styles_map_origin|1|map_id,origin_id",
    "idx_boundaries_map_origin|1|map_id,origin_id",
    "idx_ai_contributions_map_origin|1|map_id,origin_id",
    "idx_node_chat_messages_map_origin|1|map_id,origin_id",
    "idx_node_chat_messages_map_node_created_at|0|map_id,node_id,created_at",
    "idx_map_chat_messages_map_origin|1|map_id,origin_id",
    "idx_map_chat_messages_map_created_at|0|map_id,created_at",
    "idx_deletions_map_table_origin|1|map_id,table_name,origin_id",
    "idx_sync_peers_map_peer|1|map_id,peer_participant_id",
    "idx_map_version_vectors_map_participant|1|map_id,participant_id",
    "idx_analysis_runs_map_started|0|map_id,started_at_ms",
    "idx_analysis_run_nodes_run_position|0|run_id,position",
    "idx_analysis_run_events_run_seq|0|run_id,seq",
    "idx_nodes_analysis_stale|0|map_id",
    "idx_nodes_unplaced|0|map_id",
    "idx_nodes_parent|0|parent_id",
};

// NULL becomes an empty string, so a column without a default leaves nothing between its bars, as
// in id|TEXT|1||1. A default of '' is reported with its quotes and stays distinct from it.
QString text(const SqlValue& value) { return isNull(value) ? QString() : describe(value); }

// GoogleTest builds a new fixture object for each test, so every test starts with a new file under
// a new key, and rows inserted by one are not seen by another.
class DbSchema : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // Must stay below dir: members are initialised in the order of declaration, so the directory
    // exists when its path is used, and they are destroyed in reverse, so this reference to the
    // database goes before the directory is removed.
    std::shared_ptr<MapDatabase> database = test::databaseIn(dir.path(), test::makeKey());

    QList<SqlRow> rows(const QString& sql) { return runTask(database->selectRows(sql)); }
};

// Checks names and order first, then the columns of each table. The order of the entries in
// kExpectedTables is therefore part of the expectation, and a new table has to be entered at the
// place where it is created.
TEST_F(DbSchema, NewFileHasEveryTableWithItsExactColumns) {
    QStringList created;
    // SQLite adds sqlite_sequence by itself as soon as a table uses AUTOINCREMENT, which
    // analysis_run_events does, so it is left out by name. In a new file the rowid order of
    // sqlite_master is the order of creation.
    for (const SqlRow& row : rows(QStringLiteral(
             "SELECT name FROM sqlite_master WHERE type = 'table' AND name <> 'sqlite_sequence' ORDER BY rowid")))
        created << text(row.value(QStringLiteral("name")));
    QStringList expectedNames;
    for (const auto& [name, columns] : kExpectedTables) expectedNames << name;
    EXPECT_EQ(created, expectedNames) << "created in registry order";

    for (const auto& [name, expectedColumns] : kExpectedTables) {
        SCOPED_TRACE(name.toStdString());
        QStringList columns;
        // table_info lists the columns in declared order and nothing is sorted here, so a column
        // that has moved fails as well as a changed one. The last part is the place in the primary
        // key: in map_version_vectors map_id has 1, participant_id has 2 and max_counter has 0.
        for (const SqlRow& row : rows(QStringLiteral("PRAGMA table_info(\"%1\")").arg(name)))
            columns << QStringList{text(row.value("name")), text(row.value("type")), text(row.value("notnull")),
                                   text(row.value("dflt_value")), text(row.value("pk"))}
                           .join(u'|');
        EXPECT_EQ(columns, expectedColumns);
    }
}

// Compares the registry with the same list that the test above holds against the file. A table
// that is registered but not created, or created but not registered, thus fails one of the two.
TEST_F(DbSchema, RegistryListsTheTablesInCreationOrder) {
    QStringList registered;
    for (const SqlTable& table : database->allTables()) registered << table.tableName();
    QStringList expectedNames;
    for (const auto& [name, columns] : kExpectedTables) expectedNames << name;
    EXPECT_EQ(registered, expectedNames);
}

// Needs no file, hence a plain TEST without the fixture. An alias changes the name used in
// statements, while the table behind it stays the same.
TEST(DbTableObjects, AliasChangesHowATableStandsInStatementsAndItsIdentity) {
    const SqlTable nodes(TableId::nodes);
    const SqlTable excluded = nodes.aliased(QStringLiteral("excluded"));
    EXPECT_EQ(excluded.tableName(), QStringLiteral("nodes"));
    EXPECT_EQ(excluded.aliasOrName(), QStringLiteral("excluded"));
    // Both parts are quoted separately and the alias takes the place of the table name. In
    // SQLite's upsert, excluded is the name under which the row that could not be inserted is
    // read.
    EXPECT_EQ(excluded.qualified(QStringLiteral("node_text")), QStringLiteral("\"excluded\".\"node_text\""));
    EXPECT_EQ(nodes, SqlTable(TableId::nodes));
    // Equal tables must have equal hashes, or a QHash or QSet keyed by SqlTable would fail to find
    // an entry it holds.
    EXPECT_EQ(qHash(nodes), qHash(SqlTable(TableId::nodes)));
    // Identity is made of table and alias together: the same table under an alias differs from the
    // plain one, and the same alias on another table differs again.
    EXPECT_NE(nodes, excluded);
    EXPECT_NE(excluded, SqlTable(TableId::maps).aliased(QStringLiteral("excluded")));
}

TEST_F(DbSchema, DeclarationsCarryChecksReferencesAndKeyClauses) {
    // table_info does not show CHECK, REFERENCES or AUTOINCREMENT, so the stored CREATE text is
    // compared. The three samples cover flag checks with cascading references, a key over two
    // columns, and a key declared on its column. SQLite keeps the text as it was written, so even
    // a changed space or a different quoting of a name makes this fail.
    const std::vector<std::pair<QString, QString>> statements = {
        {"nodes",
         "CREATE TABLE \"nodes\" (\"id\" TEXT NOT NULL, "
         "\"map_id\" TEXT NOT NULL REFERENCES maps (id) ON DELETE CASCADE, "
         "\"sheet_id\" TEXT NOT NULL REFERENCES sheets (id) ON DELETE CASCADE, \"parent_id\" TEXT NULL, "
         "\"node_text\" TEXT NOT NULL DEFAULT '', \"note_html\" TEXT NULL, \"detail_html\" TEXT NULL, "
         "\"image_ref\" TEXT NULL, \"link\" TEXT NULL, \"position_x\" REAL NULL, \"position_y\" REAL NULL, "
         "\"collapsed\" INTEGER NOT NULL DEFAULT 0 CHECK (\"collapsed\" IN (0, 1)), "
         "\"position_side\" TEXT NOT NULL DEFAULT 'bottomOrRight', "
         "\"position_manual\" INTEGER NOT NULL DEFAULT 0 CHECK (\"position_manual\" IN (0, 1)), "
         "\"node_type\" TEXT NOT NULL DEFAULT 'normal', \"created_at\" INTEGER NOT NULL, "
         "\"modified_at\" INTEGER NOT NULL, \"style_json\" TEXT NULL, \"edge_style_json\" TEXT NULL, "
         "\"icons_json\" TEXT NULL, \"tags_json\" TEXT NULL, \"attributes_json\" TEXT NULL, "
         "\"cloud_json\" TEXT NULL, \"task_json\" TEXT NULL, \"summary_of_json\" TEXT NULL, "
         "\"localised_style_ref\" TEXT NULL, \"embedding\" BLOB NULL, \"origin_id\" TEXT NULL, "
         "\"rev_author\" TEXT NULL, \"rev_counter\" INTEGER NULL, \"ext_json\" TEXT NULL, PRIMARY KEY (\"id\"))"},
        {"map_version_vectors",
         "CREATE TABLE \"map_version_vectors\" (\"map_id\" TEXT NOT NULL REFERENCES maps (id) ON DELETE CASCADE, "
         "\"participant_id\" TEXT NOT NULL, \"max_counter\" INTEGER NOT NULL, "
         "PRIMARY KEY (\"map_id\", \"participant_id\"))"},
        {"analysis_run_events",
         "CREATE TABLE \"analysis_run_events\" (\"seq\" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
         "\"run_id\" TEXT NOT NULL, \"kind\" TEXT NOT NULL, \"payload_json\" TEXT NOT NULL, "
         "\"at_ms\" INTEGER NOT NULL)"},
    };
    for (const auto& [name, expected] : statements) {
        // The name is bound to the placeholder rather than put into the text. Tables and indexes
        // share one set of names in a SQLite schema, so at most one row can match.
        const SqlArguments arguments{name};
        const SqlRow row = runTask(
            database->readSingleRow(QStringLiteral("SELECT sql FROM sqlite_master WHERE name = ?"), arguments));
        EXPECT_EQ(text(row.value("sql")), expected);
    }
}

TEST_F(DbSchema, NewFileHasTheEighteenNamedIndexes) {
    QStringList indexes;
    // Goes through the expected tables rather than sqlite_master, so an index is only seen if its
    // table is in kExpectedTables.
    for (const auto& [table, columns] : kExpectedTables) {
        for (const SqlRow& index : rows(QStringLiteral("PRAGMA index_list(\"%1\")").arg(table))) {
            // Origin c marks an index made by CREATE INDEX. The ones SQLite makes itself for a
            // primary key or a UNIQUE constraint have another origin and are not in the expected
            // list.
            if (text(index.value("origin")) != QStringLiteral("c")) continue;
            QStringList indexColumns;
            for (const SqlRow& column :
                 rows(QStringLiteral("PRAGMA index_info(\"%1\")").arg(text(index.value("name")))))
                indexColumns << text(column.value("name"));
            // Columns keep their order within the index, joined by commas. The unique index on
            // deletions gives idx_deletions_map_table_origin|1|map_id,table_name,origin_id.
            indexes << QStringList{text(index.value("name")), text(index.value("unique")), indexColumns.join(u',')}
                           .join(u'|');
        }
    }
    // A copy, because the constant cannot be sorted in place. Both lists are sorted since the
    // order in which index_list reports the indexes is not part of the expectation.
    QStringList expected = kExpectedIndexes;
    indexes.sort();
    expected.sort();
    EXPECT_EQ(indexes, expected);
}

TEST_F(DbSchema, FlagChecksRefuseOtherValues) {
    // Each statement breaks exactly one flag, with 2 or -1, and supplies every other column that
    // is NOT NULL without a default, so no missing value can cause the refusal. The map and sheet
    // they name do not exist, but SQLite tests CHECK while it inserts the row and an immediate
    // foreign key only at the end of the statement, so the check is what reports.
    const QStringList refused = {
        "INSERT INTO nodes (id, map_id, sheet_id, created_at, modified_at, collapsed) VALUES ('n', 'm', 's', 0, 0, 2)",
        "INSERT INTO nodes (id, map_id, sheet_id, created_at, modified_at, position_manual) "
        "VALUES ('n', 'm', 's', 0, 0, -1)",
        "INSERT INTO analysis_runs (id, map_id, root_path, perspective, model_id, max_level, state, started_at_ms, "
        "updated_at_ms, complete) VALUES ('r', 'm', '/p', 'features', 'x', 3, 'running', 0, 0, 2)",
    };
    for (const QString& statement : refused) {
        SCOPED_TRACE(statement.toStdString());
        // Written as try and catch instead of EXPECT_THROW because the code inside the exception
        // matters: a refusal for another reason must not pass.
        try {
            runTask(database->runStatement(statement));
            // Reached only if the insert went through. ADD_FAILURE records this without leaving
            // the test, so the remaining statements are still tried.
            ADD_FAILURE() << "the check let the value in";
        } catch (const SqliteException& error) {
            // The extended code is expected here: 275 = 1 * 256 + 19, where 19 is the primary code
            // shared by all constraint failures. A missing NOT NULL value would give 1299 instead.
            EXPECT_EQ(error.resultCode(), 275 /* SQLITE_CONSTRAINT_CHECK */);
        }
    }
}

TEST_F(DbSchema, AnalysisRowDefaultsAndEventNumbersThatAreNeverReused) {
    // Names only the columns that have no default and may not be NULL. What is read back for the
    // others below is therefore what the schema itself fills in.
    runTask(database->runStatement(QStringLiteral(
        "INSERT INTO analysis_runs (id, map_id, root_path, perspective, model_id, max_level, state, started_at_ms, "
        "updated_at_ms) VALUES ('r', 'm', '/p', 'features', 'x', 3, 'running', 10, 20)")));
    const SqlRow run = runTask(database->readSingleRow(QStringLiteral(
        "SELECT complete, digest, level, bytes_read, requests, node_count, sheet_id, ended_at_ms FROM analysis_runs")));
    EXPECT_EQ(run.value("complete"), SqlValue(qint64(0)));
    // digest is NOT NULL with the default '', so a new run holds empty text there. sheet_id and
    // ended_at_ms have no default and allow NULL, which is what they are left with.
    EXPECT_EQ(run.value("digest"), SqlValue(QString()));
    EXPECT_EQ(run.value("node_count"), SqlValue(qint64(0)));
    EXPECT_TRUE(isNull(run.value("sheet_id")));
    EXPECT_TRUE(isNull(run.value("ended_at_ms")));

    // seq is left out so that SQLite assigns it. Every insert uses the same text, and the rows
    // differ in that number alone.
    const QString insertEvent =
        QStringLiteral("INSERT INTO analysis_run_events (run_id, kind, payload_json, at_ms) VALUES ('r', 'k', '{}', 0)");
    runTask(database->runStatement(insertEvent));
    runTask(database->runStatement(insertEvent));
    // Empties the table between the inserts, which is the case that tells AUTOINCREMENT from a
    // plain INTEGER PRIMARY KEY: the plain key continues from the highest row still present and
    // would start at 1 again.
    runTask(database->runStatement(QStringLiteral("DELETE FROM analysis_run_events")));
    runTask(database->runStatement(insertEvent));
    // The first two events took 1 and 2. Both are deleted, but sqlite_sequence still remembers 2,
    // so the third gets 3. It is also the only row left, which is why reading a single row without
    // a WHERE clause is enough.
    EXPECT_EQ(runTask(database->readSingleRow(QStringLiteral("SELECT seq FROM analysis_run_events"))).value("seq"),
              SqlValue(qint64(3)));
}

}  // namespace
}  // namespace tarnwell
