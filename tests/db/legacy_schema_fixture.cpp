/*
 * Builds encrypted database files in the shape an earlier schema version left them, filled with
 * sample rows. A list of versioned statements is replayed up to the wanted version, then a second
 * list of rows is inserted as far as the tables of that version go. That row list also tells tests
 * what to expect, since it pairs the SQL of a row with its key and a flag for dangling. From
 * version 10 on, stamp columns are added and then filled from the owning map. The schema has to be
 * built before the rows go in, and both steps need the same version.
 */
#include "tests/db/legacy_schema_fixture.h"

#include "app/db/cipher_setup.h"
#include "app/db/schema_migration.h"
#include "app/db/sqlite_connection.h"

namespace tarnwell::test {

namespace {

// One step of the schema's growth. Entries must stand in ascending order of version, because
// buildLegacySchema stops at the first one that is too new, and within a version in an order
// SQLite can run, such as a table before its index.
struct VersionedStatement {
    // The schema version that brought the statement in; it runs when the requested version is this
    // one or a later one.
    int version;
    // Points at a string literal, so nothing owns or frees it.
    const char* sql;
};

// What each older build created, in the order it created it.
const VersionedStatement kLegacySchema[] = {
    {1, "CREATE TABLE \"maps\" (\"id\" TEXT NOT NULL, \"title\" TEXT NOT NULL, \"source_format\" TEXT NOT NULL, "
        "\"created_at\" INTEGER NOT NULL, \"modified_at\" INTEGER NOT NULL, \"last_opened\" INTEGER NULL, "
        "\"properties_json\" TEXT NULL, PRIMARY KEY (\"id\"))"},
    {1, "CREATE TABLE \"sheets\" (\"id\" TEXT NOT NULL, \"map_id\" TEXT NOT NULL REFERENCES maps (id) ON DELETE "
        "CASCADE, \"title\" TEXT NOT NULL, \"root_node_id\" TEXT NOT NULL, \"display_order\" INTEGER NOT NULL DEFAULT "
        "0, PRIMARY KEY (\"id\"))"},
    {1, "CREATE TABLE \"nodes\" (\"id\" TEXT NOT NULL, \"map_id\" TEXT NOT NULL REFERENCES maps (id) ON DELETE CASCADE, "
        "\"sheet_id\" TEXT NOT NULL REFERENCES sheets (id) ON DELETE CASCADE, \"parent_id\" TEXT NULL, \"node_text\" "
        "TEXT NOT NULL DEFAULT '', \"note_html\" TEXT NULL, \"detail_html\" TEXT NULL, \"image_ref\" TEXT NULL, "
        "\"link\" TEXT NULL, \"position_x\" REAL NULL, \"position_y\" REAL NULL, \"collapsed\" INTEGER NOT NULL "
        "DEFAULT 0 CHECK (\"collapsed\" IN (0, 1)), \"position_side\" TEXT NOT NULL DEFAULT 'bottomOrRight', "
        "\"node_type\" TEXT NOT NULL DEFAULT 'normal', \"created_at\" INTEGER NOT NULL, \"modified_at\" INTEGER NOT "
        "NULL, \"style_json\" TEXT NULL, \"edge_style_json\" TEXT NULL, \"icons_json\" TEXT NULL, \"tags_json\" TEXT "
        "NULL, \"attributes_json\" TEXT NULL, \"cloud_json\" TEXT NULL, \"task_json\" TEXT NULL, \"summary_of_json\" "
        "TEXT NULL, \"localised_style_ref\" TEXT NULL, \"embedding\" BLOB NULL, PRIMARY KEY (\"id\"))"},
    {1, "CREATE TABLE \"edges\" (\"id\" TEXT NOT NULL, \"map_id\" TEXT NOT NULL REFERENCES maps (id) ON DELETE CASCADE, "
        "\"sheet_id\" TEXT NOT NULL REFERENCES sheets (id) ON DELETE CASCADE, \"source_id\" TEXT NOT NULL, "
        "\"target_id\" TEXT NOT NULL, \"label\" TEXT NULL, \"style_json\" TEXT NULL, PRIMARY KEY (\"id\"))"},
    {1, "CREATE TABLE \"named_styles\" (\"id\" TEXT NOT NULL, \"map_id\" TEXT NOT NULL REFERENCES maps (id) ON DELETE "
        "CASCADE, \"name\" TEXT NOT NULL, \"style_json\" TEXT NOT NULL, PRIMARY KEY (\"id\"))"},
    {1, "CREATE TABLE \"boundaries\" (\"id\" TEXT NOT NULL, \"map_id\" TEXT NOT NULL REFERENCES maps (id) ON DELETE "
        "CASCADE, \"sheet_id\" TEXT NOT NULL REFERENCES sheets (id) ON DELETE CASCADE, \"node_ids_json\" TEXT NOT "
        "NULL, \"title\" TEXT NULL, \"style_json\" TEXT NULL, PRIMARY KEY (\"id\"))"},
    {2, "CREATE TABLE \"ai_contributions\" (\"id\" TEXT NOT NULL, \"node_id\" TEXT NOT NULL, \"map_id\" TEXT NOT NULL "
        "REFERENCES maps (id) ON DELETE CASCADE, \"contribution_type\" TEXT NOT NULL, \"model_name\" TEXT NOT NULL, "
        "\"added_at\" INTEGER NOT NULL, \"content_preview\" TEXT NULL, PRIMARY KEY (\"id\"))"},
    {3, "CREATE TABLE \"node_chat_messages\" (\"id\" TEXT NOT NULL, \"map_id\" TEXT NOT NULL REFERENCES maps (id) ON "
        "DELETE CASCADE, \"node_id\" TEXT NOT NULL REFERENCES nodes (id) ON DELETE CASCADE, \"role\" TEXT NOT NULL, "
        "\"content\" TEXT NOT NULL, \"created_at\" INTEGER NOT NULL, PRIMARY KEY (\"id\"))"},
    {4, "ALTER TABLE \"node_chat_messages\" ADD COLUMN \"model_name\" TEXT NULL"},
    {4, "CREATE INDEX idx_node_chat_messages_map_node_created_at ON node_chat_messages (map_id, node_id, created_at)"},
    {5, "CREATE TABLE \"map_chat_messages\" (\"id\" TEXT NOT NULL, \"map_id\" TEXT NOT NULL REFERENCES maps (id) ON "
        "DELETE CASCADE, \"role\" TEXT NOT NULL, \"content\" TEXT NOT NULL, \"model_name\" TEXT NULL, \"created_at\" "
        "INTEGER NOT NULL, PRIMARY KEY (\"id\"))"},
    {5, "CREATE INDEX idx_map_chat_messages_map_created_at ON map_chat_messages (map_id, created_at)"},
    {6, "ALTER TABLE \"node_chat_messages\" ADD COLUMN \"content_html\" TEXT NULL"},
    {7, "ALTER TABLE \"map_chat_messages\" ADD COLUMN \"content_html\" TEXT NULL"},
    {8, "ALTER TABLE \"node_chat_messages\" ADD COLUMN \"raw_prompt\" TEXT NULL"},
    {8, "ALTER TABLE \"node_chat_messages\" ADD COLUMN \"raw_response\" TEXT NULL"},
    {8, "ALTER TABLE \"map_chat_messages\" ADD COLUMN \"raw_prompt\" TEXT NULL"},
    {8, "ALTER TABLE \"map_chat_messages\" ADD COLUMN \"raw_response\" TEXT NULL"},
    {9, "CREATE TABLE \"provider_credentials\" (\"provider_id\" TEXT NOT NULL, \"credential_key\" TEXT NOT NULL, "
        "\"value\" TEXT NOT NULL, \"updated_at\" INTEGER NOT NULL, PRIMARY KEY (\"provider_id\", \"credential_key\"))"},
    {10, "ALTER TABLE maps ADD COLUMN participant_id TEXT"},
    {10, "ALTER TABLE maps ADD COLUMN rev_counter_next INTEGER"},
    {10, "ALTER TABLE maps ADD COLUMN shared_at INTEGER"},
    {10, "ALTER TABLE maps ADD COLUMN tombstone_horizon INTEGER"},
    {10, "CREATE TABLE \"deletions\" (\"id\" TEXT NOT NULL, \"map_id\" TEXT NOT NULL REFERENCES maps (id) ON DELETE "
         "CASCADE, \"table_name\" TEXT NOT NULL, \"origin_id\" TEXT NOT NULL, \"rev_author\" TEXT NOT NULL, "
         "\"rev_counter\" INTEGER NOT NULL, \"deleted_at\" INTEGER NOT NULL, PRIMARY KEY (\"id\"))"},
    {10, "CREATE TABLE \"sync_peers\" (\"id\" TEXT NOT NULL, \"map_id\" TEXT NOT NULL REFERENCES maps (id) ON DELETE "
         "CASCADE, \"peer_participant_id\" TEXT NOT NULL, \"last_synced_at\" INTEGER NOT NULL, \"peer_vector_json\" "
         "TEXT NOT NULL, PRIMARY KEY (\"id\"))"},
    {10, "CREATE TABLE \"map_version_vectors\" (\"map_id\" TEXT NOT NULL REFERENCES maps (id) ON DELETE CASCADE, "
         "\"participant_id\" TEXT NOT NULL, \"max_counter\" INTEGER NOT NULL, PRIMARY KEY (\"map_id\", "
         "\"participant_id\"))"},
    {11, "CREATE TABLE \"map_view_states\" (\"map_id\" TEXT NOT NULL REFERENCES maps (id) ON DELETE CASCADE, "
         "\"sheet_id\" TEXT NOT NULL, \"scale\" REAL NOT NULL, \"centre_dx\" REAL NOT NULL, \"centre_dy\" REAL NOT "
         "NULL, \"saved_at\" INTEGER NOT NULL, PRIMARY KEY (\"map_id\", \"sheet_id\"))"},
    {12, "ALTER TABLE \"nodes\" ADD COLUMN \"position_manual\" INTEGER NOT NULL DEFAULT 0 CHECK (\"position_manual\" "
         "IN (0, 1))"},
    {14, "CREATE TABLE \"analysis_runs\" (\"id\" TEXT NOT NULL, \"map_id\" TEXT NOT NULL, \"sheet_id\" TEXT NULL, "
         "\"root_path\" TEXT NOT NULL, \"perspective\" TEXT NOT NULL, \"model_id\" TEXT NOT NULL, \"language\" TEXT "
         "NULL, \"max_level\" INTEGER NOT NULL, \"limits_json\" TEXT NULL, \"state\" TEXT NOT NULL, \"complete\" "
         "INTEGER NOT NULL DEFAULT 0, \"failure\" TEXT NULL, \"stop_reason\" TEXT NULL, \"digest\" TEXT NOT NULL "
         "DEFAULT '', \"level\" INTEGER NOT NULL DEFAULT 0, \"bytes_read\" INTEGER NOT NULL DEFAULT 0, \"requests\" "
         "INTEGER NOT NULL DEFAULT 0, \"node_count\" INTEGER NOT NULL DEFAULT 0, \"started_at_ms\" INTEGER NOT NULL, "
         "\"updated_at_ms\" INTEGER NOT NULL, \"ended_at_ms\" INTEGER NULL, PRIMARY KEY (\"id\"))"},
    {14, "CREATE TABLE \"analysis_run_nodes\" (\"run_id\" TEXT NOT NULL, \"node_key\" TEXT NOT NULL, \"position\" "
         "INTEGER NOT NULL, \"parent_key\" TEXT NULL, \"kind\" TEXT NOT NULL, \"title\" TEXT NOT NULL, \"detail\" TEXT "
         "NOT NULL DEFAULT '', \"level\" INTEGER NOT NULL, \"status\" TEXT NOT NULL, \"attempts\" INTEGER NOT NULL "
         "DEFAULT 0, \"failure\" TEXT NULL, \"leaf_reason\" TEXT NOT NULL DEFAULT '', \"dropped_children\" INTEGER "
         "NOT NULL DEFAULT 0, \"evidence_json\" TEXT NOT NULL DEFAULT '[]', \"evidence_stamps_json\" TEXT NULL, "
         "\"bytes_read\" INTEGER NOT NULL DEFAULT 0, \"map_node_id\" TEXT NULL, PRIMARY KEY (\"run_id\", "
         "\"node_key\"))"},
    {14, "CREATE TABLE \"analysis_run_events\" (\"seq\" INTEGER NOT NULL, \"run_id\" TEXT NOT NULL, \"kind\" TEXT "
         "NOT NULL, \"payload_json\" TEXT NOT NULL, \"at_ms\" INTEGER NOT NULL, PRIMARY KEY (\"seq\"))"},
};

// The tables that get the four stamp columns at version 10. The newest of them dates from version
// 5, so they exist by the time the columns are added. insertLegacyRows also relies on their shape:
// each has an id column, and each but maps has a map_id that leads to the author.
const char* const kSyncTables[] = {"maps",       "sheets",           "nodes",
                                   "edges",      "named_styles",     "boundaries",
                                   "ai_contributions", "node_chat_messages", "map_chat_messages"};

// Ties what tests are told about a row to the statement that stores it, so the two must be edited
// together. Dangling carries on down a chain: "lost" has no parent, so "lost-child" below it and
// the edge "e-lost" from that child are flagged too. A missing reference alone is not enough,
// though: "floating" keeps its absent parent, "b-partial" still has one real node, and "b-text"
// holds no readable list; none of these is flagged.
struct InsertedRow {
    // Its id must equal the value the statement writes into the table's key column, and its since
    // the version in which kLegacySchema creates the table.
    LegacyRow row;
    // Names its columns and uses just those the table was created with, so the same statement
    // works at later versions, where added columns stay null or take their default. The dangling
    // rows need foreign keys to be unenforced on the connection: with enforcement on, SQLite would
    // refuse a sheet whose map "gone" does not exist.
    const char* sql;
};

// A map "gone", a sheet "sheet-gone", nodes "gone-node" and "lost-parent" are never stored.
const InsertedRow kRows[] = {
    {{"maps", "m1", 1, false}, "INSERT INTO maps (id, title, source_format, created_at, modified_at) VALUES ('m1', 'Garden', 'native', 1700000000, 1700000100)"},
    {{"maps", "m2", 1, false}, "INSERT INTO maps (id, title, source_format, created_at, modified_at) VALUES ('m2', 'Trip', 'opml', 1700000000, 1700000200)"},
    {{"sheets", "s1", 1, false}, "INSERT INTO sheets (id, map_id, title, root_node_id) VALUES ('s1', 'm1', 'Main', 'n1')"},
    {{"sheets", "s2", 1, false}, "INSERT INTO sheets (id, map_id, title, root_node_id) VALUES ('s2', 'm2', 'Main', 'n4')"},
    {{"sheets", "s-orphan", 1, true}, "INSERT INTO sheets (id, map_id, title, root_node_id) VALUES ('s-orphan', 'gone', 'Old', 'x')"},
    {{"nodes", "n1", 1, false}, "INSERT INTO nodes (id, map_id, sheet_id, parent_id, node_text, created_at, modified_at) VALUES ('n1', 'm1', 's1', NULL, 'Garden', 1, 1)"},
    {{"nodes", "n2", 1, false}, "INSERT INTO nodes (id, map_id, sheet_id, parent_id, node_text, created_at, modified_at) VALUES ('n2', 'm1', 's1', 'n1', 'Beds', 1, 1)"},
    {{"nodes", "n3", 1, false}, "INSERT INTO nodes (id, map_id, sheet_id, parent_id, node_text, created_at, modified_at) VALUES ('n3', 'm1', 's1', 'n2', 'Tomatoes', 1, 1)"},
    {{"nodes", "n4", 1, false}, "INSERT INTO nodes (id, map_id, sheet_id, parent_id, node_text, created_at, modified_at) VALUES ('n4', 'm2', 's2', NULL, 'Trip', 1, 1)"},
    {{"nodes", "floating", 1, false}, "INSERT INTO nodes (id, map_id, sheet_id, parent_id, node_text, node_type, created_at, modified_at) VALUES ('floating', 'm1', 's1', 'lost-parent', 'Idea', 'floating', 1, 1)"},
    {{"nodes", "lost", 1, true}, "INSERT INTO nodes (id, map_id, sheet_id, parent_id, node_text, created_at, modified_at) VALUES ('lost', 'm1', 's1', 'lost-parent', 'Cut off', 1, 1)"},
    {{"nodes", "lost-child", 1, true}, "INSERT INTO nodes (id, map_id, sheet_id, parent_id, node_text, created_at, modified_at) VALUES ('lost-child', 'm1', 's1', 'lost', 'Below', 1, 1)"},
    {{"nodes", "n-orphan", 1, true}, "INSERT INTO nodes (id, map_id, sheet_id, parent_id, node_text, created_at, modified_at) VALUES ('n-orphan', 'gone', 's-orphan', NULL, 'Old', 1, 1)"},
    {{"edges", "e1", 1, false}, "INSERT INTO edges (id, map_id, sheet_id, source_id, target_id, label) VALUES ('e1', 'm1', 's1', 'n2', 'n3', 'feeds')"},
    {{"edges", "e-dead", 1, true}, "INSERT INTO edges (id, map_id, sheet_id, source_id, target_id) VALUES ('e-dead', 'm1', 's1', 'n2', 'gone-node')"},
    {{"edges", "e-lost", 1, true}, "INSERT INTO edges (id, map_id, sheet_id, source_id, target_id) VALUES ('e-lost', 'm1', 's1', 'lost-child', 'n1')"},
    {{"named_styles", "st1", 1, false}, "INSERT INTO named_styles (id, map_id, name, style_json) VALUES ('st1', 'm1', 'Bold', '{}')"},
    {{"named_styles", "st-orphan", 1, true}, "INSERT INTO named_styles (id, map_id, name, style_json) VALUES ('st-orphan', 'gone', 'Old', '{}')"},
    {{"boundaries", "b1", 1, false}, "INSERT INTO boundaries (id, map_id, sheet_id, node_ids_json) VALUES ('b1', 'm1', 's1', '[\"n2\",\"n3\"]')"},
    {{"boundaries", "b-partial", 1, false}, "INSERT INTO boundaries (id, map_id, sheet_id, node_ids_json) VALUES ('b-partial', 'm1', 's1', '[\"n2\",\"gone-node\"]')"},
    {{"boundaries", "b-empty", 1, true}, "INSERT INTO boundaries (id, map_id, sheet_id, node_ids_json) VALUES ('b-empty', 'm1', 's1', '[\"gone-node\"]')"},
    {{"boundaries", "b-text", 1, false}, "INSERT INTO boundaries (id, map_id, sheet_id, node_ids_json) VALUES ('b-text', 'm1', 's1', 'not json')"},
    {{"ai_contributions", "a1", 2, false}, "INSERT INTO ai_contributions (id, node_id, map_id, contribution_type, model_name, added_at) VALUES ('a1', 'n2', 'm1', 'expand', 'model-x', 5)"},
    {{"ai_contributions", "a-lost", 2, true}, "INSERT INTO ai_contributions (id, node_id, map_id, contribution_type, model_name, added_at) VALUES ('a-lost', 'lost', 'm1', 'expand', 'model-x', 5)"},
    {{"node_chat_messages", "c1", 3, false}, "INSERT INTO node_chat_messages (id, map_id, node_id, role, content, created_at) VALUES ('c1', 'm1', 'n2', 'user', 'How deep?', 7)"},
    {{"node_chat_messages", "c-orphan", 3, true}, "INSERT INTO node_chat_messages (id, map_id, node_id, role, content, created_at) VALUES ('c-orphan', 'm1', 'gone-node', 'user', 'Hello?', 7)"},
    {{"map_chat_messages", "mc1", 5, false}, "INSERT INTO map_chat_messages (id, map_id, role, content, created_at) VALUES ('mc1', 'm2', 'assistant', 'Pack light', 8)"},
    {{"map_chat_messages", "mc-orphan", 5, true}, "INSERT INTO map_chat_messages (id, map_id, role, content, created_at) VALUES ('mc-orphan', 'gone', 'user', 'Lost', 8)"},
    {{"provider_credentials", "openai", 9, false}, "INSERT INTO provider_credentials (provider_id, credential_key, value, updated_at) VALUES ('openai', 'api_key', 'sk-test', 9)"},
    {{"deletions", "d1", 10, false}, "INSERT INTO deletions (id, map_id, table_name, origin_id, rev_author, rev_counter, deleted_at) VALUES ('d1', 'm1', 'nodes', 'old-node', 'p-m1', 1, 10)"},
    {{"deletions", "d-orphan", 10, true}, "INSERT INTO deletions (id, map_id, table_name, origin_id, rev_author, rev_counter, deleted_at) VALUES ('d-orphan', 'gone', 'nodes', 'x', 'p-gone', 1, 10)"},
    {{"sync_peers", "peer1", 10, false}, "INSERT INTO sync_peers (id, map_id, peer_participant_id, last_synced_at, peer_vector_json) VALUES ('peer1', 'm2', 'p-friend', 10, '{}')"},
    {{"map_view_states", "s1", 11, false}, "INSERT INTO map_view_states (map_id, sheet_id, scale, centre_dx, centre_dy, saved_at) VALUES ('m1', 's1', 1.5, 10, -4, 11)"},
    {{"map_view_states", "sheet-gone", 11, true}, "INSERT INTO map_view_states (map_id, sheet_id, scale, centre_dx, centre_dy, saved_at) VALUES ('m1', 'sheet-gone', 1, 0, 0, 11)"},
};

}  // namespace

// The caller owns the connection and closes the file by letting go of it. If keying throws, the
// half-prepared connection is destroyed on the way out and the caller gets nothing.
std::unique_ptr<SqliteConnection> openKeyed(const QString& path, const std::shared_ptr<MasterKey>& key) {
    auto connection = std::make_unique<SqliteConnection>(path);
    // Comes before anything else touches the database, because the pages of an encrypted file can
    // be neither read nor written until the key is set.
    keyDatabaseConnection(*connection, key);
    return connection;
}

// Expects a database without these tables: the statements are plain CREATE TABLE, so SQLite
// refuses a second run at "maps". No transaction is opened here, so when a statement fails, the
// ones before it stay in place unless the caller has opened one.
void buildLegacySchema(SqliteConnection& connection, int version, int userVersion) {
    for (const auto& statement : kLegacySchema) {
        // Leaving the loop here is what makes the ascending order of the list matter. At version 4
        // the loop ends at "map_chat_messages", which is marked 5, and node chats have model_name
        // but no content_html yet. No entry is marked 13, so version 13 gets the same tables as
        // version 12 and differs in the stored number.
        if (statement.version > version) break;
        connection.execute(QString::fromUtf8(statement.sql));
    }
    // The stamp columns are spelled out here once instead of as 36 entries in the list, nine
    // tables by four columns. They allow null, which insertLegacyRows uses for rows whose map is
    // missing.
    if (version >= 10) {
        for (const char* table : kSyncTables) {
            // Each text is a column name with its type, ready to follow ADD COLUMN. Names and
            // types cannot be bound as SQL parameters, so they are put into the statement's text.
            for (const char* column : {"origin_id TEXT", "rev_author TEXT", "rev_counter INTEGER", "ext_json TEXT"})
                connection.execute(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2").arg(QLatin1String(table), QLatin1String(column)));
        }
    }
    // The analysis tables came with version 14 as they are declared now.
    if (version >= 14)
        for (TableId table : {TableId::analysisRuns, TableId::analysisRunNodes, TableId::analysisRunEvents})
            createTable(connection, table);
    connection.execute(QStringLiteral("PRAGMA user_version = %1").arg(userVersion < 0 ? version : userVersion));
}

// Gives the whole list whatever version a file was built at; a test has to leave out rows whose
// since is above its version. The reference stays valid until the program ends.
const QList<LegacyRow>& legacyRows() {
    // Filled on the first call and kept. kRows holds QStrings and is itself set up while the
    // program starts, so call this from a running test and not from another file's static
    // initializer, which may run before kRows is ready.
    static const QList<LegacyRow> rows = [] {
        QList<LegacyRow> list;
        for (const auto& inserted : kRows) list << inserted.row;
        return list;
    }();
    return rows;
}

QString legacyKeyColumn(const QString& table) {
    // The two view states of the fixture share the map "m1", so the sheet tells them apart. The
    // value "s1" is also the id of a sheet, which is why a LegacyRow is identified by table and id
    // together.
    if (table == QLatin1String("map_view_states")) return QStringLiteral("sheet_id");
    // This table has no id column; its key is the provider with the credential name, and the
    // fixture stores one row for its provider.
    if (table == QLatin1String("provider_credentials")) return QStringLiteral("provider_id");
    return QStringLiteral("id");
}

// Needs buildLegacySchema to have run at the same version. Version 1 gets 22 rows; versions 3 and
// 4 get 26, with two contributions and two node chats added. The inserts come first and the stamps
// are set afterwards in bulk, so the statements in kRows need not know about stamp columns.
void insertLegacyRows(SqliteConnection& connection, int version) {
    for (const auto& inserted : kRows) {
        // A filter and not an early exit, so the order of kRows does not have to follow the
        // versions.
        if (inserted.row.since <= version) connection.execute(QString::fromUtf8(inserted.sql));
    }
    // Before version 10 maps has no participant_id and the other tables have no stamp columns, so
    // the updates below would fail.
    if (version < 10) return;
    // Stamped as the version-10 build stamped its writes: the map's participant, counter 1.
    connection.execute(QStringLiteral("UPDATE maps SET participant_id = 'p-' || id, rev_counter_next = 2"));
    // The participants must already be set at this point, since the author of each row is read
    // from maps.
    for (const char* table : kSyncTables) {
        const QString name = QLatin1String(table);
        // A map is its own source of the author, having no map_id. For nodes the text becomes
        // (SELECT participant_id FROM maps WHERE maps.id = nodes.map_id), which gives 'p-m1' for
        // "n1" and null for "n-orphan", whose map was not stored.
        const QString author = name == QLatin1String("maps")
                                   ? QStringLiteral("participant_id")
                                   : QStringLiteral("(SELECT participant_id FROM maps WHERE maps.id = %1.map_id)").arg(name);
        // Passing both texts to one arg call replaces the two markers in a single pass, so nothing
        // inside the author's expression is taken for a marker.
        connection.execute(QStringLiteral("UPDATE %1 SET origin_id = id, rev_author = %2").arg(name, author));
        // Rows without a map keep a null counter beside their null author, while their origin_id
        // is set all the same. "s-orphan" therefore ends half stamped; "lost" gets a full stamp,
        // as its map "m1" exists although its parent does not.
        connection.execute(QStringLiteral("UPDATE %1 SET rev_counter = 1 WHERE rev_author IS NOT NULL").arg(name));
    }
    // Matches the stamps above: counter 1 is the highest used by each map's participant and 2 is
    // the next to hand out. The result is the rows m1, p-m1, 1 and m2, p-m2, 1.
    connection.execute(QStringLiteral(
        "INSERT INTO map_version_vectors (map_id, participant_id, max_counter) SELECT id, participant_id, 1 FROM maps"));
}

// The connection lives until the end of this function, also when a step throws, so the file is
// released before a test opens it by its path.
void writeLegacyFile(const QString& path, const std::shared_ptr<MasterKey>& key, int version, int userVersion) {
    auto connection = openKeyed(path, key);
    // userVersion changes just the stored number; which tables and rows the file holds follows
    // from version alone.
    buildLegacySchema(*connection, version, userVersion);
    insertLegacyRows(*connection, version);
}

}  // namespace tarnwell::test
