#include "app/db/schema_creation.h"

#include "app/db/sqlite_connection.h"
#include "app/db/stored_value.h"
#include "app/db/table_schema.h"

namespace tarnwell {

namespace {

// Unique indexes keep one row per origin in each synchronised table and one tombstone, peer row
// and vector entry per key; the others serve the ordered reads of chats and analysis runs.
const char* const kIndexStatements[] = {
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_maps_origin ON maps (origin_id)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_sheets_map_origin ON sheets (map_id, origin_id)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_nodes_map_origin ON nodes (map_id, origin_id)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_edges_map_origin ON edges (map_id, origin_id)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_named_styles_map_origin ON named_styles (map_id, origin_id)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_boundaries_map_origin ON boundaries (map_id, origin_id)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_ai_contributions_map_origin ON ai_contributions (map_id, origin_id)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_node_chat_messages_map_origin ON node_chat_messages (map_id, origin_id)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_map_chat_messages_map_origin ON map_chat_messages (map_id, origin_id)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_deletions_map_table_origin ON deletions (map_id, table_name, origin_id)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_sync_peers_map_peer ON sync_peers (map_id, peer_participant_id)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_map_version_vectors_map_participant ON map_version_vectors (map_id, "
    "participant_id)",
    "CREATE INDEX IF NOT EXISTS idx_node_chat_messages_map_node_created_at ON node_chat_messages (map_id, node_id, "
    "created_at)",
    "CREATE INDEX IF NOT EXISTS idx_map_chat_messages_map_created_at ON map_chat_messages (map_id, created_at)",
    "CREATE INDEX IF NOT EXISTS idx_analysis_runs_map_started ON analysis_runs (map_id, started_at_ms)",
    "CREATE INDEX IF NOT EXISTS idx_analysis_run_nodes_run_position ON analysis_run_nodes (run_id, position)",
    "CREATE INDEX IF NOT EXISTS idx_analysis_run_events_run_seq ON analysis_run_events (run_id, seq)",
};

}  // namespace

void createSchema(SqliteConnection& connection) {
    for (const SqlTable& table : allTables()) connection.execute(table.schema().createStatement());
    ensureIndexes(connection);
}

void ensureIndexes(SqliteConnection& connection) {
    for (const char* statement : kIndexStatements) connection.execute(QString::fromLatin1(statement));
}

void applySchema(SqliteConnection& connection) {
    const auto rows = connection.query(QStringLiteral("PRAGMA user_version"));
    const qint64 version = rows.isEmpty() ? 0 : storedInteger(rows.first().first());
    if (version == kSchemaVersion) return;
    if (version != 0)
        throw StateError(QStringLiteral("The database has schema version %1; upgrading it is not available yet")
                             .arg(version));
    createSchema(connection);
    connection.execute(QStringLiteral("PRAGMA user_version = %1;").arg(kSchemaVersion));
}

}  // namespace tarnwell
